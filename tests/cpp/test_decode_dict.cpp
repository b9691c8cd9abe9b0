// Tests of rux_decode_checked_dict and rux_decode_whole_dict, the decoders
// behind a preset dictionary.
//
// Every decode runs with the dictionary, the stream and the output each
// placed right before an inaccessible page (GuardedBuffer), the output's
// capacity equal to its buffer size: a read past the dictionary or the
// stream, or a write past the capacity, faults. The checked decoder must
// leave every byte past the produced length untouched; the whole-buffer
// decoder must give the same status, produced length and bytes. Both are
// compared with the reference decoder given the same dictionary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "reference_decoder.h"
#include "rux.h"
#include "test_support.h"

namespace {

using rux_test::Bytes;
using rux_test::cat;
using rux_test::reference_decode;
using rux_test::StreamWriter;

struct Result {
    rux_status status;
    Bytes output;
};

// Decodes with the dictionary decoders, every buffer against a guard page.
Result guarded_decode_dict(const Bytes &dict, const Bytes &stream, uint64_t capacity) {
    GuardedBuffer d(dict.data(), dict.size());
    GuardedBuffer in(stream.data(), stream.size());
    GuardedBuffer out(capacity);
    uint64_t len = capacity;
    const rux_status status =
        rux_decode_checked_dict(d.data(), d.size(), in.data(), in.size(), out.data(), &len);
    EXPECT_LE(len, capacity);
    len = std::min(len, capacity);
    EXPECT_TRUE(std::all_of(out.data() + len, out.data() + capacity,
                            [](uint8_t b) { return b == GuardedBuffer::FILL; }))
        << "bytes past the produced length " << len << " were written";
    GuardedBuffer whole(capacity);
    uint64_t whole_len = capacity;
    EXPECT_EQ(
        rux_decode_whole_dict(d.data(), d.size(), in.data(), in.size(), whole.data(), &whole_len),
        status);
    EXPECT_EQ(whole_len, len);
    EXPECT_TRUE(std::equal(out.data(), out.data() + len, whole.data()))
        << "rux_decode_whole_dict produced other bytes";
    EXPECT_TRUE(std::equal(dict.begin(), dict.end(), d.data())) << "the dictionary changed";
    return {status, Bytes(out.data(), out.data() + len)};
}

Result reference(const Bytes &dict, const Bytes &stream, uint64_t capacity) {
    Result r;
    r.status = reference_decode(stream.data(), stream.size(), capacity, r.output, nullptr,
                                dict.data(), dict.size());
    return r;
}

// Deterministic bytes without zeros.
Bytes letters(size_t n, uint64_t seed) { return rux_test::random_bytes(n, seed, 1, 255); }

// A well-formed stream of at least target decoded bytes behind a dictionary
// of dict_len bytes, whose matches reach anywhere into the dictionary and
// the output, with every kind of instruction and random encodings wherever
// the format allows several. It starts with 1..40 literals: a first byte of
// 18 or more is a literal run, so no stream starts with a mid or far match.
Bytes random_stream(std::mt19937_64 &rng, uint64_t dict_len, uint64_t target) {
    StreamWriter w(&rng);
    auto pick = [&](uint64_t lo, uint64_t hi) {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    auto literals = [&](uint64_t n) {
        Bytes lits(n);
        const uint64_t alphabet = pick(0, 1) ? 4 : 256;
        for (auto &b : lits) b = static_cast<uint8_t>(pick(0, alphabet - 1));
        w.literals(lits);
    };
    literals(pick(1, 40));
    while (w.produced() < target) {
        const uint64_t reach = std::min<uint64_t>(w.produced() + dict_len, RUX_FAR_MAX_DISTANCE);
        // Half the matches start in the dictionary, when there is one.
        const uint64_t lo = dict_len != 0 && pick(0, 1) ? std::min(w.produced() + 1, reach) : 1;
        const uint64_t d = pick(0, 3) == 0 ? reach
                                           : pick(lo, std::min(reach, lo + pick(0, 1) * 3000 + 40));
        static constexpr uint64_t length_classes[][2] = {{2, 2},  {3, 3},   {4, 8},
                                                         {9, 16}, {17, 40}, {41, 300}};
        const auto &lc = length_classes[pick(0, 5)];
        if (!w.match(d, pick(lc[0], lc[1]))) w.match(d, 3);
        const uint64_t k = pick(0, 9);
        if (k >= 4) literals(k < 7 ? pick(1, 3) : k < 9 ? pick(4, 18) : pick(19, 300));
    }
    return w.finish();
}

void expect_same(const Bytes &dict, const Bytes &stream, uint64_t capacity, const char *what,
                 int iteration) {
    const Result got = guarded_decode_dict(dict, stream, capacity);
    const Result want = reference(dict, stream, capacity);
    ASSERT_EQ(got.status, want.status) << what << " #" << iteration;
    ASSERT_EQ(got.output.size(), want.output.size()) << what << " #" << iteration;
    ASSERT_TRUE(got.output == want.output) << what << " #" << iteration;
}

// --- Distances at the dictionary's start, for every kind of match ----------

// `before` literals, then a match of the given length whose distance reaches
// exactly to the dictionary's first byte (beyond 0) or one byte before it
// (beyond 1), then 5 literals.
struct EdgeCase {
    const char *name;
    rux_test::InstructionKind kind;  // of the match, as the writer encodes it
    uint64_t dict_len;
    uint64_t before;
    uint64_t length;
};

const EdgeCase edge_cases[] = {
    {"tiny2", rux_test::InstructionKind::tiny2, 1000, 2, 2},
    {"tiny3", rux_test::InstructionKind::tiny3, 2500, 4, 3},
    {"near", rux_test::InstructionKind::near, 2000, 1, 5},
    {"mid", rux_test::InstructionKind::mid, 16000, 10, 20},
    {"mid_extended", rux_test::InstructionKind::mid, 3000, 10, 100},
    {"far", rux_test::InstructionKind::far, 40000, 5, 7},
    {"far_high_extended", rux_test::InstructionKind::far, 49000, 150, 70},
};

Bytes edge_stream(const EdgeCase &c, const Bytes &lits, uint64_t beyond) {
    StreamWriter w;
    w.literals(lits.data(), c.before);
    EXPECT_TRUE(w.match(c.before + c.dict_len + beyond, c.length));
    w.literals(lits.data() + c.before, 5);
    return w.finish();
}

TEST(DecodeDictEdges, MatchFromTheFirstByteIsTakenOneBeforeIsRefused) {
    for (const EdgeCase &c : edge_cases) {
        SCOPED_TRACE(c.name);
        const Bytes dict = letters(c.dict_len, 11);
        const Bytes lits = letters(c.before + 5, 12);
        const Bytes stream = edge_stream(c, lits, 0);
        std::vector<rux_test::Instruction> listed;
        Bytes out;
        ASSERT_EQ(reference_decode(stream.data(), stream.size(), UINT64_MAX, out, &listed,
                                   dict.data(), dict.size()),
                  status_ok);
        ASSERT_EQ(listed[1].kind, c.kind) << "the writer chose another form";

        // From dict[0] on, then the output's first bytes if it runs on.
        Bytes want(lits.begin(), lits.begin() + static_cast<long>(c.before));
        for (uint64_t i = 0; i < c.length; ++i)
            want.push_back(i < c.dict_len ? dict[i] : want[i - c.dict_len]);
        want.insert(want.end(), lits.begin() + static_cast<long>(c.before), lits.end());
        Result r = guarded_decode_dict(dict, stream, want.size());
        EXPECT_EQ(r.status, status_ok);
        EXPECT_EQ(r.output, want);

        // One byte further: the same status as a match before the output's
        // start without a dictionary, after the literals in front of it.
        const Bytes too_far = edge_stream(c, lits, 1);
        for (uint64_t capacity : {uint64_t{1000}, uint64_t{c.before}}) {
            r = guarded_decode_dict(dict, too_far, capacity);
            EXPECT_EQ(r.status, status_lookbehind_overrun) << "capacity " << capacity;
            EXPECT_EQ(r.output, Bytes(lits.begin(), lits.begin() + static_cast<long>(c.before)));
        }
        // And without the dictionary even the first stream is refused so.
        GuardedBuffer in(stream.data(), stream.size());
        GuardedBuffer plain(want.size());
        uint64_t len = want.size();
        EXPECT_EQ(rux_decode_checked(in.data(), in.size(), plain.data(), &len),
                  status_lookbehind_overrun);
        EXPECT_EQ(len, c.before);
    }
}

// --- Matches that span the dictionary and the output -----------------------

TEST(DecodeDictSpans, DictionaryBytesThenTheOutputAtTheSameDistance) {
    const Bytes dict = letters(64, 21);
    const Bytes lits = letters(40, 22);
    struct Span {
        uint64_t before, distance, length;
    };
    // In the dictionary alone, ending at its end, running on by one byte,
    // by many, with short and long distances (the repeat of the last d
    // bytes), and from deep in the dictionary far into the output.
    const Span spans[] = {{3, 6, 3},     {3, 6, 2},    {3, 6, 4},   {3, 6, 40},
                          {1, 2, 30},    {2, 3, 17},   {4, 9, 33},  {5, 21, 80},
                          {20, 84, 200}, {16, 30, 16}, {30, 64, 5}, {8, 72, 300}};
    for (const Span &s : spans) {
        SCOPED_TRACE(testing::Message() << "before " << s.before << " distance " << s.distance
                                        << " length " << s.length);
        StreamWriter w;
        w.literals(lits.data(), s.before);
        ASSERT_TRUE(w.match(s.distance, s.length));
        w.literals(lits.data(), 4);
        const Bytes stream = w.finish();

        Bytes all = cat({dict, Bytes(lits.begin(), lits.begin() + static_cast<long>(s.before))});
        for (uint64_t i = 0; i < s.length; ++i) all.push_back(all[all.size() - s.distance]);
        all.insert(all.end(), lits.begin(), lits.begin() + 4);
        const Bytes want(all.begin() + static_cast<long>(dict.size()), all.end());
        for (uint64_t capacity : {uint64_t{want.size()}, uint64_t{want.size() + 100}}) {
            const Result r = guarded_decode_dict(dict, stream, capacity);
            EXPECT_EQ(r.status, status_ok);
            EXPECT_EQ(r.output, want);
        }
        // A capacity that ends inside the match: nothing of it is written.
        const Result cut = guarded_decode_dict(dict, stream, s.before + s.length - 1);
        EXPECT_EQ(cut.status, status_output_overrun);
        EXPECT_EQ(cut.output.size(), s.before);
    }
}

// The dictionary may end where the output starts, in the same buffer.
TEST(DecodeDictSpans, DictionaryRightBeforeTheOutput) {
    std::mt19937_64 rng(5);
    const Bytes dict = letters(5000, 31);
    const Bytes stream = random_stream(rng, dict.size(), 20000);
    const Result want = reference(dict, stream, UINT64_MAX);
    ASSERT_EQ(want.status, status_ok);
    for (auto decode : {rux_decode_checked_dict, rux_decode_whole_dict}) {
        Bytes buffer = cat({dict, Bytes(want.output.size(), 0)});
        uint64_t len = want.output.size();
        EXPECT_EQ(decode(buffer.data(), dict.size(), stream.data(), stream.size(),
                         buffer.data() + dict.size(), &len),
                  status_ok);
        EXPECT_EQ(Bytes(buffer.begin() + static_cast<long>(dict.size()), buffer.end()),
                  want.output);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(dict.size())), dict);
    }
}

// --- Random streams against the reference ---------------------------------

TEST(DecodeDictRandom, WellFormedAndDamagedStreamsMatchReference) {
    std::mt19937_64 rng(2027);
    const uint64_t dict_sizes[] = {1, 7, 100, 4096, 30000, 49151, 60000};
    int iteration = 0;
    for (uint64_t dict_len : dict_sizes) {
        const Bytes dict = letters(dict_len, dict_len);
        for (int i = 0; i < 60; ++i, ++iteration) {
            const uint64_t target = i % 10 == 0 ? 70000 : 1 + rng() % 3000;
            Bytes stream = random_stream(rng, dict_len, target);
            const Result full = reference(dict, stream, UINT64_MAX);
            ASSERT_EQ(full.status, status_ok) << "generator wrote a bad stream, #" << iteration;
            expect_same(dict, stream, full.output.size(), "exact capacity", iteration);
            if (HasFatalFailure()) return;
            expect_same(dict, stream, rng() % (full.output.size() + 1), "random capacity",
                        iteration);
            if (HasFatalFailure()) return;
            // Damaged: a changed byte, a cut, or bytes at random in place.
            for (int k = 0; k < 4; ++k) {
                Bytes bad = stream;
                if (k == 0) bad.resize(rng() % bad.size());
                const int changes = 1 + static_cast<int>(rng() % 3);
                for (int j = 0; j < changes && !bad.empty(); ++j)
                    bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
                expect_same(dict, bad, rng() % 2 ? full.output.size() : rng() % 100000, "damaged",
                            iteration);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Only the last RUX_FAR_MAX_DISTANCE bytes of a longer dictionary count.
TEST(DecodeDictRandom, LongerDictionaryActsAsItsReachableEnd) {
    std::mt19937_64 rng(9);
    const Bytes dict = letters(RUX_FAR_MAX_DISTANCE + 12345, 41);
    const Bytes tail(dict.end() - RUX_FAR_MAX_DISTANCE, dict.end());
    for (int i = 0; i < 20; ++i) {
        const Bytes stream = random_stream(rng, tail.size(), 1 + rng() % 5000);
        const Result a = guarded_decode_dict(dict, stream, 100000);
        const Result b = guarded_decode_dict(tail, stream, 100000);
        ASSERT_EQ(a.status, status_ok);
        ASSERT_EQ(b.status, status_ok);
        ASSERT_EQ(a.output, b.output);
    }
}

// --- An empty dictionary is no dictionary, byte for byte --------------------

// Both decoders' whole output buffers (scratch bytes of rux_decode_whole
// included), statuses and produced lengths, on well-formed, damaged and
// arbitrary streams.
TEST(DecodeDictEmpty, SameResultsAsTheDecodersWithout) {
    std::mt19937_64 rng(314);
    for (int i = 0; i < 1500; ++i) {
        Bytes stream;
        if (i % 3 == 2) {
            stream.resize(rng() % 200);
            for (auto &b : stream) b = static_cast<uint8_t>(rng());
        } else {
            stream = random_stream(rng, 0, 1 + rng() % (i % 50 == 0 ? 70000 : 2000));
            if (i % 3 == 1)
                for (int j = 0; j < 3; ++j)
                    stream[rng() % stream.size()] = static_cast<uint8_t>(rng());
        }
        const uint64_t capacity = rng() % 2 ? rng() % 5000 : 80000;
        using decoder = rux_status (*)(const uint8_t *, uint64_t, uint8_t *, uint64_t *);
        using dict_decoder = rux_status (*)(const uint8_t *, uint64_t, const uint8_t *, uint64_t,
                                            uint8_t *, uint64_t *);
        const std::pair<decoder, dict_decoder> pairs[] = {
            {rux_decode_checked, rux_decode_checked_dict},
            {rux_decode_whole, rux_decode_whole_dict}};
        for (const auto &[plain, with_dict] : pairs) {
            GuardedBuffer in(stream.data(), stream.size());
            GuardedBuffer a(capacity), b(capacity);
            uint64_t len_a = capacity, len_b = capacity;
            const rux_status sa = plain(in.data(), in.size(), a.data(), &len_a);
            const rux_status sb = with_dict(nullptr, 0, in.data(), in.size(), b.data(), &len_b);
            ASSERT_EQ(sa, sb) << "#" << i;
            ASSERT_EQ(len_a, len_b) << "#" << i;
            ASSERT_TRUE(std::equal(a.data(), a.data() + capacity, b.data())) << "#" << i;
        }
    }
}

}  // namespace
