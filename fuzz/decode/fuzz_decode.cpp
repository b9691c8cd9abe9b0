// The checked decoder on arbitrary bytes.
//
// Input: two bytes of output capacity (little-endian; 0xFFFF stands for
// 1 MiB, so that streams with long length extensions can run to their end),
// then the stream. Stream and output each sit in a heap block of exactly their
// size, so any access outside them is caught. For every input:
//   - the produced length stays within the capacity;
//   - status, produced length and produced bytes equal those of the
//     byte-at-a-time reference decoder;
//   - no output byte past the produced length was written.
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

// True when p[0..n) all hold FILL; compares a block at a time.
bool untouched(const uint8_t *p, uint64_t n) {
    static const std::vector<uint8_t> fill(4096, FILL);
    for (uint64_t i = 0; i < n; i += fill.size()) {
        const uint64_t k = n - i < fill.size() ? n - i : fill.size();
        if (std::memcmp(p + i, fill.data(), k) != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint64_t capacity = data[0] | uint64_t{data[1]} << 8;
    if (capacity == 0xFFFF) capacity = LARGE_CAPACITY;
    const size_t stream_len = size - 2;
    auto stream = std::make_unique<uint8_t[]>(stream_len);
    if (stream_len != 0) std::memcpy(stream.get(), data + 2, stream_len);
    auto out = std::make_unique<uint8_t[]>(capacity);
    std::memset(out.get(), FILL, capacity);

    uint64_t produced = capacity;
    const rux_status status = rux_decode_checked(stream.get(), stream_len, out.get(), &produced);
    if (produced > capacity) std::abort();

    std::vector<uint8_t> want;
    const rux_status want_status =
        rux_test::reference_decode(stream.get(), stream_len, capacity, want);
    if (status != want_status || produced != want.size()) std::abort();
    if (produced != 0 && std::memcmp(out.get(), want.data(), produced) != 0) std::abort();
    if (!untouched(out.get() + produced, capacity - produced)) std::abort();
    return 0;
}
