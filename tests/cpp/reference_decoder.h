// Plain reference tools for the rux stream, shared by the tests and the fuzz
// targets:
//
//   reference_decode  a decoder written for clarity, not speed: one byte at a
//                     time, an explicit state variable, every rule spelt out.
//                     Its status, produced length and output bytes are what
//                     rux_decode_checked must give, for any input.
//   list_instructions the same decoder, also listing every instruction it
//                     reads (kind, stream and output positions, length,
//                     distance, trailing literals): the tests' one parser of
//                     streams, on which each test checks its own rules.
//   StreamWriter      builds well-formed streams from literals and matches,
//                     choosing between the valid encodings at random when
//                     given a random generator.
//   simple_encode     a small greedy encoder on top of StreamWriter, giving
//                     realistic streams of real data.
//
// Header-only; needs rux.h for the status values and distance limits.
#ifndef RUX_TESTS_REFERENCE_DECODER_H
#define RUX_TESTS_REFERENCE_DECODER_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "rux.h"

namespace rux_test {

enum class InstructionKind { initial_run, run, tiny2, tiny3, near, mid, far, end_marker };

// One instruction as read: where it starts in the stream and in the output,
// the literals of a run or the length, distance and trailing-literal count of
// a match. A far match's H bit is distance >= 32768.
struct Instruction {
    InstructionKind kind;
    uint64_t stream_pos;
    uint64_t out_pos;
    uint64_t length = 0;
    uint64_t distance = 0;
    uint64_t trailing = 0;
};

// Decodes src[0..len) into out, which ends up holding exactly the produced
// bytes; capacity is the output capacity. With `listed`, every instruction
// read completely is appended to it (the end marker too). dict[0..dict_len)
// is a preset dictionary: bytes that stand before the output's first byte,
// which matches may reach into but not before.
inline rux_status reference_decode(const uint8_t *src, uint64_t len, uint64_t capacity,
                                   std::vector<uint8_t> &out,
                                   std::vector<Instruction> *listed = nullptr,
                                   const uint8_t *dict = nullptr, uint64_t dict_len = 0) {
    out.clear();
    auto record = [&](InstructionKind kind, uint64_t at, uint64_t out_pos, uint64_t length,
                      uint64_t distance = 0, uint64_t trailing = 0) {
        if (listed) listed->push_back({kind, at, out_pos, length, distance, trailing});
    };
    uint64_t pos = 0;
    enum class State { after_match, after_run, after_trailing } state = State::after_match;
    constexpr uint64_t limit = 18446744073709551105ull;

    // Reads an extension; returns 0 on success, else the failure status.
    auto extension = [&](rux_status guard_status, uint64_t &value) -> rux_status {
        uint64_t count = 0;
        while (src[pos] == 0) {
            ++pos;
            count += 255;
            if (count > limit) return guard_status;
            if (len - pos < 1) return status_input_overrun;
        }
        value = count + src[pos++];
        return status_ok;
    };
    auto literals = [&](uint64_t n) -> rux_status {
        if (capacity - out.size() < n) return status_output_overrun;
        if (len - pos < n || len - pos - n < 3) return status_input_overrun;
        for (uint64_t i = 0; i < n; ++i) out.push_back(src[pos++]);
        return status_ok;
    };
    auto match = [&](uint64_t distance, uint64_t length) -> rux_status {
        if (distance > dict_len + out.size()) return status_lookbehind_overrun;
        if (capacity - out.size() < length) return status_output_overrun;
        for (uint64_t i = 0; i < length; ++i) {
            const uint64_t at = out.size();
            out.push_back(distance <= at ? out[at - distance] : dict[dict_len - (distance - at)]);
        }
        return status_ok;
    };

    if (len == 0) return status_input_overrun;
    if (src[0] >= 18) {
        uint64_t n = src[pos++] - 17u;
        if (rux_status s = literals(n)) return s;
        record(InstructionKind::initial_run, 0, 0, n);
        state = n <= 3 ? State::after_trailing : State::after_run;
    }
    for (;;) {
        if (state == State::after_match && len - pos < 3) return status_input_overrun;
        const uint64_t at = pos, out_pos = out.size();
        InstructionKind kind = InstructionKind::near;
        uint64_t t = src[pos++];
        uint64_t distance = 0, length = 0, trailing = 0;
        if (t < 16) {
            if (state == State::after_match) {
                uint64_t n = t + 3;
                if (t == 0) {
                    uint64_t e;
                    if (rux_status s = extension(status_input_overrun, e)) return s;
                    n = 18 + e;
                }
                if (rux_status s = literals(n)) return s;
                record(InstructionKind::run, at, out_pos, n);
                state = State::after_run;
                continue;
            }
            uint64_t b = src[pos++];
            if (state == State::after_run) {
                kind = InstructionKind::tiny3;
                distance = 4 * b + (t >> 2) + 2049;
                length = 3;
            } else {
                kind = InstructionKind::tiny2;
                distance = 4 * b + (t >> 2) + 1;
                length = 2;
            }
            trailing = t & 3;
        } else if (t >= 64) {
            uint64_t h = src[pos++];
            kind = InstructionKind::near;
            distance = 8 * h + ((t >> 2) & 7) + 1;
            length = (t >> 5) + 1;
            trailing = t & 3;
        } else {
            bool mid = t >= 32;
            uint64_t l = mid ? (t & 31) : (t & 7);
            length = l + 2;
            if (l == 0) {
                uint64_t e;
                if (rux_status s = extension(status_output_overrun, e)) return s;
                if (len - pos < 2) return status_input_overrun;
                length = (mid ? 33 : 9) + e;
            }
            uint64_t f = src[pos] + 256u * src[pos + 1];
            pos += 2;
            if (mid) {
                kind = InstructionKind::mid;
                distance = (f >> 2) + 1;
            } else {
                uint64_t h = (t >> 3) & 1;
                if (h == 0 && (f >> 2) == 0) {
                    record(InstructionKind::end_marker, at, out_pos, length, 0, f & 3);
                    return pos == len ? status_ok : status_input_not_consumed;
                }
                kind = InstructionKind::far;
                distance = 16384 + 16384 * h + (f >> 2);
            }
            trailing = f & 3;
        }
        if (rux_status s = match(distance, length)) return s;
        if (trailing == 0) {
            state = State::after_match;
        } else {
            if (rux_status s = literals(trailing)) return s;
            state = State::after_trailing;
        }
        record(kind, at, out_pos, length, distance, trailing);
    }
}

// A whole stream decoded without a capacity limit, with its instructions.
struct Listing {
    rux_status status;
    std::vector<Instruction> instructions;
    std::vector<uint8_t> out;
};

inline Listing list_instructions(const std::vector<uint8_t> &stream) {
    Listing r;
    r.status = reference_decode(stream.data(), stream.size(), UINT64_MAX, r.out, &r.instructions);
    return r;
}

// Builds a well-formed stream. Calls: any sequence of literals() and match()
// (no match before the first literal), then finish(). Consecutive literals
// merge; each match takes the literals before it as the trailing literals of
// the match before (1..3) or as a literal run (4 or more), as the format
// demands. With a generator, every choice the format leaves open (initial run
// or literal run at the start, near or mid form, tiny or mid form, T bits of
// the end marker) is made at random.
class StreamWriter {
public:
    explicit StreamWriter(std::mt19937_64 *rng = nullptr) : rng_(rng) {}

    void literals(const uint8_t *p, size_t n) { pending_.insert(pending_.end(), p, p + n); }
    void literals(const std::vector<uint8_t> &v) { literals(v.data(), v.size()); }

    // A match of the given distance and length. Returns false, writing
    // nothing, when the format has no encoding for it at this point: length 2
    // needs 1..3 literals in front and a distance of at most 1024; any other
    // length must be 3 or more, with a distance of at most 49151.
    bool match(uint64_t distance, uint64_t length) {
        bool after_trailing = (!pending_.empty() && pending_.size() <= 3) ||
                              (pending_.empty() && state_ == State::after_trailing);
        bool after_run = pending_.size() >= 4 || (pending_.empty() && state_ == State::after_run);
        if (distance == 0 || distance > RUX_FAR_MAX_DISTANCE) return false;
        if (length < 2 || (length == 2 && !(after_trailing && distance <= 1024))) return false;
        flush_literals();
        if (length == 2) {
            put_tiny(distance - 1);
        } else if (length == 3 && after_run && distance > 2048 && distance <= 3072 && coin(3)) {
            put_tiny(distance - 2049);
        } else if (length <= 8 && distance <= 2048 && coin(3)) {
            uint64_t v = distance - 1;
            t_pos_ = out_.size();
            out_.push_back(static_cast<uint8_t>((length - 1) << 5 | (v & 7) << 2));
            out_.push_back(static_cast<uint8_t>(v >> 3));
        } else if (distance <= 16384) {
            put_long(32, 31, 33, length, (distance - 1) << 2);
        } else {
            uint64_t h = distance >= 32768 ? 1 : 0;
            put_long(16 | h << 3, 7, 9, length, (distance - 16384 - 16384 * h) << 2);
        }
        state_ = State::after_match;
        produced_ += length;
        return true;
    }

    uint64_t produced() const { return produced_ + pending_.size(); }

    std::vector<uint8_t> finish() {
        flush_literals();
        out_.push_back(0x11);
        out_.push_back(rng_ ? static_cast<uint8_t>((*rng_)() & 3) : 0);
        out_.push_back(0x00);
        return out_;
    }

private:
    enum class State { start, after_match, after_run, after_trailing };

    bool coin(int odds) { return !rng_ || (*rng_)() % odds != 0; }

    void put_extension(uint64_t e) {
        while (e > 255) {
            out_.push_back(0);
            e -= 255;
        }
        out_.push_back(static_cast<uint8_t>(e));
    }

    void put_tiny(uint64_t v) {
        t_pos_ = out_.size();
        out_.push_back(static_cast<uint8_t>((v & 3) << 2));
        out_.push_back(static_cast<uint8_t>(v >> 2));
    }

    // Mid or far match: instruction byte base | L, extension, field f.
    void put_long(uint64_t base, uint64_t l_max, uint64_t ext_base, uint64_t length, uint64_t f) {
        if (length - 2 <= l_max) {
            out_.push_back(static_cast<uint8_t>(base | (length - 2)));
        } else {
            out_.push_back(static_cast<uint8_t>(base));
            put_extension(length - ext_base);
        }
        t_pos_ = out_.size();
        out_.push_back(static_cast<uint8_t>(f));
        out_.push_back(static_cast<uint8_t>(f >> 8));
    }

    void flush_literals() {
        uint64_t n = pending_.size();
        if (n == 0) return;
        if (state_ == State::start && (n <= 3 || (n <= 238 && coin(2)))) {
            out_.push_back(static_cast<uint8_t>(n + 17));
        } else if (state_ != State::start && n <= 3) {
            out_[t_pos_] |= static_cast<uint8_t>(n);
        } else if (n <= 18) {
            out_.push_back(static_cast<uint8_t>(n - 3));
        } else {
            out_.push_back(0);
            put_extension(n - 18);
        }
        out_.insert(out_.end(), pending_.begin(), pending_.end());
        state_ = n <= 3 ? State::after_trailing : State::after_run;
        produced_ += n;
        pending_.clear();
    }

    std::mt19937_64 *rng_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> pending_;
    State state_ = State::start;
    size_t t_pos_ = 0;  // byte holding the T bits of the last match
    uint64_t produced_ = 0;
};

// Greedy encoder: at each position, the longest match among the last few
// positions with the same 4-byte hash, if it is at least 4 bytes long (or 3
// within 2048); otherwise a literal.
inline std::vector<uint8_t> simple_encode(const uint8_t *data, size_t n,
                                          std::mt19937_64 *rng = nullptr) {
    StreamWriter w(rng);
    constexpr int hash_bits = 16, ways = 4;
    std::vector<int64_t> table((size_t{1} << hash_bits) * ways, -1);
    auto hash = [&](size_t i) {
        uint32_t v = data[i] | data[i + 1] << 8 | data[i + 2] << 16 | uint32_t(data[i + 3]) << 24;
        return (v * 2654435761u) >> (32 - hash_bits);
    };
    size_t i = 0;
    while (i < n) {
        size_t best_len = 0, best_dist = 0;
        if (i + 4 <= n && w.produced() > 0) {
            int64_t *slot = &table[hash(i) * ways];
            for (int k = 0; k < ways; ++k) {
                if (slot[k] < 0) continue;
                size_t cand = static_cast<size_t>(slot[k]);
                size_t dist = i - cand;
                if (dist > RUX_FAR_MAX_DISTANCE) continue;
                size_t len = 0;
                while (i + len < n && data[cand + len] == data[i + len]) ++len;
                if (len > best_len || (len == best_len && dist < best_dist)) {
                    best_len = len;
                    best_dist = dist;
                }
            }
            for (int k = ways - 1; k > 0; --k) slot[k] = slot[k - 1];
            slot[0] = static_cast<int64_t>(i);
        }
        if (best_len >= 4 || (best_len == 3 && best_dist <= 2048)) {
            w.match(best_dist, best_len);
            for (size_t j = i + 1; j < i + best_len && j + 4 <= n; ++j) {
                int64_t *slot = &table[hash(j) * ways];
                for (int k = ways - 1; k > 0; --k) slot[k] = slot[k - 1];
                slot[0] = static_cast<int64_t>(j);
            }
            i += best_len;
        } else {
            w.literals(data + i, 1);
            ++i;
        }
    }
    return w.finish();
}

}  // namespace rux_test

#endif  // RUX_TESTS_REFERENCE_DECODER_H
