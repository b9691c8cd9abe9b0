// The validator against rux_decode_checked on arbitrary bytes.
//
// Input: two bytes of output capacity (little-endian; 0xFFFF stands for
// 1 MiB, so that streams with long length extensions can run to their end),
// then the stream, which sits in a heap block of exactly its size so that a
// read past it is caught. The validator writes nothing; for every input it
// gives the status and the produced length that rux_decode_checked gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decode.h"
#include "rux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint64_t capacity = data[0] | uint64_t{data[1]} << 8;
    if (capacity == 0xFFFF) capacity = uint64_t{1} << 20;
    const size_t stream_len = size - 2;
    auto stream = std::make_unique<uint8_t[]>(stream_len);
    if (stream_len != 0) std::memcpy(stream.get(), data + 2, stream_len);
    auto out = std::make_unique<uint8_t[]>(capacity);

    uint64_t decoded_len = capacity;
    const rux_status decoded =
        rux_decode_checked(stream.get(), stream_len, out.get(), &decoded_len);
    uint64_t validated_len = capacity;
    const rux_status validated = rux::validate_stream(stream.get(), stream_len, &validated_len);
    if (validated != decoded || validated_len != decoded_len) std::abort();
    return 0;
}
