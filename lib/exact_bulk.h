// The bulk loop of rux_decode_checked, whose copies must never write past
// the produced length, and where that decoder does nearly all of its work
// (the walker of stream_walk.h runs only near the ends and for what this
// loop leaves). Far from both ends of the stream and the output it takes the
// common instructions with one count per instruction for the stream and room
// checks, and keeps the last 8 output bytes in a register so that a copy of
// up to 8 bytes is a single store ending exactly at the copy's end. It stops
// before any instruction it does not take, and before one that would fail a
// check, which the walker's checked path then takes from its first byte; so
// statuses and produced lengths are the walker's. It takes: matches without
// length extension, mid and far matches with a one-byte extension, and
// literal runs of 4..16 literals; not: longer extensions, the end marker,
// tiny matches (bytes 0..15 outside the after-match state) and runs of 17 or
// more. Internal to the library; C++ only.
#ifndef RUX_EXACT_BULK_H
#define RUX_EXACT_BULK_H

#include <cstdint>

#include "bits.h"
#include "bulk_budget.h"
#include "copy_kernels.h"
#include "stream_format.h"

namespace rux {

// The bulk path keeps the 8 output bytes before op in a register, recent (the
// byte at op - 8 in its low byte). A copy of k bytes, 1 <= k <= 8, then
// becomes one 8-byte store that ends exactly at the copy's end: its first
// 8 - k bytes are the last bytes of recent, rewritten with the values they
// already hold, and its last k bytes are the new ones, the low k bytes of v:
//   (recent >> 8k) | (v << (64 - 8k)),
// with the shift of recent split in two for k = 8. Nothing past the copy's end
// is written, and no byte before it changes. For the trailing literals
// (k = 0..3, where k = 0 gives recent itself) the shift of v is the one split.
inline uint64_t append_upto3(uint64_t recent, uint64_t v, uint64_t k) {
    return (recent >> (8 * k)) | ((v << (63 - 8 * k)) << 1);
}

// Runs the bulk path from ip and op (at least 8 bytes produced) as long as
// it can, and leaves ip and op at the first instruction that it does not
// take, with state set for that instruction. Besides matches it takes
// literal runs of 4..16 literals (in the after-match state), copied the same
// way as a match whose source is the stream.
[[gnu::noinline]] inline void exact_bulk_decode(const uint8_t *&ip_ref, uint8_t *&op_ref,
                                                uint8_t *const dst, const uint8_t *const iend,
                                                uint8_t *const oend, low_state &state_ref) {
    const uint8_t *ip = ip_ref;
    uint8_t *op = op_ref;
    low_state state = state_ref;
    uint64_t budget =
        bulk_budget(static_cast<uint64_t>(iend - ip), static_cast<uint64_t>(oend - op));
    if (budget == 0) return;
    uint64_t recent = load64(op - 8);
    for (;;) {
        const uint64_t t = ip[0];
        const instruction_entry e = instruction_table.entry[t];
        const uint64_t f = load16(ip + 1);
        const decoded_match m = decode_match(e, f);
        const uint64_t d = m.distance;
        const uint8_t *from = op - d;
        uint64_t n = m.length;
        const match_step s = step_from_bytes<true>(t, f);
        uint64_t trailing = s.trailing;
        uint64_t k = e.first;
        uint64_t recent_shift = e.recent_shift;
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
            recent_shift = 8 * k - 8;
            byte_shift = 64 - 8 * k;
            next_state = low_state::after_run;
        } else {
            const uint64_t behind = static_cast<uint64_t>(op - dst);
            if (leaves_bulk_path(d, behind)) [[unlikely]] {
                // A mid or far match with a one-byte length extension is
                // taken here, with its own room check; longer extensions,
                // the end marker and failing distances go to the checked
                // path.
                const uint64_t b = ip[1];
                if ((e.extended_base == 0) | (b == 0)) break;
                uint64_t xd;
                decode_extended_match(e, b, load16(ip + 2), n, xd, trailing);
                if (leaves_bulk_path(xd, behind) | (n + 3 > static_cast<uint64_t>(oend - op)))
                    break;
                next_state = trailing != 0 ? low_state::after_trailing : low_state::after_match;
                ip += 4;
                copy_match(op, xd, n);
                op += n;
                recent = load64(xd >= n ? op - xd - 8 : op - 8);
                // The margins no longer bound this instruction's output, so
                // the budget is worked out afresh after it.
                budget = 1;
                goto trailing_literals;
            }
            ip += s.step;
            if ((d < 8) | (n > 16)) [[unlikely]] {
                copy_match(op, d, n);
                op += n;
                // For d >= n > 16 the copy's last 8 bytes equal the 8 bytes
                // at from + n - 8, which were final before it; reading those
                // rather than the bytes just written keeps the load clear of
                // the stores still in flight.
                recent = load64(d >= n && n > 16 ? from + n - 8 : op - 8);
                goto trailing_literals;
            }
        }
        {
            // The first k = min(n, 8) bytes through recent; for n > 8 the last
            // 8 bytes as one more move, which reads only bytes before op + 8
            // (d >= 8, or a source in the stream). For n <= 8 the second
            // store repeats the first.
            const uint64_t first = ((recent >> 8) >> recent_shift) | (load64(from) << byte_shift);
            store64(op + k - 8, first);
            const uint64_t last = load64(from + n - k);
            recent = n > 8 ? last : first;
            store64(op + n - 8, recent);
            op += n;
        }
    trailing_literals:
        recent = append_upto3(recent, load64(ip), trailing);
        store64(op + trailing - 8, recent);
        op += trailing;
        ip += trailing;
        state = next_state;
        if (--budget == 0) [[unlikely]] {
            budget =
                bulk_budget(static_cast<uint64_t>(iend - ip), static_cast<uint64_t>(oend - op));
            if (budget == 0) break;
        }
    }
    state_ref = state;
    ip_ref = ip;
    op_ref = op;
}

}  // namespace rux

#endif  // RUX_EXACT_BULK_H
