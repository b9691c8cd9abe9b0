// Primitives shared by the library's hot loops: unaligned loads and stores
// through memcpy (the compiler turns each into one move instruction) and the
// library's own bit counts. Internal to the library; C++ only.
#ifndef RUX_BITS_H
#define RUX_BITS_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace rux {

inline uint16_t load16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load64(const void *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store16(void *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void store32(void *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void store64(void *p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Copies 8 bytes from src to dst through a register: with a distance of at
// least 8 between them, this is exactly what eight single-byte copies do.
inline void copy8(uint8_t *dst, const uint8_t *src) { store64(dst, load64(src)); }

// Copies 16 bytes as two 8-byte moves (both loads precede both stores).
inline void copy16(uint8_t *dst, const uint8_t *src) {
    uint64_t a = load64(src);
    uint64_t b = load64(src + 8);
    store64(dst, a);
    store64(dst + 8, b);
}

// Bit counts. Never called with 0: the result for 0 is not defined.
inline int count_leading_zeros32(uint32_t v) { return std::countl_zero(v); }
inline int count_leading_zeros64(uint64_t v) { return std::countl_zero(v); }
inline int count_trailing_zeros32(uint32_t v) { return std::countr_zero(v); }
inline int count_trailing_zeros64(uint64_t v) { return std::countr_zero(v); }

}  // namespace rux

#endif  // RUX_BITS_H
