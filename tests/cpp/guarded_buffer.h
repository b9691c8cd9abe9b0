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
// The pages come from mmap/mprotect on POSIX systems and from
// VirtualAlloc/VirtualProtect on Windows.
#ifndef RUX_TESTS_GUARDED_BUFFER_H
#define RUX_TESTS_GUARDED_BUFFER_H

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h defines these two as empty macros, which would erase names such
// as InstructionKind::near from every file that includes this one.
#undef near
#undef far
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace guarded_pages {

inline size_t page_size() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// len bytes of address space, none of them accessible; aborts on failure.
inline uint8_t *reserve(size_t len) {
#if defined(_WIN32)
    void *m = VirtualAlloc(nullptr, len, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    if (m == nullptr) std::abort();
#else
    void *m = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
#endif
    return static_cast<uint8_t *>(m);
}

// Makes the whole pages [p, p + len) readable and writable.
inline void make_accessible(uint8_t *p, size_t len) {
#if defined(_WIN32)
    DWORD old;
    if (!VirtualProtect(p, len, PAGE_READWRITE, &old)) std::abort();
#else
    if (mprotect(p, len, PROT_READ | PROT_WRITE) != 0) std::abort();
#endif
}

inline void release(uint8_t *p, size_t len) {
#if defined(_WIN32)
    (void)len;
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, len);
#endif
}

}  // namespace guarded_pages

class GuardedBuffer {
public:
    static constexpr uint8_t FILL = 0xA5;

    explicit GuardedBuffer(size_t n) : size_(n) {
        const size_t page = page_size();
        const size_t body = (n + page - 1) / page * page;
        map_len_ = body + 2 * page;
        map_ = guarded_pages::reserve(map_len_);
        if (body != 0) guarded_pages::make_accessible(map_ + page, body);
        data_ = map_ + page + body - n;
        std::memset(data_, FILL, n);
    }

    GuardedBuffer(const void *bytes, size_t n) : GuardedBuffer(n) {
        if (n != 0) std::memcpy(data_, bytes, n);
    }

    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    ~GuardedBuffer() { guarded_pages::release(map_, map_len_); }

    static size_t page_size() { return guarded_pages::page_size(); }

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
