// The stream format in one place: its constants, the table that decodes an
// instruction byte, the length-extension reader and the writers that both
// encoders use. docs/stream.md describes the format; each constant's
// derivation stays beside it here. Internal to the library; C++ only.
#ifndef RUX_STREAM_FORMAT_H
#define RUX_STREAM_FORMAT_H

#include <cstdint>
#include <cstring>

#include "bits.h"
#include "rux.h"

namespace rux {

// Instruction bytes: 64..255 near matches, 32..63 mid matches, 16..31 far
// matches; 0..15 a literal run or a tiny match, as the walk's state says.
constexpr unsigned near_first_byte = 64;
constexpr unsigned mid_first_byte = 32;
constexpr unsigned far_first_byte = 16;

// Longest lengths that an instruction carries without a length extension:
// a literal run 0000LLLL holds L + 3 (4..18), a mid match L + 2 (3..33), a
// far match L + 2 (3..9); a near match LLLDDDTT always holds L + 1, 3..8
// (L is 2..7, as t >= 64). With the length bits 0 the extension E gives base + E.
constexpr uint64_t run_inline_max = 15 + 3;
constexpr uint64_t mid_inline_max = 31 + 2;
constexpr uint64_t far_inline_max = 7 + 2;
constexpr uint64_t near_max_length = 7 + 1;
static_assert(run_inline_max == 18 && mid_inline_max == 33 && far_inline_max == 9);

// An initial literal run is a first byte of initial_run_bias + 1..255, that
// is 1..238 literals.
constexpr uint64_t initial_run_bias = 17;
constexpr uint64_t initial_run_max = 255 - initial_run_bias;
static_assert(initial_run_max == 238);

// Distances. Tiny two-byte matches: 4B + D + 1; three-byte tiny matches
// 4B + D + 2049; far matches 16384 + 16384H + (F >> 2).
constexpr uint64_t tiny3_distance_base = RUX_NEAR_MAX_DISTANCE + 1;    // 2049
constexpr uint64_t tiny3_max_distance = RUX_NEAR_MAX_DISTANCE + 1024;  // 3072
constexpr uint64_t far_distance_base = RUX_MID_MAX_DISTANCE;           // 16384
static_assert(tiny3_distance_base + 4 * 255 + 3 == tiny3_max_distance);
static_assert(far_distance_base + 16384 + 0x3FFF == RUX_FAR_MAX_DISTANCE);
static_assert(4 * 255 + 3 + 1 == RUX_TINY_MAX_DISTANCE);
static_assert(8 * 255 + 7 + 1 == RUX_NEAR_MAX_DISTANCE);
static_assert(0x3FFF + 1 == RUX_MID_MAX_DISTANCE);
static_assert(RUX_FAR_MAX_DISTANCE - RUX_MID_MAX_DISTANCE < 2 * 16384,
              "a far distance needs one H bit and 14 distance bits");

// The end marker: a far match with H = 0 and F >> 2 = 0, written as these
// three bytes. Its length: the bytes of stream that the decoder's look-ahead
// rule keeps behind every instruction start and every literal copy.
constexpr uint8_t end_marker[3] = {0x11, 0x00, 0x00};
constexpr uint64_t end_marker_size = sizeof end_marker;

// The length count of an extension grows by 255 per zero byte. Stopping at
// this bound keeps every length derived from it below 2^64: the count passes
// at most 2^64 - 511, the final byte adds at most 255, the largest base (33)
// and the widest copy's slack (15) bring it to at most 2^64 - 208.
constexpr uint64_t extension_count_limit = UINT64_MAX - 510;
constexpr uint64_t extension_zero_limit = extension_count_limit / 255;
static_assert(extension_zero_limit * 255 == extension_count_limit);
static_assert(extension_count_limit + 255 + 33 + 15 > extension_count_limit);

// How an instruction byte of 0..15 is read: the state that the instruction
// before it leaves.
enum class low_state : uint8_t { after_match, after_run, after_trailing };

// Kind bits of an instruction byte 16..255.
constexpr uint8_t kind_far_low = 1;     // far match with H = 0: the end marker if F >> 2 = 0
constexpr uint8_t kind_near_three = 2;  // near match of length 3 without trailing literals
constexpr uint8_t kind_wide_three = 4;  // mid or far match of length 3 (no extension)

// The instruction table: what an instruction byte t of 16..255 (a near,
// mid or far match) says by itself, laid out so that a match without length
// extension is decoded with one lookup and a few arithmetic steps, whatever
// its kind (against decoding each kind on its own branch: 9 to 13% fewer
// instructions per call in rux_decode_whole, 5 to 7% in rux_optimize, the
// same in rux_decode_checked; callgrind, 2 MB of dickens and ooffice and
// alice29.txt at both levels):
//   distance = (((F & field_mask) << field_shift) >> 2) + distance_add,
//   T        = (F & t_mask) | t_bits,
// where F is the 16-bit field after t. For a near match only its low byte H
// counts (mask 0xFF, shift 5: 8H) and distance_add holds D + 1; for mid and
// far matches F >> 2 is the distance part. T comes from the low bits of F
// for mid and far matches, of t for near matches. A mid or far match whose
// length bits are 0 (a length extension follows) has mask and addend 0, so
// that its distance of 0 fails a distance check, and its length base (33 or
// 9) and distance addend in extended_base and extended_add instead. Bytes
// 0..15 are read by the state and have no entry of use. recent_shift,
// byte_shift and first serve the exact bulk path's first move for
// k = min(length, 8) (exact_bulk.h); length is 3 where an extension follows,
// which keeps those shifts defined.
struct instruction_entry {
    uint16_t field_mask;
    uint16_t distance_add;
    uint8_t field_shift;
    uint8_t length;
    uint8_t t_mask;
    uint8_t t_bits;
    uint8_t step;           // stream bytes of the instruction: 2 or 3
    uint8_t recent_shift;   // 8k - 8
    uint8_t byte_shift;     // 64 - 8k
    uint8_t first;          // k
    uint8_t extended_base;  // 33 or 9 with a length extension, else 0
    uint8_t kind;           // kind bits
    uint16_t extended_add;  // the distance addend with a length extension
};

constexpr instruction_entry make_entry(uint16_t mask, uint16_t add, uint8_t shift, unsigned length,
                                       uint8_t t_mask, uint8_t t_bits, uint8_t step, uint8_t kind,
                                       uint8_t extended_base = 0, uint16_t extended_add = 0) {
    const unsigned k = length < 8 ? length : 8;
    return {mask,
            add,
            shift,
            static_cast<uint8_t>(length),
            t_mask,
            t_bits,
            step,
            static_cast<uint8_t>(8 * k - 8),
            static_cast<uint8_t>(64 - 8 * k),
            static_cast<uint8_t>(k),
            extended_base,
            kind,
            extended_add};
}

constexpr instruction_entry describe_instruction(unsigned t) {
    if (t >= near_first_byte) {
        const bool three = (t & 0xE3) == 0x40;  // 010DDD00
        return make_entry(0xFF, static_cast<uint16_t>(((t >> 2) & 7) + 1), 5, (t >> 5) + 1, 0,
                          static_cast<uint8_t>(t & 3), 2, three ? kind_near_three : 0);
    }
    if (t >= far_first_byte) {
        const bool mid = t >= mid_first_byte;
        const unsigned bits = t & (mid ? 31 : 7);
        const uint16_t add = mid ? 1 : static_cast<uint16_t>(far_distance_base + ((t & 8) << 11));
        const uint8_t kind = static_cast<uint8_t>((!mid && (t & 8) == 0 ? kind_far_low : 0) |
                                                  (bits == 1 ? kind_wide_three : 0));
        if (bits != 0) return make_entry(0xFFFF, add, 0, bits + 2, 3, 0, 3, kind);
        return make_entry(0, 0, 0, 3, 0, 0, 3, kind,
                          static_cast<uint8_t>(mid ? mid_inline_max : far_inline_max), add);
    }
    return make_entry(0, 0, 0, 3, 0, 0, 3, 0);
}

struct instruction_table_type {
    instruction_entry entry[256];
};

constexpr instruction_table_type make_instruction_table() {
    instruction_table_type table{};
    for (unsigned t = 0; t < 256; ++t) table.entry[t] = describe_instruction(t);
    return table;
}

constexpr instruction_table_type instruction_table = make_instruction_table();
static_assert(sizeof(instruction_entry) == 16);
static_assert(instruction_table.entry[0xE0].length == 8 &&
              instruction_table.entry[0xE0].distance_add == 1);
static_assert(instruction_table.entry[0x40].length == 3 &&
              instruction_table.entry[0x40].kind == kind_near_three);
static_assert(instruction_table.entry[0x41].kind == 0 && instruction_table.entry[33].length == 3);
static_assert(instruction_table.entry[63].length == 33 &&
              instruction_table.entry[63].recent_shift == 56);
static_assert(instruction_table.entry[63].byte_shift == 0 &&
              instruction_table.entry[16].field_mask == 0);
static_assert(instruction_table.entry[0x11].kind == (kind_far_low | kind_wide_three));
static_assert(instruction_table.entry[0x19].length == 3 &&
              instruction_table.entry[0x19].distance_add == 32768);
static_assert(instruction_table.entry[24].extended_base == 9 &&
              instruction_table.entry[24].extended_add == 32768);
static_assert(instruction_table.entry[32].extended_base == 33 &&
              instruction_table.entry[40].extended_base == 0);

// Whether the far match of entry e with the field F after it (after its
// length extension, if any) is the end marker: H = 0 and F >> 2 = 0.
inline bool is_end_marker(const instruction_entry &e, uint64_t field) {
    return (e.kind & kind_far_low) & ((field >> 2) == 0);
}

// Whether a match byte's instruction needs the rare path: a length
// extension follows, or it is the end marker.
inline bool rare_instruction(const instruction_entry &e, uint64_t field) {
    return (e.extended_base != 0) | is_end_marker(e, field);
}

// A near, mid or far match without length extension, decoded from its
// instruction byte's entry e and the 16-bit field F behind it. (The
// instruction takes e.step stream bytes.)
struct decoded_match {
    uint64_t length;
    uint64_t distance;
    uint64_t trailing;
};

[[gnu::always_inline]] inline decoded_match decode_match(const instruction_entry &e,
                                                         uint64_t field) {
    return {e.length, (((field & e.field_mask) << e.field_shift) >> 2) + e.distance_add,
            (field & e.t_mask) | e.t_bits};
}

// A mid or far match with a length extension of value E, decoded from its
// instruction byte's entry e and the field F that follows the extension:
// length base + E, distance (F >> 2) + addend, T the low bits of F. (F must
// not make it the end marker.)
[[gnu::always_inline]] inline void decode_extended_match(const instruction_entry &e,
                                                         uint64_t extension, uint64_t field,
                                                         uint64_t &n, uint64_t &d,
                                                         uint64_t &trailing) {
    n = e.extended_base + extension;
    d = (field >> 2) + e.extended_add;
    trailing = field & 3;
}

// Reads the length extension at ip (zero bytes worth 255 each and a closing
// non-zero byte). On success sets value to E, moves ip past it and returns
// status_ok. Returns guard_status when the count would pass
// extension_count_limit and status_input_overrun when the stream ends first.
template <class byte>
inline rux_status read_extension(byte *&ip, const uint8_t *iend, uint64_t &value,
                                 rux_status guard_status) {
    byte *at = ip;
    while (at != iend && *at == 0) ++at;
    const uint64_t zeros = static_cast<uint64_t>(at - ip);
    if (zeros > extension_zero_limit) return guard_status;
    if (at == iend) return status_input_overrun;
    value = 255 * zeros + *at;
    ip = at + 1;
    return status_ok;
}

// ---- Writers ---------------------------------------------------------------

// Zero bytes of a length extension of value e >= 1.
constexpr uint64_t extension_zeros(uint64_t e) { return (e - 1) / 255; }

// Writes the length extension of value e >= 1: extension_zeros(e) zero bytes
// and then the remainder 1..255.
inline uint8_t *put_extension(uint8_t *op, uint64_t e) {
    const uint64_t zeros = extension_zeros(e);
    // The zeros lie in the caller's output buffer, so their count fits size_t.
    std::memset(op, 0, static_cast<size_t>(zeros));
    op += zeros;
    *op++ = static_cast<uint8_t>(e - 255 * zeros);
    return op;
}

// The first byte of an initial literal run of 1..initial_run_max literals.
inline uint8_t *put_initial_run_header(uint8_t *op, uint64_t count) {
    *op++ = static_cast<uint8_t>(count + initial_run_bias);
    return op;
}

// A literal run header for count >= 4 literals (after a match with T = 0).
inline uint8_t *put_run_header(uint8_t *op, uint64_t count) {
    if (count <= run_inline_max) {
        *op++ = static_cast<uint8_t>(count - 3);
        return op;
    }
    *op++ = 0;
    return put_extension(op, count - run_inline_max);
}

// A match's T bits carry up to trailing_max literals that follow it; a longer
// run takes a literal-run instruction of its own.
constexpr uint64_t trailing_max = 3;

// Gives the match that ends at op a trailing-literal count of 1..3: its T
// bits are the low bits of its second-to-last byte.
inline void set_trailing(uint8_t *op, uint64_t count) {
    op[-2] = static_cast<uint8_t>(op[-2] | count);
}

// Matches, all with T = 0. Two-byte tiny match (behind 1..3 trailing
// literals): distance 1..1024.
inline uint8_t *put_tiny2_match(uint8_t *op, uint64_t dist) {
    const uint64_t v = dist - 1;
    op[0] = static_cast<uint8_t>((v & 3) << 2);
    op[1] = static_cast<uint8_t>(v >> 2);
    return op + 2;
}

// Three-byte tiny match (behind a literal run of 4 or more): distance
// 2049..3072.
inline uint8_t *put_tiny3_match(uint8_t *op, uint64_t dist) {
    const uint64_t v = dist - tiny3_distance_base;
    op[0] = static_cast<uint8_t>((v & 3) << 2);
    op[1] = static_cast<uint8_t>(v >> 2);
    return op + 2;
}

// Near match: length 3..8, distance 1..2048.
inline uint8_t *put_near_match(uint8_t *op, uint64_t len, uint64_t dist) {
    const uint64_t v = dist - 1;
    op[0] = static_cast<uint8_t>((len - 1) << 5 | (v & 7) << 2);
    op[1] = static_cast<uint8_t>(v >> 3);
    return op + 2;
}

// Mid match (distance 1..16384) or far match (16385..49151) of length >= 3,
// with a length extension when the length does not fit the instruction byte.
inline uint8_t *put_wide_match(uint8_t *op, uint64_t len, uint64_t dist) {
    uint8_t kind;
    uint64_t field;
    uint64_t inline_max;
    if (dist <= RUX_MID_MAX_DISTANCE) {
        kind = mid_first_byte;
        field = (dist - 1) << 2;
        inline_max = mid_inline_max;
    } else {
        const uint64_t v = dist - far_distance_base;
        kind = static_cast<uint8_t>(far_first_byte | (v >> 14) << 3);
        field = (v & 0x3FFF) << 2;
        inline_max = far_inline_max;
    }
    if (len <= inline_max) {
        *op++ = static_cast<uint8_t>(kind | (len - 2));
    } else {
        *op++ = kind;
        op = put_extension(op, len - inline_max);
    }
    op[0] = static_cast<uint8_t>(field);
    op[1] = static_cast<uint8_t>(field >> 8);
    return op + 2;
}

// ---- Which instruction carries a match --------------------------------------

// The instruction kinds that can carry a match.
enum class match_instruction : uint8_t { none, tiny2, near, tiny3, mid, far };

// The instruction that carries a match of len bytes from dist back, written
// right behind `literals` literals (0: right behind a match; 1..3: the
// trailing literals of a match; 4 or more: a literal run, as the decoder's
// state after them says): the first of these kinds that can, none if no
// instruction can. A two-byte match needs 1..3 literals in front (and a
// distance up to 1024), a three-byte match at 2049..3072 a literal run.
constexpr match_instruction match_carrier(uint64_t len, uint64_t dist, uint64_t literals) {
    if (len < 2) return match_instruction::none;
    if (len == 2)
        return dist <= RUX_TINY_MAX_DISTANCE && literals >= 1 && literals <= trailing_max
                   ? match_instruction::tiny2
                   : match_instruction::none;
    if (len <= near_max_length && dist <= RUX_NEAR_MAX_DISTANCE) return match_instruction::near;
    if (len == 3 && dist <= tiny3_max_distance && literals > trailing_max)
        return match_instruction::tiny3;
    if (dist <= RUX_MID_MAX_DISTANCE) return match_instruction::mid;
    if (dist <= RUX_FAR_MAX_DISTANCE) return match_instruction::far;
    return match_instruction::none;
}

// Stream bytes of the instruction that match_carrier picks, 0 for none: 2
// for the tiny and near matches, 3 for a mid or far match whose length fits
// its instruction byte, and one more for the extension's closing byte plus
// one per 255 of it beyond.
constexpr uint64_t match_size(uint64_t len, uint64_t dist, uint64_t literals) {
    switch (match_carrier(len, dist, literals)) {
    case match_instruction::none:
        return 0;
    case match_instruction::mid:
        return len <= mid_inline_max ? 3 : 4 + extension_zeros(len - mid_inline_max);
    case match_instruction::far:
        return len <= far_inline_max ? 3 : 4 + extension_zeros(len - far_inline_max);
    default:
        return 2;
    }
}

static_assert(match_carrier(2, 1024, 1) == match_instruction::tiny2 &&
              match_carrier(2, 1024, 4) == match_instruction::none &&
              match_carrier(3, 3072, 4) == match_instruction::tiny3 &&
              match_carrier(3, 3072, 3) == match_instruction::mid &&
              match_carrier(9, 2048, 0) == match_instruction::mid &&
              match_carrier(3, 49151, 0) == match_instruction::far &&
              match_carrier(3, 49152, 0) == match_instruction::none);
static_assert(match_size(33, 16384, 0) == 3 && match_size(34, 16384, 0) == 4 &&
              match_size(9 + 256, 16385, 0) == 5);

// Writes a match (with T = 0) in the instruction match_carrier picks, which
// must not be none.
inline uint8_t *put_match(uint8_t *op, uint64_t len, uint64_t dist, uint64_t literals) {
    switch (match_carrier(len, dist, literals)) {
    case match_instruction::tiny2:
        return put_tiny2_match(op, dist);
    case match_instruction::near:
        return put_near_match(op, len, dist);
    case match_instruction::tiny3:
        return put_tiny3_match(op, dist);
    default:
        return put_wide_match(op, len, dist);
    }
}

inline uint8_t *put_end_marker(uint8_t *op) {
    std::memcpy(op, end_marker, end_marker_size);
    return op + end_marker_size;
}

}  // namespace rux

#endif  // RUX_STREAM_FORMAT_H
