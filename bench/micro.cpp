// Timing driver for the library routines, without the Python layer.
//
//   micro FILE... [--rounds N] [--routines LIST]
//
// Encodes every FILE with both encoders, decodes and optimizes both streams
// and checksums the files, and prints MB/s (decimal megabytes of uncompressed
// data per second) per routine and file, beside LZ4 (its default and HC 12
// compressors, LZ4_decompress_safe on their streams) when the build found
// it, and beside the bound: bound_decoder.h, a decoder of the format without
// checks.
//
// Rotation: each round runs one routine on every file in turn, one call per
// file, then the next routine. A branch predictor therefore never sees the
// same small file twice in a row, as it does when one file is decoded over
// and over, which flatters a decoder that branches per instruction kind.
// Each figure is the median over N rounds (default 9) of one call's time,
// after a first round that is not timed and checks every routine's output:
// decoded data is compared with the file, and a mismatch is reported and
// makes the exit status 1.
//
// Ratios are per file; the last line of each table is their geometric mean
// over the files. Pin the process to one core (taskset -c K) and keep the
// machine otherwise quiet for figures worth comparing.

#include "bound_decoder.h"
#include "level_tuning.h"
#include "rux.h"

// Set by the build when it finds LZ4's headers and library.
#ifndef RUX_BENCH_LZ4
#define RUX_BENCH_LZ4 0
#endif
#if RUX_BENCH_LZ4
#include <lz4.h>
#include <lz4hc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr bool have_lz4 = RUX_BENCH_LZ4 != 0;

struct options {
    std::vector<const char *> paths;
    int rounds = 9;
    bool encode = true, decode = true, optimize = true, checksum = true;
};

bool read_file(const char *path, std::vector<uint8_t> &data) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool parse_routines(const std::string &list, options &opt) {
    opt.encode = opt.decode = opt.optimize = opt.checksum = false;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string name = list.substr(at, comma - at);
        if (name == "encode")
            opt.encode = true;
        else if (name == "decode")
            opt.decode = true;
        else if (name == "optimize")
            opt.optimize = true;
        else if (name == "checksum")
            opt.checksum = true;
        else
            return false;
        at = comma + 1;
    }
    return true;
}

bool parse_options(int argc, char **argv, options &opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--rounds" || a == "--samples") && i + 1 < argc) {
            opt.rounds = std::atoi(argv[++i]);
        } else if (a == "--routines" && i + 1 < argc) {
            if (!parse_routines(argv[++i], opt)) return false;
        } else if (a.size() > 1 && a[0] == '-') {
            return false;
        } else {
            opt.paths.push_back(argv[i]);
        }
    }
    return !opt.paths.empty() && opt.rounds > 0;
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// One input file with its streams and buffers. Every stream buffer has
// bound_input_slack readable bytes past the stream, every output buffer
// bound_output_slack writable bytes past the file's size.
struct file_case {
    const char *name;
    std::vector<uint8_t> data;
    std::vector<uint8_t> stream[2];  // level 1, level 9
    uint64_t stream_len[2] = {0, 0};
    std::vector<uint8_t> lz4_stream[2];  // LZ4 default, LZ4 HC 12
    int lz4_len[2] = {0, 0};
    std::vector<uint8_t> decoded;
    std::vector<uint8_t> scratch;  // the optimizer's copy of a stream
    uint64_t size() const { return data.size(); }
};

std::vector<uint8_t> work_fast(RUX_FAST_WORK_SIZE), work_best(RUX_BEST_WORK_SIZE);

void encode_fast(file_case &f) {
    rux_encode_fast(f.data.data(), f.size(), f.stream[0].data(), &f.stream_len[0],
                    work_fast.data());
}

void encode_best(file_case &f) {
    rux_encode_best(f.data.data(), f.size(), f.stream[1].data(), &f.stream_len[1], work_best.data(),
                    RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT,
                    RUX_BEST_CHAIN_LIMIT, RUX_BEST_FLAGS);
}

#if RUX_BENCH_LZ4
void lz4_encode(file_case &f, int level) {
    const int n = static_cast<int>(f.size());
    const int cap = static_cast<int>(f.lz4_stream[level].size());
    const char *src = reinterpret_cast<const char *>(f.data.data());
    char *dst = reinterpret_cast<char *>(f.lz4_stream[level].data());
    f.lz4_len[level] = level == 0 ? LZ4_compress_default(src, dst, n, cap)
                                  : LZ4_compress_HC(src, dst, n, cap, LZ4HC_CLEVEL_MAX);
}

bool lz4_decode(file_case &f, int level) {
    const int got = LZ4_decompress_safe(reinterpret_cast<const char *>(f.lz4_stream[level].data()),
                                        reinterpret_cast<char *>(f.decoded.data()),
                                        f.lz4_len[level], static_cast<int>(f.size()));
    return got == static_cast<int>(f.size());
}
#endif

bool rux_decode(file_case &f, int level,
                rux_status (*decode)(const uint8_t *, uint64_t, uint8_t *, uint64_t *)) {
    uint64_t produced = f.size();
    return decode(f.stream[level].data(), f.stream_len[level], f.decoded.data(), &produced) ==
               status_ok &&
           produced == f.size();
}

bool bound(file_case &f, int level) {
    return bench::bound_decode(f.stream[level].data(), f.stream_len[level], f.decoded.data()) ==
           f.size();
}

// The optimizer rewrites its stream in place, so each call first copies the
// stream, as the module's optimize does; the copy is part of the time.
bool optimize(file_case &f, int level) {
    std::memcpy(f.scratch.data(), f.stream[level].data(), f.stream_len[level]);
    uint64_t produced = f.size();
    return rux_optimize(f.scratch.data(), f.stream_len[level], f.decoded.data(), &produced,
                        nullptr) == status_ok &&
           produced == f.size();
}

// A routine: a name and a call on one file that says whether it succeeded.
// check says whether the warm-up call's result is compared with the file.
struct routine {
    std::string name;
    std::function<bool(file_case &)> call;
    bool check_decoded;
    std::vector<std::vector<double>> seconds;  // per file, per round
    std::vector<double> median;                // per file
};

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double mbps(uint64_t bytes, double secs) { return static_cast<double>(bytes) / secs / 1e6; }

// One table: a column of MB/s per routine and a column per ratio of two of
// them (numerator / denominator as speeds), a row per file and a last row of
// the geometric means of the ratios.
struct ratio_column {
    const char *title;
    const routine *num;
    const routine *den;
};

void print_table(const char *title, const std::vector<file_case> &files,
                 const std::vector<const routine *> &speed_columns,
                 const std::vector<ratio_column> &ratios) {
    std::printf("\n%s\n%-14s %10s", title, "file", "bytes");
    for (const routine *r : speed_columns) std::printf(" %9.9s", r->name.c_str());
    for (const ratio_column &c : ratios) std::printf(" %11s", c.title);
    std::printf("\n");
    std::vector<double> log_sum(ratios.size(), 0.0);
    for (size_t i = 0; i < files.size(); ++i) {
        std::printf("%-14.14s %10llu", files[i].name,
                    static_cast<unsigned long long>(files[i].size()));
        for (const routine *r : speed_columns)
            std::printf(" %9.1f", mbps(files[i].size(), r->median[i]));
        for (size_t k = 0; k < ratios.size(); ++k) {
            const double q = ratios[k].den->median[i] / ratios[k].num->median[i];
            log_sum[k] += std::log(q);
            std::printf(" %11.3f", q);
        }
        std::printf("\n");
    }
    std::printf("%-14s %10s", "gmean", "");
    for (size_t k = 0; k < speed_columns.size(); ++k) std::printf(" %9s", "");
    for (size_t k = 0; k < ratios.size(); ++k)
        std::printf(" %11.3f", std::exp(log_sum[k] / static_cast<double>(files.size())));
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(
            stderr, "usage: %s FILE... [--rounds N] [--routines encode,decode,optimize,checksum]\n",
            argv[0]);
        return 2;
    }
    if (rux_self_check() != status_ok) {
        std::fprintf(stderr, "library self-check failed on this machine\n");
        return 2;
    }
    std::vector<file_case> files(opt.paths.size());
    uint64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        file_case &f = files[i];
        f.name = base_name(opt.paths[i]);
        if (!read_file(opt.paths[i], f.data)) {
            std::fprintf(stderr, "cannot read %s\n", opt.paths[i]);
            return 2;
        }
        if (have_lz4 && f.size() > 0x7E000000) {
            std::fprintf(stderr, "%s is too large for LZ4's block API\n", opt.paths[i]);
            return 2;
        }
        total += f.size();
        const uint64_t stream_room = rux_output_bound(f.size()) + bench::bound_input_slack;
        for (auto &s : f.stream) s.assign(stream_room, 0);
        f.scratch.assign(stream_room, 0);
        f.decoded.assign(f.size() + bench::bound_output_slack, 0);
#if RUX_BENCH_LZ4
        for (auto &s : f.lz4_stream)
            s.assign(static_cast<size_t>(LZ4_compressBound(static_cast<int>(f.size()))) +
                         bench::bound_input_slack,
                     0);
        // The streams that the decoders read, made once.
        lz4_encode(f, 0);
        lz4_encode(f, 1);
#endif
        encode_fast(f);
        encode_best(f);
    }
    std::printf(
        "micro: %zu files, %llu bytes, %d rounds; each round runs every routine on "
        "every file in turn, one call per file\n",
        files.size(), static_cast<unsigned long long>(total), opt.rounds);
#if RUX_BENCH_LZ4
    std::printf(
        "peer: LZ4 %s (LZ4_compress_default, LZ4_compress_HC %d, "
        "LZ4_decompress_safe)\n",
        LZ4_versionString(), LZ4HC_CLEVEL_MAX);
#else
    std::printf("peer: LZ4 not found by the build; its columns are left out\n");
#endif

    std::vector<routine> routines;
    auto add = [&](std::string name, std::function<bool(file_case &)> call, bool check) {
        routines.push_back({std::move(name), std::move(call), check, {}, {}});
    };
    // Indices into routines, or -1 where a routine is not run.
    int fast = -1, best = -1, lz4_fast = -1, lz4_hc = -1;
    int checked[2] = {-1, -1}, whole[2] = {-1, -1}, bnd[2] = {-1, -1}, lz4_dec[2] = {-1, -1},
        opt_rux[2] = {-1, -1}, adler = -1, crc = -1;
    auto next = [&] { return static_cast<int>(routines.size()); };
    if (opt.encode) {
        fast = next();
        add(
            "fast", [](file_case &f) { return encode_fast(f), true; }, false);
        best = next();
        add(
            "best", [](file_case &f) { return encode_best(f), true; }, false);
#if RUX_BENCH_LZ4
        lz4_fast = next();
        add(
            "lz4", [](file_case &f) { return lz4_encode(f, 0), f.lz4_len[0] > 0; }, false);
        lz4_hc = next();
        add(
            "lz4hc12", [](file_case &f) { return lz4_encode(f, 1), f.lz4_len[1] > 0; }, false);
#endif
    }
    for (int level = 0; level < 2; ++level) {
        if (opt.decode) {
            checked[level] = next();
            add(
                "checked",
                [level](file_case &f) { return rux_decode(f, level, rux_decode_checked); }, true);
            whole[level] = next();
            add(
                "whole", [level](file_case &f) { return rux_decode(f, level, rux_decode_whole); },
                true);
            bnd[level] = next();
            add(
                "bound", [level](file_case &f) { return bound(f, level); }, true);
#if RUX_BENCH_LZ4
            lz4_dec[level] = next();
            add(
                "lz4", [level](file_case &f) { return lz4_decode(f, level); }, true);
#endif
        }
        if (opt.optimize) {
            opt_rux[level] = next();
            add(
                "optimize", [level](file_case &f) { return optimize(f, level); }, true);
        }
    }
    if (opt.checksum) {
        adler = next();
        add(
            "adler32",
            [](file_case &f) {
                // Used, so that the call is not left out.
                return rux_checksum_adler32(1, f.data.data(), f.size()) != 0 || f.size() != 0;
            },
            false);
        crc = next();
        add(
            "crc32",
            [](file_case &f) {
                return rux_checksum_crc32(0, f.data.data(), f.size()) != 1 || f.size() != 0;
            },
            false);
    }

    int failures = 0;
    for (routine &r : routines) r.seconds.assign(files.size(), {});
    for (int round = -1; round < opt.rounds; ++round) {
        for (routine &r : routines) {
            for (size_t i = 0; i < files.size(); ++i) {
                file_case &f = files[i];
                const auto t0 = clock_type::now();
                const bool ok = r.call(f);
                const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
                if (round >= 0) {
                    r.seconds[i].push_back(secs);
                    continue;
                }
                // The first round checks.
                const bool good = ok &&
                                  (!r.check_decoded ||
                                   std::equal(f.data.begin(), f.data.end(), f.decoded.begin()));
                if (!good) {
                    std::printf("MISMATCH: %s on %s\n", r.name.c_str(), f.name);
                    ++failures;
                }
            }
        }
    }
    for (routine &r : routines) {
        r.median.clear();
        for (const auto &s : r.seconds) r.median.push_back(median_of(s));
    }

    auto at = [&](int i) { return &routines[static_cast<size_t>(i)]; };
    if (opt.encode) {
        std::printf("\ncompression ratios (input size / stream size)\n%-14s %10s %9s %9s", "file",
                    "bytes", "level 1", "level 9");
        if (have_lz4) std::printf(" %9s %9s", "lz4", "lz4hc12");
        std::printf("\n");
        for (const file_case &f : files) {
            const double n = static_cast<double>(f.size());
            std::printf("%-14.14s %10llu %9.3f %9.3f", f.name,
                        static_cast<unsigned long long>(f.size()),
                        n / static_cast<double>(std::max<uint64_t>(f.stream_len[0], 1)),
                        n / static_cast<double>(std::max<uint64_t>(f.stream_len[1], 1)));
            if (have_lz4)
                std::printf(" %9.3f %9.3f", n / std::max(f.lz4_len[0], 1),
                            n / std::max(f.lz4_len[1], 1));
            std::printf("\n");
        }
        if (have_lz4) {
            print_table("encode, MB/s: rux_encode_fast against LZ4_compress_default", files,
                        {at(fast), at(lz4_fast)}, {{"fast/lz4", at(fast), at(lz4_fast)}});
            print_table("encode, MB/s: rux_encode_best (level 9) against LZ4_compress_HC 12", files,
                        {at(best), at(lz4_hc)}, {{"best/hc12", at(best), at(lz4_hc)}});
        } else {
            print_table("encode, MB/s", files, {at(fast), at(best)}, {});
        }
    }
    static const char *const level_title[2] = {
        "level-1 streams (LZ4: LZ4_compress_default streams)",
        "level-9 streams (LZ4: LZ4_compress_HC 12 streams)"};
    for (int level = 0; level < 2; ++level) {
        if (!opt.decode && !opt.optimize) break;
        std::vector<const routine *> speeds;
        std::vector<ratio_column> ratios;
        const std::string title = std::string("decode, MB/s, ") + level_title[level];
        if (opt.decode) {
            speeds = {at(checked[level]), at(whole[level]), at(bnd[level])};
            if (have_lz4) {
                speeds.push_back(at(lz4_dec[level]));
                ratios.push_back({"checked/lz4", at(checked[level]), at(lz4_dec[level])});
                ratios.push_back({"whole/lz4", at(whole[level]), at(lz4_dec[level])});
                ratios.push_back({"bound/lz4", at(bnd[level]), at(lz4_dec[level])});
            }
            ratios.push_back({"whole/bound", at(whole[level]), at(bnd[level])});
            ratios.push_back({"chk/whole", at(checked[level]), at(whole[level])});
        }
        if (opt.optimize) {
            speeds.push_back(at(opt_rux[level]));
            if (opt.decode) ratios.push_back({"opt/whole", at(opt_rux[level]), at(whole[level])});
        }
        print_table(title.c_str(), files, speeds, ratios);
    }
    if (opt.checksum) print_table("checksums, MB/s", files, {at(adler), at(crc)}, {});

    if (failures) std::printf("\n%d routine call(s) returned wrong data\n", failures);
    return failures ? 1 : 0;
}
