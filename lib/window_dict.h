// Window dictionary: the match finder of the best encoder.
//
// The dictionary keeps the input in a ring of 51199 slots: the 49151
// positions behind the current one (the window) and up to 2048 bytes from the
// current position on (the look-ahead). Slots 51199..53246 repeat slots
// 0..2047, so up to 2048 bytes from any ring index read without a wrap test.
// All positions are stored as ring indexes (input offset mod 51199), which
// fit 16 bits.
//
// Every position is indexed twice when it is inserted:
//   - by hash3 of its first three bytes, in one chain per bucket, newest
//     first (chain_head, chain_next); chain_count says how many entries at
//     the front of a chain are still in the window, and only those are ever
//     searched, so stale links behind them never matter;
//   - by pair_key of its first two bytes, newest position only (pair_head).
// Positions leave the window in input order, 49151 places behind the current
// one; a drop only lowers the bucket's live count and clears the pair entry
// if it still names the leaving position.
//
// hash3 maps equal first bytes b0, b1 and distinct b2 to distinct buckets, so
// two positions of one bucket that agree in two bytes agree in three: the
// chain search compares bytes 0, 1, m - 1 and m first (m the best length so
// far) and then everything from byte 3 on.
//
// The whole dictionary lives in the best encoder's work area; nothing is
// allocated and nothing is cleared beyond the live counts and the pair table,
// because no other entry is read before it has been written in this run.
#ifndef RUX_WINDOW_DICT_H
#define RUX_WINDOW_DICT_H

#include <cstddef>
#include <cstdint>

#include "bits.h"
#include "level_tuning.h"
#include "rux.h"

namespace rux {

inline constexpr uint64_t window_size = RUX_FAR_MAX_DISTANCE;        // 49151
inline constexpr uint64_t lookahead_size = 2048;                     // longest match
inline constexpr uint64_t ring_size = window_size + lookahead_size;  // 51199
inline constexpr uint64_t stop_len = 2048;
inline constexpr uint64_t ring_bytes = ring_size + lookahead_size;  // ring + mirror
inline constexpr uint64_t hash_buckets = 16384;
inline constexpr uint64_t pair_keys = 65536;
inline constexpr uint16_t no_pos = 0xFFFF;
inline constexpr uint64_t nearest_slots = 34;
// best_len_at of a position inserted without a search.
inline constexpr uint16_t unsearched_len = lookahead_size + 1;

static_assert(ring_size == 51199 && ring_bytes == 53247);
static_assert(ring_size <= no_pos, "every ring index fits 16 bits and differs from no_pos");
static_assert(ring_bytes <= no_pos, "no_pos never names a ring slot");
static_assert(unsearched_len <= UINT16_MAX);

// Copies of the newest entries of a few long chains, so that a long search
// reads its candidates from an array instead of following one link after
// another (each link a load that waits for the one before). Slot s holds
// bucket key[s]: pos[s][(top[s] - 1 - j) % node_cache_cap] is the chain's
// entry j (0: its head) for j < len[s]. Every insertion into the bucket is
// pushed at the top, so the copy always holds the bucket's insertions in
// reverse order, which is the chain order over its live entries; searches
// never read past those, so entries that have left the window are never
// read either. Which buckets are held changes only the speed: a search reads
// the same candidates in the same order either way. slot_of maps the low
// bits of a bucket to its slot (0: none, else slot + 1). A slot holds as many
// entries as a search at the default chain limit walks; the cache lives in
// the encoder's state, on its stack (about 64 KiB; the work area has no room
// left for it).
inline constexpr uint64_t node_cache_slots = 16;
inline constexpr uint64_t node_cache_cap = 2048;
static_assert(node_cache_cap == RUX_BEST_CHAIN_LIMIT);
inline constexpr uint64_t node_cache_map = 256;
inline constexpr uint32_t node_cache_none = 0xFFFFFFFF;
static_assert((node_cache_cap & (node_cache_cap - 1)) == 0);
static_assert(node_cache_slots < 255);

struct node_cache {
    uint32_t key[node_cache_slots];
    uint32_t top[node_cache_slots];
    uint32_t len[node_cache_slots];
    uint32_t used[node_cache_slots];  // clock of the last search served
    uint32_t clock;
    uint8_t slot_of[node_cache_map];
    uint16_t pos[node_cache_slots][node_cache_cap];
};

// The best encoder's state for one call. It lives on the encoder's stack; the
// dictionary reads and advances only its input cursor in_pos up to in_end.
struct encode_best_state {
    uint64_t remaining;  // bytes from the current position to in_pos
    uint64_t match_len;  // match at the current position; 0 or 1: none
    uint64_t match_dist;
    const uint8_t *cur_in;  // always in_pos - remaining
    const uint8_t *in_pos;  // next byte the dictionary reads
    const uint8_t *in_end;
    uint8_t *out_start;
    uint64_t last_run_len;  // literals written right before the match being written
    node_cache cache;
};

// The chain search of the position after the current one, run alongside the
// current search (two independent chains keep the memory system busier than
// one; in the current position's bucket both walk one chain, this one a step
// behind) and paused when the current search ends. The next window_dict_find picks
// it up if it searches that position with the dictionary unchanged in
// between; window_dict_skip discards it.
struct next_search {
    uint64_t slot;     // ring index of the position searched
    uint64_t node;     // next candidate
    uint64_t done;     // candidates examined so far
    uint64_t stop_at;  // with stopped: candidates examined in all
    uint64_t quarter;  // candidates examined when m_q, pos_q were taken
    uint64_t m;
    uint64_t best_pos;
    uint64_t m_q;
    uint64_t pos_q;
    uint32_t valid;
    uint32_t stopped;  // ended by a stop rule, not by the count
    uint32_t has_q;
    // The position whose search started this one was its first candidate,
    // longer than m before it, and gave it deferred_len bytes; whether the
    // best_len_at rule ends the search there is settled when that position's
    // best length is known (see window_dict_find).
    uint32_t deferred;
    uint64_t deferred_len;
    uint64_t near_set;                 // bit i: near_pos[i] and near_idx[i] are set
    uint16_t near_pos[nearest_slots];  // ring index
    uint16_t near_idx[nearest_slots];  // candidate number that set near_pos
};

struct window_dict {
    uint64_t chain_limit;  // candidates per search; 0: no limit
    uint64_t stop_len;
    uint64_t match_len;
    uint64_t match_dist;
    uint64_t avail;    // bytes held from the current position on
    int32_t cur_byte;  // byte at the current position, -1 past the input
    encode_best_state *enc;
    uint64_t match_pos;
    // The nearest table of the last search: for each length i < nearest_slots
    // the first candidate, in search order, that compared to exactly i bytes
    // (i = 2: the pair table's entry). Only the entries whose bit is set in
    // nearest_set hold a ring index; nearest_from is the searched position.
    uint64_t nearest_set;
    uint64_t nearest_from;
    uint64_t nearest_pos[nearest_slots];
    uint64_t write_pos;
    uint64_t cur_pos;
    uint64_t drop_pos;  // cur_pos + 2048 mod ring_size: 49151 behind
    uint64_t drops_pending;
    uint8_t ring[ring_bytes];
    uint16_t chain_head[hash_buckets];
    uint16_t chain_next[ring_size];
    uint16_t best_len_at[ring_size];
    uint16_t chain_count[hash_buckets];
    uint16_t pair_head[pair_keys];
    // chain_limit of the encoder's full searches (a quarter of it is the
    // other limit it uses); 0: no search of the next position.
    uint64_t next_limit;
    next_search next;
};

static_assert(ring_bytes + 2 * (2 * hash_buckets + 2 * ring_size + pair_keys) == 454651);
static_assert(sizeof(window_dict) + alignof(window_dict) - 1 <= RUX_BEST_WORK_SIZE,
              "the dictionary fits the work area at any start address");

// The first address in the work area at which the dictionary can stand.
inline void *window_dict_align(void *work) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(work);
    const uintptr_t mask = alignof(window_dict) - 1;
    return static_cast<uint8_t *>(work) + ((alignof(window_dict) - (a & mask)) & mask);
}

// The multiplier 40799 keeps the property above: over every b0, b1 and the
// 256 values of b2, no two land in one bucket (checked exhaustively; an even
// multiplier, or 31, would not). Others that keep it hardly matter: on
// alice29.txt, kennedy.xls and xml at level 9, 40799 gives 1,152,651 stream
// bytes, 2654435761 three more and 33 one more, at speeds within the noise.
inline uint32_t hash3(const window_dict &d, uint64_t p) {
    const uint8_t *s = d.ring + p;
    const uint64_t k = ((static_cast<uint64_t>(s[0]) << 5 ^ s[1]) << 5) ^ s[2];
    return static_cast<uint32_t>((k * 40799) >> 5) & (hash_buckets - 1);
}

// b0 + 256 * b1: a little-endian 16-bit load.
inline uint32_t pair_key(const window_dict &d, uint64_t p) { return load16(d.ring + p); }

// Distance of ring index p seen from ring index from.
inline uint64_t ring_distance(uint64_t from, uint64_t p) {
    return from > p ? from - p : from + ring_size - p;
}

// Distance of ring index p seen from the current position.
inline uint64_t window_dict_distance(const window_dict &d, uint64_t p) {
    return ring_distance(d.cur_pos, p);
}

// Distance of the nearest table's entry for length i (< nearest_slots) from
// the position last searched, 0 if the search met no candidate of exactly
// that length.
inline uint64_t window_dict_nearest_dist(const window_dict &d, uint64_t i) {
    return d.nearest_set >> i & 1 ? ring_distance(d.nearest_from, d.nearest_pos[i]) : 0;
}

// Set-up and first fill of the look-ahead; d.enc must refer to the encoder
// state, whose in_pos and in_end frame the input.
void window_dict_init(window_dict &d);

// Set-up as window_dict_init, behind the prefix[0..prefix_len) (at most
// window_size bytes): its positions are inserted without searching, the
// input's first position is the current one, and matches may reach into the
// prefix and run on from it into the input. d.enc frames the input as for
// window_dict_init.
void window_dict_init_prefix(window_dict &d, const uint8_t *prefix, uint64_t prefix_len);

// Stores the next input byte (0 once the input is used up, which also lowers
// avail) and advances write_pos, cur_pos and drop_pos by one.
inline void window_dict_read_byte(window_dict &d) {
    encode_best_state &s = *d.enc;
    uint8_t c = 0;
    if (s.in_pos < s.in_end) {
        c = *s.in_pos++;
    } else if (d.avail > 0) {
        --d.avail;
    }
    d.ring[d.write_pos] = c;
    if (d.write_pos < lookahead_size) d.ring[ring_size + d.write_pos] = c;
    if (++d.write_pos == ring_size) d.write_pos = 0;
    if (++d.cur_pos == ring_size) d.cur_pos = 0;
    if (++d.drop_pos == ring_size) d.drop_pos = 0;
}

// One drop step: the first 49151 steps drop nothing, every later one removes
// the position at drop_pos from its chain's live count and the pair table.
inline void window_dict_drop(window_dict &d) {
    if (d.drops_pending > 0) {
        --d.drops_pending;
        return;
    }
    const uint64_t p = d.drop_pos;
    --d.chain_count[hash3(d, p)];
    const uint32_t key = pair_key(d, p);
    if (d.pair_head[key] == p) d.pair_head[key] = no_pos;
}

// Notes the insertion of ring index p into bucket k in the node cache.
inline void node_cache_push(node_cache &c, uint32_t k, uint64_t p) {
    const uint32_t s1 = c.slot_of[k & (node_cache_map - 1)];
    if (s1 == 0) return;
    const uint32_t s = s1 - 1;
    if (c.key[s] != k) return;
    c.pos[s][c.top[s] & (node_cache_cap - 1)] = static_cast<uint16_t>(p);
    ++c.top[s];
    if (c.len[s] < node_cache_cap) ++c.len[s];
}

// Inserts n positions from the current one on without searching them and
// advances past them.
void window_dict_skip(window_dict &d, uint64_t n);

// Inserts the current position and finds its best match and nearest table;
// does not advance. The caller sets match_len = 1, match_dist = 0 and
// chain_limit first.
void window_dict_find(window_dict &d);

}  // namespace rux

#endif  // RUX_WINDOW_DICT_H
