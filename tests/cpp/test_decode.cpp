// Tests of rux_decode_checked and rux_decode_whole.
//
// Every decode here runs with the stream and the output each placed right
// before an inaccessible page (GuardedBuffer), with the output's capacity
// equal to its buffer size, so a read past the stream or a write past the
// capacity faults. Each run also checks that the produced length is reported,
// that the output holds exactly the expected bytes, and that no byte past the
// produced length was touched. Every stream is decoded by rux_decode_whole as
// well, into a buffer of its own that ends at the capacity: it must give the
// same status, produced length and bytes, and its wide copies must stay
// within the capacity. The validator, which writes nothing, must give the
// same status and produced length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "decode.h"
#include "guarded_buffer.h"
#include "reference_decoder.h"
#include "rux.h"
#include "test_support.h"

namespace {

using rux_test::Bytes;
using rux_test::cat;
using rux_test::reference_decode;
using rux_test::simple_encode;
using rux_test::StreamWriter;

// The outcome of one decode. There is no separate length field: output.size() is the produced
// length, so comparing two results means comparing status, size and bytes.
struct Result {
    rux_status status;
    Bytes output;  // the produced bytes
};

// The most scratch bytes rux_decode_whole may leave past the produced length
// (rux.h): a bulk match's fixed 32-byte write from a match of at least one byte.
constexpr uint64_t whole_scratch_max = 31;

// Decodes with both buffers against guard pages; fails the test if a byte
// past the produced length changed (past the scratch bytes, for
// rux_decode_whole).
Result guarded_decode(const Bytes &stream, uint64_t capacity) {
    GuardedBuffer in(stream.data(), stream.size());
    GuardedBuffer out(capacity);
    uint64_t len = capacity;
    rux_status status = rux_decode_checked(in.data(), in.size(), out.data(), &len);
    EXPECT_LE(len, capacity);
    len = std::min(len, capacity);
    EXPECT_TRUE(std::all_of(out.data() + len, out.data() + capacity,
                            [](uint8_t b) { return b == GuardedBuffer::FILL; }))
        << "bytes past the produced length " << len << " were written";
    GuardedBuffer whole(capacity);
    uint64_t whole_len = capacity;
    EXPECT_EQ(rux_decode_whole(in.data(), in.size(), whole.data(), &whole_len), status);
    EXPECT_EQ(whole_len, len);
    EXPECT_TRUE(std::equal(out.data(), out.data() + len, whole.data()))
        << "rux_decode_whole produced other bytes";
    const uint64_t scratch_end = std::min(capacity, len + whole_scratch_max);
    EXPECT_TRUE(std::all_of(whole.data() + scratch_end, whole.data() + capacity,
                            [](uint8_t b) { return b == GuardedBuffer::FILL; }))
        << "rux_decode_whole wrote more than " << whole_scratch_max
        << " bytes past the produced length " << len;
    uint64_t validated_len = capacity;
    EXPECT_EQ(rux::validate_stream(in.data(), in.size(), &validated_len), status);
    EXPECT_EQ(validated_len, len) << "the validator counted another produced length";
    return {status, Bytes(out.data(), out.data() + len)};
}

// The expected outcome in the same shape as guarded_decode's, so that callers can compare the two
// field by field.
Result reference(const Bytes &stream, uint64_t capacity) {
    Result r;
    r.status = reference_decode(stream.data(), stream.size(), capacity, r.output);
    return r;
}

// Used for length extensions, where each zero byte adds 255: zeros(20) adds 5100 to a length and
// zeros(100000) adds 25500000.
Bytes zeros(size_t n) { return Bytes(n, 0); }

// Deterministic literal content without zero bytes.
Bytes letters(size_t n, uint32_t seed = 1) {
    Bytes r(n);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 2^32, so a seed gives the same bytes on every run. The
        // bytes do not depend on n either: letters(3071) is the start of letters(3072).
        seed = seed * 1103515245u + 12345u;
        // The remainder is 0 to 254, so adding 1 gives 1 to 255 and never zero.
        r[i] = static_cast<uint8_t>(1 + (seed >> 16) % 255);
    }
    return r;
}

// A literal run of lits (4 or more), as read in the after-match state.
Bytes literal_run(const Bytes &lits) {
    size_t n = lits.size();
    Bytes r;
    // Lengths 4 to 18 fit into the first byte as 1 to 15. A length of 3 would give 0, which
    // announces an extension instead, hence the minimum of 4.
    if (n <= 18) {
        r.push_back(static_cast<uint8_t>(n - 3));
    } else {
        r.push_back(0);
        size_t e = n - 18;
        // The loop stops at 255 rather than going on to 0, because the last extension byte must
        // not be zero: a zero means "add 255 and read on". For n = 273, e is 255 and the single
        // byte 255 follows; for n = 274, e is 256, written as one zero byte and then 1.
        for (; e > 255; e -= 255) r.push_back(0);
        r.push_back(static_cast<uint8_t>(e));
    }
    return cat({r, lits});
}

// out followed by the bytes of a match of distance d and length n, by the
// definition: one byte at a time, forwards.
Bytes with_match(Bytes out, size_t d, size_t n) {
    // Needs 1 <= d <= out.size(). The size grows with each byte, so when d is smaller than n the
    // match reads bytes it has just written: ABCD with d = 1 and n = 3 becomes ABCDDDD.
    for (size_t i = 0; i < n; ++i) out.push_back(out[out.size() - d]);
    return out;
}

// A far match instruction whose distance field is zero, which ends the stream instead of copying.
// The cases below vary its length bits and the low two bits of the field, which do not matter, and
// the 0x08 bit of the first byte, which does: 0x19 0x00 0x00 is a real match.
const Bytes END = {0x11, 0x00, 0x00};
const Bytes ABCD = {'A', 'B', 'C', 'D'};
// A first byte of 18 or more opens the stream with that value minus 17 literals: 0x15 is 21, so 4
// follow, 0x12 gives 1 and 0xFF gives 238. After a run of 4, a next byte below 16 is a three-byte
// match from at least 2049 back; after one to three literals it is a two-byte match from 1 to 1024
// back.
const Bytes RUN_ABCD = {0x15, 'A', 'B', 'C', 'D'};  // initial literal run of 4
// ABCD after a match of distance 1 and length 3, such as 0x40 0x00 encodes. It is the expected
// output where that match succeeds and the literals or input after it fall short.
const Bytes ABCDDDD = {'A', 'B', 'C', 'D', 'D', 'D', 'D'};

// One hand-written stream with the outcome it must have. The name also becomes part of the test's
// name, so it must be unique and made of letters, digits and underscores.
struct Case {
    std::string name;
    Bytes stream;
    uint64_t capacity;
    rux_status status;
    // On failure, this is what was produced before the failing step. A run that lacks room or
    // input leaves nothing of itself, while a match whose trailing literals fail is kept.
    Bytes output;
};

// Hand-computed cases, mostly in pairs on either side of a limit. For example, 0x20 0x00 0x05 0x0C
// 0x00 is a match of length 33 + 255 + 5 = 293, and its field 0x000C, shifted right by 2 and
// increased by 1, gives distance 4. After ABCD that makes 297 bytes, so capacity 297 succeeds and
// 296 is an output overrun.
std::vector<Case> format_cases() {
    // Far matches reach from 16385 to 49151 bytes back. With 49151 bytes of output the longest
    // distance just reaches the first byte; with 49150 the same instruction is a lookbehind
    // overrun.
    const Bytes l16385 = letters(16385), l49150 = letters(49150), l49151 = letters(49151);
    // The three-byte match after a long literal run reaches from 2049 to 3072 back, so these
    // lengths hit its shortest distance, its longest, and one byte too few for the longest.
    const Bytes l2049 = letters(2049), l3072 = letters(3072), l3071 = letters(3071);
    // 238 is the longest run the first byte of a stream can announce (255 - 17), and 19 is the
    // shortest literal run that needs an extension byte.
    const Bytes l238 = letters(238), l19 = letters(19);
    // A literal run needs its literals and three more bytes in the stream, the size of the
    // shortest end marker. With only two left the status is an input overrun and none of the run
    // is produced, even though all its literals are there.
    return {
        {"empty_stream", {}, 16, status_input_overrun, {}},
        {"end_marker_alone_capacity_0", END, 0, status_ok, {}},
        {"end_marker_alone", END, 16, status_ok, {}},
        {"end_marker_t_bits_ignored", {0x11, 0x03, 0x00}, 0, status_ok, {}},
        {"end_marker_extension_without_zero_byte", {0x10, 0x05, 0x00, 0x00}, 0, status_ok, {}},
        {"end_marker_extension_with_zero_byte", {0x10, 0x00, 0x05, 0x00, 0x00}, 0, status_ok, {}},
        {"end_marker_length_bits_ignored", {0x12, 'A', 0x17, 0x02, 0x00}, 1, status_ok, {'A'}},
        {"end_marker_one_byte_short", {0x11, 0x00}, 16, status_input_overrun, {}},
        {"end_marker_two_bytes_short", {0x11}, 16, status_input_overrun, {}},
        {"end_marker_extension_ends_stream", {0x10, 0x00, 0x00}, 16, status_input_overrun, {}},
        {"end_marker_extension_lacks_field", {0x10, 0x05, 0x00}, 16, status_input_overrun, {}},
        {"byte_after_end_marker", {0x11, 0x00, 0x00, 0x00}, 16, status_input_not_consumed, {}},
        {"bytes_after_end_marker_after_data",
         {0x12, 'A', 0x11, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
         16,
         status_input_not_consumed,
         {'A'}},
        {"far_h1_zero_distance_is_a_match",
         cat({{0x12, 'A', 0x19, 0x00, 0x00}, END}),
         16,
         status_lookbehind_overrun,
         {'A'}},
        {"far_h0_distance_16385_is_a_match", {0x11, 0x04, 0x00}, 16, status_lookbehind_overrun, {}},

        {"initial_run_of_one", cat({{0x12, 'A'}, END}), 1, status_ok, {'A'}},
        {"initial_run_capacity_0", cat({{0x12, 'A'}, END}), 0, status_output_overrun, {}},
        {"initial_run_longest", cat({{0xFF}, l238, END}), 238, status_ok, l238},
        {"initial_run_truncated", {0x14, 'A', 'B'}, 16, status_input_overrun, {}},
        {"initial_run_two_bytes_left",
         {0x15, 'A', 'B', 'C', 'D', 0x11, 0x00},
         16,
         status_input_overrun,
         {}},
        {"initial_run_then_tiny2_distance_1",
         cat({{0x13, 'A', 'B', 0x00, 0x00}, END}),
         4,
         status_ok,
         {'A', 'B', 'B', 'B'}},
        {"initial_run_of_4_then_tiny3", cat({RUN_ABCD, {0x00, 0x00}, END}), 16,
         status_lookbehind_overrun, ABCD},

        {"literal_run_first", cat({literal_run(ABCD), END}), 4, status_ok, ABCD},
        {"literal_run_of_18", cat({literal_run(letters(18)), END}), 18, status_ok, letters(18)},
        {"literal_run_of_19_extension", cat({literal_run(l19), END}), 19, status_ok, l19},
        {"literal_run_extension_255", cat({literal_run(letters(273)), END}), 273, status_ok,
         letters(273)},
        {"literal_run_extension_256", cat({literal_run(letters(274)), END}), 274, status_ok,
         letters(274)},
        {"literal_run_two_bytes_left",
         cat({literal_run(ABCD), {0x11, 0x00}}),
         16,
         status_input_overrun,
         {}},
        {"literal_run_truncated", cat({{0x00, 0x05}, letters(10)}), 100, status_input_overrun, {}},
        {"literal_run_extension_ends_stream", {0x00, 0x00, 0x00}, 100, status_input_overrun, {}},
        {"literal_run_room_short",
         cat({literal_run(letters(7)), END}),
         6,
         status_output_overrun,
         {}},
        {"literal_run_extension_room_short",
         cat({literal_run(l19), END}),
         18,
         status_output_overrun,
         {}},
        {"literal_run_then_tiny3", cat({literal_run(ABCD), {0x00, 0x00}, END}), 16,
         status_lookbehind_overrun, ABCD},

        {"near_overlapping_length_8", cat({RUN_ABCD, {0xE0, 0x00}, END}), 12, status_ok,
         with_match(ABCD, 1, 8)},
        {"near_capacity_one_short", cat({RUN_ABCD, {0xE0, 0x00}, END}), 11, status_output_overrun,
         ABCD},
        {"near_distance_beyond_output", cat({RUN_ABCD, {0xE0, 0x01}, END}), 16,
         status_lookbehind_overrun, ABCD},
        {"near_three_trailing", cat({RUN_ABCD, {0x43, 0x00, 'X', 'Y', 'Z'}, END}), 10, status_ok,
         cat({ABCDDDD, {'X', 'Y', 'Z'}})},
        {"near_then_two_bytes_left", cat({RUN_ABCD, {0x40, 0x00, 0x11, 0x00}}), 16,
         status_input_overrun, ABCDDDD},
        {"trailing_room_short_keeps_match", cat({RUN_ABCD, {0x41, 0x00, 'X'}, END}), 7,
         status_output_overrun, ABCDDDD},
        {"trailing_two_bytes_left_keeps_match",
         cat({RUN_ABCD, {0x43, 0x00, 'X', 'Y', 'Z', 0x11, 0x00}}), 16, status_input_overrun,
         ABCDDDD},
        {"trailing_then_tiny2", cat({RUN_ABCD, {0x41, 0x00, 'X', 0x04, 0x00}, END}), 10, status_ok,
         with_match(cat({ABCDDDD, {'X'}}), 2, 2)},

        {"tiny2_distance_equals_output",
         cat({{0x13, 'A', 'B', 0x04, 0x00}, END}),
         4,
         status_ok,
         {'A', 'B', 'A', 'B'}},
        {"tiny2_distance_beyond_output",
         cat({{0x13, 'A', 'B', 0x08, 0x00}, END}),
         16,
         status_lookbehind_overrun,
         {'A', 'B'}},
        {"tiny2_room_short",
         cat({{0x13, 'A', 'B', 0x00, 0x00}, END}),
         3,
         status_output_overrun,
         {'A', 'B'}},
        {"tiny2_with_trailing",
         cat({{0x13, 'A', 'B', 0x01, 0x00, 'X'}, END}),
         5,
         status_ok,
         {'A', 'B', 'B', 'B', 'X'}},
        {"tiny2_longest_distance",
         cat({literal_run(letters(1024)), {0x41, 0x00, 'X', 0x0C, 0xFF}, END}), 1030, status_ok,
         with_match(cat({with_match(letters(1024), 1, 3), {'X'}}), 1024, 2)},

        {"tiny3_shortest_distance", cat({literal_run(l2049), {0x00, 0x00}, END}), 2052, status_ok,
         with_match(l2049, 2049, 3)},
        {"tiny3_longest_distance", cat({literal_run(l3072), {0x0C, 0xFF}, END}), 3075, status_ok,
         with_match(l3072, 3072, 3)},
        {"tiny3_distance_beyond_output", cat({literal_run(l3071), {0x0C, 0xFF}, END}), 4000,
         status_lookbehind_overrun, l3071},
        {"tiny3_room_short", cat({literal_run(l2049), {0x00, 0x00}, END}), 2051,
         status_output_overrun, l2049},

        {"mid_extension_293_distance_4", cat({RUN_ABCD, {0x20, 0x00, 0x05, 0x0C, 0x00}, END}), 297,
         status_ok, with_match(ABCD, 4, 293)},
        {"mid_capacity_one_short", cat({RUN_ABCD, {0x20, 0x00, 0x05, 0x0C, 0x00}, END}), 296,
         status_output_overrun, ABCD},
        {"mid_distance_equals_output", cat({RUN_ABCD, {0x21, 0x0C, 0x00}, END}), 7, status_ok,
         with_match(ABCD, 4, 3)},
        {"mid_distance_beyond_output", cat({RUN_ABCD, {0x21, 0x10, 0x00}, END}), 16,
         status_lookbehind_overrun, ABCD},
        {"mid_extension_ends_stream", cat({RUN_ABCD, {0x20, 0x00, 0x00}}), 400,
         status_input_overrun, ABCD},
        {"mid_extension_lacks_field", cat({RUN_ABCD, {0x20, 0x05, 0x0C}}), 400,
         status_input_overrun, ABCD},
        {"mid_longest_distance", cat({literal_run(letters(16384)), {0x3F, 0xFC, 0xFF}, END}),
         16384 + 33, status_ok, with_match(letters(16384), 16384, 33)},

        {"far_shortest_distance", cat({literal_run(l16385), {0x11, 0x04, 0x00}, END}), 16388,
         status_ok, with_match(l16385, 16385, 3)},
        {"far_room_short", cat({literal_run(l16385), {0x11, 0x04, 0x00}, END}), 16387,
         status_output_overrun, l16385},
        {"far_longest_distance", cat({literal_run(l49151), {0x19, 0xFC, 0xFF}, END}), 49154,
         status_ok, with_match(l49151, 49151, 3)},
        {"far_distance_beyond_output", cat({literal_run(l49150), {0x19, 0xFC, 0xFF}, END}), 49154,
         status_lookbehind_overrun, l49150},
        {"far_extension_lacks_field", cat({RUN_ABCD, {0x10, 0x05, 0x00}}), 400,
         status_input_overrun, ABCD},

        // The counter guard itself (a count above 2^64 - 511, that is more
        // than 7 * 10^16 zero bytes) cannot be reached with a stream that fits
        // into memory; long extensions must still produce the right lengths.
        {"mid_extension_100000_zero_bytes",
         cat({RUN_ABCD, {0x20}, zeros(100000), {0x01, 0x0C, 0x00}, END}), 1000,
         status_output_overrun, ABCD},
        {"far_extension_100000_zero_bytes",
         cat({literal_run(l16385), {0x10}, zeros(100000), {0x01, 0x04, 0x00}, END}), 20000,
         status_output_overrun, l16385},
        {"literal_extension_100000_zero_bytes_room_short",
         cat({{0x00}, zeros(100000), {0x01}, letters(10), END}),
         1000,
         status_output_overrun,
         {}},
        {"literal_extension_100000_zero_bytes_stream_short",
         cat({{0x00}, zeros(100000), {0x01}, letters(10), END}),
         26000000,
         status_input_overrun,
         {}},
        {"literal_extension_zero_bytes_end_stream",
         cat({{0x00}, zeros(1000)}),
         1000000,
         status_input_overrun,
         {}},
        {"mid_extension_20_zero_bytes", cat({RUN_ABCD, {0x20}, zeros(20), {0x01, 0x0C, 0x00}, END}),
         4 + 33 + 20 * 255 + 1, status_ok, with_match(ABCD, 4, 33 + 20 * 255 + 1)},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. A
// failure then shows the case's name rather than a dump of its fields, some of which hold over
// 100000 bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Holds no state; it only ties the parameter type to the test below.
class DecodeCase : public testing::TestWithParam<Case> {};

TEST_P(DecodeCase, StatusProducedLengthAndBytes) {
    const Case &c = GetParam();
    // This call also runs rux_decode_whole and the validator on the case, so all three are held to
    // the table.
    Result r = guarded_decode(c.stream, c.capacity);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output.size(), c.output.size());
    EXPECT_TRUE(r.output == c.output);
    // The reference decoder, used by the randomized tests below, agrees.
    Result ref = reference(c.stream, c.capacity);
    // Holding the reference to the same hand-written results gives the randomized tests a basis:
    // there it alone decides what is right.
    EXPECT_EQ(ref.status, c.status);
    EXPECT_TRUE(ref.output == c.output);
}

// The lambda names each instance after its case, as in
// Format/DecodeCase.StatusProducedLengthAndBytes/empty_stream, so a single case can be picked with
// a test filter.
INSTANTIATE_TEST_SUITE_P(Format, DecodeCase, testing::ValuesIn(format_cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// --- Randomized comparison with the reference decoder ----------------------

// A well-formed stream of at least target decoded bytes with every kind of
// instruction and a wide spread of distances and lengths. Random encodings
// are chosen wherever the format allows several.
Bytes random_stream(std::mt19937_64 &rng, uint64_t target) {
    // The writer draws from the same generator as the choices below, so adding or moving a draw
    // changes every stream after it for a given seed.
    StreamWriter w(&rng);
    // Both ends are included. The standard does not fix how uniform_int_distribution maps
    // generator output to values, so one seed can give different streams with different standard
    // libraries.
    auto pick = [&](uint64_t lo, uint64_t hi) {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    auto literals = [&](uint64_t n) {
        Bytes lits(n);
        // Half of the runs use only the values 0 to 3, the others any byte value.
        const uint64_t alphabet = pick(0, 1) ? 4 : 256;
        for (auto &b : lits) b = static_cast<uint8_t>(pick(0, alphabet - 1));
        w.literals(lits);
    };
    // At least one literal must come first: the loop picks distances from 1 to produced(), and
    // that range would be empty with no output. Three times in four the run is short; otherwise it
    // has 200 to 3500 bytes, which brings the longer distances within reach early.
    literals(pick(0, 3) ? pick(1, 40) : pick(200, 3500));
    while (w.produced() < target) {
        // The classes are equally likely, so long distances come up as often as short ones once
        // there is enough output. Some edges are limits of the format: 2049 to 3072 for the
        // three-byte match after a long run, 16384 for the last mid distance and 49151 for the
        // last far one.
        static constexpr uint64_t distance_classes[][2] = {
            {1, 7}, {8, 15}, {16, 64}, {65, 2048}, {2049, 3072}, {3073, 16384}, {16385, 49151}};
        static constexpr uint64_t length_classes[][2] = {{2, 2},   {3, 3},    {4, 8},     {9, 16},
                                                         {17, 40}, {41, 300}, {301, 3000}};
        const uint64_t produced = w.produced();
        const auto &dc = distance_classes[pick(0, 6)];
        // A class that starts beyond the output so far is replaced by any valid distance, and one
        // that is partly in reach is cut off at the output size. With 20 bytes produced, the class
        // 16 to 64 gives 16 to 20, and 65 to 2048 gives 1 to 20.
        const uint64_t d = dc[0] > produced ? pick(1, produced)
                                            : pick(dc[0], std::min(dc[1], produced));
        // The class of 301 to 3000 bytes is taken once in 21 draws, because a few such matches
        // would otherwise fill the whole target. The other six share the rest equally.
        const auto &lc = length_classes[pick(0, 20) == 0 ? 6 : pick(0, 5)];
        const uint64_t n = pick(lc[0], lc[1]);
        // Not every pair can be written: a length of 2 exists only up to distance 1024 and right
        // after one to three literals. When the writer refuses, length 3 at the same distance
        // takes its place.
        if (!w.match(d, n)) w.match(d, 3);
        // Four times in ten the next match follows directly. The other sizes cover the three ways
        // to store literals: 1 to 3 in the low bits of the match, 4 to 18 in a one-byte run
        // header, and 19 or more with an extension.
        switch (pick(0, 9)) {
        case 0:
        case 1:
        case 2:
        case 3:
            break;
        case 4:
        case 5:
        case 6:
            literals(pick(1, 3));
            break;
        case 7:
        case 8:
            literals(pick(4, 18));
            break;
        default:
            literals(pick(19, 600));
            break;
        }
    }
    return w.finish();
}

// The ASSERT macros only leave this helper, not the test that called it, which is why callers look
// at HasFatalFailure() after each call. The iteration number in the message identifies the stream,
// since the seeds are fixed.
void expect_same(const Bytes &stream, uint64_t capacity, const char *what, int iteration) {
    Result got = guarded_decode(stream, capacity);
    Result want = reference(stream, capacity);
    ASSERT_EQ(got.status, want.status) << what << " #" << iteration;
    ASSERT_EQ(got.output.size(), want.output.size()) << what << " #" << iteration;
    ASSERT_TRUE(got.output == want.output) << what << " #" << iteration;
}

TEST(DecodeRandom, WellFormedStreamsMatchReference) {
    std::mt19937_64 rng(20240601);
    for (int i = 0; i < 300; ++i) {
        // Every tenth stream aims at 70000 bytes, beyond the longest distance of 49151, so that
        // the whole far range can occur. The others stay small to keep 300 rounds quick.
        const uint64_t target = i % 10 == 0 ? 70000 : 1 + rng() % 4000;
        Bytes stream = random_stream(rng, target);
        // An unlimited capacity gives the full decoded size, which then serves as the exact
        // capacity. It also checks the generator itself before any decoder is judged by its
        // stream.
        Result want = reference(stream, UINT64_MAX);
        ASSERT_EQ(want.status, status_ok) << "generator wrote a bad stream, #" << i;
        expect_same(stream, want.output.size(), "exact capacity", i);
        if (HasFatalFailure()) return;
        // The capacity runs from 0 to the full size inclusive, so most of these decodes must stop
        // with an output overrun.
        expect_same(stream, rng() % (want.output.size() + 1), "random capacity", i);
        if (HasFatalFailure()) return;
    }
}

TEST(DecodeRandom, DamagedStreamsMatchReference) {
    std::mt19937_64 rng(77);
    for (int i = 0; i < 4000; ++i) {
        Bytes stream = random_stream(rng, 1 + rng() % 600);
        // Never zero, since even a short stream ends with its end marker; the remainders below
        // depend on that.
        const uint64_t size = stream.size();
        switch (rng() % 5) {
        case 0:
            stream[rng() % size] = static_cast<uint8_t>(rng());
            break;
        case 1:
            stream[rng() % size] = 0;
            break;
        case 2:
            // The remainder binds tighter than the shift, so this flips exactly one bit, numbered
            // 0 to 7.
            stream[rng() % size] ^= static_cast<uint8_t>(1u << rng() % 8);
            break;
        case 3:
            // The new size is 0 to size - 1, so at least one byte is always cut off.
            stream.resize(rng() % size);
            break;
        default:
            for (int k = 0; k < 3; ++k) stream[rng() % size] = static_cast<uint8_t>(rng());
            break;
        }
        expect_same(stream, rng() % 1200, "damaged", i);
        if (HasFatalFailure()) return;
    }
}

// Long streams, damaged anywhere: most of the damage lands where the
// decoders run their bulk loops, far from both ends, which must stop before
// the instruction that fails and leave it to the checked path. Capacities
// fall short of, equal or exceed what the stream would produce.
TEST(DecodeRandom, DamagedLongStreamsMatchReference) {
    std::mt19937_64 rng(2027);
    for (int i = 0; i < 400; ++i) {
        Bytes stream = random_stream(rng, 2000 + rng() % 60000);
        const uint64_t full = reference(stream, UINT64_MAX).output.size();
        const uint64_t size = stream.size();
        const int damages = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < damages; ++k) {
            const uint64_t at = rng() % size;
            switch (rng() % 4) {
            case 0:
                stream[at] = static_cast<uint8_t>(rng());
                break;
            case 1:
                stream[at] = 0;
                break;
            case 2:
                stream[at] ^= static_cast<uint8_t>(1u << rng() % 8);
                break;
            default:
                // A distance field of the end marker's form.
                stream[at] = 0;
                if (at + 1 < size) stream[at + 1] = 0;
                break;
            }
        }
        if (rng() % 4 == 0) stream.resize(rng() % size);
        uint64_t capacity;
        switch (rng() % 3) {
        case 0:
            capacity = full;
            break;
        case 1:
            capacity = rng() % (full + 1);
            break;
        default:
            capacity = full + rng() % 2000;
            break;
        }
        expect_same(stream, capacity, "damaged long", i);
        if (HasFatalFailure()) return;
    }
}

TEST(DecodeRandom, ArbitraryBytesMatchReference) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 4000; ++i) {
        Bytes stream(rng() % 64);
        // Small values make zero bytes, short runs and short distances common.
        for (auto &b : stream) b = static_cast<uint8_t>(rng() % 2 ? rng() % 24 : rng());
        // First bytes 18 to 57 open the stream with a run of 1 to 40 literals, which gives later
        // matches something to refer back to. The test for an empty stream must come first, as
        // there would be no stream[0] to set.
        if (!stream.empty() && rng() % 2) stream[0] = static_cast<uint8_t>(18 + rng() % 40);
        expect_same(stream, rng() % 300, "arbitrary", i);
        if (HasFatalFailure()) return;
    }
}

// --- Whole streams cut short or given too little room ------------------------

// Instructions that the decoder leaves to its slow path even far from both
// ends: a mid match of distance 16384 (whose field looks like the end
// marker's), and the end marker in each of its forms, followed by nothing,
// by more bytes (a few, or enough to look like the middle of a stream), or
// cut short, after a long stream.
TEST(DecodeLimits, SlowPathInstructionsAfterALongStream) {
    std::mt19937_64 rng(13);
    StreamWriter w(&rng);
    // 300 literals first, so that each distance from 1 to 299 drawn in the loop is valid from its
    // first match on.
    w.literals(letters(300));
    while (w.produced() < 20000) ASSERT_TRUE(w.match(1 + rng() % 299, 3 + rng() % 30));
    // Valid because the loop has produced at least 20000 bytes, more than the distance.
    ASSERT_TRUE(w.match(16384, 20));
    w.literals(letters(2, 7));
    Bytes body = w.finish();
    // Relies on the writer ending with the three-byte form of the marker; a longer form would
    // leave part of it in the body.
    body.resize(body.size() - 3);  // drop the end marker
    // Four complete markers, three with bytes after them, and two cut short. The loop below counts
    // to 9, so a new entry needs a new bound there too.
    const Bytes ends[] = {{0x11, 0x00, 0x00},
                          {0x11, 0x03, 0x00},
                          {0x10, 0x05, 0x00, 0x00},
                          {0x10, 0x00, 0x05, 0x00, 0x00},
                          {0x11, 0x00, 0x00, 0x00},
                          cat({{0x11, 0x00, 0x00}, letters(40)}),
                          cat({{0x10, 0x07, 0x00, 0x00}, letters(40)}),
                          {0x11, 0x00},
                          {0x10, 0x00, 0x00, 0x05}};
    for (int i = 0; i < 9; ++i) {
        const Bytes stream = cat({body, ends[i]});
        // Taken anew for each ending because the size can differ: when just 0x11 0x00 follows, the
        // two literals before it lack the three bytes that must come after them and are not
        // produced.
        const uint64_t size = reference(stream, UINT64_MAX).output.size();
        expect_same(stream, size + 100, "ample room", i);
        expect_same(stream, size, "exact capacity", i);
        expect_same(stream, size - 1, "one byte short", i);
    }
}

// A match whose distance reaches exactly the first output byte, or one
// byte before it, far from both ends of the stream and the output, where
// the bulk loops run: the distance test they share must pass the first and
// stop at the second (a lookbehind overrun), for every match form they take.
TEST(DecodeLimits, DistanceOneBeyondTheOutputFarFromTheEnds) {
    struct Form {
        const char *name;
        size_t literals;  // produced before the match
        size_t length;    // of the match
        // The match's bytes for distance d (no trailing literals).
        Bytes (*match)(uint64_t d);
    };
    const Form forms[] = {
        {"near", 200, 8,
         [](uint64_t d) {
             return Bytes{static_cast<uint8_t>(0xE0 | ((d - 1) & 7) << 2),
                          static_cast<uint8_t>((d - 1) >> 3)};
         }},
        {"mid", 200, 33,
         [](uint64_t d) {
             return Bytes{0x3F, static_cast<uint8_t>((d - 1) << 2),
                          static_cast<uint8_t>((d - 1) >> 6)};
         }},
        {"mid_one_byte_extension", 200, 38,
         [](uint64_t d) {
             return Bytes{0x20, 0x05, static_cast<uint8_t>((d - 1) << 2),
                          static_cast<uint8_t>((d - 1) >> 6)};
         }},
        {"far", 16400, 3,
         [](uint64_t d) {
             const uint64_t v = d - 16384;
             return Bytes{static_cast<uint8_t>(0x11 | (v >> 14) << 3), static_cast<uint8_t>(v << 2),
                          static_cast<uint8_t>(v >> 6)};
         }},
    };
    for (const Form &f : forms) {
        const Bytes lits = letters(f.literals);
        for (const uint64_t beyond : {0, 1}) {
            const Bytes stream = cat({literal_run(lits), f.match(f.literals + beyond),
                                      literal_run(letters(300, 9)), END});
            const uint64_t capacity = 20000 + f.literals;
            expect_same(stream, capacity, f.name, static_cast<int>(beyond));
            const Result r = guarded_decode(stream, capacity);
            EXPECT_EQ(r.status, beyond ? status_lookbehind_overrun : status_ok) << f.name;
            EXPECT_EQ(r.output.size(), beyond ? f.literals : f.literals + f.length + 300) << f.name;
        }
    }
}

TEST(DecodeLimits, EveryPrefixIsAnInputOverrunWithCorrectBytes) {
    std::mt19937_64 rng(9);
    for (int k = 0; k < 6; ++k) {
        Bytes stream = random_stream(rng, 3000);
        const Bytes full = reference(stream, UINT64_MAX).output;
        // Starts with the empty stream and stops one byte before the full one, which alone may
        // succeed.
        for (size_t cut = 0; cut < stream.size(); ++cut) {
            Bytes prefix(stream.begin(), stream.begin() + cut);
            // With room for the full output, a lack of space cannot be what stops the decoder, so
            // the status must come from the missing input.
            Result r = guarded_decode(prefix, full.size());
            ASSERT_EQ(r.status, status_input_overrun) << "cut at " << cut;
            // This form of std::equal reads as many bytes from full as the output holds. That
            // stays in bounds because guarded_decode limits the length to the capacity, here
            // full.size().
            ASSERT_TRUE(std::equal(r.output.begin(), r.output.end(), full.begin()))
                << "cut at " << cut;
            // A correct beginning is not enough, since an empty output would pass too; the decoder
            // must also have got as far as the reference did.
            ASSERT_EQ(r.output.size(), reference(prefix, full.size()).output.size());
        }
    }
}

TEST(DecodeLimits, EveryCapacityBelowTheSizeIsAnOutputOverrun) {
    std::mt19937_64 rng(11);
    for (int k = 0; k < 6; ++k) {
        Bytes stream = random_stream(rng, 3000);
        const Bytes full = reference(stream, UINT64_MAX).output;
        // The full size is included, to show that a capacity of exactly the decoded size is enough
        // and that no spare room is needed.
        for (uint64_t capacity = 0; capacity <= full.size(); ++capacity) {
            Result r = guarded_decode(stream, capacity);
            if (capacity == full.size()) {
                ASSERT_EQ(r.status, status_ok);
                ASSERT_TRUE(r.output == full);
            } else {
                ASSERT_EQ(r.status, status_output_overrun) << "capacity " << capacity;
                ASSERT_TRUE(std::equal(r.output.begin(), r.output.end(), full.begin()));
                // The produced length may lie below the capacity, because an instruction that does
                // not fit is left out as a whole; the reference tells where that happens.
                ASSERT_EQ(r.output.size(), reference(stream, capacity).output.size());
            }
        }
    }
}

// --- Round trips of real-looking data through a simple encoder -------------

TEST(DecodeRoundTrip, SimpleEncoderStreamsGiveBackTheData) {
    std::mt19937_64 rng(3);
    static const char *const words[] = {"the ",   "rux ",     "stream ", "of ",
                                        "bytes ", "and ",     "match ",  "literal ",
                                        "\n",     "decoder ", "a "};
    // The extremes first: no data, a single byte, and two long runs of one value, which can be
    // coded as matches overlapping their own output.
    std::vector<Bytes> inputs = {{}, {'x'}, Bytes(100000, 0), Bytes(5000, 'a')};
    Bytes text;
    while (text.size() < 200000) {
        const char *w = words[rng() % std::size(words)];
        text.insert(text.end(), w, w + std::strlen(w));
    }
    inputs.push_back(text);
    Bytes mixed;
    while (mixed.size() < 150000) {
        // Half of the pieces are 0 to 299 pseudo-random nonzero bytes, the others slices of the
        // text. A slice starts at 0 to 999 and ends at 1000 to 5999, so it is never empty or
        // reversed and lies well inside the 200000 bytes.
        Bytes piece = rng() % 2
                          ? letters(rng() % 300, static_cast<uint32_t>(rng()))
                          : Bytes(text.begin() + rng() % 1000, text.begin() + 1000 + rng() % 5000);
        mixed.insert(mixed.end(), piece.begin(), piece.end());
        // Repeat something from far back now and then, for far matches.
        if (mixed.size() > 50000 && rng() % 4 == 0) {
            // Gives a distance of 16385 to 48384, inside the far range. As the size is above 50000
            // here, the start is at least 1617 and the subtraction cannot wrap.
            size_t from = mixed.size() - 16385 - rng() % 32000;
            mixed.insert(mixed.end(), mixed.begin() + from, mixed.begin() + from + 100);
        }
    }
    inputs.push_back(mixed);
    for (size_t k = 0; k < inputs.size(); ++k) {
        const Bytes &data = inputs[k];
        Bytes stream = simple_encode(data.data(), data.size(), &rng);
        // The capacity is exactly the size of the data, so for the empty input it is 0 and the
        // stream has to decode without any room.
        Result r = guarded_decode(stream, data.size());
        EXPECT_EQ(r.status, status_ok) << "input " << k;
        EXPECT_TRUE(r.output == data) << "input " << k;
    }
}

}  // namespace
