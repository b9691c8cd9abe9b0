// What the two bulk paths (the stream walker's own, and exact_bulk.h's for
// rux_decode_checked) share: the budget, how many instructions may run one
// after another far from both ends of the stream and the output without
// their stream and room checks; the one test that sends a match elsewhere;
// and the next instruction's start worked out from t and F. Internal to the
// library; C++ only.
#ifndef RUX_BULK_BUDGET_H
#define RUX_BULK_BUDGET_H

#include <cstdint>

#include "copy_kernels.h"
#include "stream_format.h"

namespace rux {

// Both bulk paths (the walker's own and exact_bulk.h) run while, at the
// start of each instruction, more than bulk_stream_margin stream bytes remain
// and the room exceeds bulk_room_margin. An instruction taken there is a
// match without length extension with its trailing literals, a literal run
// of at most 18 literals, a tiny match, or an optimizer's join; the most it
// consumes, reads and writes:
//   consumed  22 stream bytes: a join takes a mid or far match (3 bytes), the
//             run byte c behind it and the run's literals (at most 18);
//   read      33 stream bytes from its first byte: a run's instruction byte
//             and two 16-byte pieces for its 18 literals;
//   written   48 output bytes: a 33-byte match in fixed pieces (40 bytes
//             from 8 back, three 16-byte pieces otherwise; 37 with 3
//             trailing literals in a 4-byte piece).
// Within the margins none of them needs a stream or room check, and the
// budget counts instructions of at most 2^5 stream and 2^6 output bytes,
// shifts instead of divisions. Both paths take matches with a one-byte
// length extension too, with their own room check, and work the budget out
// afresh after them.
constexpr uint64_t bulk_max_consumed = 3 + 1 + run_inline_max;
constexpr uint64_t bulk_max_read = 1 + 2 * 16;
constexpr uint64_t bulk_max_written = 3 * 16;
static_assert(bulk_max_consumed == 22 && bulk_max_read == 33 && bulk_max_written == 48);
static_assert(bulk_max_written >= mid_inline_max + trailing_max + 1);
constexpr uint64_t bulk_stream_margin = 64;
constexpr uint64_t bulk_room_margin = 64;
constexpr unsigned bulk_consumed_shift = 5;  // at most 2^5 stream bytes per instruction
constexpr unsigned bulk_written_shift = 6;   // at most 2^6 output bytes per instruction
static_assert(bulk_stream_margin >= bulk_max_read + end_marker_size &&
              (1u << bulk_consumed_shift) >= bulk_max_consumed);
static_assert(bulk_room_margin >= bulk_max_written &&
              (1u << bulk_written_shift) >= bulk_max_written);

// How many instructions the bulk path may take one after another: each of
// them starts with more than the margins left.
inline uint64_t bulk_budget(uint64_t remaining, uint64_t room) {
    if (remaining <= bulk_stream_margin || room <= bulk_room_margin) return 0;
    const uint64_t by_stream = (remaining - bulk_stream_margin) >> bulk_consumed_shift;
    const uint64_t by_room = (room - bulk_room_margin) >> bulk_written_shift;
    return by_stream < by_room ? by_stream : by_room;
}

// Whether a bulk path must leave a match of distance d from the table (no
// length extension decoded) to the checked path, or to its own rare branch:
// d reaches before the first of the `behind` bytes produced; or d is 0,
// which the table gives a mid or far match with a length extension; or d is
// far_distance_base, which the end marker gives as well as a mid match of
// that distance. One compare on d stands for the distance check and both
// rare cases, so the common match passes with a single well-predicted
// branch. (With a length extension decoded, the end marker also shows as
// far_distance_base and the test holds as it is.)
inline bool leaves_bulk_path(uint64_t d, uint64_t behind) {
    return (d - 1 >= behind) | (d == far_distance_base);
}

// A match without length extension: its stream bytes (2 for a near match,
// 3 for a mid or far one) and its trailing count T (from t for a near
// match, from F for the others), worked out from the instruction byte t and
// the field F after it alone. The bulk paths take the next instruction's
// start from these rather than from the table entry, which keeps the entry's
// load off the chain from one instruction byte to the next: rux_decode_whole
// 1.09 to 1.23 times faster on the corpus streams of both encoders,
// rux_decode_checked about 1.06 times (pinned core, every file in turn),
// although callgrind counts more instructions; the walk is bound by latency,
// not by instruction count.
//
// How the choice between t and F is made matters as much: in the walker's
// bulk path the compiler makes the plain choice a conditional move, the
// shortest chain; in exact_bulk.h's loop it makes it a branch on the kind,
// which is close to random, unless the choice goes through a mask
// (through_mask), and the mask in the walker costs rux_decode_whole some 6%.
struct match_step {
    uint64_t step;
    uint64_t trailing;
};

template <bool through_mask>
[[gnu::always_inline]] inline match_step step_from_bytes(uint64_t t, uint64_t field) {
    if constexpr (through_mask) {
        const uint64_t near_mask = mask_if(t >= near_first_byte);
        return {3 + near_mask, ((t & near_mask) | (field & ~near_mask)) & 3};
    } else {
        const bool near_match = t >= near_first_byte;
        return {3 - uint64_t{near_match}, (near_match ? t : field) & 3};
    }
}

}  // namespace rux

#endif  // RUX_BULK_BUDGET_H
