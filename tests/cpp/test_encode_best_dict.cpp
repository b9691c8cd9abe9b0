// The best encoder behind a preset dictionary: round trips through both
// dictionary decoders and the reference with every buffer against a guard
// page, matches that reach into the dictionary and run on into the input,
// streams independent of the work area and of dictionary bytes beyond reach,
// and an empty dictionary giving rux_encode_best's stream byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "guarded_buffer.h"
#include "level_tuning.h"
#include "reference_decoder.h"
#include "rux.h"
#include "test_support.h"

namespace {

using rux_test::Bytes;
using rux_test::cat;
using rux_test::random_bytes;
using rux_test::record;
using rux_test::records;
using rux_test::Rng;
using rux_test::text;

// The search settings, held in the order both rux_encode_best and rux_encode_best_dict take them,
// so one value can drive either encoder and their streams can be compared.
struct Tuning {
    int32_t lazy_steps;
    uint64_t chain_cut_len, lazy_len_limit, chain_limit;
    int32_t flags;
};
constexpr Tuning level9{RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT,
                        RUX_BEST_CHAIN_LIMIT, RUX_BEST_FLAGS};
// Every field but the chain limit of 16 is zero, so the tests that loop over both tunings also
// pass zero arguments to the encoder.
constexpr Tuning plain{0, 0, 0, 16, 0};

// Returns the stream so that callers can compare sizes and bytes. Because it returns a value it
// can use only EXPECT checks, never ASSERT: a failure does not stop it, and each step must cope
// with the one before having failed.
Bytes encode_and_check(const Bytes &dict, const Bytes &in, const Tuning &t = level9,
                       uint8_t work_fill = 0) {
    GuardedBuffer d(dict.data(), dict.size());
    GuardedBuffer src(in.data(), in.size());
    // The encoder gets this area full of work_fill and must not let the old contents show in the
    // stream.
    std::vector<uint8_t> work(RUX_BEST_WORK_SIZE, work_fill);
    const uint64_t bound = rux_output_bound(in.size());
    GuardedBuffer out(bound);
    uint64_t len = 0;
    EXPECT_EQ(rux_encode_best_dict(d.data(), d.size(), src.data(), src.size(), out.data(), &len,
                                   work.data(), t.lazy_steps, t.chain_cut_len, t.lazy_len_limit,
                                   t.chain_limit, t.flags),
              status_ok);
    EXPECT_LE(len, bound);
    // A len above the bound has only been recorded as a failure; without the clamp the scan below
    // would start past the end of the buffer.
    len = std::min(len, bound);
    // The guard page stops writes beyond bound, and this scan finds those between len and bound.
    EXPECT_TRUE(std::all_of(out.data() + len, out.data() + bound, [](uint8_t b) {
        return b == GuardedBuffer::FILL;
    })) << "bytes past the stream were written";
    for (auto decode : {rux_decode_checked_dict, rux_decode_whole_dict}) {
        GuardedBuffer back(in.size());
        // Goes in as the size of back and is compared afterwards with the count the decoder
        // reports.
        uint64_t produced = in.size();
        EXPECT_EQ(decode(d.data(), d.size(), out.data(), len, back.data(), &produced), status_ok);
        EXPECT_TRUE(produced == in.size() && std::equal(in.begin(), in.end(), back.data()))
            << "the round trip lost bytes";
    }
    const Bytes stream(out.data(), out.data() + len);
    Bytes ref;
    EXPECT_EQ(rux_test::reference_decode(stream.data(), stream.size(), UINT64_MAX, ref, nullptr,
                                         dict.data(), dict.size()),
              status_ok);
    EXPECT_EQ(ref, in) << "the reference decoder reads other bytes";
    return stream;
}

// The yardstick without a dictionary: BestDictEmpty demands the same bytes from the dictionary
// encoder.
Bytes encode_best_plain(const Bytes &in, const Tuning &t = level9) {
    Bytes out(rux_output_bound(in.size()));
    std::vector<uint8_t> work(RUX_BEST_WORK_SIZE);
    uint64_t len = 0;
    rux_encode_best(in.data(), in.size(), out.data(), &len, work.data(), t.lazy_steps,
                    t.chain_cut_len, t.lazy_len_limit, t.chain_limit, t.flags);
    out.resize(len);
    return out;
}

TEST(BestDictRoundTrip, VariedInputsAndDictionaries) {
    const Bytes inputs[] = {Bytes{},
                            Bytes{'x'},
                            Bytes{'a', 'b', 'c'},
                            records(5, 1),
                            records(100, 2),
                            records(1000, 3),
                            text(20000, 4),
                            random_bytes(3000, 5),
                            cat({records(40000, 6), text(60000, 7)}),
                            Bytes(5000, 'q')};
    // From a single byte up to the farthest distance a match can have. The empty dictionary has
    // its own test below.
    const Bytes dicts[] = {Bytes{'{'},       Bytes{'{', '"'},    records(3, 8),
                           records(1500, 9), records(16384, 10), text(RUX_FAR_MAX_DISTANCE, 11)};
    for (const Tuning &t : {level9, plain}) {
        for (const Bytes &dict : dicts) {
            for (const Bytes &in : inputs) {
                SCOPED_TRACE(testing::Message()
                             << "dict " << dict.size() << " input " << in.size());
                encode_and_check(dict, in, t);
                // Failures in encode_and_check are not fatal, so this stops at the first bad pair
                // instead of running the rest of the 120 combinations.
                if (HasFailure()) return;
            }
        }
    }
}

// A record that stands in the dictionary, and one that starts near the
// dictionary's end and runs on into the input's own repeats: few bytes, the
// first match from the dictionary.
TEST(BestDictRoundTrip, MatchesReachIntoTheDictionaryAndRunOn) {
    const Bytes dict = records(16384, 20);
    const Bytes in(dict.begin() + 5000, dict.begin() + 5100);
    const Bytes stream = encode_and_check(dict, in);
    // Three of the twelve bytes are the end marker, which leaves nine to describe a hundred bytes
    // of input.
    EXPECT_LE(stream.size(), 12u);
    std::vector<rux_test::Instruction> listed;
    Bytes out;
    ASSERT_EQ(rux_test::reference_decode(stream.data(), stream.size(), UINT64_MAX, out, &listed,
                                         dict.data(), dict.size()),
              status_ok);
    ASSERT_GE(listed.size(), 2u);
    // Entry 0 is the opening literals and entry 1 the first match. out_pos counts from the start
    // of the input, so a larger distance points before it, into the dictionary.
    EXPECT_GT(listed[1].distance, listed[1].out_pos) << "the first match starts in the dictionary";

    // The dictionary's last 40 bytes, three times over: after the first
    // byte (a literal), one match from the dictionary's last 39 bytes runs on
    // through the input's own bytes to the end.
    const Bytes tail(dict.end() - 40, dict.end());
    const Bytes repeated = cat({tail, tail, tail});
    const Bytes s2 = encode_and_check(dict, repeated);
    listed.clear();
    ASSERT_EQ(rux_test::reference_decode(s2.data(), s2.size(), UINT64_MAX, out, &listed,
                                         dict.data(), dict.size()),
              status_ok);
    // The literal, the match and the end marker.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1].distance, 40u);
    // 1 literal + 119 = 120 bytes. At distance 40 the match at position 1 starts 39 bytes before
    // the input; after 39 bytes its source reaches input byte 0, and from there it reads what was
    // already produced.
    EXPECT_EQ(listed[1].length, 119u);

    Rng r{21};
    // Totals over 100 records, so a single record that compresses badly does not fail the test.
    // The total without a dictionary is only printed, not checked.
    uint64_t with = 0, without = 0, fast = 0, raw = 0;
    std::vector<uint8_t> work(RUX_FAST_WORK_NEEDED);
    for (int i = 0; i < 100; ++i) {
        const Bytes one = record(r);
        raw += one.size();
        with += encode_and_check(dict, one).size();
        without += encode_best_plain(one).size();
        Bytes f(rux_output_bound(one.size()));
        uint64_t len = 0;
        rux_encode_fast_dict(dict.data(), dict.size(), one.data(), one.size(), f.data(), &len,
                             work.data());
        fast += len;
    }
    EXPECT_LT(with * 2, raw) << "with " << with << " without " << without;
    EXPECT_LE(with, fast) << "level 9 wrote more than level 1 behind the same dictionary";
}

TEST(BestDictRoundTrip, SameStreamForTheReachableEndAndAnyWork) {
    const Bytes dict = cat({random_bytes(30000, 30), records(60000, 31)});
    // What a match at the first input byte can still reach. The dictionary must be longer than
    // this, both for the iterator to be valid and for the two dictionaries to differ.
    const Bytes tail(dict.end() - RUX_FAR_MAX_DISTANCE, dict.end());
    for (const Bytes &in : {records(300, 32), records(30000, 33)}) {
        const Bytes a = encode_and_check(dict, in, level9, 0x00);
        // Only the work fill changes here, while the next call also drops the unreachable bytes,
        // so a failure in that one alone points to the dictionary's far part.
        EXPECT_EQ(encode_and_check(dict, in, level9, 0xFF), a);
        EXPECT_EQ(encode_and_check(tail, in, level9, 0x5A), a);
    }
}

TEST(BestDictEmpty, SameStreamAsWithout) {
    Rng r{40};
    for (int i = 0; i < 60; ++i) {
        // Rounds 0 to 19 take each length from 0 to 19; later ones are random below 4000, or below
        // 120000 in rounds 20, 30, 40 and 50.
        const size_t n = i < 20 ? i : r.below(i % 10 == 0 ? 120000 : 4000);
        Bytes in = i % 3 == 0 ? random_bytes(n, i) : i % 3 == 1 ? text(n, i) : records(n, i);
        // Makes the input exactly n bytes whatever the generator returned, since the output buffer
        // is sized from n.
        in.resize(n);
        for (const Tuning &t : {level9, plain}) {
            const Bytes want = encode_best_plain(in, t);
            // encode_best_plain starts from a zeroed area, so equal streams also show that the
            // work contents do not matter.
            std::vector<uint8_t> work(RUX_BEST_WORK_SIZE, 0xEE);
            Bytes out(rux_output_bound(n));
            uint64_t len = 0;
            ASSERT_EQ(rux_encode_best_dict(nullptr, 0, in.data(), in.size(), out.data(), &len,
                                           work.data(), t.lazy_steps, t.chain_cut_len,
                                           t.lazy_len_limit, t.chain_limit, t.flags),
                      status_ok);
            out.resize(len);
            ASSERT_EQ(out, want) << "input of " << n << " bytes";
        }
    }
}

}  // namespace
