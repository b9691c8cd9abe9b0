// The best encoder: exact streams for small inputs, the instruction choices
// of the parse (three-byte matches, the trade for a nearer match), a stream
// walker that checks the structural rules of every output, round trips on
// varied data and tuning values, and independence from the work area.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "reference_decoder.h"
#include "level_tuning.h"
#include "rux.h"
#include "window_dict.h"

namespace {

struct Tuning {
    int32_t lazy_steps = RUX_BEST_LAZY_STEPS;
    uint64_t chain_cut_len = RUX_BEST_CHAIN_CUT_LEN;
    uint64_t lazy_len_limit = RUX_BEST_LAZY_LEN_LIMIT;
    uint64_t chain_limit = RUX_BEST_CHAIN_LIMIT;
    int32_t flags = RUX_BEST_FLAGS;
};

std::string describe(const Tuning &t) {
    return "lazy " + std::to_string(t.lazy_steps) + " cut " + std::to_string(t.chain_cut_len) +
           " lazy limit " + std::to_string(t.lazy_len_limit) + " chain " +
           std::to_string(t.chain_limit) + " flags " + std::to_string(t.flags);
}

// Encodes with the input and the output (of exactly the bound's size) each
// ending right before an unreadable page, so that any read past the input or
// write past the bound faults.
std::vector<uint8_t> encode(const std::vector<uint8_t> &in, const Tuning &t, uint8_t *work) {
    GuardedBuffer src(in.data(), in.size());
    GuardedBuffer dst(rux_output_bound(in.size()));
    uint64_t len = 0;
    EXPECT_EQ(rux_encode_best(src.data(), in.size(), dst.data(), &len, work, t.lazy_steps,
                              t.chain_cut_len, t.lazy_len_limit, t.chain_limit, t.flags),
              status_ok);
    EXPECT_LE(len, dst.size());
    return {dst.data(), dst.data() + std::min<uint64_t>(len, dst.size())};
}

std::vector<uint8_t> encode(const std::vector<uint8_t> &in, const Tuning &t = {}) {
    GuardedBuffer work(RUX_BEST_WORK_SIZE);
    return encode(in, t, work.data());
}

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------------------
// Stream walker: decodes a stream while checking the rules that every output
// of the best encoder follows, beyond what the format itself demands.

enum class Kind { initial_run, run, tiny2, tiny3, near_match, mid, far };

struct Instr {
    Kind kind;
    uint64_t len;      // literals of a run, bytes of a match
    uint64_t dist;     // 0 for runs
    uint64_t out_pos;  // output position where the instruction starts
};

struct Walk {
    std::string error;  // empty when every rule holds
    std::vector<Instr> instrs;
    std::vector<uint8_t> out;
};

// The kind the encoder must choose for a match behind lits literals.
Kind expected_kind(uint64_t len, uint64_t dist, uint64_t lits) {
    if (len == 2) return Kind::tiny2;
    if (len <= 8 && dist <= 2048) return Kind::near_match;
    if (len == 3 && dist <= 3072 && lits >= 4) return Kind::tiny3;
    if (dist <= 16384) return Kind::mid;
    return Kind::far;
}

// Checks the rules on the instructions of the shared lister.
// far_three_byte_after_run: whether a three-byte match farther than 3072
// may follow a run; the parse never takes one, but with more than two
// look-ahead steps a pending match cut to three bytes can be one.
Walk walk_stream(const std::vector<uint8_t> &s, bool far_three_byte_after_run = false) {
    using rux_test::InstructionKind;
    Walk w;
    rux_test::Listing listing = rux_test::list_instructions(s);
    w.out = std::move(listing.out);
    uint64_t pos = 0;
    auto fail = [&](const std::string &what) {
        w.error = what + " at stream byte " + std::to_string(pos);
        return w;
    };
    if (s.empty()) return fail("empty stream");
    uint64_t lits = 0;  // literals written directly before the next instruction
    bool first = true;
    for (const rux_test::Instruction &x : listing.instructions) {
        pos = x.stream_pos;
        switch (x.kind) {
        case InstructionKind::initial_run:
            w.instrs.push_back({Kind::initial_run, x.length, 0, 0});
            lits = x.length;
            first = false;
            continue;
        case InstructionKind::run:
            if (first && x.length <= 238)
                return fail("opening run of " + std::to_string(x.length) + " not initial");
            w.instrs.push_back({Kind::run, x.length, 0, x.out_pos});
            lits = x.length;
            first = false;
            continue;
        case InstructionKind::end_marker:
            if (s.size() - pos != 3 || s[pos] != 0x11 || s[pos + 1] != 0 || s[pos + 2] != 0)
                return fail("end marker not 11 00 00");
            continue;
        default:
            break;
        }
        if (first) return fail("stream opens with a match");
        const Kind kind = x.kind == InstructionKind::tiny2   ? Kind::tiny2
                          : x.kind == InstructionKind::tiny3 ? Kind::tiny3
                          : x.kind == InstructionKind::near  ? Kind::near_match
                          : x.kind == InstructionKind::mid   ? Kind::mid
                                                             : Kind::far;
        const uint64_t len = x.length, dist = x.distance;
        if (len > 2048) return fail("match longer than 2048");
        if (kind != expected_kind(len, dist, lits)) return fail("match in the wrong kind");
        if (len == 3 && dist > 3072 && lits >= 4 && !far_three_byte_after_run)
            return fail("far three-byte match after a run");
        w.instrs.push_back({kind, len, dist, x.out_pos});
        lits = x.trailing;
        first = false;
    }
    pos = s.size();
    if (listing.status != status_ok)
        return fail("stream does not decode (status " + std::to_string(listing.status) + ")");
    return w;
}

// Decodes with the library's decoder and walks the stream; checks the size
// bound, the rules and that both give back the input.
void check_stream(const std::vector<uint8_t> &in, const std::vector<uint8_t> &stream,
                  const std::string &what, const Tuning &t = {}) {
    ASSERT_LE(stream.size(), rux_output_bound(in.size())) << what;
    Walk w = walk_stream(stream, t.lazy_steps > 2);
    ASSERT_EQ(w.error, "") << what;
    ASSERT_TRUE(w.out == in) << what << ": walker output differs";
    GuardedBuffer src(stream.data(), stream.size());
    GuardedBuffer out(in.size());
    uint64_t out_len = in.size();
    ASSERT_EQ(rux_decode_checked(src.data(), stream.size(), out.data(), &out_len), status_ok)
        << what;
    ASSERT_EQ(out_len, in.size()) << what;
    if (!in.empty()) {
        ASSERT_EQ(std::memcmp(out.data(), in.data(), in.size()), 0) << what;
    }
}

// ---------------------------------------------------------------------------
// Inputs.

// A prefix of a de Bruijn sequence over the values base..base+k-1 (in a
// fixed shuffled order): no two-byte string occurs twice in it, so it holds
// no match at all.
std::vector<uint8_t> unique_pairs(size_t n, int k = 256, int base = 0) {
    std::vector<int> perm(k);
    for (int i = 0; i < k; ++i) perm[i] = base + i;
    std::shuffle(perm.begin(), perm.end(), std::mt19937(11));
    std::vector<uint8_t> seq;
    for (int a = 0; a < k && seq.size() < n; ++a) {
        seq.push_back(static_cast<uint8_t>(perm[a]));
        for (int b = a + 1; b < k; ++b) {
            seq.push_back(static_cast<uint8_t>(perm[a]));
            seq.push_back(static_cast<uint8_t>(perm[b]));
        }
    }
    seq.resize(n);
    return seq;
}

enum class Data { random, text, four_letters, zeros, runs, sparse_copies, period };

std::vector<uint8_t> make_data(Data kind, size_t n, uint64_t seed, size_t period = 0) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    switch (kind) {
    case Data::random:
        for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
        break;
    case Data::text: {
        static const char *const words[] = {"the",     "of",  "and",  "window", "match",
                                            "a",       "to",  "in",   "stream", "literal",
                                            "encoder", "is",  "that", "it",     "dictionary",
                                            "with",    "for", "as",   "was",    "on"};
        std::string s;
        while (s.size() < n) {
            s += words[rng() % 20];
            s += rng() % 9 == 0 ? ".\n" : " ";
            if (rng() % 50 == 0) s += std::to_string(rng() % 100000);
        }
        std::copy(s.begin(), s.begin() + static_cast<long>(n), v.begin());
        break;
    }
    case Data::four_letters:
        for (uint8_t &b : v) b = static_cast<uint8_t>("ACGT"[rng() % 4]);
        break;
    case Data::zeros:
        break;
    case Data::runs:
        for (size_t i = 0; i < n;) {
            uint8_t c = static_cast<uint8_t>(rng() % 4);
            size_t run = 1 + rng() % (rng() % 2 ? 6 : 3000);
            for (size_t k = 0; k < run && i < n; ++k) v[i++] = c;
        }
        break;
    case Data::sparse_copies:
        // Random bytes with short copies from all over the window: three-byte
        // matches near and far, far matches that a nearer copy can replace.
        for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
        for (size_t i = 64; i + 40 < n; i += 3 + rng() % 40) {
            size_t len = 2 + rng() % 12;
            size_t dist = 1 + rng() % std::min<size_t>(i, rng() % 2 ? 3100 : 49200);
            for (size_t k = 0; k < len; ++k) v[i + k] = v[i + k - dist];
            i += len;
        }
        break;
    case Data::period: {
        // One random block repeated, with a few changed bytes per copy.
        for (size_t i = 0; i < std::min(period, n); ++i) v[i] = static_cast<uint8_t>(rng());
        for (size_t i = period; i < n; ++i) v[i] = v[i - period];
        for (size_t i = period; i < n; i += 1 + rng() % 700) v[i] = static_cast<uint8_t>(rng());
        break;
    }
    }
    return v;
}

// ---------------------------------------------------------------------------

TEST(EncodeBest, ExactStreams) {
    std::string digits;
    for (int i = 0; i < 30; ++i) digits += "0123456789";
    std::vector<uint8_t> digits_stream = bytes("\x1B" + digits.substr(0, 10));
    for (uint8_t b : {0x20, 0x00, 0x02, 0x24, 0x00, 0x11, 0x00, 0x00}) digits_stream.push_back(b);

    auto counting = [](size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
        return v;
    };
    auto literals_only = [](std::vector<uint8_t> head, const std::vector<uint8_t> &lits) {
        head.insert(head.end(), lits.begin(), lits.end());
        for (uint8_t b : {0x11, 0x00, 0x00}) head.push_back(b);
        return head;
    };

    struct Case {
        const char *name;
        std::vector<uint8_t> in, stream;
    };
    const Case cases[] = {
        {"empty", {}, {0x11, 0x00, 0x00}},
        {"one byte", {0x41}, {0x12, 0x41, 0x11, 0x00, 0x00}},
        {"two bytes", {0x41, 0x42}, {0x13, 0x41, 0x42, 0x11, 0x00, 0x00}},
        {"abc four times",
         bytes("abcabcabcabc"),
         {0x14, 0x61, 0x62, 0x63, 0x27, 0x08, 0x00, 0x11, 0x00, 0x00}},
        {"3000 times A",
         std::vector<uint8_t>(3000, 0x41),
         {0x12, 0x41, 0x20, 0,    0,    0,    0,    0,    0,    0,    0xE6, 0x00,
          0x00, 0x20, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x11, 0x00, 0x00}},
        {"digits", bytes(digits), digits_stream},
        {"abcd xyz abcd",
         bytes("abcdabcdabcdabcdabcdxyzabcdabcdabcd"),
         {0x15, 0x61, 0x62, 0x63, 0x64, 0x2E, 0x0F, 0x00, 0x78, 0x79, 0x7A, 0x2A, 0x38, 0x00, 0x11,
          0x00, 0x00}},
        {"238 distinct", counting(238), literals_only({0xFF}, counting(238))},
        {"239 distinct", counting(239), literals_only({0x00, 0xDD}, counting(239))},
        {"256 distinct", counting(256), literals_only({0x00, 0xEE}, counting(256))},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode(c.in), c.stream) << c.name;
        check_stream(c.in, c.stream, c.name);
    }
}

// Inputs built from pieces: special bytes 0xC0 + i (put) for the strings
// meant to match, separators 0xF0.. (each used once) and filler taken from
// one sequence without repeated pairs over 0x00..0xBF. So only strings of
// special bytes can repeat, and each case's matches follow from its layout.
class Layout {
public:
    static std::vector<int> range(int first, int end) {
        std::vector<int> ids;
        for (int i = first; i < end; ++i) ids.push_back(i);
        return ids;
    }
    static std::vector<int> join(std::vector<int> a, const std::vector<int> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Appends the special bytes of ids; returns where they start.
    uint64_t put(const std::vector<int> &ids) {
        const uint64_t at = in_.size();
        for (int i : ids) in_.push_back(static_cast<uint8_t>(0xC0 + i));
        return at;
    }
    void sep() { in_.push_back(next_sep_++); }
    void filler(size_t n) {
        static const std::vector<uint8_t> source = unique_pairs(192 * 192, 192);
        if (used_ + n > source.size()) {
            ADD_FAILURE() << "filler used up";
            return;
        }
        in_.insert(in_.end(), source.begin() + static_cast<long>(used_),
                   source.begin() + static_cast<long>(used_ + n));
        used_ += n;
    }
    // The input, after checking that filler and separators repeat no pair.
    const std::vector<uint8_t> &input() const {
        std::vector<bool> seen(65536);
        for (size_t i = 0; i + 1 < in_.size(); ++i) {
            const unsigned key = in_[i] | in_[i + 1] << 8;
            EXPECT_FALSE(seen[key] && (in_[i] < 0xC0 || in_[i + 1] < 0xC0)) << "pair at " << i;
            seen[key] = true;
        }
        return in_;
    }

private:
    std::vector<uint8_t> in_;
    size_t used_ = 0;
    uint8_t next_sep_ = 0xF0;
};

struct Expected {
    uint64_t pos, len, dist;
};

// The first match that ends after output position p.
Instr first_match_from(const Walk &w, uint64_t p) {
    for (const Instr &i : w.instrs)
        if (i.kind != Kind::initial_run && i.kind != Kind::run && i.out_pos + i.len > p) return i;
    return {Kind::run, 0, 0, 0};
}

void expect_match(const Instr &m, const Expected &e, const std::string &what) {
    EXPECT_EQ(m.out_pos, e.pos) << what;
    EXPECT_EQ(m.len, e.len) << what;
    EXPECT_EQ(m.dist, e.dist) << what;
}

// x y filler y g x: y is written as a match, then the literals g, then x
// matches the input's first three bytes at 2049..3072 or beyond. Near, it is
// a tiny match right after a run of four literals and a mid match after two;
// far, it is a mid match after two literals and not taken after four.
TEST(EncodeBest, ThreeByteMatchKinds) {
    struct Case {
        const char *name;
        int literals;
        size_t filler;
        bool taken;
        Kind kind;
    };
    const Case cases[] = {
        {"near, after a run", 4, 2500, true, Kind::tiny3},
        {"near, after trailing literals", 2, 2500, true, Kind::mid},
        {"far, after a run", 4, 3500, false, Kind::mid},
        {"far, after trailing literals", 2, 3500, true, Kind::mid},
    };
    for (const Case &c : cases) {
        Layout l;
        l.put({0, 1, 2});
        l.put({3, 4, 5, 6});
        l.filler(c.filler);
        l.put({3, 4, 5, 6});
        l.put(Layout::range(7, 7 + c.literals));
        const uint64_t t = l.put({0, 1, 2});
        l.filler(30);
        const std::vector<uint8_t> &in = l.input();
        const std::vector<uint8_t> stream = encode(in);
        check_stream(in, stream, c.name);
        const Instr m = first_match_from(walk_stream(stream), t);
        if (!c.taken) {
            EXPECT_EQ(m.len, 0u) << c.name;
            continue;
        }
        EXPECT_EQ(m.kind, c.kind) << c.name;
        expect_match(m, {t, 3, t}, c.name);
    }
}

// s (len bytes) at 0, its first near_len bytes at near_dist before the end, s
// again at the end, far_dist after the first. With the nearer-match flag a far
// match becomes a shorter, nearer one where the rules allow it.
TEST(EncodeBest, TradesAFarMatchForANearerOne) {
    struct Case {
        const char *name;
        int len;
        uint64_t far_dist, near_dist;
        int near_len;
        Expected traded;  // with the flag; pos is ignored
    };
    const Case cases[] = {
        {"10 bytes far for 8 near", 10, 21020, 1009, 8, {0, 8, 1009}},
        {"4 bytes mid for 3 near", 4, 3000, 700, 3, {0, 3, 700}},
        {"6 bytes mid for 5 near", 6, 3000, 700, 5, {0, 5, 700}},
        {"9 bytes mid for 8 near", 9, 3000, 700, 8, {0, 8, 700}},
        {"near copy too far", 6, 3000, 2100, 5, {0, 6, 3000}},
        {"20 bytes far for 19 mid", 20, 30000, 5000, 19, {0, 19, 5000}},
        {"34 bytes far for 33 mid", 34, 30000, 5000, 33, {0, 33, 5000}},
        {"20 bytes mid stays", 20, 10000, 5000, 19, {0, 20, 10000}},
    };
    for (const Case &c : cases) {
        Layout l;
        const std::vector<int> s = Layout::range(0, c.len);
        l.put(s);
        l.filler(c.far_dist - c.near_dist - c.len - 1);
        l.sep();
        l.put(Layout::range(0, c.near_len));
        l.filler(c.near_dist - c.near_len - 1);
        l.sep();
        const uint64_t t = l.put(s);
        ASSERT_EQ(t, c.far_dist) << c.name;
        const std::vector<uint8_t> &in = l.input();
        for (int32_t flags : {int32_t{flag_nearer_match}, int32_t{0}}) {
            Tuning tuning;
            tuning.flags = flags;
            const std::vector<uint8_t> stream = encode(in, tuning);
            const std::string what = std::string(c.name) + ", flags " + std::to_string(flags);
            check_stream(in, stream, what);
            const Expected e = flags ? Expected{t, c.traded.len, c.traded.dist}
                                     : Expected{t, uint64_t(c.len), c.far_dist};
            expect_match(first_match_from(walk_stream(stream), t), e, what);
        }
    }
}

// The trade applies to a look-ahead match too, before it is weighed: at t + 1
// a far 10-byte match whose search saw 8 bytes at 600 becomes a near 8-byte
// one (l2 = 2, gain 1) and beats the pending near 6-byte match at t; left far
// (l2 = 4, gain 5) it does not.
TEST(EncodeBest, TradeAppliesToLookAheadMatches) {
    Layout l;
    const std::vector<int> s = Layout::range(0, 10);
    l.put(s);
    l.filler(20000);
    l.sep();
    const uint64_t w = l.put({30, 0, 1, 2, 3, 4, 25});
    l.sep();
    l.filler(300);
    l.sep();
    const uint64_t near8 = l.put(Layout::range(0, 8));
    l.filler(300);
    l.sep();
    const uint64_t t = l.put(Layout::join({30}, s));
    l.sep();
    l.filler(20);
    const std::vector<uint8_t> &in = l.input();
    struct Case {
        int32_t flags;
        Expected e;
    };
    for (const Case &c :
         {Case{flag_nearer_match, {t + 1, 8, t + 1 - near8}}, Case{0, {t, 6, t - w}}}) {
        Tuning tuning;
        tuning.flags = c.flags;
        const std::vector<uint8_t> stream = encode(in, tuning);
        check_stream(in, stream, describe(tuning));
        expect_match(first_match_from(walk_stream(stream), t), c.e, describe(tuning));
    }
}

// A pending match of 3 bytes at t (from a1) against one of k bytes at t + 1
// (from a2, nearer than a1), behind lit pending literals: the later match
// wins if k reaches 3 + lazy_min_gain = 3 + 1 + literal term + 2 (l2 - l1).
// The literal term adds 2 when lit <= 3 and lit + 1 > 3, 1 when lit <= 18
// and lit + 1 > 18. With a1 near, l1 = 2; with a1 at 2049..3072 behind three
// literals, l1 = 3 (a mid match; a tiny one needs four). With a2 beyond 2048
// (and a1 near) l2 = 3.
TEST(EncodeBest, LazyEvaluationWeighsSizesAndLiterals) {
    enum Where { near_a1, tiny3_range_a1, far_a2 };
    struct Case {
        int lit;
        int k;
        Where where;
        bool later_wins;
        Tuning tuning;
    };
    Tuning limit3, limit4, no_lazy;
    limit3.lazy_len_limit = 3;
    limit4.lazy_len_limit = 4;
    no_lazy.lazy_steps = 0;
    const Case cases[] = {
        {2, 4, near_a1, true, {}},         {3, 5, near_a1, false, {}},
        {3, 6, near_a1, true, {}},         {17, 4, near_a1, true, {}},
        {18, 4, near_a1, false, {}},       {18, 5, near_a1, true, {}},
        {100, 3, near_a1, false, {}},      {100, 4, near_a1, true, {}},
        {100, 4, near_a1, false, limit3},  {100, 4, near_a1, true, limit4},
        {100, 4, near_a1, false, no_lazy}, {3, 4, tiny3_range_a1, true, {}},
        {3, 3, tiny3_range_a1, false, {}}, {100, 5, far_a2, false, {}},
        {100, 6, far_a2, true, {}},
    };
    for (const Case &c : cases) {
        Layout l;
        const std::vector<int> z = Layout::range(40, 46);
        const std::vector<int> a1_piece = {1, 2, 3, 9};
        const std::vector<int> a2_piece = Layout::join(Layout::range(2, 2 + c.k), {10});
        l.put(z);
        l.sep();
        uint64_t a1, a2;
        if (c.where == far_a2) {
            a2 = l.put(a2_piece);
            l.sep();
            l.filler(2200);
            l.sep();
            a1 = l.put(a1_piece);
        } else {
            a1 = l.put(a1_piece);
            l.sep();
            l.filler(c.where == tiny3_range_a1 ? 2200 : 100);
            l.sep();
            a2 = l.put(a2_piece);
        }
        l.sep();
        l.filler(100);
        l.sep();
        if (c.lit <= 18) l.put(z);  // a match right before the literals
        l.filler(static_cast<size_t>(c.lit));
        const uint64_t t = l.put(Layout::range(1, 2 + c.k));
        l.sep();
        l.filler(30);
        const std::vector<uint8_t> &in = l.input();
        const std::vector<uint8_t> stream = encode(in, c.tuning);
        const std::string what = "lit " + std::to_string(c.lit) + " k " + std::to_string(c.k) +
                                 " case " + std::to_string(c.where) + ", " + describe(c.tuning);
        check_stream(in, stream, what);
        const Expected e = c.later_wins ? Expected{t + 1, uint64_t(c.k), t + 1 - a2}
                                        : Expected{t, 3, t - a1};
        expect_match(first_match_from(walk_stream(stream), t), e, what);
    }
}

// A two-byte match behind three trailing literals stays even if the next
// position has a nearer two-byte match: that one would follow four literals
// and cannot be written (l2 = 0).
TEST(EncodeBest, LazyEvaluationSkipsMatchesThatCannotBeWritten) {
    Layout l;
    const std::vector<int> z = Layout::range(40, 46);
    l.put(z);
    l.sep();
    const uint64_t a = l.put({1, 2, 9});
    l.sep();
    l.filler(100);
    l.sep();
    l.put({2, 3, 10});
    l.sep();
    l.filler(100);
    l.sep();
    l.put(z);
    l.filler(3);
    const uint64_t t = l.put({1, 2, 3});
    l.sep();
    l.filler(30);
    const std::vector<uint8_t> stream = encode(l.input());
    check_stream(l.input(), stream, "two-byte match");
    const Instr m = first_match_from(walk_stream(stream), t);
    EXPECT_EQ(m.kind, Kind::tiny2);
    expect_match(m, {t, 2, t - a}, "two-byte match");
}

// A pending 9-byte mid match at t against an m2-byte one at t + 2, behind one
// or two trailing literals: if the later one wins, the pending match is cut
// to a two-byte tiny match (l3 = 2). The gain is 2 + 2 (literal term when
// lit + 2 > 3), so 11 bytes win behind one literal and 13 behind two. A near
// pending match pays for one look-ahead step only and never sees t + 2.
TEST(EncodeBest, LazyEvaluationCutsThePendingMatch) {
    struct Case {
        int lit;
        int m2;
        bool cut;
        int32_t lazy_steps;
    };
    const Case cases[] = {
        {1, 11, true, 2}, {1, 10, false, 2}, {2, 13, true, 2}, {2, 12, false, 2}, {1, 11, false, 1},
    };
    for (const Case &c : cases) {
        Layout l;
        const std::vector<int> z = Layout::range(40, 46);
        const std::vector<int> b =
            Layout::join(Layout::range(3, 10), Layout::range(20, 20 + c.m2 - 7));
        l.put(z);
        l.sep();
        const uint64_t a = l.put(Layout::range(1, 10));
        l.sep();
        l.filler(100);
        l.sep();
        const uint64_t pb = l.put(b);
        l.sep();
        l.filler(100);
        l.sep();
        l.put(z);
        l.filler(static_cast<size_t>(c.lit));
        const uint64_t t = l.put(Layout::join({1, 2}, b));
        l.sep();
        l.filler(30);
        const std::vector<uint8_t> &in = l.input();
        Tuning tuning;
        tuning.lazy_steps = c.lazy_steps;
        const std::vector<uint8_t> stream = encode(in, tuning);
        const std::string what = "lit " + std::to_string(c.lit) + " m2 " + std::to_string(c.m2) +
                                 ", " + describe(tuning);
        check_stream(in, stream, what);
        const Walk w = walk_stream(stream);
        const Instr m = first_match_from(w, t);
        if (!c.cut) {
            expect_match(m, {t, 9, t - a}, what);
            continue;
        }
        EXPECT_EQ(m.kind, Kind::tiny2) << what;
        expect_match(m, {t, 2, t - a}, what);
        expect_match(first_match_from(w, t + 2), {t + 2, uint64_t(c.m2), t + 2 - pb}, what);
    }

    // With three look-ahead steps the cut match can be 3 bytes (near, l3 = 2),
    // which lowers the gain by 2 (ahead - l3): a pending 34-byte mid match
    // (l1 = 4) gives way to a 35-byte one three positions later (l2 = 4,
    // gain 3 + 0 - 2 = 1), not to one of 34.
    struct Long {
        int m2;
        int32_t lazy_steps;
        bool cut;
    };
    for (const Long &c : {Long{35, 3, true}, Long{34, 3, false}, Long{35, 2, false}}) {
        Layout l;
        const std::vector<int> b = Layout::range(3, 38);  // a's bytes 3..33 and 4 more
        const uint64_t a = l.put(Layout::range(0, 34));
        l.sep();
        l.filler(100);
        l.sep();
        const uint64_t pb = l.put(Layout::range(3, 3 + c.m2));
        l.sep();
        l.filler(100);
        l.sep();
        const uint64_t t =
            l.put(Layout::join({0, 1, 2}, std::vector<int>(b.begin(), b.begin() + c.m2)));
        l.sep();
        l.filler(30);
        Tuning tuning;
        tuning.lazy_steps = c.lazy_steps;
        const std::vector<uint8_t> stream = encode(l.input(), tuning);
        const std::string what = "m2 " + std::to_string(c.m2) + ", " + describe(tuning);
        check_stream(l.input(), stream, what);
        const Walk w = walk_stream(stream);
        if (!c.cut) {
            expect_match(first_match_from(w, t), {t, 34, t - a}, what);
            continue;
        }
        expect_match(first_match_from(w, t), {t, 3, t - a}, what);
        expect_match(first_match_from(w, t + 3), {t + 3, uint64_t(c.m2), t + 3 - pb}, what);
    }

    // x y z at t (near) and a 27-byte match at t + 2.
    Layout l;
    const uint64_t a = l.put({1, 2, 3, 9});
    l.sep();
    l.filler(100);
    l.sep();
    const std::vector<int> b = Layout::range(3, 30);
    l.put(b);
    l.sep();
    l.filler(100);
    l.sep();
    const uint64_t t = l.put(Layout::join({1, 2}, b));
    l.sep();
    l.filler(30);
    const std::vector<uint8_t> stream = encode(l.input());
    check_stream(l.input(), stream, "near pending match");
    expect_match(first_match_from(walk_stream(stream), t), {t, 3, t - a}, "near pending match");
}

// With a pending match of at least chain_cut_len bytes the look-ahead search
// examines chain_limit / 4 candidates. At t + 1 the chain holds, newest
// first, c1 (3 bytes), c2 (fails the quick test) and c3 (10 bytes): with
// chain_limit 8 a quarter (2) misses c3, the full chain finds it. The search
// behind the written match (at t + 3) uses the full chain again: its
// candidates are d1 (3 bytes), d2 (fails), d3 (7) and c3 + 2 (8).
TEST(EncodeBest, LookAheadUsesAQuarterChainForLongPendingMatches) {
    struct Case {
        uint64_t chain_cut_len;
        bool later_wins;
    };
    for (const Case &c : {Case{3, false}, Case{4, true}}) {
        Layout l;
        const uint64_t w = l.put({30, 1, 2, 25});
        l.sep();
        const std::vector<int> c3 = Layout::join({1, 2, 3}, Layout::range(10, 17));
        const uint64_t p3 = l.put(c3);
        l.sep();
        l.put({1, 2, 3, 20});
        l.sep();
        l.put({1, 2, 3, 21});
        l.sep();
        l.put({3, 10, 11, 12, 13, 14, 15});
        l.sep();
        l.put({3, 10, 11, 41});
        l.sep();
        l.put({3, 10, 11, 40});
        l.sep();
        l.filler(50);
        l.sep();
        const uint64_t t = l.put(Layout::join({30}, c3));
        l.sep();
        l.filler(20);
        Tuning tuning;
        tuning.chain_limit = 8;
        tuning.chain_cut_len = c.chain_cut_len;
        const std::vector<uint8_t> stream = encode(l.input(), tuning);
        check_stream(l.input(), stream, describe(tuning));
        const Walk walk = walk_stream(stream);
        if (c.later_wins) {
            expect_match(first_match_from(walk, t), {t + 1, 10, t + 1 - p3}, describe(tuning));
            continue;
        }
        expect_match(first_match_from(walk, t), {t, 3, t - w}, describe(tuning));
        expect_match(first_match_from(walk, t + 3), {t + 3, 8, t + 3 - (p3 + 2)}, describe(tuning));
    }
}

TEST(EncodeBest, RoundTripsVariedData) {
    struct Case {
        Data kind;
        size_t size;
        size_t period;
    };
    const Case cases[] = {
        {Data::random, 49151, 0},      {Data::random, 51200, 0},
        {Data::text, 49151, 0},        {Data::text, 49152, 0},
        {Data::text, 51199, 0},        {Data::text, 51200, 0},
        {Data::text, 400000, 0},       {Data::four_letters, 120000, 0},
        {Data::zeros, 51201, 0},       {Data::zeros, 300000, 0},
        {Data::runs, 200000, 0},       {Data::sparse_copies, 300000, 0},
        {Data::period, 200000, 49151}, {Data::period, 200000, 49152},
        {Data::period, 150000, 16384}, {Data::period, 150000, 16385},
        {Data::period, 100000, 3072},  {Data::period, 100000, 3073},
        {Data::period, 60000, 2049},   {Data::period, 120000, 32768},
    };
    uint64_t seed = 1;
    for (const Case &c : cases) {
        const std::vector<uint8_t> in = make_data(c.kind, c.size, seed++, c.period);
        check_stream(in, encode(in),
                     "data " + std::to_string(int(c.kind)) + " size " + std::to_string(c.size) +
                         " period " + std::to_string(c.period));
        if (HasFatalFailure()) return;
    }
    for (size_t n = 0; n < 300; ++n) {
        const std::vector<uint8_t> in = make_data(Data::sparse_copies, n, 1000 + n);
        check_stream(in, encode(in), "short input " + std::to_string(n));
        if (HasFatalFailure()) return;
    }
}

// Values of 0 (or negative) select the defaults; other tunings still give
// streams that follow every rule.
TEST(EncodeBest, TuningValues) {
    const std::vector<uint8_t> mixed = [] {
        std::vector<uint8_t> v = make_data(Data::text, 70000, 5);
        std::vector<uint8_t> w = make_data(Data::sparse_copies, 70000, 6);
        v.insert(v.end(), w.begin(), w.end());
        return v;
    }();

    auto with = [](auto change) {
        Tuning t;
        change(t);
        return t;
    };
    struct Same {
        const char *name;
        Tuning given, meant;
    };
    const Same same[] = {
        {"negative lazy steps", with([](Tuning &t) { t.lazy_steps = -3; }),
         with([](Tuning &t) { t.lazy_steps = 1; })},
        {"chain cut 0", with([](Tuning &t) {
             t.chain_cut_len = 0;
             t.chain_limit = 64;
         }),
         with([](Tuning &t) {
             t.chain_cut_len = 32;
             t.chain_limit = 64;
         })},
        {"lazy limit 0", with([](Tuning &t) { t.lazy_len_limit = 0; }),
         with([](Tuning &t) { t.lazy_len_limit = 32; })},
        {"chain limit 0", with([](Tuning &t) { t.chain_limit = 0; }), Tuning{}},
        {"other flag bits", with([](Tuning &t) { t.flags = 0x7FFFFFF0; }),
         with([](Tuning &t) { t.flags = 0; })},
    };
    for (const Same &c : same) EXPECT_EQ(encode(mixed, c.given), encode(mixed, c.meant)) << c.name;

    const Tuning variants[] = {
        with([](Tuning &t) { t.lazy_steps = 0; }),
        with([](Tuning &t) { t.lazy_steps = 1; }),
        with([](Tuning &t) {
            t.lazy_steps = 6;
            t.lazy_len_limit = 5000;
        }),
        with([](Tuning &t) { t.flags = 0; }),
        with([](Tuning &t) { t.chain_limit = 1; }),
        with([](Tuning &t) {
            t.chain_limit = 3;
            t.chain_cut_len = 4;
        }),  // quarter is 0: no limit
        with([](Tuning &t) {
            t.chain_cut_len = 1;
            t.lazy_len_limit = 1;
        }),
        with([](Tuning &t) { t.chain_limit = 100000; }),
    };
    for (const Tuning &t : variants) {
        check_stream(mixed, encode(mixed, t), describe(t), t);
        const std::vector<uint8_t> zeros(60000, 0);
        check_stream(zeros, encode(zeros, t), "zeros, " + describe(t), t);
        if (HasFatalFailure()) return;
    }
}

// The dictionary is not cleared beyond what its design needs; no earlier
// contents of the work area (another run's tables included) and no start
// address may change the output.
TEST(EncodeBest, WorkAreaContentsDoNotMatter) {
    const std::vector<uint8_t> in = [] {
        std::vector<uint8_t> v = make_data(Data::sparse_copies, 60000, 21);
        std::vector<uint8_t> w = make_data(Data::text, 60000, 22);
        v.insert(v.end(), w.begin(), w.end());
        return v;
    }();
    const std::vector<uint8_t> expected = encode(in);

    struct Case {
        const char *name;
        int fill;
        size_t offset;
    };  // fill -1: random, -2: used
    const Case cases[] = {
        {"zeros", 0x00, 0}, {"ones", 0xFF, 0},     {"pattern", 0x5A, 0},  {"random", -1, 0},
        {"used", -2, 0},    {"offset 1", 0x00, 1}, {"offset 3", 0xFF, 3}, {"offset 7", -2, 7},
    };
    std::mt19937_64 rng(99);
    for (const Case &c : cases) {
        GuardedBuffer work(RUX_BEST_WORK_SIZE + c.offset);
        uint8_t *area = work.data() + c.offset;
        if (c.fill >= 0) {
            std::memset(area, c.fill, RUX_BEST_WORK_SIZE);
        } else if (c.fill == -1) {
            for (size_t i = 0; i < RUX_BEST_WORK_SIZE; ++i) area[i] = static_cast<uint8_t>(rng());
        } else {
            encode(make_data(Data::runs, 90000, 23), Tuning{}, area);
        }
        EXPECT_TRUE(encode(in, Tuning{}, area) == expected) << c.name;
    }
}

// Each find or skip step inserts the current position and advances by one,
// and one position leaves per step from step 49152 on. So the dictionary left
// in the work area shows how many steps were made: one per input position
// and one for the end.
TEST(EncodeBest, EveryPositionIsInsertedOnce) {
    struct Case {
        Data kind;
        size_t size;
        Tuning tuning;
    };
    Tuning lazy6;
    lazy6.lazy_steps = 6;
    lazy6.lazy_len_limit = 3000;
    Tuning plain;
    plain.lazy_steps = 0;
    plain.flags = 0;
    const Case cases[] = {
        {Data::zeros, 0, {}},        {Data::zeros, 1, {}},
        {Data::text, 2, {}},         {Data::text, 3, {}},
        {Data::text, 5000, {}},      {Data::sparse_copies, 49150, {}},
        {Data::text, 49151, {}},     {Data::runs, 51200, {}},
        {Data::text, 120000, {}},    {Data::sparse_copies, 120000, lazy6},
        {Data::runs, 120000, plain}, {Data::zeros, 120000, lazy6},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> in = make_data(c.kind, c.size, c.size);
        GuardedBuffer work(RUX_BEST_WORK_SIZE);
        check_stream(in, encode(in, c.tuning, work.data()), describe(c.tuning), c.tuning);
        const auto *d = std::launder(
            static_cast<const rux::window_dict *>(rux::window_dict_align(work.data())));
        const uint64_t steps = c.size + 1;
        uint64_t live = 0;
        for (uint16_t n : d->chain_count) live += n;
        const std::string what = "size " + std::to_string(c.size) + ", " + describe(c.tuning);
        EXPECT_EQ(d->cur_pos, steps % rux::ring_size) << what;
        EXPECT_EQ(d->drops_pending, steps < rux::window_size ? rux::window_size - steps : 0)
            << what;
        EXPECT_EQ(live, std::min<uint64_t>(steps, rux::window_size)) << what;
        EXPECT_EQ(d->avail, 0u) << what;
    }
}

}  // namespace
