// Round trip through the best encoder. For every input the stream
//   - decodes back to the input through rux_decode_checked (into a buffer of
//     exactly the input's length),
//   - stays within n + n/16 + 67 bytes,
//   - and, for about one input in recheck_every, comes out byte for byte the
//     same when encoded again with a work area that holds other bytes: the
//     first encoding runs over the tables that the previous input left, the
//     second one over a filled pattern at another start address.
// The input, the stream and the decoded bytes each end right before an
// inaccessible page, so that a read or write past their end faults; the
// bytes in front of them are poisoned for AddressSanitizer.
//
// Input layout. Most inputs are encoded as they are (up to -max_len, see the
// options file), which keeps executions short; byte 0 then also picks the
// tuning: level 9 for values below 128, else one of the variants below (no
// lazy evaluation, longer look-ahead, no nearer-match trade, tiny chain
// limits). An input that starts with tile_mark and whose length is 5, 9,
// 13, ... (the length condition keeps these slow runs rare among the
// mutations of a tile request) is a tile request instead, which crosses the
// window (49151), the ring (51199), the end of the ring's mirror (53247) or a
// second turn of the ring (102398) with data that repeats:
//   byte 1       the tuning, as byte 0 above, and the boundary (byte 1 % 4),
//   bytes 2, 3   an offset from it, (b2 | b3 << 8) % 4608 - 2304, so that the
//                input ends anywhere within a look-ahead's length of it,
//   bytes 4..    the piece that is repeated up to that length.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "guarded_buffer.h"
#include "level_tuning.h"
#include "rux.h"

namespace {

struct Tuning {
    int32_t lazy_steps;
    uint64_t chain_cut_len, lazy_len_limit, chain_limit;
    int32_t flags;
};

constexpr Tuning level9 = {RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT,
                           RUX_BEST_CHAIN_LIMIT, RUX_BEST_FLAGS};
constexpr Tuning variants[] = {
    {0, 32, 128, 2048, 1},  // no lazy evaluation
    {4, 8, 600, 64, 1},     // look-ahead beyond two steps, cut matches of 3 and more
    {2, 32, 128, 2048, 0},  // no trade for nearer matches
    {-1, 0, 0, 3, 1},       // defaults for 0 / negative; a quarter chain of 0 = no limit
    {2, 1, 2049, 1, 1},     // one candidate, lazy evaluation everywhere
    {7, 2, 100000, 0, 3},   // defaults for the chain, flag bits beyond bit 0
};

const Tuning &tuning(unsigned pick) {
    return pick < 128 ? level9 : variants[pick % (sizeof variants / sizeof variants[0])];
}

constexpr uint8_t tile_mark = 0xF5;
constexpr size_t block_boundaries[] = {49151, 51199, 53247, 2 * 51199};
constexpr size_t max_input = 2 * 51199 + 2304;
constexpr size_t max_stream = max_input + max_input / 16 + 67;  // rux_output_bound
constexpr unsigned recheck_every = 8;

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

uint8_t work_store[RUX_BEST_WORK_SIZE + 8];

rux_status encode(const uint8_t *src, size_t n, uint8_t *out, uint64_t *len, void *work,
                  const Tuning &t) {
    return rux_encode_best(src, n, out, len, work, t.lazy_steps, t.chain_cut_len, t.lazy_len_limit,
                           t.chain_limit, t.flags);
}

void check(const uint8_t *src, size_t n, const Tuning &t, bool recheck, unsigned salt) {
    const uint64_t bound = rux_output_bound(n);
    uint8_t *out = region_at_end(stream_area(), bound);
    uint64_t len = 0;
    if (encode(src, n, out, &len, work_store, t) != status_ok) std::abort();
    if (len > bound || len < 3) std::abort();

    uint8_t *back = region_at_end(decoded_area(), n);
    uint64_t got = n;
    if (rux_decode_checked(out, len, back, &got) != status_ok) std::abort();
    if (got != n || (n != 0 && std::memcmp(back, src, n) != 0)) std::abort();

    if (!recheck) return;
    static uint8_t first[max_stream];
    std::memcpy(first, out, len);
    uint8_t *work = work_store + 1 + salt % 7;
    std::memset(work, static_cast<int>(salt * 0x9D + 1), RUX_BEST_WORK_SIZE);
    uint64_t len2 = 0;
    encode(src, n, out, &len2, work, t);
    if (len2 != len || std::memcmp(out, first, len) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > max_input) return 0;
    const unsigned salt = size > 0 ? data[size - 1] : 0;
    const bool recheck = (size + salt) % recheck_every == 0;
    if (size >= 5 && size % 4 == 1 && data[0] == tile_mark) {
        const size_t base = block_boundaries[data[1] % 4];
        const size_t n = base + (data[2] | size_t{data[3]} << 8) % 4608 - 2304;
        const uint8_t *piece = data + 4;
        const size_t period = size - 4;
        uint8_t *src = region_at_end(input_area(), n);
        for (size_t i = 0; i < n; i += period)
            std::memcpy(src + i, piece, n - i < period ? n - i : period);
        check(src, n, tuning(data[1]), recheck, salt);
    } else {
        uint8_t *src = region_at_end(input_area(), size);
        if (size != 0) std::memcpy(src, data, size);
        check(src, size, tuning(size > 0 ? data[0] : 0), recheck, salt);
    }
    return 0;
}
