// The individual code paths behind rux_checksum_adler32 and
// rux_checksum_crc32. The public routines choose among them per call; the
// tests call each one directly to hold it to the same results. Internal to
// the library; C++ only.
//
// Each takes and returns the checksum value as the public routines do, and
// none accepts a null data pointer. The x86-64 paths need the processor
// features named after them; callers test those first. Both widths are
// built from the same bodies (checksum_vector.h).
#ifndef RUX_CHECKSUM_PATHS_H
#define RUX_CHECKSUM_PATHS_H

#include <cstdint>

namespace rux {

uint32_t adler32_portable(uint32_t value, const uint8_t *data, uint64_t len);
uint32_t crc32_portable(uint32_t value, const uint8_t *data, uint64_t len);

#if defined(__x86_64__)
namespace v128 {
uint32_t adler32_sums(uint32_t value, const uint8_t *data, uint64_t len);  // ssse3
uint32_t crc32_fold(uint32_t value, const uint8_t *data, uint64_t len);    // pclmul
}  // namespace v128
namespace v256 {
uint32_t adler32_sums(uint32_t value, const uint8_t *data, uint64_t len);  // avx2
// pclmul, avx2 and vpclmulqdq
uint32_t crc32_fold(uint32_t value, const uint8_t *data, uint64_t len);
}  // namespace v256
#endif

}  // namespace rux

#endif  // RUX_CHECKSUM_PATHS_H
