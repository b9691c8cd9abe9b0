// The decoders: turn a whole rux stream (docs/stream.md) back into the bytes
// it encodes. Each is the stream walker (stream_walk.h) over a writer of its
// own; they differ only in their copies.
//
// rux_decode_checked never writes an output byte beyond the produced length,
// not even for a moment, so a caller may decode into part of a larger buffer
// and rely on the rest of it. Its copies are made of moves whose width suits
// the copy's length, the last one ending exactly at the copy's end, and far
// from the ends it runs the bulk loop of exact_bulk.h.
//
// rux_decode_whole is for callers that own the whole capacity (the Python
// module's fresh result object): where the capacity's end is at least
// wide_overrun bytes away, its copies move 16 bytes at a time and may write
// scratch bytes past the copy's end, which the copies that follow overwrite
// and which nothing reads (a match reads only produced bytes); near the end
// it copies exactly. Its status, produced length and bytes up to the
// produced length are those of rux_decode_checked on every input.
//
// validate_stream writes nothing and counts instead.
#include "decode.h"

#include "bulk_budget.h"
#include "copy_kernels.h"
#include "exact_bulk.h"
#include "rux.h"
#include "stream_walk.h"

namespace {

using rux::low_state;

// rux_decode_checked: exact copies, and the exact bulk loop far from the
// ends once 8 bytes are produced (it keeps the 8 bytes before the output
// position in a register).
struct checked_writer : rux::exact_writer {
    using byte = const uint8_t;
    static constexpr uint64_t look_ahead = rux::end_marker_size;
    using exact_writer::exact_writer;

    // The loop is called only when it can take an instruction, which spares
    // the call near the ends (every instruction of a small buffer). The
    // output position goes to it through a local of its own, so that the
    // writer's pointers need no address and stay in registers.
    bool own_bulk(const uint8_t *&ip, const uint8_t *iend, low_state &state) {
        if (produced() >= 8 && rux::bulk_budget(static_cast<uint64_t>(iend - ip), room()) != 0) {
            uint8_t *at = op;
            rux::exact_bulk_decode(ip, at, dst, iend, oend, state);
            op = at;
        }
        return true;
    }
};

// rux_decode_whole: wide copies where the capacity allows.
struct whole_writer : rux::wide_writer {
    using byte = const uint8_t;
    static constexpr uint64_t look_ahead = rux::end_marker_size;
    using wide_writer::wide_writer;
};

// validate_stream: counts the bytes a decoder would write.
struct counting_writer {
    using byte = const uint8_t;
    static constexpr uint64_t look_ahead = rux::end_marker_size;
    uint64_t count = 0;
    uint64_t capacity;

    uint64_t produced() const { return count; }
    uint64_t room() const { return capacity - count; }
    uint64_t behind() const { return count; }
    void literals(const uint8_t *, uint64_t n, uint64_t) { count += n; }
    void match(uint64_t, uint64_t n) { count += n; }
    void trailing(const uint8_t *, uint64_t t, uint64_t) { count += t; }
    void tiny3(uint64_t) { count += 3; }
    void tiny2(uint64_t) { count += 2; }
    bool bulk_literals(const uint8_t *, uint64_t n) {
        count += n;
        return true;
    }
    void bulk_match(uint64_t, uint64_t n) { count += n; }
    void bulk_trailing(const uint8_t *, uint64_t t) { count += t; }
    static bool own_bulk(const uint8_t *&, const uint8_t *, low_state &) { return false; }
};

template <class writer>
rux_status decode_with(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t *dst_len) {
    writer w(dst, *dst_len);
    const rux_status status = rux::walk_stream(src, src_len, w);
    *dst_len = w.produced();
    return status;
}

bool always() { return true; }

}  // namespace

namespace rux {

rux_status validate_stream(const uint8_t *src, uint64_t src_len, uint64_t *dst_len) {
    counting_writer w{0, *dst_len};
    const rux_status status = walk_stream(src, src_len, w);
    *dst_len = w.produced();
    return status;
}

// A build for particular processor features is the same walker and writers
// compiled with those features enabled (in a source file of its own, under
// its own names), listed here in front of the portable build with a usable()
// that tests the features.
const decoder_build decoder_builds[] = {
    {"portable", always, decode_with<checked_writer>, decode_with<whole_writer>},
};
const uint64_t decoder_build_count = sizeof decoder_builds / sizeof decoder_builds[0];

// The choice is made once, at the first call, into a function-local constant:
// the language makes that initialisation thread-safe and runs it once, and
// nothing writes it afterwards, so there is no mutable global state to race
// on. (An atomic pointer would be written by every thread that races on the
// first call; choosing on every call would repeat the processor test each
// time.)
const decoder_build &chosen_decoder() {
    static const decoder_build &chosen = []() -> const decoder_build & {
        for (uint64_t i = 0; i + 1 < decoder_build_count; ++i)
            if (decoder_builds[i].usable()) return decoder_builds[i];
        return decoder_builds[decoder_build_count - 1];
    }();
    return chosen;
}

}  // namespace rux

extern "C" rux_status rux_decode_checked(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                         uint64_t *dst_len) {
    return rux::chosen_decoder().checked(src, src_len, dst, dst_len);
}

extern "C" rux_status rux_decode_whole(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                       uint64_t *dst_len) {
    return rux::chosen_decoder().whole(src, src_len, dst, dst_len);
}
