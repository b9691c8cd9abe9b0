// Stream optimizer: rewrites a rux stream in place so that certain matches of
// three bytes, and two-byte tiny matches, become literals. The stream keeps
// its length and decodes to the same bytes; only bytes inside it change.
//
// The optimizer decodes the stream as the decoder does, state for state, with
// the same walker (stream_walk.h), into the caller's output buffer, because a rewrite needs the bytes that the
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
// Copies. The optimizer's writer makes the wide copies of wide_writer: its
// output buffer is scratch space beyond the produced length.
#include "copy_kernels.h"
#include "rux.h"
#include "stream_walk.h"

namespace {

using rux::rewrite_result;

// Every rewrite needs N <= 18 (a joined run holds at most 18 literals), so
// the walk keeps larger counts as 19, which lets no rewrite apply, as it
// does when there is no announcing byte at all.
constexpr uint64_t no_announcer = rux::run_inline_max + 1;

// Whether N announced literals, a match's k produced bytes and the c + 3
// literals of the run behind it fit one run without length extension.
constexpr bool join_fits(uint64_t announced, uint64_t k, uint64_t c) {
    return announced <= rux::run_inline_max && announced + k + c + 3 <= rux::run_inline_max;
}

// Per announced count N (19 for every larger count and for none) and byte c
// behind a match of length 3 without trailing literals: kind_near_three when
// rewrite 1 joins a near match (N > 3, c a run 1..15, the joined run at most
// 18 literals), kind_wide_three when rewrite 2 (N = 0, c a match) or rewrite
// 3 (N <= 3, c a run 1..15, at most 18 literals) replaces a mid or far match.
// Only whether the joined run's literals are there and fit is left open.
struct rewrite_table_type {
    uint8_t flags[no_announcer + 1][256];
};

constexpr rewrite_table_type make_rewrite_table() {
    rewrite_table_type table{};
    for (unsigned count = 0; count <= no_announcer; ++count)
        for (unsigned c = 0; c < 256; ++c) {
            const bool joinable = c >= 1 && c <= 15 && join_fits(count, 3, c);
            const bool near_join = count > 3 && joinable;
            const bool wide = count <= 3 && ((count == 0 && c >= 16) || joinable);
            table.flags[count][c] = static_cast<uint8_t>((near_join ? rux::kind_near_three : 0) |
                                                         (wide ? rux::kind_wide_three : 0));
        }
    return table;
}

constexpr rewrite_table_type rewrite_table = make_rewrite_table();
static_assert(rewrite_table.flags[4][8] == rux::kind_near_three && rewrite_table.flags[4][9] == 0);
static_assert(rewrite_table.flags[0][12] == rux::kind_wide_three &&
              rewrite_table.flags[0][13] == 0);
static_assert(rewrite_table.flags[3][0x40] == 0 &&
              rewrite_table.flags[0][0x40] == rux::kind_wide_three);

inline uint8_t with_trailing(uint8_t byte, unsigned trailing) {
    return static_cast<uint8_t>((byte & ~3u) | trailing);
}

// The walker's writer: wide copies, and the hooks that keep the announcing
// byte and N and make the five rewrites. Right behind a match the announcing
// byte is its second-to-last byte, ip - 2.
struct optimize_writer : rux::wide_writer {
    using byte = uint8_t;
    static constexpr uint64_t look_ahead = 0;

    uint8_t *ann;
    uint64_t count = no_announcer;

    optimize_writer(uint8_t *out, uint64_t capacity, uint8_t *stream)
        : wide_writer(out, capacity), ann(stream) {}

    void on_run(uint8_t *header, uint64_t n) {
        ann = header;
        count = n < no_announcer ? n : no_announcer;
    }

    void on_match(uint8_t *t_byte, uint64_t trailing) {
        ann = t_byte;
        count = trailing;
    }

    // Whether a rewrite of a match of length 3 applies as far as the bytes
    // tell, worked out without a branch from the kind of match, N and c. On
    // streams with many matches of length 3 a branch on the length alone
    // goes the wrong way often; this test costs a few instructions but cuts
    // mispredicted branches on such streams by half to two thirds.
    bool three_candidate(uint64_t kind, uint64_t trailing, uint64_t c, uint64_t at_end) const {
        uint64_t candidate = ((rewrite_table.flags[count][c] & kind) != 0) & (trailing == 0) &
                             (at_end ^ 1);
        __asm__("" : "+r"(candidate));
        return candidate != 0;
    }

    // Moves the n <= 3 literals behind the announcing match byte one byte
    // on, to make room for a literal run's instruction byte at ann + 2.
    void shift_trailing(uint64_t n) {
        for (uint64_t k = n; k > 0; --k) ann[2 + k] = ann[1 + k];
    }

    // The c + 3 literals of a joined run, behind c at ip.
    rewrite_result join(const uint8_t *ip, uint64_t c) {
        rux::copy_disjoint(op, ip + 1, c + 3);
        op += c + 3;
        return rewrite_result::joined;
    }

    // A match of length 3 without trailing literals (instruction t, ending
    // at ip) that the rewrite table marks for N and c, before its copy. A
    // join is made only when the c + 3 literals behind c are there and fit
    // the output.
    rewrite_result rewrite_three(uint8_t *ip, uint64_t t, uint64_t d, uint64_t c,
                                 uint64_t remaining) {
        const bool join_possible = remaining - 1 >= c + 3 && room() - 3 >= c + 3;
        if (t >= rux::near_first_byte) {
            // Rewrite 1, near join: right behind a literal run (N > 3), a run
            // of c + 3 literals behind. The match's two bytes and c become
            // its produced bytes, the byte at A the joined run's header.
            if (!join_possible) return rewrite_result::none;
            rux::copy_upto3(op, op - d, 3);
            ip[-2] = op[0];
            ip[-1] = op[1];
            ip[0] = op[2];
            *ann = static_cast<uint8_t>(count + c + 3);
            count += c + 6;
            op += 3;
            return join(ip, c);
        }
        // A mid or far match of length 3 (0x21, 0x11 or 0x19, no
        // extension): the instruction is ip - 3 .. ip - 1.
        if (c >= 16) {
            // Rewrite 2: the match before (N = T = 0) announces three
            // trailing literals, the match's produced bytes. The announcing
            // byte stays; the match c follows.
            rux::copy_upto3(op, op - d, 3);
            *ann = with_trailing(*ann, 3);
            ip[-3] = op[0];
            ip[-2] = op[1];
            ip[-1] = op[2];
            count = 3;
            op += 3;
            return rewrite_result::to_trailing;
        }
        if (!join_possible) return rewrite_result::none;
        // Rewrite 3: the N trailing literals move one byte on, the match
        // before loses its T, and A + 2 opens a run of them, the match's
        // produced bytes and the c + 3 literals behind.
        rux::copy_upto3(op, op - d, 3);
        *ann = with_trailing(*ann, 0);
        shift_trailing(count);
        ip[-2] = op[0];
        ip[-1] = op[1];
        ip[0] = op[2];
        ann += 2;
        *ann = static_cast<uint8_t>(count + c + 3);
        count += c + 6;
        op += 3;
        return join(ip, c);
    }

    // A two-byte tiny match without trailing literals, its two bytes already
    // written (the last two produced), followed by the byte c at ip.
    rewrite_result rewrite_two(uint8_t *ip, uint64_t c, uint64_t remaining) {
        const uint8_t *const m = op - 2;
        if (c >= 16) {
            if (count != 1) return rewrite_result::none;
            // Rewrite 4: the match before announces three trailing
            // literals, its one literal and the two produced bytes.
            *ann = with_trailing(*ann, 3);
            ip[-2] = m[0];
            ip[-1] = m[1];
            count = 3;
            return rewrite_result::to_trailing;
        }
        if (c == 0 || !join_fits(count, 2, c) || remaining - 1 < c + 3 || room() < c + 3)
            return rewrite_result::none;
        // Rewrite 5: joined like rewrite 3, with two produced bytes.
        *ann = with_trailing(*ann, 0);
        shift_trailing(count);
        ip[-1] = m[0];
        ip[0] = m[1];
        ann += 2;
        *ann = static_cast<uint8_t>(count + c + 2);
        count += c + 5;
        return join(ip, c);
    }
};

}  // namespace

extern "C" rux_status rux_optimize(uint8_t *stream, uint64_t stream_len, uint8_t *out,
                                   uint64_t *out_len, void *work) {
    (void)work;
    optimize_writer w(out, *out_len, stream);
    const rux_status status = rux::walk_stream(stream, stream_len, w);
    *out_len = w.produced();
    return status;
}
