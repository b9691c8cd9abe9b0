// The checked decoder: turns a whole rux stream back into the bytes it encodes.
//
// The stream
// ----------
// A rux stream is a sequence of instructions closed by an end marker; it has
// no header, no length and no checksum. Each instruction starts with one
// instruction byte t and either copies literal bytes from the stream to the
// output or copies bytes from earlier in the output (a match). A match of
// distance d and length n writes out[p + i] = out[p - d + i] for i = 0..n-1 in
// that order, p being the produced length, so a distance below the length
// repeats the last d bytes. Two-byte fields are little-endian.
//
//   t = 64..255  LLLDDDTT             near match, then one byte H:
//                                     length L + 1 (3..8), distance 8H + D + 1
//                                     (1..2048)
//   t = 32..63   001LLLLL             mid match, [extension], then F (16 bits):
//                                     length L + 2 (3..33) or 33 + E if L = 0,
//                                     distance (F >> 2) + 1 (1..16384)
//   t = 16..31   0001HLLL             far match, [extension], then F:
//                                     length L + 2 (3..9) or 9 + E if L = 0,
//                                     distance 16384 + 16384H + (F >> 2)
//                                     (16385..49151); H = 0 with F >> 2 = 0 is
//                                     the end marker instead
//   t = 0..15    meaning set by the state (below)
//
// Every match carries a trailing-literal count T (0..3): the low two bits of
// the instruction byte (near and tiny matches) or of F (mid and far matches).
// T literal bytes follow the match's last byte and are copied after it.
//
// An instruction byte of 0..15 is read according to what came just before:
//   after-match    (stream start, or a match with T = 0): a literal run
//                  0000LLLL, [extension], then L + 3 (4..18) literals, or
//                  18 + E literals if L = 0;
//   after-run      (after a literal run of four or more literals): a three-byte
//                  tiny match 0000DDTT B of length 3 and distance 4B + D + 2049
//                  (2049..3072);
//   after-trailing (after one to three literals): a two-byte tiny match
//                  0000DDTT B of length 2 and distance 4B + D + 1 (1..1024).
// Hence one to three literals between matches are always trailing literals,
// and a literal run only ever follows a match with T = 0.
//
// A first stream byte of 18..255 is an initial literal run of byte - 17
// literals (1..238), leaving the after-trailing (1..3) or after-run (4..238)
// state. A first byte of 0..17 is read in the after-match state.
//
// A length extension, present when the length bits L are all zero, is z >= 0
// bytes 0x00 and one non-zero byte b: E = 255z + b. Lengths have no upper bound
// but the counter guard below.
//
// The end marker is a far match with H = 0 and F >> 2 = 0; its length bits,
// extension and T bits are read and ignored. Encoders write 0x11 0x00 0x00. It
// must be the stream's last instruction.
//
// Look-ahead rule: a literal copy is accepted only when at least 3 stream bytes
// follow it, and an instruction in the after-match state only when 3 bytes
// remain counting its instruction byte. So every instruction starts with at
// least 3 stream bytes present, enough for t plus H or B or F, which are then
// read without further checks. A well-formed stream meets the rule on its own
// because it ends in the 3-byte end marker.
//
// Checks and copies
// -----------------
// Every copy (the literals of a run, a match, a match's trailing literals) is
// checked once, before it writes anything, against the stream's end and the
// output capacity; the checks are one FAIL_IF line each, in the order that
// decides which status a bad stream gets. A copy that fails writes nothing,
// so on every return the produced length covers only complete, correct bytes,
// and no output byte beyond it is ever written, not even for a moment: a
// caller may rely on the rest of its buffer.
//
// That rules out the usual trick of moving a fixed 16 or 32 bytes and letting
// the excess spill past the copy's end. Instead each copy is made of moves
// whose width suits its length, the last one ending exactly at the copy's
// end (see below), or of 8-byte stores that end exactly at the copy's end and
// begin with output bytes that are already final, rewritten with their own
// values (the bulk path).
//
// Bulk path
// ---------
// Most instructions start far from both ends of the stream and the output.
// There a budget, worked out from the stream and room left, counts how many
// instructions can run before either end comes near, so the stream and room
// checks of ordinary instructions collapse into one count per instruction.
// The bulk path takes near, mid and far matches (with one-byte length
// extensions at most) with their trailing literals, and literal runs of up
// to 16 literals; for everything else, and for any instruction that would
// fail a check, it stops before the instruction and the checked path takes
// it, so statuses and produced lengths are those of the checked path. It
// keeps the last 8 output bytes in a register, so that a copy of up to 8
// bytes is a single store ending at the copy's end (see append_upto3).
//
// Branches
// --------
// On real data the kind of the next instruction and whether a match has
// trailing literals are close to random, so the loop avoids branching on
// them. Near, mid and far matches are decoded through one table lookup and
// mask selections into (length, distance, T, bytes used); length extensions
// and the end marker leave that path through one rarely taken branch. A match
// always goes through the trailing-literal step: with T = 0 its room check
// cannot fail and its stream check is exactly the after-match look-ahead
// check, so one path serves both, and the state for the next byte of 0..15
// is kept in a variable that is read only when such a byte comes. Copies
// that must not depend on a short length (a match of 3 bytes, no trailing
// literal) send the moves that do not apply to a small scratch area on the
// stack, picked by a mask, rather than branching around them. On text and
// binary files from both encoders this cuts mispredicted branches by a factor
// of 3 to 8.
#include <cstring>

#include "bits.h"
#include "rux.h"

namespace {

using rux::copy16;
using rux::copy8;
using rux::load32;
using rux::store32;

// The length count of an extension grows by 255 per zero byte. Stopping at
// this bound keeps every length derived from it below 2^64: the count passes
// at most 2^64 - 511, the final byte adds at most 255, the largest base (33 for
// a mid match) and the look-ahead margin of 3 bring it to at most 2^64 - 220.
constexpr uint64_t EXTENSION_COUNT_LIMIT = UINT64_MAX - 510;
static_assert(EXTENSION_COUNT_LIMIT == 18446744073709551105ull);
static_assert(EXTENSION_COUNT_LIMIT + 255 + 33 + 3 > EXTENSION_COUNT_LIMIT);

// Bytes of stream that every instruction start and every literal copy's end
// must leave (the length of the end marker).
constexpr uint64_t LOOK_AHEAD = 3;

constexpr uint64_t TINY_FAR_BASE = RUX_NEAR_MAX_DISTANCE + 1;   // 2049
constexpr uint64_t FAR_BASE = RUX_MID_MAX_DISTANCE;              // 16384
static_assert(TINY_FAR_BASE + 4 * 255 + 3 == RUX_NEAR_MAX_DISTANCE + 1024);
static_assert(FAR_BASE + 16384 + 0x3FFF == RUX_FAR_MAX_DISTANCE);
static_assert(4 * 255 + 3 + 1 == RUX_TINY_MAX_DISTANCE);
static_assert(8 * 255 + 7 + 1 == RUX_NEAR_MAX_DISTANCE);
static_assert(0x3FFF + 1 == RUX_MID_MAX_DISTANCE);

// Every copy below is a sequence of W-byte moves in increasing order, each
// starting at most W bytes after the one before and the last one ending
// exactly at the copy's end, so no byte outside the copy's own source and
// destination ranges is touched. For a match of distance d >= W such a
// sequence gives the byte-by-byte result: each move reads only bytes before
// its own start, which are final, and a move that overlaps its predecessor
// rewrites bytes with the values they already hold. For literals the ranges
// lie in different buffers and any W will do.

inline void copy4(uint8_t *dst, const uint8_t *src) { store32(dst, load32(src)); }

// 1..3 bytes as single-byte moves at 0, n/2 and n - 1 (W = 1).
inline void copy_upto3(uint8_t *dst, const uint8_t *src, uint64_t n) {
    dst[0] = src[0];
    dst[n >> 1] = src[n >> 1];
    dst[n - 1] = src[n - 1];
}

// 4..16 bytes as four 4-byte moves at 0, a, n - 4 - a and n - 4 with
// a = (n - 2) / 3, whose gaps never exceed 4; needs d >= 4. Most matches and
// literal runs are 4..16 bytes long, and this covers all of them without a
// branch on the length: on streams of text and binary files from both
// encoders, 7 to 12% fewer cycles and 16% fewer mispredicted branches than
// choosing between two 8-byte and two 4-byte moves.
inline void copy_4_to_16(uint8_t *dst, const uint8_t *src, uint64_t n) {
    const uint64_t m = n - 4;
    const uint64_t a = (m + 2) / 3;
    copy4(dst, src);
    copy4(dst + a, src + a);
    copy4(dst + m - a, src + m - a);
    copy4(dst + m, src + m);
}

// n >= 1 bytes between ranges that do not overlap, or from a distance of at
// least n, or of at least 16.
inline void copy_disjoint(uint8_t *dst, const uint8_t *src, uint64_t n) {
    if (n - 4 <= 12) [[likely]] {
        copy_4_to_16(dst, src, n);
    } else if (n > 16) {
        uint64_t i = 0;
        do {
            copy16(dst + i, src + i);
            i += 16;
        } while (i + 16 <= n);
        if (i < n) copy16(dst + n - 16, src + n - 16);
    } else {
        copy_upto3(dst, src, n);
    }
}

inline void copy2(uint8_t *dst, const uint8_t *src) { rux::store16(dst, rux::load16(src)); }

// A match of 3..16 bytes from a distance d >= 4, without a branch on its
// length: a 2-byte move at 0, the 4-byte moves of copy_4_to_16, and a 2-byte
// move at n - 2, in that order. For n = 3 the 4-byte moves go to a scratch
// area instead (their source, the 4 bytes at op - d, lies before op), so the
// 2-byte moves alone write the match (then m = a = 0, so all four land on
// scratch[0..3]). Each move reads only bytes before its own start (d >= 4),
// and every byte of the match before that start is already written, so the
// result is the byte-by-byte one; the last 2-byte move rewrites bytes with
// the values they hold. The empty asm keeps the mask from being turned back
// into a branch.
inline void copy_match_3_to_16(uint8_t *op, const uint8_t *from, uint64_t n) {
    uint8_t scratch[4];
    uintptr_t mask = static_cast<uintptr_t>(0) - (n >= 4);
    __asm__("" : "+r"(mask));
    const uint64_t m = (n - 4) & mask;
    uint8_t *const w = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(op) & mask) |
                                                   (reinterpret_cast<uintptr_t>(scratch) & ~mask));
    const uint64_t a = (m + 2) / 3;
    copy2(op, from);
    copy4(w, from);
    copy4(w + a, from + a);
    copy4(w + m - a, from + m - a);
    copy4(w + m, from + m);
    copy2(op + n - 2, from + n - 2);
}

// For a distance d < 8, the smallest multiple of d that is at least 8. Once
// that many bytes of the match are written, every further byte equals the one
// SHORT_STRIDE[d] bytes before it, and 8-byte moves may continue from there.
constexpr uint8_t SHORT_STRIDE[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// The match copy: n >= 2 bytes from distance d >= 1 back, with the result of
// the forward byte-by-byte copy.
inline void copy_match(uint8_t *op, uint64_t d, uint64_t n) {
    const uint8_t *from = op - d;
    if (d >= 4 && n - 4 <= 12) [[likely]] {
        copy_4_to_16(op, from, n);
        return;
    }
    if (d >= n || d >= 16) {
        copy_disjoint(op, from, n);
        return;
    }
    if (d >= 8) {
        // Here n > d >= 8.
        uint64_t i = 0;
        for (; i + 8 <= n; i += 8) copy8(op + i, from + i);
        if (i < n) copy8(op + n - 8, from + n - 8);
        return;
    }
    if (d == 1) {
        std::memset(op, from[0], n);
        return;
    }
    const uint64_t stride = SHORT_STRIDE[d];
    if (n < stride + 8) {
        for (uint64_t i = 0; i < n; ++i) op[i] = from[i];
        return;
    }
    for (uint64_t i = 0; i < stride; ++i) op[i] = from[i];
    uint64_t i = stride;
    for (; i + 8 <= n; i += 8) copy8(op + i, op + i - stride);
    if (i < n) copy8(op + n - 8, op + n - 8 - stride);
}

enum class extension_result { complete, counter_exceeded, stream_ended };

// Reads a length extension at ip (at least one byte present) and sets value
// to E.
inline extension_result read_extension(const uint8_t *&ip, const uint8_t *iend,
                                       uint64_t &value) {
    uint64_t count = 0;
    while (*ip == 0) {
        ++ip;
        count += 255;
        if (count > EXTENSION_COUNT_LIMIT) return extension_result::counter_exceeded;
        if (ip == iend) return extension_result::stream_ended;
    }
    value = count + *ip++;
    return extension_result::complete;
}

// How an instruction byte of 0..15 is read: the decoder state.
enum class low_state : uint8_t { after_match, after_run, after_trailing };

// Per instruction byte of 16..255 (near, mid and far matches): the length
// when the length bits give it (0 when a length extension follows), the
// distance base added to F >> 2 for mid and far matches, and whether the byte
// is a far match with H = 0, which is the end marker when F >> 2 = 0.
struct match_byte {
    uint8_t length;
    uint8_t far_low;
    uint16_t distance_base;
};

constexpr match_byte describe_match_byte(unsigned t) {
    if (t >= 64) return {static_cast<uint8_t>((t >> 5) + 1), 0, 0};
    if (t >= 32) return {static_cast<uint8_t>((t & 31) == 0 ? 0 : (t & 31) + 2), 0, 1};
    if (t >= 16)
        return {static_cast<uint8_t>((t & 7) == 0 ? 0 : (t & 7) + 2),
                static_cast<uint8_t>((t & 8) == 0),
                static_cast<uint16_t>(FAR_BASE + ((t & 8) << 11))};
    return {0, 0, 0};
}

struct match_table {
    match_byte entry[256];
};

constexpr match_table make_match_table() {
    match_table table{};
    for (unsigned t = 0; t < 256; ++t) table.entry[t] = describe_match_byte(t);
    return table;
}

constexpr match_table MATCH_TABLE = make_match_table();
static_assert(MATCH_TABLE.entry[255].length == 8 && MATCH_TABLE.entry[64].length == 3);
static_assert(MATCH_TABLE.entry[63].length == 33 && MATCH_TABLE.entry[32].length == 0);
static_assert(MATCH_TABLE.entry[31].distance_base == 32768 && MATCH_TABLE.entry[17].far_low == 1);

// The bulk path: far from both ends of the stream and the output, a match
// without a length extension is decoded with one table lookup and a few
// arithmetic steps, whatever its kind. For each instruction byte of 16..255:
//   distance = (((F & field_mask) << field_shift) >> 2) + distance_add,
// where F is the 16-bit field after the instruction byte. For a near match
// only its low byte H counts (mask 0xFF, shift 5: 8H) and distance_add holds
// D + 1; for mid and far matches F >> 2 is the distance part. The
// trailing-literal count is (F & t_mask) | t_bits: the low bits of F for mid
// and far matches, of the instruction byte for near matches. Bytes that the
// bulk path leaves to the checked path (0..15, and mid and far matches with
// a length extension) have mask and addend 0, so their distance of 0 fails
// the bulk path's distance check. tail_shift and byte_shift serve the first
// move of the match copy (see append_upto3), for k = min(length, 8).
struct bulk_byte {
    uint16_t field_mask;
    uint16_t distance_add;
    uint8_t field_shift;
    uint8_t length;
    uint8_t t_mask;
    uint8_t t_bits;
    uint8_t step;        // stream bytes of the instruction: 2 or 3
    uint8_t tail_shift;  // 8k - 8
    uint8_t byte_shift;  // 64 - 8k
    uint8_t first;       // k
    // For a mid or far match with a length extension: the length base (33
    // or 9) and the distance addend; 0 for every other byte.
    uint8_t extended_base;
    uint8_t unused;
    uint16_t extended_add;
};

constexpr bulk_byte make_bulk_byte(uint16_t mask, uint16_t add, uint8_t shift, unsigned length,
                                   uint8_t t_mask, uint8_t t_bits, uint8_t step,
                                   uint8_t extended_base = 0, uint16_t extended_add = 0) {
    const unsigned k = length < 8 ? length : 8;
    return {mask, add, shift, static_cast<uint8_t>(length), t_mask, t_bits, step,
            static_cast<uint8_t>(8 * k - 8), static_cast<uint8_t>(64 - 8 * k),
            static_cast<uint8_t>(k), extended_base, 0, extended_add};
}

constexpr bulk_byte describe_bulk_byte(unsigned t) {
    if (t >= 64)
        return make_bulk_byte(0xFF, static_cast<uint16_t>(((t >> 2) & 7) + 1), 5, (t >> 5) + 1, 0,
                              static_cast<uint8_t>(t & 3), 2);
    if (t >= 32 && (t & 31) != 0) return make_bulk_byte(0xFFFF, 1, 0, (t & 31) + 2, 3, 0, 3);
    if (t >= 16 && (t & 7) != 0)
        return make_bulk_byte(0xFFFF, static_cast<uint16_t>(FAR_BASE + ((t & 8) << 11)), 0,
                              (t & 7) + 2, 3, 0, 3);
    if (t >= 32) return make_bulk_byte(0, 0, 0, 3, 0, 0, 3, 33, 1);
    if (t >= 16)
        return make_bulk_byte(0, 0, 0, 3, 0, 0, 3, 9,
                              static_cast<uint16_t>(FAR_BASE + ((t & 8) << 11)));
    return make_bulk_byte(0, 0, 0, 3, 0, 0, 3);
}

struct bulk_table {
    bulk_byte entry[256];
};

constexpr bulk_table make_bulk_table() {
    bulk_table table{};
    for (unsigned t = 0; t < 256; ++t) table.entry[t] = describe_bulk_byte(t);
    return table;
}

constexpr bulk_table BULK_TABLE = make_bulk_table();
static_assert(sizeof(bulk_byte) == 16);
static_assert(BULK_TABLE.entry[0xE0].length == 8 && BULK_TABLE.entry[0xE0].distance_add == 1);
static_assert(BULK_TABLE.entry[33].length == 3 && BULK_TABLE.entry[16].field_mask == 0);
static_assert(BULK_TABLE.entry[63].tail_shift == 56 && BULK_TABLE.entry[63].byte_shift == 0);
static_assert(BULK_TABLE.entry[24].extended_base == 9 && BULK_TABLE.entry[24].extended_add == 32768);
static_assert(BULK_TABLE.entry[32].extended_base == 33 && BULK_TABLE.entry[40].extended_base == 0);

// The bulk path runs while more than BULK_STREAM_MARGIN stream bytes remain
// and the room exceeds BULK_ROOM_MARGIN at the start of each instruction. An
// instruction there consumes at most 17 stream bytes (t and 16 literals),
// after which it reads 8 more (for trailing literals, of which a literal run
// has none), and writes at most 36 bytes (a
// 33-byte mid match and 3 trailing literals), so after it the look-ahead
// rule and the room still hold without a check.
constexpr uint64_t BULK_STREAM_MARGIN = 32;
constexpr uint64_t BULK_ROOM_MARGIN = 40;
constexpr unsigned BULK_CONSUMED_SHIFT = 5;  // at most 2^5 stream bytes per instruction
constexpr unsigned BULK_WRITTEN_SHIFT = 6;   // at most 2^6 output bytes per instruction
static_assert(BULK_STREAM_MARGIN >= 17 + 8 && BULK_STREAM_MARGIN >= 6 + 3);
static_assert(BULK_ROOM_MARGIN >= 33 + 3 && (1u << BULK_CONSUMED_SHIFT) >= 17);
static_assert((1u << BULK_WRITTEN_SHIFT) >= 36);

// How many bulk instructions may run one after another with no check of
// the margins: each starts with more than the margins left.
inline uint64_t bulk_budget(uint64_t remaining, uint64_t room) {
    if (remaining <= BULK_STREAM_MARGIN || room <= BULK_ROOM_MARGIN) return 0;
    const uint64_t by_stream = ((remaining - BULK_STREAM_MARGIN - 1) >> BULK_CONSUMED_SHIFT) + 1;
    const uint64_t by_room = ((room - BULK_ROOM_MARGIN - 1) >> BULK_WRITTEN_SHIFT) + 1;
    return by_stream < by_room ? by_stream : by_room;
}

// The bulk path keeps the 8 output bytes before op in a register, tail (the
// byte at op - 8 in its low byte). A copy of k bytes, 1 <= k <= 8, then
// becomes one 8-byte store that ends exactly at the copy's end: its first
// 8 - k bytes are the last bytes of tail, rewritten with the values they
// already hold, and its last k bytes are the new ones, the low k bytes of v:
//   (tail >> 8k) | (v << (64 - 8k)),
// with the shift of tail split in two for k = 8. Nothing past the copy's end
// is written, and no byte before it changes. For the trailing literals
// (k = 0..3, where k = 0 gives tail itself) the shift of v is the one split.
inline uint64_t append_upto3(uint64_t tail, uint64_t v, uint64_t k) {
    return (tail >> (8 * k)) | ((v << (63 - 8 * k)) << 1);
}

// 0..3 literals from the stream, without a branch on the count: for a count
// of 0 the single move goes to a scratch byte instead. src[0] must be
// readable.
inline void copy_upto3_or_none(uint8_t *dst, const uint8_t *src, uint64_t n) {
    uint8_t scratch[4];
    uintptr_t mask = static_cast<uintptr_t>(0) - (n != 0);
    __asm__("" : "+r"(mask));
    uint8_t *const w = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(dst) & mask) |
                                                   (reinterpret_cast<uintptr_t>(scratch) & ~mask));
    const uint64_t k = n | (~mask & 1);
    copy_upto3(w, src, k);
}

// Runs the bulk path from ip and op (at least 8 bytes produced) as long as
// it can, and leaves ip and op at the first instruction that it does not
// take, with state set for that instruction. Besides matches it takes
// literal runs of 4..16 literals (in the after-match state), copied the same
// way as a match whose source is the stream.
[[gnu::noinline]] void bulk_decode(const uint8_t *&ip_ref, uint8_t *&op_ref, uint8_t *const dst,
                                   const uint8_t *const iend, uint8_t *const oend,
                                   low_state &state_ref) {
    const uint8_t *ip = ip_ref;
    uint8_t *op = op_ref;
    low_state state = state_ref;
    uint64_t budget = bulk_budget(static_cast<uint64_t>(iend - ip), static_cast<uint64_t>(oend - op));
    if (budget == 0) return;
    uint64_t tail = rux::load64(op - 8);
    for (;;) {
        const uint64_t t = ip[0];
        const bulk_byte e = BULK_TABLE.entry[t];
        const uint64_t f = rux::load16(ip + 1);
        const uint64_t d = (((f & e.field_mask) << e.field_shift) >> 2) + e.distance_add;
        const uint8_t *from = op - d;
        uint64_t n = e.length;
        uint64_t trailing = (f & e.t_mask) | e.t_bits;
        uint64_t k = e.first;
        uint64_t tail_shift = e.tail_shift;
        uint64_t byte_shift = e.byte_shift;
        low_state next_state = trailing != 0 ? low_state::after_trailing : low_state::after_match;
        if (t < 16) [[unlikely]] {
            // A literal run of t + 3 literals, if the state makes it one and
            // it has no length extension and at most 16 literals.
            if ((state != low_state::after_match) | (t == 0) | (t > 13)) break;
            n = t + 3;
            from = ip + 1;
            ip += 1 + n;
            trailing = 0;
            k = n < 8 ? n : 8;
            tail_shift = 8 * k - 8;
            byte_shift = 64 - 8 * k;
            next_state = low_state::after_run;
        } else {
            // A distance of exactly FAR_BASE is either the end marker or a
            // mid match of that distance; both are left to the checked
            // path, as is a distance of 0 (mid and far matches with a
            // length extension).
            if ((d - 1 >= static_cast<uint64_t>(op - dst)) | (d == FAR_BASE)) [[unlikely]] {
                // A mid or far match with a one-byte length extension is
                // taken here, with its own room check; longer extensions,
                // the end marker and failing distances go to the checked
                // path.
                const uint64_t b = ip[1];
                if ((e.extended_base == 0) | (b == 0)) break;
                n = e.extended_base + b;
                const uint64_t g = rux::load16(ip + 2);
                const uint64_t xd = (g >> 2) + e.extended_add;
                if ((xd - 1 >= static_cast<uint64_t>(op - dst)) | (xd == FAR_BASE) |
                    (n + 3 > static_cast<uint64_t>(oend - op)))
                    break;
                trailing = g & 3;
                next_state = trailing != 0 ? low_state::after_trailing : low_state::after_match;
                ip += 4;
                copy_match(op, xd, n);
                op += n;
                tail = rux::load64(xd >= n ? op - xd - 8 : op - 8);
                // The margins no longer bound this instruction's output, so
                // the budget is worked out afresh after it.
                budget = 1;
                goto trailing_literals;
            }
            ip += e.step;
            if ((d < 8) | (n > 16)) [[unlikely]] {
                copy_match(op, d, n);
                op += n;
                // For d >= n > 16 the copy's last 8 bytes equal the 8 bytes
                // at from + n - 8, which were final before it; reading those
                // rather than the bytes just written keeps the load clear of
                // the stores still in flight.
                tail = rux::load64(d >= n && n > 16 ? from + n - 8 : op - 8);
                goto trailing_literals;
            }
        }
        {
            // The first k = min(n, 8) bytes through tail; for n > 8 the last
            // 8 bytes as one more move, which reads only bytes before op + 8
            // (d >= 8, or a source in the stream). For n <= 8 the second
            // store repeats the first.
            const uint64_t first = ((tail >> 8) >> tail_shift) | (rux::load64(from) << byte_shift);
            rux::store64(op + k - 8, first);
            const uint64_t last = rux::load64(from + n - k);
            tail = n > 8 ? last : first;
            rux::store64(op + n - 8, tail);
            op += n;
        }
    trailing_literals:
        tail = append_upto3(tail, rux::load64(ip), trailing);
        rux::store64(op + trailing - 8, tail);
        op += trailing;
        ip += trailing;
        state = next_state;
        if (--budget == 0) [[unlikely]] {
            budget = bulk_budget(static_cast<uint64_t>(iend - ip), static_cast<uint64_t>(oend - op));
            if (budget == 0) break;
        }
    }
    state_ref = state;
    ip_ref = ip;
    op_ref = op;
}

}  // namespace

// Each check is one line that names the condition and the status it returns.
#define FAIL_IF(condition, failure_status) \
    do {                                   \
        if (condition) [[unlikely]] {      \
            status = (failure_status);     \
            goto done;                     \
        }                                  \
    } while (0)

extern "C" rux_status rux_decode_checked(const uint8_t *src, uint64_t src_len,
                                         uint8_t *dst, uint64_t *dst_len) {
    if (src_len == 0) {
        *dst_len = 0;
        return status_input_overrun;
    }

    const uint8_t *ip = src;
    const uint8_t *const iend = src + src_len;
    uint8_t *op = dst;
    uint8_t *const oend = dst + *dst_len;
    rux_status status;
    uint64_t t;         // instruction byte
    uint64_t n;         // bytes the current copy writes
    uint64_t d;         // match distance
    uint64_t trailing;  // trailing-literal count of the current match
    low_state state = low_state::after_match;
    extension_result ext;

#define REMAINING (static_cast<uint64_t>(iend - ip))
#define ROOM (static_cast<uint64_t>(oend - op))
#define PRODUCED (static_cast<uint64_t>(op - dst))

    if (*ip > 17) {
        n = *ip++ - 17u;
        FAIL_IF(ROOM < n, status_output_overrun);
        FAIL_IF(REMAINING < n + LOOK_AHEAD, status_input_overrun);
        copy_disjoint(op, ip, n);
        op += n;
        ip += n;
        state = n <= 3 ? low_state::after_trailing : low_state::after_run;
        goto next;
    }
    FAIL_IF(REMAINING < LOOK_AHEAD, status_input_overrun);

next:
    if (PRODUCED >= 8) [[likely]] {
        // The bulk path takes what it can; it stops before anything else,
        // and before an instruction that fails a check, which the checked
        // path below then takes from its first byte.
        bulk_decode(ip, op, dst, iend, oend, state);
    }
    // At least 3 stream bytes are present here, counting the instruction
    // byte: the check after the previous match or literal copy saw to it.
    t = *ip++;
    if (t < 16) [[unlikely]] {
        if (state == low_state::after_match) goto literal_run;
        if (state == low_state::after_run) goto tiny3;
        goto tiny2;
    }
    {
        // Near, mid or far match, decoded without branching on the kind.
        const match_byte info = MATCH_TABLE.entry[t];
        const uint64_t h = ip[0];
        const uint64_t f = h | static_cast<uint64_t>(ip[1]) << 8;
        const bool near = t >= 64;
        const uint64_t near_d = ((t >> 2) & 7) + 8 * h + 1;
        const uint64_t wide_d = (f >> 2) + info.distance_base;
        if ((info.length == 0) | ((info.far_low != 0) & ((f >> 2) == 0))) [[unlikely]]
            goto rare_match;
        // All ones for a near match; the empty asm keeps the selections
        // below as masks instead of a branch on the kind.
        uint64_t near_mask = static_cast<uint64_t>(0) - near;
        __asm__("" : "+r"(near_mask));
        n = info.length;
        d = (near_d & near_mask) | (wide_d & ~near_mask);
        trailing = ((t & near_mask) | (f & ~near_mask)) & 3;
        ip += 2 + near_mask;
    }

match_copy:
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < n, status_output_overrun);
    if (d >= 4 && n <= 16) [[likely]] {
        copy_match_3_to_16(op, op - d, n);
    } else {
        copy_match(op, d, n);
    }
    op += n;

trailing_literals:
    // With no trailing literals, the first check cannot fail and the second
    // is the one an instruction in the after-match state needs.
    FAIL_IF(ROOM < trailing, status_output_overrun);
    FAIL_IF(REMAINING < trailing + LOOK_AHEAD, status_input_overrun);
    copy_upto3_or_none(op, ip, trailing);
    op += trailing;
    ip += trailing;
    state = trailing != 0 ? low_state::after_trailing : low_state::after_match;
    goto next;

rare_match:
    // A mid or far match with a length extension, or the end marker.
    if (MATCH_TABLE.entry[t].length != 0) {
        ip += 2;
        goto end_marker;
    }
    {
        const bool mid = t >= 32;
        ext = read_extension(ip, iend, n);
        FAIL_IF(ext == extension_result::counter_exceeded, status_output_overrun);
        FAIL_IF(ext == extension_result::stream_ended, status_input_overrun);
        FAIL_IF(REMAINING < 2, status_input_overrun);
        n += mid ? 33 : 9;
        const uint64_t f = ip[0] | static_cast<uint64_t>(ip[1]) << 8;
        ip += 2;
        trailing = f & 3;
        if (mid) {
            d = (f >> 2) + 1;
        } else {
            const uint64_t high = (t & 8) << 11;  // H * 16384
            if (high == 0 && (f >> 2) == 0) goto end_marker;
            d = FAR_BASE + high + (f >> 2);
        }
    }
    goto match_copy;

literal_run:
    if (t == 0) {
        ext = read_extension(ip, iend, n);
        FAIL_IF(ext != extension_result::complete, status_input_overrun);
        n += 18;
    } else {
        n = t + 3;
    }
    FAIL_IF(ROOM < n, status_output_overrun);
    FAIL_IF(REMAINING < n + LOOK_AHEAD, status_input_overrun);
    copy_disjoint(op, ip, n);
    op += n;
    ip += n;
    state = low_state::after_run;
    goto next;

tiny3:
    // Three-byte tiny match.
    d = TINY_FAR_BASE + (t >> 2) + 4 * static_cast<uint64_t>(*ip++);
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < 3, status_output_overrun);
    // d >= 2049: the source lies wholly before op.
    copy_upto3(op, op - d, 3);
    op += 3;
    trailing = t & 3;
    goto trailing_literals;

tiny2:
    // Two-byte tiny match; byte by byte, since d may be 1.
    d = (t >> 2) + 4 * static_cast<uint64_t>(*ip++) + 1;
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < 2, status_output_overrun);
    op[0] = *(op - d);
    op[1] = *(op + 1 - d);
    op += 2;
    trailing = t & 3;
    goto trailing_literals;

end_marker:
    // The extension check above keeps ip at or before iend.
    status = ip == iend ? status_ok : status_input_not_consumed;

done:
    *dst_len = PRODUCED;
    return status;

#undef REMAINING
#undef ROOM
#undef PRODUCED
}

#undef FAIL_IF
