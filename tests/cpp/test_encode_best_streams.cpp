// The best encoder's output is fixed byte for byte: any change to its search
// or parse must leave every stream as it was. This test encodes a set of
// synthetic inputs (runs, short and long periods, random text over small
// alphabets, random bytes, sizes at the look-ahead, window and ring edges)
// under several tunings, each into a work area full of different garbage,
// and compares the length and a 64-bit FNV-1a digest of every stream with
// the values recorded from the encoder as first written. A mismatch prints
// the new table line of the case.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "level_tuning.h"
#include "rux.h"

namespace {

struct tuning {
    int32_t lazy_steps;
    uint64_t chain_cut_len, lazy_len_limit, chain_limit;
    int32_t flags;
};

constexpr tuning tunings[] = {
    {RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT, RUX_BEST_CHAIN_LIMIT,
     RUX_BEST_FLAGS},
    {2, 32, 128, 2048, 0},  // no trade for nearer matches
    {1, 0, 0, 0, 1},        // defaults for the zero values
    {-1, 32, 128, 7, 1},    // a chain limit that is no multiple of four
    {0, 8, 16, 3, 1},       // no look-ahead, no walk ahead
    {3, 4, 2000, 4096, 1},  // more look-ahead and a longer chain than level 9
};

struct expected {
    const char *input;
    size_t tuning;
    uint64_t len;
    uint64_t digest;
};

// Recorded from the encoder as first written; see the comment at the top.
constexpr expected table[] = {
#include "encode_best_streams.inc"
};

uint64_t fnv1a(const uint8_t *p, uint64_t n) {
    uint64_t h = 14695981039346656037ull;
    for (uint64_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> in;
    std::mt19937_64 rng(20240611);
    for (size_t n : {0, 1, 2, 3, 4, 19, 21, 2047, 2048, 2049, 49153, 51199, 53248, 102400}) {
        std::vector<uint8_t> random(n), two(n), four(n);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t r = rng();
            random[i] = static_cast<uint8_t>(r);
            two[i] = "ab"[r >> 8 & 1];
            four[i] = "acgt"[r >> 16 & 3];
        }
        in.emplace_back("random" + std::to_string(n), random);
        in.emplace_back("ab" + std::to_string(n), two);
        in.emplace_back("acgt" + std::to_string(n), four);
    }
    in.emplace_back("run", std::vector<uint8_t>(70000, 'x'));
    for (size_t p : {2, 3, 7, 33, 2049, 16411}) {
        std::vector<uint8_t> unit(p), v(120000);
        for (uint8_t &c : unit) c = static_cast<uint8_t>('A' + rng() % 40);
        for (size_t i = 0; i < v.size(); ++i) v[i] = unit[i % p];
        // A few changed bytes, so the copies are not all full length.
        for (int k = 0; k < 40; ++k) v[rng() % v.size()] ^= 1;
        in.emplace_back("period" + std::to_string(p), v);
    }
    // Words over a small alphabet, with copies from near the window's end.
    std::vector<uint8_t> words;
    while (words.size() < 160000) {
        if (words.size() > 60000 && rng() % 10 == 0) {
            const size_t from = words.size() - 40000 - rng() % 9000;
            const size_t len = 10 + rng() % 600;
            for (size_t i = 0; i < len; ++i) words.push_back(words[from + i]);
        } else {
            for (size_t len = 1 + rng() % 7; len > 0; --len)
                words.push_back(static_cast<uint8_t>('a' + rng() % 9));
            words.push_back(' ');
        }
    }
    in.emplace_back("words", words);
    return in;
}

TEST(EncodeBestStreams, EveryStreamIsAsRecorded) {
    const auto in = inputs();
    std::vector<uint8_t> work(RUX_BEST_WORK_SIZE + 8);
    std::mt19937_64 garbage(5);
    size_t checked = 0;
    for (const auto &[name, data] : in) {
        for (size_t t = 0; t < std::size(tunings); ++t) {
            const tuning &c = tunings[t];
            for (size_t i = 0; i + 8 <= work.size(); i += 8) {
                const uint64_t g = garbage();
                std::memcpy(work.data() + i, &g, 8);
            }
            // Unaligned work areas too: the dictionary aligns itself.
            void *area = work.data() + (checked % 8);
            std::vector<uint8_t> out(2 * data.size() + 100);
            uint64_t len = 0;
            ASSERT_EQ(
                rux_encode_best(data.data(), data.size(), out.data(), &len, area, c.lazy_steps,
                                c.chain_cut_len, c.lazy_len_limit, c.chain_limit, c.flags),
                status_ok);
            const uint64_t digest = fnv1a(out.data(), len);
            const expected *e = nullptr;
            for (const expected &x : table)
                if (name == x.input && x.tuning == t) e = &x;
            char line[96];
            std::snprintf(line, sizeof line, "{\"%s\", %zu, %llu, 0x%016llxull},", name.c_str(), t,
                          static_cast<unsigned long long>(len),
                          static_cast<unsigned long long>(digest));
            ++checked;
            if (e == nullptr) {
                ADD_FAILURE() << "no recorded stream for\n" << line;
                continue;
            }
            EXPECT_TRUE(e->len == len && e->digest == digest) << "stream changed:\n" << line;
        }
    }
    EXPECT_EQ(checked, std::size(table));
}

}  // namespace
