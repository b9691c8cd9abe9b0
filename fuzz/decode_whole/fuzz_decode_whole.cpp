// rux_decode_whole against rux_decode_checked on arbitrary bytes.
//
// Input: two bytes of output capacity (little-endian; 0xFFFF stands for
// 1 MiB, so that streams with long length extensions can run to their end),
// then the stream. Stream and each output sit in heap blocks of exactly their
// size, so any access outside them (a wide copy past the capacity's end among
// them) is caught. For every input both decoders give the same status, the
// same produced length and the same bytes up to it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint64_t capacity = data[0] | uint64_t{data[1]} << 8;
    if (capacity == 0xFFFF) capacity = uint64_t{1} << 20;
    const size_t stream_len = size - 2;
    auto stream = std::make_unique<uint8_t[]>(stream_len);
    if (stream_len != 0) std::memcpy(stream.get(), data + 2, stream_len);
    auto strict = std::make_unique<uint8_t[]>(capacity);
    auto whole = std::make_unique<uint8_t[]>(capacity);

    uint64_t strict_len = capacity;
    const rux_status strict_status =
        rux_decode_checked(stream.get(), stream_len, strict.get(), &strict_len);
    uint64_t whole_len = capacity;
    const rux_status whole_status =
        rux_decode_whole(stream.get(), stream_len, whole.get(), &whole_len);
    if (whole_status != strict_status || whole_len != strict_len || whole_len > capacity)
        std::abort();
    if (whole_len != 0 && std::memcmp(whole.get(), strict.get(), whole_len) != 0) std::abort();
    return 0;
}
