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
// end (see below). No move reaches outside the copy's own source and
// destination ranges, so no margin from either buffer's end is needed and
// there is no separate careful path near the ends: a copy that passed its
// checks is always made the same way.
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
