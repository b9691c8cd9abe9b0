// Best encoder: every position outside a written match is searched in the
// window dictionary (up to chain_limit candidates), each match is weighed by
// the exact size of the instruction that would carry it, a far match may be
// traded for a slightly shorter nearer one that fits a smaller instruction,
// and lazy evaluation looks up to lazy_steps positions ahead for a match
// worth more than the one in hand.
//
// The parse keeps pending literals (lit of them from the literal start) and,
// within one iteration, a pending match. A pending match is resolved by
// writing it, by turning its first byte into a literal, or by handing over to
// a better match found ahead (the bytes in between are either written as a
// shortened copy of the pending match or become literals).
//
// Instruction choice follows what the decoder can read in each state: a
// two-byte match only right after 1..3 trailing literals, a three-byte match
// at distance 2049..3072 only right after a run of 4 or more literals, and
// never a match before the first literal.
//
// Output room: no match instruction takes more bytes than it covers, and with
// at most two look-ahead steps (the level-9 setting) a match written after a
// run of four or more literals takes fewer bytes than it covers, which pays
// for the run's header byte; so the stream stays within n + n/16 + 67 bytes.
// The encoder does not check the room itself.
#include <new>

#include "copy_kernels.h"
#include "rux.h"
#include "stream_format.h"
#include "window_dict.h"

namespace {

using rux::encode_best_state;
using rux::window_dict;

using rux::initial_run_max;
using rux::run_inline_max;

constexpr uint64_t default_len = 32;  // chain_cut_len / lazy_len_limit of 0

static_assert(rux::window_size == RUX_FAR_MAX_DISTANCE,
              "every distance the dictionary reports can be written");

// Writes pending literals from the input at from; count >= 1.
uint8_t *emit_literals(const encode_best_state &s, uint8_t *op, const uint8_t *from,
                       uint64_t count) {
    if (op == s.out_start && count <= initial_run_max) {
        op = rux::put_initial_run_header(op, count);
    } else if (count <= 3) {
        // Trailing literals of the last match.
        rux::set_trailing(op, count);
    } else {
        op = rux::put_run_header(op, count);
    }
    rux::copy_disjoint(op, from, count);
    return op + count;
}

// Writes one match with a trailing-literal count of 0 behind the literals
// emit_pending_literals wrote for it.
uint8_t *emit_match(const encode_best_state &s, uint8_t *op, uint64_t len, uint64_t dist) {
    return rux::put_match(op, len, dist, s.last_run_len);
}

// Replaces a match by a one or two bytes shorter one from the last search's
// nearest table when that fits a smaller instruction kind.
void trade_for_nearer(const window_dict &d, uint64_t &len, uint64_t &dist) {
    if (len <= 3 || dist <= RUX_NEAR_MAX_DISTANCE) return;
    // Only the entries the rules below read are worked out.
    if (len <= 9) {
        const uint64_t n = window_dict_nearest_dist(d, len - 1);
        if (n >= 1 && n <= RUX_NEAR_MAX_DISTANCE) {
            dist = n;
            len -= 1;
        }
        return;
    }
    if (dist <= RUX_MID_MAX_DISTANCE || len > 34) return;
    if (len == 10) {
        const uint64_t n = window_dict_nearest_dist(d, 8);
        if (n >= 1 && n <= RUX_NEAR_MAX_DISTANCE) {
            dist = n;
            len = 8;
            return;
        }
    }
    const uint64_t n = window_dict_nearest_dist(d, len - 1);
    if (n >= 1 && n <= RUX_MID_MAX_DISTANCE) {
        dist = n;
        len -= 1;
    }
}

// How much longer a match found ahead steps later must be than the pending
// one (size l1) to be preferred; l2 is its size, l3 that of the pending
// match cut to ahead bytes (0 if that cannot be written).
int64_t lazy_min_gain(int64_t ahead, int64_t lit, int64_t l1, int64_t l2, int64_t l3) {
    constexpr auto trailing_max = static_cast<int64_t>(rux::trailing_max);
    constexpr auto run_max = static_cast<int64_t>(run_inline_max);
    int64_t g = ahead;
    if (lit <= trailing_max) {
        if (lit + ahead > trailing_max) g += 2;
    } else if (lit <= run_max) {
        if (lit + ahead > run_max) g += 1;
    }
    g += 2 * (l2 - l1);
    if (l3 != 0) g -= 2 * (ahead - l3);
    return g < 0 ? 0 : g;
}

// Writes the lit pending literals in front of a match and notes their number
// for the match's choice of kind.
uint8_t *emit_pending_literals(encode_best_state &s, uint8_t *op, const uint8_t *from,
                               uint64_t lit) {
    s.last_run_len = lit;
    return lit > 0 ? emit_literals(s, op, from, lit) : op;
}

// Inserts the rest of a match of len bytes unsearched (skip > 0: skip - 1 of
// its positions have been searched already), then searches the next
// position with up to chain_limit candidates and steps past it. Inlined in
// every call, as the compiler chose before the encoder had two instances.
[[gnu::always_inline]] inline void advance_and_find(encode_best_state &s, window_dict &d,
                                                    uint64_t len, uint64_t skip,
                                                    uint64_t chain_limit) {
    if (skip > 0) window_dict_skip(d, len - skip);
    d.chain_limit = chain_limit;
    d.match_len = 1;
    d.match_dist = 0;
    window_dict_find(d);
    s.match_len = d.match_len;
    s.match_dist = d.match_dist;
    window_dict_read_byte(d);
    if (d.cur_byte < 0) {
        s.remaining = 0;
        s.match_len = 0;
    } else {
        s.remaining = d.avail + 1;
    }
    s.cur_in = s.in_pos - s.remaining;
}

// The encoder, behind a prefix of prefix_len bytes (at most the window) when
// `behind_prefix`; without, the prefix is not read.
template <bool behind_prefix>
[[gnu::always_inline]] inline rux_status encode_best(const uint8_t *prefix, uint64_t prefix_len,
                                                     const uint8_t *src, uint64_t src_len,
                                                     uint8_t *dst, uint64_t *dst_len, void *work,
                                                     int32_t lazy_steps, uint64_t chain_cut_len,
                                                     uint64_t lazy_len_limit, uint64_t chain_limit,
                                                     int32_t flags) {
    encode_best_state s;
    s.remaining = 0;
    s.match_len = 0;
    s.match_dist = 0;
    s.in_pos = src;
    s.in_end = src + src_len;
    s.cur_in = src;
    s.out_start = dst;
    s.last_run_len = 0;
    uint8_t *op = dst;
    uint64_t lit = 0;
    const uint8_t *lit_start = src;

    if (lazy_steps < 0) lazy_steps = 1;
    if (chain_cut_len == 0) chain_cut_len = default_len;
    if (lazy_len_limit == 0) lazy_len_limit = default_len;
    if (chain_limit == 0) chain_limit = RUX_BEST_CHAIN_LIMIT;

    window_dict &d = *::new (rux::window_dict_align(work)) window_dict;
    d.enc = &s;
    if constexpr (behind_prefix)
        window_dict_init_prefix(d, prefix, prefix_len);
    else
        window_dict_init(d);
    const bool track = (flags & flag_nearer_match) != 0;
    // Searches use chain_limit or a quarter of it; the dictionary searches the
    // next position's chain ahead for those limits.
    d.next_limit = chain_limit >= 4 ? chain_limit : 0;
    advance_and_find(s, d, 0, 0, chain_limit);

    while (s.remaining > 0) {
        if (lit == 0) lit_start = s.cur_in;
        uint64_t m = s.match_len;
        uint64_t dist = s.match_dist;

        // Literal test: no match, or one that cannot be written here (or not
        // cheaply enough).
        // Nothing carries the match here, or it would come before the first
        // literal, or it is a two-byte match in front of the initial run, or
        // a three-byte match behind a run that no two-byte instruction
        // carries.
        const uint64_t size = rux::match_size(m, dist, lit);
        if (size == 0 || (op == s.out_start && (lit == 0 || m == 2)) ||
            (m == 3 && lit > rux::trailing_max && size > 2)) {
            ++lit;
            advance_and_find(s, d, 1, 0, chain_limit);
            continue;
        }

        if (track) trade_for_nearer(d, m, dist);

        uint64_t ahead = 0;
        bool handed_over = false;
        if (lazy_steps != 0 && m < lazy_len_limit) {
            const uint64_t l1 = rux::match_size(m, dist, lit);
            const uint64_t max_ahead = static_cast<uint64_t>(lazy_steps) < l1 - 1
                                           ? static_cast<uint64_t>(lazy_steps)
                                           : l1 - 1;
            while (ahead < max_ahead && s.remaining > m) {
                // Long pending matches need less help: a quarter chain.
                advance_and_find(s, d, 1, 0, m >= chain_cut_len ? chain_limit / 4 : chain_limit);
                ++ahead;
                if (s.match_len < m || (s.match_len == m && s.match_dist >= dist)) continue;
                if (track) trade_for_nearer(d, s.match_len, s.match_dist);
                const uint64_t l2 = rux::match_size(s.match_len, s.match_dist, lit + ahead);
                if (l2 == 0) continue;
                const uint64_t l3 = op == s.out_start ? 0 : rux::match_size(ahead, dist, lit);
                const int64_t gain = lazy_min_gain(
                    static_cast<int64_t>(ahead), static_cast<int64_t>(lit),
                    static_cast<int64_t>(l1), static_cast<int64_t>(l2), static_cast<int64_t>(l3));
                if (s.match_len < m + static_cast<uint64_t>(gain)) continue;

                // The later match wins; it is the pending match of the next
                // iteration, at the current position.
                if (l3 != 0) {
                    // The pending match, cut to the bytes up to here.
                    op = emit_pending_literals(s, op, lit_start, lit);
                    op = emit_match(s, op, ahead, dist);
                    lit = 0;
                } else {
                    lit += ahead;  // the bytes passed over become literals
                }
                handed_over = true;
                break;
            }
        }
        if (handed_over) continue;

        op = emit_pending_literals(s, op, lit_start, lit);
        op = emit_match(s, op, m, dist);
        lit = 0;
        advance_and_find(s, d, m, ahead + 1, chain_limit);
    }

    if (lit > 0) op = emit_literals(s, op, lit_start, lit);
    op = rux::put_end_marker(op);
    *dst_len = static_cast<uint64_t>(op - dst);
    return status_ok;
}

}  // namespace

extern "C" rux_status rux_encode_best(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                      uint64_t *dst_len, void *work, int32_t lazy_steps,
                                      uint64_t chain_cut_len, uint64_t lazy_len_limit,
                                      uint64_t chain_limit, int32_t flags) {
    return encode_best<false>(nullptr, 0, src, src_len, dst, dst_len, work, lazy_steps,
                              chain_cut_len, lazy_len_limit, chain_limit, flags);
}

extern "C" rux_status rux_encode_best_dict(const uint8_t *dict, uint64_t dict_len,
                                           const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                           uint64_t *dst_len, void *work, int32_t lazy_steps,
                                           uint64_t chain_cut_len, uint64_t lazy_len_limit,
                                           uint64_t chain_limit, int32_t flags) {
    if (dict_len == 0)
        return rux_encode_best(src, src_len, dst, dst_len, work, lazy_steps, chain_cut_len,
                               lazy_len_limit, chain_limit, flags);
    const uint64_t reach = dict_len < rux::window_size ? dict_len : rux::window_size;
    return encode_best<true>(dict + dict_len - reach, reach, src, src_len, dst, dst_len, work,
                             lazy_steps, chain_cut_len, lazy_len_limit, chain_limit, flags);
}
