// Adler-32 and CRC-32: known values, the null-pointer and empty-input rules,
// continuation across splits, and every code path of both routines against
// byte-at-a-time references (a bitwise CRC that uses no table, an Adler-32
// that reduces at the same 5552-byte block ends).
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checksum_paths.h"
#include "guarded_buffer.h"
#include "rux.h"

namespace {

using Checksum = uint32_t (*)(uint32_t, const uint8_t *, uint64_t);

uint32_t reference_crc32(uint32_t value, const uint8_t *p, uint64_t n) {
    uint32_t c = ~value;
    for (uint64_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// One byte at a time, reducing at the end of every 5552-byte block; the
// halves of the starting value are taken as they are.
uint32_t reference_adler32(uint32_t value, const uint8_t *p, uint64_t n) {
    uint32_t s1 = value & 0xFFFF, s2 = value >> 16;
    for (uint64_t i = 0; i < n; ++i) {
        s1 += p[i];
        s2 += s1;
        if ((i + 1) % 5552 == 0 || i + 1 == n) {
            s1 %= 65521;
            s2 %= 65521;
        }
    }
    return (s2 << 16) | s1;
}

// The textbook definition: both sums reduced after every byte.
uint32_t per_byte_adler32(uint32_t value, const uint8_t *p, uint64_t n) {
    uint32_t s1 = value & 0xFFFF, s2 = value >> 16;
    for (uint64_t i = 0; i < n; ++i) {
        s1 = (s1 + p[i]) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    return (s2 << 16) | s1;
}

struct Path {
    const char *name;
    Checksum fn;
    Checksum reference;
    bool adler;
    bool available;
};

std::vector<Path> paths() {
    std::vector<Path> v = {
        {"adler32 public", rux_checksum_adler32, reference_adler32, true, true},
        {"adler32 portable", rux::adler32_portable, reference_adler32, true, true},
        {"crc32 public", rux_checksum_crc32, reference_crc32, false, true},
        {"crc32 portable", rux::crc32_portable, reference_crc32, false, true},
    };
#if defined(__x86_64__)
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool pclmul = __builtin_cpu_supports("pclmul");
    v.push_back({"adler32 128-bit", rux::v128::adler32_sums, reference_adler32, true,
                 bool(__builtin_cpu_supports("ssse3"))});
    v.push_back({"adler32 256-bit", rux::v256::adler32_sums, reference_adler32, true, avx2});
    v.push_back({"crc32 128-bit", rux::v128::crc32_fold, reference_crc32, false, pclmul});
    v.push_back({"crc32 256-bit", rux::v256::crc32_fold, reference_crc32, false,
                 pclmul && avx2 && __builtin_cpu_supports("vpclmulqdq")});
#endif
    return v;
}

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

std::vector<uint8_t> random_bytes(std::mt19937_64 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// Starting values: the initial ones, ordinary earlier results, and for
// Adler-32 halves at or above the modulus.
std::vector<uint32_t> start_values(bool adler, std::mt19937_64 &rng) {
    std::vector<uint32_t> v = {adler ? 1u : 0u, 0xFFFFFFFF, 0x80000000, 0x12345678};
    if (adler) {
        v.insert(v.end(), {0xFFF0FFF0, 0xFFF1FFF1, 0x0000FFFF, 0xFFFF0000, 0xFFF00001});
        v.push_back(uint32_t(rng() % 65521) << 16 | uint32_t(rng() % 65521));
    } else {
        v.push_back(uint32_t(rng()));
    }
    return v;
}

TEST(Checksum, KnownValues) {
    const std::string ff300(300, '\xff');
    struct Case {
        Checksum fn;
        uint32_t start;
        std::string data;
        uint32_t expected;
    } cases[] = {
        {rux_checksum_adler32, 1, "abc", 0x024D0127},
        {rux_checksum_adler32, 1, "a", 0x00620062},
        {rux_checksum_adler32, 1, "123456789", 0x091E01DE},
        {rux_checksum_adler32, 1, ff300, 0xB90F2AE4},
        // Unreduced halves are reduced at the end of the first block:
        // s1 = 65520, s2 = 65535 + 65520 = 2 * 65521 + 13.
        {rux_checksum_adler32, 0xFFFFFFF0, std::string(1, '\0'), 0x000DFFF0},
        {rux_checksum_crc32, 0, "abc", 0x352441C2},
        {rux_checksum_crc32, 0, "a", 0xE8B7BE43},
        {rux_checksum_crc32, 0, "123456789", 0xCBF43926},
        {rux_checksum_crc32, 0xE8B7BE43, "bc", 0x352441C2},
        {rux_checksum_crc32, 0, ff300, reference_crc32(0, bytes(ff300), 300)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data.substr(0, 12));
        EXPECT_EQ(c.fn(c.start, bytes(c.data), c.data.size()), c.expected);
    }
}

TEST(Checksum, NullDataGivesTheInitialValueAndEmptyDataTheStartingValue) {
    const uint8_t byte = 7;
    for (uint32_t start : {0u, 1u, 5u, 0xFFFFFFFFu, 0xFFF1FFF1u}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(rux_checksum_adler32(start, nullptr, 0), 1u);
        EXPECT_EQ(rux_checksum_adler32(start, nullptr, 1000), 1u);
        EXPECT_EQ(rux_checksum_crc32(start, nullptr, 0), 0u);
        EXPECT_EQ(rux_checksum_crc32(start, nullptr, 1000), 0u);
        for (const Path &p : paths()) {
            if (!p.available) continue;
            EXPECT_EQ(p.fn(start, &byte, 0), start) << p.name;
        }
    }
}

TEST(Checksum, AdlerAcrossABlockEndMatchesPerByteReduction) {
    for (size_t n : {5552u, 5553u, 11104u, 11105u, 40000u}) {
        const std::vector<uint8_t> ff(n, 0xFF);
        for (const Path &p : paths()) {
            if (!p.available || !p.adler) continue;
            EXPECT_EQ(p.fn(1, ff.data(), n), per_byte_adler32(1, ff.data(), n))
                << p.name << " n=" << n;
        }
    }
}

TEST(Checksum, AnySplitEqualsOneCall) {
    std::mt19937_64 rng(1);
    const std::vector<uint8_t> data = random_bytes(rng, 10000);
    const uint8_t *d = data.data();
    for (Checksum fn : {rux_checksum_adler32, rux_checksum_crc32}) {
        const uint32_t init = fn == rux_checksum_adler32 ? 1 : 0;
        const uint32_t whole = fn(init, d, data.size());
        for (size_t cut : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 255u, 256u, 257u, 5551u, 5552u, 5553u,
                           9999u, 10000u}) {
            EXPECT_EQ(fn(fn(init, d, cut), d + cut, data.size() - cut), whole) << cut;
        }
        // Many small pieces of varying length.
        uint32_t v = init;
        for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 301 + 1)
            v = fn(v, d + at, std::min(step, data.size() - at));
        EXPECT_EQ(v, whole);
    }
}

// Every path against its reference over all short lengths and a spread of
// longer ones, from unaligned starts and with assorted starting values.
TEST(Checksum, EveryPathMatchesTheReference) {
    std::mt19937_64 rng(2);
    const std::vector<uint8_t> data = random_bytes(rng, 40000);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    for (size_t n : {1023u, 1024u, 4095u, 4096u, 5551u, 5552u, 5553u, 5584u, 5585u, 11104u, 11137u,
                     16383u, 39000u})
        lengths.push_back(n);
    for (int i = 0; i < 40; ++i) lengths.push_back(601 + rng() % 12000);

    for (const Path &p : paths()) {
        if (!p.available) continue;
        SCOPED_TRACE(p.name);
        const std::vector<uint32_t> starts = start_values(p.adler, rng);
        for (size_t n : lengths) {
            const size_t offset = rng() % 32;
            const uint32_t start = starts[rng() % starts.size()];
            const uint8_t *d = data.data() + offset;
            ASSERT_EQ(p.fn(start, d, n), p.reference(start, d, n))
                << "n=" << n << " offset=" << offset << " start=" << start;
        }
    }
}

// All bytes 0xFF from the largest halves: the sums reach their peak at each
// block's end, where a vector path that let a lane overflow would differ.
TEST(Checksum, AdlerLargestSumsFromUnreducedStart) {
    const std::vector<uint8_t> ff(5552 * 3 + 45, 0xFF);
    for (const Path &p : paths()) {
        if (!p.available || !p.adler) continue;
        for (uint32_t start : {0xFFFFFFFFu, 0xFFF0FFFFu, 0xFFFFFFF0u})
            for (size_t n : {size_t(5552), size_t(5553), size_t(5552 * 3), ff.size()})
                EXPECT_EQ(p.fn(start, ff.data(), n), reference_adler32(start, ff.data(), n))
                    << p.name << " n=" << n << " start=" << start;
    }
}

// Data between two unreadable pages: a path that reads even one byte before
// the start or past the end faults.
TEST(Checksum, NoReadOutsideTheData) {
    // A whole number of pages: the guards lie right before and right after.
    const size_t span = 4 * GuardedBuffer::page_size();
    GuardedBuffer buf(span);
    uint8_t *base = buf.data();
    std::mt19937_64 rng(3);
    for (size_t i = 0; i < span; ++i) base[i] = uint8_t(rng());
    const uint8_t *end = base + span;
    for (const Path &p : paths()) {
        if (!p.available) continue;
        for (size_t n = 0; n <= 300; ++n) {
            ASSERT_EQ(p.fn(7, end - n, n), p.reference(7, end - n, n)) << p.name << " n=" << n;
            ASSERT_EQ(p.fn(7, base, n), p.reference(7, base, n)) << p.name << " n=" << n;
        }
        ASSERT_EQ(p.fn(7, base, span), p.reference(7, base, span)) << p.name;
    }
}

}  // namespace
