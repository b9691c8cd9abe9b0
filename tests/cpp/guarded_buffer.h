// GuardedBuffer: n bytes whose last byte sits right before an inaccessible
// page, so that any read or write past the end faults at once instead of
// going unnoticed. A second inaccessible page lies before the mapping, which
// catches wild accesses before the start as well (exactly at the start only
// when n is a multiple of the page size).
//
//   GuardedBuffer in(stream.data(), stream.size());  // copy of some bytes
//   GuardedBuffer out(capacity);                      // n bytes, filled with 0xA5
//   rux_decode_checked(in.data(), in.size(), out.data(), &len);
//
// data() is never null, also for n = 0 (it then points at the guard page).
// Linux/POSIX only (mmap, mprotect).
#ifndef RUX_TESTS_GUARDED_BUFFER_H
#define RUX_TESTS_GUARDED_BUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

class GuardedBuffer {
  public:
    static constexpr uint8_t FILL = 0xA5;

    explicit GuardedBuffer(size_t n) : size_(n) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t body = (n + page - 1) / page * page;
        map_len_ = body + 2 * page;
        void *m = mmap(nullptr, map_len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        map_ = static_cast<uint8_t *>(m);
        if (body != 0 && mprotect(map_ + page, body, PROT_READ | PROT_WRITE) != 0) std::abort();
        data_ = map_ + page + body - n;
        std::memset(data_, FILL, n);
    }

    GuardedBuffer(const void *bytes, size_t n) : GuardedBuffer(n) {
        if (n != 0) std::memcpy(data_, bytes, n);
    }

    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    ~GuardedBuffer() { munmap(map_, map_len_); }

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

  private:
    uint8_t *map_;
    size_t map_len_;
    uint8_t *data_;
    size_t size_;
};

#endif  // RUX_TESTS_GUARDED_BUFFER_H
