// The extension module `ruxfile._codec`: the work of the array codec of
// ruxfile.numcodecs and ruxfile.zarr, done without the interpreter lock.
//
// A checked chunk (all integers little-endian):
//   offset  size  field
//   0       1     0xCC, the layout tag
//   1       1     0x81, the layout version
//   2       4     item size k of the byte shuffle; 1 means not shuffled
//   6       n     one frame: method byte 0xF0 (fast encoder) or 0xF1 (best
//                 encoder), the decoded length L big-endian (bit 31 clear),
//                 then the stream
//   6 + n   4     CRC-32 of bytes 0 to 6 + n - 1
// The payload of the frame is the chunk's bytes, shuffled when k > 1 and
// L >= 2k: the first L - L % k bytes form a k-row table, row j holding byte j
// of every item in order, and the last L % k bytes follow unchanged. A bare
// frame (the earlier layout: no tag, no check, never shuffled) is read too.
//
// A chunk that is bit-shuffled or compressed behind a preset dictionary has
// layout version 0x82 (chunks that are neither are still written as 0x81):
//   offset  size  field
//   0       1     0xCC, the layout tag
//   1       1     0x82, the layout version
//   2       4     item size k
//   6       1     the shuffle: 0 byte shuffle by k (none when k = 1), 1 bit shuffle by k
//   7       4     identifier of the dictionary (0: none)
//   11      n     one frame, as above; its stream may reach into the dictionary
//   11 + n  4     CRC-32 of bytes 0 to 11 + n - 1
// The bit shuffle groups the bits of the items by their position: of m =
// L / k items, the first m8 = m - m % 8 form 8k planes of m8 / 8 bytes, plane
// 8j + b holding bit b of byte j of item i in bit i % 8 of its byte i / 8;
// the last L - 8k * (m8 / 8) bytes follow unchanged.
//
// Each function holds its buffers (Py_buffer views, which pin the memory of
// bytes, bytearray and numpy arrays against resizing for as long as they are
// held) and creates its result before the lock is released, then does all
// of its work on plain pointers, and releases everything it holds at its one
// exit label. Scratch memory (the shuffled copy of a chunk, the encoders'
// work areas, and the room for an encoded chunk as large as it can get) is
// kept per thread between calls, so that threads that encode or decode chunk
// after chunk neither allocate nor touch fresh pages for it;
// it is taken only after the last call that can run Python code, so that a
// nested call on the same thread (a finalizer run by the collector) cannot
// move it under an outer one.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "level_tuning.h"
#include "rux.h"

namespace {

constexpr uint8_t chunk_tag = 0xCC;
constexpr uint8_t chunk_version = 0x81;
constexpr size_t chunk_header_size = 6;
constexpr uint8_t chunk_version_ext = 0x82;
constexpr size_t chunk_header_ext_size = 11;
constexpr uint8_t shuffle_kind_byte = 0;
constexpr uint8_t shuffle_kind_bit = 1;
constexpr size_t check_size = 4;
constexpr uint8_t method_fast = 0xF0;
constexpr uint8_t method_best = 0xF1;
constexpr size_t frame_header_size = 5;
constexpr uint64_t max_data_length = INT32_MAX;  // the frame's 31-bit length
constexpr int api_version = 1013;

static_assert(chunk_header_size + frame_header_size == 11);
static_assert(chunk_header_ext_size == chunk_header_size + 1 + 4);
// One work area per thread serves both encoders.
static_assert(size_t{RUX_BEST_WORK_SIZE} >= size_t{RUX_FAST_WORK_NEEDED});

// Below this many bytes of work the lock is kept: releasing and taking it
// back costs more than the work.
constexpr size_t release_threshold = 16384;

// The scratch memory kept per thread between calls; a buffer grown past this
// is freed after the call that needed it.
constexpr size_t kept_scratch = size_t{64} << 20;

// rux.error, the exception of every malformed or damaged chunk; one reference
// held for the life of the process, written once at import.
PyObject *codec_error = nullptr;

uint32_t load_le32(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void store_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t load_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void store_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// One thread's scratch buffer. Allocated with the C allocator, which needs no
// interpreter lock, so that the thread's exit frees it.
class scratch_buffer {
public:
    scratch_buffer() = default;
    scratch_buffer(const scratch_buffer &) = delete;
    scratch_buffer &operator=(const scratch_buffer &) = delete;
    ~scratch_buffer() { std::free(data_); }

    // At least n bytes (contents undefined), or null when out of memory.
    uint8_t *get(size_t n) {
        if (n > size_ || !data_) {
            std::free(data_);
            data_ = static_cast<uint8_t *>(std::malloc(n ? n : 1));
            size_ = data_ ? n : 0;
        }
        return data_;
    }

    // Gives back a buffer too large to keep.
    void trim() {
        if (size_ > kept_scratch) {
            std::free(data_);
            data_ = nullptr;
            size_ = 0;
        }
    }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

thread_local scratch_buffer shuffle_scratch;
thread_local scratch_buffer work_scratch;
thread_local scratch_buffer output_scratch;
// Whether this thread's last encoded chunk (of 16 KiB or more) came out at
// more than 7/8 of its size.
thread_local bool last_chunk_incompressible = false;

// --- the byte shuffle ---------------------------------------------------------
//
// shuffle: n = m * k bytes of m items -> k rows of m bytes (row j: byte j of
// every item). unshuffle: the reverse. Both leave a tail of n % k bytes to the
// caller.

// Items [first, m) one byte at a time, in blocks of items that keep a block's
// rows and items in cache whatever the item size.
void shuffle_portable(const uint8_t *src, uint8_t *dst, size_t m, size_t k, size_t first) {
    constexpr size_t block = 512;
    for (size_t i0 = first; i0 < m; i0 += block) {
        const size_t i1 = i0 + block < m ? i0 + block : m;
        for (size_t j = 0; j < k; ++j) {
            uint8_t *row = dst + j * m;
            for (size_t i = i0; i < i1; ++i) row[i] = src[i * k + j];
        }
    }
}

void unshuffle_portable(const uint8_t *src, uint8_t *dst, size_t m, size_t k, size_t first) {
    constexpr size_t block = 512;
    for (size_t i0 = first; i0 < m; i0 += block) {
        const size_t i1 = i0 + block < m ? i0 + block : m;
        for (size_t j = 0; j < k; ++j) {
            const uint8_t *row = src + j * m;
            for (size_t i = i0; i < i1; ++i) dst[i * k + j] = row[i];
        }
    }
}

#if defined(__SSE2__)

// K registers of 16 bytes hold 16 * K bytes, byte b of register r at index
// 16r + b. One round interleaves register r with register r + K/2 (r < K/2),
// which moves the byte at index x to x rotated left by one bit within the
// log2(16K) bits of an index. Sixteen items of K bytes, byte j of item i at
// index Ki + j, become K rows of 16 bytes, byte j of item i at 16j + i, by a
// rotation of 4 bits (four rounds); the reverse takes log2(K) rounds.
template <int K>
inline void interleave_round(__m128i *v) {
    __m128i t[K];
    for (int r = 0; r < K / 2; ++r) {
        t[2 * r] = _mm_unpacklo_epi8(v[r], v[r + K / 2]);
        t[2 * r + 1] = _mm_unpackhi_epi8(v[r], v[r + K / 2]);
    }
    for (int r = 0; r < K; ++r) v[r] = t[r];
}

constexpr int log2_of(int k) { return k <= 1 ? 0 : 1 + log2_of(k / 2); }

template <int K>
void shuffle_wide(const uint8_t *src, uint8_t *dst, size_t m) {
    const size_t blocks = m / 16;
    for (size_t b = 0; b < blocks; ++b) {
        __m128i v[K];
        for (int r = 0; r < K; ++r)
            v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * (K * b + r)));
        for (int round = 0; round < 4; ++round) interleave_round<K>(v);
        for (int r = 0; r < K; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + size_t(r) * m + 16 * b), v[r]);
    }
    shuffle_portable(src, dst, m, K, blocks * 16);
}

template <int K>
void unshuffle_wide(const uint8_t *src, uint8_t *dst, size_t m) {
    const size_t blocks = m / 16;
    for (size_t b = 0; b < blocks; ++b) {
        __m128i v[K];
        for (int r = 0; r < K; ++r)
            v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + size_t(r) * m + 16 * b));
        for (int round = 0; round < log2_of(K); ++round) interleave_round<K>(v);
        for (int r = 0; r < K; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * (K * b + r)), v[r]);
    }
    unshuffle_portable(src, dst, m, K, blocks * 16);
}

#endif

// Shuffles (or with `back`, unshuffles) src[0..n) by item size k > 1 into dst
// (which must not overlap): the vector paths for the item sizes they cover,
// the portable loop for the others, and the last n % k bytes copied as they are.
#if defined(__SSE2__)
template <int K>
void transpose_wide(const uint8_t *src, uint8_t *dst, size_t m, bool back) {
    if (back)
        unshuffle_wide<K>(src, dst, m);
    else
        shuffle_wide<K>(src, dst, m);
}
#endif

void transpose_bytes(const uint8_t *src, uint8_t *dst, size_t n, size_t k, bool back) {
    const size_t m = n / k;
    switch (k) {
#if defined(__SSE2__)
    case 2:
        transpose_wide<2>(src, dst, m, back);
        break;
    case 4:
        transpose_wide<4>(src, dst, m, back);
        break;
    case 8:
        transpose_wide<8>(src, dst, m, back);
        break;
    case 16:
        transpose_wide<16>(src, dst, m, back);
        break;
#endif
    default:
        if (back)
            unshuffle_portable(src, dst, m, k, 0);
        else
            shuffle_portable(src, dst, m, k, 0);
        break;
    }
    std::memcpy(dst + m * k, src + m * k, n - m * k);
}

void shuffle_bytes(const uint8_t *src, uint8_t *dst, size_t n, size_t k) {
    transpose_bytes(src, dst, n, k, false);
}

void unshuffle_bytes(const uint8_t *src, uint8_t *dst, size_t n, size_t k) {
    transpose_bytes(src, dst, n, k, true);
}

// --- the bit shuffle ----------------------------------------------------------
//
// Of m = n / k items, the first m8 = m - m % 8 are laid out as 8k planes of
// m8 / 8 bytes (plane 8j + b: bit b of byte j of item i, in bit i % 8 of
// byte i / 8), and the last n - m8 * k bytes are copied as they are. Done a
// block of items at a time: the block is byte-shuffled into a small table of
// k rows, and each row's bits are transposed into (or, backwards, gathered
// from) the planes. The bytes are the same on every processor: the portable
// code composes its 64-bit words from bytes, never by loading them.

// An 8 x 8 bit matrix in a word, row r in byte r and column c in bit c of
// it, transposed (bit 8r + c moves to 8c + r).
constexpr uint64_t transpose8x8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}
static_assert(transpose8x8(0x0000000000000002ull) == 0x0000000000000100ull);
static_assert(transpose8x8(0x8000000000000000ull) == 0x8000000000000000ull);

// The bits of row[0..count) (one byte of each of count items, a multiple of
// 8) into 8 planes, plane b at planes + b * stride, one byte per 8 items.
void row_to_planes_portable(const uint8_t *row, uint8_t *planes, size_t stride, size_t count) {
    for (size_t i = 0; i < count; i += 8) {
        uint64_t x = 0;
        for (int t = 0; t < 8; ++t) x |= uint64_t{row[i + t]} << (8 * t);
        x = transpose8x8(x);
        for (int b = 0; b < 8; ++b) planes[size_t(b) * stride + i / 8] = uint8_t(x >> (8 * b));
    }
}

void planes_to_row_portable(const uint8_t *planes, size_t stride, uint8_t *row, size_t count) {
    for (size_t i = 0; i < count; i += 8) {
        uint64_t x = 0;
        for (int b = 0; b < 8; ++b) x |= uint64_t{planes[size_t(b) * stride + i / 8]} << (8 * b);
        x = transpose8x8(x);
        for (int t = 0; t < 8; ++t) row[i + t] = uint8_t(x >> (8 * t));
    }
}

#if defined(__SSE2__)

// transpose8x8 on both 64-bit halves of a register.
inline __m128i transpose8x8_x2(__m128i x) {
    const __m128i m1 = _mm_set1_epi64x(0x00AA00AA00AA00AAll);
    const __m128i m2 = _mm_set1_epi64x(0x0000CCCC0000CCCCll);
    const __m128i m3 = _mm_set1_epi64x(0x00000000F0F0F0F0ll);
    __m128i t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 7)), m1);
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 7)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 14)), m2);
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 14)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 28)), m3);
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 28)));
    return x;
}

// 128 items at a time: eight registers of the row hold sixteen groups of 8
// items, one per 64-bit half; each is transposed, which leaves byte b of
// half q holding plane b's byte of group q, and the byte shuffle of sixteen
// 8-byte items (four interleaving rounds) gathers each plane's sixteen bytes
// into one register. Backwards: the reverse steps in the reverse order.
void row_to_planes(const uint8_t *row, uint8_t *planes, size_t stride, size_t count) {
    size_t i = 0;
    for (; i + 128 <= count; i += 128) {
        __m128i v[8];
        for (int r = 0; r < 8; ++r)
            v[r] = transpose8x8_x2(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i + 16 * r)));
        for (int round = 0; round < 4; ++round) interleave_round<8>(v);
        for (int b = 0; b < 8; ++b)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(planes + size_t(b) * stride + i / 8),
                             v[b]);
    }
    row_to_planes_portable(row + i, planes + i / 8, stride, count - i);
}

void planes_to_row(const uint8_t *planes, size_t stride, uint8_t *row, size_t count) {
    size_t i = 0;
    for (; i + 128 <= count; i += 128) {
        __m128i v[8];
        for (int b = 0; b < 8; ++b)
            v[b] = _mm_loadu_si128(
                reinterpret_cast<const __m128i *>(planes + size_t(b) * stride + i / 8));
        for (int round = 0; round < 3; ++round) interleave_round<8>(v);
        for (int r = 0; r < 8; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(row + i + 16 * r), transpose8x8_x2(v[r]));
    }
    planes_to_row_portable(planes + i / 8, stride, row + i, count - i);
}

#else

void row_to_planes(const uint8_t *row, uint8_t *planes, size_t stride, size_t count) {
    row_to_planes_portable(row, planes, stride, count);
}

void planes_to_row(const uint8_t *planes, size_t stride, uint8_t *row, size_t count) {
    planes_to_row_portable(planes, stride, row, count);
}

#endif

// Items per block: a table of about 16 KiB, and a whole number of the
// vector path's 128 items.
constexpr size_t bit_block_bytes = 16384;

size_t bit_block_items(size_t k) {
    const size_t items = (bit_block_bytes / k) & ~size_t{127};
    return items ? items : 128;
}

// The table of one block (k rows of its items), kept per thread.
thread_local scratch_buffer bit_table_scratch;

// Bit-shuffles src[0..n) by item size k >= 1 into dst (which must not
// overlap). table holds k * bit_block_items(k) bytes (none is used when
// k = 1: the one row is the data itself).
void shuffle_bits(const uint8_t *src, uint8_t *dst, size_t n, size_t k, uint8_t *table) {
    const size_t m8 = n / k & ~size_t{7};
    const size_t stride = m8 / 8;  // bytes per plane
    const size_t block = bit_block_items(k);
    for (size_t i0 = 0; i0 < m8; i0 += block) {
        const size_t items = m8 - i0 < block ? m8 - i0 : block;
        const uint8_t *rows = src + i0;
        if (k > 1) {
            shuffle_bytes(src + i0 * k, table, items * k, k);
            rows = table;
        }
        for (size_t j = 0; j < k; ++j)
            row_to_planes(rows + j * items, dst + 8 * j * stride + i0 / 8, stride, items);
    }
    std::memcpy(dst + m8 * k, src + m8 * k, n - m8 * k);
}

// The reverse of shuffle_bits.
void unshuffle_bits(const uint8_t *src, uint8_t *dst, size_t n, size_t k, uint8_t *table) {
    const size_t m8 = n / k & ~size_t{7};
    const size_t stride = m8 / 8;
    const size_t block = bit_block_items(k);
    for (size_t i0 = 0; i0 < m8; i0 += block) {
        const size_t items = m8 - i0 < block ? m8 - i0 : block;
        uint8_t *rows = k > 1 ? table : dst + i0;
        for (size_t j = 0; j < k; ++j)
            planes_to_row(src + 8 * j * stride + i0 / 8, stride, rows + j * items, items);
        if (k > 1) unshuffle_bytes(table, dst + i0 * k, items * k, k);
    }
    std::memcpy(dst + m8 * k, src + m8 * k, n - m8 * k);
}

// --- encoding -------------------------------------------------------------------

// A preset dictionary for a chunk's stream (len 0: none), and the identifier
// the chunk names it by.
struct chunk_dictionary {
    const uint8_t *data = nullptr;
    uint64_t len = 0;
    uint32_t id = 0;
};

// How a chunk's payload is laid out: the item size, and the byte or the bit
// shuffle by it (the byte shuffle by 1 is no shuffle).
struct chunk_shuffle {
    size_t k = 1;
    uint8_t kind = shuffle_kind_byte;
};

// What a trial may choose from: the byte shuffle by k where k > 1, and the
// bit shuffle by k where `bits`.
struct shuffle_options {
    size_t k = 1;
    bool bits = false;
};

// The bare stream of src[0..n) at out (which holds rux_output_bound(n)
// bytes) behind dict[0..dict_len), none when dict_len is 0: the fast encoder,
// or the best encoder tuned as for level 9. Returns the stream's length.
uint64_t encode_stream(const uint8_t *dict, uint64_t dict_len, bool fast, const uint8_t *src,
                       uint64_t n, uint8_t *out, void *work) {
    uint64_t produced = rux_output_bound(n);
    if (dict_len && fast)
        rux_encode_fast_dict(dict, dict_len, src, n, out, &produced, work);
    else if (dict_len)
        rux_encode_best_dict(dict, dict_len, src, n, out, &produced, work, RUX_BEST_LAZY_STEPS,
                             RUX_BEST_CHAIN_CUT_LEN, RUX_BEST_LAZY_LEN_LIMIT, RUX_BEST_CHAIN_LIMIT,
                             RUX_BEST_FLAGS);
    else if (fast)
        rux_encode_fast(src, n, out, &produced, work);
    else
        rux_encode_best(src, n, out, &produced, work, RUX_BEST_LAZY_STEPS, RUX_BEST_CHAIN_CUT_LEN,
                        RUX_BEST_LAZY_LEN_LIMIT, RUX_BEST_CHAIN_LIMIT, RUX_BEST_FLAGS);
    return produced;
}

// Encodes src[0..n) as one frame at dst (which holds frame_header_size +
// rux_output_bound(n) bytes), behind the dictionary if it has one; returns
// the frame's length.
uint64_t encode_frame(const uint8_t *src, uint64_t n, uint8_t *dst, bool fast, void *work,
                      const chunk_dictionary &dict) {
    const uint64_t produced =
        encode_stream(dict.data, dict.len, fast, src, n, dst + frame_header_size, work);
    dst[0] = fast ? method_fast : method_best;
    store_be32(dst + 1, uint32_t(n));
    return frame_header_size + produced;
}

// The bytes of a table for the bit shuffle of n bytes by k.
size_t bit_table_size(size_t n, size_t k) {
    if (k == 1) return 0;
    const size_t table = k * bit_block_items(k);
    return table < n ? table : n;
}

// src[0..n) laid out by s into dst (n bytes, not overlapping src).
void apply_shuffle(const uint8_t *src, uint8_t *dst, size_t n, chunk_shuffle s, uint8_t *table) {
    if (s.kind == shuffle_kind_bit)
        shuffle_bits(src, dst, n, s.k, table);
    else if (s.k > 1)
        shuffle_bytes(src, dst, n, s.k);
    else
        std::memcpy(dst, src, n);
}

// Whether the trial may try the byte and the bit shuffle on n bytes.
bool byte_shuffle_fits(size_t n, size_t k) { return k > 1 && n / 2 >= k; }
bool bit_shuffle_fits(size_t n, shuffle_options o) { return o.bits && n / o.k >= 8; }

// The trial that decides how a chunk is shuffled. A chunk of at most
// trial_pieces * trial_piece bytes is encoded every way by its own encoder,
// and the smallest frame is kept. Of a larger chunk, pieces spread evenly
// over it are encoded by the fast encoder every way, and the way that makes
// them smallest is taken (the pieces without the chunk's dictionary: the
// choice is the shuffle's, and the fast encoder's seeding would cost more
// than the pieces). Ties go to the byte shuffle over no shuffle, and the bit
// shuffle is taken only where it is smaller than both.
constexpr size_t trial_pieces = 4;
constexpr size_t trial_piece = 16384;

constexpr bool tried_whole(size_t n) { return n <= trial_pieces * trial_piece; }

// The shuffle whose trial pieces of src[0..n) come out smallest. scratch
// holds n bytes, out rux_output_bound(n) bytes; both are overwritten.
chunk_shuffle choose_by_pieces(const uint8_t *src, size_t n, shuffle_options o, uint8_t *scratch,
                               uint8_t *out, void *work, uint8_t *table) {
    const size_t k = o.k;
    const size_t items = n / k;
    size_t piece_items = trial_piece / k;
    if (piece_items < 16) piece_items = 16;
    size_t pieces = trial_pieces;
    if (items <= pieces * piece_items) {
        pieces = 1;
        piece_items = items;
    }
    const size_t stride = items / pieces;  // items between the starts of two pieces
    const bool try_bytes = byte_shuffle_fits(n, k), try_bits = bit_shuffle_fits(n, o);
    uint64_t plain = 0, bytes = 0, bits = 0;
    for (size_t p = 0; p < pieces; ++p) {
        const uint8_t *piece = src + p * stride * k;
        const size_t len = piece_items * k;
        uint64_t produced = rux_output_bound(len);
        rux_encode_fast(piece, len, out, &produced, work);
        plain += produced;
        if (try_bytes) {
            shuffle_bytes(piece, scratch, len, k);
            produced = rux_output_bound(len);
            rux_encode_fast(scratch, len, out, &produced, work);
            bytes += produced;
        }
        if (try_bits) {
            shuffle_bits(piece, scratch, len, k, table);
            produced = rux_output_bound(len);
            rux_encode_fast(scratch, len, out, &produced, work);
            bits += produced;
        }
    }
    chunk_shuffle best;
    uint64_t best_size = plain;
    if (try_bytes && bytes <= plain) {
        best.k = k;
        best_size = bytes;
    }
    if (try_bits && bits < best_size) best = {k, shuffle_kind_bit};
    return best;
}

// Writes the chunk of src[0..n) at out: header, frame, check. With choose,
// the payload is shuffled as the trial decides among the options; without,
// byte-shuffled by o.k, or bit-shuffled by it where o.bits. scratch holds n
// bytes, and a chunk tried whole needs frame_header_size +
// rux_output_bound(n) more; table holds bit_table_size(n, o.k) bytes. out
// holds chunk_header_ext_size + frame_header_size + rux_output_bound(n) +
// check_size bytes. Returns the chunk's length.
size_t write_chunk(const uint8_t *src, size_t n, shuffle_options o, bool choose, bool fast,
                   const chunk_dictionary &dict, uint8_t *scratch, uint8_t *out, void *work,
                   uint8_t *table) {
    // Until the shuffle is chosen the frame goes where the longer header
    // would end if this chunk may need it; it moves up if not.
    const bool may_extend = o.bits || dict.id;
    uint8_t *frame = out + (may_extend ? chunk_header_ext_size : chunk_header_size);
    uint64_t frame_len = 0;
    chunk_shuffle s;
    if (choose && tried_whole(n) && (byte_shuffle_fits(n, o.k) || bit_shuffle_fits(n, o))) {
        frame_len = encode_frame(src, n, frame, fast, work, dict);
        uint8_t *other = scratch + n;
        for (const chunk_shuffle candidate :
             {chunk_shuffle{o.k, shuffle_kind_byte}, chunk_shuffle{o.k, shuffle_kind_bit}}) {
            const bool bit = candidate.kind == shuffle_kind_bit;
            if (bit ? !bit_shuffle_fits(n, o) : !byte_shuffle_fits(n, o.k)) continue;
            apply_shuffle(src, scratch, n, candidate, table);
            const uint64_t other_len = encode_frame(scratch, n, other, fast, work, dict);
            if (bit ? other_len < frame_len : other_len <= frame_len) {
                std::memcpy(frame, other, size_t(other_len));
                frame_len = other_len;
                s = candidate;
            }
        }
    } else {
        if (choose) {
            // The trial's frames go where the chunk's frame will be written.
            if (byte_shuffle_fits(n, o.k) || bit_shuffle_fits(n, o))
                s = choose_by_pieces(src, n, o, scratch, frame, work, table);
        } else if (o.bits) {
            s = {o.k, shuffle_kind_bit};
        } else if (byte_shuffle_fits(n, o.k)) {
            s.k = o.k;
        }
        const uint8_t *payload = src;
        if (s.k > 1 || s.kind == shuffle_kind_bit) {
            apply_shuffle(src, scratch, n, s, table);
            payload = scratch;
        }
        frame_len = encode_frame(payload, n, frame, fast, work, dict);
    }
    const bool extended = s.kind == shuffle_kind_bit || dict.id;
    size_t header = chunk_header_size;
    if (extended) {
        header = chunk_header_ext_size;
        out[6] = s.kind;
        store_le32(out + 7, dict.id);
    } else if (may_extend) {
        std::memmove(out + chunk_header_size, frame, size_t(frame_len));
    }
    out[0] = chunk_tag;
    out[1] = extended ? chunk_version_ext : chunk_version;
    store_le32(out + 2, uint32_t(s.k));
    const size_t body = header + size_t(frame_len);
    store_le32(out + body, rux_checksum_crc32(0, out, body));
    return body + check_size;
}

// encode(data, level, itemsize, choose[, bits, dictionary, dictionary_id])
// -> bytes: the checked chunk of data's bytes, byte-shuffled by itemsize (1:
// not shuffled), or with bits true bit-shuffled by it; with choose true,
// shuffled only as the trial finds that it helps, the bit shuffle only
// where bits is true. With a dictionary (bytes, and its nonzero
// identifier), the frame's stream is compressed behind it.
PyObject *codec_encode(PyObject *, PyObject *args) {
    PyObject *obj = nullptr, *dict_obj = Py_None;
    int level = 1;
    Py_ssize_t itemsize = 1;
    int choose = 0, bits = 0;
    unsigned long long dict_id = 0;
    if (!PyArg_ParseTuple(args, "Oinp|pOK", &obj, &level, &itemsize, &choose, &bits, &dict_obj,
                          &dict_id))
        return nullptr;
    if (level < 1 || level > 9) {
        PyErr_Format(PyExc_ValueError, "level must be between 1 and 9, not %d", level);
        return nullptr;
    }
    if (itemsize < 1) {
        PyErr_Format(PyExc_ValueError, "item size must be at least 1, not %zd", itemsize);
        return nullptr;
    }
    chunk_dictionary dict;
    if (dict_obj != Py_None) {
        if (!PyBytes_Check(dict_obj) || dict_id == 0 || dict_id > 0xFFFFFFFFull) {
            PyErr_SetString(PyExc_TypeError,
                            "a dictionary is bytes with a nonzero 32-bit identifier");
            return nullptr;
        }
        // A bytes object cannot change while the call holds the argument tuple.
        dict = {reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(dict_obj)),
                uint64_t(PyBytes_GET_SIZE(dict_obj)), uint32_t(dict_id)};
    }

    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *result = nullptr;
    const size_t n = size_t(view.len);
    const uint8_t *src = static_cast<const uint8_t *>(view.buf);
    shuffle_options o{size_t(itemsize), bits != 0};
    const bool fast = level == 1;
    const uint64_t bound = rux_output_bound(n);
    uint8_t *out = nullptr, *scratch = nullptr, *table = nullptr;
    void *work = nullptr;
    const size_t total = chunk_header_ext_size + frame_header_size + size_t(bound) + check_size;
    size_t chunk_len = 0;
    bool direct = false, shuffles = false;

    if (n > max_data_length) {
        PyErr_Format(PyExc_ValueError, "a rux codec chunk holds at most %llu bytes, not %zd",
                     static_cast<unsigned long long>(max_data_length), view.len);
        goto done;
    }
    if (o.k > 1 && n / 2 < o.k && !o.bits) o.k = 1;
    shuffles = o.k > 1 || o.bits;
    // A chunk is encoded into the thread's scratch and copied into a result
    // of its own size: an allocation of the bound, the most a chunk can
    // need, would be larger than any block the allocator has had back and so
    // come from fresh pages on every call. But where this thread's last chunk
    // hardly compressed, the copy would be as large as the chunk and its
    // pages as fresh: such chunks are encoded straight into a result of the
    // bound, which is then shrunk.
    direct = last_chunk_incompressible;
    if (direct) {
        result = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(total));
        if (!result) goto done;
        out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result));
    }
    // No Python code runs from here until the end (bytes objects are not
    // tracked by the collector, so creating one runs none): the scratch
    // stays put.
    work = work_scratch.get(RUX_BEST_WORK_SIZE);
    if (!direct) out = output_scratch.get(total);
    if (shuffles)
        scratch = shuffle_scratch.get(
            choose && tried_whole(n) ? n + frame_header_size + size_t(bound) : n);
    if (o.bits) table = bit_table_scratch.get(bit_table_size(n, o.k));
    if (!work || !out || (shuffles && !scratch) || (o.bits && !table)) {
        PyErr_NoMemory();
        Py_CLEAR(result);
        goto done;
    }
    if (n >= release_threshold) {
        PyThreadState *ts = PyEval_SaveThread();
        chunk_len = write_chunk(src, n, o, choose, fast, dict, scratch, out, work, table);
        PyEval_RestoreThread(ts);
    } else {
        chunk_len = write_chunk(src, n, o, choose, fast, dict, scratch, out, work, table);
    }
    last_chunk_incompressible = n >= release_threshold && chunk_len > n - n / 8;
    if (direct) {
        if (_PyBytes_Resize(&result, Py_ssize_t(chunk_len)) < 0)
            result = nullptr;  // _PyBytes_Resize has dropped the object and set the error
    } else {
        result =
            PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), Py_ssize_t(chunk_len));
    }
    shuffle_scratch.trim();
    output_scratch.trim();
    bit_table_scratch.trim();
done:
    PyBuffer_Release(&view);
    return result;
}

// --- decoding -------------------------------------------------------------------

constexpr char header_error[] = "Header error - invalid compressed data";

// The frame header test of rux.decompress: a method byte, a length with bit
// 31 clear, and no more stream than the encoders can make for that length.
bool frame_header_valid(const uint8_t *frame, size_t n, uint32_t *length) {
    if (n < frame_header_size + 3) return false;
    if (frame[0] != method_fast && frame[0] != method_best) return false;
    const uint32_t decoded = load_be32(frame + 1);
    if (decoded & 0x80000000u) return false;
    if (uint64_t(n - frame_header_size) > rux_output_bound(decoded)) return false;
    *length = decoded;
    return true;
}

// decode(chunk, out[, dictionary, dictionary_id]) -> bytes or out: the
// bytes of a checked chunk or a bare frame, written into out (a writable
// buffer of exactly their length) or, with out None, into a fresh bytes
// object. A checked chunk is verified before anything is written. A chunk
// compressed behind a dictionary decodes only with that dictionary (bytes,
// and the identifier the chunk names); one compressed without decodes
// whatever dictionary is given.
PyObject *codec_decode(PyObject *, PyObject *args) {
    PyObject *obj = nullptr, *out_obj = nullptr, *dict_obj = Py_None;
    unsigned long long dict_id = 0;
    if (!PyArg_ParseTuple(args, "OO|OK", &obj, &out_obj, &dict_obj, &dict_id)) return nullptr;
    if (dict_obj != Py_None && !PyBytes_Check(dict_obj)) {
        PyErr_SetString(PyExc_TypeError, "a dictionary is bytes or None");
        return nullptr;
    }

    Py_buffer chunk, target;
    target.obj = nullptr;
    if (PyObject_GetBuffer(obj, &chunk, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *result = nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(chunk.buf);
    const size_t n = size_t(chunk.len);
    const uint8_t *frame = p;
    size_t frame_len = n;
    size_t k = 1;
    uint8_t kind = shuffle_kind_byte;
    chunk_dictionary dict;
    uint32_t length = 0;
    uint8_t *dst = nullptr, *scratch = nullptr, *table = nullptr;
    bool shuffled = false;
    rux_status status = status_ok;
    uint64_t produced = 0;

    if (!(n > 0 && (p[0] == method_fast || p[0] == method_best))) {
        const bool extended = n > 1 && p[1] == chunk_version_ext;
        const size_t header = extended ? chunk_header_ext_size : chunk_header_size;
        if (n < header + check_size || p[0] != chunk_tag || (p[1] != chunk_version && !extended)) {
            PyErr_SetString(codec_error, "not a rux codec chunk");
            goto done;
        }
        const size_t body = n - check_size;
        uint32_t check;
        if (n >= release_threshold) {
            PyThreadState *ts = PyEval_SaveThread();
            check = rux_checksum_crc32(0, p, body);
            PyEval_RestoreThread(ts);
        } else {
            check = rux_checksum_crc32(0, p, body);
        }
        if (check != load_le32(p + body)) {
            PyErr_SetString(codec_error, "rux codec chunk is damaged: check mismatch");
            goto done;
        }
        k = load_le32(p + 2);
        if (k == 0) {
            PyErr_SetString(codec_error, "rux codec chunk has item size 0");
            goto done;
        }
        if (extended) {
            kind = p[6];
            if (kind != shuffle_kind_byte && kind != shuffle_kind_bit) {
                PyErr_Format(codec_error, "rux codec chunk has an unknown shuffle %d", int(kind));
                goto done;
            }
            const uint32_t named = load_le32(p + 7);
            if (named && (dict_obj == Py_None || named != dict_id)) {
                char named_hex[16], own_hex[16];
                std::snprintf(named_hex, sizeof named_hex, "0x%08lX",
                              static_cast<unsigned long>(named));
                std::snprintf(own_hex, sizeof own_hex, "0x%08llX", dict_id & 0xFFFFFFFFull);
                if (dict_obj == Py_None)
                    PyErr_Format(codec_error,
                                 "rux codec chunk was compressed with dictionary %s, and this "
                                 "codec has none",
                                 named_hex);
                else
                    PyErr_Format(codec_error,
                                 "rux codec chunk was compressed with dictionary %s, not with "
                                 "this codec's (%s)",
                                 named_hex, own_hex);
                goto done;
            }
            if (named)
                dict = {reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(dict_obj)),
                        uint64_t(PyBytes_GET_SIZE(dict_obj)), named};
        }
        frame = p + header;
        frame_len = body - header;
    }
    if (!frame_header_valid(frame, frame_len, &length)) {
        PyErr_SetString(codec_error, header_error);
        goto done;
    }
    if (out_obj != Py_None) {
        if (PyObject_GetBuffer(out_obj, &target, PyBUF_WRITABLE) < 0) {
            target.obj = nullptr;
            goto done;
        }
        if (size_t(target.len) != length) {
            PyErr_Format(PyExc_ValueError, "out holds %zd bytes, the chunk %lu", target.len,
                         static_cast<unsigned long>(length));
            goto done;
        }
        dst = static_cast<uint8_t *>(target.buf);
    } else {
        result = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length));
        if (!result) goto done;
        dst = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result));
    }
    shuffled = kind == shuffle_kind_bit ? length / k >= 8 : k > 1 && length / 2 >= k;
    // No Python code runs from here to the end: the scratch stays put.
    if (shuffled && !(scratch = shuffle_scratch.get(length))) {
        PyErr_NoMemory();
        Py_CLEAR(result);
        goto done;
    }
    if (shuffled && kind == shuffle_kind_bit &&
        !(table = bit_table_scratch.get(bit_table_size(length, k)))) {
        PyErr_NoMemory();
        Py_CLEAR(result);
        goto done;
    }
    {
        const bool unlocked = length >= release_threshold;
        PyThreadState *ts = unlocked ? PyEval_SaveThread() : nullptr;
        // dst (out, or the fresh result) is the call's own for the whole of
        // its length, so the decoder may use all of it as scratch space.
        uint8_t *decoded = shuffled ? scratch : dst;
        produced = length;
        const uint8_t *stream = frame + frame_header_size;
        const size_t stream_len = frame_len - frame_header_size;
        if (dict.id)
            status =
                rux_decode_whole_dict(dict.data, dict.len, stream, stream_len, decoded, &produced);
        else
            status = rux_decode_whole(stream, stream_len, decoded, &produced);
        if (status == status_ok && produced == length && shuffled) {
            if (kind == shuffle_kind_bit)
                unshuffle_bits(scratch, dst, length, k, table);
            else
                unshuffle_bytes(scratch, dst, length, k);
        }
        if (unlocked) PyEval_RestoreThread(ts);
    }
    shuffle_scratch.trim();
    bit_table_scratch.trim();
    if (status != status_ok || produced != length) {
        PyErr_Format(codec_error, "Compressed data violation %i",
                     status != status_ok ? int(status) : 0);
        Py_CLEAR(result);
        goto done;
    }
    if (!result) result = Py_NewRef(out_obj);
done:
    if (target.obj) PyBuffer_Release(&target);
    PyBuffer_Release(&chunk);
    return result;
}

// frame_into(frame, out) -> int: a bare frame (as rux.compress makes it,
// header and all) decoded into out, a writable buffer of exactly its decoded
// length, and the CRC-32 of what was written. Decoding and checking are one
// call without the lock, while the bytes are still in the cache; the readers
// of containers decode chunk after chunk into buffers they reuse. A frame that
// rux.decompress would refuse is refused with its message.
PyObject *codec_frame_into(PyObject *, PyObject *args) {
    PyObject *obj = nullptr, *out_obj = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &obj, &out_obj)) return nullptr;

    Py_buffer frame, target;
    if (PyObject_GetBuffer(obj, &frame, PyBUF_SIMPLE) < 0) return nullptr;
    if (PyObject_GetBuffer(out_obj, &target, PyBUF_WRITABLE) < 0) {
        PyBuffer_Release(&frame);
        return nullptr;
    }
    PyObject *result = nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(frame.buf);
    const size_t n = size_t(frame.len);
    uint8_t *dst = static_cast<uint8_t *>(target.buf);
    uint32_t length = 0;
    if (!frame_header_valid(p, n, &length)) {
        PyErr_SetString(codec_error, header_error);
    } else if (size_t(target.len) != length) {
        PyErr_Format(PyExc_ValueError, "out holds %zd bytes, the frame %lu", target.len,
                     static_cast<unsigned long>(length));
    } else {
        const bool unlocked = length >= release_threshold;
        PyThreadState *ts = unlocked ? PyEval_SaveThread() : nullptr;
        uint64_t produced = length;
        const rux_status status =
            rux_decode_whole(p + frame_header_size, n - frame_header_size, dst, &produced);
        const bool ok = status == status_ok && produced == length;
        const uint32_t check = ok ? rux_checksum_crc32(0, dst, length) : 0;
        if (unlocked) PyEval_RestoreThread(ts);
        if (ok)
            result = PyLong_FromUnsignedLong(check);
        else
            PyErr_Format(codec_error, "Compressed data violation %i",
                         status != status_ok ? int(status) : 0);
    }
    PyBuffer_Release(&target);
    PyBuffer_Release(&frame);
    return result;
}

// --- records behind a preset dictionary ------------------------------------------
//
// Bare streams whose matches may reach back into a dictionary both sides hold
// (ruxfile.Dictionary frames them). The dictionary is a bytes object, which
// cannot change while the call holds the argument tuple; the data is a
// buffer pinned by PyObject_GetBuffer; so both stay put without the lock.

// dict_compress(dictionary, data, level) -> bytes: the bare stream of data's
// bytes behind dictionary, by the fast encoder at level 1 and the best
// encoder, tuned as for level 9, at every other level.
PyObject *codec_dict_compress(PyObject *, PyObject *args) {
    PyObject *dict_obj = nullptr, *obj = nullptr;
    int level = 1;
    if (!PyArg_ParseTuple(args, "SOi", &dict_obj, &obj, &level)) return nullptr;
    if (level < 1 || level > 9) {
        PyErr_Format(PyExc_ValueError, "level must be between 1 and 9, not %d", level);
        return nullptr;
    }

    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *result = nullptr;
    const uint8_t *dict = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(dict_obj));
    const uint64_t dict_len = uint64_t(PyBytes_GET_SIZE(dict_obj));
    const uint8_t *src = static_cast<const uint8_t *>(view.buf);
    const uint64_t n = uint64_t(view.len);
    const uint64_t bound = rux_output_bound(n);
    uint64_t produced = 0;
    uint8_t *out = nullptr;
    void *work = nullptr;
    bool unlocked = false;
    PyThreadState *ts = nullptr;

    if (bound > uint64_t(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        goto done;
    }
    // No Python code runs from here until the result is made: the scratch
    // stays put.
    work = work_scratch.get(RUX_BEST_WORK_SIZE);
    out = output_scratch.get(size_t(bound));
    if (!work || !out) {
        PyErr_NoMemory();
        goto done;
    }
    unlocked = n >= release_threshold;
    ts = unlocked ? PyEval_SaveThread() : nullptr;
    produced = encode_stream(dict, dict_len, level == 1, src, n, out, work);
    if (unlocked) PyEval_RestoreThread(ts);
    result = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), Py_ssize_t(produced));
    output_scratch.trim();
done:
    PyBuffer_Release(&view);
    return result;
}

// dict_decompress(dictionary, stream, length) -> bytes: the length bytes that
// the bare stream decodes to behind dictionary. A stream that fails, or that
// decodes to any other length, raises ValueError naming the status (0 for a
// wrong length).
PyObject *codec_dict_decompress(PyObject *, PyObject *args) {
    PyObject *dict_obj = nullptr, *obj = nullptr;
    Py_ssize_t length = 0;
    if (!PyArg_ParseTuple(args, "SOn", &dict_obj, &obj, &length)) return nullptr;
    if (length < 0) {
        PyErr_Format(PyExc_ValueError, "length must not be negative, not %zd", length);
        return nullptr;
    }

    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *result = nullptr;
    const uint8_t *dict = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(dict_obj));
    const uint64_t dict_len = uint64_t(PyBytes_GET_SIZE(dict_obj));
    const uint8_t *src = static_cast<const uint8_t *>(view.buf);
    const uint64_t n = uint64_t(view.len);
    uint64_t produced = uint64_t(length);
    rux_status status = status_ok;
    uint8_t *dst = nullptr;
    bool unlocked = false;
    PyThreadState *ts = nullptr;

    result = PyBytes_FromStringAndSize(nullptr, length);
    if (!result) goto done;
    dst = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result));
    // The fresh result is the call's own for the whole of its length, so
    // the decoder may write scratch bytes anywhere in it.
    unlocked = uint64_t(length) >= release_threshold;
    ts = unlocked ? PyEval_SaveThread() : nullptr;
    status = rux_decode_whole_dict(dict, dict_len, src, n, dst, &produced);
    if (unlocked) PyEval_RestoreThread(ts);
    if (status != status_ok || produced != uint64_t(length)) {
        PyErr_Format(PyExc_ValueError, "Compressed data violation %i",
                     status != status_ok ? int(status) : 0);
        Py_CLEAR(result);
        goto done;
    }
done:
    PyBuffer_Release(&view);
    return result;
}

// --- record frames behind a prepared dictionary ---------------------------------
//
// _codec.PreparedDictionary(data): a dictionary's kept bytes (the last
// 49151 of data, as many as a match can reach), their identifier, and the
// fast encoder's table seeded from them once (rux_fast_dict_prepare), so that
// compress() and decompress() do the whole record frame in one call each;
// ruxfile.Dictionary is this type with its trainer and comparisons added.
// The object never changes after it is made: its bytes and table may be read
// by several threads at once, the lock released.
//
// The record frame (docs/format.md, "Record frames with a dictionary"):
//   kind    1 byte   0xD1: a bare stream behind the dictionary; 0xD0: stored
//   id      4 bytes  the dictionary's identifier, big-endian
//   length  varint   the record's length, 7 bits a byte, low group first
//   body             the stream, or the record when its stream is not smaller
//   check   4 bytes  CRC-32 of the frame's bytes before it, continued over
//                    the record, big-endian
// Damaged frames raise the class's `_error` (ruxfile.Error for
// ruxfile.Dictionary; ValueError when the class has none).

constexpr uint8_t record_kind_stream = 0xD1;
constexpr uint8_t record_kind_stored = 0xD0;
constexpr uint64_t record_dict_max = RUX_FAR_MAX_DISTANCE;
constexpr size_t record_varint_max = 10;  // a 64-bit length
constexpr size_t record_head_min = 1 + 4 + 1;
// No instruction yields more than 255 output bytes per stream byte (a length
// extension), so a stream of n bytes never decodes to more than 255 * n.
constexpr uint64_t record_max_expansion = 255;

struct record_dict_object {
    PyObject_HEAD PyObject *data;  // bytes: the kept dictionary bytes
    PyObject *error;               // the exception class of damaged frames
    uint32_t id;                   // CRC-32 of data, 1 where that is 0
    rux_fast_dict prepared;
};

PyObject *record_dict_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *keywords[] = {"data", nullptr};
    PyObject *obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:Dictionary", const_cast<char **>(keywords),
                                     &obj))
        return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *data = nullptr;
    const uint64_t n = uint64_t(view.len);
    const uint64_t keep = n < record_dict_max ? n : record_dict_max;
    if (PyBytes_CheckExact(obj) && keep == n) {
        Py_INCREF(obj);
        data = obj;
    } else {
        data = PyBytes_FromStringAndSize(static_cast<const char *>(view.buf) + (n - keep),
                                         Py_ssize_t(keep));
    }
    PyBuffer_Release(&view);
    if (!data) return nullptr;
    PyObject *error = PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "_error");
    if (!error) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(data);
            return nullptr;
        }
        PyErr_Clear();
        Py_INCREF(PyExc_ValueError);
        error = PyExc_ValueError;
    }
    auto *self = reinterpret_cast<record_dict_object *>(type->tp_alloc(type, 0));
    if (!self) {
        Py_DECREF(data);
        Py_DECREF(error);
        return nullptr;
    }
    self->data = data;
    self->error = error;
    const auto *bytes = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(data));
    const uint32_t crc = keep ? rux_checksum_crc32(0, bytes, keep) : 0;
    self->id = crc ? crc : 1;
    rux_fast_dict_prepare(&self->prepared, bytes, keep);
    return reinterpret_cast<PyObject *>(self);
}

// The type is a heap type: each instance holds a reference to its type
// (the subclass's, for a subclass), given back here.
void record_dict_dealloc(PyObject *obj) {
    auto *self = reinterpret_cast<record_dict_object *>(obj);
    PyTypeObject *type = Py_TYPE(obj);
    Py_XDECREF(self->data);
    Py_XDECREF(self->error);
    type->tp_free(obj);
    Py_DECREF(type);
}

// CRC-32 of data[0..n) continuing value; n may be 0 with any data.
uint32_t record_crc(uint32_t value, const uint8_t *data, uint64_t n) {
    return n ? rux_checksum_crc32(value, data, n) : value;
}

// Reads the level argument as Dictionary.compress always has: an int (not a
// bool) from 1 to 9. Returns 0 with an exception set otherwise.
int record_level(PyObject *obj) {
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "level must be an int, not %.200s", Py_TYPE(obj)->tp_name);
        return 0;
    }
    int overflow = 0;
    const long level = PyLong_AsLongAndOverflow(obj, &overflow);
    if (level == -1 && PyErr_Occurred()) return 0;
    if (overflow || level < 1 || level > 9) {
        PyErr_Format(PyExc_ValueError, "level must be between 1 and 9, not %R", obj);
        return 0;
    }
    return int(level);
}

// compress(record, level=1) -> bytes: the record frame of record (bytes-like)
// behind the dictionary; level 1 is the fast encoder from the prepared table,
// every other level the best encoder tuned as for level 9.
PyObject *record_dict_compress(PyObject *obj, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    auto *self = reinterpret_cast<record_dict_object *>(obj);
    PyObject *record = nargs > 0 ? args[0] : nullptr;
    PyObject *level_obj = nargs > 1 ? args[1] : nullptr;
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "compress() takes at most 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        PyObject **slot = nullptr;
        if (PyUnicode_CompareWithASCIIString(name, "record") == 0)
            slot = &record;
        else if (PyUnicode_CompareWithASCIIString(name, "level") == 0)
            slot = &level_obj;
        if (!slot) {
            PyErr_Format(PyExc_TypeError, "compress() got an unexpected keyword argument '%U'",
                         name);
            return nullptr;
        }
        if (*slot) {
            PyErr_Format(PyExc_TypeError, "compress() got multiple values for argument '%U'", name);
            return nullptr;
        }
        *slot = args[nargs + i];
    }
    if (!record) {
        PyErr_SetString(PyExc_TypeError, "compress() missing required argument 'record'");
        return nullptr;
    }
    const int level = level_obj ? record_level(level_obj) : 1;
    if (level == 0) return nullptr;

    Py_buffer view;
    if (PyObject_GetBuffer(record, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *result = nullptr;
    const auto *src = static_cast<const uint8_t *>(view.buf);
    const uint64_t n = uint64_t(view.len);
    const uint64_t bound = rux_output_bound(n);
    uint8_t head[1 + 4 + record_varint_max];
    size_t head_len = 5;
    for (uint64_t v = n;; v >>= 7) {
        if (v < 0x80) {
            head[head_len++] = uint8_t(v);
            break;
        }
        head[head_len++] = uint8_t((v & 0x7F) | 0x80);
    }
    store_be32(head + 1, self->id);
    uint64_t produced = 0;
    uint8_t *out = nullptr;
    void *work = nullptr;
    const uint8_t *body = nullptr;
    uint64_t body_len = 0;
    uint8_t *frame = nullptr;
    uint32_t check = 0;
    bool unlocked = false;
    PyThreadState *ts = nullptr;

    if (bound > uint64_t(PY_SSIZE_T_MAX) - sizeof head - check_size) {
        PyErr_NoMemory();
        goto done;
    }
    // No Python code runs from here until the result is made: the scratch
    // stays put.
    work = work_scratch.get(level == 1 ? size_t{RUX_FAST_WORK_NEEDED} : size_t{RUX_BEST_WORK_SIZE});
    out = output_scratch.get(size_t(bound));
    if (!work || !out) {
        PyErr_NoMemory();
        goto done;
    }
    unlocked = n >= release_threshold;
    ts = unlocked ? PyEval_SaveThread() : nullptr;
    if (level == 1)
        rux_encode_fast_prepared(&self->prepared, src, n, out, &produced, work);
    else
        produced =
            encode_stream(self->prepared.dict, self->prepared.reach, false, src, n, out, work);
    if (unlocked) PyEval_RestoreThread(ts);
    if (produced < n) {
        head[0] = record_kind_stream;
        body = out;
        body_len = produced;
    } else {
        head[0] = record_kind_stored;
        body = src;
        body_len = n;
    }
    result = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(head_len + body_len + check_size));
    if (!result) goto done;
    frame = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result));
    std::memcpy(frame, head, head_len);
    if (body_len) std::memcpy(frame + head_len, body, size_t(body_len));
    check = record_crc(record_crc(0, frame, head_len + body_len), src, n);
    store_be32(frame + head_len + body_len, check);
    output_scratch.trim();
done:
    PyBuffer_Release(&view);
    return result;
}

// decompress(frame) -> bytes: the record of a frame made with this
// dictionary, every check made before the record is returned; the length a
// stream claims is bounded by what its bytes can decode to before anything is
// allocated for it.
PyObject *record_dict_decompress(PyObject *obj, PyObject *arg) {
    auto *self = reinterpret_cast<record_dict_object *>(obj);
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *result = nullptr;
    const auto *buf = static_cast<const uint8_t *>(view.buf);
    const size_t n = size_t(view.len);
    const char *problem = nullptr;
    char message[160];
    size_t pos = 5, end = 0;
    uint64_t length = 0, body_len = 0;
    uint32_t frame_id = 0;
    bool ended = false;
    const uint8_t *content = nullptr;

    if (n < record_head_min + check_size ||
        (buf[0] != record_kind_stream && buf[0] != record_kind_stored)) {
        problem = "not a rux record frame";
        goto fail;
    }
    frame_id = load_be32(buf + 1);
    if (frame_id != self->id) {
        std::snprintf(message, sizeof message,
                      "rux record frame was made with dictionary 0x%08X, not with this one "
                      "(0x%08X)",
                      unsigned(frame_id), unsigned(self->id));
        problem = message;
        goto fail;
    }
    end = n - check_size;
    for (unsigned shift = 0; pos < end && shift <= 63; shift += 7) {
        const uint8_t byte = buf[pos++];
        if (!(byte & 0x80)) {
            if (byte == 0 && shift) {
                problem = "rux record frame is damaged: its length is not in shortest form";
                goto fail;
            }
            // A last group past 64 bits claims more than any frame can hold.
            length = shift == 63 && byte > 1 ? UINT64_MAX : length | uint64_t{byte} << shift;
            ended = true;
            break;
        }
        length |= uint64_t{byte & 0x7Fu} << shift;
    }
    if (!ended) {
        problem = "rux record frame is damaged: its length does not end";
        goto fail;
    }
    body_len = end - pos;
    if (buf[0] == record_kind_stored ? length != body_len
                                     : length > record_max_expansion * body_len) {
        problem = "rux record frame is damaged: its length does not match";
        goto fail;
    }
    if (buf[0] == record_kind_stored) {
        result = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(buf + pos),
                                           Py_ssize_t(body_len));
        if (!result) goto done;
    } else {
        result = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length));
        if (!result) goto done;
        auto *dst = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result));
        uint64_t produced = length;
        // The fresh result is the call's own for the whole of its length, so
        // the decoder may write scratch bytes anywhere in it.
        const bool unlocked = length >= release_threshold;
        PyThreadState *ts = unlocked ? PyEval_SaveThread() : nullptr;
        const rux_status status = rux_decode_whole_dict(self->prepared.dict, self->prepared.reach,
                                                        buf + pos, body_len, dst, &produced);
        if (unlocked) PyEval_RestoreThread(ts);
        if (status != status_ok || produced != length) {
            std::snprintf(message, sizeof message,
                          "rux record frame is damaged: Compressed data violation %i",
                          status != status_ok ? int(status) : 0);
            problem = message;
            Py_CLEAR(result);
            goto fail;
        }
    }
    content = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(result));
    if (record_crc(record_crc(0, buf, end), content, length) != load_be32(buf + end)) {
        problem = "rux record frame is damaged, or made with another dictionary: check mismatch";
        Py_CLEAR(result);
        goto fail;
    }
    goto done;
fail:
    PyErr_SetString(self->error, problem);
done:
    PyBuffer_Release(&view);
    return result;
}

PyObject *record_dict_get_data(PyObject *obj, void *) {
    PyObject *data = reinterpret_cast<record_dict_object *>(obj)->data;
    Py_INCREF(data);
    return data;
}

PyObject *record_dict_get_id(PyObject *obj, void *) {
    return PyLong_FromUnsignedLong(reinterpret_cast<record_dict_object *>(obj)->id);
}

PyMethodDef record_dict_methods[] = {
    {"compress",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(record_dict_compress)),
     METH_FASTCALL | METH_KEYWORDS,
     "compress(record, level=1) -- the record frame of one record (bytes-like) behind this "
     "dictionary: the fast encoder at level 1, the best encoder at levels 2 to 9.\n"},
    {"decompress", record_dict_decompress, METH_O,
     "decompress(frame) -- the record of a record frame made with this dictionary; the class's "
     "_error for a frame that is not one, is damaged, or was made with another dictionary.\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef record_dict_getset[] = {
    {"_data", record_dict_get_data, nullptr, "the kept dictionary bytes", nullptr},
    {"_id", record_dict_get_id, nullptr, "the identifier: CRC-32 of the bytes, 1 for 0", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot record_dict_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(record_dict_dealloc)},
    {Py_tp_doc,
     const_cast<char *>("PreparedDictionary(data) -- a preset dictionary (the last 49151 bytes of "
                        "data) prepared for record frames.")},
    {Py_tp_methods, record_dict_methods},
    {Py_tp_getset, record_dict_getset},
    {Py_tp_new, reinterpret_cast<void *>(record_dict_new)},
    {0, nullptr},
};

PyType_Spec record_dict_spec = {
    "ruxfile._codec.PreparedDictionary",      sizeof(record_dict_object), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, record_dict_slots,
};

// Makes the type and adds it to the module; -1 with an exception set on
// failure.
int add_record_dict_type(PyObject *module) {
    PyObject *type = PyType_FromSpec(&record_dict_spec);
    if (!type) return -1;
    if (PyModule_AddObject(module, "PreparedDictionary", type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

PyMethodDef methods[] = {
    {"encode", codec_encode, METH_VARARGS,
     "encode(data, level, itemsize, choose[, bits, dictionary, dictionary_id]) -- the checked "
     "chunk of data's bytes, shuffled by itemsize (1: not shuffled; bits: the bit shuffle); "
     "with choose true, shuffled only where a trial on pieces of the data finds that it "
     "compresses better; behind the dictionary (bytes) if one is given.\n"},
    {"decode", codec_decode, METH_VARARGS,
     "decode(chunk, out[, dictionary, dictionary_id]) -- the bytes of a checked chunk or a "
     "bare frame, written into out (a writable buffer of exactly their length), or into a new "
     "bytes object if out is None.\n"},
    {"frame_into", codec_frame_into, METH_VARARGS,
     "frame_into(frame, out) -- decode a bare frame into out (a writable buffer of exactly its "
     "decoded length) and return the CRC-32 of the bytes written.\n"},
    {"dict_compress", codec_dict_compress, METH_VARARGS,
     "dict_compress(dictionary, data, level) -- the bare stream of data's bytes behind the "
     "preset dictionary (bytes): the fast encoder at level 1, the best encoder otherwise.\n"},
    {"dict_decompress", codec_dict_decompress, METH_VARARGS,
     "dict_decompress(dictionary, stream, length) -- the length bytes a bare stream decodes to "
     "behind the preset dictionary (bytes); ValueError naming the status otherwise.\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "ruxfile._codec",
    "The compiled work of the rux array codec",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

#if defined(_WIN32)
#define RUX_MODULE_EXPORT
#else
#define RUX_MODULE_EXPORT __attribute__((visibility("default")))
#endif
extern "C" RUX_MODULE_EXPORT PyObject *PyInit__codec(void);

PyMODINIT_FUNC PyInit__codec(void) {
    // The chunks' errors are rux.error, the exception of the module rux,
    // which also runs the library's self-check on import.
    PyObject *module = nullptr;
    PyObject *rux = PyImport_ImportModule("rux");
    if (!rux) return nullptr;
    PyObject *error = PyObject_GetAttrString(rux, "error");
    Py_DECREF(rux);
    if (!error) return nullptr;
    module = PyModule_Create2(&module_def, api_version);
    if (!module || add_record_dict_type(module) < 0) {
        Py_XDECREF(module);
        Py_DECREF(error);
        return nullptr;
    }
    // codec_error keeps its own reference for the life of the process.
    if (!codec_error)
        codec_error = error;
    else
        Py_DECREF(error);
    return module;
}
