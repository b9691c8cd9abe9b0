// The decoders: turn a whole rux stream (docs/stream.md) back into the bytes
// it encodes. Each is the stream walker (stream_walk.h) over a writer of its
// own, and the walker decides every status and produced length; what runs
// between those decisions differs.
//
// rux_decode_checked never writes an output byte beyond the produced length,
// not even for a moment, so a caller may decode into part of a larger buffer
// and rely on the rest of it. Far from the ends (and once 8 bytes are
// produced) it runs the bulk loop of exact_bulk.h, where it spends nearly
// all of its time; the walker takes the rest with exact copies, moves whose
// width suits the copy's length, the last one ending exactly at the copy's
// end.
//
// rux_decode_whole is for callers that own the whole capacity (the Python
// module's fresh result object). It runs the walker's own bulk path far from
// the ends and its checked path near them; where the capacity's end is at
// least wide_overrun bytes away, its copies move 16 bytes at a time and may
// write scratch bytes past the copy's end, which the copies that follow
// overwrite and which nothing reads (a match reads only produced bytes);
// near the end it copies exactly. Its status, produced length and bytes up
// to the produced length are those of rux_decode_checked on every input.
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

// The decoders behind a preset dictionary: the writer `base` with the
// dict_len bytes that end at dict_end standing before the output's first
// byte. Only two things change: how far back a match may reach (behind()),
// and where a match that reaches past the output's start takes its bytes
// from: the dictionary first, and then, if it runs on, the output from its
// first byte (the forward copy at the same distance). A match within the
// output is the base writer's own copy. exact_bulk.h's loop counts only the
// output as behind it, so it leaves every match into the dictionary to the
// walker, which calls the steps below.
template <class base>
struct prefix_writer : base {
    const uint8_t *dict_end;
    uint64_t dict_len;

    prefix_writer(const uint8_t *dictionary_end, uint64_t dictionary_len, uint8_t *out,
                  uint64_t capacity)
        : base(out, capacity), dict_end(dictionary_end), dict_len(dictionary_len) {}

    uint64_t behind() const { return this->produced() + dict_len; }
    [[gnu::always_inline]] void match(uint64_t d, uint64_t n) {
        if (d > this->produced()) [[unlikely]]
            from_dictionary(d, n);
        else
            base::match(d, n);
    }
    [[gnu::always_inline]] void bulk_match(uint64_t d, uint64_t n) {
        if (d > this->produced()) [[unlikely]]
            from_dictionary(d, n);
        else
            base::bulk_match(d, n);
    }
    void tiny3(uint64_t d) {
        if (d > this->produced()) [[unlikely]]
            from_dictionary(d, 3);
        else
            base::tiny3(d);
    }
    void tiny2(uint64_t d) {
        if (d > this->produced()) [[unlikely]]
            from_dictionary(d, 2);
        else
            base::tiny2(d);
    }

private:
    // A match of n bytes from d > produced() back, which the walker has
    // checked against behind() and the room: its first bytes lie in the
    // dictionary, d - produced() from its end; those past the dictionary's
    // end are the output's from its first byte on, again d back from where
    // they go. Exact copies only.
    [[gnu::noinline]] void from_dictionary(uint64_t d, uint64_t n) {
        const uint64_t before_output = d - this->produced();
        const uint64_t k = n < before_output ? n : before_output;
        rux::copy_disjoint(this->op, dict_end - before_output, k);
        this->op += k;
        if (n > k) {
            rux::copy_match(this->op, d, n - k);
            this->op += n - k;
        }
    }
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

// Out of line: inlined into the entry points below, the same walk measured
// about 2% slower in rux_decode_whole on level-1 streams (rotating micro
// benchmark, pinned core, repeated runs).
template <class writer>
[[gnu::noinline]] rux_status decode_with(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                         uint64_t *dst_len) {
    writer w(dst, *dst_len);
    const rux_status status = rux::walk_stream(src, src_len, w);
    *dst_len = w.produced();
    return status;
}

// The same for the decoders behind a dictionary, of which only the last
// RUX_FAR_MAX_DISTANCE bytes can be reached: no distance is larger.
template <class writer>
[[gnu::noinline]] rux_status decode_with_prefix(const uint8_t *dict, uint64_t dict_len,
                                                const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                                uint64_t *dst_len) {
    constexpr uint64_t max_reach = RUX_FAR_MAX_DISTANCE;
    const uint64_t reach = dict_len < max_reach ? dict_len : max_reach;
    writer w(dict + dict_len, reach, dst, *dst_len);
    const rux_status status = rux::walk_stream(src, src_len, w);
    *dst_len = w.produced();
    return status;
}

}  // namespace

namespace rux {

rux_status validate_stream(const uint8_t *src, uint64_t src_len, uint64_t *dst_len) {
    counting_writer w{0, *dst_len};
    const rux_status status = walk_stream(src, src_len, w);
    *dst_len = w.produced();
    return status;
}

}  // namespace rux

extern "C" rux_status rux_decode_checked(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                         uint64_t *dst_len) {
    return decode_with<checked_writer>(src, src_len, dst, dst_len);
}

extern "C" rux_status rux_decode_whole(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                       uint64_t *dst_len) {
    return decode_with<whole_writer>(src, src_len, dst, dst_len);
}

extern "C" rux_status rux_decode_checked_dict(const uint8_t *dict, uint64_t dict_len,
                                              const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                              uint64_t *dst_len) {
    return decode_with_prefix<prefix_writer<checked_writer>>(dict, dict_len, src, src_len, dst,
                                                             dst_len);
}

extern "C" rux_status rux_decode_whole_dict(const uint8_t *dict, uint64_t dict_len,
                                            const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                            uint64_t *dst_len) {
    return decode_with_prefix<prefix_writer<whole_writer>>(dict, dict_len, src, src_len, dst,
                                                           dst_len);
}
