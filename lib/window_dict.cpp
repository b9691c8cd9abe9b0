// Window dictionary of the best encoder: set-up, insertion without search,
// and the search for the longest earlier match (see window_dict.h for the
// layout and its invariants).
#include "window_dict.h"

#include <cstring>

#include "bits.h"

namespace rux {

void window_dict_init(window_dict &d) {
    d.match_len = 0;
    d.match_dist = 0;
    d.nearest_set = 0;
    d.nearest_from = 0;
    d.chain_limit = RUX_BEST_CHAIN_LIMIT;
    d.stop_len = rux::stop_len;
    d.drops_pending = rux::window_size;
    d.next_limit = 0;
    d.next.valid = 0;
    // chain_head, chain_next, best_len_at and ring keep their old contents:
    // chain_head is read only while its bucket's live count is above 0,
    // chain_next and best_len_at only for live chain entries, ring slots
    // only after they have been written in this run.
    std::memset(d.chain_count, 0, sizeof d.chain_count);
    std::memset(d.pair_head, 0xFF, sizeof d.pair_head);
    static_assert(no_pos == 0xFFFF, "pair_head is cleared bytewise");
    d.write_pos = 0;
    d.cur_pos = 0;

    encode_best_state &s = *d.enc;
    for (uint64_t i = 0; i < node_cache_slots; ++i) {
        s.cache.key[i] = node_cache_none;
        s.cache.used[i] = 0;
    }
    s.cache.clock = 0;
    std::memset(s.cache.slot_of, 0, sizeof s.cache.slot_of);
    const uint64_t left = static_cast<uint64_t>(s.in_end - s.in_pos);
    d.avail = left < rux::lookahead_size ? left : rux::lookahead_size;
    // avail is at most lookahead_size (2048), so it fits size_t.
    if (d.avail > 0) std::memcpy(d.ring, s.in_pos, static_cast<size_t>(d.avail));
    s.in_pos += d.avail;
    d.write_pos = d.avail;
    d.drop_pos = ring_size - rux::window_size;
    if (d.avail < 3) {
        // Hashing the last positions reads up to two slots past the data.
        d.ring[d.avail] = 0;
        d.ring[d.avail + 1] = 0;
        d.ring[d.avail + 2] = 0;
    }
}

void window_dict_init_prefix(window_dict &d, const uint8_t *prefix, uint64_t prefix_len) {
    encode_best_state &s = *d.enc;
    const uint8_t *const in = s.in_pos;
    const uint8_t *const in_end = s.in_end;
    s.in_pos = prefix;
    s.in_end = prefix + prefix_len;
    window_dict_init(d);
    bool reading_prefix = true;
    if (d.avail < rux::lookahead_size) {
        // The whole prefix is in the ring: the input fills the rest of the
        // look-ahead.
        const uint64_t left = static_cast<uint64_t>(in_end - in);
        const uint64_t room = rux::lookahead_size - d.avail;
        const uint64_t k = left < room ? left : room;
        // k is at most lookahead_size (2048), so it fits size_t.
        if (k > 0) std::memcpy(d.ring + d.avail, in, static_cast<size_t>(k));
        d.avail += k;
        d.write_pos = d.avail;
        s.in_pos = in + k;
        s.in_end = in_end;
        reading_prefix = false;
        if (d.avail < 3) {
            d.ring[d.avail] = 0;
            d.ring[d.avail + 1] = 0;
            d.ring[d.avail + 2] = 0;
        }
    }
    // Each step reads one byte: the input's once the prefix's are used up.
    for (uint64_t i = 0; i < prefix_len; ++i) {
        if (reading_prefix && s.in_pos == s.in_end) {
            s.in_pos = in;
            s.in_end = in_end;
            reading_prefix = false;
        }
        window_dict_skip(d, 1);
    }
}

void window_dict_skip(window_dict &d, uint64_t n) {
    d.next.valid = 0;
    for (; n > 0; --n) {
        window_dict_drop(d);
        const uint64_t cur = d.cur_pos;
        const uint32_t k = hash3(d, cur);
        d.chain_next[cur] = d.chain_count[k] > 0 ? d.chain_head[k] : no_pos;
        d.chain_head[k] = static_cast<uint16_t>(cur);
        d.best_len_at[cur] = unsearched_len;
        ++d.chain_count[k];
        node_cache_push(d.enc->cache, k, cur);
        d.pair_head[pair_key(d, cur)] = static_cast<uint16_t>(cur);
        window_dict_read_byte(d);
    }
}

namespace {

// One chain search in progress: candidates left, best length and where.
struct chain_search {
    const uint8_t *cp;  // the searched position in the ring
    uint64_t node;
    uint64_t left;
    uint64_t m;
    uint64_t best_pos;
    uint16_t end_pair;  // bytes m - 1 and m of the searched position
    uint16_t head;      // bytes 0 and 1
};

// Where a walk stands in a cached chain: pos[idx % node_cache_cap] is
// the current candidate, and the next ahead candidates follow it there.
struct cached_walk {
    const uint16_t *pos;
    uint64_t idx;
    uint64_t ahead;
};

// Moves a walk on to the next candidate: from the cache while it holds it.
inline void next_node(const window_dict &d, chain_search &w, cached_walk &cw) {
    if (cw.ahead > 0) {
        --cw.ahead;
        --cw.idx;
        w.node = cw.pos[cw.idx & (node_cache_cap - 1)];
    } else {
        w.node = d.chain_next[w.node];
    }
}

// Length of the common prefix of cp and np, given that bytes 0 to 2 agree,
// up to lim; 8 bytes at a time while a whole word lies before lim.
inline uint64_t common_length(const uint8_t *cp, const uint8_t *np, uint64_t lim) {
    uint64_t i = 3;
    while (i + 8 <= lim) {
        const uint64_t x = load64(cp + i) ^ load64(np + i);
        if (x != 0) return i + (static_cast<uint64_t>(count_trailing_zeros64(x)) >> 3);
        i += 8;
    }
    while (i < lim && cp[i] == np[i]) ++i;
    return i;
}

// The exact examination of a candidate of the current position's search whose
// bytes m - 1 and m agree with the searched position's; false if it ends the
// search. Candidates are read through the mirror, so no comparison needs a
// wrap test: with m < avail <= 2048, every read stays below
// ring_size - 1 + 2048.
inline bool examine_current(window_dict &d, chain_search &w, uint64_t avail) {
    const uint8_t *const np = d.ring + w.node;
    if (load16(np) != w.head) return true;
    // Byte 2 agrees because the bucket does.
    const uint64_t i = common_length(w.cp, np, avail);
    if (i < nearest_slots && !(d.nearest_set >> i & 1)) {
        d.nearest_set |= uint64_t{1} << i;
        d.nearest_pos[i] = w.node;
    }
    if (i > w.m) {
        w.m = i;
        w.best_pos = w.node;
        if (i == avail || i >= d.stop_len || i > d.best_len_at[w.node]) return false;
        w.end_pair = load16(w.cp + i - 1);
    }
    return true;
}

// Bytes m - 1 and m of the candidate at node agree with the searched
// position's: the quick test that rejects most candidates.
inline bool end_pair_agrees_at(const window_dict &d, const chain_search &w, uint64_t node) {
    return load16(d.ring + node + w.m - 1) == w.end_pair;
}
inline bool end_pair_agrees(const window_dict &d, const chain_search &w) {
    return end_pair_agrees_at(d, w, w.node);
}

// The quick test of a candidate that search_current uses in place of
// end_pair_agrees where many candidates agree at bytes m - 1 and m by chance:
// false only for candidates whose exact examination would change nothing.
// Beyond bytes m - 1 and m it compares bytes 0 and 1 and works out the common
// length from the eight bytes at 3 (cp3: the searched position's); a candidate
// agreeing in all of them, with a longer match, or of a length whose nearest
// entry is not set yet, passes. Needs avail >= 11, so that this length stays
// below the search's bound. Computed without branches.
inline bool may_matter_at(const window_dict &d, const chain_search &w, uint64_t node,
                          uint64_t cp3) {
    const uint8_t *const np = d.ring + node;
    const uint64_t pair = load16(np + w.m - 1) == w.end_pair;
    const uint64_t head = load16(np) == w.head;
    const uint64_t x = cp3 ^ load64(np + 3);
    // 11 when all eight bytes agree.
    const uint64_t i = 3 + (static_cast<uint64_t>(count_trailing_zeros64(x)) >> 3);
    const uint64_t matters = (i > w.m) | (i == 11) | (~d.nearest_set >> i & 1);
    return (pair & head & matters) != 0;
}
inline bool may_matter(const window_dict &d, const chain_search &w, uint64_t cp3) {
    return may_matter_at(d, w, w.node, cp3);
}
static_assert(nearest_slots > 11);

// One candidate of the current position's search; false once the search is over.
inline bool step_current(window_dict &d, chain_search &w, uint64_t avail, cached_walk &cw) {
    if (w.left == 0 || w.node >= ring_size) return false;
    if (end_pair_agrees(d, w) && !examine_current(d, w, avail)) [[unlikely]]
        return false;
    next_node(d, w, cw);
    --w.left;
    return true;
}

// The next position's search with its candidate numbers, kept in registers
// while it runs.
struct next_chain_search {
    chain_search w;
    uint64_t done;  // candidates examined so far
    uint64_t quarter;
};

// The exact examination of a candidate of the next position's search that
// agrees at bytes m - 1 and m; idx is its candidate number. The search runs
// before the byte 2048 places behind that position has been stored (its slot
// still holds the position that leaves the window now), so that byte is
// taken from nb; the look-ahead is full there (avail = 2048). False if the
// candidate ends the search by a stop rule.
inline bool examine_next(const window_dict &d, chain_search &w, next_search &x, uint8_t nb,
                         uint64_t idx) {
    constexpr uint64_t last = lookahead_size - 1;
    const uint8_t *const np = d.ring + w.node;
    if (load16(np) != w.head) return true;
    uint64_t i = common_length(w.cp, np, last);
    if (i == last && np[last] == nb) i = lookahead_size;
    if (i < nearest_slots && !(x.near_set >> i & 1)) {
        x.near_set |= uint64_t{1} << i;
        x.near_pos[i] = static_cast<uint16_t>(w.node);
        x.near_idx[i] = static_cast<uint16_t>(idx);
    }
    if (i > w.m) {
        w.m = i;
        w.best_pos = w.node;
        // The current position has no best_len_at yet: window_dict_find
        // applies that rule once it has (x.deferred).
        const bool is_cur = w.node == d.cur_pos;
        if (i == lookahead_size || i >= d.stop_len || (!is_cur && i > d.best_len_at[w.node])) {
            x.stopped = 1;
            x.stop_at = idx + 1;
            return false;
        }
        if (is_cur) {
            x.deferred = 1;
            x.deferred_len = i;
        }
        w.end_pair = i == last ? static_cast<uint16_t>(w.cp[last - 1] | nb << 8)
                               : load16(w.cp + i - 1);
    }
    return true;
}

// One candidate of the next position's search; false once the search is over or
// paused at its count.
inline bool step_next(window_dict &d, next_chain_search &v, next_search &x, uint8_t nb,
                      cached_walk &cw) {
    chain_search &w = v.w;
    if (w.left == 0) return false;
    if (w.node >= ring_size) {
        x.stopped = 1;
        x.stop_at = v.done;
        return false;
    }
    if (end_pair_agrees(d, w) && !examine_next(d, w, x, nb, v.done)) [[unlikely]]
        return false;
    next_node(d, w, cw);
    --w.left;
    if (++v.done == v.quarter) [[unlikely]] {
        x.m_q = w.m;
        x.pos_q = w.best_pos;
        x.has_q = 1;
    }
    return true;
}

// The tight loops below step candidates without the exact steps' checks.
// They rely on the chain invariant: the first chain_count[k] entries of a
// chain are positions in the window, each linked to the one inserted before
// it, so no search of at most that many candidates meets no_pos or a stale
// link.

// The current position's search alone, to its end. Its first lone_probe
// candidates are tested with end_pair_agrees; if at least lone_busy of them
// agreed at bytes m - 1 and m, the rest are tested with may_matter, whose
// cost does not depend on how many agree by chance. (On mr, 6% of the lone
// candidates agree at bytes m - 1 and m and that branch mispredicts on most
// of them; on text far fewer agree, and the plain test is cheaper.)
//
// A walk of at least node_cache_walk candidates takes them from the node
// cache (see window_dict.h) as far as it holds the chain, and holds the chain
// from then on if it did not.
constexpr uint64_t lone_probe = 64;
constexpr uint64_t lone_busy = 4;
constexpr uint64_t node_cache_walk = 256;

// Up to n steps of the lone walk, each testing the candidate with may_matter
// (branch_free) or end_pair_agrees and moving on to the next, from the cache
// while it holds it; false if a candidate ended the search. agreed counts the
// candidates that agreed at bytes m - 1 and m (plain test only).
constexpr uint64_t batch = 8;
constexpr uint64_t lone_busy_batches = 2;

template <bool branch_free>
inline bool lone_steps(window_dict &d, chain_search &w, uint64_t avail, uint64_t n, cached_walk &cw,
                       uint64_t cp3, uint64_t &agreed, uint64_t busy_max = 0) {
    uint64_t busy = 0;
    bool busy_out = false;
    uint64_t j = 0;
    const uint64_t nc = n < cw.ahead ? n : cw.ahead;
    bool on = true;
    // Eight candidates at a time are tested without a branch each; where
    // none passes, nothing changes and the walk moves on past them, else
    // they are taken one by one.
    constexpr uint64_t mask = node_cache_cap - 1;
    while (on && j < nc) {
        if (j + batch <= nc) {
            // The plain test first; where some agree by chance, may_matter
            // (when the look-ahead allows it) may still clear all eight.
            const uint64_t base = cw.idx - j;
            bool any = end_pair_agrees(d, w);
            for (uint64_t t = 1; t < batch; ++t)
                any |= end_pair_agrees_at(d, w, cw.pos[(base - t) & mask]);
            if (any && avail >= 11) {
                any = may_matter(d, w, cp3);
                for (uint64_t t = 1; t < batch; ++t)
                    any |= may_matter_at(d, w, cw.pos[(base - t) & mask], cp3);
            }
            if (!any) {
                j += batch;
                w.node = cw.pos[(cw.idx - j) & mask];
                continue;
            }
            // Too many candidates agree by chance: the caller goes on
            // with may_matter.
            if (++busy == busy_max) {
                busy_out = true;
                break;
            }
        }
        const uint64_t e = j + batch < nc ? j + batch : nc;
        for (; j < e; ++j) {
            const bool test = branch_free ? may_matter(d, w, cp3) : end_pair_agrees(d, w);
            if (test) [[unlikely]] {
                if (!branch_free) ++agreed;
                if (!examine_current(d, w, avail)) {
                    on = false;
                    break;
                }
            }
            w.node = cw.pos[(cw.idx - 1 - j) & mask];
        }
    }
    cw.idx -= j;
    cw.ahead -= j;
    if (on && !busy_out) {
        for (; j < n; ++j) {
            const bool test = branch_free ? may_matter(d, w, cp3) : end_pair_agrees(d, w);
            if (test) [[unlikely]] {
                if (!branch_free) ++agreed;
                if (!examine_current(d, w, avail)) {
                    on = false;
                    break;
                }
            }
            w.node = d.chain_next[w.node];
        }
    }
    w.left -= j;
    return on;
}

// The node cache's slot for bucket k, assigned (and filled with the chain's
// first entries, cur and the count candidates behind it) if k has none: the
// slot of another bucket with the same low bits, else the one that served a
// search longest ago.
inline uint32_t node_cache_slot(window_dict &d, uint32_t k, uint64_t count) {
    node_cache &c = d.enc->cache;
    const uint32_t s1 = c.slot_of[k & (node_cache_map - 1)];
    uint32_t s;
    if (s1 != 0 && c.key[s1 - 1] == k) {
        s = s1 - 1;
    } else {
        if (s1 != 0) {
            s = s1 - 1;
        } else {
            s = 0;
            for (uint32_t i = 1; i < node_cache_slots; ++i)
                if (c.used[i] < c.used[s]) s = i;
            if (c.key[s] != node_cache_none) c.slot_of[c.key[s] & (node_cache_map - 1)] = 0;
        }
        c.key[s] = k;
        c.slot_of[k & (node_cache_map - 1)] = static_cast<uint8_t>(s + 1);
        const uint64_t n = count + 1 < node_cache_cap ? count + 1 : node_cache_cap;
        uint16_t *const pos = c.pos[s];
        uint64_t node = d.chain_head[k];
        for (uint64_t j = 0;;) {
            pos[node_cache_cap - 1 - j] = static_cast<uint16_t>(node);
            if (++j == n) break;
            node = d.chain_next[node];
        }
        c.top[s] = node_cache_cap;
        c.len[s] = static_cast<uint32_t>(n);
    }
    c.used[s] = ++c.clock;
    return s;
}

// The node cache's view of the current position's search in bucket k, with
// count candidates of which left are still to walk: empty if the cache does
// not hold the bucket, unless assign is set and the walk is long, which
// takes a slot for it.
inline cached_walk cached_current(window_dict &d, uint32_t k, uint64_t count, uint64_t left,
                                  bool assign) {
    cached_walk cw{nullptr, 0, 0};
    node_cache &c = d.enc->cache;
    uint32_t s;
    if (assign && left >= node_cache_walk) {
        s = node_cache_slot(d, k, count);
    } else {
        const uint32_t s1 = c.slot_of[k & (node_cache_map - 1)];
        if (s1 == 0 || c.key[s1 - 1] != k) return cw;
        s = s1 - 1;
        c.used[s] = ++c.clock;
    }
    // Entry 0 is the current position, entry 1 the search's first candidate.
    const uint64_t depth = 1 + count - left;
    if (depth < c.len[s]) {
        cw.pos = c.pos[s];
        cw.idx = c.top[s] - 1 - depth;
        cw.ahead = c.len[s] - depth - 1;
    }
    return cw;
}

// The walk of a search the node cache does not hold, as search_current.
inline void search_linked(window_dict &d, chain_search &w, uint64_t avail) {
    uint64_t n = w.left < lone_probe ? w.left : lone_probe;
    uint64_t j = 0;
    uint64_t agreed = 0;
    for (; j < n; ++j) {
        if (end_pair_agrees(d, w)) [[unlikely]] {
            ++agreed;
            if (!examine_current(d, w, avail)) {
                w.left -= j;
                return;
            }
        }
        w.node = d.chain_next[w.node];
    }
    w.left -= j;
    n = w.left;
    j = 0;
    if (agreed >= lone_busy && avail >= 11) {
        const uint64_t cp3 = load64(w.cp + 3);
        for (; j < n; ++j) {
            if (may_matter(d, w, cp3)) [[unlikely]] {
                if (!examine_current(d, w, avail)) break;
            }
            w.node = d.chain_next[w.node];
        }
    } else {
        for (; j < n; ++j) {
            if (end_pair_agrees(d, w)) [[unlikely]] {
                if (!examine_current(d, w, avail)) break;
            }
            w.node = d.chain_next[w.node];
        }
    }
    w.left -= j;
}

// The walk of a search the node cache holds, at least in part; out of line,
// so that the walks it does not hold keep their tight inlined loops.
[[gnu::noinline]] void search_cached(window_dict &d, chain_search &w, uint64_t avail,
                                     cached_walk &cw) {
    uint64_t agreed = 0;
    const uint64_t n = w.left < lone_probe ? w.left : lone_probe;
    if (!lone_steps<false>(d, w, avail, n, cw, avail >= 11 ? load64(w.cp + 3) : 0, agreed)) return;
    if (avail < 11) {
        lone_steps<false>(d, w, avail, w.left, cw, 0, agreed);
        return;
    }
    const uint64_t cp3 = load64(w.cp + 3);
    if (agreed < lone_busy) {
        if (!lone_steps<false>(d, w, avail, w.left, cw, cp3, agreed, lone_busy_batches)) return;
        if (w.left == 0) return;
    }
    lone_steps<true>(d, w, avail, w.left, cw, cp3, agreed);
}

inline void search_current(window_dict &d, chain_search &w, uint64_t avail, cached_walk &cw) {
    if (cw.ahead == 0)
        search_linked(d, w, avail);
    else
        search_cached(d, w, avail, cw);
}

// Both searches in step, until one of them is over; cur_on and next_on say
// which. The next search's quarter mark and the ends of the counts are left to
// the exact steps. Where the next search pauses does not matter: the next
// search continues it from there.
template <bool cache_a, bool cache_b>
inline uint64_t paired_steps(window_dict &d, chain_search &a, cached_walk &ca, chain_search &b,
                             cached_walk &cb, next_chain_search &v, next_search &x, uint64_t avail,
                             uint8_t nb, uint64_t n, bool &cur_on, bool &next_on) {
    uint64_t j = 0;
    for (; j < n; ++j) {
        if (end_pair_agrees(d, a)) [[unlikely]] {
            if (!examine_current(d, a, avail)) cur_on = false;
        }
        if (end_pair_agrees(d, b)) [[unlikely]] {
            if (!examine_next(d, b, x, nb, v.done + j)) next_on = false;
        }
        if (!(cur_on && next_on)) [[unlikely]]
            break;
        a.node = cache_a ? ca.pos[(ca.idx - 1 - j) & (node_cache_cap - 1)] : d.chain_next[a.node];
        b.node = cache_b ? cb.pos[(cb.idx - 1 - j) & (node_cache_cap - 1)] : d.chain_next[b.node];
    }
    if (cache_a) {
        ca.idx -= j;
        ca.ahead -= j;
    }
    if (cache_b) {
        cb.idx -= j;
        cb.ahead -= j;
    }
    return j;
}

inline void search_both(window_dict &d, chain_search &a, cached_walk &ca, next_chain_search &v,
                        cached_walk &cb, next_search &x, uint64_t avail, uint8_t nb, bool &cur_on,
                        bool &next_on) {
    chain_search &b = v.w;
    while (cur_on && next_on) {
        uint64_t n = a.left < b.left ? a.left : b.left;
        if (v.done < v.quarter && v.quarter - 1 - v.done < n) n = v.quarter - 1 - v.done;
        if (n == 0) {
            cur_on = step_current(d, a, avail, ca);
            next_on = step_next(d, v, x, nb, cb);
            continue;
        }
        // The cached parts of the walks run without waiting on links.
        const bool use_a = ca.ahead > 0;
        const bool use_b = cb.ahead > 0;
        if (use_a && ca.ahead < n) n = ca.ahead;
        if (use_b && cb.ahead < n) n = cb.ahead;
        uint64_t j;
        if (use_a && use_b)
            j = paired_steps<true, true>(d, a, ca, b, cb, v, x, avail, nb, n, cur_on, next_on);
        else if (use_a)
            j = paired_steps<true, false>(d, a, ca, b, cb, v, x, avail, nb, n, cur_on, next_on);
        else if (use_b)
            j = paired_steps<false, true>(d, a, ca, b, cb, v, x, avail, nb, n, cur_on, next_on);
        else
            j = paired_steps<false, false>(d, a, ca, b, cb, v, x, avail, nb, n, cur_on, next_on);
        a.left -= j;
        b.left -= j;
        v.done += j;
        // The search that goes on finishes the step in which the other ended;
        // this never reaches the quarter mark, which lies beyond n steps.
        if (cur_on && j < n) {
            next_node(d, a, ca);
            --a.left;
        }
        if (next_on && j < n) {
            next_node(d, b, cb);
            --b.left;
            ++v.done;
        }
    }
}

// Prepares the search of the position after cur, as the next window_dict_find
// will see it: cur inserted and the drop of this step done. False if there is
// nothing to search or the search could not run ahead exactly.
bool start_next(window_dict &d, next_chain_search &v, cached_walk &cw) {
    const encode_best_state &s = *d.enc;
    if (d.next_limit == 0 || d.avail != lookahead_size || s.in_pos >= s.in_end) return false;
    const uint64_t n1 = d.cur_pos + 1 == ring_size ? 0 : d.cur_pos + 1;
    const uint32_t k1 = hash3(d, n1);
    // In the current position's bucket that position is the first candidate,
    // whose best_len_at is not known yet (examine_next defers that rule); both
    // searches then walk one chain, this one a step behind, so that its loads
    // hit the cache.
    const uint64_t live = d.chain_count[k1];
    const uint16_t cand = d.pair_head[pair_key(d, n1)];
    if (live == 0 || cand == no_pos) return false;
    next_search &x = d.next;
    x.slot = n1;
    x.deferred = 0;
    x.stopped = 0;
    x.has_q = 0;
    x.near_set = 0;
    v.done = 0;
    v.quarter = live < d.next_limit / 4 ? live : d.next_limit / 4;
    chain_search &w = v.w;
    w.cp = d.ring + n1;
    w.node = d.chain_head[k1];
    w.left = live < d.next_limit ? live : d.next_limit;
    w.m = 2;
    w.best_pos = cand;
    w.head = load16(w.cp);
    w.end_pair = load16(w.cp + 1);
    // Its candidates from the node cache if it holds the bucket: entry 0 is
    // the head.
    const node_cache &c = d.enc->cache;
    const uint32_t s1 = c.slot_of[k1 & (node_cache_map - 1)];
    cw = cached_walk{nullptr, 0, 0};
    if (s1 != 0 && c.key[s1 - 1] == k1) {
        cw.pos = c.pos[s1 - 1];
        cw.idx = c.top[s1 - 1] - 1;
        cw.ahead = c.len[s1 - 1] - 1;
    }
    return true;
}

// Takes over what the search run ahead found for the current position when it
// gives exactly what count candidates from the chain head give: the search
// ended by a stop rule within them, paused within them (w continues it), or
// passed them at the quarter mark. Otherwise w searches from the start.
void adopt_next(window_dict &d, const next_search &x, chain_search &w, uint64_t count) {
    uint64_t below = 0;  // near entries of candidates numbered below this count
    if (x.stopped && x.stop_at <= count) {
        w.m = x.m;
        w.best_pos = x.best_pos;
        w.left = 0;
        below = x.stop_at;
    } else if (!x.stopped && x.done <= count) {
        w.node = x.node;
        w.left = count - x.done;
        w.m = x.m;
        w.best_pos = x.best_pos;
        below = x.done;
    } else if (x.has_q && count == x.quarter) {
        w.m = x.m_q;
        w.best_pos = x.pos_q;
        w.left = 0;
        below = x.quarter;
    } else {
        return;
    }
    // Entries 3 and up that this search has not set yet.
    for (uint64_t bits = x.near_set & ~d.nearest_set & ~uint64_t{7}; bits != 0; bits &= bits - 1) {
        const uint64_t i = static_cast<uint64_t>(count_trailing_zeros64(bits));
        if (x.near_idx[i] < below) {
            d.nearest_set |= uint64_t{1} << i;
            d.nearest_pos[i] = x.near_pos[i];
        }
    }
}

}  // namespace

void window_dict_find(window_dict &d) {
    const uint64_t cur = d.cur_pos;
    const uint32_t k = hash3(d, cur);
    const uint64_t live = d.chain_count[k];
    const uint64_t node = live > 0 ? d.chain_head[k] : no_pos;
    d.chain_next[cur] = static_cast<uint16_t>(node);
    d.chain_count[k] = static_cast<uint16_t>(live + 1);
    uint64_t count = live;
    if (d.chain_limit > 0 && count > d.chain_limit) count = d.chain_limit;
    d.chain_head[k] = static_cast<uint16_t>(cur);
    node_cache_push(d.enc->cache, k, cur);
    const bool have_next = d.next.valid && d.next.slot == cur;
    d.next.valid = 0;
    d.nearest_set = 0;
    d.nearest_from = cur;

    d.cur_byte = d.ring[cur];
    const uint64_t old = d.match_len;
    if (d.match_len >= d.avail) {
        // Fewer than two bytes left: nothing to search.
        if (d.avail == 0) d.cur_byte = -1;
        d.match_dist = 0;
        d.best_len_at[cur] = unsearched_len;
        window_dict_drop(d);
        d.pair_head[pair_key(d, cur)] = static_cast<uint16_t>(cur);
        return;
    }
    const uint16_t cand = d.pair_head[pair_key(d, cur)];
    bool search = false;
    // Every field is set before the search reads it (search is true only
    // then); starting from zeros keeps compilers that cannot see this quiet.
    chain_search w{};
    if (cand != no_pos) {
        d.nearest_set = uint64_t{1} << 2;
        d.nearest_pos[2] = cand;
        if (d.match_len < 2) {
            d.match_len = 2;
            d.match_pos = cand;
        }
        if (d.avail >= 3) {
            w.node = node;
            w.left = count;
            w.m = d.match_len;
            w.best_pos = d.match_pos;
            if (have_next && old < 2) adopt_next(d, d.next, w, count);
            search = true;
        }
    }
    // Without a pair entry no position of the window shares the first two
    // bytes, so the chain is not searched at all.

    // The oldest position leaves now; the search reads neither the live counts
    // nor the pair table, and the leaving position's bytes stay in the ring
    // until the next byte is read, so the search still sees distances up to
    // 49151.
    window_dict_drop(d);
    d.pair_head[pair_key(d, cur)] = static_cast<uint16_t>(cur);

    if (search) {
        w.cp = d.ring + cur;
        w.head = load16(w.cp);
        w.end_pair = load16(w.cp + w.m - 1);
        const uint64_t avail = d.avail;
        cached_walk cw = cached_current(d, k, count, w.left, false);
        next_chain_search v;
        cached_walk cwn;
        if (w.left > 0 && start_next(d, v, cwn)) {
            next_search &x = d.next;
            const uint8_t nb = *d.enc->in_pos;
            bool cur_on = true;
            bool next_on = true;
            search_both(d, w, cw, v, cwn, x, avail, nb, cur_on, next_on);
            if (cur_on) {
                if (cw.ahead == 0) cw = cached_current(d, k, count, w.left, true);
                search_current(d, w, avail, cw);
            }
            x.node = v.w.node;
            x.m = v.w.m;
            x.best_pos = v.w.best_pos;
            x.done = v.done;
            x.quarter = v.quarter;
            x.valid = 1;
        } else {
            if (cw.ahead == 0) cw = cached_current(d, k, count, w.left, true);
            search_current(d, w, avail, cw);
        }
        d.match_len = w.m;
        d.match_pos = w.best_pos;
    }
    if (d.match_len > old) d.match_dist = window_dict_distance(d, d.match_pos);
    d.best_len_at[cur] = static_cast<uint16_t>(d.match_len);
    next_search &x = d.next;
    if (x.valid && x.deferred && x.deferred_len > d.match_len) {
        // The search run ahead met this position first, longer than the
        // match found here: the best_len_at rule ends it there.
        x.stopped = 1;
        x.stop_at = 1;
        x.m = x.deferred_len;
        x.best_pos = cur;
    }
}

}  // namespace rux
