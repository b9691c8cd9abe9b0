// Round trip through the best encoder: for any input, the stream decodes back
// to it and stays within n + n/16 + 67 bytes, and encoding it again with a
// work area that holds other bytes (the previous call's tables, or a filled
// pattern, at another start address) gives the same stream.
//
// Byte 0 picks the tuning: level 9 for half of its values, else one of the
// variants below (no lazy evaluation, longer look-ahead, no nearer-match
// trade, tiny chain limits). Inputs of three or more bytes are also tiled:
// bytes 2.. are repeated up to a length of 3 * (byte0 | byte1 << 8), up to
// 196605 bytes, which crosses the window (49151) and the ring (51199) with
// data that repeats at every distance up to the tile's length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    {0, 32, 128, 2048, 1},    // no lazy evaluation
    {4, 8, 600, 64, 1},       // look-ahead beyond two steps, cut matches of 3 and more
    {2, 32, 128, 2048, 0},    // no trade for nearer matches
    {-1, 0, 0, 3, 1},         // defaults for 0 / negative; a quarter chain of 0 = no limit
    {2, 1, 2049, 1, 1},       // one candidate, lazy evaluation everywhere
    {7, 2, 100000, 0, 3},     // defaults for the chain, flag bits beyond bit 0
};

uint8_t work_store[RUX_BEST_WORK_SIZE + 8];

void check(const uint8_t *data, size_t n, const Tuning &t, unsigned salt) {
    const uint64_t bound = rux_output_bound(n);
    std::vector<uint8_t> out(bound);
    uint64_t len = 0;
    if (rux_encode_best(data, n, out.data(), &len, work_store, t.lazy_steps, t.chain_cut_len,
                        t.lazy_len_limit, t.chain_limit, t.flags) != status_ok)
        std::abort();
    if (len > bound || len < 3) std::abort();

    std::vector<uint8_t> back(n);
    uint64_t got = n;
    if (rux_decode_checked(out.data(), len, back.data(), &got) != status_ok) std::abort();
    if (got != n || (n != 0 && std::memcmp(back.data(), data, n) != 0)) std::abort();

    // Again, from a shifted start address over the previous tables, or over
    // a filled work area.
    uint8_t *work = work_store + 1 + salt % 7;
    if (salt & 8) std::memset(work, static_cast<int>(salt >> 4), RUX_BEST_WORK_SIZE);
    std::vector<uint8_t> again(bound);
    uint64_t len2 = 0;
    rux_encode_best(data, n, again.data(), &len2, work, t.lazy_steps, t.chain_cut_len,
                    t.lazy_len_limit, t.chain_limit, t.flags);
    if (len2 != len || std::memcmp(again.data(), out.data(), len) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const unsigned pick = size > 0 ? data[0] : 0;
    const Tuning &t = pick < 128 ? level9 : variants[pick % (sizeof variants / sizeof variants[0])];
    const unsigned salt = size > 1 ? data[size - 1] : 0;
    check(data, size, t, salt);
    if (size >= 3) {
        size_t n = 3 * (data[0] | size_t{data[1]} << 8);
        std::vector<uint8_t> tiled(n);
        for (size_t i = 0; i < n; ++i) tiled[i] = data[2 + i % (size - 2)];
        check(tiled.data(), n, t, salt);
    }
    return 0;
}
