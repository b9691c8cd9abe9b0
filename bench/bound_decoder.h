// A decoder of the stream format without any check, for the micro benchmark
// only: the speed it reaches is what a decoder of this format can reach at
// all, the bound that rux_decode_whole is measured against. It is not part of
// the library and must never see a stream it did not get from an encoder.
//
// What it leaves out, against rux_decode_whole: every stream, room and
// distance check, the bulk budget and the walker's checked path. What it
// keeps is what the format makes every decoder do: one table lookup and one
// branch on the instruction byte (a match, or 0..15, read by the state),
// the match copy, and the trailing literals. Its copies are wild: 16 bytes at
// a time past the copy's end, which needs bound_output_slack bytes of room
// past the decoded length and bound_input_slack readable bytes past the
// stream.
#ifndef RUX_BENCH_BOUND_DECODER_H
#define RUX_BENCH_BOUND_DECODER_H

#include <cstdint>

#include "bits.h"
#include "copy_kernels.h"
#include "stream_format.h"

namespace bench {

// Every copy writes at most 15 bytes past its end (a match from 1 byte back
// 16-byte pieces of its pattern); the trailing literals' 4-byte move, 4.
constexpr uint64_t bound_output_slack = 16;
// Literal copies read up to 15 bytes past the literals, which may end right
// before the end marker.
constexpr uint64_t bound_input_slack = 16;

// 16-byte moves forward from src to dst, n >= 1 bytes, src at least 16
// bytes before dst or in another buffer.
[[gnu::always_inline]] inline void wild16(uint8_t *dst, const uint8_t *src, uint64_t n) {
    rux::copy16(dst, src);
    for (uint64_t i = 16; i < n; i += 16) rux::copy16(dst + i, src + i);
}

// The match copy op[i] = op[i - d], i = 0..n-1, with wild moves.
[[gnu::always_inline]] inline void wild_match(uint8_t *op, uint64_t d, uint64_t n) {
    const uint8_t *from = op - d;
    if (d >= 16) [[likely]] {
        wild16(op, from, n);
    } else if (d >= 8) {
        rux::copy8(op, from);
        for (uint64_t i = 8; i < n; i += 8) rux::copy8(op + i, from + i);
    } else if (d >= 4 && n <= 16) {
        rux::copy_match_3_to_16(op, from, n);
    } else if (d == 1) {
        const uint64_t v = from[0] * uint64_t{0x0101010101010101};
        for (uint64_t i = 0; i < n; i += 16) {
            rux::store64(op + i, v);
            rux::store64(op + i + 8, v);
        }
    } else {
        // The first stride bytes one at a time, where stride is the smallest
        // multiple of d that is at least 8; from there on every byte equals
        // the one stride bytes before it.
        const uint64_t stride = rux::short_stride[d];
        for (uint64_t i = 0; i < stride; ++i) op[i] = from[i];
        for (uint64_t i = stride; i < n; i += 8) rux::copy8(op + i, op + i - stride);
    }
}

// Decodes the well-formed stream src[0..src_len) into dst and returns the
// decoded length.
[[gnu::noinline]] inline uint64_t bound_decode(const uint8_t *src, uint64_t src_len, uint8_t *dst) {
    using namespace rux;
    const uint8_t *ip = src;
    uint8_t *op = dst;
    low_state state = low_state::after_match;
    uint64_t n, d, trailing;
    if (src_len != 0 && *ip > initial_run_bias) {
        n = *ip++ - initial_run_bias;
        wild16(op, ip, n);
        ip += n;
        op += n;
        state = n <= 3 ? low_state::after_trailing : low_state::after_run;
    }
    for (;;) {
        const uint64_t t = ip[0];
        if (t >= far_first_byte) [[likely]] {
            const instruction_entry &e = instruction_table.entry[t];
            const uint64_t f = load16(ip + 1);
            const decoded_match m = decode_match(e, f);
            n = m.length;
            d = m.distance;
            const bool near_match = t >= near_first_byte;
            trailing = (near_match ? t : f) & 3;
            ip += 3 - uint64_t{near_match};
            // A length extension gives a distance of 0, the end marker one
            // of far_distance_base, as a mid match of that distance does.
            if ((d == 0) | (d == far_distance_base)) [[unlikely]] {
                if (d != 0 && is_end_marker(e, f)) break;
            }
            if (d == 0) [[unlikely]] {
                ip = ip - 2;
                uint64_t extension = 0;
                while (*ip == 0) {
                    extension += 255;
                    ++ip;
                }
                extension += *ip++;
                const uint64_t field = load16(ip);
                ip += 2;
                if (is_end_marker(e, field)) break;
                decode_extended_match(e, extension, field, n, d, trailing);
            }
            wild_match(op, d, n);
            op += n;
        } else if (state == low_state::after_match) {
            // A literal run.
            ++ip;
            if (t != 0) [[likely]] {
                n = t + 3;
                wild16(op, ip, n);
            } else {
                n = run_inline_max;
                while (*ip == 0) {
                    n += 255;
                    ++ip;
                }
                n += *ip++;
                wild16(op, ip, n);
            }
            ip += n;
            op += n;
            state = low_state::after_run;
            continue;
        } else {
            // A tiny match: three bytes after a literal run, two after
            // trailing literals.
            const uint64_t b = ip[1];
            ip += 2;
            trailing = t & 3;
            if (state == low_state::after_run) {
                d = tiny3_distance_base + (t >> 2) + 4 * b;
                store32(op, load32(op - d));
                op += 3;
            } else {
                d = (t >> 2) + 4 * b + 1;
                op[0] = op[-static_cast<int64_t>(d)];
                op[1] = op[1 - static_cast<int64_t>(d)];
                op += 2;
            }
        }
        store32(op, load32(ip));
        op += trailing;
        ip += trailing;
        state = trailing != 0 ? low_state::after_trailing : low_state::after_match;
    }
    return static_cast<uint64_t>(op - dst);
}

}  // namespace bench

#endif  // RUX_BENCH_BOUND_DECODER_H
