/* rux: a byte-oriented LZ77-family compression library.
 *
 * The whole public face of the library. Every routine is a plain function over
 * caller-owned memory: nothing is allocated, no global state is kept, and any
 * number of threads may call the routines at once on distinct buffers.
 *
 * Lengths are unsigned 64-bit counts. Routines that produce output take the
 * produced length through a pointer; the decoder and the optimizer read it as
 * the output capacity on entry and always set it to the produced length on
 * return, failures included.
 *
 * Usable from C and C++ alike.
 */
#ifndef RUX_H
#define RUX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Library version. */
#define RUX_VERSION 0x20A0
#define RUX_VERSION_STRING "2.10"
#define RUX_VERSION_DATE "Mar 01 2017"

/* Status codes. The Python module prints these numbers in its messages, so
 * their values are part of the interface. */
typedef int32_t rux_status;
enum {
    status_ok = 0,
    status_error = -1,              /* the self-check failed */
    status_input_overrun = -4,      /* the stream ends too early */
    status_output_overrun = -5,     /* the output does not fit the capacity */
    status_lookbehind_overrun = -6, /* a match reaches before the first byte */
    status_end_not_found = -7,      /* the optimizer found no end marker */
    status_input_not_consumed = -8  /* bytes follow the end marker */
};

/* Distance limits of the stream format. */
enum {
    RUX_TINY_MAX_DISTANCE = 1024, /* two-byte tiny match */
    RUX_NEAR_MAX_DISTANCE = 2048, /* near match; three-byte tiny: +1 .. +1024 */
    RUX_MID_MAX_DISTANCE = 16384, /* mid match */
    RUX_FAR_MAX_DISTANCE = 49151  /* far match: the largest distance there is */
};

/* Fast (level-1) encoder: the work area the module supplies. */
enum { RUX_FAST_WORK_SIZE = 131072 };

/* Best encoder: work area size and tuning. */
enum {
    RUX_BEST_WORK_SIZE = 458752, /* holds the whole window dictionary */
    flag_nearer_match = 1        /* trade far matches for nearer ones */
};

/* The tuning values that level 9 (every level but 1) uses. */
enum {
    RUX_BEST_LAZY_STEPS = 2,
    RUX_BEST_CHAIN_CUT_LEN = 32,
    RUX_BEST_LAZY_LEN_LIMIT = 128,
    RUX_BEST_CHAIN_LIMIT = 2048,
    RUX_BEST_FLAGS = flag_nearer_match
};

/* Every encoder writes at most rux_output_bound(n) stream bytes for n input
 * bytes; callers must supply that much room. */
static inline uint64_t rux_output_bound(uint64_t n) { return n + n / 16 + 67; }

/* Proves at run time that the library's 16-, 32- and 64-bit loads and stores
 * use little-endian order at unaligned addresses on this processor and that
 * its bit counts are right. Returns status_ok or status_error. */
rux_status rux_self_check(void);

/* Decodes the whole stream src[0..src_len) into dst. *dst_len holds the
 * capacity on entry and the produced length on return. dst must not overlap
 * src. Never reads outside src nor writes outside dst[0..capacity). */
rux_status rux_decode_checked(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                              uint64_t *dst_len);

/* Decodes as rux_decode_checked does, with the same statuses, produced
 * lengths and bytes up to the produced length, for callers that own the whole
 * of dst[0..capacity): it may also write scratch bytes past the produced
 * length within the capacity, which lets it copy in wide pieces. Never reads
 * outside src nor writes outside dst[0..capacity). */
rux_status rux_decode_whole(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t *dst_len);

/* Rewrites a well-formed stream in place into one of the same length that
 * decodes to the same bytes, with some short matches turned into literals.
 * out (capacity *out_len on entry) receives the decoded data; *out_len is the
 * produced length on return. work is ignored (pass NULL). */
rux_status rux_optimize(uint8_t *stream, uint64_t stream_len, uint8_t *out, uint64_t *out_len,
                        void *work);

/* Level-1 encoder. dst must hold rux_output_bound(src_len) bytes; work must
 * hold at least 32768 bytes (only the first 32768 are touched). Always
 * returns status_ok; *dst_len receives the stream length. */
rux_status rux_encode_fast(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t *dst_len,
                           void *work);

/* Best encoder, searching a sliding-window dictionary with hash chains and
 * lazy matching. dst must hold rux_output_bound(src_len) bytes; work must
 * hold RUX_BEST_WORK_SIZE bytes. Always returns status_ok. */
rux_status rux_encode_best(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t *dst_len,
                           void *work, int32_t lazy_steps, uint64_t chain_cut_len,
                           uint64_t lazy_len_limit, uint64_t chain_limit, int32_t flags);

/* Adler-32 (RFC 1950). A null data pointer returns 1; length 0 returns value
 * unchanged. Pass an earlier result as value to continue a checksum. */
uint32_t rux_checksum_adler32(uint32_t value, const uint8_t *data, uint64_t len);

/* CRC-32 (ISO 3309, ITU-T V.42; reflected polynomial 0xEDB88320). A null data
 * pointer returns 0; length 0 returns value unchanged. */
uint32_t rux_checksum_crc32(uint32_t value, const uint8_t *data, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif /* RUX_H */
