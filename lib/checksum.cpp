// Running checksums over byte buffers: Adler-32 and the reflected CRC-32
// with polynomial 0xEDB88320. Both take the result of an earlier call as
// their starting value, so a long input can be summed piece by piece.
//
// Each routine has a portable path (sliced table look-ups for the CRC,
// unrolled sums for Adler-32) and, on x86-64, vector paths at two widths,
// 128 and 256 bits, both built from one body per checksum
// (checksum_vector.h): carry-less folding for the CRC, byte sums with
// multiply-adds for Adler-32. The vector paths give exactly the results of
// the portable ones.
//
// Which path runs is decided at every call, in one place (vector_width
// below), from the input's length and the processor's feature bits, which
// the runtime has read at load time: a few loads and tests. Nothing is
// cached here, so the routines keep no state of their own.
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

// ---------------------------------------------------------------------------
// The vector paths (x86-64)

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

// x^32 mod P is P without its top term; read from the other end it is the
// reflected polynomial: a cross-check of both helpers.
static_assert(x_power_mod_p(32) == 0x04C11DB7);
static_assert(reflected_operand(x_power_mod_p(32)) >> 32 == crc32_polynomial);

// The Adler-32 weights, 64 down to 1: a pass of 2w bytes takes the last 2w.
alignas(64) constexpr uint8_t adler_weights[64] = {
    64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43,
    42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
    20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
static_assert(adler_weights[0] == 64 && adler_weights[63] == 1);

// The operations of each width, for checksum_vector.h. Each carries the
// features it needs, so that it is inlined into the bodies compiled for them;
// the SSE2 ones need none on x86-64. The minimum lengths are measured: below
// them a path costs more than it saves (for the CRC, the table steps over
// the stored registers that end the folding, 64 or 128 bytes, need about 128
// or 1024 bytes of input to be won back; the 16-byte sums pay off from one
// chunk, the 32-byte ones from two full passes).
struct vec128 {
    using type = __m128i;
    static constexpr uint64_t bytes = 16;
    static constexpr uint64_t crc32_min_len = 128;
    static constexpr uint64_t adler32_min_len = 16;
    static bool crc32_supported() { return __builtin_cpu_supports("pclmul"); }
    static bool adler32_supported() { return __builtin_cpu_supports("ssse3"); }

    [[gnu::always_inline]] static type load(const uint8_t *p) {
        type v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    [[gnu::always_inline]] static void store(uint8_t *p, type v) { std::memcpy(p, &v, sizeof v); }
    [[gnu::always_inline]] static type zero() { return _mm_setzero_si128(); }
    [[gnu::always_inline]] static type xor_(type a, type b) { return _mm_xor_si128(a, b); }
    [[gnu::always_inline]] static type add32(type a, type b) { return _mm_add_epi32(a, b); }
    [[gnu::always_inline]] static type low32(uint32_t c) { return _mm_cvtsi32_si128(int32_t(c)); }
    // Both fold constants in each 128-bit lane: high half first (the low
    // quadword), then the low half.
    [[gnu::always_inline]] static type fold_constants(uint64_t low, uint64_t high) {
        return _mm_set_epi64x(int64_t(low), int64_t(high));
    }
    [[gnu::always_inline, gnu::target("pclmul")]] static type fold(type lanes, type k, type next) {
        const type hi = _mm_clmulepi64_si128(lanes, k, 0x00);
        const type lo = _mm_clmulepi64_si128(lanes, k, 0x11);
        return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
    }
    // Sums of each 8 bytes, in 64-bit lanes.
    [[gnu::always_inline]] static type byte_sums(type b) {
        return _mm_sad_epu8(b, _mm_setzero_si128());
    }
    // Sums of the bytes times their weights, in 32-bit lanes.
    [[gnu::always_inline, gnu::target("ssse3")]] static type weighted_sums(type b, type weights) {
        return _mm_madd_epi16(_mm_maddubs_epi16(b, weights), _mm_set1_epi16(1));
    }
    [[gnu::always_inline]] static uint32_t sum_lanes(type v) {
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
        return uint32_t(_mm_cvtsi128_si32(v));
    }
};

struct vec256 {
    using type = __m256i;
    static constexpr uint64_t bytes = 32;
    static constexpr uint64_t crc32_min_len = 1024;
    static constexpr uint64_t adler32_min_len = 64;
    static bool crc32_supported() {
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx2") &&
               __builtin_cpu_supports("vpclmulqdq");
    }
    static bool adler32_supported() { return __builtin_cpu_supports("avx2"); }

    [[gnu::always_inline, gnu::target("avx2")]] static type load(const uint8_t *p) {
        type v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    [[gnu::always_inline, gnu::target("avx2")]] static void store(uint8_t *p, type v) {
        std::memcpy(p, &v, sizeof v);
    }
    [[gnu::always_inline, gnu::target("avx2")]] static type zero() {
        return _mm256_setzero_si256();
    }
    [[gnu::always_inline, gnu::target("avx2")]] static type xor_(type a, type b) {
        return _mm256_xor_si256(a, b);
    }
    [[gnu::always_inline, gnu::target("avx2")]] static type add32(type a, type b) {
        return _mm256_add_epi32(a, b);
    }
    [[gnu::always_inline, gnu::target("avx2")]] static type low32(uint32_t c) {
        return _mm256_setr_epi32(int32_t(c), 0, 0, 0, 0, 0, 0, 0);
    }
    [[gnu::always_inline, gnu::target("avx2")]] static type fold_constants(uint64_t low,
                                                                           uint64_t high) {
        return _mm256_set_epi64x(int64_t(low), int64_t(high), int64_t(low), int64_t(high));
    }
    [[gnu::always_inline, gnu::target("avx2,vpclmulqdq")]] static type fold(type lanes, type k,
                                                                            type next) {
        const type hi = _mm256_clmulepi64_epi128(lanes, k, 0x00);
        const type lo = _mm256_clmulepi64_epi128(lanes, k, 0x11);
        return _mm256_xor_si256(_mm256_xor_si256(hi, lo), next);
    }
    [[gnu::always_inline, gnu::target("avx2")]] static type byte_sums(type b) {
        return _mm256_sad_epu8(b, _mm256_setzero_si256());
    }
    [[gnu::always_inline, gnu::target("avx2")]] static type weighted_sums(type b, type weights) {
        return _mm256_madd_epi16(_mm256_maddubs_epi16(b, weights), _mm256_set1_epi16(1));
    }
    [[gnu::always_inline, gnu::target("avx2")]] static uint32_t sum_lanes(type v) {
        return vec128::sum_lanes(
            _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
};

namespace v128 {
using V = vec128;
#define RUX_CRC32_TARGET "pclmul"
#define RUX_ADLER32_TARGET "ssse3"
#include "checksum_vector.h"
#undef RUX_CRC32_TARGET
#undef RUX_ADLER32_TARGET
}  // namespace v128

namespace v256 {
using V = vec256;
#define RUX_CRC32_TARGET "avx2,vpclmulqdq"
#define RUX_ADLER32_TARGET "avx2"
#include "checksum_vector.h"
#undef RUX_CRC32_TARGET
#undef RUX_ADLER32_TARGET
}  // namespace v256

// The one choice of path. Returns the width in bytes of the vector path
// that runs a checksum of len bytes on this processor, 0 for the portable
// path: the widest whose features the processor has and whose minimum
// length the input reaches.
enum class checksum_kind { adler32, crc32 };

template <class V>
bool runs(checksum_kind kind, uint64_t len) {
    if (kind == checksum_kind::crc32) return len >= V::crc32_min_len && V::crc32_supported();
    return len >= V::adler32_min_len && V::adler32_supported();
}

inline uint64_t vector_width(checksum_kind kind, uint64_t len) {
    if (runs<vec256>(kind, len)) return vec256::bytes;
    if (runs<vec128>(kind, len)) return vec128::bytes;
    return 0;
}

#endif  // __x86_64__

}  // namespace rux

extern "C" uint32_t rux_checksum_adler32(uint32_t value, const uint8_t *data, uint64_t len) {
    if (data == nullptr) return 1;
#if defined(__x86_64__)
    switch (rux::vector_width(rux::checksum_kind::adler32, len)) {
    case rux::vec256::bytes:
        return rux::v256::adler32_sums(value, data, len);
    case rux::vec128::bytes:
        return rux::v128::adler32_sums(value, data, len);
    default:
        break;
    }
#endif
    return rux::adler32_portable(value, data, len);
}

extern "C" uint32_t rux_checksum_crc32(uint32_t value, const uint8_t *data, uint64_t len) {
    if (data == nullptr) return 0;
#if defined(__x86_64__)
    switch (rux::vector_width(rux::checksum_kind::crc32, len)) {
    case rux::vec256::bytes:
        return rux::v256::crc32_fold(value, data, len);
    case rux::vec128::bytes:
        return rux::v128::crc32_fold(value, data, len);
    default:
        break;
    }
#endif
    return rux::crc32_portable(value, data, len);
}
