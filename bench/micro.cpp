// Timing driver for the library routines, without the Python layer.
//
//   micro FILE [--samples N] [--min-sample SECONDS]
//
// Encodes FILE with both encoders, decodes and optimizes both streams and
// checksums the file, printing MB/s (decimal megabytes of uncompressed data
// per second) for each routine. Each figure is the median of N samples
// (default 7) taken after one warm-up call; a sample repeats the call until it
// has lasted at least the minimum sample time (default 0.02 s), so short files
// are timed as reliably as long ones. Decoded data is compared with the file;
// a mismatch is reported and makes the exit status 1.

#include "level_tuning.h"
#include "rux.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
    const char *path = nullptr;
    int samples = 7;
    double min_sample = 0.02;
};

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Median seconds per call of fn over opt.samples samples, after one warm-up.
template <class Fn>
double time_median(const options &opt, Fn &&fn) {
    auto t0 = clock_type::now();
    fn();
    const double warm = seconds_since(t0);
    uint64_t reps = 1;
    if (warm < opt.min_sample)
        reps = static_cast<uint64_t>(opt.min_sample / std::max(warm, 1e-9)) + 1;
    std::vector<double> per_call;
    per_call.reserve(static_cast<size_t>(opt.samples));
    for (int s = 0; s < opt.samples; ++s) {
        t0 = clock_type::now();
        for (uint64_t r = 0; r < reps; ++r) fn();
        per_call.push_back(seconds_since(t0) / static_cast<double>(reps));
    }
    std::sort(per_call.begin(), per_call.end());
    const size_t n = per_call.size();
    return n % 2 ? per_call[n / 2] : 0.5 * (per_call[n / 2 - 1] + per_call[n / 2]);
}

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

void print_row(const char *name, uint64_t bytes, double secs, const char *extra = "") {
    std::printf("  %-26s %10.1f MB/s  %s\n", name, static_cast<double>(bytes) / secs / 1e6, extra);
}

bool parse_options(int argc, char **argv, options &opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--samples" && i + 1 < argc) {
            opt.samples = std::atoi(argv[++i]);
        } else if (a == "--min-sample" && i + 1 < argc) {
            opt.min_sample = std::atof(argv[++i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return false;
        } else if (!opt.path) {
            opt.path = argv[i];
        } else {
            return false;
        }
    }
    return opt.path && opt.samples > 0 && opt.min_sample >= 0;
}

}  // namespace

int main(int argc, char **argv) {
    options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr, "usage: %s FILE [--samples N] [--min-sample SECONDS]\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> input;
    if (!read_file(opt.path, input)) {
        std::fprintf(stderr, "cannot read %s\n", opt.path);
        return 2;
    }
    if (rux_self_check() != status_ok) {
        std::fprintf(stderr, "library self-check failed on this machine\n");
        return 2;
    }

    const uint64_t n = input.size();
    const uint64_t bound = rux_output_bound(n);
    // Work areas of the sizes the module allocates for levels 1 and 9.
    std::vector<uint8_t> work_fast(RUX_FAST_WORK_SIZE), work_best(RUX_BEST_WORK_SIZE);
    std::vector<uint8_t> stream_fast(bound), stream_best(bound), scratch(bound);
    std::vector<uint8_t> decoded(n ? n : 1);
    uint64_t len_fast = 0, len_best = 0;
    int failures = 0;

    std::printf("micro: %s, %llu bytes, %d samples of at least %g s each\n", opt.path,
                static_cast<unsigned long long>(n), opt.samples, opt.min_sample);

    auto ratio_note = [n](uint64_t len) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "ratio %.3f (%llu bytes)",
                      static_cast<double>(n) / static_cast<double>(len ? len : 1),
                      static_cast<unsigned long long>(len));
        return std::string(buf);
    };

    double t = time_median(opt, [&] {
        rux_encode_fast(input.data(), n, stream_fast.data(), &len_fast, work_fast.data());
    });
    print_row("rux_encode_fast", n, t, ratio_note(len_fast).c_str());

    t = time_median(opt, [&] {
        rux_encode_best(input.data(), n, stream_best.data(), &len_best, work_best.data(),
                        RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT,
                        RUX_BEST_CHAIN_LIMIT, RUX_BEST_FLAGS);
    });
    print_row("rux_encode_best", n, t, ratio_note(len_best).c_str());

    struct stream_case {
        const char *decode_name;
        const char *whole_name;
        const char *optimize_name;
        const std::vector<uint8_t> *stream;
        uint64_t len;
    };
    const stream_case cases[] = {
        {"rux_decode_checked (fast)", "rux_decode_whole (fast)", "rux_optimize (fast)",
         &stream_fast, len_fast},
        {"rux_decode_checked (best)", "rux_decode_whole (best)", "rux_optimize (best)",
         &stream_best, len_best},
    };
    for (const stream_case &c : cases) {
        rux_status st = status_ok;
        uint64_t produced = 0;
        // Both decoders take the same arguments and must give the same bytes.
        const struct {
            const char *name;
            rux_status (*decode)(const uint8_t *, uint64_t, uint8_t *, uint64_t *);
        } decoders[] = {{c.decode_name, rux_decode_checked}, {c.whole_name, rux_decode_whole}};
        for (const auto &dec : decoders) {
            t = time_median(opt, [&] {
                produced = n;
                st = dec.decode(c.stream->data(), c.len, decoded.data(), &produced);
            });
            const bool good = st == status_ok && produced == n &&
                              std::equal(input.begin(), input.end(), decoded.begin());
            print_row(dec.name, n, t, good ? "" : "MISMATCH");
            failures += !good;
        }

        // The optimizer rewrites its stream in place, so each call works on a
        // fresh copy, as the module's optimize does; the copy is timed too.
        t = time_median(opt, [&] {
            std::memcpy(scratch.data(), c.stream->data(), c.len);
            produced = n;
            st = rux_optimize(scratch.data(), c.len, decoded.data(), &produced, nullptr);
        });
        bool opt_good = st == status_ok && produced == n;
        if (opt_good) {
            uint64_t check = n;
            opt_good = rux_decode_checked(scratch.data(), c.len, decoded.data(), &check) ==
                           status_ok &&
                       check == n && std::equal(input.begin(), input.end(), decoded.begin());
        }
        const bool changed = !std::equal(
            scratch.begin(), scratch.begin() + static_cast<long>(c.len), c.stream->begin());
        print_row(c.optimize_name, n, t,
                  !opt_good ? "MISMATCH"
                  : changed ? "stream rewritten"
                            : "stream unchanged");
        failures += !opt_good;
    }

    volatile uint32_t sink = 0;
    t = time_median(opt, [&] { sink = sink + rux_checksum_adler32(1, input.data(), n); });
    print_row("rux_checksum_adler32", n, t);
    t = time_median(opt, [&] { sink = sink + rux_checksum_crc32(0, input.data(), n); });
    print_row("rux_checksum_crc32", n, t);

    if (failures) std::printf("%d routine(s) returned wrong data\n", failures);
    return failures ? 1 : 0;
}
