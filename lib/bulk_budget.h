// The budget of the stream walker's bulk paths: how many instructions may
// run one after another far from both ends of the stream and the output,
// without their stream and room checks. Internal to the library; C++ only.
#ifndef RUX_BULK_BUDGET_H
#define RUX_BULK_BUDGET_H

#include <cstdint>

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
//   written   48 output bytes: three 16-byte pieces for a 33-byte match (37
//             with 3 trailing literals in a 4-byte piece).
// Within the margins none of them needs a stream or room check, and the
// budget counts instructions of at most 2^5 stream and 2^6 output bytes,
// shifts instead of divisions. The exact bulk path's matches with a one-byte
// length extension check their own room, and the budget is worked out afresh
// after them.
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

}  // namespace rux

#endif  // RUX_BULK_BUDGET_H
