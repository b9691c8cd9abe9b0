// Level-1 encoder: one pass over the input, one hash look-up per tried
// position, one candidate per look-up.
//
// The input is cut into blocks of at most fast_block_max bytes. Within a
// block the fast dictionary maps a 14-bit hash of four input bytes to the
// 16-bit offset (from the block's start) of the last position probed under
// that hash; the driver clears it before each block, so no match ever reaches
// outside its block. Positions are probed with a stride that grows by one for
// every 32 bytes since the block's start or the last match's end, so data
// without repeats is crossed quickly. A probe stores its own position under
// its hash before it compares, and the candidate it found is accepted as soon
// as its first four bytes agree; the match is then extended eight bytes at a
// time until a byte differs or the extension reaches the probe limit (block
// end - fast_tail), whichever comes first.
//
// Bytes that a block consumed but did not write (everything after its last
// match, or the whole block if it found none) are carried: they head the next
// block's first literal run, or the driver writes them as the final literals.
//
// Output room. The caller supplies n + n/16 + 67 bytes. The stream never needs
// more: a literal run of t bytes costs 1 header byte (2 from t = 19, one more
// per 255 beyond), and the match behind it covers at least 4 bytes in at most
// 3 (plus one byte per 255 of length), so a run and its match take at most
// one byte per 16 input bytes more than they cover; the final literals' header
// and the end marker fit in the 67. And no write goes past the final length.
// Literal copies inside a block are made in whole pieces: 1..3 trailing
// literals as 4 bytes, a run of 4..16 literals as 16 bytes, a longer run in
// 16-byte pieces of which the last one ends exactly at the run's end. So a
// copy writes at most 12 bytes past its literals. Those bytes are overwritten
// by what follows, and at least 15 more stream bytes always follow literals
// that a block writes: a match (2 or more bytes), then, after the block's last
// match, the at least 9 bytes it leaves unwritten (the first 12 bytes of a
// match are compared whatever the probe limit, so a match ends at most 11
// bytes past it), which go out later as literals behind a run header (1 or
// more bytes), and the 3-byte end marker. The driver's final literals stand
// right in front of the end marker and are copied exactly.
//
// Reads. Every load of the block encoder stays inside the block, apart from
// the carried bytes in front of it, which belong to the same input buffer:
// a probe at p < limit loads p..p+15 and the candidate's 12 bytes before
// those; the extension loads 8 bytes at q < limit, up to limit+7 = end-13,
// and then the 4 bytes at the match's end, at most up to limit+10; a literal
// copy ending at the probe position p loads at most up to p+11.
#include <cstring>

#include "bits.h"
#include "copy_kernels.h"
#include "encode_fast.h"
#include "rux.h"
#include "stream_format.h"

namespace {

using rux::count_trailing_zeros64;
using rux::initial_run_max;
using rux::load16;
using rux::load32;
using rux::load64;
using rux::put_run_header;
using rux::store16;

constexpr uint64_t block_max = rux::fast_block_max;
constexpr uint64_t tail = rux::fast_tail;
constexpr uint32_t hash_multiplier = rux::fast_hash_multiplier;
constexpr int hash_bits = 14;
constexpr int hash_shift = 32 - hash_bits;
constexpr uint64_t dict_bytes = rux::fast_dict_entries * sizeof(uint16_t);

// Smallest input (carried bytes plus block) that is searched at all. Shorter
// ones go out as literals: searching them too (from 21 bytes on) shrank the
// streams of 20,000 slices of five corpus files (alice29.txt, kennedy.xls,
// xml, ooffice, sum) by at most 0.4% (31-byte slices: 696,987 bytes against
// 700,000) and took 1.2 to 2.7 times as long per call.
constexpr uint64_t min_searched = 32;

static_assert(rux::fast_dict_entries == 1u << hash_bits);
static_assert(dict_bytes == 32768, "the dictionary fills the work area's first 32768 bytes");

// Number of leading (lowest-addressed) equal bytes of two little-endian
// words that differ.
inline uint64_t equal_bytes(uint64_t x) {
    return static_cast<uint64_t>(count_trailing_zeros64(x)) >> 3;
}

}  // namespace

uint64_t rux::encode_fast_block(const uint8_t *block, uint64_t block_len, uint8_t *out,
                                uint64_t *produced, uint64_t carried, uint16_t *dict) {
    const uint8_t *const end = block + block_len;
    const uint8_t *const limit = end - tail;  // probe limit
    const uint64_t limit_pos = block_len - tail;
    // Entries are reached through the byte-wise helpers, so the work area
    // needs no particular alignment.
    uint8_t *const table = reinterpret_cast<uint8_t *>(dict);

    const uint8_t *lit = block;  // first byte of the pending literals
    const uint8_t *const start = carried < 4 ? block + (4 - carried) : block;
    uint8_t *op = out;

    uint64_t pos = static_cast<uint64_t>(start - block);  // first probe: one stride on
    pos += 1 + pos / 32;                                  // lit is the block's start
    for (;;) {
        // Search: probe until a candidate agrees in four bytes. The loop runs
        // on d, the distance from the pending literals' start, on which the
        // stride depends: the step from one probe to the next is then a
        // shift and an addition, the one chain that runs through the loop
        // (the probes themselves do not wait for each other). The entry
        // stored is the offset from the block's start.
        uint64_t entry;
        {
            const uint64_t lit_pos = static_cast<uint64_t>(lit - block);
            const uint64_t span = limit_pos - lit_pos;
            uint64_t d = pos - lit_pos;
            for (;;) {
                if (d >= span) goto done;
                const uint32_t v = load32(lit + d);
                const uint64_t h = (v * hash_multiplier) >> hash_shift;
                entry = load16(table + 2 * h);
                store16(table + 2 * h, static_cast<uint16_t>(lit_pos + d));
                if (load32(block + entry) == v) break;
                d += 1 + d / 32;
            }
            pos = lit_pos + d;
        }
        const uint8_t *ip = block + pos;

        // Pending literals, at least one (every probe of the search lies
        // behind the pending literals' start), headed by the carried bytes
        // at the block's first match.
        lit -= carried;
        carried = 0;
        const uint64_t t = static_cast<uint64_t>(ip - lit);
        if (t <= 3) {
            // Trailing literals of the match just written: its T bits are
            // the low two bits of the byte two places back. (The first
            // match of a block has at least four literals in front of it.)
            rux::set_trailing(op, t);
            rux::copy4(op, lit);
            op += t;
        } else {
            op = rux::put_run_header_fast(op, t);
            rux::copy_literals16(op, lit, t);
            op += t;
        }

        // The match, and after it every match that the probe right at the
        // previous match's end finds: those have no literals in front of
        // them. (Handling that probe apart also gives its outcome a branch
        // of its own, which the processor predicts better than when it is
        // mixed with the probes of the search.)
        for (;;) {
            // Extend the match past its first four bytes. next: the four
            // bytes at the match's end, which the probe there hashes. For a
            // match of 4..11 bytes they come from the words already loaded
            // instead of a load at ip + len, which would wait for len: w >> s
            // (s = 8 * (len - 4)) starts at ip + len, and bytes ip + 12..15,
            // shifted up to follow w's last byte, complete it where w ends
            // too soon (for s <= 32 they land above the low 32 bits; shifting
            // by 1 and then by 63 - s keeps both shifts below 64). So the
            // chain from one match to the probe at its end loses a dependent
            // load.
            uint64_t len;
            uint32_t next;
            const uint64_t w = load64(ip + 4);
            // The candidate stays an offset: its loads then take the entry
            // as an index, without an addition between the table's load
            // and theirs.
            const uint64_t dist = pos - entry;
            uint64_t x = w ^ load64(block + 4 + entry);
            if (x != 0) {
                const unsigned s = static_cast<unsigned>(count_trailing_zeros64(x)) & 56;
                len = 4 + s / 8;
                const uint64_t w2 = load64(ip + 8) >> 32 << 1;
                next = static_cast<uint32_t>((w >> s) | (w2 << (63 - s)));
            } else {
                const uint8_t *p = ip + 4;
                for (;;) {
                    p += 8;
                    if (p >= limit) {
                        len = static_cast<uint64_t>(p - ip);
                        break;
                    }
                    x = load64(p) ^ load64(p - dist);
                    if (x != 0) {
                        len = static_cast<uint64_t>(p - ip) + equal_bytes(x);
                        break;
                    }
                }
                next = load32(ip + len);
            }
            op = rux::put_match_fast(op, len, dist);
            pos += len;
            ip = block + pos;
            lit = ip;

            if (pos >= limit_pos) goto done;
            const uint64_t h = (next * hash_multiplier) >> hash_shift;
            entry = load16(table + 2 * h);
            store16(table + 2 * h, static_cast<uint16_t>(pos));
            if (load32(block + entry) != next) break;
        }
        pos += 1;  // the stride right behind a match's end
    }

done:
    *produced = static_cast<uint64_t>(op - out);
    return static_cast<uint64_t>(end - lit) + carried;
}

// Blocks with at most this many probe positions clear only the entries that
// their probes can read; longer ones clear the whole table, which then costs
// less. Level-1 calls per second on slices of five corpus files (alice29.txt,
// kennedy.xls, xml, ooffice, sum), pinned core, medians of 5 interleaved
// runs: selective clearing 2% ahead at 150 probe positions, 6% behind at
// 200, 10% at 250 and 21% at 980 (where the bound used to be 1024).
constexpr uint64_t selective_clear_max = 160;

// Establishes what the block encoder needs: every entry that a probe of this
// block can read holds 0. A probe at position p reads the entry of p's hash,
// and probes only happen below the probe limit, so zeroing the entries of all
// those positions' hashes is as good as zeroing the whole table. For a short
// block that is far fewer stores than the 32768-byte table.
inline void clear_dictionary(uint16_t *dict, const uint8_t *block, uint64_t len) {
    if (len - tail > selective_clear_max) {
        std::memset(dict, 0, dict_bytes);
        return;
    }
    uint8_t *const table = reinterpret_cast<uint8_t *>(dict);
    const uint8_t *const limit = block + len - tail;
    for (const uint8_t *p = block; p < limit; ++p)
        store16(table + 2 * ((load32(p) * hash_multiplier) >> hash_shift), 0);
}

// Encodes block[0..remaining) block by block, behind `carried` literals
// still pending, for as long as a block is worth searching; op advances over
// what the blocks write (*dst_len serves as each block's produced count).
// Returns the literals pending at the end, the unsearched rest included.
[[gnu::always_inline]] inline uint64_t encode_blocks(const uint8_t *block, uint64_t remaining,
                                                     uint64_t carried, uint8_t *&op,
                                                     uint64_t *dst_len, uint16_t *dict) {
    while (remaining > tail) {
        uint64_t len = remaining < block_max ? remaining : block_max;
        if (carried + len < min_searched) break;
        clear_dictionary(dict, block, len);
        carried = rux::encode_fast_block(block, len, op, dst_len, carried, dict);
        op += *dst_len;
        block += len;
        remaining -= len;
    }
    return carried + remaining;
}

extern "C" rux_status rux_encode_fast(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                      uint64_t *dst_len, void *work) {
    uint8_t *op = dst;
    const uint64_t carried =
        encode_blocks(src, src_len, 0, op, dst_len, static_cast<uint16_t *>(work));
    if (carried != 0) {
        const uint8_t *lit = src + src_len - carried;
        if (op == dst && carried <= initial_run_max) {
            op = rux::put_initial_run_header(op, carried);
        } else {
            op = put_run_header(op, carried);
        }
        // Exact copy: the end marker follows right behind, and the input
        // ends at the last literal.
        rux::copy_disjoint(op, lit, carried);
        op += carried;
    }

    op = rux::put_end_marker(op);
    *dst_len = static_cast<uint64_t>(op - dst);
    return status_ok;
}

// ---- Behind a preset dictionary --------------------------------------------
//
// The first block is encoded over dictionary plus input: positions count
// from the start of the dictionary's last `reach` bytes, so the input's byte
// i sits at reach + i. The work area's 32768 bytes then hold another table
// than without a dictionary: dict_buckets buckets of dict_ways 16-bit
// positions each, a bucket for each hash of three bytes, its positions the
// latest under that hash, latest first. It is seeded with every position of
// the dictionary whose four bytes lie in it, in order, and every probed
// position of the input is added in turn. A probe weighs every candidate of
// its bucket whose distance can be written: one that agrees in four bytes
// or more, extended as far as it agrees, or in three at a near distance
// (a near match of three bytes takes two), and takes the one that saves the
// most stream bytes over literals (match_size), the nearest of equal ones.
// Before a match is written the next position is probed too, and a match
// there longer by two or more bytes is taken instead, the byte between
// going out as a literal. Matches are extended over dictionary and input
// alike (a match that starts in the dictionary may run on into the input,
// as the decoders read it).
//
// Why buckets: records of tens of bytes share their field names and common
// values with most of the dictionary's segments, so a string such as `,"us`
// stands at hundreds of places in it, and what decides a match's length is
// what follows. One candidate per hash (the table without a dictionary)
// finds the latest of them, whatever follows it. Streams per record behind
// 16 KiB trained dictionaries, 10,000 JSON event records of 79 bytes: 34.45
// bytes with one candidate per hash of four bytes, 28.51 with eight (both
// behind an earlier trainer's dictionary); with a hash of three bytes and
// near matches of three, 27.72 with eight, 26.73 with sixteen and 26.28
// with 32. But the candidates cost time where many
// agree, as in text: on 5,000 lines of 134 bytes from a book, 67.05, 66.16
// and 65.00 bytes took 1.8, 2.8 and 4.0 us a record, against 0.5, 0.7 and
// 1.0 us for the JSON records, and with 32 LZ4's block format (python-lz4,
// the same dictionary) encoded those lines faster. Eight keep the encoder
// ahead of it on every kind of record measured. Looking one position ahead saves
// 0.1 to 0.6 bytes a record.
//
// The block (at most dict_block_max bytes) is short enough for every
// position to fit an entry. The rest of the input, if any, goes through
// encode_fast_block as without a dictionary, its matches inside their
// blocks (the driver clears the table into that block encoder's form before
// each of those blocks).

namespace {

// Bytes of the dictionary's last `reach` bytes followed by the input.
struct joined_view {
    const uint8_t *dict;  // the first reachable dictionary byte
    uint64_t reach;
    const uint8_t *src;

    uint8_t at(uint64_t v) const { return v < reach ? dict[v] : src[v - reach]; }
    uint32_t load4(uint64_t v) const {
        if (v + 4 <= reach) return load32(dict + v);
        if (v >= reach) return load32(src + (v - reach));
        return static_cast<uint32_t>(at(v)) | static_cast<uint32_t>(at(v + 1)) << 8 |
               static_cast<uint32_t>(at(v + 2)) << 16 | static_cast<uint32_t>(at(v + 3)) << 24;
    }
};

// Writes `count` >= 1 pending literals lit[0..count) behind the stream so
// far (op == start: none yet; else its last instruction is a match with
// T = 0) and returns the new end.
uint8_t *put_literals(uint8_t *op, const uint8_t *start, const uint8_t *lit, uint64_t count) {
    if (op == start && count <= initial_run_max) {
        op = rux::put_initial_run_header(op, count);
    } else if (op != start && count <= rux::trailing_max) {
        rux::set_trailing(op, count);
    } else {
        op = put_run_header(op, count);
    }
    std::memcpy(op, lit, static_cast<size_t>(count));
    return op + count;
}

constexpr uint64_t dict_ways = 8;
constexpr int bucket_bits = 11;
constexpr uint64_t dict_buckets = uint64_t{1} << bucket_bits;
constexpr uint64_t bucket_bytes = dict_ways * sizeof(uint16_t);
static_assert(dict_buckets * bucket_bytes == dict_bytes, "the buckets fill the work area's table");

// The byte offset in the table of the bucket of the three bytes that four
// bytes v start with.
inline uint64_t bucket_at(uint32_t v) {
    return bucket_bytes * (((v & 0xFFFFFF) * hash_multiplier) >> (32 - bucket_bits));
}

// Adds position pos at the front of the bucket at table + at, dropping its
// oldest position.
inline void bucket_add(uint8_t *table, uint64_t at, uint64_t pos) {
    uint8_t *const bucket = table + at;
    std::memmove(bucket + sizeof(uint16_t), bucket, bucket_bytes - sizeof(uint16_t));
    store16(bucket, static_cast<uint16_t>(pos));
}

// Seeds the table at `table` from the dictionary's last `reach` bytes
// (dict_end - reach .. dict_end) as if every entry were 0 and then each
// position whose four bytes lie in them were added to its bucket, in order:
// each bucket ends up with its latest dict_ways positions, latest first, and
// zeros after them. So the positions are taken from the last one back, each
// put at its bucket's first free place until the bucket is full, which
// costs a store a position where adding each in order moves whole buckets.
void seed_table(uint8_t *table, const uint8_t *dict_end, uint64_t reach) {
    const uint8_t *const first = dict_end - reach;
    std::memset(table, 0, dict_bytes);
    uint8_t filled[dict_buckets] = {};
    static_assert(dict_ways <= UINT8_MAX);
    for (uint64_t v = reach < 4 ? 0 : reach - 3; v-- > 0;) {
        const uint64_t at = bucket_at(load32(first + v));
        uint8_t &count = filled[at / bucket_bytes];
        if (count == dict_ways) continue;
        store16(table + at + 2 * count, static_cast<uint16_t>(v));
        ++count;
    }
}

// The count of bytes, from 4 on, in which the joined bytes from candidate c
// agree with src[i..len), given that their first four do (c < reach + i).
inline uint64_t match_length(const joined_view &view, uint64_t c, const uint8_t *src, uint64_t i,
                             uint64_t len) {
    uint64_t n = 4;
    // Eight bytes at a time while both sides lie in one buffer each.
    while (i + n + 8 <= len) {
        const uint64_t from = c + n;
        const uint8_t *q;
        if (from + 8 <= view.reach)
            q = view.dict + from;
        else if (from >= view.reach)
            q = src + (from - view.reach);
        else
            break;
        const uint64_t x = load64(src + i + n) ^ load64(q);
        if (x != 0) return n + equal_bytes(x);
        n += 8;
    }
    while (i + n < len && view.at(c + n) == src[i + n]) ++n;
    return n;
}

// The length of the match for src[i..) among the candidates of its bucket
// (at `at`) that saves the most stream bytes, as above; 0 if there is none.
// *from receives its start.
inline uint64_t best_match(const uint8_t *table, uint64_t at, const joined_view &view,
                           const uint8_t *src, uint64_t i, uint64_t len, uint64_t *from) {
    const uint32_t v = load32(src + i);
    const uint64_t here = view.reach + i;
    uint64_t best = 0;
    int64_t best_gain = 0;
    for (uint64_t k = 0; k < dict_ways; ++k) {
        const uint64_t c = load16(table + at + 2 * k);
        const uint64_t dist = here - c;
        if (dist > RUX_FAR_MAX_DISTANCE) continue;
        const uint32_t w = view.load4(c);
        if (((w ^ v) & 0xFFFFFF) != 0) continue;
        uint64_t n = 3;
        if (w == v) {
            n = match_length(view, c, src, i, len);
        } else if (dist > RUX_NEAR_MAX_DISTANCE) {
            continue;
        }
        const int64_t gain = static_cast<int64_t>(n) -
                             static_cast<int64_t>(rux::match_size(n, dist, 0));
        if (best == 0 || gain > best_gain) {
            best = n;
            best_gain = gain;
            *from = c;
        }
    }
    return best;
}

// Encodes src[0..len) behind the dictionary as above, writing at out (the
// stream's start), over a table already seeded from the dictionary; returns
// the count of input bytes at its end that it left unwritten (at least 1
// unless it ends with a match); *produced receives the stream bytes written.
uint64_t encode_fast_dict_block(const uint8_t *dict_end, uint64_t reach, const uint8_t *src,
                                uint64_t len, uint8_t *out, uint64_t *produced, uint8_t *table) {
    const joined_view view{dict_end - reach, reach, src};
    uint8_t *op = out;
    uint64_t lit = 0;  // first pending literal
    // Every match has at least one literal before it in the stream: a first
    // byte of 18 or more is an initial literal run.
    uint64_t i = 1;
    while (i + 4 <= len) {
        const uint64_t at = bucket_at(load32(src + i));
        uint64_t from = 0;
        uint64_t n = best_match(table, at, view, src, i, len, &from);
        bucket_add(table, at, reach + i);
        if (n == 0) {
            i += 1 + (i - lit) / 32;
            continue;
        }
        // One position on, a match longer by two or more bytes is taken
        // instead (looking two or three positions on as well made the JSON
        // records' streams longer).
        if (i + 5 <= len) {
            const uint64_t at2 = bucket_at(load32(src + i + 1));
            uint64_t from2 = 0;
            const uint64_t n2 = best_match(table, at2, view, src, i + 1, len, &from2);
            if (n2 > n + 1) {
                bucket_add(table, at2, reach + i + 1);
                ++i;
                n = n2;
                from = from2;
            }
        }
        if (i != lit) op = put_literals(op, out, src + lit, i - lit);
        op = rux::put_match(op, n, reach + i - from, 0);
        i += n;
        lit = i;
    }
    *produced = static_cast<uint64_t>(op - out);
    return len - lit;
}

// The reachable part of a dictionary: its last RUX_FAR_MAX_DISTANCE bytes at
// most.
uint64_t reach_of(uint64_t dict_len) {
    constexpr uint64_t max_reach = RUX_FAR_MAX_DISTANCE;
    return dict_len < max_reach ? dict_len : max_reach;
}

// The longest first block. The bucket search costs many times what the block
// encoder's probes cost and pays on short inputs, whose matches come from
// the dictionary; a long input goes on through encode_fast_block. 1 MiB of
// text behind 16 KiB of it, pinned core, three runs each, with 32 candidates
// a bucket (eight cost less): 635 MB/s before the buckets, 640 with 2048
// here, 615 with 4096, 560 with 8192; the stream is as long within 0.05%
// with each.
constexpr uint64_t dict_block_max = 4096;

// The length of the first block, encoded behind the dictionary: at most
// dict_block_max, and every position in it fits a 16-bit entry.
uint64_t first_block_len(uint64_t reach, uint64_t src_len) {
    const uint64_t room_left = UINT16_MAX + 1 - reach;
    const uint64_t limit = room_left < dict_block_max ? room_left : dict_block_max;
    return src_len < limit ? src_len : limit;
}

// Encodes src behind a dictionary whose reachable bytes end at dict_end,
// with `table` (the work area's first 32768 bytes) seeded from them: the
// first block behind the dictionary, then the rest as without one.
void encode_behind(const uint8_t *dict_end, uint64_t reach, const uint8_t *src, uint64_t src_len,
                   uint8_t *dst, uint64_t *dst_len, uint8_t *table) {
    const uint64_t first = first_block_len(reach, src_len);
    uint8_t *op = dst;
    uint64_t carried = encode_fast_dict_block(dict_end, reach, src, first, op, dst_len, table);
    op += *dst_len;
    carried = encode_blocks(src + first, src_len - first, carried, op, dst_len,
                            reinterpret_cast<uint16_t *>(table));
    if (carried != 0) op = put_literals(op, dst, src + src_len - carried, carried);
    op = rux::put_end_marker(op);
    *dst_len = static_cast<uint64_t>(op - dst);
}

// First blocks with at most this many probe positions take from a prepared
// table only the buckets that their probes can read (16 bytes each, so up
// to half the table); longer ones copy the whole table.
constexpr uint64_t selective_copy_max = 1024;

}  // namespace

extern "C" rux_status rux_encode_fast_dict(const uint8_t *dict, uint64_t dict_len,
                                           const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                           uint64_t *dst_len, void *work) {
    if (dict_len == 0) return rux_encode_fast(src, src_len, dst, dst_len, work);
    const uint64_t reach = reach_of(dict_len);
    uint8_t *const table = static_cast<uint8_t *>(work);
    seed_table(table, dict + dict_len, reach);
    encode_behind(dict + dict_len, reach, src, src_len, dst, dst_len, table);
    return status_ok;
}

extern "C" void rux_fast_dict_prepare(rux_fast_dict *prepared, const uint8_t *dict,
                                      uint64_t dict_len) {
    const uint64_t reach = reach_of(dict_len);
    prepared->dict = reach != 0 ? dict + (dict_len - reach) : nullptr;
    prepared->reach = reach;
    static_assert(sizeof prepared->table == dict_bytes);
    if (reach != 0) seed_table(prepared->table, dict + dict_len, reach);
}

extern "C" rux_status rux_encode_fast_prepared(const rux_fast_dict *prepared, const uint8_t *src,
                                               uint64_t src_len, uint8_t *dst, uint64_t *dst_len,
                                               void *work) {
    const uint64_t reach = prepared->reach;
    if (reach == 0) return rux_encode_fast(src, src_len, dst, dst_len, work);
    uint8_t *const table = static_cast<uint8_t *>(work);
    // The first block's probes read only the buckets of its positions
    // 1 .. first - 4; all others may hold anything.
    const uint64_t first = first_block_len(reach, src_len);
    if (first <= selective_copy_max + 4) {
        for (uint64_t i = 1; i + 4 <= first; ++i) {
            const uint64_t at = bucket_at(load32(src + i));
            std::memcpy(table + at, prepared->table + at, bucket_bytes);
        }
    } else {
        std::memcpy(table, prepared->table, dict_bytes);
    }
    const uint8_t *const dict_end = prepared->dict + reach;
    encode_behind(dict_end, reach, src, src_len, dst, dst_len, table);
    return status_ok;
}
