// The level-1 encoder's internals: its block size, dictionary, hash and
// probe limit, the block encoder that rux_encode_fast drives, and its
// specialised match writer. Internal to the library; C++ only.
#ifndef RUX_ENCODE_FAST_H
#define RUX_ENCODE_FAST_H

#include <cstdint>

#include "rux.h"
#include "stream_format.h"

namespace rux {

// Largest block: every offset within it fits a 16-bit dictionary entry.
constexpr uint64_t fast_block_max = 49152;
// Dictionary entries: a 14-bit hash index, 16-bit offsets, 32768 bytes.
constexpr uint64_t fast_dict_entries = 16384;
// Multiplier of the hash of four input bytes, whose product's top 14 bits
// index the dictionary. Against three other well-known odd multipliers on
// the corpus less nci (57.7 MB), level 1: 30,265,025 stream bytes, where
// 0x9E3779B1 gives 30,271,970, 0x85EBCA6B 30,270,366 and 0xCC9E2D51
// 30,294,193, at the same speed within 1%.
constexpr uint32_t fast_hash_multiplier = 0x1824429D;
// The tail of a block: its last fast_tail bytes are never probed, so a probe
// and the first 12 bytes it compares stay inside the block.
constexpr uint64_t fast_tail = 20;

static_assert(fast_block_max - 1 <= UINT16_MAX, "every offset within a block fits an entry");
static_assert(fast_block_max - fast_tail - 1 <= RUX_FAR_MAX_DISTANCE,
              "the longest distance inside a block can be written");
static_assert(fast_dict_entries * sizeof(uint16_t) == RUX_FAST_WORK_NEEDED);

// Encodes one block of fast_tail + 1 .. fast_block_max bytes for
// rux_encode_fast. The carried bytes before block belong to the same input
// buffer. dict must hold fast_dict_entries zero entries. Returns the carried
// count on exit; *produced receives the number of bytes written at out.
uint64_t encode_fast_block(const uint8_t *block, uint64_t block_len, uint8_t *out,
                           uint64_t *produced, uint64_t carried, uint16_t *dict);

// Writes a match of length len >= 4 and distance 1..49131 with T = 0, byte
// for byte as put_match does, and returns the end of its instruction. A mid
// or far match whose length fits its instruction byte is formed without
// branching on which of the two it is (a mid distance leaves e below 16384,
// so the H bit and the kind come out right for both) and stored as a single
// 4-byte word; its spare byte is overwritten by what follows: at least 13
// more stream bytes follow any match that a block writes (the at least 9
// bytes it leaves unwritten, behind a run header, then the end marker).
inline uint8_t *put_match_fast(uint8_t *op, uint64_t len, uint64_t dist) {
    const uint32_t mid = dist <= RUX_MID_MAX_DISTANCE;  // else far
    // len >= 4: no tiny match applies, so the kind follows from len and
    // dist alone, as in match_carrier, without its tests for short matches.
    if (len <= near_max_length && dist <= RUX_NEAR_MAX_DISTANCE)
        return put_near_match(op, len, dist);
    if (len > far_inline_max + (mid_inline_max - far_inline_max) * mid)
        return put_wide_match(op, len, dist);
    const uint32_t e = static_cast<uint32_t>(dist) - 1 - ((RUX_MID_MAX_DISTANCE - 1) & (mid - 1));
    store32(op, (0x10u << mid) | ((e >> 14) << 3) | static_cast<uint32_t>(len - 2) |
                    ((e & 0x3FFF) << 10));
    return op + 3;
}

}  // namespace rux

#endif  // RUX_ENCODE_FAST_H
