// The best encoder's window dictionary, driven directly: hash values, the
// search near the end of the input, the window boundary, the chain limit and
// the best_len_at early stop, and a brute-force check of every reported match
// on data whose matches cross the ring's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "rux.h"
#include "window_dict.h"

namespace {

using rux::window_dict;

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// A prefix of a de Bruijn sequence over all 256 byte values: no two-byte
// string occurs twice in its 65536 bytes. The values are shuffled by a
// fixed permutation so that the data does not start with a run.
std::vector<uint8_t> unique_pairs(size_t n) {
    std::vector<uint8_t> seq;
    for (int a = 0; a < 256 && seq.size() < n; ++a) {
        seq.push_back(static_cast<uint8_t>(a));
        for (int b = a + 1; b < 256; ++b) {
            seq.push_back(static_cast<uint8_t>(a));
            seq.push_back(static_cast<uint8_t>(b));
        }
    }
    std::array<uint8_t, 256> perm;
    for (int i = 0; i < 256; ++i) perm[i] = static_cast<uint8_t>(i);
    std::shuffle(perm.begin(), perm.end(), std::mt19937(7));
    seq.resize(n);
    for (uint8_t &c : seq) c = perm[c];
    return seq;
}

struct Found {
    uint64_t len, dist, avail;
    int32_t cur_byte;
    std::array<uint64_t, rux::nearest_slots> nearest;
};

// Runs a dictionary over one input the way the encoder does: one find plus
// read_byte, or one skip step, per position.
class Driver {
public:
    // next_limit > 0 lets every search run ahead over the following positions' chains
    // ahead, as the encoder does.
    explicit Driver(std::vector<uint8_t> input, uint64_t next_limit = 0)
        : input_(std::move(input)), work_(RUX_BEST_WORK_SIZE, 0xA5) {
        state_.in_pos = input_.data();
        state_.in_end = input_.data() + input_.size();
        d_ = ::new (rux::window_dict_align(work_.data())) window_dict;
        d_->enc = &state_;
        window_dict_init(*d_);
        d_->next_limit = next_limit;
    }

    // Searches the current position and steps past it.
    Found find(uint64_t chain_limit = 2048) {
        d_->chain_limit = chain_limit;
        d_->match_len = 1;
        d_->match_dist = 0;
        window_dict_find(*d_);
        Found f{d_->match_len, d_->match_dist, d_->avail, d_->cur_byte, {}};
        for (uint64_t i = 0; i < rux::nearest_slots; ++i)
            f.nearest[i] = window_dict_nearest_dist(*d_, i);
        window_dict_read_byte(*d_);
        ++pos_;
        return f;
    }

    void skip(uint64_t n) {
        window_dict_skip(*d_, n);
        pos_ += n;
    }

    // Finds at every position before p.
    void find_up_to(uint64_t p, uint64_t chain_limit = 2048) {
        while (pos_ < p) find(chain_limit);
    }

    uint64_t pos() const { return pos_; }

    // Positions still in the window by the buckets' live counts: every
    // position enters once and leaves once, 49151 steps later.
    uint64_t live_entries() const {
        uint64_t sum = 0;
        for (uint16_t c : d_->chain_count) sum += c;
        return sum;
    }

private:
    std::vector<uint8_t> input_;
    std::vector<uint8_t> work_;
    rux::encode_best_state state_{};
    window_dict *d_;
    uint64_t pos_ = 0;
};

TEST(WindowDict, HashValues) {
    struct Case {
        uint8_t b0, b1, b2;
        uint32_t hash;
    };
    const Case cases[] = {{0x61, 0x62, 0x63, 14863}, {0xFF, 0xFF, 0xFF, 3148}, {0, 0, 0, 0}};
    std::vector<uint8_t> work(RUX_BEST_WORK_SIZE);
    window_dict &d = *::new (rux::window_dict_align(work.data())) window_dict;
    for (const Case &c : cases) {
        d.ring[100] = c.b0;
        d.ring[101] = c.b1;
        d.ring[102] = c.b2;
        EXPECT_EQ(rux::hash3(d, 100), c.hash) << int(c.b0) << " " << int(c.b1) << " " << int(c.b2);
    }
    d.ring[7] = 0x61;
    d.ring[8] = 0x62;
    EXPECT_EQ(rux::pair_key(d, 7), 25185u);

    // The search compares from byte 3 on because equal first two bytes and
    // equal hashes imply an equal third byte.
    for (int b0 = 0; b0 < 256; ++b0) {
        for (int b1 = 0; b1 < 256; ++b1) {
            std::array<bool, rux::hash_buckets> seen{};
            for (int b2 = 0; b2 < 256; ++b2) {
                d.ring[0] = static_cast<uint8_t>(b0);
                d.ring[1] = static_cast<uint8_t>(b1);
                d.ring[2] = static_cast<uint8_t>(b2);
                uint32_t h = rux::hash3(d, 0);
                ASSERT_FALSE(seen[h]) << b0 << " " << b1 << " " << b2;
                seen[h] = true;
            }
        }
    }
}

// Few bytes left: nothing to search (avail 0 or 1), or the pair table alone
// (avail 2), even when the zero slot behind the data puts the position into
// the bucket of an earlier "A B 0".
TEST(WindowDict, SearchNearTheEnd) {
    struct Case {
        const char *name;
        std::vector<uint8_t> input;
        uint64_t pos;
        uint64_t avail, len, dist;
        int32_t cur_byte;
    };
    const Case cases[] = {
        {"empty input", {}, 0, 0, 1, 0, -1},
        {"one byte", {0x41}, 0, 1, 1, 0, 0x41},
        {"past one byte", {0x41}, 1, 0, 1, 0, -1},
        {"two bytes left, pair seen", {'A', 'B', 0, 'A', 'B'}, 3, 2, 2, 3, 'A'},
        {"one byte left, pair seen", {'A', 'B', 0, 'A', 'B'}, 4, 1, 1, 0, 'B'},
        {"two bytes left, pair unseen", {'A', 'B', 'C', 'D'}, 2, 2, 1, 0, 'C'},
        {"three bytes left", {'A', 'B', 0, 'A', 'B', 0}, 3, 3, 3, 3, 'A'},
    };
    for (const Case &c : cases) {
        Driver drv(c.input);
        drv.find_up_to(c.pos);
        Found f = drv.find();
        EXPECT_EQ(f.avail, c.avail) << c.name;
        EXPECT_EQ(f.len, c.len) << c.name;
        EXPECT_EQ(f.dist, c.dist) << c.name;
        EXPECT_EQ(f.cur_byte, c.cur_byte) << c.name;
    }
}

// A copy 49151 bytes back is still found (the oldest position leaves after
// the search); one 49152 bytes back has left the window, chain and pair
// table alike.
TEST(WindowDict, WindowBoundary) {
    struct Case {
        uint64_t distance, len, dist;
    };
    const Case cases[] = {{49150, 16, 49150}, {49151, 16, 49151}, {49152, 1, 0}};
    for (const Case &c : cases) {
        std::vector<uint8_t> in = unique_pairs(c.distance);
        in.insert(in.end(), in.begin(), in.begin() + 16);
        Driver drv(in);
        drv.skip(c.distance);
        Found f = drv.find();
        EXPECT_EQ(f.len, c.len) << c.distance;
        EXPECT_EQ(f.dist, c.dist) << c.distance;
        EXPECT_EQ(drv.live_entries(), std::min<uint64_t>(drv.pos(), rux::window_size));
    }
}

TEST(WindowDict, TiesGoToTheNearest) {
    struct Case {
        const char *name;
        std::string far_copy, near_copy, target;
        uint64_t len, dist;
    };
    const Case cases[] = {
        {"equal lengths", "QRSTUVWX", "QRSTUVWX", "QRSTUVWX", 8, 10},
        {"far copy longer", "QRSTUVWXY", "QRSTUVWX", "QRSTUVWXY", 9, 500},
    };
    std::mt19937 rng(3);
    for (const Case &c : cases) {
        // The far copy 500 bytes, the near copy 10 bytes before the target,
        // which ends the input; the filler has no letters.
        std::vector<uint8_t> in(500 + c.target.size());
        for (uint8_t &b : in) b = static_cast<uint8_t>(0x80 | rng());
        std::copy(c.far_copy.begin(), c.far_copy.end(), in.begin());
        std::copy(c.near_copy.begin(), c.near_copy.end(), in.begin() + 490);
        std::copy(c.target.begin(), c.target.end(), in.begin() + 500);
        Driver drv(in);
        drv.find_up_to(500);
        Found f = drv.find();
        EXPECT_EQ(f.len, c.len) << c.name;
        EXPECT_EQ(f.dist, c.dist) << c.name;
    }
}

TEST(WindowDict, ChainLimitAndEarlyStop) {
    // Newest first: "abcY" at distance 4 (3 bytes), then "abcX" at 8 (4 bytes).
    struct LimitCase {
        uint64_t limit, len, dist;
    };
    for (const LimitCase &c : {LimitCase{1, 3, 4}, LimitCase{2, 4, 8}, LimitCase{0, 4, 8}}) {
        Driver drv(bytes("abcXabcYabcX"));
        drv.find_up_to(8, 0);
        Found f = drv.find(c.limit);
        EXPECT_EQ(f.len, c.len) << "limit " << c.limit;
        EXPECT_EQ(f.dist, c.dist) << "limit " << c.limit;
    }

    // "abcdefgR" at 12 finds only "abcQ" when searched with one candidate, so
    // its best_len_at is 3; the search at 20 then stops right after it (7 > 3)
    // and never reaches the longer "abcdefgh" at 0. Searched in full, or
    // inserted unsearched, it does not stop the walk.
    struct StopCase {
        const char *name;
        uint64_t limit_at_12;
        bool skip_12;
        uint64_t len, dist;
    };
    const StopCase stops[] = {
        {"one candidate at 12", 1, false, 7, 8},
        {"all candidates at 12", 0, false, 8, 20},
        {"12 unsearched", 0, true, 8, 20},
    };
    for (const StopCase &c : stops) {
        Driver drv(bytes("abcdefghabcQabcdefgRabcdefgh"));
        drv.find_up_to(12, 0);
        if (c.skip_12)
            drv.skip(1);
        else
            drv.find(c.limit_at_12);
        drv.find_up_to(20, 0);
        Found f = drv.find(0);
        EXPECT_EQ(f.len, c.len) << c.name;
        EXPECT_EQ(f.dist, c.dist) << c.name;
    }
}

// The nearest table's entry i names the first candidate, in search order, whose full
// comparison gave exactly i bytes. Newest first the chain at the target holds
// A (5 bytes), B (8), C (5, and passes the quick test at length 8), D.
TEST(WindowDict, NearestTableKeepsTheFirstCandidate) {
    const std::string d = "ABCDEFGHqX#", c = "ABCDErGHIs$", b = "ABCDEFGHqY%", a = "ABCDEz&";
    const std::string target = "ABCDEFGHIJ";
    const std::vector<uint8_t> in = bytes(d + c + b + a + target);
    const uint64_t t = in.size() - target.size();
    const uint64_t pos_b = d.size() + c.size(), pos_a = pos_b + b.size();
    Driver drv(in);
    drv.find_up_to(t);
    Found f = drv.find();
    EXPECT_EQ(f.len, 8u);
    EXPECT_EQ(f.dist, t - pos_b);
    EXPECT_EQ(f.nearest[5], t - pos_a);
    EXPECT_EQ(f.nearest[8], t - pos_b);
}

TEST(WindowDict, LongRunStopsAtTheLookAhead) {
    Driver drv(std::vector<uint8_t>(3000, 'A'));
    Found f0 = drv.find();
    EXPECT_EQ(f0.len, 1u);
    Found f1 = drv.find();
    EXPECT_EQ(f1.len, 2048u);
    EXPECT_EQ(f1.dist, 1u);
    EXPECT_EQ(f1.avail, 2048u);
}

// Common prefix of in[p..] and in[p - d..], at most cap bytes.
uint64_t prefix(const std::vector<uint8_t> &in, uint64_t p, uint64_t d, uint64_t cap) {
    uint64_t i = 0;
    while (i < cap && in[p + i] == in[p - d + i]) ++i;
    return i;
}

// Checks one search result at position p against the input itself.
void check_against_input(const std::vector<uint8_t> &in, uint64_t p, const Found &f,
                         const std::string &where) {
    const uint64_t n = in.size();
    const uint64_t cap = std::min<uint64_t>(2048, n - p);
    ASSERT_EQ(f.avail, cap) << where;
    ASSERT_EQ(f.cur_byte, in[p]) << where;
    const uint64_t reach = std::min<uint64_t>(p, rux::window_size);
    if (cap < 2) {
        ASSERT_EQ(f.len, 1u) << where;
        return;
    }
    uint64_t nearest_pair = 0, any3 = 0;
    for (uint64_t d = 1; d <= reach && (nearest_pair == 0 || any3 == 0); ++d) {
        uint64_t l = prefix(in, p, d, std::min<uint64_t>(cap, 3));
        if (l >= 2 && nearest_pair == 0) nearest_pair = d;
        if (l >= 3 && any3 == 0) any3 = d;
    }
    if (nearest_pair == 0) {
        ASSERT_EQ(f.len, 1u) << where;
        ASSERT_EQ(f.dist, 0u) << where;
        return;
    }
    ASSERT_GE(f.len, 2u) << where;
    ASSERT_LE(f.dist, reach) << where;
    if (f.len == 2) {
        ASSERT_EQ(f.dist, nearest_pair) << where;
        // With the whole chain walked, a three-byte match would have been found.
        ASSERT_TRUE(cap < 3 || any3 == 0) << where;
    } else {
        ASSERT_EQ(prefix(in, p, f.dist, cap), f.len) << where;
        for (uint64_t d = 1; d < f.dist; ++d)
            ASSERT_LT(prefix(in, p, d, f.len), f.len) << where << " nearer copy at " << d;
    }
    ASSERT_EQ(f.nearest[2], nearest_pair) << where;
    for (uint64_t i = 3; i < rux::nearest_slots; ++i) {
        if (f.nearest[i] == 0) continue;
        ASSERT_LE(f.nearest[i], reach) << where;
        ASSERT_EQ(prefix(in, p, f.nearest[i], cap), i) << where << " nearest " << i;
    }
}

// Every reported match is real, as long as the input says (within the
// look-ahead), the nearest of its length, and found whenever a match of two
// or three bytes exists. The large inputs place copies across the ring's end
// (ring indexes 51199 and 102398), as source and as target, so comparisons
// run through the mirror; a few positions are inserted unsearched.
TEST(WindowDict, MatchesAgreeWithTheInput) {
    struct Copy {
        uint64_t to, from, len;
    };
    struct Case {
        const char *name;
        uint64_t size;
        int alphabet;  // 0: runs of random length
        std::vector<Copy> copies;
        uint64_t check_every;  // positions outside the ring-end windows
    };
    const Case cases[] = {
        {"four letters", 9000, 4, {{6000, 100, 2500}}, 1},
        {"runs", 6000, 0, {}, 1},
        {"wide alphabet", 9000, 200, {{3000, 10, 40}, {5000, 2990, 300}}, 1},
        {"across the ring end",
         110000,
         8,
         {{51100, 20000, 300},     // target crosses ring index 51199
          {60000, 51150, 200},     // source crosses it
          {102300, 70000, 3000},   // target crosses 102398, longer than the look-ahead
          {108000, 102390, 100}},  // source crosses it, distance 5610
         97},
    };
    std::mt19937_64 rng(12345);
    for (const Case &c : cases) {
        std::vector<uint8_t> in(c.size);
        if (c.alphabet == 0) {
            for (size_t i = 0; i < in.size();) {
                uint8_t v = static_cast<uint8_t>(rng() % 3);
                size_t run = 1 + rng() % 300;
                for (size_t k = 0; k < run && i < in.size(); ++k) in[i++] = v;
            }
            // Zeros at the end agree with the zero slots behind the data,
            // which a comparison must not count.
            std::fill(in.end() - 200, in.end(), 0);
        } else {
            for (uint8_t &b : in) b = static_cast<uint8_t>('a' + rng() % c.alphabet);
        }
        for (const Copy &cp : c.copies)
            std::copy(in.begin() + cp.from, in.begin() + cp.from + cp.len, in.begin() + cp.to);

        auto checked = [&](uint64_t p) {
            if (p % c.check_every == 0) return true;
            for (uint64_t edge : {51199u, 102398u})
                if (p + 300 > edge && p < edge + 60) return true;
            for (const Copy &cp : c.copies)
                if (p + 3 > cp.to && p < cp.to + 3) return true;
            return false;
        };
        Driver drv(in);
        while (drv.pos() < in.size()) {
            const uint64_t p = drv.pos();
            if (rng() % 50 == 0 && !checked(p + 1)) {
                drv.skip(1 + rng() % 20);
                continue;
            }
            Found f = drv.find(0);
            if (checked(p)) {
                check_against_input(in, p, f, std::string(c.name) + " at " + std::to_string(p));
                if (HasFatalFailure()) return;
            }
        }
        Found end = drv.find();
        EXPECT_EQ(end.cur_byte, -1) << c.name;
        EXPECT_EQ(end.avail, 0u) << c.name;
        EXPECT_EQ(drv.live_entries(), std::min<uint64_t>(in.size() + 1, rux::window_size))
            << c.name;
    }
}

}  // namespace

// Searching the next positions' chains ahead changes nothing that a search
// reports, whichever limit the search then uses (the full one, the quarter,
// or another one, for which the search ahead is redone) and however searches
// and unsearched steps alternate.
TEST(WindowDict, SearchAheadGivesTheSameResults) {
    std::mt19937 rng(11);
    std::vector<uint8_t> input;
    while (input.size() < 130000) {
        // Short words over a small alphabet with repeats from far back:
        // long chains, matches across the ring's end and at the window edge.
        if (input.size() > 60000 && rng() % 8 == 0) {
            const size_t from = input.size() - 40000 - rng() % 9152;
            const size_t len = 20 + rng() % 3000;
            for (size_t i = 0; i < len; ++i) input.push_back(input[from + i]);
        } else {
            const size_t len = 1 + rng() % 6;
            for (size_t i = 0; i < len; ++i) input.push_back(static_cast<uint8_t>('a' + rng() % 4));
            input.push_back(' ');
        }
    }
    Driver plain(input), ahead(input, 2048);
    std::mt19937 steps(5);
    while (plain.pos() < input.size() + 2) {
        const uint32_t r = steps() % 100;
        if (r < 12) {
            const uint64_t n = 1 + steps() % 4;
            plain.skip(n);
            ahead.skip(n);
            continue;
        }
        const uint64_t limit = r < 60 ? 2048 : r < 95 ? 512 : 100;
        const Found a = plain.find(limit);
        const Found b = ahead.find(limit);
        ASSERT_EQ(a.len, b.len) << "at " << plain.pos();
        ASSERT_EQ(a.dist, b.dist) << "at " << plain.pos();
        ASSERT_EQ(a.cur_byte, b.cur_byte);
        ASSERT_EQ(a.nearest, b.nearest) << "at " << plain.pos();
    }
}

namespace {

// The search written out plainly, over the input rather than the ring: the
// candidates are the earlier positions of the window (at most 49151 back) in
// the position's hash bucket, newest first, up to the chain limit; a candidate
// is examined when its bytes m - 1 and m and its first two bytes agree with
// the searched position's. Bytes past the input read as 0, as the ring holds
// them.
class Model {
public:
    explicit Model(std::vector<uint8_t> input)
        : in_(std::move(input)),
          best_len_(in_.size()),
          bucket_(rux::hash_buckets),
          last_(rux::pair_keys, no_entry) {}

    // Searches position p; positions are searched in order, each once.
    Found find(uint64_t p, uint64_t chain_limit) {
        Found f = search(p, chain_limit);
        bucket_[hash(p)].push_back(p);
        last_[at(p) | at(p + 1) << 8] = p;
        return f;
    }

private:
    static constexpr uint64_t no_entry = ~uint64_t{0};

    Found search(uint64_t p, uint64_t chain_limit) {
        Found f{1, 0, std::min<uint64_t>(rux::lookahead_size, in_.size() - p), 0, {}};
        const uint64_t avail = f.avail;
        best_len_[p] = rux::unsearched_len;
        if (avail <= 1) return f;
        best_len_[p] = 1;
        const uint64_t from = p > rux::window_size ? p - rux::window_size : 0;
        const uint64_t cand = last_[at(p) | at(p + 1) << 8];
        if (cand == no_entry || cand < from) return f;
        f.nearest[2] = p - cand;
        uint64_t m = 2, best = cand;
        if (avail >= 3) {
            const std::vector<uint64_t> &chain = bucket_[hash(p)];
            uint64_t left = chain_limit;
            for (size_t n = chain.size(); n-- > 0 && chain[n] >= from && left > 0; --left) {
                const uint64_t q = chain[n];
                if (at(q + m - 1) != at(p + m - 1) || at(q + m) != at(p + m)) continue;
                if (at(q) != at(p) || at(q + 1) != at(p + 1)) continue;
                uint64_t i = 0;
                while (i < avail && at(q + i) == at(p + i)) ++i;
                if (i < rux::nearest_slots && f.nearest[i] == 0) f.nearest[i] = p - q;
                if (i > m) {
                    m = i;
                    best = q;
                    if (i == avail || i >= rux::stop_len || i > best_len_[q]) break;
                }
            }
        }
        f.len = m;
        f.dist = p - best;
        best_len_[p] = m;
        return f;
    }

    uint8_t at(uint64_t i) const { return i < in_.size() ? in_[i] : 0; }
    uint32_t hash(uint64_t q) const {
        const uint64_t k = ((uint64_t{at(q)} << 5 ^ at(q + 1)) << 5) ^ at(q + 2);
        return static_cast<uint32_t>((k * 40799) >> 5) & (rux::hash_buckets - 1);
    }

    std::vector<uint8_t> in_;
    std::vector<uint64_t> best_len_;             // match length found at each position
    std::vector<std::vector<uint64_t>> bucket_;  // positions by hash, oldest first
    std::vector<uint64_t> last_;                 // newest position by first two bytes
};

}  // namespace

// Every search agrees with the plain one on inputs whose candidates agree at
// bytes m - 1 and m by chance often (16-bit samples of a few small values,
// where the tight loops switch to their stricter test) or seldom (words), with
// and without the search ahead, at the full and the quarter chain limit.
TEST(WindowDict, SearchesAgreeWithThePlainSearch) {
    std::mt19937 rng(3);
    std::vector<uint8_t> samples;
    while (samples.size() < 60000) {
        if (rng() % 64 == 0) {
            for (int i = 0; i < 40; ++i) samples.push_back(0);
        }
        samples.push_back(static_cast<uint8_t>(rng() % 6));
        samples.push_back(0);
    }
    std::vector<uint8_t> words;
    while (words.size() < 60000) {
        const size_t len = 1 + rng() % 5;
        for (size_t i = 0; i < len; ++i) words.push_back(static_cast<uint8_t>('a' + rng() % 5));
        words.push_back(' ');
    }
    for (const std::vector<uint8_t> *in : {&samples, &words}) {
        for (const uint64_t limit : {uint64_t{2048}, uint64_t{512}}) {
            Model model(*in);
            Driver plain(*in), ahead(*in, 2048);
            for (uint64_t p = 0; p < in->size(); ++p) {
                const Found want = model.find(p, limit);
                const Found a = plain.find(limit);
                const Found b = ahead.find(limit);
                ASSERT_EQ(a.len, want.len) << "at " << p << " limit " << limit;
                ASSERT_EQ(a.dist, want.dist) << "at " << p;
                ASSERT_EQ(a.nearest, want.nearest) << "at " << p;
                ASSERT_EQ(b.len, want.len) << "at " << p;
                ASSERT_EQ(b.dist, want.dist) << "at " << p;
                ASSERT_EQ(b.nearest, want.nearest) << "at " << p;
            }
        }
    }
}
