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
    for (uint64_t i = 0; i < nearest_slots; ++i) {
        d.nearest_dist[i] = 0;
        d.nearest_pos[i] = 0;
    }
    d.window_size = rux::window_size;
    d.lookahead_size = rux::lookahead_size;
    d.chain_limit = 2048;
    d.stop_len = rux::stop_len;
    d.track_nearest = 0;
    d.drops_pending = rux::window_size;
    // chain_head, chain_next, best_len_at and ring keep their old contents:
    // chain_head is read only while its bucket's live count is above 0,
    // chain_next and best_len_at only for live chain entries, ring slots
    // only after they have been written in this run.
    std::memset(d.chain_count, 0, sizeof d.chain_count);
    std::memset(d.pair_head, 0xFF, sizeof d.pair_head);
    static_assert(NO_POS == 0xFFFF, "pair_head is cleared bytewise");
    d.write_pos = 0;
    d.cur_pos = 0;

    encode_best_state &s = *d.enc;
    const uint64_t left = static_cast<uint64_t>(s.in_end - s.in_pos);
    d.avail = left < rux::lookahead_size ? left : rux::lookahead_size;
    if (d.avail > 0) std::memcpy(d.ring, s.in_pos, d.avail);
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

void window_dict_skip(window_dict &d, uint64_t n) {
    for (; n > 0; --n) {
        window_dict_drop(d);
        const uint64_t cur = d.cur_pos;
        const uint32_t k = hash3(d, cur);
        d.chain_next[cur] = d.chain_count[k] > 0 ? d.chain_head[k] : NO_POS;
        d.chain_head[k] = static_cast<uint16_t>(cur);
        d.best_len_at[cur] = unsearched_len;
        ++d.chain_count[k];
        d.pair_head[pair_key(d, cur)] = static_cast<uint16_t>(cur);
        window_dict_read_byte(d);
    }
}

// Walks the live chain from node, newest to oldest, and keeps the longest
// match; of equally long ones the first seen, i.e. the nearest. Candidates
// are read through the mirror, so no comparison needs a wrap test: with
// m < avail <= 2048, every read stays below ring_size - 1 + 2048.
void window_dict_search_chain(window_dict &d, uint64_t node, uint64_t count) {
    const uint8_t *const ring = d.ring;
    const uint8_t *const cp = ring + d.cur_pos;
    const uint64_t avail = d.avail;
    const uint64_t stop = d.stop_len;
    uint64_t m = d.match_len;
    uint64_t best_pos = d.match_pos;
    // Bytes m - 1 and m of the current position: a candidate must agree there
    // to be longer than m. Bytes 0 and 1 rule out hash collisions.
    uint16_t tail = load16(cp + m - 1);
    const uint16_t head = load16(cp);

    for (; count > 0; --count) {
        if (node >= ring_size) break;  // cannot happen while the chains are consistent
        const uint8_t *const np = ring + node;
        if (load16(np + m - 1) == tail && load16(np) == head) {
            // Byte 2 agrees because the bucket does; compare from byte 3 on,
            // 8 bytes at a time while a whole word lies before the end.
            uint64_t i = 3;
            for (;;) {
                if (i + 8 <= avail) {
                    const uint64_t x = load64(cp + i) ^ load64(np + i);
                    if (x != 0) {
                        i += static_cast<uint64_t>(count_trailing_zeros64(x)) >> 3;
                        break;
                    }
                    i += 8;
                } else {
                    while (i < avail && cp[i] == np[i]) ++i;
                    break;
                }
            }
            if (i < nearest_slots && d.nearest_pos[i] == 0) d.nearest_pos[i] = node + 1;
            if (i > m) {
                m = i;
                best_pos = node;
                if (m == avail || m >= stop || m > d.best_len_at[node]) break;
                tail = load16(cp + m - 1);
            }
        }
        node = d.chain_next[node];
    }
    d.match_len = m;
    d.match_pos = best_pos;
}

void window_dict_find(window_dict &d) {
    const uint64_t cur = d.cur_pos;
    const uint32_t k = hash3(d, cur);
    const uint64_t live = d.chain_count[k];
    const uint64_t node = live > 0 ? d.chain_head[k] : NO_POS;
    d.chain_next[cur] = static_cast<uint16_t>(node);
    d.chain_count[k] = static_cast<uint16_t>(live + 1);
    uint64_t count = live;
    if (d.chain_limit > 0 && count > d.chain_limit) count = d.chain_limit;
    d.chain_head[k] = static_cast<uint16_t>(cur);

    d.cur_byte = d.ring[cur];
    const uint64_t old = d.match_len;
    if (d.match_len >= d.avail) {
        // Fewer than two bytes left: nothing to search.
        if (d.avail == 0) d.cur_byte = -1;
        d.match_dist = 0;
        d.best_len_at[cur] = unsearched_len;
    } else {
        const uint16_t cand = d.pair_head[pair_key(d, cur)];
        if (cand != NO_POS) {
            if (d.nearest_pos[2] == 0) d.nearest_pos[2] = static_cast<uint64_t>(cand) + 1;
            if (d.match_len < 2) {
                d.match_len = 2;
                d.match_pos = cand;
            }
            if (d.avail >= 3) window_dict_search_chain(d, node, count);
        }
        // Without a pair entry no position of the window shares the first two
        // bytes, so the chain is not walked at all.
        if (d.match_len > old) d.match_dist = window_dict_distance(d, d.match_pos);
        d.best_len_at[cur] = static_cast<uint16_t>(d.match_len);
        if (d.track_nearest) {
            for (uint64_t i = 2; i < nearest_slots; ++i) {
                const uint64_t p = d.nearest_pos[i];
                d.nearest_dist[i] = p > 0 ? window_dict_distance(d, p - 1) : 0;
            }
        }
    }
    // The oldest position leaves only now, so the search saw distances up to
    // 49151.
    window_dict_drop(d);
    d.pair_head[pair_key(d, cur)] = static_cast<uint16_t>(cur);
}

}  // namespace rux
