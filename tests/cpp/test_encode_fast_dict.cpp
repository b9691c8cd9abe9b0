// The level-1 encoder behind a preset dictionary: round trips through both
// dictionary decoders with every buffer against a guard page (the output
// exactly rux_output_bound bytes, the work area exactly 32768), streams
// written only up to their length, matches that really reach into the
// dictionary, output independent of the work area's contents, and an empty
// dictionary giving rux_encode_fast's stream byte for byte; and a dictionary
// prepared once (rux_fast_dict_prepare) giving the same streams as seeding on
// every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "guarded_buffer.h"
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

// Encodes behind the dictionary with every buffer guarded; checks that
// nothing past the stream was written, and decodes it with both decoders.
Bytes encode_and_check(const Bytes &dict, const Bytes &in, uint8_t work_fill = 0) {
    GuardedBuffer d(dict.data(), dict.size());
    GuardedBuffer src(in.data(), in.size());
    GuardedBuffer work(RUX_FAST_WORK_NEEDED);
    std::fill(work.data(), work.data() + RUX_FAST_WORK_NEEDED, work_fill);
    const uint64_t bound = rux_output_bound(in.size());
    GuardedBuffer out(bound);
    uint64_t len = 0;
    EXPECT_EQ(rux_encode_fast_dict(d.data(), d.size(), src.data(), src.size(), out.data(), &len,
                                   work.data()),
              status_ok);
    EXPECT_LE(len, bound);
    len = std::min(len, bound);
    EXPECT_TRUE(std::all_of(out.data() + len, out.data() + bound, [](uint8_t b) {
        return b == GuardedBuffer::FILL;
    })) << "bytes past the stream were written";
    const Bytes stream(out.data(), out.data() + len);
    for (auto decode : {rux_decode_checked_dict, rux_decode_whole_dict}) {
        GuardedBuffer back(in.size());
        uint64_t produced = in.size();
        EXPECT_EQ(decode(d.data(), d.size(), out.data(), len, back.data(), &produced), status_ok);
        EXPECT_TRUE(produced == in.size() && std::equal(in.begin(), in.end(), back.data()))
            << "the round trip lost bytes";
    }
    Bytes ref;
    EXPECT_EQ(rux_test::reference_decode(stream.data(), stream.size(), UINT64_MAX, ref, nullptr,
                                         dict.data(), dict.size()),
              status_ok);
    EXPECT_EQ(ref, in) << "the reference decoder reads other bytes";
    return stream;
}

Bytes encode_plain(const Bytes &in) {
    Bytes out(rux_output_bound(in.size()));
    Bytes work(RUX_FAST_WORK_NEEDED);
    uint64_t len = 0;
    rux_encode_fast(in.data(), in.size(), out.data(), &len, work.data());
    out.resize(len);
    return out;
}

TEST(FastDictRoundTrip, VariedInputsAndDictionaries) {
    const Bytes inputs[] = {Bytes{},
                            Bytes{'x'},
                            Bytes{'a', 'b', 'c'},
                            records(5, 1),
                            records(100, 2),
                            records(1000, 3),
                            text(20000, 4),
                            random_bytes(3000, 5),
                            cat({records(40000, 6), text(80000, 7)}),
                            Bytes(70000, 'q')};
    const Bytes dicts[] = {Bytes{'{'},
                           records(3, 8),
                           records(200, 9),
                           records(16384, 10),
                           text(RUX_FAR_MAX_DISTANCE, 11),
                           cat({random_bytes(20000, 12), records(45000, 13)})};
    for (const Bytes &dict : dicts) {
        for (const Bytes &in : inputs) {
            SCOPED_TRACE(testing::Message() << "dict " << dict.size() << " input " << in.size());
            encode_and_check(dict, in);
            if (HasFailure()) return;
        }
    }
}

// A record whose bytes all stand in the dictionary becomes a few matches;
// one byte of it must still go out as a literal, as no stream starts with
// such a match.
TEST(FastDictRoundTrip, MatchesReachIntoTheDictionary) {
    const Bytes dict = records(16384, 20);
    const Bytes in(dict.begin() + 5000, dict.begin() + 5100);
    const Bytes stream = encode_and_check(dict, in);
    EXPECT_LE(stream.size(), 20u);
    std::vector<rux_test::Instruction> listed;
    Bytes out;
    ASSERT_EQ(rux_test::reference_decode(stream.data(), stream.size(), UINT64_MAX, out, &listed,
                                         dict.data(), dict.size()),
              status_ok);
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[0].kind, rux_test::InstructionKind::initial_run);
    EXPECT_GT(listed[1].distance, listed[1].out_pos) << "the first match starts in the dictionary";

    // The dictionary's last 40 bytes three times over: after the first byte
    // (a literal) one match from the dictionary's last 39 bytes runs on
    // through the input's own bytes to the end.
    const Bytes tail(dict.end() - 40, dict.end());
    const Bytes repeated = cat({tail, tail, tail});
    const Bytes s2 = encode_and_check(dict, repeated);
    listed.clear();
    ASSERT_EQ(rux_test::reference_decode(s2.data(), s2.size(), UINT64_MAX, out, &listed,
                                         dict.data(), dict.size()),
              status_ok);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1].distance, 40u);
    EXPECT_EQ(listed[1].length, 119u);

    // Records of the same kind, not in the dictionary: much smaller than
    // without it.
    Rng r{21};
    uint64_t with = 0, without = 0, raw = 0;
    for (int i = 0; i < 200; ++i) {
        const Bytes one = record(r);
        raw += one.size();
        with += encode_and_check(dict, one).size();
        without += encode_plain(one).size();
    }
    EXPECT_LT(with * 2, raw) << "with " << with << " without " << without;
    EXPECT_GT(without, raw);
}

// The candidates of a probe are weighed, not just the latest: the record's
// fields stand in the dictionary several times, and only the oldest copy
// goes on the way the record does; a three-byte string nearby makes a near
// match where four bytes agree nowhere.
TEST(FastDictRoundTrip, TheLongestOfSeveralCandidatesIsTaken) {
    const std::string fields = R"({"user":"carol","event":"login","ok":true})";
    std::string d = fields;
    for (const char *other : {R"({"user":"carol","event":"view","ok":false})",
                              R"({"user":"carol","event":"click","ok":false})"})
        d += other;
    const Bytes dict(d.begin(), d.end());
    const Bytes in(fields.begin(), fields.end());
    const Bytes stream = encode_and_check(dict, in);
    std::vector<rux_test::Instruction> listed;
    Bytes out;
    ASSERT_EQ(rux_test::reference_decode(stream.data(), stream.size(), UINT64_MAX, out, &listed,
                                         dict.data(), dict.size()),
              status_ok);
    // The literal '{', then one match of the rest from the first copy.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1].length, fields.size() - 1);
    EXPECT_EQ(listed[1].distance, dict.size());

    // After the fields, "917" stands in the dictionary, "9173" nowhere.
    const std::string near_dict = std::string(R"({"ok":true,"ms":555}-917-)") +
                                  std::string(30, '-');
    const std::string rec = R"({"ok":true,"ms":9173})";
    const Bytes nd(near_dict.begin(), near_dict.end());
    const Bytes s2 = encode_and_check(nd, Bytes(rec.begin(), rec.end()));
    listed.clear();
    ASSERT_EQ(rux_test::reference_decode(s2.data(), s2.size(), UINT64_MAX, out, &listed, nd.data(),
                                         nd.size()),
              status_ok);
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const rux_test::Instruction &x) {
        return x.kind == rux_test::InstructionKind::near && x.length == 3;
    })) << "no near match of three bytes";
}

// Longer dictionaries count by their last RUX_FAR_MAX_DISTANCE bytes; the
// work area's contents do not matter.
TEST(FastDictRoundTrip, SameStreamForTheReachableEndAndAnyWork) {
    const Bytes dict = cat({random_bytes(30000, 30), records(60000, 31)});
    const Bytes tail(dict.end() - RUX_FAR_MAX_DISTANCE, dict.end());
    for (const Bytes &in : {records(300, 32), records(70000, 33)}) {
        const Bytes a = encode_and_check(dict, in, 0x00);
        EXPECT_EQ(encode_and_check(dict, in, 0xFF), a);
        EXPECT_EQ(encode_and_check(tail, in, 0x5A), a);
    }
}

// No dictionary: rux_encode_fast's stream, byte for byte.
TEST(FastDictEmpty, SameStreamAsWithout) {
    Rng r{40};
    for (int i = 0; i < 200; ++i) {
        const size_t n = i < 100 ? i : r.below(i % 20 == 0 ? 200000 : 5000);
        const Bytes in = i % 3 == 0 ? random_bytes(n, i) : i % 3 == 1 ? text(n, i) : records(n, i);
        Bytes in_cut = in;
        in_cut.resize(n);
        const Bytes want = encode_plain(in_cut);
        GuardedBuffer src(in_cut.data(), in_cut.size());
        GuardedBuffer work(RUX_FAST_WORK_NEEDED);
        Bytes out(rux_output_bound(n));
        uint64_t len = 0;
        ASSERT_EQ(
            rux_encode_fast_dict(nullptr, 0, src.data(), src.size(), out.data(), &len, work.data()),
            status_ok);
        out.resize(len);
        ASSERT_EQ(out, want) << "input of " << n << " bytes";
    }
}

}  // namespace

// ---- A dictionary prepared once -----------------------------------------------

// The prepared dictionary gives rux_encode_fast_dict's stream for every input,
// however the work area was left by the call before (each input is encoded
// right after another through the same work area, the way a caller encodes
// record after record), and neither the prepared structure nor the
// dictionary changes.
TEST(FastDictPrepared, SameStreamAsSeedingOnEveryCall) {
    Rng r{50};
    // Inputs around the length where the first block's buckets stop being
    // taken one by one and the whole table is copied (1028 bytes), around the
    // end of the first block (4096 bytes) and of the blocks after it, and a
    // few records and texts of other lengths.
    std::vector<Bytes> inputs = {Bytes{}, Bytes{'x'}, Bytes{'a', 'b', 'c', 'd', 'e'}};
    for (size_t n :
         {size_t{20}, size_t{31}, size_t{32}, size_t{100}, size_t{1027}, size_t{1028}, size_t{1029},
          size_t{1030}, size_t{515}, size_t{516}, size_t{4095}, size_t{4096}, size_t{4097},
          size_t{16385}, size_t{53248}, size_t{53249}, size_t{70000}})
        inputs.push_back(n % 2 ? records(n, n) : text(n, n));
    for (int i = 0; i < 300; ++i) {
        Bytes one = record(r);
        if (i % 5 == 0) one = cat({one, record(r), record(r)});
        inputs.push_back(one);
    }
    const Bytes dicts[] = {Bytes{},
                           Bytes{'{'},
                           Bytes{'{', '"', 'i'},
                           records(4, 51),
                           records(200, 52),
                           records(16384, 53),
                           text(RUX_FAR_MAX_DISTANCE, 54),
                           cat({random_bytes(20000, 55), records(45000, 56)})};
    for (const Bytes &dict : dicts) {
        GuardedBuffer d(dict.data(), dict.size());
        auto prepared = std::make_unique<rux_fast_dict>();
        rux_fast_dict_prepare(prepared.get(), dict.empty() ? nullptr : d.data(), d.size());
        const auto before = std::make_unique<rux_fast_dict>(*prepared);
        GuardedBuffer work(RUX_FAST_WORK_NEEDED);
        Bytes seed_work(RUX_FAST_WORK_NEEDED);
        for (const Bytes &in : inputs) {
            SCOPED_TRACE(testing::Message() << "dict " << dict.size() << " input " << in.size());
            const uint64_t bound = rux_output_bound(in.size());
            Bytes want(bound);
            uint64_t want_len = 0;
            rux_encode_fast_dict(dict.data(), dict.size(), in.data(), in.size(), want.data(),
                                 &want_len, seed_work.data());
            want.resize(want_len);
            GuardedBuffer src(in.data(), in.size());
            GuardedBuffer out(bound);
            uint64_t len = 0;
            ASSERT_EQ(rux_encode_fast_prepared(prepared.get(), src.data(), src.size(), out.data(),
                                               &len, work.data()),
                      status_ok);
            ASSERT_EQ(Bytes(out.data(), out.data() + std::min(len, bound)), want);
            ASSERT_TRUE(std::all_of(out.data() + len, out.data() + bound, [](uint8_t b) {
                return b == GuardedBuffer::FILL;
            })) << "bytes past the stream were written";
        }
        EXPECT_EQ(std::memcmp(before.get(), prepared.get(), sizeof(rux_fast_dict)), 0)
            << "the prepared dictionary changed";
        EXPECT_TRUE(std::equal(dict.begin(), dict.end(), d.data())) << "the dictionary changed";
    }
}

// The prepared structure counts only the dictionary's last
// RUX_FAR_MAX_DISTANCE bytes, points at them, and is the same whatever it
// held before; streams made from it decode behind the dictionary.
TEST(FastDictPrepared, KeepsTheReachableEndOnly) {
    const Bytes dict = cat({random_bytes(30000, 60), records(60000, 61)});
    auto a = std::make_unique<rux_fast_dict>();
    auto b = std::make_unique<rux_fast_dict>();
    std::memset(a.get(), 0x00, sizeof(rux_fast_dict));
    std::memset(b.get(), 0xFF, sizeof(rux_fast_dict));
    rux_fast_dict_prepare(a.get(), dict.data(), dict.size());
    rux_fast_dict_prepare(b.get(), dict.data(), dict.size());
    EXPECT_EQ(a->reach, uint64_t{RUX_FAR_MAX_DISTANCE});
    EXPECT_EQ(a->dict, dict.data() + dict.size() - RUX_FAR_MAX_DISTANCE);
    EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof(rux_fast_dict)), 0);

    const Bytes in = records(2000, 62);
    Bytes work(RUX_FAST_WORK_NEEDED, 0x77);
    Bytes out(rux_output_bound(in.size()));
    uint64_t len = 0;
    rux_encode_fast_prepared(a.get(), in.data(), in.size(), out.data(), &len, work.data());
    out.resize(len);
    EXPECT_EQ(out, encode_and_check(dict, in));
}
