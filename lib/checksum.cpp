// Running checksums over byte buffers: Adler-32 and the reflected CRC-32
// with polynomial 0xEDB88320. Both take the result of an earlier call as
// their starting value, so a long input can be summed piece by piece.
//
// Each routine has a portable path (sliced table look-ups for the CRC,
// unrolled sums for Adler-32) and, on x86-64, vector paths chosen at every
// call from what the running processor offers: carry-less multiplication on
// 128- or 256-bit registers for the CRC, SSSE3 or AVX2 byte sums for
// Adler-32. The choice is a cheap
// test of the feature bits that the runtime has already read at load time;
// nothing is cached here, so the routines keep no state of their own. The
// vector paths give exactly the results of the portable ones.
#include <array>
#include <cstdint>
#include <cstring>

#include "bits.h"
#include "checksum_paths.h"
#include "rux.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rux {

// ---------------------------------------------------------------------------
// CRC-32
//
// The register holds the remainder with bit 0 as the coefficient of the
// highest power of x ("reflected"), so that each data byte enters at the low
// end and the register shifts right.

constexpr uint32_t crc32_polynomial = 0xEDB88320;

constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ crc32_polynomial : c >> 1;
        table[i] = c;
    }
    return table;
}

// Entry i is the register after the single byte i, starting from 0.
constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();
static_assert(crc32_table[1] == 0x77073096);
static_assert(crc32_table[255] == 0x2D02EF8D);

// Slicing tables: row k, entry i is the register after byte i followed by k
// zero bytes. Sixteen rows let the portable loop fold 16 bytes into the
// register with 16 independent look-ups, one per byte, instead of a chain
// of 16 dependent ones.
constexpr int crc32_slices = 16;

constexpr std::array<std::array<uint32_t, 256>, crc32_slices> make_crc32_slices() {
    std::array<std::array<uint32_t, 256>, crc32_slices> rows{};
    rows[0] = crc32_table;
    for (size_t k = 1; k < crc32_slices; ++k)
        for (size_t i = 0; i < 256; ++i) {
            uint32_t prev = rows[k - 1][i];
            rows[k][i] = (prev >> 8) ^ crc32_table[prev & 0xFF];
        }
    return rows;
}

constexpr std::array<std::array<uint32_t, 256>, crc32_slices> crc32_slice_table =
    make_crc32_slices();
static_assert(crc32_slice_table[0][1] == crc32_table[1]);
// One zero byte after 0x80 (the register 0xEDB88320 after one more step).
static_assert(crc32_slice_table[1][0x80] == ((crc32_table[0x80] >> 8) ^ crc32_table[0x20]));

inline uint32_t crc32_step(uint32_t c, uint8_t b) { return crc32_table[(c ^ b) & 0xFF] ^ (c >> 8); }

// Advances the (uninverted) register c over p[0..n).
inline uint32_t crc32_register_portable(uint32_t c, const uint8_t *p, uint64_t n) {
    const auto &t = crc32_slice_table;
    while (n >= 16) {
        // The four register bytes meet data bytes 0..3; every byte then
        // travels through the zero bytes that follow it inside the group.
        uint32_t a = c ^ load32(p);
        uint32_t b = load32(p + 4);
        uint32_t d = load32(p + 8);
        uint32_t e = load32(p + 12);
        c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
            t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
        p += 16;
        n -= 16;
    }
    while (n--) c = crc32_step(c, *p++);
    return c;
}

uint32_t crc32_portable(uint32_t value, const uint8_t *data, uint64_t len) {
    return ~crc32_register_portable(~value, data, len);
}

#if defined(__x86_64__)

// Folding with carry-less multiplication.
//
// Read as a polynomial, the message so far is kept in four 128-bit lanes
// L0..L3 with M = L0*x^384 + L1*x^256 + L2*x^128 + L3 (mod P). Appending 64
// more bytes N0..N3 multiplies M by x^512, so each lane becomes
// Li*x^512 + Ni. A lane is split into its high-degree half H (the low
// quadword, since bit 0 is the highest power) and its low-degree half L:
// Li*x^512 = H*x^576 + L*x^512, and each product of a 64-bit half with a
// 32-bit remainder of x^576 or x^512 fits 96 bits, so the lane stays 128
// bits wide. At the end the four lanes, stored as 64 bytes, are a message
// congruent to the real one, and 64 table steps turn them into the register.
//
// Multiplying two reflected 64-bit values yields the reflected product times
// x (bit 127 of the result stands for x^0 and is always clear), so the
// constants are the remainders of x^575 and x^511 instead.

// x^n mod P in the ordinary representation (bit d is the coefficient of x^d).
constexpr uint32_t x_power_mod_p(int n) {
    constexpr uint64_t p = 0x104C11DB7;  // P with its x^32 term
    uint64_t r = 1;
    for (int i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x100000000) r ^= p;
    }
    return uint32_t(r);
}

// A remainder (degree < 32) as the reflected 64-bit operand: x^d at bit 63-d.
constexpr uint64_t reflected_operand(uint32_t r) {
    uint64_t v = 0;
    for (int d = 0; d < 32; ++d)
        if (r >> d & 1) v |= uint64_t(1) << (63 - d);
    return v;
}

constexpr uint64_t fold_high = reflected_operand(x_power_mod_p(576 - 1));
constexpr uint64_t fold_low = reflected_operand(x_power_mod_p(512 - 1));
// x^32 mod P is P without its top term; read from the other end it is the
// reflected polynomial: a cross-check of both helpers.
static_assert(x_power_mod_p(32) == 0x04C11DB7);
static_assert(reflected_operand(x_power_mod_p(32)) >> 32 == crc32_polynomial);

// Below these lengths the lanes cost more than they save (measured: the
// 128 bytes of table steps that end the wide folding need about 1 KiB of
// input to be won back).
constexpr uint64_t crc32_fold_min = 128;
constexpr uint64_t crc32_wide_fold_min = 1024;

inline __m128i load128(const uint8_t *p) {
    __m128i v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::target("pclmul")]] inline __m128i fold(__m128i lane, __m128i k, __m128i next) {
    __m128i hi = _mm_clmulepi64_si128(lane, k, 0x00);
    __m128i lo = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Advances the register over p[0..n), n >= 64.
[[gnu::target("pclmul")]] static uint32_t crc32_register_clmul(uint32_t c, const uint8_t *p,
                                                               uint64_t n) {
    const __m128i k = _mm_set_epi64x(int64_t(fold_low), int64_t(fold_high));
    // The register enters as an XOR into the first four message bytes.
    __m128i l0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(int32_t(c)));
    __m128i l1 = load128(p + 16);
    __m128i l2 = load128(p + 32);
    __m128i l3 = load128(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        l0 = fold(l0, k, load128(p));
        l1 = fold(l1, k, load128(p + 16));
        l2 = fold(l2, k, load128(p + 32));
        l3 = fold(l3, k, load128(p + 48));
        p += 64;
        n -= 64;
    }
    alignas(16) uint8_t lanes[64];
    std::memcpy(lanes, &l0, 16);
    std::memcpy(lanes + 16, &l1, 16);
    std::memcpy(lanes + 32, &l2, 16);
    std::memcpy(lanes + 48, &l3, 16);
    c = crc32_register_portable(0, lanes, 64);
    return crc32_register_portable(c, p, n);
}

uint32_t crc32_clmul(uint32_t value, const uint8_t *data, uint64_t len) {
    if (len < 64) return crc32_portable(value, data, len);
    return ~crc32_register_clmul(~value, data, len);
}

// The same folding with 256-bit registers: each holds two lanes, and four
// registers keep eight lanes that advance by 128 bytes, that is by x^1024.
constexpr uint64_t wide_fold_high = reflected_operand(x_power_mod_p(1088 - 1));
constexpr uint64_t wide_fold_low = reflected_operand(x_power_mod_p(1024 - 1));

[[gnu::target("avx2,vpclmulqdq")]] inline __m256i wide_fold(__m256i lanes, __m256i k,
                                                            __m256i next) {
    __m256i hi = _mm256_clmulepi64_epi128(lanes, k, 0x00);
    __m256i lo = _mm256_clmulepi64_epi128(lanes, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(hi, lo), next);
}

[[gnu::target("avx2")]] inline __m256i load256(const uint8_t *p) {
    __m256i v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Advances the register over p[0..n), n >= 128.
[[gnu::target("avx2,vpclmulqdq")]] static uint32_t crc32_register_wide_clmul(uint32_t c,
                                                                             const uint8_t *p,
                                                                             uint64_t n) {
    const __m256i k = _mm256_set_epi64x(int64_t(wide_fold_low), int64_t(wide_fold_high),
                                        int64_t(wide_fold_low), int64_t(wide_fold_high));
    const __m256i entry = _mm256_setr_epi32(int32_t(c), 0, 0, 0, 0, 0, 0, 0);
    __m256i l0 = _mm256_xor_si256(load256(p), entry);
    __m256i l1 = load256(p + 32);
    __m256i l2 = load256(p + 64);
    __m256i l3 = load256(p + 96);
    p += 128;
    n -= 128;
    while (n >= 128) {
        l0 = wide_fold(l0, k, load256(p));
        l1 = wide_fold(l1, k, load256(p + 32));
        l2 = wide_fold(l2, k, load256(p + 64));
        l3 = wide_fold(l3, k, load256(p + 96));
        p += 128;
        n -= 128;
    }
    alignas(32) uint8_t lanes[128];
    std::memcpy(lanes, &l0, 32);
    std::memcpy(lanes + 32, &l1, 32);
    std::memcpy(lanes + 64, &l2, 32);
    std::memcpy(lanes + 96, &l3, 32);
    c = crc32_register_portable(0, lanes, 128);
    return crc32_register_portable(c, p, n);
}

uint32_t crc32_wide_clmul(uint32_t value, const uint8_t *data, uint64_t len) {
    if (len < 128) return crc32_portable(value, data, len);
    return ~crc32_register_wide_clmul(~value, data, len);
}

#endif  // __x86_64__

// ---------------------------------------------------------------------------
// Adler-32
//
// s1 is 1 plus the sum of the bytes, s2 the sum of the successive s1 values,
// both modulo 65521, the largest prime below 2^16. Reduction is deferred
// to the end of each block of at most 5552 bytes: that is the largest n for
// which n bytes of 0xFF cannot carry s2 past 2^32 - 1, even from halves of
// 65535 (65535 + 65535*n + 255*n*(n+1)/2 <= 2^32 - 1). A starting value
// whose halves are 65521 or more is thus reduced at the end of the first
// block, not on entry.

constexpr uint32_t adler_modulus = 65521;
constexpr uint64_t adler_block = 5552;
static_assert(65535 + 65535 * adler_block + 255 * adler_block * (adler_block + 1) / 2 <=
              0xFFFFFFFF);
static_assert(65535 + 65535 * (adler_block + 1) + 255 * (adler_block + 1) * (adler_block + 2) / 2 >
              0xFFFFFFFF);

uint32_t adler32_portable(uint32_t value, const uint8_t *p, uint64_t len) {
    uint32_t s1 = value & 0xFFFF;
    uint32_t s2 = value >> 16;
    while (len > 0) {
        uint64_t k = len < adler_block ? len : adler_block;
        len -= k;
        for (; k >= 16; k -= 16, p += 16) {
            for (int i = 0; i < 16; ++i) {
                s1 += p[i];
                s2 += s1;
            }
        }
        for (; k > 0; --k) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= adler_modulus;
        s2 %= adler_modulus;
    }
    return (s2 << 16) | s1;
}

#if defined(__x86_64__)

// Vector sums. Over k bytes b[0..k), s1 grows by sum b[i] and s2 by
// k*s1 + sum (k-i)*b[i]. With the block cut into W-byte chunks, the weight
// k-i of byte j of chunk c is W*(chunks after c) + (W-j): the second part is
// a fixed multiply-add per chunk, the first W times the sum, over chunks, of
// the byte sums of all earlier chunks (a running total added up before each
// chunk joins it). The per-lane 32-bit sums can wrap; the true block results
// fit 32 bits, so wrapping arithmetic still gives them exactly.
//
// Blocks are cut exactly as in the portable code; whatever does not fill a
// whole chunk at a block's end is summed one byte at a time.

inline uint32_t sum_lanes_sse(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return uint32_t(_mm_cvtsi128_si32(v));
}

[[gnu::target("ssse3")]] uint32_t adler32_ssse3(uint32_t value, const uint8_t *p, uint64_t len) {
    uint32_t s1 = value & 0xFFFF;
    uint32_t s2 = value >> 16;
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    // Pair sums of byte products, at most 255*16 + 255*15, stay below the
    // signed 16-bit limit of the multiply-add.
    const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    while (len > 0) {
        uint64_t k = len < adler_block ? len : adler_block;
        len -= k;
        uint64_t chunks = k / 16;
        __m128i sums = zero, earlier = zero, weighted = zero;
        s2 += uint32_t(chunks * 16) * s1;
        for (uint64_t c = 0; c < chunks; ++c, p += 16) {
            __m128i b = load128(p);
            earlier = _mm_add_epi32(earlier, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(b, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(b, weights), ones));
        }
        s1 += sum_lanes_sse(sums);
        s2 += (sum_lanes_sse(earlier) << 4) + sum_lanes_sse(weighted);
        for (k -= chunks * 16; k > 0; --k) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= adler_modulus;
        s2 %= adler_modulus;
    }
    return (s2 << 16) | s1;
}

[[gnu::target("avx2")]] inline uint32_t sum_lanes_avx2(__m256i v) {
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return sum_lanes_sse(h);
}

[[gnu::target("avx2")]] uint32_t adler32_avx2(uint32_t value, const uint8_t *p, uint64_t len) {
    uint32_t s1 = value & 0xFFFF;
    uint32_t s2 = value >> 16;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    // A pass takes two 32-byte chunks as one 64-byte chunk: weights 64..33
    // for the first, 32..1 for the second (255*64 + 255*63 still fits the
    // signed 16-bit pair sums).
    const __m256i weights_first = _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53,
                                                   52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                                                   40, 39, 38, 37, 36, 35, 34, 33);
    const __m256i weights_second = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
                                                    20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,
                                                    8, 7, 6, 5, 4, 3, 2, 1);
    while (len > 0) {
        uint64_t k = len < adler_block ? len : adler_block;
        len -= k;
        uint64_t chunks = k / 32;
        s2 += uint32_t(chunks * 32) * s1;
        __m256i sums = zero, earlier = zero, weighted = zero;
        uint64_t c = 0;
        for (; c + 2 <= chunks; c += 2, p += 64) {
            __m256i a = load256(p);
            __m256i b = load256(p + 32);
            earlier = _mm256_add_epi32(earlier, sums);
            __m256i sa = _mm256_sad_epu8(a, zero);
            __m256i sb = _mm256_sad_epu8(b, zero);
            sums = _mm256_add_epi32(sums, _mm256_add_epi32(sa, sb));
            __m256i wa = _mm256_madd_epi16(_mm256_maddubs_epi16(a, weights_first), ones);
            __m256i wb = _mm256_madd_epi16(_mm256_maddubs_epi16(b, weights_second), ones);
            weighted = _mm256_add_epi32(weighted, _mm256_add_epi32(wa, wb));
        }
        // Each earlier total so far stands before a 64-byte chunk.
        uint32_t before = sum_lanes_avx2(earlier) << 6;
        if (c < chunks) {
            __m256i a = load256(p);
            before += sum_lanes_avx2(sums) << 5;
            sums = _mm256_add_epi32(sums, _mm256_sad_epu8(a, zero));
            weighted = _mm256_add_epi32(
                weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(a, weights_second), ones));
            p += 32;
        }
        s1 += sum_lanes_avx2(sums);
        s2 += before + sum_lanes_avx2(weighted);
        for (k -= chunks * 32; k > 0; --k) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= adler_modulus;
        s2 %= adler_modulus;
    }
    return (s2 << 16) | s1;
}

#endif  // __x86_64__

}  // namespace rux

extern "C" uint32_t rux_checksum_adler32(uint32_t value, const uint8_t *data, uint64_t len) {
    if (data == nullptr) return 1;
#if defined(__x86_64__)
    // Measured: the 16-byte sums pay off from one chunk, the 32-byte ones
    // from two full passes.
    if (len >= 16) {
        if (len >= 64 && __builtin_cpu_supports("avx2")) return rux::adler32_avx2(value, data, len);
        if (__builtin_cpu_supports("ssse3")) return rux::adler32_ssse3(value, data, len);
    }
#endif
    return rux::adler32_portable(value, data, len);
}

extern "C" uint32_t rux_checksum_crc32(uint32_t value, const uint8_t *data, uint64_t len) {
    if (data == nullptr) return 0;
#if defined(__x86_64__)
    if (len >= rux::crc32_fold_min && __builtin_cpu_supports("pclmul")) {
        if (len >= rux::crc32_wide_fold_min && __builtin_cpu_supports("avx2") &&
            __builtin_cpu_supports("vpclmulqdq"))
            return rux::crc32_wide_clmul(value, data, len);
        return rux::crc32_clmul(value, data, len);
    }
#endif
    return rux::crc32_portable(value, data, len);
}
