// Round trip through the level-1 encoder behind a preset dictionary. For every
// input the stream
//   - decodes back to the input through rux_decode_checked_dict and
//     rux_decode_whole_dict given the same dictionary, and through the
//     reference decoder given it;
//   - stays within n + n/16 + 67 bytes;
//   - with an empty dictionary, is the stream of the encoder without one;
//   - is the stream of rux_encode_fast_prepared from the same dictionary
//     prepared once (in a heap block of exactly its size, over a work area
//     that the previous input left as it was), which leaves the prepared
//     structure unchanged;
//   - for about one input in recheck_every, comes out the same when encoded
//     again over a work area that holds other bytes.
// Dictionary, input, stream and decoded bytes each sit in a heap block of
// exactly their size, so any access outside them is caught.
//
// Input layout: two bytes (little-endian) whose low 15 bits give the
// dictionary's length (at most what follows), the dictionary, then the
// input. With the top bit set, the input is the dictionary's second half
// followed by the rest, so that matches into the dictionary and from it on
// into the input are there from the first run on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "reference_decoder.h"
#include "rux.h"

namespace {

constexpr unsigned recheck_every = 8;
constexpr size_t work_size = RUX_FAST_WORK_NEEDED;

rux_fast_dict *prepared_area() {
    static auto *p = new rux_fast_dict;
    return p;
}

uint8_t *prepared_work_area() {
    static auto *w = new uint8_t[work_size];
    return w;
}

uint8_t *work_area() {
    static auto *w = new uint8_t[work_size];
    return w;
}

void encode(const uint8_t *dict, size_t dict_len, const uint8_t *src, size_t n, uint8_t *out,
            uint64_t *len, uint8_t *work) {
    if (rux_encode_fast_dict(dict, dict_len, src, n, out, len, work) != status_ok) std::abort();
}

void encode_plain(const uint8_t *src, size_t n, uint8_t *out, uint64_t *len, uint8_t *work) {
    if (rux_encode_fast(src, n, out, len, work) != status_ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const unsigned head = data[0] | unsigned{data[1]} << 8;
    size_t dict_len = head & 0x7FFF;
    if (dict_len > size - 2) dict_len = size - 2;
    const auto dict = std::make_unique<uint8_t[]>(dict_len);
    if (dict_len != 0) std::memcpy(dict.get(), data + 2, dict_len);
    std::vector<uint8_t> input;
    if (head & 0x8000) input.assign(data + 2 + dict_len / 2, data + 2 + dict_len);
    input.insert(input.end(), data + 2 + dict_len, data + size);
    const size_t n = input.size();
    const auto src = std::make_unique<uint8_t[]>(n);
    if (n != 0) std::memcpy(src.get(), input.data(), n);

    const uint64_t bound = rux_output_bound(n);
    const auto out = std::make_unique<uint8_t[]>(bound);
    uint64_t len = 0;
    encode(dict.get(), dict_len, src.get(), n, out.get(), &len, work_area());
    if (len > bound || len < 3) std::abort();

    for (auto decode : {rux_decode_checked_dict, rux_decode_whole_dict}) {
        const auto back = std::make_unique<uint8_t[]>(n);
        uint64_t got = n;
        if (decode(dict.get(), dict_len, out.get(), len, back.get(), &got) != status_ok)
            std::abort();
        if (got != n || (n != 0 && std::memcmp(back.get(), src.get(), n) != 0)) std::abort();
    }
    std::vector<uint8_t> ref;
    if (rux_test::reference_decode(out.get(), len, n, ref, nullptr, dict.get(), dict_len) !=
            status_ok ||
        ref != input)
        std::abort();

    {
        rux_fast_dict *const prepared = prepared_area();
        rux_fast_dict_prepare(prepared, dict.get(), dict_len);
        const auto copy = std::make_unique<rux_fast_dict>(*prepared);
        const auto again = std::make_unique<uint8_t[]>(bound);
        uint64_t len2 = 0;
        if (rux_encode_fast_prepared(prepared, src.get(), n, again.get(), &len2,
                                     prepared_work_area()) != status_ok)
            std::abort();
        if (len2 != len || std::memcmp(again.get(), out.get(), len) != 0) std::abort();
        if (std::memcmp(copy.get(), prepared, sizeof(rux_fast_dict)) != 0) std::abort();
    }

    if (dict_len == 0) {
        const auto plain = std::make_unique<uint8_t[]>(bound);
        uint64_t plain_len = 0;
        encode_plain(src.get(), n, plain.get(), &plain_len, work_area());
        if (plain_len != len || std::memcmp(plain.get(), out.get(), len) != 0) std::abort();
    }

    const unsigned salt = data[size - 1];
    if ((size + salt) % recheck_every == 0) {
        std::memset(work_area(), static_cast<int>(salt * 0x9D + 1), work_size);
        const auto again = std::make_unique<uint8_t[]>(len);
        uint64_t len2 = 0;
        encode(dict.get(), dict_len, src.get(), n, again.get(), &len2, work_area());
        if (len2 != len || std::memcmp(again.get(), out.get(), len) != 0) std::abort();
    }
    return 0;
}
