// The stream walker (docs/stream.md): the decoder states, the check order
// that decides each status, the checked path near the ends of the stream or
// the output, the rare instructions (length extensions, the end marker) and
// a bulk path for the rest. Every output step is a call on a writer
// (copy_kernels.h lists the steps). Who runs what:
//
//   rux_decode_whole, validate_stream and rux_optimize run all of it: the
//     walker's bulk path far from the ends and its checked path near them,
//     with their own writers (wide copies, counting, and the optimizer's
//     rewriting writer);
//   rux_decode_checked runs its own bulk loop (exact_bulk.h) wherever that
//     can take an instruction, through the writer's own_bulk step, and the
//     walker only near the ends and for what the loop leaves: its first
//     8 output bytes, length extensions longer than one byte, the end
//     marker, tiny matches, and any instruction that fails a check. On the
//     corpus streams of both encoders almost all of its instructions run in
//     that loop (see exact_bulk.h).
//
// Besides the output steps a writer gives the walk:
//
//   byte           the stream's byte type (const for the decoders; the
//                  optimizer rewrites the stream in place)
//   look_ahead     bytes of stream that every literal copy's end and every
//                  instruction start must leave: 3 (the end marker's size)
//                  for the decoders; 0 for the optimizer, which instead ends
//                  its walk where fewer than 2 bytes are left (below)
//
// and, if it rewrites the stream as it goes, the hooks on_run, on_match,
// three_candidate, rewrite_three and rewrite_two (see optimize.cpp), which
// the walk calls only for a writer that has them.
//
// Checks. Every copy is checked once, before the writer is asked to make
// it, against the stream's end and the output's room; the checks are one
// FAIL_IF line each, in the order that decides which status a bad stream
// gets. A copy that fails writes nothing inside the produced length, so on
// every return the produced length covers only complete, correct bytes. A
// writer's own bulk loop stops before any instruction that would fail a
// check, so the walker's checked path decides every status.
//
// Bulk path. Most instructions start far from both ends of the stream and of
// the output. There a budget, worked out from the stream and the room left,
// counts how many instructions may run before either end comes near, and
// those instructions skip the stream and room checks; the distance check
// stays, folded into one test with the rare cases (bulk_budget.h holds the
// budget, that test and the next instruction's start, for both bulk paths).
// The end marker and a length extension of more than one byte end the
// walker's bulk run and are taken with every check. A mid or far match with
// a one-byte extension (common in level-9 streams of repetitive data) is
// taken in the bulk path with every check but the stream's, which the margin
// covers; its output may pass the budget's bound, so the budget is worked
// out afresh after its copy (exact_bulk.h's loop does the same, with its
// own room check).
// Statuses and produced lengths therefore do not depend on the budget.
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

#include <concepts>
#include <cstdint>

#include "bits.h"
#include "bulk_budget.h"
#include "rux.h"
#include "stream_format.h"

namespace rux {

// What a writer's rewrite hook did: nothing (the walk has the match copied
// as usual), turned the match into trailing literals of the match before it
// (its bytes written; the walk goes on in the after-match state), or joined
// it with the literal run behind it (its bytes and the run's c + 3 literals,
// which follow the byte c at ip, written; the walk goes on behind them).
enum class rewrite_result : uint8_t { none, to_trailing, joined };

// A writer that watches the walk to rewrite the stream.
template <class writer>
concept rewriting_writer = requires(writer &w, typename writer::byte *p, uint64_t v) {
    w.on_run(p, v);
    w.on_match(p, v);
    { w.three_candidate(v, v, v, v) } -> std::same_as<bool>;
    { w.rewrite_three(p, v, v, v, v) } -> std::same_as<rewrite_result>;
    { w.rewrite_two(p, v, v) } -> std::same_as<rewrite_result>;
};

// Each check is one line that names the condition and the status it returns.
#define FAIL_IF(condition, failure_status) \
    do {                                   \
        if (condition) [[unlikely]] {      \
            status = (failure_status);     \
            goto done;                     \
        }                                  \
    } while (0)

// Walks the stream src[0..src_len) into the writer w. Returns the status;
// w.produced() is the produced length.
template <class writer>
[[gnu::always_inline]] inline rux_status walk_stream(typename writer::byte *src, uint64_t src_len,
                                                     writer &w) {
    using byte = typename writer::byte;
    constexpr uint64_t look_ahead = writer::look_ahead;
    constexpr bool rewrites = rewriting_writer<writer>;

    byte *ip = src;
    const uint8_t *const iend = src + src_len;
    rux_status status;
    uint64_t t;                // instruction byte
    uint64_t n;                // literal count or match length
    uint64_t d;                // match distance
    uint64_t trailing;         // the match's T
    uint64_t kind;             // the match's kind bits
    uint64_t c;                // the byte behind a match
    uint64_t budget = 0;       // instructions left for the bulk path
    byte *header;              // a literal run's instruction byte
    rewrite_result rewritten;  // what a rewrite hook did
    low_state state = low_state::after_match;
    (void)header;
    (void)rewritten;
    (void)kind;
    (void)c;

#define REMAINING (static_cast<uint64_t>(iend - ip))

    // Initial literal run: a first byte of 18..255. It announces nothing.
    if (src_len != 0 && *ip > initial_run_bias) {
        n = *ip++ - initial_run_bias;
        FAIL_IF(w.room() < n, status_output_overrun);
        FAIL_IF(REMAINING < n + look_ahead, status_input_overrun);
        w.literals(ip, n, REMAINING);
        ip += n;
        state = n <= 3 ? low_state::after_trailing : low_state::after_run;
    } else {
        FAIL_IF(REMAINING < look_ahead, status_input_overrun);
    }

next:
    // A writer with a bulk loop of its own takes what it can there; it stops
    // before anything else, and before an instruction that fails a check,
    // which the checked path below then takes from its first byte.
    if (w.own_bulk(ip, iend, state)) goto checked;
    if (budget != 0) [[likely]] {
        --budget;
        goto bulk;
    }
    budget = bulk_budget(REMAINING, w.room());
    if (budget != 0) {
        --budget;
        goto bulk;
    }
    // The checked path, near the ends of the stream or the output.
checked:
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
        const decoded_match m = decode_match(e, field);
        n = m.length;
        d = m.distance;
        trailing = m.trailing;
        ip += e.step - 1;
        kind = e.kind;
    }
    FAIL_IF(d > w.behind(), status_lookbehind_overrun);
    FAIL_IF(w.room() < n, status_output_overrun);
    if constexpr (rewrites) {
        // The byte behind the match is read from the match's own last byte
        // when the stream ends here, and then ignored.
        const uint64_t at_end = ip == iend;
        c = ip[-static_cast<int64_t>(at_end)];
        if (w.three_candidate(kind, trailing, c, at_end)) [[unlikely]]
            goto rewrite_candidate;
    }

match_copy:
    w.match(d, n);

trailing_literals:
    // With no trailing literals, the first check cannot fail and the second
    // is the one an instruction in the after-match state needs.
    if constexpr (rewrites) w.on_match(ip - 2, trailing);
    FAIL_IF(w.room() < trailing, status_output_overrun);
    FAIL_IF(REMAINING < trailing + look_ahead, status_input_overrun);
    w.trailing(ip, trailing, REMAINING);
    ip += trailing;
    state = trailing != 0 ? low_state::after_trailing : low_state::after_match;
    goto next;

bulk:
    // Far from both ends: the same steps as above, without the stream and
    // room checks that the budget makes redundant.
    t = *ip++;
    if (t < 16) [[unlikely]] {
        if ((state == low_state::after_match) & (t != 0)) {
            // A literal run without extension, if the writer takes it here:
            // its 4..18 literals lie within the margins.
            n = t + 3;
            if (w.bulk_literals(ip, n)) {
                if constexpr (rewrites) w.on_run(ip - 1, n);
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
        const decoded_match m = decode_match(e, field);
        n = m.length;
        d = m.distance;
        kind = e.kind;
        // The next instruction's start and T from t and F (bulk_budget.h);
        // with a length extension the rare path reads its own T.
        const match_step s = step_from_bytes<false>(t, field);
        trailing = s.trailing;
        if (leaves_bulk_path(d, w.behind())) [[unlikely]] {
            if (rare_instruction(e, field)) {
                // A mid or far match with a one-byte length extension is
                // taken here, with the rare path's checks in its order but
                // for the stream's: the extension byte, F and the end
                // marker's 3 bytes lie within the margin. Longer extensions
                // and the end marker take the rare path.
                if ((e.extended_base != 0) & (ip[0] != 0)) {
                    const uint64_t extended_field = load16(ip + 1);
                    if (!is_end_marker(e, extended_field)) {
                        decode_extended_match(e, ip[0], extended_field, n, d, trailing);
                        ip += 3;
                        FAIL_IF(d > w.behind(), status_lookbehind_overrun);
                        FAIL_IF(w.room() < n, status_output_overrun);
                        w.match(d, n);
                        // Its output may pass the budget's bound, so the
                        // budget is worked out afresh; where it allows an
                        // instruction, the trailing literals take that
                        // instruction's share and the bulk path goes on.
                        budget = bulk_budget(REMAINING, w.room());
                        if (budget == 0) goto trailing_literals;
                        --budget;
                        goto bulk_trailing_literals;
                    }
                }
                goto rare_match;
            }
            FAIL_IF(d > w.behind(), status_lookbehind_overrun);
        }
        ip += s.step - 1;
    }
    if constexpr (rewrites) {
        c = ip[0];
        if (w.three_candidate(kind, trailing, c, 0)) [[unlikely]]
            goto rewrite_candidate;
    }
    w.bulk_match(d, n);
bulk_trailing_literals:
    if constexpr (rewrites) w.on_match(ip - 2, trailing);
    w.bulk_trailing(ip, trailing);
    ip += trailing;
    state = trailing != 0 ? low_state::after_trailing : low_state::after_match;
    goto next;

    // The formatter would lay out a label with an attribute as an expression.
    // clang-format off
[[maybe_unused]] rewrite_candidate:
    if constexpr (rewrites) {
        // A match of length 3 without trailing literals that the writer may
        // rewrite; it needs the match's produced bytes and the room and
        // stream bytes a join would take.
        rewritten = w.rewrite_three(ip, t, d, c, REMAINING);
        if (rewritten != rewrite_result::none) goto rewritten;
    }
    goto match_copy;

[[maybe_unused]] rewritten:
    // A match turned into trailing literals leaves the after-match state; a
    // joined run's last c + 3 literals follow c, whose place ip holds.
    if (rewritten == rewrite_result::joined) {
        ip += c + 4;
        state = low_state::after_run;
    } else {
        state = low_state::after_match;
    }
    goto next;
    // clang-format on

rare_match:
    // A mid or far match with a length extension, the end marker, or (without
    // the look-ahead rule) a distance field cut short by the stream's end.
    budget = 0;
    {
        const instruction_entry &e = instruction_table.entry[t];
        if (e.extended_base == 0) {
            FAIL_IF(REMAINING < 2, status_input_overrun);
            // The end marker; its length and T bits mean nothing.
            ip += 2;
            goto end_marker;
        }
        uint64_t extension;
        status = read_extension(ip, iend, extension, status_output_overrun);
        if (status != status_ok) goto done;
        FAIL_IF(REMAINING < 2, status_input_overrun);
        const uint64_t field = load16(ip);
        ip += 2;
        if (is_end_marker(e, field)) goto end_marker;
        decode_extended_match(e, extension, field, n, d, trailing);
    }
    FAIL_IF(d > w.behind(), status_lookbehind_overrun);
    FAIL_IF(w.room() < n, status_output_overrun);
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
    if constexpr (rewrites) w.on_run(header, n);
    FAIL_IF(w.room() < n, status_output_overrun);
    FAIL_IF(REMAINING < n + look_ahead, status_input_overrun);
    w.literals(ip, n, REMAINING);
    ip += n;
    state = low_state::after_run;
    goto next;

tiny3:
    // After a literal run: a three-byte tiny match 0000DDTT B, distance
    // 4B + D + 2049 (its source lies wholly before the output's end). Never
    // rewritten.
    d = tiny3_distance_base + (t >> 2) + 4 * uint64_t{*ip++};
    FAIL_IF(d > w.behind(), status_lookbehind_overrun);
    FAIL_IF(w.room() < 3, status_output_overrun);
    w.tiny3(d);
    trailing = t & 3;
    goto trailing_literals;

tiny2:
    // After trailing literals: a two-byte tiny match 0000DDTT B, distance
    // 4B + D + 1.
    d = (t >> 2) + 4 * uint64_t{*ip++} + 1;
    FAIL_IF(d > w.behind(), status_lookbehind_overrun);
    FAIL_IF(w.room() < 2, status_output_overrun);
    w.tiny2(d);
    trailing = t & 3;
    if constexpr (rewrites) {
        if (trailing == 0 && ip != iend) {
            c = *ip;
            rewritten = w.rewrite_two(ip, c, REMAINING);
            if (rewritten != rewrite_result::none) goto rewritten;
        }
    }
    goto trailing_literals;

end_marker:
    // The extension reader keeps ip at or before iend.
    status = ip == iend ? status_ok : status_input_not_consumed;

done:
    return status;

#undef REMAINING
}

#undef FAIL_IF

}  // namespace rux

#endif  // RUX_STREAM_WALK_H
