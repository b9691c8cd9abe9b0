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
#include <cstring>

#include "bits.h"
#include "rux.h"

namespace {

using rux::copy16;
using rux::copy8;
using rux::load16;
using rux::load32;
using rux::store32;

// Most literals a run without length extension holds (instruction byte 15).
constexpr uint64_t kMaxPlainRun = 15 + 3;
static_assert(kMaxPlainRun == 18);

// The announced count when no announcing byte exists. Every rewrite needs
// N <= 18 (a joined run holds at most 18 literals), so this count, like the
// count of a run with length extension, lets none apply.
constexpr uint64_t kNoAnnouncer = UINT64_MAX;

// Three-byte tiny matches reach 2049..3072 bytes back, far matches
// 16385..49151 (16384 + 16384H + 0..16383).
constexpr uint64_t kTinyFarBase = RUX_NEAR_MAX_DISTANCE + 1;
constexpr uint64_t kFarBase = RUX_MID_MAX_DISTANCE;
static_assert(kTinyFarBase + 4 * 255 + 3 == RUX_NEAR_MAX_DISTANCE + 1024);
static_assert(kFarBase + 16384 + 0x3FFF == RUX_FAR_MAX_DISTANCE);

// Number of 0x00 bytes in a length extension after which its count,
// 255 per zero byte, would pass 2^64 - 511: the guard that keeps every
// length derived from it (at most count + 255 + 33) from wrapping.
constexpr uint64_t kMaxExtensionZeros = (UINT64_MAX - 510) / 255;
static_assert(kMaxExtensionZeros * 255 == UINT64_MAX - 510);

// 1..3 bytes in increasing order (0, n/2, n-1 covers every index), hence also
// a correct forward copy when the ranges overlap.
inline void copy_upto3(uint8_t *dst, const uint8_t *src, uint64_t n) {
    dst[0] = src[0];
    dst[n >> 1] = src[n >> 1];
    dst[n - 1] = src[n - 1];
}

// Copies n bytes between ranges that do not overlap, with wide moves that stay
// inside both ranges: each size class ends with a move that ends exactly at n
// and may overlap the move before it, rewriting bytes with the values they
// already hold.
[[gnu::always_inline]] inline void copy_exact(uint8_t *dst, const uint8_t *src, uint64_t n) {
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

// The match copy: op[i] = op[i - d] for i = 0 .. n - 1 in increasing i, so
// that a distance below the length repeats the last d bytes. Needs d >= 1
// bytes in front of op; writes only op[0 .. n).
[[gnu::always_inline]] inline void copy_match(uint8_t *op, uint64_t d, uint64_t n) {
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

// Whether N announced literals, a match's k produced bytes and the c + 3
// literals of the run behind it fit one run without length extension.
inline bool join_fits(uint64_t announced, uint64_t k, uint64_t c) {
    return announced <= kMaxPlainRun && announced + k + c + 3 <= kMaxPlainRun;
}

inline uint8_t with_trailing(uint8_t byte, unsigned trailing) {
    return static_cast<uint8_t>((byte & ~3u) | trailing);
}

// Moves the n <= 3 literals behind the announcing match byte `a` (at a+2 ..)
// one byte on, to make room for a literal run's instruction byte at a+2.
inline void shift_trailing(uint8_t *a, uint64_t n) {
    for (uint64_t k = n; k > 0; --k) a[2 + k] = a[1 + k];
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

    // The announcing byte and N. For a match the announcing byte is always
    // its second-to-last byte, so right behind a match it is ip - 2 and its
    // bits 1..0 are the match's T.
    uint8_t *ann = stream;
    uint64_t count = kNoAnnouncer;

    rux_status status;
    uint64_t t;  // instruction byte
    uint64_t n;  // literal count or match length
    uint64_t d;  // match distance
    uint64_t c;  // the byte behind a match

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
        if (n <= 3) goto after_trailing;
        goto after_run;
    }

after_match:
    // A byte 0..15 here is a literal run. Going on needs a stream byte, and
    // no more produced than the capacity (which the checks before every copy
    // already guarantee).
    FAIL_IF(ip == iend || op > oend, status_end_not_found);
    t = *ip++;
    if (t >= 16) goto match;
    ann = ip - 1;
    if (t != 0) {
        n = t + 3;
    } else {
        status = read_extension(&ip, iend, &n, status_input_overrun);
        if (status != status_ok) goto done;
        n += kMaxPlainRun;
    }
    count = n;
    FAIL_IF(ROOM < n, status_output_overrun);
    FAIL_IF(REMAINING < n, status_input_overrun);
    copy_exact(op, ip, n);
    op += n;
    ip += n;

after_run:
    // After a literal run a byte 0..15 is a three-byte tiny match; it is never
    // rewritten.
    FAIL_IF(ip == iend, status_input_overrun);
    t = *ip++;
    if (t >= 16) goto match;
    FAIL_IF(ip == iend, status_input_overrun);
    d = kTinyFarBase + (t >> 2) + 4 * uint64_t{*ip++};
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < 3, status_output_overrun);
    copy_upto3(op, op - d, 3);  // d > 3: no overlap
    op += 3;
    goto after_copy;

match:
    if (t >= 64) {
        // Near match LLLDDDTT H: length L + 1, distance 8H + D + 1.
        FAIL_IF(ip == iend, status_input_overrun);
        d = ((t >> 2) & 7) + 8 * uint64_t{*ip++} + 1;
        n = (t >> 5) + 1;
        FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
        FAIL_IF(ROOM < n, status_output_overrun);
        // Rewrite 1, near join: length 3 and T = 0 (010xxx00) right behind a
        // literal run (N > 3), a run of c + 3 literals behind. The match's two
        // bytes and c become its produced bytes, the byte at A the joined
        // run's instruction byte.
        if ((t & 0xE3) == 0x40 && count > 3 && ip != iend) {
            c = *ip;
            if (c - 1 < 15 && join_fits(count, 3, c) && REMAINING - 1 >= c + 3 &&
                ROOM - 3 >= c + 3) {
                copy_upto3(op, op - d, 3);
                ip[-2] = op[0];
                ip[-1] = op[1];
                ip[0] = op[2];
                *ann = static_cast<uint8_t>(count + c + 3);
                count += c + 6;
                op += 3;
                ip += 1;
                copy_exact(op, ip, c + 3);
                op += c + 3;
                ip += c + 3;
                goto after_run;
            }
        }
        copy_match(op, d, n);
        op += n;
        goto after_copy;
    }
    {
        // Mid match 001LLLLL, length L + 2 or 33 + E, distance (F >> 2) + 1;
        // far match 0001HLLL, length L + 2 or 9 + E, distance
        // 16384 + 16384H + (F >> 2); F is the 16-bit distance field.
        const bool mid = t >= 32;
        n = t & (mid ? 31 : 7);
        if (n == 0) {
            status = read_extension(&ip, iend, &n, status_output_overrun);
            if (status != status_ok) goto done;
            n += mid ? 31 : 7;
        }
        FAIL_IF(REMAINING < 2, status_input_overrun);
        const uint64_t field = load16(ip);
        ip += 2;
        if (mid) {
            d = (field >> 2) + 1;
        } else {
            const uint64_t high = (t & 8) << 11;  // 16384H
            if (high == 0 && (field >> 2) == 0) {
                // The end marker; its length and T bits mean nothing.
                status = ip == iend ? status_ok : status_input_not_consumed;
                goto done;
            }
            d = kFarBase + high + (field >> 2);
        }
        n += 2;
    }
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < n, status_output_overrun);
    // Rewrites 2 and 3: length 3 without extension (33, 17 or 25, so the
    // instruction is ip - 3 .. ip - 1), T = 0, right behind a match (N <= 3).
    if ((t == 33 || t == 17 || t == 25) && (ip[-2] & 3) == 0 && count <= 3 && ip != iend) {
        c = *ip;
        if (c >= 16) {
            if (count == 0) {
                // Rewrite 2: the match before (T = 0) announces three
                // trailing literals, the match's produced bytes.
                copy_upto3(op, op - d, 3);
                *ann = with_trailing(*ann, 3);
                ip[-3] = op[0];
                ip[-2] = op[1];
                ip[-1] = op[2];
                count = 3;
                op += 3;
                // The announcing byte stays, and no trailing literals follow.
                goto after_match;
            }
        } else if (c != 0 && join_fits(count, 3, c) && REMAINING - 1 >= c + 3 &&
                   ROOM - 3 >= c + 3) {
            // Rewrite 3: the N trailing literals move one byte on, their
            // count goes, and A + 2 opens a run of them, the match's produced
            // bytes and the c + 3 literals behind.
            copy_upto3(op, op - d, 3);
            *ann = with_trailing(*ann, 0);
            shift_trailing(ann, count);
            ip[-2] = op[0];
            ip[-1] = op[1];
            ip[0] = op[2];
            ann += 2;
            *ann = static_cast<uint8_t>(count + c + 3);
            count += c + 6;
            op += 3;
            ip += 1;
            copy_exact(op, ip, c + 3);
            op += c + 3;
            ip += c + 3;
            goto after_run;
        }
    }
    copy_match(op, d, n);
    op += n;

after_copy:
    // Behind a match: its T-holding byte announces its T trailing literals.
    ann = ip - 2;
    count = *ann & 3;
    if (count == 0) goto after_match;
    FAIL_IF(ROOM < count, status_output_overrun);
    FAIL_IF(REMAINING < count, status_input_overrun);
    copy_upto3(op, ip, count);
    op += count;
    ip += count;

after_trailing:
    // After 1..3 literals a byte 0..15 is a two-byte tiny match. Going on
    // needs two stream bytes, and no more produced than the capacity.
    FAIL_IF(REMAINING <= 1 || op > oend, status_end_not_found);
    t = *ip++;
    if (t >= 16) goto match;
    d = (t >> 2) + 4 * uint64_t{*ip++} + 1;
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < 2, status_output_overrun);
    op[0] = op[-static_cast<int64_t>(d)];
    op[1] = op[1 - static_cast<int64_t>(d)];
    if ((t & 3) == 0 && ip != iend) {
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
                goto after_match;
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
            goto after_run;
        }
    }
    op += 2;
    goto after_copy;

done:
    *out_len = PRODUCED;
    return status;

#undef REMAINING
#undef ROOM
#undef PRODUCED
}

#undef FAIL_IF
