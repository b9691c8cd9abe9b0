// Tests of rux_optimize: the five rewrites with their limits, what is never
// rewritten, chains of joins, the failure statuses with their produced
// lengths, and the invariants on well-formed streams (same length, same
// decoded bytes) over the encoders' output and generated streams.
//
// Every call runs on guarded buffers: the stream and the output each end right
// before an inaccessible page, the output holding exactly the capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "reference_decoder.h"
#include "level_tuning.h"
#include "rux.h"
#include "test_support.h"

namespace {

using rux_test::Bytes;
using rux_test::cat;

struct Optimized {
    rux_status status;
    uint64_t produced;
    Bytes stream;  // the stream after the call
    Bytes out;     // out[0 .. produced)
};

Optimized optimize(const Bytes &stream, uint64_t capacity) {
    GuardedBuffer in(stream.data(), stream.size());
    GuardedBuffer out(capacity);
    uint64_t len = capacity;
    rux_status status = rux_optimize(in.data(), in.size(), out.data(), &len, nullptr);
    Optimized r{status, len, Bytes(in.data(), in.data() + in.size()), {}};
    EXPECT_LE(len, capacity);
    if (len <= capacity) r.out.assign(out.data(), out.data() + len);
    return r;
}

// Decodes with the library's decoder; the status must be status_ok.
Bytes decode(const Bytes &stream, uint64_t capacity) {
    GuardedBuffer in(stream.data(), stream.size());
    GuardedBuffer out(capacity);
    uint64_t len = capacity;
    EXPECT_EQ(rux_decode_checked(in.data(), in.size(), out.data(), &len), status_ok);
    return Bytes(out.data(), out.data() + len);
}

// n distinct literal bytes starting at `first`.
Bytes lits(uint64_t n, uint8_t first) {
    Bytes r;
    for (uint64_t i = 0; i < n; ++i) r.push_back(static_cast<uint8_t>(first + i));
    return r;
}

Bytes b(std::initializer_list<int> v) {
    Bytes r;
    for (int x : v) r.push_back(static_cast<uint8_t>(x));
    return r;
}

const Bytes end_marker_bytes = b({0x11, 0x00, 0x00});
const Bytes run_abcd = b({0x15, 'A', 'B', 'C', 'D'});  // initial run of four
uint8_t u8(uint64_t v) { return static_cast<uint8_t>(v); }

struct RewriteCase {
    std::string name;
    Bytes before;
    Bytes after;  // equal to before when nothing may be rewritten
};

// Checks one well-formed stream: status_ok, the expected rewritten bytes, and
// both streams decoding to the optimizer's output, with the capacity exactly
// the decoded length.
void check_stream(const Bytes &before, const Bytes &after) {
    ASSERT_EQ(before.size(), after.size());
    std::vector<uint8_t> expected;
    ASSERT_EQ(rux_test::reference_decode(before.data(), before.size(), UINT64_MAX, expected),
              status_ok);
    Optimized r = optimize(before, expected.size());
    EXPECT_EQ(r.status, status_ok);
    EXPECT_EQ(r.produced, expected.size());
    EXPECT_EQ(r.stream, after);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(decode(r.stream, expected.size()), expected);
}

// 100 near matches of 8 bytes at distance 1: 200 stream bytes, 800 output
// bytes, enough to put the instructions in front of them far from the ends.
const Bytes eight_byte_matches = [] {
    Bytes r;
    for (int i = 0; i < 100; ++i) r.insert(r.end(), {0xE0, 0x00});
    return r;
}();

// Checks a case as it stands, near the ends of the stream and the output,
// and once more with eight_byte_matches (never rewritten; a match fits behind
// any instruction) put in front of its end marker, so that its instructions
// lie far from both ends.
void check_rewrite(const RewriteCase &c) {
    SCOPED_TRACE(c.name);
    check_stream(c.before, c.after);
    const bool ends_in_marker =
        c.before.size() >= 3 &&
        std::equal(end_marker_bytes.begin(), end_marker_bytes.end(), c.before.end() - 3);
    if (!ends_in_marker || c.before.size() == 3) return;
    const Bytes tail = cat({eight_byte_matches, end_marker_bytes});
    SCOPED_TRACE("far from the ends");
    check_stream(cat({Bytes(c.before.begin(), c.before.end() - 3), tail}),
                 cat({Bytes(c.after.begin(), c.after.end() - 3), tail}));
}

TEST(Optimize, WorkedExamples) {
    const RewriteCase cases[] = {
        {"near join",
         b({0x02, 0x41, 0x42, 0x43, 0x44, 0x45, 0x40, 0x00, 0x01, 0x57, 0x58, 0x59, 0x5A, 0x11,
            0x00, 0x00}),
         b({0x09, 0x41, 0x42, 0x43, 0x44, 0x45, 0x45, 0x45, 0x45, 0x57, 0x58, 0x59, 0x5A, 0x11,
            0x00, 0x00})},
        {"three-byte to trailing",
         b({0x15, 0x41, 0x42, 0x43, 0x44, 0x6C, 0x00, 0x21, 0x04, 0x00, 0x40, 0x00, 0x11, 0x00,
            0x00}),
         b({0x15, 0x41, 0x42, 0x43, 0x44, 0x6F, 0x00, 0x43, 0x44, 0x43, 0x40, 0x00, 0x11, 0x00,
            0x00})},
        {"three-byte join", b({0x15, 0x41, 0x42, 0x43, 0x44, 0x6E, 0x00, 0x58, 0x59, 0x21,
                               0x08, 0x00, 0x01, 0x57, 0x58, 0x59, 0x5A, 0x11, 0x00, 0x00}),
         b({0x15, 0x41, 0x42, 0x43, 0x44, 0x6C, 0x00, 0x06, 0x58, 0x59,
            0x44, 0x58, 0x59, 0x57, 0x58, 0x59, 0x5A, 0x11, 0x00, 0x00})},
        {"two-byte to trailing",
         b({0x15, 0x41, 0x42, 0x43, 0x44, 0x6D, 0x00, 0x58, 0x00, 0x00, 0x40, 0x00, 0x11, 0x00,
            0x00}),
         b({0x15, 0x41, 0x42, 0x43, 0x44, 0x6F, 0x00, 0x58, 0x58, 0x58, 0x40, 0x00, 0x11, 0x00,
            0x00})},
        {"two-byte join",
         b({0x15, 0x41, 0x42, 0x43, 0x44, 0x6D, 0x00, 0x58, 0x00, 0x00, 0x01, 0x57, 0x58, 0x59,
            0x5A, 0x11, 0x00, 0x00}),
         b({0x15, 0x41, 0x42, 0x43, 0x44, 0x6C, 0x00, 0x04, 0x58, 0x58, 0x58, 0x57, 0x58, 0x59,
            0x5A, 0x11, 0x00, 0x00})},
    };
    for (const RewriteCase &c : cases) check_rewrite(c);
}

// Rewrite 1: a run of n literals, a near match (length 3, distance 1) and a
// run of c + 3 literals. Joined when n + 3 + c + 3 <= 18.
RewriteCase near_join(uint64_t n, uint64_t c) {
    Bytes first = lits(n, 'a'), second = lits(c + 3, 'A');
    uint8_t x = first.back();
    Bytes before = cat({{u8(n - 3)}, first, {0x40, 0x00, u8(c)}, second, end_marker_bytes});
    Bytes after = n + c + 6 <= 18
                      ? cat({{u8(n + c + 3)}, first, {x, x, x}, second, end_marker_bytes})
                      : before;
    return {"near join n=" + std::to_string(n) + " c=" + std::to_string(c), before, after};
}

// Rewrite 3: a near match with n trailing literals, a mid match of length 3 at
// distance 4 and a run of c + 3 literals. Joined when n + 3 + c + 3 <= 18.
RewriteCase three_byte_join(uint64_t n, uint64_t c) {
    Bytes trail = lits(n, 'a'), run = lits(c + 3, 'A');
    Bytes decoded = cat({b({'A', 'B', 'C', 'D', 'A', 'B', 'C', 'D'}), trail});
    Bytes x(decoded.end() - 4, decoded.end() - 1);
    Bytes before = cat(
        {run_abcd, {u8(0x6C | n), 0x00}, trail, {0x21, 0x0C, 0x00, u8(c)}, run, end_marker_bytes});
    Bytes after =
        n + c + 6 <= 18
            ? cat({run_abcd, {0x6C, 0x00, u8(n + c + 3)}, trail, x, run, end_marker_bytes})
            : before;
    return {"three-byte join n=" + std::to_string(n) + " c=" + std::to_string(c), before, after};
}

// Rewrite 5: a near match with n trailing literals, a two-byte tiny match at
// distance 1 and a run of c + 3 literals. Joined when n + 2 + c + 3 <= 18.
RewriteCase two_byte_join(uint64_t n, uint64_t c) {
    Bytes trail = lits(n, 'a'), run = lits(c + 3, 'A');
    uint8_t x = trail.back();
    Bytes before =
        cat({run_abcd, {u8(0x6C | n), 0x00}, trail, {0x00, 0x00, u8(c)}, run, end_marker_bytes});
    Bytes after =
        n + c + 5 <= 18
            ? cat({run_abcd, {0x6C, 0x00, u8(n + c + 2)}, trail, {x, x}, run, end_marker_bytes})
            : before;
    return {"two-byte join n=" + std::to_string(n) + " c=" + std::to_string(c), before, after};
}

// Rewrite 4: a near match with n trailing literals, a two-byte tiny match at
// distance 1 and a near match. Rewritten only for n = 1.
RewriteCase two_byte_to_trailing(uint64_t n) {
    Bytes trail = lits(n, 'a');
    uint8_t x = trail.back();
    Bytes before =
        cat({run_abcd, {u8(0x6C | n), 0x00}, trail, {0x00, 0x00, 0x40, 0x00}, end_marker_bytes});
    Bytes after = n == 1
                      ? cat({run_abcd, {0x6F, 0x00}, trail, {x, x, 0x40, 0x00}, end_marker_bytes})
                      : before;
    return {"two-byte to trailing n=" + std::to_string(n), before, after};
}

TEST(Optimize, JoinLimitsAtTheirEdges) {
    const RewriteCase cases[] = {
        near_join(4, 8),         near_join(4, 9),         near_join(11, 1),
        near_join(12, 1),        three_byte_join(0, 12),  three_byte_join(0, 13),
        three_byte_join(3, 9),   three_byte_join(3, 10),  two_byte_join(1, 12),
        two_byte_join(1, 13),    two_byte_join(3, 10),    two_byte_join(3, 11),
        two_byte_to_trailing(1), two_byte_to_trailing(2), two_byte_to_trailing(3),
    };
    for (const RewriteCase &c : cases) check_rewrite(c);
}

// Data with more than 16384 bytes in front, for far matches and three-byte
// tiny matches: a first run of `n` literals with a length extension.
Bytes long_run(uint64_t n) {
    Bytes r{0x00};
    uint64_t e = n - 18;
    for (; e > 255; e -= 255) r.push_back(0x00);
    r.push_back(u8(e));
    std::mt19937_64 rng(n);
    for (uint64_t i = 0; i < n; ++i) r.push_back(u8(rng()));
    return r;
}

TEST(Optimize, LongDistanceForms) {
    // Behind a 40000-literal run and a near match with T = 0: far matches of
    // length 3 (instruction 0x11, H = 0, and 0x19, H = 1) before a match and
    // before a run of four.
    const Bytes prefix = cat({long_run(40000), {0x6C, 0x00}});
    std::vector<uint8_t> decoded;
    ASSERT_EQ(rux_test::reference_decode(cat({prefix, end_marker_bytes}).data(), prefix.size() + 3,
                                         UINT64_MAX, decoded),
              status_ok);
    // 0x11 with F = 4 << 2: distance 16388; 0x19 with F = 0: distance 32768.
    const struct {
        uint8_t t, f0, f1;
        uint64_t dist;
    } far[] = {{0x11, 0x10, 0x00, 16388}, {0x19, 0x00, 0x00, 32768}};
    const uint64_t ann = prefix.size() - 2;
    for (const auto &m : far) {
        Bytes x(decoded.end() - m.dist, decoded.end() - m.dist + 3);
        Bytes to_trailing = cat({prefix, {m.t, m.f0, m.f1, 0x40, 0x00}, end_marker_bytes});
        Bytes rewritten = to_trailing;
        rewritten[ann] = 0x6F;
        std::copy(x.begin(), x.end(), rewritten.begin() + prefix.size());
        check_rewrite({"far to trailing " + std::to_string(m.dist), to_trailing, rewritten});

        Bytes run = lits(4, 'W');
        Bytes join = cat({prefix, {m.t, m.f0, m.f1, 0x01}, run, end_marker_bytes});
        Bytes joined = cat({prefix, {0x04}, x, run, end_marker_bytes});
        check_rewrite({"far join " + std::to_string(m.dist), join, joined});
    }

    // A three-byte tiny match (distance 2049 behind a run of 2100) with T = 0
    // announces: the mid match of length 3 behind it becomes its trailing
    // literals.
    const Bytes run = long_run(2100);
    std::vector<uint8_t> head;
    ASSERT_EQ(rux_test::reference_decode(cat({run, {0x00, 0x00}, end_marker_bytes}).data(),
                                         run.size() + 5, UINT64_MAX, head),
              status_ok);
    const uint8_t y = head[head.size() - 2], z = head.back();
    check_rewrite({"three-byte tiny match announces",
                   cat({run, {0x00, 0x00, 0x21, 0x04, 0x00, 0x40, 0x00}, end_marker_bytes}),
                   cat({run, {0x03, 0x00, y, z, y, 0x40, 0x00}, end_marker_bytes})});
}

TEST(Optimize, NeverRewritten) {
    const Bytes abcde = b({0x02, 'A', 'B', 'C', 'D', 'E'});
    const Bytes wxyz = b({0x01, 'W', 'X', 'Y', 'Z'});
    const Bytes after_match = cat({run_abcd, {0x6C, 0x00}});     // T = 0
    const Bytes after_one = cat({run_abcd, {0x6D, 0x00, 'Q'}});  // T = 1
    const std::pair<std::string, Bytes> cases[] = {
        {"near match of length 4 between runs", cat({abcde, {0x60, 0x00}, wxyz, end_marker_bytes})},
        {"near match with trailing literals",
         cat({abcde, {0x41, 0x00, 'Q', 0x40, 0x00}, end_marker_bytes})},
        {"near match of length 3 followed by a match",
         cat({abcde, {0x40, 0x00, 0x40, 0x00}, end_marker_bytes})},
        {"near match behind trailing literals",
         cat({after_one, {0x40, 0x00}, wxyz, end_marker_bytes})},
        {"near match behind a match", cat({after_match, {0x40, 0x00}, wxyz, end_marker_bytes})},
        {"mid match behind a literal run, then a match",
         cat({abcde, {0x21, 0x04, 0x00, 0x40, 0x00}, end_marker_bytes})},
        {"mid match behind a literal run, then a run",
         cat({abcde, {0x21, 0x04, 0x00}, wxyz, end_marker_bytes})},
        {"mid match of length 4",
         cat({after_match, {0x22, 0x04, 0x00, 0x40, 0x00}, end_marker_bytes})},
        {"mid match with length extension",
         cat({after_match, {0x20, 0x01, 0x0C, 0x00, 0x40, 0x00}, end_marker_bytes})},
        {"far match with length extension", cat({long_run(17000),
                                                 {0x6C, 0x00, 0x10, 0x01, 0x10, 0x00, 0x40, 0x00},
                                                 end_marker_bytes})},
        {"mid match with trailing literals",
         cat({after_match, {0x21, 0x05, 0x00, 'Q', 0x40, 0x00}, end_marker_bytes})},
        {"mid match behind trailing literals, then a match",
         cat({after_one, {0x21, 0x04, 0x00, 0x40, 0x00}, end_marker_bytes})},
        {"three-byte tiny match", cat({long_run(2100), {0x00, 0x00}, wxyz, end_marker_bytes})},
        {"run with length extension behind a near match",
         cat({abcde, {0x40, 0x00, 0x00, 0x01}, lits(19, 'a'), end_marker_bytes})},
        {"run with length extension behind a mid match",
         cat({after_match, {0x21, 0x04, 0x00, 0x00, 0x01}, lits(19, 'a'), end_marker_bytes})},
        {"run with length extension behind a tiny match",
         cat({after_one, {0x00, 0x00, 0x00, 0x01}, lits(19, 'a'), end_marker_bytes})},
        {"run with length extension in front",
         cat({{0x00, 0x01}, lits(19, 'a'), {0x40, 0x00}, wxyz, end_marker_bytes})},
        {"initial run, near match, run", b({0x16, 0x41, 0x42, 0x43, 0x44, 0x45, 0x40, 0x00, 0x01,
                                            0x57, 0x58, 0x59, 0x5A, 0x11, 0x00, 0x00})},
        {"tiny match behind an initial run of one",
         b({0x12, 'A', 0x00, 0x00, 0x40, 0x00, 0x11, 0x00, 0x00})},
        {"tiny match behind an initial run of two, then a run",
         cat({{0x13, 'A', 'B', 0x00, 0x00}, wxyz, end_marker_bytes})},
        {"tiny match with trailing literals",
         cat({after_one, {0x01, 0x00, 'R', 0x40, 0x00}, end_marker_bytes})},
        {"end marker with length extension and T bits", b({0x10, 0x00, 0x05, 0x03, 0x00})},
        {"empty data", end_marker_bytes},
    };
    for (const auto &[name, stream] : cases) check_rewrite({name, stream, stream});
}

TEST(Optimize, Chains) {
    const Bytes abcd = lits(4, 'A'), efgh = lits(4, 'E'), ijkl = lits(4, 'I'), wxyz = lits(4, 'W');
    const RewriteCase cases[] = {
        // 4 + 3 + 4 literals, then + 3 + 4 = 18; the third near match stays.
        {"near joins up to 18 literals",
         cat({{0x01},
              abcd,
              {0x40, 0x00, 0x01},
              wxyz,
              {0x40, 0x00, 0x01},
              efgh,
              {0x40, 0x00, 0x01},
              ijkl,
              end_marker_bytes}),
         cat({{0x0F},
              abcd,
              b({'D', 'D', 'D'}),
              wxyz,
              b({'Z', 'Z', 'Z'}),
              efgh,
              {0x40, 0x00, 0x01},
              ijkl,
              end_marker_bytes})},
        {"two-byte to trailing, then three-byte join",
         cat({run_abcd,
              {0x6D, 0x00, 'X', 0x00, 0x00, 0x21, 0x0C, 0x00, 0x01},
              wxyz,
              end_marker_bytes}),
         cat({run_abcd, {0x6C, 0x00, 0x07, 'X', 'X', 'X', 'D', 'X', 'X'}, wxyz, end_marker_bytes})},
        {"three-byte to trailing, then three-byte join",
         cat({run_abcd,
              {0x6C, 0x00, 0x21, 0x04, 0x00, 0x21, 0x0C, 0x00, 0x01},
              wxyz,
              end_marker_bytes}),
         cat({run_abcd, {0x6C, 0x00, 0x07, 'C', 'D', 'C', 'D', 'C', 'D'}, wxyz, end_marker_bytes})},
        {"three-byte to trailing twice: the second finds N = 3",
         cat({run_abcd,
              {0x6C, 0x00, 0x21, 0x04, 0x00, 0x21, 0x04, 0x00, 0x40, 0x00},
              end_marker_bytes}),
         cat({run_abcd,
              {0x6F, 0x00, 'C', 'D', 'C', 0x21, 0x04, 0x00, 0x40, 0x00},
              end_marker_bytes})},
        {"three-byte join, then near join",
         cat({run_abcd,
              {0x6C, 0x00, 0x21, 0x0C, 0x00, 0x01},
              wxyz,
              {0x40, 0x00, 0x01},
              efgh,
              end_marker_bytes}),
         cat({run_abcd,
              {0x6C, 0x00, 0x0B, 'A', 'B', 'C'},
              wxyz,
              b({'Z', 'Z', 'Z'}),
              efgh,
              end_marker_bytes})},
        {"two-byte join, then near join",
         cat({run_abcd,
              {0x6D, 0x00, 'X', 0x04, 0x00, 0x01},
              wxyz,
              {0x40, 0x00, 0x01},
              efgh,
              end_marker_bytes}),
         cat({run_abcd,
              {0x6C, 0x00, 0x0B, 'X', 'D', 'X'},
              wxyz,
              b({'Z', 'Z', 'Z'}),
              efgh,
              end_marker_bytes})},
    };
    for (const RewriteCase &c : cases) check_rewrite(c);
}

TEST(Optimize, ProducedBytesOfShortDistances) {
    // Distance 1 repeats the last byte; distance 2 alternates, starting with
    // the last-but-one byte.
    check_rewrite({"distance 1",
                   cat({run_abcd, {0x6C, 0x00, 0x21, 0x00, 0x00, 0x40, 0x00}, end_marker_bytes}),
                   cat({run_abcd, {0x6F, 0x00, 'D', 'D', 'D', 0x40, 0x00}, end_marker_bytes})});
    check_rewrite({"tiny distance 2",
                   cat({run_abcd, {0x6D, 0x00, 'X', 0x04, 0x00, 0x40, 0x00}, end_marker_bytes}),
                   cat({run_abcd, {0x6F, 0x00, 'X', 'D', 'X', 0x40, 0x00}, end_marker_bytes})});
}

TEST(Optimize, SecondPassFindsTheRunThatAJoinMade) {
    // The first pass joins the mid match with the run behind it, which puts a
    // run of seven behind the near match; the second pass joins that.
    const Bytes wxyz = lits(4, 'W');
    const Bytes input = cat(
        {{0x01, 'A', 'B', 'C', 'D', 0x40, 0x00, 0x21, 0x0C, 0x00, 0x01}, wxyz, end_marker_bytes});
    const Bytes once =
        cat({{0x01, 'A', 'B', 'C', 'D', 0x40, 0x00, 0x04, 'D', 'D', 'D'}, wxyz, end_marker_bytes});
    const Bytes twice =
        cat({{0x0B, 'A', 'B', 'C', 'D', 'D', 'D', 'D', 'D', 'D', 'D'}, wxyz, end_marker_bytes});
    check_rewrite({"first pass", input, once});
    check_rewrite({"second pass", once, twice});
    check_rewrite({"third pass", twice, twice});
}

Bytes random_bytes(size_t n, std::mt19937_64 &rng) { return rux_test::random_bytes(n, rng()); }

struct FailureCase {
    std::string name;
    Bytes stream;
    uint64_t capacity;
    rux_status status;
    uint64_t produced;
    Bytes after;  // empty: the stream must stay as it was
};

void check_cases(std::initializer_list<FailureCase> cases) {
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Optimized r = optimize(c.stream, c.capacity);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.produced, c.produced);
        EXPECT_EQ(r.stream, c.after.empty() ? c.stream : c.after);
        // Whatever was produced is what the stream decodes to, as far as it goes.
        std::vector<uint8_t> expected;
        rux_test::reference_decode(c.stream.data(), c.stream.size(), UINT64_MAX, expected);
        expected.resize(std::min<size_t>(expected.size(), r.out.size()));
        EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + expected.size()), expected);
    }
}

const Bytes ex1 = b({0x02, 0x41, 0x42, 0x43, 0x44, 0x45, 0x40, 0x00, 0x01, 0x57, 0x58, 0x59, 0x5A,
                     0x11, 0x00, 0x00});
const Bytes ex1_joined = b({0x09, 0x41, 0x42, 0x43, 0x44, 0x45, 0x45, 0x45, 0x45, 0x57, 0x58, 0x59,
                            0x5A, 0x11, 0x00, 0x00});
const Bytes near4 = cat({run_abcd, {0x6C, 0x00}});               // 8 bytes produced
const Bytes near4_t2 = cat({run_abcd, {0x6E, 0x00, 'X', 'Y'}});  // 10 bytes produced

TEST(Optimize, EndOfTheWalk) {
    check_cases({
        {"empty data, capacity 0", end_marker_bytes, 0, status_ok, 0, {}},
        {"empty stream", {}, 0, status_end_not_found, 0, {}},
        {"empty stream, capacity 10", {}, 10, status_end_not_found, 0, {}},
        {"capacity equal to the decoded length", ex1, 12, status_ok, 12, ex1_joined},
        {"capacity above the decoded length", ex1, 100, status_ok, 12, ex1_joined},
        {"one byte behind the end marker", cat({ex1, {0x00}}), 12, status_input_not_consumed, 12,
         cat({ex1_joined, {0x00}})},
        {"no end marker behind a match", near4, 100, status_end_not_found, 8, {}},
        {"no end marker behind trailing literals", near4_t2, 100, status_end_not_found, 10, {}},
        {"one byte behind trailing literals",
         cat({near4_t2, {0x40}}),
         100,
         status_end_not_found,
         10,
         {}},
    });
}

TEST(Optimize, MalformedStreams) {
    check_cases({
        {"stream stops behind a joined run", Bytes(ex1.begin(), ex1.end() - 3), 100,
         status_input_overrun, 12, Bytes(ex1_joined.begin(), ex1_joined.end() - 3)},
        {"stream stops behind a literal run", run_abcd, 10, status_input_overrun, 4, {}},
        {"one byte behind a match", cat({near4, {0x40}}), 100, status_input_overrun, 8, {}},
        {"end marker cut short", b({0x11, 0x00}), 10, status_input_overrun, 0, {}},
        {"end marker cut short after a run",
         cat({run_abcd, {0x11}}),
         10,
         status_input_overrun,
         4,
         {}},
        {"extension of an end marker cut short",
         b({0x10, 0x00, 0x00}),
         10,
         status_input_overrun,
         0,
         {}},
        {"distance field cut short after an extension",
         b({0x10, 0x05, 0x00}),
         10,
         status_input_overrun,
         0,
         {}},
        {"initial run cut short", b({0x16, 'A', 'B'}), 10, status_input_overrun, 0, {}},
        {"literal run cut short", b({0x01, 'A', 'B', 'C'}), 10, status_input_overrun, 0, {}},
        {"extension of a literal run cut short",
         b({0x00, 0x00, 0x00}),
         100,
         status_input_overrun,
         0,
         {}},
        {"trailing literals cut short",
         cat({run_abcd, {0x6E, 0x00, 'X'}}),
         100,
         status_input_overrun,
         8,
         {}},
        {"near match without its distance byte",
         cat({run_abcd, {0x6C}}),
         100,
         status_input_overrun,
         4,
         {}},
        {"three-byte tiny match without its distance byte",
         cat({run_abcd, {0x00}}),
         100,
         status_input_overrun,
         4,
         {}},
        {"mid match with half a distance field",
         cat({near4, {0x21, 0x04}}),
         100,
         status_input_overrun,
         8,
         {}},
        {"joined run past the stream: no join",
         Bytes(ex1.begin(), ex1.begin() + 11),
         100,
         status_input_overrun,
         8,
         {}},
        {"near match reaching before the start",
         cat({run_abcd, {0xE0, 0x01}, end_marker_bytes}),
         100,
         status_lookbehind_overrun,
         4,
         {}},
        {"three-byte tiny match reaching before the start",
         cat({run_abcd, {0x00, 0x00}, end_marker_bytes}),
         100,
         status_lookbehind_overrun,
         4,
         {}},
        {"two-byte tiny match reaching before the start",
         b({0x12, 'A', 0x04, 0x00, 0x11, 0x00, 0x00}),
         100,
         status_lookbehind_overrun,
         1,
         {}},
        {"mid match reaching before the start",
         cat({near4, {0x21, 0x20, 0x00}, end_marker_bytes}),
         100,
         status_lookbehind_overrun,
         8,
         {}},
        {"far match reaching before the start",
         cat({near4, {0x19, 0x00, 0x00}, end_marker_bytes}),
         100,
         status_lookbehind_overrun,
         8,
         {}},
        {"near match reaching before the start, far from the ends",
         cat({long_run(200), {0xE0, 0xFF}, eight_byte_matches, end_marker_bytes}),
         2000,
         status_lookbehind_overrun,
         200,
         {}},
        {"far match reaching before the start, far from the ends",
         cat({long_run(200), {0x19, 0x00, 0x00}, eight_byte_matches, end_marker_bytes}),
         2000,
         status_lookbehind_overrun,
         200,
         {}},
    });
}

// Each copy is checked against the capacity before it is written; one that
// does not fit ends the walk with status_output_overrun, having written
// nothing of it.
TEST(Optimize, CapacityIsCheckedBeforeEachCopy) {
    check_cases({
        {"initial run of one, capacity 0",
         b({0x12, 0x41, 0x11, 0x00, 0x00}),
         0,
         status_output_overrun,
         0,
         {}},
        {"initial run of four, capacity 0",
         cat({run_abcd, end_marker_bytes}),
         0,
         status_output_overrun,
         0,
         {}},
        {"literal run", ex1, 4, status_output_overrun, 0, {}},
        {"near match", cat({near4, end_marker_bytes}), 7, status_output_overrun, 4, {}},
        {"trailing literals", cat({near4_t2, end_marker_bytes}), 9, status_output_overrun, 8, {}},
        {"mid match",
         cat({near4, {0x22, 0x04, 0x00}, end_marker_bytes}),
         11,
         status_output_overrun,
         8,
         {}},
        {"two-byte tiny match",
         cat({{0x13, 'A', 'B', 0x00, 0x00}, end_marker_bytes}),
         3,
         status_output_overrun,
         2,
         {}},
        {"joined run: no join", ex1, 11, status_output_overrun, 8, {}},
    });

    // Every capacity up to the decoded length of a generated stream with
    // many rewrites: the walk fails where the decoder fails with that capacity (a
    // join is made only when the joined run fits, so the copies that cross
    // the capacity are the decoder's), the output holds the decoded bytes up
    // to there, and the rewrites made before leave a stream that still
    // decodes to the same data.
    std::mt19937_64 rng(5);
    rux_test::StreamWriter w(&rng);
    Bytes data;
    while (data.size() < 400) {
        Bytes l = random_bytes(rng() % 2 == 0 ? 1 + rng() % 3 : 4 + rng() % 8, rng);
        w.literals(l);
        data.insert(data.end(), l.begin(), l.end());
        const uint64_t len = 2 + rng() % 3, dist = 1 + rng() % std::min<size_t>(data.size(), 40);
        if (!w.match(dist, len)) continue;
        for (uint64_t i = 0; i < len; ++i) data.push_back(data[data.size() - dist]);
    }
    const Bytes stream = w.finish();
    ASSERT_NE(optimize(stream, data.size()).stream, stream);
    for (uint64_t capacity = 0; capacity <= data.size(); ++capacity) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        Optimized r = optimize(stream, capacity);
        std::vector<uint8_t> decoded;
        const rux_status expected =
            rux_test::reference_decode(stream.data(), stream.size(), capacity, decoded);
        EXPECT_EQ(r.status, expected);
        EXPECT_EQ(r.status, capacity < data.size() ? status_output_overrun : status_ok);
        EXPECT_EQ(r.out, decoded);
        EXPECT_TRUE(decode(r.stream, data.size()) == data);
    }
}

// ---------------------------------------------------------------------------
// Invariants on well-formed streams.

Bytes text(size_t n, std::mt19937_64 &rng) { return rux_test::text(n, rng()); }

Bytes short_repeats(size_t n, std::mt19937_64 &rng) {
    Bytes r;
    while (r.size() < n) {
        uint8_t v = u8(rng());
        size_t k = 1 + rng() % 6;
        for (size_t i = 0; i < k; ++i) r.push_back(v);
    }
    r.resize(n);
    return r;
}

// Random bytes, with two or three bytes copied from nearby every few bytes:
// many matches of length 2 and 3, at short and long distances.
Bytes short_matches(size_t n, std::mt19937_64 &rng) {
    Bytes r;
    while (r.size() < n) {
        size_t k = rng() % 7;
        for (size_t i = 0; i < k; ++i) r.push_back(u8(rng() % 16));
        size_t len = 2 + rng() % 2;
        if (r.size() < 64) continue;
        size_t dist = rng() % 4 == 0 ? 1 + rng() % std::min<size_t>(r.size(), 49151)
                                     : 1 + rng() % 64;
        for (size_t i = 0; i < len; ++i) r.push_back(r[r.size() - dist]);
    }
    r.resize(n);
    return r;
}

// Optimizes a well-formed stream of `data` twice, checking that each pass
// keeps the length and the decoded bytes. Returns how many bytes the first
// pass changed.
size_t check_invariants(const Bytes &stream, const Bytes &data) {
    Optimized r = optimize(stream, data.size());
    EXPECT_EQ(r.status, status_ok);
    EXPECT_EQ(r.produced, data.size());
    EXPECT_TRUE(r.out == data);
    EXPECT_EQ(r.stream.size(), stream.size());
    EXPECT_TRUE(decode(r.stream, data.size()) == data);
    Optimized again = optimize(r.stream, data.size());
    EXPECT_EQ(again.status, status_ok);
    EXPECT_EQ(again.produced, data.size());
    EXPECT_TRUE(decode(again.stream, data.size()) == data);
    size_t changed = 0;
    for (size_t i = 0; i < stream.size(); ++i) changed += stream[i] != r.stream[i];
    return changed;
}

using DataMaker = Bytes (*)(size_t, std::mt19937_64 &);
const struct {
    const char *name;
    DataMaker make;
} data_kinds[] = {{"random", random_bytes},
                  {"text", text},
                  {"short repeats", short_repeats},
                  {"short matches", short_matches}};
const size_t sizes[] = {0, 1, 17, 100, 5000, 70000, 200000};

Bytes encode_fast(const Bytes &data) {
    Bytes dst(rux_output_bound(data.size()));
    std::vector<uint8_t> work(RUX_FAST_WORK_SIZE);
    uint64_t len = 0;
    EXPECT_EQ(rux_encode_fast(data.data(), data.size(), dst.data(), &len, work.data()), status_ok);
    dst.resize(len);
    return dst;
}

Bytes encode_best(const Bytes &data) {
    Bytes dst(rux_output_bound(data.size()));
    std::vector<uint8_t> work(RUX_BEST_WORK_SIZE);
    uint64_t len = 0;
    EXPECT_EQ(rux_encode_best(data.data(), data.size(), dst.data(), &len, work.data(),
                              RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT,
                              RUX_BEST_CHAIN_LIMIT, RUX_BEST_FLAGS),
              status_ok);
    dst.resize(len);
    return dst;
}

TEST(Optimize, KeepsEncoderOutput) {
    const struct {
        const char *name;
        Bytes (*encode)(const Bytes &);
        bool offers_rewrites;
    } encoders[] = {{"fast", encode_fast, false}, {"best", encode_best, true}};
    std::mt19937_64 rng(7);
    for (const auto &enc : encoders) {
        size_t changed = 0;
        for (const auto &kind : data_kinds) {
            for (size_t n : sizes) {
                SCOPED_TRACE(std::string(enc.name) + " " + kind.name + " " + std::to_string(n));
                Bytes data = kind.make(n, rng);
                changed += check_invariants(enc.encode(data), data);
            }
        }
        // The best encoder writes matches of length 3 and tiny matches, so
        // its streams have to offer rewrites.
        if (enc.offers_rewrites) {
            EXPECT_GT(changed, 0u);
        }
    }
}

// Streams whose last stretch is dense with the shortest instructions, or
// holds one very long match, right up to the end marker, with the capacity
// exactly the decoded length: the copies made far from the ends without
// checks stay inside the stream and the output however long the
// instructions are.
TEST(Optimize, InstructionSizesNearTheEnds) {
    std::mt19937_64 rng(3);
    struct Piece {
        uint64_t distance, length, literals;
    };
    auto build = [&](uint64_t head, std::initializer_list<std::pair<Piece, int>> pieces) {
        rux_test::StreamWriter w(&rng);
        Bytes data = random_bytes(head, rng);
        w.literals(data);
        for (const auto &[piece, times] : pieces) {
            for (int i = 0; i < times; ++i) {
                EXPECT_TRUE(w.match(piece.distance, piece.length));
                for (uint64_t k = 0; k < piece.length; ++k)
                    data.push_back(data[data.size() - piece.distance]);
                Bytes l = random_bytes(piece.literals, rng);
                w.literals(l);
                data.insert(data.end(), l.begin(), l.end());
            }
        }
        return std::make_pair(w.finish(), data);
    };
    // Mid matches of length 3 with 3 trailing literals: 6 stream bytes each.
    const auto dense = build(3100, {{{3000, 3, 3}, 300}});
    // A 2000-byte match, then 40 mid matches of 33 bytes.
    const auto long_match = build(100, {{{50, 2000, 0}, 1}, {{60, 33, 0}, 40}});
    // A match whose length extension takes 40 bytes, then 40 near matches.
    const auto long_extension = build(100, {{{1, 33 + 255 * 40, 0}, 1}, {{30, 8, 0}, 40}});
    for (const auto *c : {&dense, &long_match, &long_extension})
        check_invariants(c->first, c->second);

    // Cut short near its end, with room to spare, the dense stream must fail
    // without reading past the cut.
    for (uint64_t cut = 1; cut <= 12; ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        const Bytes cut_stream(dense.first.begin(), dense.first.end() - cut);
        Optimized r = optimize(cut_stream, 100000);
        EXPECT_NE(r.status, status_ok);
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), dense.second.begin()));
    }
    // With capacities that end during or shortly after the long match, the
    // walk must fail where the decoder does, without writing past the
    // capacity.
    for (uint64_t capacity = 2080; capacity < 2400; ++capacity) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity);
        Optimized r = optimize(long_match.first, capacity);
        std::vector<uint8_t> decoded;
        EXPECT_EQ(r.status, rux_test::reference_decode(long_match.first.data(),
                                                       long_match.first.size(), capacity, decoded));
        EXPECT_EQ(r.out, decoded);
    }
}

TEST(Optimize, KeepsGeneratedStreams) {
    // Streams made of short runs and matches of length 2 and 3 in every form
    // (near, mid, far, tiny), and some longer ones, the encoding choices made
    // at random.
    std::mt19937_64 rng(11);
    size_t changed = 0;
    for (int round = 0; round < 300; ++round) {
        rux_test::StreamWriter w(&rng);
        const uint64_t target = round % 10 == 0 ? 60000 : 1 + rng() % 3000;
        Bytes data;
        while (data.size() < target) {
            uint64_t k = rng() % 3 == 0 ? rng() % 20 : rng() % 4;
            Bytes l = random_bytes(k, rng);
            w.literals(l);
            data.insert(data.end(), l.begin(), l.end());
            if (data.empty()) continue;
            uint64_t len = rng() % 8 == 0 ? 4 + rng() % 40 : 2 + rng() % 2;
            uint64_t range = std::min<uint64_t>(data.size(), RUX_FAR_MAX_DISTANCE);
            uint64_t dist = rng() % 3 == 0 ? 1 + rng() % range
                                           : 1 + rng() % std::min<uint64_t>(range, 8);
            if (!w.match(dist, len)) continue;
            for (uint64_t i = 0; i < len; ++i) data.push_back(data[data.size() - dist]);
        }
        Bytes stream = w.finish();
        SCOPED_TRACE("round " + std::to_string(round));
        changed += check_invariants(stream, data);
    }
    EXPECT_GT(changed, 0u);
}

}  // namespace
