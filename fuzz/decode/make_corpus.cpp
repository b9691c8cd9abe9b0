// Writes the seed corpus of fuzz_decode into the directory given as argument:
// hand-made streams for each instruction kind and failure, streams from the
// test writer with random encodings, and streams of both encoders for pieces
// of text and binary data. Each file is two bytes of capacity (little-endian)
// followed by the stream.
//
//   g++ -std=c++20 -O1 -I lib -I tests/cpp fuzz/decode/make_corpus.cpp lib/*.cpp -o mc
//   ./mc fuzz/decode/corpus
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "reference_decoder.h"
#include "level_tuning.h"
#include "rux.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Numbers the seed files and doubles as the total that main prints; it advances once for each call
// of seed.
int written = 0;

// Capacities of 0xFFFF and more are all stored as 0xFFFF, which the fuzz target reads as 1 MiB;
// cutting them to 16 bits instead would turn 65536 into 0.
void seed(const std::string &dir, const Bytes &stream, uint64_t capacity) {
    if (capacity > 0xFFFE) capacity = 0xFFFF;
    char name[64];
    std::snprintf(name, sizeof name, "/seed%03d", written++);
    FILE *f = std::fopen((dir + name).c_str(), "wb");
    if (!f) return;
    const uint8_t cap[2] = {static_cast<uint8_t>(capacity), static_cast<uint8_t>(capacity >> 8)};
    std::fwrite(cap, 1, 2, f);
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
}

// The status is ignored, so a stream that fails still yields the count of bytes the reference
// decoder left in out. The unlimited capacity keeps lack of room from ending the decoding early.
uint64_t decoded_size(const Bytes &s) {
    Bytes out;
    rux_test::reference_decode(s.data(), s.size(), UINT64_MAX, out);
    return out.size();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    // In the third stream 0x13 opens with the two literals A and B, then 0x00 0x00 is a tiny match
    // of two bytes at distance 1, giving ABBB. In the last one 0x00 0x01 extends the longest
    // inline run, 15 + 3 = 18, by 1 to the 19 letters that follow.
    const std::vector<Bytes> hand = {
        {0x11, 0x00, 0x00},
        {0x10, 0x00, 0x05, 0x00, 0x00},
        {0x13, 'A', 'B', 0x00, 0x00, 0x11, 0x00, 0x00},
        {0x15, 'A', 'B', 'C', 'D', 0xE0, 0x00, 0x11, 0x00, 0x00},
        {0x15, 'A', 'B', 'C', 'D', 0x43, 0x00, 'X', 'Y', 'Z', 0x11, 0x00, 0x00},
        {0x15, 'A', 'B', 'C', 'D', 0x20, 0x00, 0x05, 0x0C, 0x00, 0x11, 0x00, 0x00},
        {0x15, 'A', 'B', 'C', 'D', 0x19, 0x08, 0x00, 0x11, 0x00, 0x00},
        {0x01, 'A', 'B', 'C', 'D', 0x00, 0x00, 0x11, 0x00, 0x00},
        {0x00, 0x01, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',  'i',  'j',
         'k',  'l',  'm', 'n', 'o', 'p', 'q', 's', 't', 0x11, 0x00, 0x00},
    };
    for (const Bytes &s : hand) {
        const uint64_t n = decoded_size(s);
        seed(dir, s, n);
        // One byte too little room. Without the test, n = 0 would wrap around and be stored as
        // 0xFFFF.
        if (n > 0) seed(dir, s, n - 1);
    }

    std::mt19937_64 rng(1);
    for (int k = 0; k < 12; ++k) {
        rux_test::StreamWriter w(&rng);
        // At least one literal, since the distance below is drawn modulo the length produced so
        // far.
        Bytes lits(1 + rng() % (k < 6 ? 30 : 3500));
        for (auto &b : lits) b = static_cast<uint8_t>(rng() % 8);
        w.literals(lits);
        while (w.produced() < 5000) {
            // Never more than the bytes already produced, so no match starts before the output.
            const uint64_t d = 1 + rng() % std::min<uint64_t>(w.produced(), RUX_FAR_MAX_DISTANCE);
            // Lengths are 2 to 11, or up to 401 about one time in four; if the writer refuses the
            // pair, length 3 is tried at the same distance.
            if (!w.match(d, 2 + rng() % (rng() % 4 ? 10 : 400))) w.match(d, 3);
            Bytes more(rng() % 3 ? rng() % 4 : rng() % 30);
            for (auto &b : more) b = static_cast<uint8_t>(rng());
            w.literals(more);
        }
        Bytes s = w.finish();
        if (s.size() <= 4096) seed(dir, s, decoded_size(s));
    }

    std::string text;
    while (text.size() < 6000)
        text += "the stream holds literals and matches; the decoder checks each one. ";
    Bytes binary(6000);
    // Each 97 bytes hold a 40-byte ramp in steps of 7, then 57 random bytes from 0 to 3.
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<uint8_t>(i % 97 < 40 ? i * 7 : rng() % 4);
    std::vector<uint8_t> work(RUX_BEST_WORK_SIZE);
    for (const Bytes &data : {Bytes(text.begin(), text.end()), binary}) {
        for (size_t len : {size_t{300}, size_t{6000}}) {
            Bytes s(rux_output_bound(len));
            uint64_t n = 0;
            rux_encode_fast(data.data(), len, s.data(), &n, work.data());
            // Copied out before the second encoder overwrites s and n.
            seed(dir, Bytes(s.begin(), s.begin() + n), len);
            rux_encode_best(data.data(), len, s.data(), &n, work.data(), RUX_BEST_LAZY_STEPS,
                            RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT, RUX_BEST_CHAIN_LIMIT,
                            RUX_BEST_FLAGS);
            seed(dir, Bytes(s.begin(), s.begin() + n), len);
        }
    }
    std::printf("%d seeds\n", written);
    return 0;
}
