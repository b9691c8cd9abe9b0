// The vector bodies of both checksums, written once over the vector width.
// Internal to the library: checksum.cpp includes this file once per width,
// inside a namespace of its own, after defining
//
//   V                  the width's operations (vec128 or vec256 there): the
//                      register type, its size in bytes, loads, stores,
//                      additions, the carry-less fold and the byte sums;
//   RUX_CRC32_TARGET   the processor features the fold needs;
//   RUX_ADLER32_TARGET the features the byte sums need.
//
// The features are named in each function's target attribute, so the code
// is compiled for them without the rest of the library being so; which width
// runs is chosen per call in checksum.cpp. Hence no include guard.

// ---------------------------------------------------------------------------
// CRC-32: folding with carry-less multiplication
//
// Read as a polynomial, the message so far is kept in four registers of
// V::bytes bytes, each made of 128-bit lanes; with W = 8 * 4 * V::bytes the
// bits of all four, M = R0*x^(3W/4) + R1*x^(W/2) + R2*x^(W/4) + R3 (mod P),
// lane by lane. Appending 4 * V::bytes more bytes N0..N3 multiplies M by
// x^W, so each lane L becomes L*x^W + N, with N the new bytes at its place.
// A lane is split into its high-degree half H (the low quadword, since bit 0
// is the highest power) and its low-degree half L: L*x^W = H*x^(W+64) +
// L*x^W, and each product of a 64-bit half with a 32-bit remainder of
// x^(W+64) or x^W fits 96 bits, so the lane stays 128 bits wide. At the end
// the registers, stored as 4 * V::bytes bytes, are a message congruent to
// the real one, and as many table steps turn them into the register.
//
// Multiplying two reflected 64-bit values yields the reflected product times
// x (bit 127 of the result stands for x^0 and is always clear), so the
// constants are the remainders of x^(W+63) and x^(W-1) instead: for 128-bit
// registers x^575 and x^511, for 256-bit ones x^1087 and x^1023.

// The two bodies are aligned to 64 bytes, which fixes where their main loops
// fall in the processor's 64-byte fetch windows whatever the linker puts
// before them: one placement ran the 256-bit sums 10% slower than another.

// Advances the (uninverted) register c over p[0..n), n >= 4 * V::bytes.
[[gnu::target(RUX_CRC32_TARGET), gnu::aligned(64)]] static uint32_t crc32_register_fold(
    uint32_t c, const uint8_t *p, uint64_t n) {
    constexpr uint64_t w = V::bytes;
    constexpr int fold_bits = 8 * 4 * int(w);
    constexpr uint64_t fold_low = reflected_operand(x_power_mod_p(fold_bits - 1));
    constexpr uint64_t fold_high = reflected_operand(x_power_mod_p(fold_bits + 64 - 1));
    const typename V::type k = V::fold_constants(fold_low, fold_high);
    // The register enters as an XOR into the first four message bytes.
    typename V::type r0 = V::xor_(V::load(p), V::low32(c));
    typename V::type r1 = V::load(p + w);
    typename V::type r2 = V::load(p + 2 * w);
    typename V::type r3 = V::load(p + 3 * w);
    p += 4 * w;
    n -= 4 * w;
    while (n >= 4 * w) {
        r0 = V::fold(r0, k, V::load(p));
        r1 = V::fold(r1, k, V::load(p + w));
        r2 = V::fold(r2, k, V::load(p + 2 * w));
        r3 = V::fold(r3, k, V::load(p + 3 * w));
        p += 4 * w;
        n -= 4 * w;
    }
    alignas(w) uint8_t lanes[4 * w];
    V::store(lanes, r0);
    V::store(lanes + w, r1);
    V::store(lanes + 2 * w, r2);
    V::store(lanes + 3 * w, r3);
    c = crc32_register_portable(0, lanes, 4 * w);
    return crc32_register_portable(c, p, n);
}

uint32_t crc32_fold(uint32_t value, const uint8_t *data, uint64_t len) {
    if (len < 4 * V::bytes) return crc32_portable(value, data, len);
    return ~crc32_register_fold(~value, data, len);
}

// ---------------------------------------------------------------------------
// Adler-32: vector sums
//
// Over k bytes b[0..k), s1 grows by sum b[i] and s2 by k*s1 + sum (k-i)*b[i].
// With the block cut into chunks of w = V::bytes bytes, taken two at a time
// as one pass of 2w bytes, the weight k-i of byte j of a pass is
// 2w*(passes after it) + (2w-j): the second part is a fixed multiply-add per
// pass (weights 2w..w+1 for its first chunk, w..1 for its second), the first
// 2w times the sum, over passes, of the byte sums of all earlier passes (a
// running total added up before each pass joins it). An odd last chunk of
// the block adds w to the weight of every byte before it and takes the
// weights w..1 itself. The
// per-lane 32-bit sums can wrap; the true block results fit 32 bits, so
// wrapping arithmetic still gives them exactly.
//
// Blocks are cut exactly as in the portable code; whatever does not fill a
// whole chunk at a block's end is summed one byte at a time.

// The multiply-add adds pairs of byte products as signed 16-bit values: the
// largest pair, 255 * 2w + 255 * (2w - 1), must stay below 2^15.
static_assert(255 * 2 * V::bytes + 255 * (2 * V::bytes - 1) <= 0x7FFF);

[[gnu::target(RUX_ADLER32_TARGET), gnu::aligned(64)]] uint32_t adler32_sums(uint32_t value,
                                                                            const uint8_t *p,
                                                                            uint64_t len) {
    constexpr uint64_t w = V::bytes;
    uint32_t s1 = value & 0xFFFF;
    uint32_t s2 = value >> 16;
    const typename V::type weights_first = V::load(adler_weights + sizeof adler_weights - 2 * w);
    const typename V::type weights_second = V::load(adler_weights + sizeof adler_weights - w);
    while (len > 0) {
        uint64_t k = len < adler_block ? len : adler_block;
        len -= k;
        const uint64_t chunks = k / w;
        s2 += uint32_t(chunks * w) * s1;
        typename V::type sums = V::zero(), earlier = V::zero(), weighted = V::zero();
        uint64_t c = 0;
        for (; c + 2 <= chunks; c += 2, p += 2 * w) {
            const typename V::type a = V::load(p);
            const typename V::type b = V::load(p + w);
            earlier = V::add32(earlier, sums);
            sums = V::add32(sums, V::add32(V::byte_sums(a), V::byte_sums(b)));
            weighted = V::add32(weighted, V::add32(V::weighted_sums(a, weights_first),
                                                   V::weighted_sums(b, weights_second)));
        }
        // Each earlier total so far stands before a pass of 2w bytes.
        uint32_t before = V::sum_lanes(earlier) * uint32_t(2 * w);
        if (c < chunks) {
            const typename V::type a = V::load(p);
            before += V::sum_lanes(sums) * uint32_t(w);
            sums = V::add32(sums, V::byte_sums(a));
            weighted = V::add32(weighted, V::weighted_sums(a, weights_second));
            p += w;
        }
        s1 += V::sum_lanes(sums);
        s2 += before + V::sum_lanes(weighted);
        for (k -= chunks * w; k > 0; --k) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= adler_modulus;
        s2 %= adler_modulus;
    }
    return (s2 << 16) | s1;
}
