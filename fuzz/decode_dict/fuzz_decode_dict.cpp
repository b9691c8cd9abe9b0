// The two decoders behind a preset dictionary, on arbitrary bytes with an
// arbitrary capacity and dictionary.
//
// Input: two bytes of output capacity (little-endian; 0xFFFF stands for
// 1 MiB), two bytes of dictionary length (little-endian, at most what
// follows), the dictionary, then the stream. Dictionary, stream and each
// output sit in heap blocks of exactly their size, so any access outside them
// is caught. For every input:
//   - rux_decode_checked_dict's status, produced length and bytes equal those
//     of the byte-at-a-time reference decoder given the same dictionary, the
//     produced length stays within the capacity and no output byte past it
//     was written;
//   - rux_decode_whole_dict gives the same status, produced length and bytes;
//   - neither changes the dictionary;
//   - with an empty dictionary, both equal rux_decode_checked and
//     rux_decode_whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "reference_decoder.h"
#include "rux.h"

namespace {

constexpr uint8_t FILL = 0xA5;
constexpr uint64_t LARGE_CAPACITY = uint64_t{1} << 20;

bool untouched(const uint8_t *p, uint64_t n) {
    static const std::vector<uint8_t> fill(4096, FILL);
    for (uint64_t i = 0; i < n; i += fill.size()) {
        const uint64_t k = n - i < fill.size() ? n - i : fill.size();
        if (std::memcmp(p + i, fill.data(), k) != 0) return false;
    }
    return true;
}

// A heap copy of exactly n bytes.
std::unique_ptr<uint8_t[]> copy_of(const uint8_t *p, size_t n) {
    auto block = std::make_unique<uint8_t[]>(n);
    if (n != 0) std::memcpy(block.get(), p, n);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    uint64_t capacity = data[0] | uint64_t{data[1]} << 8;
    if (capacity == 0xFFFF) capacity = LARGE_CAPACITY;
    size_t dict_len = data[2] | size_t{data[3]} << 8;
    if (dict_len > size - 4) dict_len = size - 4;
    const size_t stream_len = size - 4 - dict_len;
    const auto dict = copy_of(data + 4, dict_len);
    const auto stream = copy_of(data + 4 + dict_len, stream_len);

    auto out = std::make_unique<uint8_t[]>(capacity);
    std::memset(out.get(), FILL, capacity);
    uint64_t produced = capacity;
    const rux_status status = rux_decode_checked_dict(dict.get(), dict_len, stream.get(),
                                                      stream_len, out.get(), &produced);
    if (produced > capacity) std::abort();

    std::vector<uint8_t> want;
    const rux_status want_status = rux_test::reference_decode(stream.get(), stream_len, capacity,
                                                              want, nullptr, dict.get(), dict_len);
    if (status != want_status || produced != want.size()) std::abort();
    if (produced != 0 && std::memcmp(out.get(), want.data(), produced) != 0) std::abort();
    if (!untouched(out.get() + produced, capacity - produced)) std::abort();

    auto whole = std::make_unique<uint8_t[]>(capacity);
    uint64_t whole_len = capacity;
    if (rux_decode_whole_dict(dict.get(), dict_len, stream.get(), stream_len, whole.get(),
                              &whole_len) != status ||
        whole_len != produced)
        std::abort();
    if (produced != 0 && std::memcmp(whole.get(), want.data(), produced) != 0) std::abort();
    if (dict_len != 0 && std::memcmp(dict.get(), data + 4, dict_len) != 0) std::abort();

    if (dict_len == 0) {
        auto plain = std::make_unique<uint8_t[]>(capacity);
        std::memset(plain.get(), FILL, capacity);
        uint64_t plain_len = capacity;
        if (rux_decode_checked(stream.get(), stream_len, plain.get(), &plain_len) != status ||
            plain_len != produced || std::memcmp(plain.get(), out.get(), capacity) != 0)
            std::abort();
        plain_len = capacity;
        if (rux_decode_whole(stream.get(), stream_len, plain.get(), &plain_len) != status ||
            plain_len != produced)
            std::abort();
    }
    return 0;
}
