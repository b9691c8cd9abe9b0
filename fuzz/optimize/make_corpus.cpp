// Writes the seed corpus of fuzz_optimize: streams of both encoders over
// varied data, and hand-made streams with every rewrite, each behind its
// decoded length as the two capacity bytes.
//
//   c++ -std=c++20 -O2 -Ilib fuzz/optimize/make_corpus.cpp build/<dir>/libruxlib.a -o mc
//   ./mc fuzz/optimize/corpus
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "level_tuning.h"
#include "rux.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The head is the low 16 bits of decoded, low byte first: 700 (0x2BC) becomes BC 02. Larger bits
// are dropped, so lengths must stay below 65536. A failed open or short write is only reported,
// and the run goes on with the next file.
void put(const std::string &dir, const std::string &name, const Bytes &stream, uint64_t decoded) {
    Bytes file{static_cast<uint8_t>(decoded), static_cast<uint8_t>(decoded >> 8)};
    file.insert(file.end(), stream.begin(), stream.end());
    std::FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
    // The test of f comes first, so fwrite never gets a null file.
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::perror(name.c_str());
    if (f) std::fclose(f);
}

// Allocates for the worst case, then trims to the length the encoder reports, so that put writes
// no unused tail. One work area, sized for the best encoder, serves both.
Bytes encode(const Bytes &data, bool best) {
    Bytes dst(rux_output_bound(data.size()));
    std::vector<uint8_t> work(RUX_BEST_WORK_SIZE);
    uint64_t len = 0;
    if (best)
        rux_encode_best(data.data(), data.size(), dst.data(), &len, work.data(),
                        RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT,
                        RUX_BEST_CHAIN_LIMIT, RUX_BEST_FLAGS);
    else
        rux_encode_fast(data.data(), data.size(), dst.data(), &len, work.data());
    dst.resize(len);
    return dst;
}

// Appends random units of the chosen kind until n bytes are reached. The last unit may overshoot.
Bytes make(int kind, size_t n, std::mt19937_64 &rng) {
    static const char *const words[] = {"the ", "quick ", "brown ", "fox ", "a ", "lazy ", "dog. "};
    Bytes r;
    while (r.size() < n) {
        switch (kind) {
        case 0:
            r.push_back(static_cast<uint8_t>(rng()));
            break;
        case 1:
            for (const char *w = words[rng() % 7]; *w; ++w) r.push_back(*w);
            break;
        case 2:
            r.insert(r.end(), 1 + rng() % 6, static_cast<uint8_t>(rng()));
            break;
        default: {
            for (size_t k = rng() % 7; k > 0; --k) r.push_back(static_cast<uint8_t>(rng() % 16));
            // This leaves the switch, not the loop. Distances go up to 16, so copying before 16
            // bytes exist could index in front of the data.
            if (r.size() < 16) break;
            size_t dist = 1 + rng() % 16, len = 2 + rng() % 2;
            // The size grows with each byte, so the source moves along and may overlap the copy:
            // distance 1 repeats the last byte.
            for (size_t i = 0; i < len; ++i) r.push_back(r[r.size() - dist]);
        }
        }
    }
    r.resize(n);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    // The fixed seed repeats the same number sequence in each run.
    std::mt19937_64 rng(1);
    static const char *const kinds[] = {"random", "text", "repeats", "short_matches"};
    // kind selects both the case in make and the name; 3 reaches its default case.
    for (int kind = 0; kind < 4; ++kind)
        for (size_t n : {5, 60, 700, 3000})
            for (bool best : {false, true}) {
                // Drawn anew for each encoder, so the fast_ and best_ files of one kind and size
                // hold different data.
                Bytes data = make(kind, n, rng);
                put(dir,
                    std::string(best ? "best_" : "fast_") + kinds[kind] + "_" + std::to_string(n),
                    encode(data, best), n);
            }
    put(dir, "empty", {0x11, 0x00, 0x00}, 0);
    // In near_join, 5 literals, a 3-byte match (0x40 0x00) and 4 literals give 12.
    const struct {
        const char *name;
        Bytes stream;
        uint64_t decoded;
    } hand[] = {
        {"near_join",
         {0x02, 'A', 'B', 'C', 'D', 'E', 0x40, 0x00, 0x01, 'W', 'X', 'Y', 'Z', 0x11, 0x00, 0x00},
         12},
        {"three_byte_to_trailing",
         {0x15, 'A', 'B', 'C', 'D', 0x6C, 0x00, 0x21, 0x04, 0x00, 0x40, 0x00, 0x11, 0x00, 0x00},
         12},
        {"three_byte_join",
         {0x15, 'A',  'B',  'C', 'D', 0x6E, 0x00, 'X',  'Y',  0x21,
          0x08, 0x00, 0x01, 'W', 'X', 'Y',  'Z',  0x11, 0x00, 0x00},
         17},
        {"two_byte_to_trailing",
         {0x15, 'A', 'B', 'C', 'D', 0x6D, 0x00, 'X', 0x00, 0x00, 0x40, 0x00, 0x11, 0x00, 0x00},
         12},
        {"two_byte_join",
         {0x15, 'A', 'B', 'C', 'D', 0x6D, 0x00, 'X', 0x00, 0x00, 0x01, 'W', 'X', 'Y', 'Z', 0x11,
          0x00, 0x00},
         15},
        {"chain",
         {0x15, 'A', 'B', 'C', 'D',  0x6D, 0x00, 'X', 0x00, 0x00, 0x21, 0x0C, 0x00, 0x01,
          'W',  'X', 'Y', 'Z', 0x40, 0x00, 0x01, 'E', 'F',  'G',  'H',  0x11, 0x00, 0x00},
         25},
        {"extensions",
         {0x00, 0x01, 'a', 'b', 'c', 'd', 'e',  'f',  'g',  'h',  'i',  'j',  'k',  'l',  'm',
          'n',  'o',  'p', 'q', 'r', 's', 0x20, 0x02, 0x04, 0x00, 0x10, 0x00, 0x05, 0x00, 0x00},
         54},
    };
    for (const auto &h : hand) put(dir, h.name, h.stream, h.decoded);
    return 0;
}
