// Primitives shared by the library's hot loops: unaligned loads and stores
// through memcpy (the compiler turns each into one move instruction) and the
// library's own bit counts. Internal to the library; C++ only.
//
// The stream format, the encoders' hashes and the checksums' table loop all
// read multi-byte words in little-endian order (the byte at the lowest
// address is the least significant), and the code that shifts words, counts
// trailing zeros to find the first differing byte or hashes loaded words
// relies on it. So the loads and stores here always use that order: a plain
// move on little-endian processors, a move and a byte swap on big-endian
// ones.
#ifndef RUX_BITS_H
#define RUX_BITS_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace rux {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "the loads and stores handle little- and big-endian processors");

constexpr bool native_little_endian = std::endian::native == std::endian::little;

inline uint16_t load16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (!native_little_endian) v = __builtin_bswap16(v);
    return v;
}

inline uint32_t load32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (!native_little_endian) v = __builtin_bswap32(v);
    return v;
}

inline uint64_t load64(const void *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (!native_little_endian) v = __builtin_bswap64(v);
    return v;
}

inline void store16(void *p, uint16_t v) {
    if constexpr (!native_little_endian) v = __builtin_bswap16(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store32(void *p, uint32_t v) {
    if constexpr (!native_little_endian) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store64(void *p, uint64_t v) {
    if constexpr (!native_little_endian) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// Copies 8 bytes from src to dst through a register: with a distance of at
// least 8 between them, this is exactly what eight single-byte copies do. A
// copy keeps the bytes' order, so it moves them as they are, unswapped.
inline void copy8(uint8_t *dst, const uint8_t *src) {
    uint64_t v;
    std::memcpy(&v, src, sizeof v);
    std::memcpy(dst, &v, sizeof v);
}

// Copies 16 bytes as two 8-byte moves (both loads precede both stores).
inline void copy16(uint8_t *dst, const uint8_t *src) {
    uint64_t a, b;
    std::memcpy(&a, src, sizeof a);
    std::memcpy(&b, src + 8, sizeof b);
    std::memcpy(dst, &a, sizeof a);
    std::memcpy(dst + 8, &b, sizeof b);
}

// Bit counts. Never called with 0: the result for 0 is not defined.
inline int count_leading_zeros32(uint32_t v) { return std::countl_zero(v); }
inline int count_leading_zeros64(uint64_t v) { return std::countl_zero(v); }
inline int count_trailing_zeros32(uint32_t v) { return std::countr_zero(v); }
inline int count_trailing_zeros64(uint64_t v) { return std::countr_zero(v); }

}  // namespace rux

#endif  // RUX_BITS_H
