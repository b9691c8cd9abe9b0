// The stream layer's match writers: the instruction that match_carrier picks
// for a match in each decoder state is the one put_match writes, it reads
// back (through the reference decoder) as that match, match_size is its
// length, and the level-1 encoder's specialised put_match_fast writes the
// same bytes as put_match.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "encode_fast.h"
#include "reference_decoder.h"
#include "rux.h"
#include "stream_format.h"
#include "test_support.h"

namespace {

using rux::match_instruction;
using rux_test::Bytes;
using rux_test::Instruction;
using rux_test::InstructionKind;

// A stream of a literal run of `history` (4 or more) letters, a near match of 3 at
// distance 1 (leaving the after-match state), `literals` literals (its
// trailing literals for 1..3, a run of their own from 4 on), the match
// (len, dist) that put_match writes, and the end marker. Returns the match
// instruction's size through `size`.
Bytes stream_with_match(uint64_t history, uint64_t literals, uint64_t len, uint64_t dist,
                        uint64_t &size) {
    Bytes s(history + history / 255 + literals + len / 255 + 64);
    uint8_t *op = rux::put_run_header(s.data(), history);
    for (uint64_t i = 0; i < history; ++i) *op++ = static_cast<uint8_t>('a' + i % 23);
    op = rux::put_near_match(op, 3, 1);
    if (literals > 0 && literals <= rux::trailing_max)
        rux::set_trailing(op, literals);
    else if (literals > 0)
        op = rux::put_run_header(op, literals);
    for (uint64_t i = 0; i < literals; ++i) *op++ = static_cast<uint8_t>('A' + i % 26);
    uint8_t *const match = op;
    op = rux::put_match(op, len, dist, literals);
    size = static_cast<uint64_t>(op - match);
    op = rux::put_end_marker(op);
    s.resize(static_cast<size_t>(op - s.data()));
    return s;
}

InstructionKind kind_of(match_instruction m) {
    switch (m) {
    case match_instruction::tiny2:
        return InstructionKind::tiny2;
    case match_instruction::tiny3:
        return InstructionKind::tiny3;
    case match_instruction::near:
        return InstructionKind::near;
    case match_instruction::mid:
        return InstructionKind::mid;
    default:
        return InstructionKind::far;
    }
}

TEST(MatchWriters, TheCarrierIsWrittenAndReadsBackAsTheMatch) {
    const uint64_t distances[] = {1,    2,    3,    4,     7,     8,     16,    1024,  1025, 2048,
                                  2049, 3072, 3073, 16384, 16385, 32767, 32768, 49151, 49152};
    const uint64_t lengths[] = {1,  2,  3,       4,       8,        9,        10,
                                33, 34, 9 + 255, 9 + 256, 33 + 255, 33 + 256, 700};
    const uint64_t literal_counts[] = {0, 1, 2, 3, 4, 18, 19};
    int written = 0;
    for (uint64_t dist : distances)
        for (uint64_t len : lengths)
            for (uint64_t literals : literal_counts) {
                SCOPED_TRACE(testing::Message() << "len " << len << " dist " << dist << " after "
                                                << literals << " literals");
                const match_instruction carrier = rux::match_carrier(len, dist, literals);
                const bool tiny2_fits = dist <= RUX_TINY_MAX_DISTANCE && literals >= 1 &&
                                        literals <= 3;
                const bool carried = len >= 2 && dist <= RUX_FAR_MAX_DISTANCE &&
                                     (len != 2 || tiny2_fits);
                ASSERT_EQ(carrier != match_instruction::none, carried);
                EXPECT_EQ(rux::match_size(len, dist, literals) != 0, carried);
                if (!carried) continue;
                uint64_t size = 0;
                const Bytes s = stream_with_match(dist + 4, literals, len, dist, size);
                EXPECT_EQ(size, rux::match_size(len, dist, literals));
                Bytes out;
                std::vector<Instruction> listed;
                ASSERT_EQ(rux_test::reference_decode(s.data(), s.size(), UINT64_MAX, out, &listed),
                          status_ok);
                ASSERT_EQ(listed.size(), literals > 3 ? 5u : 4u);
                const Instruction &m = listed[listed.size() - 2];
                EXPECT_EQ(m.kind, kind_of(carrier));
                EXPECT_EQ(m.length, len);
                EXPECT_EQ(m.distance, dist);
                EXPECT_EQ(m.trailing, 0u);
                ++written;
            }
    EXPECT_GT(written, 1000);
}

TEST(MatchWriters, PutMatchFastWritesWhatPutMatchWrites) {
    const uint64_t lengths[] = {4,  5,  8,   9,       10,      20,       32,       33,
                                34, 35, 100, 9 + 255, 9 + 256, 33 + 255, 33 + 256, 5000};
    for (uint64_t len : lengths)
        for (uint64_t dist = 1; dist <= rux::fast_block_max - rux::fast_tail - 1; ++dist) {
            uint8_t general[64] = {};
            uint8_t fast[64] = {};
            const uint64_t n =
                static_cast<uint64_t>(rux::put_match(general, len, dist, 0) - general);
            const uint64_t m = static_cast<uint64_t>(rux::put_match_fast(fast, len, dist) - fast);
            ASSERT_EQ(m, n) << "len " << len << " dist " << dist;
            for (uint64_t i = 0; i < n; ++i)
                ASSERT_EQ(fast[i], general[i]) << "len " << len << " dist " << dist;
        }
}

}  // namespace
