// The decoders' internal interface: the validator. Internal to the library;
// C++ only.
#ifndef RUX_DECODE_H
#define RUX_DECODE_H

#include <cstdint>

#include "rux.h"

namespace rux {

// Walks the stream src[0..src_len) as rux_decode_checked does, with the same
// look-ahead rule, checks and check order, but writes nothing: returns the
// status rux_decode_checked would return for a capacity of *dst_len and sets
// *dst_len to the length it would produce.
rux_status validate_stream(const uint8_t *src, uint64_t src_len, uint64_t *dst_len);

}  // namespace rux

#endif  // RUX_DECODE_H
