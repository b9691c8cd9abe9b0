// The decoders: turn a whole rux stream (docs/stream.md) back into the bytes
// it encodes. Both are instantiations of the stream walker (stream_walk.h);
// they differ only in their copies.
//
// rux_decode_checked never writes an output byte beyond the produced length,
// not even for a moment, so a caller may decode into part of a larger buffer
// and rely on the rest of it. Its copies are made of moves whose width suits
// the copy's length, the last one ending exactly at the copy's end.
//
// rux_decode_whole is for callers that own the whole capacity (the Python
// module's fresh result object): where the capacity's end is at least
// wide_overrun bytes away, its copies move 16 bytes at a time and may write
// scratch bytes past the copy's end, which the copies that follow overwrite
// and which nothing reads (a match reads only produced bytes); near the end
// it copies exactly. Its status, produced length and bytes up to the
// produced length are those of rux_decode_checked on every input.
#include "rux.h"
#include "stream_walk.h"

namespace {

template <bool wide_copies>
struct decode_sink {
    using byte = const uint8_t;
    static constexpr uint64_t look_ahead = rux::end_marker_size;
    static constexpr bool wide = wide_copies;
    static constexpr bool exact_bulk = !wide_copies;
    static constexpr bool rewrites = false;
};

}  // namespace

extern "C" rux_status rux_decode_checked(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                         uint64_t *dst_len) {
    decode_sink<false> sink;
    return rux::walk_stream(src, src_len, dst, dst_len, sink);
}

extern "C" rux_status rux_decode_whole(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                       uint64_t *dst_len) {
    decode_sink<true> sink;
    return rux::walk_stream(src, src_len, dst, dst_len, sink);
}
