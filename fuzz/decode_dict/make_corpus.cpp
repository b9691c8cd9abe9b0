// Writes the seed corpora of fuzz_decode_dict, fuzz_encode_fast_dict and
// fuzz_encode_best_dict into the three directories given as arguments, from
// JSON-like records behind dictionaries made of other records, text, and
// dictionaries of 1 byte and of the format's whole reach:
//   decode_dict: two bytes of capacity and two of dictionary length
//     (little-endian), the dictionary, then a stream of either encoder
//     behind it (also cut short, and with a byte changed);
//   encode_*_dict: two bytes of dictionary length, the dictionary, then the
//     input (with the top bit of the length set now and then: the input
//     then starts with the dictionary's second half).
//
//   g++ -std=c++20 -O1 -I lib -I tests/cpp fuzz/decode_dict/make_corpus.cpp lib/*.cpp -o mc
//   ./mc fuzz/decode_dict/corpus fuzz/encode_fast_dict/corpus fuzz/encode_best_dict/corpus
#include <cstdio>
#include <string>
#include <vector>

#include "level_tuning.h"
#include "rux.h"
#include "test_support.h"

namespace {

using rux_test::Bytes;

void write_file(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

Bytes le16(uint64_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

Bytes encode(bool best, const Bytes &dict, const Bytes &in) {
    Bytes out(rux_output_bound(in.size()));
    uint64_t len = 0;
    if (best) {
        std::vector<uint8_t> work(RUX_BEST_WORK_SIZE);
        rux_encode_best_dict(dict.data(), dict.size(), in.data(), in.size(), out.data(), &len,
                             work.data(), RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN,
                             RUX_BEST_LAZY_LEN_LIMIT, RUX_BEST_CHAIN_LIMIT, RUX_BEST_FLAGS);
    } else {
        std::vector<uint8_t> work(RUX_FAST_WORK_NEEDED);
        rux_encode_fast_dict(dict.data(), dict.size(), in.data(), in.size(), out.data(), &len,
                             work.data());
    }
    out.resize(len);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DECODE_DIR FAST_DIR BEST_DIR\n", argv[0]);
        return 2;
    }
    rux_test::Rng r{7};
    struct Pair {
        Bytes dict, in;
    };
    std::vector<Pair> pairs;
    for (size_t dict_len : {size_t{1}, size_t{300}, size_t{4096}, size_t{16384}}) {
        const Bytes dict = rux_test::records(dict_len, dict_len);
        Bytes one = rux_test::record(r);
        pairs.push_back({Bytes(dict.end() - static_cast<long>(dict_len), dict.end()), one});
    }
    pairs.push_back({rux_test::text(2000, 3), rux_test::text(700, 4)});
    pairs.push_back({rux_test::records(5000, 5), rux_test::records(3000, 6)});
    int k = 0;
    for (const Pair &p : pairs) {
        for (bool best : {false, true}) {
            const Bytes stream = encode(best, p.dict, p.in);
            const Bytes head = rux_test::cat({le16(p.in.size()), le16(p.dict.size()), p.dict});
            write_file(std::string(argv[1]) + "/seed" + std::to_string(k++),
                       rux_test::cat({head, stream}));
            Bytes cut(stream.begin(), stream.end() - 4);
            write_file(std::string(argv[1]) + "/seed" + std::to_string(k++),
                       rux_test::cat({head, cut}));
            Bytes changed = stream;
            changed[changed.size() / 2] ^= 0x40;
            write_file(std::string(argv[1]) + "/seed" + std::to_string(k++),
                       rux_test::cat({head, changed}));
        }
    }
    int j = 0;
    for (const Pair &p : pairs) {
        for (uint64_t top : {0u, 0x8000u}) {
            const Bytes file = rux_test::cat({le16(p.dict.size() | top), p.dict, p.in});
            write_file(std::string(argv[2]) + "/seed" + std::to_string(j), file);
            write_file(std::string(argv[3]) + "/seed" + std::to_string(j), file);
            ++j;
        }
    }
    std::printf("%d decode seeds, %d encoder seeds each\n", k, j);
    return 0;
}
