// Round trip through the level-1 encoder. For every input the stream
//   - decodes back to the input through rux_decode_checked (into a buffer of
//     exactly the input's length),
//   - stays within n + n/16 + 67 bytes,
//   - and, for about one input in recheck_every, comes out byte for byte the
//     same when encoded again into a buffer exactly as long as the stream,
//     with a work area that holds other bytes: the first encoding runs over
//     whatever the previous input left in the work area, the second one over
//     a filled pattern (so no write past the stream's end, no dependence on
//     the work area's contents). The work area is exactly the 32768 bytes
//     that the encoder may touch.
// The input, the stream and the decoded bytes each end right before an
// inaccessible page, so that a read or write past their end faults; the
// bytes in front of them are poisoned for AddressSanitizer.
//
// Input layout. Most inputs are encoded as they are (up to -max_len, see
// the options file), which keeps executions short. An input of five or more
// bytes that starts with tile_mark is a tile request instead, which crosses
// block boundaries (49152, 98304, 147456) with data that repeats:
//   byte 1       picks the boundary (byte 1 % 3: one, two or three blocks),
//   bytes 2, 3   an offset from it, (b2 | b3 << 8) % 512 - 256,
//   bytes 4..    the piece that is repeated up to that length.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encode_fast.h"
#include "guarded_buffer.h"
#include "rux.h"

namespace {

constexpr uint8_t tile_mark = 0xF5;
constexpr size_t block_boundaries[] = {rux::fast_block_max, 2 * rux::fast_block_max,
                                       3 * rux::fast_block_max};
constexpr size_t max_input = 3 * rux::fast_block_max + 256;
constexpr size_t max_stream = max_input + max_input / 16 + 67;  // rux_output_bound
constexpr unsigned recheck_every = 8;
constexpr size_t work_size = 32768;

// A region of a guarded buffer that ends where the buffer ends: the bytes in
// front of it are poisoned, its own bytes addressable.
uint8_t *region_at_end(GuardedBuffer &g, size_t n) {
    uint8_t *start = g.data() + g.size() - n;
    ASAN_POISON_MEMORY_REGION(g.data(), g.size() - n);
    ASAN_UNPOISON_MEMORY_REGION(start, n);
    return start;
}

GuardedBuffer &input_area() {
    static GuardedBuffer g(max_input);
    return g;
}
GuardedBuffer &stream_area() {
    static GuardedBuffer g(max_stream);
    return g;
}
GuardedBuffer &decoded_area() {
    static GuardedBuffer g(max_input);
    return g;
}

uint8_t work[work_size];

void check(const uint8_t *src, size_t n, bool recheck, unsigned salt) {
    const uint64_t bound = rux_output_bound(n);
    uint8_t *out = region_at_end(stream_area(), bound);
    uint64_t len = 0;
    if (rux_encode_fast(src, n, out, &len, work) != status_ok) std::abort();
    if (len > bound || len < 3) std::abort();

    uint8_t *back = region_at_end(decoded_area(), n);
    uint64_t got = n;
    if (rux_decode_checked(out, len, back, &got) != status_ok) std::abort();
    if (got != n || (n != 0 && std::memcmp(back, src, n) != 0)) std::abort();

    if (!recheck) return;
    static uint8_t first[max_stream];
    std::memcpy(first, out, len);
    std::memset(work, static_cast<int>(salt * 0x9D + 1), work_size);
    uint8_t *exact = region_at_end(stream_area(), len);
    uint64_t len2 = 0;
    rux_encode_fast(src, n, exact, &len2, work);
    if (len2 != len || std::memcmp(exact, first, len) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > max_input) return 0;
    const unsigned salt = size > 0 ? data[size - 1] : 0;
    const bool recheck = (size + salt) % recheck_every == 0;
    if (size >= 5 && data[0] == tile_mark) {
        const size_t base = block_boundaries[data[1] % 3];
        const size_t n = base + (data[2] | size_t{data[3]} << 8) % 512 - 256;
        const uint8_t *piece = data + 4;
        const size_t period = size - 4;
        uint8_t *src = region_at_end(input_area(), n);
        for (size_t i = 0; i < n; i += period)
            std::memcpy(src + i, piece, n - i < period ? n - i : period);
        check(src, n, recheck, salt);
    } else {
        uint8_t *src = region_at_end(input_area(), size);
        if (size != 0) std::memcpy(src, data, size);
        check(src, size, recheck, salt);
    }
    return 0;
}
