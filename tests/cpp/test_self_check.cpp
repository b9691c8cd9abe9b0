// The start-up self-check and the bit counts that it vouches for.
#include <cstring>

#include <gtest/gtest.h>

#include "bits.h"
#include "rux.h"

// Checks the bit counts, unaligned loads and stores, and fixed-size copies against constants
// worked out by hand, beside the library's own self-check. The tests share no state, and the
// memory tests work one byte into their arrays.
TEST(SelfCheck, PassesOnThisMachine) { EXPECT_EQ(rux_self_check(), status_ok); }

TEST(SelfCheck, BitCountsOfWordsWithSeveralBitsSet) {
    // The encoders count the agreeing low bytes of two words by the trailing
    // zeros of their XOR, so words with more than one bit matter too.
    struct Case {
        uint64_t word;
        int leading, trailing;
    };
    // The highest and lowest set bits decide the counts: 0x300 has bits 8 and 9 set, giving 63 - 9
    // = 54 leading and 8 trailing zeros.
    const Case cases[] = {
        {0xFFFFFFFFFFFFFFFFull, 0, 0},   {0x8000000000000001ull, 0, 0},
        {0x0000000100000000ull, 31, 32}, {0x00FF000000000000ull, 8, 48},
        {0x0000000000000300ull, 54, 8},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rux::count_leading_zeros64(c.word), c.leading) << std::hex << c.word;
        EXPECT_EQ(rux::count_trailing_zeros64(c.word), c.trailing) << std::hex << c.word;
    }
    EXPECT_EQ(rux::count_leading_zeros32(0x00010001u), 15);
    EXPECT_EQ(rux::count_trailing_zeros32(0x00010000u), 16);
}

TEST(SelfCheck, UnalignedLoadsAreLittleEndian) {
    // A load that starts one byte early or late picks up a wrong value, at the ends 0xAA or 0xBB.
    const uint8_t bytes[] = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 0xBB};
    EXPECT_EQ(rux::load16(bytes + 1), 0x0201u);
    EXPECT_EQ(rux::load32(bytes + 1), 0x04030201u);
    EXPECT_EQ(rux::load64(bytes + 1), 0x0807060504030201ull);
}

TEST(SelfCheck, UnalignedStoresAreLittleEndianAndStayInPlace) {
    struct Case {
        int width;
        uint64_t value;
    };
    // Each value's little-endian bytes are 1, 2, 3 and so on, so after a store at bytes + 1 every
    // written byte equals its index.
    const Case cases[] = {{2, 0x0201u}, {4, 0x04030201u}, {8, 0x0807060504030201ull}};
    for (const Case &c : cases) {
        uint8_t bytes[10];
        std::memset(bytes, 0xEE, sizeof bytes);
        if (c.width == 2) rux::store16(bytes + 1, static_cast<uint16_t>(c.value));
        if (c.width == 4) rux::store32(bytes + 1, static_cast<uint32_t>(c.value));
        if (c.width == 8) rux::store64(bytes + 1, c.value);
        for (int i = 0; i < 10; ++i) {
            // For width 4, bytes 1 to 4 hold 1 to 4, while byte 0 and bytes 5 to 9 must keep the
            // 0xEE fill.
            const int expected = i >= 1 && i <= c.width ? i : 0xEE;
            EXPECT_EQ(bytes[i], expected) << "width " << c.width << ", byte " << i;
        }
    }
}

TEST(SelfCheck, CopiesKeepByteOrder) {
    uint8_t src[17], dst[17] = {};
    for (int i = 0; i < 17; ++i) src[i] = static_cast<uint8_t>(0x30 + i);
    rux::copy8(dst + 1, src + 1);
    EXPECT_EQ(std::memcmp(dst + 1, src + 1, 8), 0);
    // The source starts one byte earlier than for copy8, so dst[1] must change from 0x31 to 0x30
    // and leftovers cannot pass.
    rux::copy16(dst + 1, src);
    EXPECT_EQ(std::memcmp(dst + 1, src, 16), 0);
    EXPECT_EQ(dst[0], 0);
}
