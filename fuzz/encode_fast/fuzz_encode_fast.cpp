// Round trip through the level-1 encoder: for any input, the stream decodes
// back to it, stays within n + n/16 + 67 bytes and, encoded a second time into
// a buffer exactly as long as the stream with a work area of exactly 32768
// bytes holding the previous call's leftovers, comes out byte for byte the
// same (no write past the stream's end or the dictionary, no dependence on
// the work area's contents).
//
// Inputs of three or more bytes are also tiled: bytes 2.. are repeated up to
// a length of 3 * (byte0 | byte1 << 8), up to 196605 bytes, which reaches
// several blocks and their boundaries with data that repeats.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rux.h"

namespace {

void check(const uint8_t *data, size_t n) {
    static std::vector<uint8_t> work(32768);
    std::vector<uint8_t> out(rux_output_bound(n));
    uint64_t len = 0;
    if (rux_encode_fast(data, n, out.data(), &len, work.data()) != status_ok) std::abort();
    if (len > rux_output_bound(n) || len < 3) std::abort();

    std::vector<uint8_t> back(n);
    uint64_t got = n;
    if (rux_decode_checked(out.data(), len, back.data(), &got) != status_ok) std::abort();
    if (got != n || (n != 0 && std::memcmp(back.data(), data, n) != 0)) std::abort();

    std::vector<uint8_t> exact(len);
    uint64_t len2 = 0;
    rux_encode_fast(data, n, exact.data(), &len2, work.data());
    if (len2 != len || std::memcmp(exact.data(), out.data(), len) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check(data, size);
    if (size >= 3) {
        size_t n = 3 * (data[0] | size_t{data[1]} << 8);
        std::vector<uint8_t> tiled(n);
        for (size_t i = 0; i < n; ++i) tiled[i] = data[2 + i % (size - 2)];
        check(tiled.data(), n);
    }
    return 0;
}
