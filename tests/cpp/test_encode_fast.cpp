// Level-1 encoder: exact streams for inputs whose encoding follows by hand,
// the block encoder's carried-count contract, structural rules checked by
// walking the produced stream instruction by instruction, round trips
// through rux_decode_checked, the output bound, reads and writes confined to
// the input, the output and the first 32768 bytes of the work area, and
// output that depends on the input alone.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encode_fast.h"
#include "guarded_buffer.h"
#include "reference_decoder.h"
#include "level_tuning.h"
#include "rux.h"
#include "test_support.h"

namespace {

using rux_test::Bytes;
using rux_test::cat;
using rux_test::Instruction;
using rux_test::InstructionKind;
using rux_test::random_bytes;
using rux_test::Rng;
using rux_test::slice;
using rux_test::text;

constexpr uint64_t block_size = rux::fast_block_max;
constexpr size_t dict_bytes = 32768;

Bytes rep(size_t n, uint8_t b) { return Bytes(n, b); }
const Bytes end_marker_bytes = {0x11, 0x00, 0x00};

Bytes runs(size_t n, uint64_t seed) {
    Rng r{seed};
    Bytes v;
    while (v.size() < n) {
        const size_t len = 1 + r.below(3000);
        v.insert(v.end(), len, static_cast<uint8_t>(r.below(4)));
    }
    v.resize(n);
    return v;
}

Bytes periodic(size_t n, size_t period, uint64_t seed) {
    Bytes unit = random_bytes(period, seed);
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = unit[i % period];
    return v;
}

// Random stretches of every kind above, glued together.
Bytes mixed(size_t n, uint64_t seed) {
    Rng r{seed};
    Bytes v;
    while (v.size() < n) {
        size_t len = 1 + r.below(20000);
        switch (r.below(4)) {
        case 0: {
            Bytes b = random_bytes(len, r.next());
            v.insert(v.end(), b.begin(), b.end());
            break;
        }
        case 1: {
            Bytes b = text(len, r.next());
            v.insert(v.end(), b.begin(), b.end());
            break;
        }
        case 2: {
            Bytes b = runs(len, r.next());
            v.insert(v.end(), b.begin(), b.end());
            break;
        }
        default: {
            const size_t period = 1 + r.below(12);
            Bytes b = periodic(len, period, r.next());
            v.insert(v.end(), b.begin(), b.end());
        }
        }
    }
    v.resize(n);
    return v;
}

Bytes encode(const Bytes &in, uint8_t work_fill = 0x5A) {
    Bytes out(rux_output_bound(in.size()));
    Bytes work(RUX_FAST_WORK_SIZE, work_fill);
    uint64_t len = 0;
    EXPECT_EQ(rux_encode_fast(in.data(), in.size(), out.data(), &len, work.data()), status_ok);
    EXPECT_LE(len, out.size());
    out.resize(std::min<uint64_t>(len, out.size()));
    return out;
}

// ---------------------------------------------------------------------------
// The instructions of a stream, from the shared lister, with anything the
// fast encoder must not write (tiny matches, malformed or truncated streams,
// bytes behind the end marker) reported as an error.

enum class Kind { initial_run, run, trailing, near, mid, far };

struct Instr {
    Kind kind;
    uint64_t pos;       // output offset where it starts
    uint64_t len;       // bytes it produces
    uint64_t dist = 0;  // matches only
    int h = 0;          // far matches only
};

struct Walk {
    std::vector<Instr> list;
    uint64_t produced = 0;
    std::string error;  // empty when the stream is well formed
};

// Matches and their trailing literals are listed as separate entries.
Walk walk(const Bytes &s) {
    Walk w;
    const rux_test::Listing listing = rux_test::list_instructions(s);
    w.produced = listing.out.size();
    if (listing.status != status_ok)
        w.error = "stream does not decode: status " + std::to_string(listing.status);
    for (const Instruction &x : listing.instructions) {
        switch (x.kind) {
        case InstructionKind::initial_run:
            w.list.push_back({Kind::initial_run, x.out_pos, x.length});
            continue;
        case InstructionKind::run:
            w.list.push_back({Kind::run, x.out_pos, x.length});
            continue;
        case InstructionKind::tiny2:
        case InstructionKind::tiny3:
            if (w.error.empty()) w.error = "tiny match at byte " + std::to_string(x.stream_pos);
            continue;
        case InstructionKind::end_marker:
            continue;
        case InstructionKind::near:
        case InstructionKind::mid:
        case InstructionKind::far: {
            const Kind kind = x.kind == InstructionKind::near  ? Kind::near
                              : x.kind == InstructionKind::mid ? Kind::mid
                                                               : Kind::far;
            const int h = kind == Kind::far && x.distance >= 32768 ? 1 : 0;
            w.list.push_back({kind, x.out_pos, x.length, x.distance, h});
            if (x.trailing != 0)
                w.list.push_back({Kind::trailing, x.out_pos + x.length, x.trailing});
            continue;
        }
        }
    }
    return w;
}

bool is_match(const Instr &x) {
    return x.kind == Kind::near || x.kind == Kind::mid || x.kind == Kind::far;
}

// Checks every rule that a fast-encoder stream of `in` obeys, and that it
// decodes back to `in`.
void check_stream(const Bytes &in, const Bytes &s) {
    const uint64_t n = in.size();
    ASSERT_LE(s.size(), rux_output_bound(n));
    ASSERT_GE(s.size(), 3u);
    EXPECT_TRUE(std::equal(end_marker_bytes.begin(), end_marker_bytes.end(), s.end() - 3))
        << "end marker bytes";

    Walk w = walk(s);
    ASSERT_EQ(w.error, "");
    ASSERT_EQ(w.produced, n);

    bool any_match = false;
    for (size_t k = 0; k < w.list.size(); ++k) {
        const Instr &x = w.list[k];
        if (x.kind == Kind::initial_run) {
            // Only when the whole input went out as literals.
            EXPECT_EQ(w.list.size(), 1u);
            EXPECT_LE(n, 238u);
        }
        if (!is_match(x)) continue;
        any_match = true;
        SCOPED_TRACE("match at " + std::to_string(x.pos) + " len " + std::to_string(x.len) +
                     " dist " + std::to_string(x.dist));
        EXPECT_GE(x.pos, 5u);
        EXPECT_GE(x.len, 4u);
        EXPECT_LE(x.dist, block_size - rux::fast_tail - 1);
        const uint64_t block_start = x.pos / block_size * block_size;
        const uint64_t block_end = std::min(block_start + block_size, n);
        const uint64_t limit = block_end - rux::fast_tail;
        EXPECT_GE(x.pos - x.dist, block_start) << "source in an earlier block";
        EXPECT_LT(x.pos, limit);
        // The first 12 bytes are compared whatever the limit, so a match
        // that starts right before it ends 11 bytes past it.
        EXPECT_LE(x.pos + x.len, limit + 11);
        // Maximal, unless the extension ran into the probe limit: the first
        // 12 bytes are always compared, then 8 at a time while below it.
        const uint64_t e = x.pos + x.len;
        if (e < block_end && in[e] == in[e - x.dist]) {
            EXPECT_GE(x.len, 12u);
            EXPECT_EQ((x.len - 12) % 8, 0u);
            EXPECT_GE(e, limit);
            if (x.len > 12) {
                EXPECT_LT(e - 8, limit);
            }
        }
        const Kind want = x.len <= 8 && x.dist <= RUX_NEAR_MAX_DISTANCE ? Kind::near
                          : x.dist <= RUX_MID_MAX_DISTANCE              ? Kind::mid
                                                                        : Kind::far;
        EXPECT_EQ(static_cast<int>(x.kind), static_cast<int>(want));
        if (x.kind == Kind::far) {
            EXPECT_EQ(x.h, x.dist >= 32768 ? 1 : 0);
        }
    }
    // The last match of a block leaves at least 9 bytes, and those head the
    // final literals: they are never trailing literals.
    if (any_match) {
        ASSERT_GE(w.list.size(), 2u);
        EXPECT_EQ(static_cast<int>(w.list.back().kind), static_cast<int>(Kind::run));
        EXPECT_GE(w.list.back().len, 9u);
    }

    Bytes back(n);
    uint64_t got = n;
    ASSERT_EQ(rux_decode_checked(s.data(), s.size(), back.data(), &got), status_ok);
    ASSERT_EQ(got, n);
    EXPECT_TRUE(back == in) << "round trip differs";
}

// ---------------------------------------------------------------------------

struct ExactCase {
    const char *name;
    Bytes input;
    Bytes stream;
};

// Bytes 0x30.. , all distinct, with two planted repeats of the block start:
// "012345" at 8 (near match, length 6, distance 8) and "0123" at 16 (found
// through the entry stored by the probe at 8; 2 trailing literals before it).
Bytes planted() {
    Bytes d(40);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0x30 + i);
    std::copy(d.begin(), d.begin() + 6, d.begin() + 8);
    std::copy(d.begin(), d.begin() + 4, d.begin() + 16);
    return d;
}

// 'aaaa' at 0 and at 34 in distinct bytes: the probes run 5, 6, .., 31, 32,
// 34 (the stride grows to 2 once 32 bytes lie behind the literal start), so
// the repeat at 34 is found, at distance 34.
Bytes stride64() {
    Bytes d(64);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0x80 + i);
    std::fill(d.begin(), d.begin() + 4, 'a');
    std::fill(d.begin() + 34, d.begin() + 38, 'a');
    return d;
}

// A length extension of value e, written by hand from its definition.
Bytes extension(uint64_t e) {
    Bytes v(static_cast<size_t>((e - 1) / 255), 0);
    v.push_back(static_cast<uint8_t>(e - 255 * v.size()));
    return v;
}

// Distinct bytes with a copy of the first 12 at 31, the last position below
// the probe limit of a 52-byte block: the first 12 bytes of a match are
// compared whatever the limit, so it ends 11 bytes past it and leaves 9.
Bytes at_the_limit() {
    Bytes d(52);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0x80 + i);
    std::copy(d.begin(), d.begin() + 12, d.begin() + 31);
    return d;
}

Bytes distinct(size_t n) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i);
    return d;
}

TEST(FastEncoderExact, HandDerivedStreams) {
    const Bytes a = {0x61};
    const Bytes p = planted();
    const Bytes r273 = random_bytes(273, 11), r274 = random_bytes(274, 12),
                r530 = random_bytes(530, 13);
    // 98304 and 49173 bytes of 'a': block 0 holds one mid match of length
    // 49132 (extension 49099 = 192 zero bytes and 139) that stops at the probe
    // limit and carries 15 bytes.
    const Bytes block0 = cat({{0x02}, rep(5, 0x61), {0x20}, rep(192, 0), {0x8B, 0x10, 0x00}});
    const ExactCase cases[] = {
        {"empty", {}, end_marker_bytes},
        {"one byte", a, cat({{0x12}, a, end_marker_bytes})},
        {"32 a", rep(32, 0x61),
         cat({{0x02}, rep(5, 0x61), {0x2A, 0x10, 0x00, 0x0C}, rep(15, 0x61), end_marker_bytes})},
        {"100 a", rep(100, 0x61),
         cat({{0x02},
              rep(5, 0x61),
              {0x20, 0x2B, 0x10, 0x00, 0x00, 0x01},
              rep(19, 0x61),
              end_marker_bytes})},
        {"near match with trailing literals", p,
         cat({{0x05},
              slice(p, 0, 8),
              {0xBE, 0x00},
              slice(p, 14, 16),
              {0x7C, 0x00, 0x00, 0x02},
              slice(p, 20, 40),
              end_marker_bytes})},
        {"stride", stride64(),
         cat({{0x00, 0x10},
              slice(stride64(), 0, 34),
              {0x64, 0x04, 0x00, 0x08},
              slice(stride64(), 38, 64),
              end_marker_bytes})},
        {"match right before the probe limit", at_the_limit(),
         cat({{0x00, 0x0D},
              slice(at_the_limit(), 0, 31),
              {0x2A, 0x78, 0x00, 0x06},
              slice(at_the_limit(), 43, 52),
              end_marker_bytes})},
        {"238 incompressible", distinct(238), cat({{0xFF}, distinct(238), end_marker_bytes})},
        {"239 incompressible", distinct(239), cat({{0x00, 0xDD}, distinct(239), end_marker_bytes})},
        {"273 incompressible (extension 255)", r273, cat({{0x00, 0xFF}, r273, end_marker_bytes})},
        {"274 incompressible (extension 256)", r274,
         cat({{0x00, 0x00, 0x01}, r274, end_marker_bytes})},
        {"530 incompressible (extension 512)", r530,
         cat({{0x00, 0x00, 0x00, 0x02}, r530, end_marker_bytes})},
        // The 21-byte second block tries nothing: 15 + 21 bytes go out last.
        {"49173 a", rep(49173, 0x61), cat({block0, {0x00, 0x12}, rep(36, 0x61), end_marker_bytes})},
        // The carried 15 bytes and the block's first byte head block 1's run;
        // its match (distance 1, from the block's own first byte) stops at
        // the probe limit and leaves 19 bytes.
        {"98304 a", rep(98304, 0x61),
         cat({block0,
              {0x0D},
              rep(16, 0x61),
              {0x20},
              rep(192, 0),
              {0x8B, 0x00, 0x00, 0x00, 0x01},
              rep(19, 0x61),
              end_marker_bytes})},
    };
    for (const ExactCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = encode(c.input);
        EXPECT_EQ(s, c.stream);
        check_stream(c.input, s);
    }
}

TEST(FastEncoderExact, InputsShorterThan32AreOneInitialRun) {
    for (size_t n = 1; n < 32; ++n) {
        for (const Bytes &in : {rep(n, 0x61), random_bytes(n, n)}) {
            SCOPED_TRACE(n);
            EXPECT_EQ(encode(in), cat({{static_cast<uint8_t>(n + 17)}, in, end_marker_bytes}));
        }
    }
}

// The block encoder on its own: the carried bytes in front of the block head
// its first literal run, and the result is the count it leaves unwritten.
TEST(FastEncoderBlock, CarriedBytes) {
    struct Case {
        const char *name;
        Bytes carried_bytes, block;
        Bytes out;
        uint64_t result;
    };
    const Bytes a40 = rep(40, 0x61);
    const Case cases[] = {
        // Probing starts at block + 1, the first probe is at 2: distance 2,
        // length 20 up to the probe limit; 5 literals "xyzaa".
        {"3 carried",
         {'x', 'y', 'z'},
         a40,
         {0x02, 'x', 'y', 'z', 'a', 'a', 0x32, 0x04, 0x00},
         40 - 22},
        // Probing starts at the block: first probe at 1, distance 1, length
        // 20; 12 carried bytes and one of the block head the run.
        {"12 carried", rep(12, 'c'), a40, cat({{0x0A}, rep(12, 'c'), {'a', 0x32, 0x00, 0x00}}),
         40 - 21},
        // The stride counts from the block's first byte, not the carried ones:
        // probes 1, .., 31, 32, 34 find the repeat at 34.
        {"40 carried, stride from the block", rep(40, 'c'), stride64(),
         cat({{0x00, 0x38}, rep(40, 'c'), slice(stride64(), 0, 34), {0x64, 0x04}}), 64 - 38},
        {"no match keeps the carried count", rep(12, 'c'), distinct(40), {}, 40 + 12},
        {"no match, nothing carried", {}, distinct(21), {}, 21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = cat({c.carried_bytes, c.block});
        std::vector<uint16_t> dict(rux::fast_dict_entries, 0);
        Bytes out(rux_output_bound(in.size()), 0xEE);
        uint64_t produced = 12345;
        uint64_t left = rux::encode_fast_block(in.data() + c.carried_bytes.size(), c.block.size(),
                                               out.data(), &produced, c.carried_bytes.size(),
                                               dict.data());
        EXPECT_EQ(left, c.result);
        ASSERT_EQ(produced, c.out.size());
        EXPECT_EQ(slice(out, 0, produced), c.out);
    }
}

// The match kind at the distance limits. Input: 'aaaa', four distinct
// bytes, 'b' up to D, 'aaaa' at D and distinct bytes behind. The probe at 8
// misses, the one at 9 starts a distance-1 match over the 'b's that ends
// exactly at D; D itself is probed next and finds the block's first byte
// through the never-written entry 0: a 4-byte match at distance D.
TEST(FastEncoderExact, MatchKindAtDistanceLimits) {
    struct Case {
        uint64_t d;
        Bytes match;
        size_t tail;
    };
    const Case cases[] = {
        {2048, {0x7C, 0xFF}, 30},         // near, largest distance
        {2049, {0x22, 0x00, 0x20}, 30},   // mid
        {16384, {0x22, 0xFC, 0xFF}, 30},  // mid, largest distance
        {16385, {0x12, 0x04, 0x00}, 30},  // far, H = 0
        {32767, {0x12, 0xFC, 0xFF}, 30},  // far, H = 0, largest
        {32768, {0x1A, 0x00, 0x00}, 30},  // far, H = 1
        {49131, {0x1A, 0xAC, 0xFF}, 17},  // far, H = 1: the longest distance a block allows
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.d);
        Bytes head = {'a', 'a', 'a', 'a', 0x80, 0x81, 0x82, 0x83};
        Bytes tail(c.tail);
        for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(0x90 + i);
        const Bytes in = cat({head, rep(c.d - 8, 'b'), {'a', 'a', 'a', 'a'}, tail});
        ASSERT_LE(in.size(), block_size);
        const Bytes run_header = c.tail > 18 ? cat({{0x00}, extension(c.tail - 18)})
                                             : Bytes{static_cast<uint8_t>(c.tail - 3)};
        const Bytes want = cat({{0x06},
                                slice(in, 0, 9),
                                {0x20},
                                extension(c.d - 9 - 33),
                                {0x00, 0x00},
                                c.match,
                                run_header,
                                tail,
                                end_marker_bytes});
        EXPECT_EQ(encode(in), want);
    }
}

// Every rule that a walk of the stream can check, on many kinds of data and
// on lengths around block boundaries. The input lies right before an
// unreadable page, and the output is exactly as long as the stream, also
// right before one: wide literal copies must stay inside the final stream.
TEST(FastEncoderStructure, RulesHoldOnVariedData) {
    struct Gen {
        const char *name;
        Bytes (*make)(size_t, uint64_t);
    };
    const Gen gens[] = {
        {"random", [](size_t n, uint64_t s) { return random_bytes(n, s); }},
        {"text", text},
        {"runs", runs},
        {"zeros", [](size_t n, uint64_t) { return Bytes(n, 0); }},
        {"period 2", [](size_t n, uint64_t s) { return periodic(n, 2, s); }},
        {"period 7", [](size_t n, uint64_t s) { return periodic(n, 7, s); }},
        {"period 2500", [](size_t n, uint64_t s) { return periodic(n, 2500, s); }},
        {"mixed", mixed},
    };
    const size_t lengths[] = {31,
                              32,
                              33,
                              52,
                              53,
                              1000,
                              block_size - 1,
                              block_size,
                              block_size + 1,
                              block_size + 20,
                              block_size + 21,
                              block_size + 31,
                              block_size + 32,
                              2 * block_size,
                              3 * block_size + 4321,
                              7 * block_size + 77};
    uint64_t seed = 1;
    for (const Gen &g : gens) {
        for (size_t n : lengths) {
            SCOPED_TRACE(std::string(g.name) + " n=" + std::to_string(n));
            const Bytes in = g.make(n, seed++);
            GuardedBuffer gin(in.data(), in.size());
            GuardedBuffer gwork(dict_bytes);
            Bytes first = encode(in);
            GuardedBuffer gout(first.size());
            uint64_t len = 0;
            ASSERT_EQ(rux_encode_fast(gin.data(), n, gout.data(), &len, gwork.data()), status_ok);
            ASSERT_EQ(len, first.size());
            ASSERT_TRUE(std::equal(first.begin(), first.end(), gout.data()));
            check_stream(in, first);
        }
    }
}

// A repeat of the block's first four bytes far behind: found through the
// never-written entry 0, it becomes a far match, with H = 1 from 32768 on.
TEST(FastEncoderStructure, FarMatches) {
    struct Case {
        size_t at;
        int h;
    };
    for (const Case c : {Case{20000, 0}, Case{40000, 1}}) {
        SCOPED_TRACE(c.at);
        Bytes in = random_bytes(block_size, c.at, 0x80, 0xFF);
        std::fill(in.begin(), in.begin() + 4, 'a');
        std::fill(in.begin() + static_cast<long>(c.at), in.begin() + static_cast<long>(c.at) + 3000,
                  'a');
        const Bytes s = encode(in);
        check_stream(in, s);
        Walk w = walk(s);
        bool found = false;
        for (const Instr &x : w.list) {
            if (x.kind == Kind::far && x.h == c.h && x.dist == x.pos && x.pos >= c.at) found = true;
        }
        EXPECT_TRUE(found);
    }
}

TEST(FastEncoderWork, OnlyTheFirst32768BytesAreTouched) {
    const Bytes in = mixed(4 * block_size + 999, 77);
    Bytes work(RUX_FAST_WORK_SIZE, 0xC3);
    Bytes out(rux_output_bound(in.size()));
    uint64_t len = 0;
    rux_encode_fast(in.data(), in.size(), out.data(), &len, work.data());
    EXPECT_TRUE(
        std::all_of(work.begin() + dict_bytes, work.end(), [](uint8_t b) { return b == 0xC3; }));
    EXPECT_FALSE(
        std::all_of(work.begin(), work.begin() + dict_bytes, [](uint8_t b) { return b == 0xC3; }));
}

TEST(FastEncoderWork, OutputDependsOnTheInputAlone) {
    // Short blocks clear only the entries their probes can read, long ones
    // the whole table; sizes on both sides of that line, alone and as the
    // last block behind full ones whose entries are left over.
    for (size_t n : {32, 33, 100, 179, 180, 181, 182, 1043, 1044, 1045, 1046, 5000}) {
        for (size_t prefix : {size_t{0}, static_cast<size_t>(2 * block_size)}) {
            const Bytes in = mixed(prefix + n, n);
            const Bytes zeroed = encode(in, 0x00);
            for (uint8_t fill : {0xFF, 0x01, 0x80})
                EXPECT_EQ(encode(in, fill), zeroed) << n << " " << prefix << " " << int{fill};
        }
    }
    const Bytes in = mixed(3 * block_size + 500, 99);
    const Bytes ref = encode(in, 0x00);
    // Random work contents, and an odd address for the work area.
    Bytes work = random_bytes(RUX_FAST_WORK_SIZE + 1, 5);
    Bytes out(rux_output_bound(in.size()));
    uint64_t len = 0;
    rux_encode_fast(in.data(), in.size(), out.data(), &len, work.data() + 1);
    out.resize(len);
    EXPECT_EQ(out, ref);
}

// The encoder's own writers of literal run headers and length extensions
// skip the general writer's zero-filling call for one-byte extensions; every
// count on both sides of each 255-step must still come out byte for byte.
TEST(FastEncoderWriters, RunHeaderFastWritesWhatPutRunHeaderWrites) {
    for (uint64_t count = 4; count <= rux::run_inline_max + 3 * 255 + 2; ++count) {
        uint8_t general[16] = {};
        uint8_t fast[16] = {};
        const uint64_t n = static_cast<uint64_t>(rux::put_run_header(general, count) - general);
        const uint64_t m = static_cast<uint64_t>(rux::put_run_header_fast(fast, count) - fast);
        ASSERT_EQ(m, n) << count;
        for (uint64_t i = 0; i < sizeof general; ++i) ASSERT_EQ(fast[i], general[i]) << count;
    }
}

}  // namespace
