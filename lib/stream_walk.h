// The stream walker: the one reader of the stream format (docs/stream.md).
// It holds the decoder states, the check order that decides each status, the
// instruction decoding and the bulk path's budget. The checked decoder, the
// decoder for buffers the caller owns whole and the optimizer are its
// instantiations over a sink, a class of static members and hooks:
//
//   byte           the stream's byte type (const for the decoders; the
//                  optimizer rewrites the stream in place)
//   look_ahead     bytes of stream that every literal copy's end and every
//                  instruction start must leave: 3 (the end marker's size)
//                  for the decoders; 0 for the optimizer, which instead ends
//                  its walk where fewer than 2 bytes are left (below)
//   wide           whether copies may write scratch bytes past the produced
//                  length, within the capacity (up to wide_overrun of them)
//   exact_bulk     whether far from the ends the walk runs the exact bulk
//                  path of exact_bulk.h (the checked decoder) instead of its
//                  own
//   rewrites       whether the sink watches the walk to rewrite the stream;
//                  then it provides on_run, on_match, three_candidate,
//                  rewrite_three and rewrite_two (see optimize.cpp)
//
// Checks. Every copy is checked once, before it writes anything, against the
// stream's end and the output capacity; the checks are one FAIL_IF line each,
// in the order that decides which status a bad stream gets. A copy that fails
// writes nothing inside the produced length, so on every return the produced
// length covers only complete, correct bytes. With wide = false no output
// byte beyond the produced length is ever written, not even for a moment.
//
// Bulk path. Most instructions start far from both ends of the stream and of
// the output. There a budget, worked out from the stream and the room left,
// counts how many instructions may run before either end comes near, and
// those instructions skip the stream and room checks (the distance check
// stays): one count per instruction replaces them. An instruction whose size
// has no bound (a length extension) and the end marker end the bulk run and
// are taken with every check. Statuses and produced lengths therefore do not
// depend on the budget.
//
// Branches. On real data the kind of the next instruction and whether a
// match has trailing literals are close to random, so the walk avoids
// branching on them: near, mid and far matches are decoded through one table
// lookup and one formula into (length, distance, T, bytes used); length
// extensions and the end marker leave that path through one rarely taken
// branch. A match always goes through the trailing-literal step, and the
// state for the next byte of 0..15 is kept in a variable that is read only
// when such a byte comes.
#ifndef RUX_STREAM_WALK_H
#define RUX_STREAM_WALK_H

#include <cstdint>

#include "bits.h"
#include "bulk_budget.h"
#include "copy_kernels.h"
#include "exact_bulk.h"
#include "rux.h"
#include "stream_format.h"

namespace rux {

// What a sink's rewrite hook did: nothing (the walk copies the match as
// usual), turned the match into trailing literals of the match before it
// (its bytes written; the walk goes on in the after-match state), or joined
// it with the literal run behind it (its bytes written; the run's literals
// follow the byte at ip, and the walk copies them).
enum class rewrite_result : uint8_t { none, to_trailing, joined };

// A near, mid or far match without length extension, decoded from its
// instruction byte's table entry e and the 16-bit field F behind it (see
// instruction_table). Sets n, d and T and returns the stream bytes of the
// instruction.
[[gnu::always_inline]] inline uint64_t decode_match(const instruction_entry &e, uint64_t field,
                                                    uint64_t &n, uint64_t &d, uint64_t &trailing) {
    n = e.length;
    d = (((field & e.field_mask) << e.field_shift) >> 2) + e.distance_add;
    trailing = (field & e.t_mask) | e.t_bits;
    return e.step;
}

// The match copy of a walk: wide pieces where wide_room says the walk may
// write wide_overrun bytes past the match, else exact moves.
template <bool wide>
[[gnu::always_inline]] inline void copy_walk_match(uint8_t *op, uint64_t d, uint64_t n,
                                                   bool wide_room) {
    if (wide && wide_room && d >= 16)
        copy_wide16(op, op - d, n);
    else if (wide && wide_room && d >= 8)
        copy_wide8(op, op - d, n);
    else if (d >= 4 && n <= 16)
        copy_match_3_to_16(op, op - d, n);
    else
        copy_match(op, d, n);
}

// Each check is one line that names the condition and the status it returns.
#define FAIL_IF(condition, failure_status) \
    do {                                   \
        if (condition) [[unlikely]] {      \
            status = (failure_status);     \
            goto done;                     \
        }                                  \
    } while (0)

template <class sink>
[[gnu::always_inline]] inline rux_status walk_stream(typename sink::byte *src, uint64_t src_len,
                                                     uint8_t *dst, uint64_t *dst_len, sink &s) {
    using byte = typename sink::byte;
    constexpr uint64_t look_ahead = sink::look_ahead;
    constexpr bool wide = sink::wide;

    byte *ip = src;
    const uint8_t *const iend = src + src_len;
    uint8_t *op = dst;
    uint8_t *const oend = dst + *dst_len;
    rux_status status;
    uint64_t t;         // instruction byte
    uint64_t n;         // literal count or match length
    uint64_t d;         // match distance
    uint64_t trailing;  // the match's T
    uint64_t kind;      // the match's kind bits
    uint64_t c;         // the byte behind a match
    uint64_t budget = 0;  // instructions left for the bulk path
    byte *header;       // a literal run's instruction byte
    low_state state = low_state::after_match;
    (void)s;
    (void)header;
    (void)kind;
    (void)c;

#define REMAINING (static_cast<uint64_t>(iend - ip))
#define ROOM (static_cast<uint64_t>(oend - op))
#define PRODUCED (static_cast<uint64_t>(op - dst))

    // Initial literal run: a first byte of 18..255. It announces nothing.
    if (src_len != 0 && *ip > initial_run_bias) {
        n = *ip++ - initial_run_bias;
        FAIL_IF(ROOM < n, status_output_overrun);
        FAIL_IF(REMAINING < n + look_ahead, status_input_overrun);
        copy_disjoint(op, ip, n);
        op += n;
        ip += n;
        state = n <= 3 ? low_state::after_trailing : low_state::after_run;
    } else {
        FAIL_IF(REMAINING < look_ahead, status_input_overrun);
    }

next:
    if constexpr (sink::exact_bulk) {
        // The exact bulk path takes what it can; it stops before anything
        // else, and before an instruction that fails a check, which the
        // checked path below then takes from its first byte.
        if (PRODUCED >= 8) [[likely]]
            exact_bulk_decode(ip, op, dst, iend, oend, state);
        goto checked;
    }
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
[[maybe_unused]] checked:
    if constexpr (look_ahead < 2) {
        // Every instruction takes at least two bytes. Fewer ends the walk:
        // after a match or after trailing literals without an end marker,
        // after a literal run (or with one byte after a match) because the
        // stream is cut short.
        if (REMAINING < 2) [[unlikely]] {
            status = state == low_state::after_run ||
                             (state == low_state::after_match && ip != iend)
                         ? status_input_overrun
                         : status_end_not_found;
            goto done;
        }
    }
    // With the look-ahead rule at least 3 stream bytes are present here,
    // counting the instruction byte: the check after the previous copy saw
    // to it.
    t = *ip++;
    if (t < 16) [[unlikely]] {
    low_byte:
        if (state == low_state::after_match) goto literal_run;
        if (state == low_state::after_run) goto tiny3;
        goto tiny2;
    }
    {
        // Without the look-ahead rule F's second byte is read only when it
        // is there.
        const instruction_entry &e = instruction_table.entry[t];
        const bool two_bytes_left = look_ahead >= 2 || REMAINING >= 2;
        const uint64_t field = ip[0] | uint64_t{ip[look_ahead >= 2 ? 1 : two_bytes_left]} << 8;
        if (rare_instruction(e, field) | ((t < near_first_byte) & !two_bytes_left)) [[unlikely]]
            goto rare_match;
        ip += decode_match(e, field, n, d, trailing) - 1;
        kind = e.kind;
    }
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < n, status_output_overrun);
    if constexpr (sink::rewrites) {
        // The byte behind the match is read from the match's own last byte
        // when the stream ends here, and then ignored.
        const uint64_t at_end = ip == iend;
        c = ip[-static_cast<int64_t>(at_end)];
        if (s.three_candidate(kind, trailing, c, at_end)) [[unlikely]]
            goto rewrite_candidate;
    }

match_copy:
    copy_walk_match<wide>(op, d, n, ROOM - n >= wide_overrun);
    op += n;

trailing_literals:
    // With no trailing literals, the first check cannot fail and the second
    // is the one an instruction in the after-match state needs.
    if constexpr (sink::rewrites) s.on_match(ip - 2, trailing);
    FAIL_IF(ROOM < trailing, status_output_overrun);
    FAIL_IF(REMAINING < trailing + look_ahead, status_input_overrun);
    if (wide && ROOM >= 4 && REMAINING >= 4)
        copy4(op, ip);
    else if (look_ahead > 0)
        copy_upto3_or_none(op, ip, trailing);  // reads ip[0], which the look-ahead leaves
    else if (trailing != 0)
        copy_upto3(op, ip, trailing);
    op += trailing;
    ip += trailing;
    state = trailing != 0 ? low_state::after_trailing : low_state::after_match;
    goto next;

bulk:
    // Far from both ends: the same steps as above, without the stream and
    // room checks that the budget makes redundant.
    t = *ip++;
    if (t < 16) [[unlikely]] {
        if constexpr (wide) {
            if ((state == low_state::after_match) & (t != 0)) {
                // A literal run without extension: its 4..18 literals and
                // the wide copy's overrun lie within the margins.
                n = t + 3;
                if constexpr (sink::rewrites) s.on_run(ip - 1, n);
                copy_wide16(op, ip, n);
                op += n;
                ip += n;
                state = low_state::after_run;
                goto next;
            }
        }
        goto low_byte;
    }
    {
        const instruction_entry &e = instruction_table.entry[t];
        const uint64_t field = load16(ip);
        decode_match(e, field, n, d, trailing);
        kind = e.kind;
        // The next instruction's start depends only on t and F: a near match
        // takes 2 bytes and its T from t, a mid or far match 3 bytes and T
        // from F. Worked out from them directly, it does not wait for the
        // table lookup, which lies on the walk's critical path otherwise.
        // (With a length extension the rare path below reads its own T.)
        const bool near_match = t >= near_first_byte;
        const uint64_t step = 3 - uint64_t{near_match};
        trailing = (near_match ? t : field) & 3;
        // One test for the rare path and the distance: a length extension
        // gives d = 0, and the end marker d = 16384, as a mid match of that
        // distance does.
        if ((d - 1 >= PRODUCED) | (d == far_distance_base)) [[unlikely]] {
            if (rare_instruction(e, field)) goto rare_match;
            FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
        }
        ip += step - 1;
    }
    if constexpr (sink::rewrites) {
        c = ip[0];
        if (s.three_candidate(kind, trailing, c, 0)) [[unlikely]] goto rewrite_candidate;
    }
    copy_walk_match<wide>(op, d, n, true);
    op += n;
    if constexpr (sink::rewrites) s.on_match(ip - 2, trailing);
    if (wide)
        copy4(op, ip);
    else
        copy_upto3_or_none(op, ip, trailing);
    op += trailing;
    ip += trailing;
    state = trailing != 0 ? low_state::after_trailing : low_state::after_match;
    goto next;

[[maybe_unused]] rewrite_candidate:
    if constexpr (sink::rewrites) {
        // A match of length 3 without trailing literals that the sink may
        // rewrite; it needs the match's produced bytes and the room and
        // stream bytes a join would take.
        switch (s.rewrite_three(ip, op, t, d, c, REMAINING, ROOM)) {
        case rewrite_result::to_trailing:
            op += 3;
            state = low_state::after_match;
            goto next;
        case rewrite_result::joined:
            op += 3;
            goto joined;
        case rewrite_result::none:
            break;
        }
    }
    goto match_copy;

[[maybe_unused]] joined:
    if constexpr (sink::rewrites) {
        // The joined run's last c + 3 literals follow c, whose place ip
        // holds.
        ip += 1;
        copy_disjoint(op, ip, c + 3);
        op += c + 3;
        ip += c + 3;
        state = low_state::after_run;
    }
    goto next;

rare_match:
    // A mid or far match with a length extension, the end marker, or (without
    // the look-ahead rule) a distance field cut short by the stream's end.
    budget = 0;
    if (instruction_table.entry[t].extended_base == 0) {
        FAIL_IF(REMAINING < 2, status_input_overrun);
        // The end marker; its length and T bits mean nothing.
        ip += 2;
        goto end_marker;
    }
    {
        const bool mid = t >= mid_first_byte;
        status = read_extension(ip, iend, n, status_output_overrun);
        if (status != status_ok) goto done;
        n += mid ? mid_inline_max : far_inline_max;
        FAIL_IF(REMAINING < 2, status_input_overrun);
        const uint64_t field = load16(ip);
        ip += 2;
        trailing = field & 3;
        if (mid) {
            d = (field >> 2) + 1;
        } else {
            const uint64_t high = (t & 8) << 11;  // 16384H
            if (high == 0 && (field >> 2) == 0) goto end_marker;
            d = far_distance_base + high + (field >> 2);
        }
    }
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < n, status_output_overrun);
    goto match_copy;

literal_run:
    // Literal run 0000LLLL: L + 3 literals, or 18 + E with a length extension.
    header = ip - 1;
    if (t != 0) {
        n = t + 3;
    } else {
        budget = 0;
        status = read_extension(ip, iend, n, status_input_overrun);
        if (status != status_ok) goto done;
        n += run_inline_max;
    }
    if constexpr (sink::rewrites) s.on_run(header, n);
    if (wide && ROOM >= n + wide_overrun && REMAINING >= n + wide_overrun) {
        copy_wide16(op, ip, n);
    } else {
        FAIL_IF(ROOM < n, status_output_overrun);
        FAIL_IF(REMAINING < n + look_ahead, status_input_overrun);
        copy_disjoint(op, ip, n);
    }
    op += n;
    ip += n;
    state = low_state::after_run;
    goto next;

tiny3:
    // After a literal run: a three-byte tiny match 0000DDTT B, distance
    // 4B + D + 2049 (its source lies wholly before op). Never rewritten.
    d = tiny3_distance_base + (t >> 2) + 4 * uint64_t{*ip++};
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < 3, status_output_overrun);
    if (wide && ROOM >= 4)
        copy4(op, op - d);
    else
        copy_upto3(op, op - d, 3);
    op += 3;
    trailing = t & 3;
    goto trailing_literals;

tiny2:
    // After trailing literals: a two-byte tiny match 0000DDTT B, distance
    // 4B + D + 1; byte by byte, since d may be 1.
    d = (t >> 2) + 4 * uint64_t{*ip++} + 1;
    FAIL_IF(d > PRODUCED, status_lookbehind_overrun);
    FAIL_IF(ROOM < 2, status_output_overrun);
    op[0] = op[-static_cast<int64_t>(d)];
    op[1] = op[1 - static_cast<int64_t>(d)];
    trailing = t & 3;
    if constexpr (sink::rewrites) {
        if (trailing == 0 && ip != iend) {
            c = *ip;
            switch (s.rewrite_two(ip, op, c, REMAINING, ROOM)) {
            case rewrite_result::to_trailing:
                op += 2;
                state = low_state::after_match;
                goto next;
            case rewrite_result::joined:
                op += 2;
                goto joined;
            case rewrite_result::none:
                break;
            }
        }
    }
    op += 2;
    goto trailing_literals;

end_marker:
    // The extension reader keeps ip at or before iend.
    status = ip == iend ? status_ok : status_input_not_consumed;

done:
    *dst_len = PRODUCED;
    return status;

#undef REMAINING
#undef ROOM
#undef PRODUCED
}

#undef FAIL_IF

}  // namespace rux

#endif  // RUX_STREAM_WALK_H
