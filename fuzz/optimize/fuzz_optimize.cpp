// The stream optimizer on arbitrary bytes.
//
// Input: two bytes of output capacity (little-endian, 0..65535), then the
// stream. The stream and the output sit in heap blocks of exactly their size,
// so any access outside them is caught. For every input:
//   - the produced length stays within the capacity and the status is one the
//     optimizer returns;
//   - what it produced equals what the decoder produces from the same stream,
//     as far as both got.
// For streams that the decoder decodes with status_ok, to L bytes:
//   - with the given capacity, the result is status_ok when it holds L bytes
//     and status_output_overrun when it does not;
//   - with capacity L: status_ok, L bytes produced, the decoded data, and an
//     optimized stream of the same length that decodes to the same bytes and
//     optimizes again with status_ok.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "rux.h"

namespace {

// Largest decoded length that is checked; longer streams (length extensions
// reach 255 bytes per stream byte) only get the first checks.
constexpr uint64_t decode_max = uint64_t{1} << 22;

struct Run {
    rux_status status;
    uint64_t produced;
    std::unique_ptr<uint8_t[]> stream;
    std::unique_ptr<uint8_t[]> out;
};

Run optimize(const uint8_t *stream, size_t len, uint64_t capacity) {
    Run r{status_ok, capacity, std::make_unique<uint8_t[]>(len),
          std::make_unique<uint8_t[]>(capacity)};
    if (len != 0) std::memcpy(r.stream.get(), stream, len);
    r.status = rux_optimize(r.stream.get(), len, r.out.get(), &r.produced, nullptr);
    if (r.produced > capacity) std::abort();
    switch (r.status) {
    case status_ok:
    case status_input_overrun:
    case status_output_overrun:
    case status_lookbehind_overrun:
    case status_end_not_found:
    case status_input_not_consumed:
        break;
    default:
        std::abort();
    }
    return r;
}

rux_status decode(const uint8_t *stream, size_t len, std::vector<uint8_t> &out, uint64_t *got) {
    *got = out.size();
    return rux_decode_checked(stream, len, out.data(), got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint64_t capacity = 0;
    if (size >= 2) {
        capacity = data[0] | uint64_t{data[1]} << 8;
        data += 2;
        size -= 2;
    }
    static std::vector<uint8_t> decoded(decode_max), again(decode_max);

    Run first = optimize(data, size, capacity);
    uint64_t dlen = 0;
    rux_status dstatus = decode(data, size, decoded, &dlen);
    uint64_t common = first.produced < dlen ? first.produced : dlen;
    if (common != 0 && std::memcmp(first.out.get(), decoded.data(), common) != 0) std::abort();
    if (dstatus != status_ok) return 0;

    if (capacity >= dlen) {
        if (first.status != status_ok || first.produced != dlen) std::abort();
    } else if (first.status != status_output_overrun) {
        std::abort();
    }

    Run exact = optimize(data, size, dlen);
    if (exact.status != status_ok || exact.produced != dlen) std::abort();
    if (dlen != 0 && std::memcmp(exact.out.get(), decoded.data(), dlen) != 0) std::abort();
    uint64_t alen = 0;
    if (decode(exact.stream.get(), size, again, &alen) != status_ok || alen != dlen) std::abort();
    if (dlen != 0 && std::memcmp(again.data(), decoded.data(), dlen) != 0) std::abort();
    Run twice = optimize(exact.stream.get(), size, dlen);
    if (twice.status != status_ok || twice.produced != dlen) std::abort();
    return 0;
}
