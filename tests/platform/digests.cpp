// Prints one digest per library output for a fixed set of inputs, so that two
// builds (another processor, another compiler, another library revision) can
// be compared line by line: if every line agrees, every stream, optimized
// stream, decoded result, status, produced length and checksum agrees.
//
//   digests --generated     the 32 generated inputs
//   digests ROOT FILE...    the files ROOT/FILE, each named FILE
//
// The names of files do not depend on where they lie. The generated inputs
// come from a fixed-seed generator and have the same bytes everywhere; they
// cover the sizes, periods and match distances where the format and the
// encoders change behaviour. For every input it prints
//
//   NAME fast LEN HASH      the level-1 stream
//   NAME best LEN HASH      the level-9 stream
//   NAME opt-fast LEN HASH  the optimizer's rewrite of each of the two
//   NAME opt-best LEN HASH
//   NAME decode N HASH      status, produced length and bytes of N decodes
//   NAME crc32 N HASH       N CRC-32 values over many slices of the input
//   NAME adler32 N HASH     the same for Adler-32
//
// and, for the generated inputs named gen/dict-* that come with a preset
// dictionary,
//
//   NAME fast-dict LEN HASH    the level-1 stream behind the dictionary
//   NAME best-dict LEN HASH    the level-9 stream behind it
//   NAME decode-dict N HASH    both dictionary decoders on both streams
//
// Each stream is decoded by both decoders, with the room the input needs and
// with one byte less, so failing statuses and partial lengths are compared
// too. The program exits 1 if a decode or the optimizer does not give back
// the input (the digests alone would say only that something changed). The
// hash is a plain 64-bit multiply-and-xorshift over the bytes, taken byte by
// byte so that it needs nothing from the library it checks.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "level_tuning.h"
#include "rux.h"
#include "test_support.h"

namespace {

using rux_test::Bytes;
using rux_test::Rng;

struct Digest {
    uint64_t h = 0x243F6A8885A308D3ull;
    uint64_t count = 0;

    void byte(uint8_t b) {
        h = (h ^ b) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    void bytes(const uint8_t *p, uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) byte(p[i]);
    }
    void word(uint64_t v) {
        for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    uint64_t final() const {
        uint64_t z = h ^ count;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

bool failed = false;

void print(const std::string &name, const char *kind, uint64_t n, const Digest &d) {
    std::printf("%s %s %llu %016llx\n", name.c_str(), kind, static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(d.final()));
}

void print_stream(const std::string &name, const char *kind, const Bytes &s) {
    Digest d;
    d.bytes(s.data(), s.size());
    print(name, kind, s.size(), d);
}

Bytes encode(const Bytes &in, bool best) {
    Bytes out(static_cast<size_t>(rux_output_bound(in.size())));
    std::vector<uint64_t> work(RUX_BEST_WORK_SIZE / 8);
    uint64_t len = 0;
    if (best)
        rux_encode_best(in.data(), in.size(), out.data(), &len, work.data(), RUX_BEST_LAZY_STEPS,
                        RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT, RUX_BEST_CHAIN_LIMIT,
                        RUX_BEST_FLAGS);
    else
        rux_encode_fast(in.data(), in.size(), out.data(), &len, work.data());
    out.resize(static_cast<size_t>(len));
    return out;
}

// Decodes s with both decoders, with the room the input needs and with one
// byte less, and folds status, produced length and bytes into d.
void decode_all(const std::string &name, const Bytes &in, const Bytes &s, Digest &d) {
    Bytes out(in.size() + 1);
    for (int whole = 0; whole < 2; ++whole) {
        for (uint64_t room : {uint64_t{in.size()}, uint64_t{in.size()} - 1}) {
            if (room > in.size()) continue;  // no input byte: nothing less to try
            uint64_t len = room;
            const rux_status st = whole ? rux_decode_whole(s.data(), s.size(), out.data(), &len)
                                        : rux_decode_checked(s.data(), s.size(), out.data(), &len);
            d.word(static_cast<uint64_t>(static_cast<int64_t>(st)));
            d.word(len);
            if (len <= room) d.bytes(out.data(), len);
            ++d.count;
            if (room == in.size() &&
                (st != status_ok || len != in.size() ||
                 (len != 0 && std::memcmp(out.data(), in.data(), static_cast<size_t>(len)) != 0))) {
                std::fprintf(stderr, "%s: a decode gave status %d and %llu bytes, not the input\n",
                             name.c_str(), static_cast<int>(st),
                             static_cast<unsigned long long>(len));
                failed = true;
            }
        }
    }
}

Bytes optimize(const std::string &name, const Bytes &in, const Bytes &s, Digest &dec) {
    Bytes stream = s;
    Bytes out(in.size() + 1);
    uint64_t len = in.size();
    const rux_status st = rux_optimize(stream.data(), stream.size(), out.data(), &len, nullptr);
    dec.word(static_cast<uint64_t>(static_cast<int64_t>(st)));
    dec.word(len);
    ++dec.count;
    if (st != status_ok || len != in.size() ||
        (len != 0 && std::memcmp(out.data(), in.data(), static_cast<size_t>(len)) != 0)) {
        std::fprintf(stderr, "%s: the optimizer gave status %d and %llu bytes, not the input\n",
                     name.c_str(), static_cast<int>(st), static_cast<unsigned long long>(len));
        failed = true;
    }
    return stream;
}

// Every slice [from, from + n) for from 0..15 and n 0..300, then longer ones
// at growing lengths, the whole input, and the whole input continued from a
// split at every 4099th byte (capped) with the first part's result.
template <typename F>
void checksums(const std::string &name, const char *kind, const Bytes &in, uint32_t start, F f) {
    Digest d;
    const uint8_t *p = in.data();
    const uint64_t size = in.size();
    auto add = [&](uint32_t v) {
        d.word(v);
        ++d.count;
    };
    for (uint64_t from = 0; from < 16 && from <= size; ++from)
        for (uint64_t n = 0; n <= 300 && from + n <= size; ++n) add(f(start, p + from, n));
    for (uint64_t n = 301; n <= size; n += n / 3 + 1) add(f(start, p + size - n, n));
    add(f(start, p, size));
    add(f(0x12345678u, p, size));
    for (uint64_t cut = 0, k = 0; cut <= size && k < 64; cut += 4099, ++k)
        add(f(f(start, p, cut), p + cut, size - cut));
    print(name, kind, d.count, d);
}

void run(const std::string &name, const Bytes &in) {
    const Bytes fast = encode(in, false);
    const Bytes best = encode(in, true);
    print_stream(name, "fast", fast);
    print_stream(name, "best", best);
    Digest dec;
    print_stream(name, "opt-fast", optimize(name, in, fast, dec));
    print_stream(name, "opt-best", optimize(name, in, best, dec));
    decode_all(name, in, fast, dec);
    decode_all(name, in, best, dec);
    print(name, "decode", dec.count, dec);
    checksums(name, "crc32", in, 0, rux_checksum_crc32);
    checksums(name, "adler32", in, 1, rux_checksum_adler32);
}

// The two encoders behind a dictionary, and both decoders behind it with the
// room the input needs and with one byte less.
void run_dict(const std::string &name, const Bytes &dict, const Bytes &in) {
    Bytes streams[2];
    for (int best = 0; best < 2; ++best) {
        Bytes out(static_cast<size_t>(rux_output_bound(in.size())));
        std::vector<uint64_t> work(RUX_BEST_WORK_SIZE / 8);
        uint64_t len = 0;
        if (best)
            rux_encode_best_dict(dict.data(), dict.size(), in.data(), in.size(), out.data(), &len,
                                 work.data(), RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN,
                                 RUX_BEST_LAZY_LEN_LIMIT, RUX_BEST_CHAIN_LIMIT, RUX_BEST_FLAGS);
        else
            rux_encode_fast_dict(dict.data(), dict.size(), in.data(), in.size(), out.data(), &len,
                                 work.data());
        out.resize(static_cast<size_t>(len));
        streams[best] = out;
    }
    print_stream(name, "fast-dict", streams[0]);
    print_stream(name, "best-dict", streams[1]);
    Digest d;
    Bytes out(in.size() + 1);
    for (const Bytes &s : streams) {
        for (int whole = 0; whole < 2; ++whole) {
            for (uint64_t room : {uint64_t{in.size()}, uint64_t{in.size()} - 1}) {
                if (room > in.size()) continue;
                uint64_t len = room;
                const auto decode = whole ? rux_decode_whole_dict : rux_decode_checked_dict;
                const rux_status st =
                    decode(dict.data(), dict.size(), s.data(), s.size(), out.data(), &len);
                d.word(static_cast<uint64_t>(static_cast<int64_t>(st)));
                d.word(len);
                if (len <= room) d.bytes(out.data(), len);
                ++d.count;
                if (room == in.size() &&
                    (st != status_ok || len != in.size() ||
                     (len != 0 &&
                      std::memcmp(out.data(), in.data(), static_cast<size_t>(len)) != 0))) {
                    std::fprintf(stderr, "%s: a dictionary decode did not give the input\n",
                                 name.c_str());
                    failed = true;
                }
            }
        }
    }
    print(name, "decode-dict", d.count, d);
}

Bytes repeat(const Bytes &unit, size_t n) {
    Bytes v;
    v.reserve(n);
    while (v.size() < n) v.push_back(unit[v.size() % unit.size()]);
    return v;
}

// Random pieces interleaved with copies of earlier bytes at every distance
// class of the format (and beyond the window), of every length class.
Bytes matches(size_t n, uint64_t seed) {
    Rng r{seed};
    Bytes v = rux_test::random_bytes(64, seed);
    static const uint64_t distances[] = {1,    2,    7,     1024,  1025,  2048,  2049,
                                         3072, 3073, 16384, 16385, 49151, 49152, 60000};
    static const uint64_t lengths[] = {2, 3, 4, 8, 9, 33, 34, 264, 300, 2000};
    while (v.size() < n) {
        // One draw per statement: the order in which arguments are
        // evaluated differs between compilers and targets.
        const uint64_t lit_len = r.below(20);
        const Bytes lit = rux_test::random_bytes(lit_len, r.next());
        v.insert(v.end(), lit.begin(), lit.end());
        uint64_t dist = r.below(3) == 0 ? distances[r.below(std::size(distances))]
                                        : 1 + r.below(v.size());
        if (dist > v.size()) dist = v.size();
        const uint64_t len = r.below(2) == 0 ? lengths[r.below(std::size(lengths))]
                                             : 2 + r.below(40);
        for (uint64_t i = 0; i < len; ++i) v.push_back(v[v.size() - dist]);
    }
    v.resize(n);
    return v;
}

// Long runs of single values between short random stretches.
Bytes runs(size_t n, uint64_t seed) {
    Rng r{seed};
    Bytes v;
    while (v.size() < n) {
        const uint64_t run_len = r.below(5000);
        v.insert(v.end(), static_cast<size_t>(run_len), static_cast<uint8_t>(r.next()));
        const uint64_t lit_len = r.below(8);
        const Bytes lit = rux_test::random_bytes(lit_len, r.next());
        v.insert(v.end(), lit.begin(), lit.end());
    }
    v.resize(n);
    return v;
}

// Little-endian counters of w bytes: slowly changing words.
Bytes counters(size_t n, int w) {
    Bytes v(n);
    const size_t width = static_cast<size_t>(w);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i / width) >> (8 * (i % width)));
    return v;
}

void run_generated() {
    using rux_test::random_bytes;
    using rux_test::text;
    run("gen/empty", {});
    for (size_t n : {1u, 2u, 3u, 4u, 15u, 16u, 17u, 20u, 21u, 22u, 31u, 64u, 127u, 128u, 129u})
        run("gen/random-" + std::to_string(n), random_bytes(n, 1000 + n));
    run("gen/zeros-300000", Bytes(300000, 0));
    run("gen/random-300000", random_bytes(300000, 7));
    run("gen/alphabet4-300000", random_bytes(300000, 8, 'a', 'd'));
    run("gen/text-500000", text(500000, 9));
    run("gen/text-49152", text(49152, 10));
    run("gen/text-49153", text(49153, 11));
    for (size_t period : {2049u, 16385u, 49151u, 49152u, 49153u})
        run("gen/period-" + std::to_string(period), repeat(random_bytes(period, period), 300000));
    run("gen/matches-1000000", matches(1000000, 12));
    run("gen/runs-400000", runs(400000, 13));
    run("gen/counter16-200000", counters(200000, 2));
    run("gen/counter32-200000", counters(200000, 4));
    run("gen/ramp-100000", repeat(counters(256, 1), 100000));
    // Behind preset dictionaries: records behind other records, text past a
    // block and a window behind a dictionary of the whole reach, and matches
    // of every distance behind a dictionary longer than the reach.
    for (size_t n : {1u, 100u, 3000u}) {
        const Bytes in = rux_test::records(n, 21 + n);
        run_dict("gen/dict-records-" + std::to_string(in.size()), rux_test::records(16384, 20), in);
    }
    run_dict("gen/dict-text-120000", text(RUX_FAR_MAX_DISTANCE, 22), text(120000, 23));
    run_dict("gen/dict-matches-20000", matches(60000, 24), matches(20000, 25));
}

bool read_file(const std::string &path, Bytes &out) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    uint8_t buf[1 << 16];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + got);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (rux_self_check() != status_ok) {
        std::fprintf(stderr, "the library's self-check failed on this machine\n");
        return 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--generated") == 0) {
        run_generated();
    } else if (argc >= 3) {
        const std::string root = argv[1];
        for (int i = 2; i < argc; ++i) {
            Bytes in;
            if (!read_file(root + "/" + argv[i], in)) {
                std::fprintf(stderr, "cannot read %s/%s\n", root.c_str(), argv[i]);
                return 2;
            }
            run(argv[i], in);
        }
    } else {
        std::fprintf(stderr, "usage: digests --generated | digests ROOT FILE...\n");
        return 2;
    }
    return std::fflush(stdout) == 0 && !failed ? 0 : 1;
}
