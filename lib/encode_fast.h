// The level-1 encoder's internals: its block size, dictionary, hash and
// probe limit, the block encoder that rux_encode_fast drives, and its
// specialised match writer. Internal to the library; C++ only.
#ifndef RUX_ENCODE_FAST_H
#define RUX_ENCODE_FAST_H

#include <cstdint>

#include "copy_kernels.h"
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

// Writes the length extension of value e >= 1 as put_extension does, the
// common single byte (e <= 255) without the call that writes the zeros.
inline uint8_t *put_extension_fast(uint8_t *op, uint64_t e) {
    if (e <= 255) {
        *op = static_cast<uint8_t>(e);
        return op + 1;
    }
    return put_extension(op, e);
}

// A literal run header for count >= 4 literals, as put_run_header writes it.
inline uint8_t *put_run_header_fast(uint8_t *op, uint64_t count) {
    if (count <= run_inline_max) {
        *op = static_cast<uint8_t>(count - 3);
        return op + 1;
    }
    *op = 0;
    return put_extension_fast(op + 1, count - run_inline_max);
}

// A mid or far match whose length needs an extension (len above 33 or 9),
// as put_wide_match writes it.
inline uint8_t *put_extended_match(uint8_t *op, uint64_t len, uint64_t dist, uint64_t mid) {
    *op = static_cast<uint8_t>(mid ? mid_first_byte : far_first_byte | ((dist >> 12) & 8));
    op = put_extension_fast(op + 1, len - (mid ? mid_inline_max : far_inline_max));
    const uint64_t field = ((dist - mid) & 0x3FFF) << 2;
    op[0] = static_cast<uint8_t>(field);
    op[1] = static_cast<uint8_t>(field >> 8);
    return op + 2;
}

// Writes a match of length len >= 4 and distance 1..49131 with T = 0, byte
// for byte as put_match does, and returns the end of its instruction. A match
// whose length fits its instruction byte (every near match does: near lengths
// end at 8, below both inline maxima) is formed both ways, as a near match in
// the low two bytes of a word and as a mid or far match in its low three, and
// the word of its kind is selected without a branch; so is the size, 2 or 3.
// Which kind a match takes is close to random from one match to the next, and
// a branch on it mispredicted about as often as the search's exit did. (Nor
// does the mid or far form branch on which of the two it is.) The word is
// stored whole; its spare bytes, one or two, are overwritten by what follows:
// at least 13 more stream bytes follow any match that a block writes (the at
// least 9 bytes it leaves unwritten, behind a run header, then the end
// marker).
inline uint8_t *put_match_fast(uint8_t *op, uint64_t len, uint64_t dist) {
    const uint64_t mid = (dist - (RUX_MID_MAX_DISTANCE + 1)) >> 63;  // 1: mid (if not near), 0: far
    // len >= 4: no tiny match applies, so the kind follows from len and
    // dist alone, as in match_carrier, without its tests for short matches.
    if (len > far_inline_max + (mid_inline_max - far_inline_max) * mid)
        return put_extended_match(op, len, dist, mid);
    static_assert(near_max_length < far_inline_max, "a near match never takes an extension");
    // Mid or far: kind 0x20, or 0x10 | H << 3, where H = 1 exactly for
    // distances from 32768 on (bit 15 of the distance), and the 14-bit
    // distance part dist - 1 (mid) or dist - 16384 (far), whose low 14 bits
    // are those of dist - mid either way. Above them, in the spare byte, the
    // shift leaves bits that do not matter.
    const uint64_t wide = (len - 2) + ((mid + 1) << 4) + ((dist >> 12) & 8) + ((dist - mid) << 10);
    // Near, as put_near_match writes it: (len - 1) << 5 | (v & 7) << 2, then
    // v >> 3 for v = dist - 1. The match is near when both high parts fit a
    // byte.
    const uint64_t v = dist - 1;
    const uint64_t high = (len - 1) << 5;
    const uint64_t low = v >> 3;
    const uint64_t near = high | ((v & 7) << 2) | (low << 8);
    const bool is_near = (high | low) < 256;
    store32(op, static_cast<uint32_t>(wide ^ ((wide ^ near) & mask_if(is_near))));
    return op + 3 - is_near;
}

}  // namespace rux

#endif  // RUX_ENCODE_FAST_H
