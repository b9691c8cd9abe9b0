// Copy kernels of the stream walker. Each states how far it writes:
//   exact kernels never write a byte past the copy's end;
//   wide kernels may write up to wide_overrun bytes past it, and their
//   callers prove that much room first; a bulk match (wide_writer) writes
//   up to 32 bytes from its start whatever its length, within the bulk
//   path's room margin.
// A match copy of distance d and length n gives the result of the forward
// byte-by-byte copy op[i] = op[i - d], i = 0..n-1, so that a distance below
// the length repeats the last d bytes. Internal to the library; C++ only.
#ifndef RUX_COPY_KERNELS_H
#define RUX_COPY_KERNELS_H

#include <cstdint>
#include <cstring>

#include "bits.h"

namespace rux {

// Most bytes a wide kernel writes (and reads) past the copy's end: a 16-byte
// piece that starts one byte before the end.
constexpr uint64_t wide_overrun = 15;

// Most exact copies below are a sequence of W-byte moves, the first at the
// copy's start, each later one starting at most W bytes after the one before
// it (or at an earlier place), and the last one ending exactly at the copy's
// end, so no byte outside the copy's own source and destination ranges is
// touched. The starts rise move by move, except in copy_4_to_16 for n = 5,
// whose moves start at 0, 1, 0 and 1. For a match of distance d >= W such a
// sequence gives the byte-by-byte result: every byte before a move's start
// has been written by the moves before it, the move reads only bytes before
// its own start, which are therefore final, and a move over bytes already
// written rewrites them with the values they already hold. For literals the
// ranges lie in different buffers and any W will do.

inline void copy2(uint8_t *dst, const uint8_t *src) { store16(dst, load16(src)); }
inline void copy4(uint8_t *dst, const uint8_t *src) { store32(dst, load32(src)); }

// 1..3 bytes as single-byte moves at 0, n/2 and n - 1 (W = 1), hence also a
// correct forward copy when the ranges overlap.
inline void copy_upto3(uint8_t *dst, const uint8_t *src, uint64_t n) {
    dst[0] = src[0];
    dst[n >> 1] = src[n >> 1];
    dst[n - 1] = src[n - 1];
}

// 4..16 bytes as four 4-byte moves at 0, a, n - 4 - a and n - 4 with
// a = (n - 2) / 3, whose gaps never exceed 4 (for n = 5: 0, 1, 0, 1, the
// last two rewriting what the first two wrote); needs d >= 4. Most matches and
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

// Exact: n >= 1 bytes between ranges that do not overlap, or from a distance
// of at least n, or of at least 16.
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

// Wide: n >= 1 literals between ranges that do not overlap, in 16-byte
// pieces. Below 16 bytes it writes (and reads) 16 - n bytes past the copy;
// from 16 bytes on the last piece ends exactly at the copy's end.
inline void copy_literals16(uint8_t *dst, const uint8_t *src, uint64_t n) {
    copy16(dst, src);
    if (n > 16) {
        uint64_t i = 16;
        for (; i + 16 < n; i += 16) copy16(dst + i, src + i);
        copy16(dst + n - 16, src + n - 16);
    }
}

// All ones when `condition` holds, else zero; the empty asm keeps the
// selections made with it from being turned back into branches.
inline uint64_t mask_if(bool condition) {
    uint64_t mask = uint64_t{0} - condition;
    __asm__("" : "+r"(mask));
    return mask;
}

// Picks p where mask is all ones, else q.
inline uint8_t *select_pointer(uint64_t mask, uint8_t *p, uint8_t *q) {
    return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(p) & mask) |
                                       (reinterpret_cast<uintptr_t>(q) & ~mask));
}

// Exact: a match of 3..16 bytes from a distance d >= 4, without a branch on
// its length: a 2-byte move at 0, the 4-byte moves of copy_4_to_16, and a
// 2-byte move at n - 2, in that order. For n = 3 the 4-byte moves go to a
// scratch area instead (their source, the 4 bytes at op - d, lies before op),
// so the 2-byte moves alone write the match (then m = a = 0, so all four land
// on scratch[0..3]). Each move reads only bytes before its own start
// (d >= 4), and every byte of the match before that start is already
// written, so the result is the byte-by-byte one; the last 2-byte move
// rewrites bytes with the values they hold.
inline void copy_match_3_to_16(uint8_t *op, const uint8_t *from, uint64_t n) {
    uint8_t scratch[4];
    const uint64_t mask = mask_if(n >= 4);
    const uint64_t m = (n - 4) & mask;
    uint8_t *const w = select_pointer(mask, op, scratch);
    const uint64_t a = (m + 2) / 3;
    copy2(op, from);
    copy4(w, from);
    copy4(w + a, from + a);
    copy4(w + m - a, from + m - a);
    copy4(w + m, from + m);
    copy2(op + n - 2, from + n - 2);
}

// Exact: a match of 17..64 bytes from a distance d >= 16, without a branch
// on its length: four 16-byte moves at 0, a, n - 16 - a and n - 16 with
// a = (n - 14) / 3, whose gaps never exceed 16 (copy_4_to_16 with 16-byte
// moves). Matches of 17..33 bytes (the longest without length extension)
// and of 34..64 with a one-byte extension ended a 16-byte move loop after a
// close to random count of pieces; on byte-shuffled arrays that loop's exit
// was the most mispredicted branch of rux_decode_whole.
inline void copy_match_17_to_64(uint8_t *op, const uint8_t *from, uint64_t n) {
    const uint64_t m = n - 16;
    const uint64_t a = (m + 2) / 3;
    copy16(op, from);
    copy16(op + a, from + a);
    copy16(op + m - a, from + m - a);
    copy16(op + m, from + m);
}

// For a distance d < 8, the smallest multiple of d that is at least 8. Once
// that many bytes of the match are written, every further byte equals the one
// short_stride[d] bytes before it, and 8-byte moves may continue from there.
constexpr uint8_t short_stride[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// Exact: the match copy, n >= 2 bytes from distance d >= 1 back.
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
        // n bytes of the caller's output buffer: the count fits size_t.
        std::memset(op, from[0], static_cast<size_t>(n));
        return;
    }
    const uint64_t stride = short_stride[d];
    if (n < stride + 8) {
        for (uint64_t i = 0; i < n; ++i) op[i] = from[i];
        return;
    }
    for (uint64_t i = 0; i < stride; ++i) op[i] = from[i];
    uint64_t i = stride;
    for (; i + 8 <= n; i += 8) copy8(op + i, op + i - stride);
    if (i < n) copy8(op + n - 8, op + n - 8 - stride);
}

// Exact: 0..3 literals, without a branch on the count: for a count of 0 the
// single move goes to a scratch byte instead. src[0] must be readable.
inline void copy_upto3_or_none(uint8_t *dst, const uint8_t *src, uint64_t n) {
    uint8_t scratch[4];
    const uint64_t mask = mask_if(n != 0);
    uint8_t *const w = select_pointer(mask, dst, scratch);
    const uint64_t k = n | (~mask & 1);
    copy_upto3(w, src, k);
}

// Wide: n >= 1 bytes in 16-byte pieces, between ranges that do not overlap
// or with src at least 16 bytes before dst (a match copy: each piece then
// reads only bytes before its destination, which are final). Reads and
// writes up to wide_overrun bytes past n.
[[gnu::always_inline]] inline void copy_wide16(uint8_t *dst, const uint8_t *src, uint64_t n) {
    copy16(dst, src);
    for (uint64_t i = 16; i < n; i += 16) copy16(dst + i, src + i);
}

// Wide: a match of n >= 1 bytes from a distance of at least 8, in 8-byte
// pieces, each of which reads only bytes before its destination. Reads and
// writes up to 7 bytes past n.
[[gnu::always_inline]] inline void copy_wide8(uint8_t *dst, const uint8_t *src, uint64_t n) {
    copy8(dst, src);
    for (uint64_t i = 8; i < n; i += 8) copy8(dst + i, src + i);
}

// ---- Writers ---------------------------------------------------------------
//
// A writer owns the output of a stream walk (stream_walk.h): the walker
// decides what each instruction means and which status a bad stream gets,
// and hands every output step to the writer, which knows where the bytes go
// and how wide it may copy. Each step is called only after the walker's
// checks have passed: the copy fits the room and, for a match, its distance
// reaches no further back than behind(). The bulk steps are called only far
// from both ends (bulk_budget.h), where a wide copy's overrun always fits.
//
//   produced(), room()   bytes written, capacity left
//   behind()             how far back a match may reach
//   literals(ip, n, remaining)     n >= 1 literals from the stream, remaining
//                                  stream bytes from ip on
//   match(d, n)                    a match copy of n >= 2 bytes
//   trailing(ip, t, remaining)     a match's 0..3 trailing literals
//   tiny3(d), tiny2(d)             the two tiny matches (3 and 2 bytes)
//   bulk_literals(ip, n)           a literal run of 4..18 in the bulk path;
//                                  false: the writer leaves it to literals()
//   bulk_match(d, n), bulk_trailing(ip, t)
//   own_bulk(ip, iend, state)      runs the writer's own bulk loop instead of
//                                  the walker's, if it has one (true)
//
// exact_writer and wide_writer are the two copy policies; the decoders and
// the optimizer build on them.

// Exact copies only: no byte past the produced length is ever written, not
// even for a moment.
struct exact_writer {
    uint8_t *dst;
    uint8_t *op;
    uint8_t *oend;

    exact_writer(uint8_t *out, uint64_t capacity) : dst(out), op(out), oend(out + capacity) {}

    uint64_t produced() const { return static_cast<uint64_t>(op - dst); }
    uint64_t room() const { return static_cast<uint64_t>(oend - op); }
    uint64_t behind() const { return produced(); }

    void literals(const uint8_t *ip, uint64_t n, uint64_t) {
        copy_disjoint(op, ip, n);
        op += n;
    }
    [[gnu::always_inline]] void match(uint64_t d, uint64_t n) { bulk_match(d, n); }
    // ip[0] is readable: the decoders' look-ahead leaves 3 bytes behind
    // every literal copy.
    void trailing(const uint8_t *ip, uint64_t t, uint64_t) { bulk_trailing(ip, t); }
    void tiny3(uint64_t d) {
        copy_upto3(op, op - d, 3);
        op += 3;
    }
    // Byte by byte, since d may be 1.
    void tiny2(uint64_t d) {
        op[0] = op[-static_cast<int64_t>(d)];
        op[1] = op[1 - static_cast<int64_t>(d)];
        op += 2;
    }
    static bool bulk_literals(const uint8_t *, uint64_t) { return false; }
    [[gnu::always_inline]] void bulk_match(uint64_t d, uint64_t n) {
        if (d >= 4 && n <= 16)
            copy_match_3_to_16(op, op - d, n);
        else
            copy_match(op, d, n);
        op += n;
    }
    void bulk_trailing(const uint8_t *ip, uint64_t t) {
        copy_upto3_or_none(op, ip, t);
        op += t;
    }
    template <class byte, class state>
    static bool own_bulk(byte *&, const uint8_t *, state &) {
        return false;
    }
};

// Wide copies where the capacity leaves wide_overrun bytes past the copy
// (and, for literals, the stream as many past them), exact ones near the
// end. For callers that own the whole output buffer: the scratch bytes past
// the produced length are overwritten by the copies that follow, and nothing
// reads them, as a match reads only produced bytes.
struct wide_writer : exact_writer {
    using exact_writer::exact_writer;

    void literals(const uint8_t *ip, uint64_t n, uint64_t remaining) {
        if (room() >= n + wide_overrun && remaining >= n + wide_overrun)
            copy_wide16(op, ip, n);
        else
            copy_disjoint(op, ip, n);
        op += n;
    }
    [[gnu::always_inline]] void match(uint64_t d, uint64_t n) {
        copy(d, n, room() - n >= wide_overrun);
    }
    void trailing(const uint8_t *ip, uint64_t t, uint64_t remaining) {
        if (room() >= 4 && remaining >= 4)
            copy4(op, ip);
        else if (t != 0)
            copy_upto3(op, ip, t);
        op += t;
    }
    void tiny3(uint64_t d) {
        if (room() >= 4)
            copy4(op, op - d);
        else
            copy_upto3(op, op - d, 3);
        op += 3;
    }
    // In the bulk path a literal run without extension: its 4..18 literals
    // and the overrun lie within the margins. Copying it here at once, and a
    // match from 8..15 bytes back in 8-byte pieces (copy below), took 1.6 to
    // 5.5% fewer instructions per call (callgrind) in rux_decode_whole and
    // rux_optimize on level-1 streams, up to 2% on level-9 ones, than the
    // checked path's tests and exact moves.
    bool bulk_literals(const uint8_t *ip, uint64_t n) {
        copy_wide16(op, ip, n);
        op += n;
        return true;
    }
    // A bulk match has no length extension, so n <= mid_inline_max = 33:
    // from 8 or more bytes back it is four 8-byte pieces and, past 32 bytes,
    // a fifth (at most 40 bytes written, which the room margin covers), with
    // no branch on whether the distance reaches 16. On byte-shuffled string
    // arrays, where distances of 8..15 and of 16 or more alternate, that
    // branch was the walker's most mispredicted one; against 16-byte pieces
    // from 16 back, level-1 streams of the corpus decoded about 2.5% faster
    // and level-9 ones about 2.5% slower (rotating micro benchmark).
    [[gnu::always_inline]] void bulk_match(uint64_t d, uint64_t n) {
        if (d >= 8) {
            const uint8_t *from = op - d;
            copy8(op, from);
            copy8(op + 8, from + 8);
            copy8(op + 16, from + 16);
            copy8(op + 24, from + 24);
            if (n > 32) copy8(op + 32, from + 32);
            op += n;
        } else {
            copy(d, n, true);
        }
    }
    void bulk_trailing(const uint8_t *ip, uint64_t t) {
        copy4(op, ip);
        op += t;
    }

private:
    [[gnu::always_inline]] void copy(uint64_t d, uint64_t n, bool wide_room) {
        if (d >= 16 && n - 17 <= 47)
            copy_match_17_to_64(op, op - d, n);
        else if (wide_room && d >= 16)
            copy_wide16(op, op - d, n);
        else if (wide_room && d >= 8)
            copy_wide8(op, op - d, n);
        else if (d >= 4 && n <= 16)
            copy_match_3_to_16(op, op - d, n);
        else
            copy_match(op, d, n);
        op += n;
    }
};

}  // namespace rux

#endif  // RUX_COPY_KERNELS_H
