// The decoders' internal interface: the validator, and the dispatch point
// where a build of the decoders for a particular processor can take over
// from the portable one. Internal to the library; C++ only.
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

using decode_function = rux_status (*)(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                       uint64_t *dst_len);

// One build of the two decoders: compiled for some processor features, and
// usable where usable() says the running processor has them.
struct decoder_build {
    const char *name;
    bool (*usable)();
    decode_function checked;
    decode_function whole;
};

// Every build there is, most specific first; the last one, the portable
// build, is usable everywhere.
extern const decoder_build decoder_builds[];
extern const uint64_t decoder_build_count;

// The build that rux_decode_checked and rux_decode_whole run: the first
// usable one of decoder_builds, chosen at the first call.
const decoder_build &chosen_decoder();

}  // namespace rux

#endif  // RUX_DECODE_H
