// Stream optimizer: rewrites a rux stream in place so that certain matches of
// three bytes, and two-byte tiny matches, become literals. The stream keeps
// its length and decodes to the same bytes; only bytes inside it change.
//
// The optimizer decodes the stream as the decoder does, state for state,
// into the caller's output buffer, because a rewrite needs the bytes that the
// match it replaces produces. Along the way it remembers the announcing byte:
// the stream byte that announced the most recent literals, and their count N.
// That is the instruction byte of the last literal run (N = its literals), or
// for the last match the byte that holds its trailing-literal count T in bits
// 1..0 (N = T): the instruction byte of a near or tiny match, the low byte of
// a mid or far match's distance field. For a match it is always the
// instruction's second-to-last byte, so its trailing literals start two bytes
// behind it. An initial literal run never announces anything.
//
// A match can only be rewritten when it has no trailing literals of its own
// (T = 0) and an announcing byte exists. With P the match's first byte, A the
// announcing byte and c the byte right behind the match:
//
//   1. near join: a near match of length 3 right behind a literal run (N > 3),
//      followed by a literal run 1..15 (c): the three runs' worth of bytes
//      become one literal run at A, of N + 3 + c + 3 literals.
//   2. three-byte to trailing: a mid or far match of length 3 right behind a
//      match with T = 0 (N = 0), followed by a match (c >= 16): the match
//      before announces three trailing literals, which replace the match.
//   3. three-byte join: the same matches right behind a match (N <= 3),
//      followed by a literal run 1..15: the N trailing literals, the match's
//      three bytes and the c + 3 literals become one literal run whose
//      instruction byte is A + 2; the match before loses its trailing count.
//   4. two-byte to trailing: a two-byte tiny match behind exactly one
//      trailing literal, followed by a match: the match before announces
//      three trailing literals.
//   5. two-byte join: a two-byte tiny match followed by a literal run
//      1..15, joined like rewrite 3.
//
// A joined run never needs a length extension: it holds at most 18 literals.
// Joins leave the announcing byte on the joined run, so joins chain; rewrites
// 2 and 4 leave it on the match before with N = 3, so a following mid or far
// match of length 3 can still be joined by rewrite 3.
//
// Every read of the stream is checked against its end and every write against
// the capacity before it is made, whatever the stream holds; a rewrite is made
// only after every check of the instruction it replaces, and of the literal
// copy it forms, has passed, so a rewrite made before a failure is complete.
//
// Results. The walk ends at the end marker, recognised as the decoder does:
// status_ok when it ends the stream, status_input_not_consumed when bytes
// follow it, status_input_overrun when it is cut short. Without an end marker
// it ends with status_end_not_found where the next instruction would start
// behind a match with no stream byte left, or behind trailing literals with
// at most one. Anything else that a stream cannot hold ends the walk with the
// status the decoder gives it: status_input_overrun for an instruction, a
// length extension or literals that run past the stream's end (a literal run
// with nothing behind it among them), status_lookbehind_overrun for a distance
// that reaches before the first byte, status_output_overrun for a copy that
// does not fit the capacity. As the copies are checked before they are made,
// the produced length never passes the capacity. On every return *out_len is
// the produced length.
//
// Branches. The kind of the next instruction and whether a match carries
// trailing literals are close to random on real data, so the walk does not
// branch on them where it can help it: near, mid and far matches are decoded
// through one table look-up and mask selections; every match goes through
// the one trailing-literal step (with T = 0 it copies nothing); bytes 0..15
// are told apart by a state variable that is read only when such a byte
// comes. Length extensions, the end marker and rewrite candidates (matches of
// length 3 without trailing literals behind a short announcement) leave that
// path through one branch each.
//
// Bulk path. Most instructions start far from both ends of the stream and of
// the output. There a budget, worked out from the stream and room left,
// counts how many instructions may run before either end comes near, and
// those instructions skip the stream and room checks (the distance check
// stays): one count per instruction replaces them. Instructions whose size
// has no bound (length extensions) end the run; near the ends every
// instruction takes the checked path.
//
// Copies. Where the output (and, for literals, the stream) has room enough,
// literals and matches move in whole 4- or 16-byte pieces that may run up to
// kWideOverrun bytes past the copy's end, so that the usual lengths (up to 16)
// take one move and no branch on the length; each such copy is preceded by a
// test that the pieces stay inside the output buffer and the stream. The
// surplus output bytes lie beyond the produced length and are overwritten by
// the copies that follow; they are never read, since a match reads only
// produced bytes. Near the buffers' ends the copies are exact.
#include <cstring>

#include "bits.h"
#include "rux.h"

namespace {

using rux::copy16;
using rux::copy8;
using rux::load16;
using rux::load32;
using rux::store32;

// Largest number of bytes a wide copy writes past its end: a 16-byte piece
// started one byte before the end.
constexpr uint64_t kWideOverrun = 15;

// Most literals a run without length extension holds (instruction byte 15).
constexpr uint64_t kMaxPlainRun = 15 + 3;
static_assert(kMaxPlainRun == 18);

// Every rewrite needs N <= 18 (a joined run holds at most 18 literals), so
// the walk keeps larger counts as 19, which lets no rewrite apply, as it
// does when there is no announcing byte at all.
constexpr uint64_t kNoAnnouncer = kMaxPlainRun + 1;

// Three-byte tiny matches reach 2049..3072 bytes back, far matches
// 16385..49151 (16384 + 16384H + 0..16383).
constexpr uint64_t kTinyFarBase = RUX_NEAR_MAX_DISTANCE + 1;
constexpr uint64_t kFarBase = RUX_MID_MAX_DISTANCE;
static_assert(kTinyFarBase + 4 * 255 + 3 == RUX_NEAR_MAX_DISTANCE + 1024);
static_assert(kFarBase + 16384 + 0x3FFF == RUX_FAR_MAX_DISTANCE);

// Number of 0x00 bytes in a length extension after which its count,
// 255 per zero byte, would pass 2^64 - 511: the guard that keeps every
// length derived from it (at most count + 255 + 33 + kWideOverrun) from
// wrapping.
constexpr uint64_t kMaxExtensionZeros = (UINT64_MAX - 510) / 255;
static_assert(kMaxExtensionZeros * 255 == UINT64_MAX - 510);

// Bits of MatchByte::kind and of the rewrite table below.
constexpr uint8_t kFarLow = 1;       // far match with H = 0: the end marker if F >> 2 = 0
constexpr uint8_t kNearThree = 2;    // near match of length 3 without trailing literals
constexpr uint8_t kWideThree = 4;    // mid or far match of length 3 (no extension)

// What an instruction byte of 16..255 says by itself: the match length when
// its length bits give it (0 when a length extension follows), the distance
// base that mid and far matches add to F >> 2, and the kind bits above.
struct MatchByte {
    uint8_t length;
    uint8_t kind;
    uint16_t distance_base;
};

constexpr MatchByte describe(unsigned t) {
    if (t >= 64) {
        const bool three = (t & 0xE3) == 0x40;  // 010DDD00
        return {static_cast<uint8_t>((t >> 5) + 1), three ? kNearThree : uint8_t{0}, 0};
    }
    if (t >= 32) {
        return {static_cast<uint8_t>((t & 31) == 0 ? 0 : (t & 31) + 2),
                t == 0x21 ? kWideThree : uint8_t{0}, 1};
    }
    if (t >= 16) {
        const uint8_t kind = static_cast<uint8_t>(((t & 8) == 0 ? kFarLow : 0) |
                                                  ((t & 7) == 1 ? kWideThree : 0));
        return {static_cast<uint8_t>((t & 7) == 0 ? 0 : (t & 7) + 2), kind,
                static_cast<uint16_t>(kFarBase + ((t & 8) << 11))};
    }
    return {0, 0, 0};
}

struct MatchTable {
    MatchByte entry[256];
};

constexpr MatchTable make_match_table() {
    MatchTable table{};
    for (unsigned t = 0; t < 256; ++t) table.entry[t] = describe(t);
    return table;
}

constexpr MatchTable kMatchTable = make_match_table();
static_assert(kMatchTable.entry[0x40].length == 3 && kMatchTable.entry[0xFF].length == 8);
static_assert(kMatchTable.entry[0x21].length == 3 && kMatchTable.entry[0x20].length == 0);
static_assert(kMatchTable.entry[0x11].length == 3 && kMatchTable.entry[0x11].kind == (kFarLow | kWideThree));
static_assert(kMatchTable.entry[0x40].kind == kNearThree && kMatchTable.entry[0x41].kind == 0);
static_assert(kMatchTable.entry[0x19].length == 3 && kMatchTable.entry[0x19].distance_base == 32768);

// Whether N announced literals, a match's k produced bytes and the c + 3
// literals of the run behind it fit one run without length extension.
constexpr bool join_fits(uint64_t announced, uint64_t k, uint64_t c) {
    return announced <= kMaxPlainRun && announced + k + c + 3 <= kMaxPlainRun;
}

// Per announced count N (19 for every larger count and for none) and byte c
// behind a match of length 3 without trailing literals: kNearThree when
// rewrite 1 joins a near match (N > 3, c a run 1..15, the joined run at most
// 18 literals), kWideThree when rewrite 2 (N = 0, c a match) or rewrite 3
// (N <= 3, c a run 1..15, at most 18 literals) replaces a mid or far match.
// Only whether the joined run's literals are there and fit is left open.
struct RewriteTable {
    uint8_t flags[20][256];
};

constexpr RewriteTable make_rewrite_table() {
    RewriteTable table{};
    for (unsigned count = 0; count < 20; ++count)
        for (unsigned c = 0; c < 256; ++c) {
            const bool joinable = c >= 1 && c <= 15 && join_fits(count, 3, c);
            const bool near_join = count > 3 && joinable;
            const bool wide = count <= 3 && ((count == 0 && c >= 16) || joinable);
            table.flags[count][c] =
                static_cast<uint8_t>((near_join ? kNearThree : 0) | (wide ? kWideThree : 0));
        }
    return table;
}

constexpr RewriteTable kRewriteTable = make_rewrite_table();
static_assert(kRewriteTable.flags[4][8] == kNearThree && kRewriteTable.flags[4][9] == 0);
static_assert(kRewriteTable.flags[0][12] == kWideThree && kRewriteTable.flags[0][13] == 0);
static_assert(kRewriteTable.flags[3][0x40] == 0 && kRewriteTable.flags[0][0x40] == kWideThree);

// The bulk path runs while, at the start of each instruction, more than
// kBulkStreamMargin stream bytes remain and the room exceeds kBulkRoomMargin.
// An instruction that it takes (a match without length extension with its
// trailing literals, a literal run of at most 18 literals, a tiny match, or a
// join) consumes at most 22 stream bytes and reads at most 32 bytes ahead
// (16-byte pieces of 18 literals), and writes at most 48 output bytes (the
// 16-byte pieces of a 33-byte match; 37 with 3 trailing literals in a 4-byte
// piece): within the margins, so none of them needs a stream or room check.
// Instructions that may take more (length extensions) end the bulk run.
constexpr uint64_t kBulkStreamMargin = 64;
constexpr uint64_t kBulkRoomMargin = 64;
constexpr unsigned kBulkConsumedShift = 5;  // at most 2^5 stream bytes per instruction
constexpr unsigned kBulkWrittenShift = 6;   // at most 2^6 output bytes per instruction
static_assert(kBulkStreamMargin >= 32 && (1u << kBulkConsumedShift) >= 22);
static_assert(kBulkRoomMargin >= 48 && (1u << kBulkWrittenShift) >= 48);

// How many instructions the bulk path may take one after another: each of
// them starts with more than the margins left.
inline uint64_t bulk_budget(uint64_t remaining, uint64_t room) {
    if (remaining <= kBulkStreamMargin || room <= kBulkRoomMargin) return 0;
    const uint64_t by_stream = (remaining - kBulkStreamMargin) >> kBulkConsumedShift;
    const uint64_t by_room = (room - kBulkRoomMargin) >> kBulkWrittenShift;
    return by_stream < by_room ? by_stream : by_room;
}

// How the walk reads an instruction byte of 0..15.
enum class LowState : uint8_t { after_match, after_run, after_trailing };

// 1..3 bytes in increasing order (0, n/2, n-1 covers every index), hence also
// a correct forward copy when the ranges overlap.
inline void copy_upto3(uint8_t *dst, const uint8_t *src, uint64_t n) {
    dst[0] = src[0];
    dst[n >> 1] = src[n >> 1];
    dst[n - 1] = src[n - 1];
}

// Copies n bytes between ranges that do not overlap, with moves that stay
// inside both ranges: each size class ends with a move that ends exactly at n
// and may overlap the move before it, rewriting bytes with the values they
// already hold.
inline void copy_exact(uint8_t *dst, const uint8_t *src, uint64_t n) {
    if (n >= 16) {
        uint64_t i = 0;
        do {
            copy16(dst + i, src + i);
            i += 16;
        } while (i + 16 <= n);
        if (i < n) copy16(dst + n - 16, src + n - 16);
    } else if (n >= 8) {
        copy8(dst, src);
        copy8(dst + n - 8, src + n - 8);
    } else if (n >= 4) {
        uint32_t head = load32(src);
        uint32_t tail = load32(src + n - 4);
        store32(dst, head);
        store32(dst + n - 4, tail);
    } else if (n > 0) {
        copy_upto3(dst, src, n);
    }
}

// The exact match copy: op[i] = op[i - d] for i = 0 .. n - 1 in increasing
// i, so that a distance below the length repeats the last d bytes. Needs
// d >= 1 bytes in front of op; writes only op[0 .. n).
inline void copy_match(uint8_t *op, uint64_t d, uint64_t n) {
    const uint8_t *src = op - d;
    if (d >= n) {
        copy_exact(op, src, n);
        return;
    }
    uint64_t i = 0;
    if (d >= 8) {
        // Each move reads bytes that end at least d - width bytes before the
        // ones it writes, so all of them are final. The last move ends at n;
        // its source starts at n - 8 - d > -d, inside the match's source.
        if (d >= 16) {
            for (; i + 16 <= n; i += 16) copy16(op + i, src + i);
        }
        for (; i + 8 <= n; i += 8) copy8(op + i, src + i);
        if (i < n) copy8(op + n - 8, src + n - 8);
        return;
    }
    if (d == 1) {
        std::memset(op, src[0], n);
        return;
    }
    // 2 <= d < 8: the output repeats with period d, hence with period d' too,
    // the smallest multiple of d that is at least 8. Once d' bytes are written
    // one at a time, 8-byte moves at distance d' read only written bytes.
    const uint64_t wide = d * ((8 + d - 1) / d);
    const uint64_t head = wide < n ? wide : n;
    for (; i < head; ++i) op[i] = src[i];
    for (; i + 8 <= n; i += 8) copy8(op + i, op + i - wide);
    for (; i < n; ++i) op[i] = src[i];
}

// Copies n >= 1 bytes in 16-byte pieces, between ranges that do not overlap
// or with src at least 16 bytes before dst (a match copy: each piece then
// reads only bytes before its destination, which are final). Reads and writes
// up to kWideOverrun bytes past n.
[[gnu::always_inline]] inline void copy_wide16(uint8_t *dst, const uint8_t *src, uint64_t n) {
    copy16(dst, src);
    for (uint64_t i = 16; i < n; i += 16) copy16(dst + i, src + i);
}

// Reads the length extension at *ip: zero bytes, each worth 255, and a
// closing non-zero byte. On success stores its value E in *value and moves
// *ip past it. Fails with `guard_status` when the count would pass 2^64 - 511
// and with status_input_overrun when the stream ends inside it.
inline rux_status read_extension(uint8_t **ip, const uint8_t *iend, uint64_t *value,
                                 rux_status guard_status) {
    uint8_t *start = *ip;
    uint8_t *at = start;
    while (at != iend && *at == 0) ++at;
    const uint64_t zeros = static_cast<uint64_t>(at - start);
    if (zeros > kMaxExtensionZeros) return guard_status;
    if (at == iend) return status_input_overrun;
    *value = 255 * zeros + *at;
    *ip = at + 1;
    return status_ok;
}

inline uint8_t with_trailing(uint8_t byte, unsigned trailing) {
    return static_cast<uint8_t>((byte & ~3u) | trailing);
}

// Moves the n <= 3 literals behind the announcing match byte `a` (at a+2 ..)
// one byte on, to make room for a literal run's instruction byte at a+2.
inline void shift_trailing(uint8_t *a, uint64_t n) {
    for (uint64_t k = n; k > 0; --k) a[2 + k] = a[1 + k];
}

// All ones when `condition` holds, else zero; the empty asm keeps the
// selections made with it from being turned back into branches.
inline uint64_t mask_if(bool condition) {
    uint64_t mask = uint64_t{0} - condition;
    __asm__("" : "+r"(mask));
    return mask;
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

extern "C" rux_status rux_optimize(uint8_t *stream, uint64_t stream_len, uint8_t *out,
                                   uint64_t *out_len, void *work) {
    (void)work;
    uint8_t *ip = stream;  // next stream byte
    uint8_t *const iend = stream + stream_len;
    uint8_t *op = out;     // next output byte
    uint8_t *const oend = out + *out_len;
    *out_len = 0;

    // The announcing byte and N. Right behind a match the announcing byte is
    // its second-to-last byte, ip - 2.
    uint8_t *ann = stream;
    uint64_t count = kNoAnnouncer;
    LowState state = LowState::after_match;

    rux_status status;
    uint64_t t;         // instruction byte
    uint64_t n;         // literal count or match length
    uint64_t d;         // match distance
    uint64_t trailing;  // the match's T
    uint64_t c;         // the byte behind a match
    uint64_t info_kind; // the match's kind bits
    uint64_t budget = 0;  // instructions left for the bulk path

#define REMAINING (static_cast<uint64_t>(iend - ip))
#define ROOM (static_cast<uint64_t>(oend - op))
#define PRODUCED (static_cast<uint64_t>(op - out))

    // Initial literal run: first byte 18..255, byte - 17 literals. It leaves
    // no announcing byte behind.
    if (stream_len != 0 && *ip > 17) {
        n = *ip++ - 17u;
        FAIL_IF(ROOM < n, status_output_overrun);
        FAIL_IF(REMAINING < n, status_input_overrun);
        copy_exact(op, ip, n);
        op += n;
        ip += n;
        state = n <= 3 ? LowState::after_trailing : LowState::after_run;
    }

next:
    if (budget != 0) [[likely]] {
        --budget;
        goto bulk;
    }
    budget = bulk_budget(REMAINING, ROOM);
    if (budget != 0) {
        --budget;
        goto bulk;
    }
    // The checked path, near the ends of the stream or the output.
    // Every instruction takes at least two bytes. Fewer ends the walk: after
    // a match or after trailing literals without an end marker, after a
    // literal run (or with one byte after a match) because the stream is cut
    // short. The walk's other condition for going on, a produced length
    // within the capacity, always holds here: every copy is checked first.
    if (REMAINING < 2) [[unlikely]] {
        status = state == LowState::after_run ||
                         (state == LowState::after_match && ip != iend)
                     ? status_input_overrun
                     : status_end_not_found;
        goto done;
    }
    t = *ip++;
    if (t < 16) [[unlikely]] {
        if (state == LowState::after_match) goto literal_run;
        if (state == LowState::after_run) goto tiny3;
        goto tiny2;
    }
    {
        // Near match LLLDDDTT H: length L + 1, distance 8H + D + 1. Mid match
        // 001LLLLL F: length L + 2, distance (F >> 2) + 1. Far match 0001HLLL
        // F: length L + 2, distance 16384 + 16384H + (F >> 2). F is 16 bits
        // little-endian; its second byte is read only when it is there.
        const MatchByte info = kMatchTable.entry[t];
        const bool two_bytes_left = REMAINING >= 2;
        const uint64_t low = ip[0];
        const uint64_t field = low | uint64_t{ip[two_bytes_left]} << 8;
        const bool near = t >= 64;
        if ((info.length == 0) | ((info.kind & kFarLow) & ((field >> 2) == 0)) |
            (!near & !two_bytes_left)) [[unlikely]]
            goto rare_match;
        const uint64_t near_mask = mask_if(near);
        const uint64_t near_d = ((t >> 2) & 7) + 8 * low + 1;
        const uint64_t wide_d = (field >> 2) + info.distance_base;
        n = info.length;
        info_kind = info.kind;
        d = (near_d & near_mask) | (wide_d & ~near_mask);
        trailing = ((t & near_mask) | (field & ~near_mask)) & 3;
        ip += 2 + near_mask;  // one byte for a near match, two for F
    }
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < n, status_output_overrun);
    {
        // Whether a rewrite applies, as far as the bytes tell, worked out
        // without a branch from the kind of match, N and c, the byte behind
        // the match (read from the match's own last byte when the stream
        // ends here, and then ignored). On streams with many matches of
        // length 3 a branch on the length alone goes the wrong way often;
        // this test costs a few instructions but cuts mispredicted branches
        // on such streams by half to two thirds.
        const uint64_t at_end = ip == iend;
        c = ip[-static_cast<int64_t>(at_end)];
        uint64_t candidate = ((kRewriteTable.flags[count][c] & info_kind) != 0) &
                             (trailing == 0) & (at_end ^ 1);
        __asm__("" : "+r"(candidate));
        if (candidate != 0) [[unlikely]] goto rewrite_candidate;
    }

match_copy:
    if (d >= 16 && ROOM - n >= kWideOverrun)
        copy_wide16(op, op - d, n);
    else
        copy_match(op, d, n);
    op += n;

trailing_literals:
    // Behind a match: its T-holding byte announces its T trailing literals.
    ann = ip - 2;
    count = trailing;
    if (ROOM >= 4 && REMAINING >= 4) {
        store32(op, load32(ip));
    } else if (trailing != 0) {
        FAIL_IF(ROOM < trailing, status_output_overrun);
        FAIL_IF(REMAINING < trailing, status_input_overrun);
        copy_upto3(op, ip, trailing);
    }
    op += trailing;
    ip += trailing;
    state = trailing != 0 ? LowState::after_trailing : LowState::after_match;
    goto next;

bulk:
    // Far from both ends (see kBulkStreamMargin): the same steps as above,
    // without the stream and room checks that the budget makes redundant.
    t = *ip++;
    if (t < 16) [[unlikely]] {
        if (state == LowState::after_match) goto literal_run;
        if (state == LowState::after_run) goto tiny3;
        goto tiny2;
    }
    {
        const MatchByte info = kMatchTable.entry[t];
        const uint64_t low = ip[0];
        const uint64_t field = load16(ip);
        if ((info.length == 0) | ((info.kind & kFarLow) & ((field >> 2) == 0))) [[unlikely]]
            goto rare_match;
        const uint64_t near_mask = mask_if(t >= 64);
        const uint64_t near_d = ((t >> 2) & 7) + 8 * low + 1;
        const uint64_t wide_d = (field >> 2) + info.distance_base;
        n = info.length;
        info_kind = info.kind;
        d = (near_d & near_mask) | (wide_d & ~near_mask);
        trailing = ((t & near_mask) | (field & ~near_mask)) & 3;
        ip += 2 + near_mask;
    }
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    c = ip[0];
    {
        uint64_t candidate = ((kRewriteTable.flags[count][c] & info_kind) != 0) & (trailing == 0);
        __asm__("" : "+r"(candidate));
        if (candidate != 0) [[unlikely]] goto rewrite_candidate;
    }
    if (d >= 16)
        copy_wide16(op, op - d, n);
    else
        copy_match(op, d, n);
    op += n;
    count = trailing;
    ann = ip - 2;
    store32(op, load32(ip));
    op += trailing;
    ip += trailing;
    state = trailing != 0 ? LowState::after_trailing : LowState::after_match;
    goto next;

rewrite_candidate:
    // A match of length 3 without trailing literals, with the byte c behind
    // it, that the rewrite table marks for N and c. A join is made only when
    // the c + 3 literals behind c are there and fit the output.
    if (t >= 64) {
        // Rewrite 1, near join: right behind a literal run (N > 3), a run of
        // c + 3 literals behind. The match's two bytes and c become its
        // produced bytes, the byte at A the joined run's instruction byte.
        if (REMAINING - 1 >= c + 3 && ROOM - 3 >= c + 3) {
            copy_upto3(op, op - d, 3);
            ip[-2] = op[0];
            ip[-1] = op[1];
            ip[0] = op[2];
            *ann = static_cast<uint8_t>(count + c + 3);
            count += c + 6;
            goto joined;
        }
        goto match_copy;
    }
    // A mid or far match of length 3 (0x21, 0x11 or 0x19, no extension): the
    // instruction is ip - 3 .. ip - 1.
    if (c >= 16) {
        // Rewrite 2: the match before (N = T = 0) announces three trailing
        // literals, the match's produced bytes.
        copy_upto3(op, op - d, 3);
        *ann = with_trailing(*ann, 3);
        ip[-3] = op[0];
        ip[-2] = op[1];
        ip[-1] = op[2];
        count = 3;
        op += 3;
        // The announcing byte stays; the match c follows.
        state = LowState::after_match;
        goto next;
    }
    if (REMAINING - 1 >= c + 3 && ROOM - 3 >= c + 3) {
        // Rewrite 3: the N trailing literals move one byte on, the match
        // before loses its T, and A + 2 opens a run of them, the match's
        // produced bytes and the c + 3 literals behind.
        copy_upto3(op, op - d, 3);
        *ann = with_trailing(*ann, 0);
        shift_trailing(ann, count);
        ip[-2] = op[0];
        ip[-1] = op[1];
        ip[0] = op[2];
        ann += 2;
        *ann = static_cast<uint8_t>(count + c + 3);
        count += c + 6;
        goto joined;
    }
    goto match_copy;

joined:
    // The match's three bytes are written and the joined run's last c + 3
    // literals follow c, whose place ip holds.
    op += 3;
    ip += 1;
    copy_exact(op, ip, c + 3);
    op += c + 3;
    ip += c + 3;
    state = LowState::after_run;
    goto next;

rare_match:
    // A mid or far match with a length extension, the end marker, or a
    // distance field cut short by the stream's end. An extension may take
    // any number of bytes, so the bulk run ends here.
    budget = 0;
    if (kMatchTable.entry[t].length != 0) {
        FAIL_IF(REMAINING < 2, status_input_overrun);
        // The end marker; its length and T bits mean nothing.
        ip += 2;
        status = ip == iend ? status_ok : status_input_not_consumed;
        goto done;
    }
    {
        const bool mid = t >= 32;
        status = read_extension(&ip, iend, &n, status_output_overrun);
        if (status != status_ok) goto done;
        n += mid ? 33 : 9;
        FAIL_IF(REMAINING < 2, status_input_overrun);
        const uint64_t field = load16(ip);
        ip += 2;
        trailing = field & 3;
        if (mid) {
            d = (field >> 2) + 1;
        } else {
            const uint64_t high = (t & 8) << 11;  // 16384H
            if (high == 0 && (field >> 2) == 0) {
                status = ip == iend ? status_ok : status_input_not_consumed;
                goto done;
            }
            d = kFarBase + high + (field >> 2);
        }
    }
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < n, status_output_overrun);
    goto match_copy;

literal_run:
    // Literal run 0000LLLL: L + 3 literals, or 18 + E with a length extension.
    ann = ip - 1;
    if (t != 0) {
        n = t + 3;
    } else {
        budget = 0;
        status = read_extension(&ip, iend, &n, status_input_overrun);
        if (status != status_ok) goto done;
        n += kMaxPlainRun;
    }
    count = n < kNoAnnouncer ? n : kNoAnnouncer;
    if (ROOM >= n + kWideOverrun && REMAINING >= n + kWideOverrun) {
        copy_wide16(op, ip, n);
    } else {
        FAIL_IF(ROOM < n, status_output_overrun);
        FAIL_IF(REMAINING < n, status_input_overrun);
        copy_exact(op, ip, n);
    }
    op += n;
    ip += n;
    state = LowState::after_run;
    goto next;

tiny3:
    // After a literal run: a three-byte tiny match 0000DDTT B, distance
    // 4B + D + 2049. It is never rewritten.
    d = kTinyFarBase + (t >> 2) + 4 * uint64_t{*ip++};
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < 3, status_output_overrun);
    if (ROOM >= 4)
        store32(op, load32(op - d));  // d > 4: no overlap
    else
        copy_upto3(op, op - d, 3);
    op += 3;
    trailing = t & 3;
    goto trailing_literals;

tiny2:
    // After trailing literals: a two-byte tiny match 0000DDTT B, distance
    // 4B + D + 1.
    d = (t >> 2) + 4 * uint64_t{*ip++} + 1;
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < 2, status_output_overrun);
    op[0] = op[-static_cast<int64_t>(d)];
    op[1] = op[1 - static_cast<int64_t>(d)];
    trailing = t & 3;
    if (trailing == 0 && ip != iend) {
        c = *ip;
        if (c >= 16) {
            if (count == 1) {
                // Rewrite 4: the match before announces three trailing
                // literals, its one literal and the two produced bytes.
                *ann = with_trailing(*ann, 3);
                ip[-2] = op[0];
                ip[-1] = op[1];
                count = 3;
                op += 2;
                state = LowState::after_match;
                goto next;
            }
        } else if (c != 0 && join_fits(count, 2, c) && REMAINING - 1 >= c + 3 &&
                   ROOM - 2 >= c + 3) {
            // Rewrite 5: joined like rewrite 3, with two produced bytes.
            *ann = with_trailing(*ann, 0);
            shift_trailing(ann, count);
            ip[-1] = op[0];
            ip[0] = op[1];
            ann += 2;
            *ann = static_cast<uint8_t>(count + c + 2);
            count += c + 5;
            op += 2;
            ip += 1;
            copy_exact(op, ip, c + 3);
            op += c + 3;
            ip += c + 3;
            state = LowState::after_run;
            goto next;
        }
    }
    op += 2;
    goto trailing_literals;

done:
    *out_len = PRODUCED;
    return status;

#undef REMAINING
#undef ROOM
#undef PRODUCED
}

#undef FAIL_IF
