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

/* Work areas of the two encoders, in bytes. */
enum {
    RUX_FAST_WORK_NEEDED = 32768, /* rux_encode_fast: its hash table */
    RUX_BEST_WORK_SIZE = 458752   /* rux_encode_best: the whole window dictionary */
};

/* Flags of rux_encode_best. */
enum {
    flag_nearer_match = 1 /* trade far matches for slightly shorter, nearer ones */
};

/* Every encoder writes at most rux_output_bound(n) stream bytes for n input
 * bytes; callers must supply that much room. */
static inline uint64_t rux_output_bound(uint64_t n) { return n + n / 16 + 67; }

/* Proves at run time that the library's 16-, 32- and 64-bit loads and stores
 * use little-endian order at unaligned addresses on this processor and that
 * its bit counts are right. Returns status_ok or status_error; touches no
 * memory of the caller's. */
rux_status rux_self_check(void);

/* Decodes the whole stream src[0..src_len) into dst. *dst_len holds the
 * capacity on entry and the produced length on return, whatever the status.
 * dst must not overlap src. Reads nothing outside src and writes nothing but
 * the produced bytes dst[0..produced length): every byte past them is left as
 * it was, on failure too. */
rux_status rux_decode_checked(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                              uint64_t *dst_len);

/* Decodes as rux_decode_checked does, with the same statuses, produced
 * lengths and bytes up to the produced length, for callers that own the whole
 * of dst[0..capacity): to copy in wide pieces it may also write scratch bytes
 * past the produced length, at most 31 of them, never past the capacity, on
 * every return (success included). Reads nothing outside src. */
rux_status rux_decode_whole(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t *dst_len);

/* The two decoders behind a preset dictionary: dict[0..dict_len), bytes the
 * encoder held before the stream's first byte, stand right before dst[0], so
 * a match may reach back into them (but never before dict[0]: that is
 * status_lookbehind_overrun, as a match before dst[0] is without one), and a
 * match that starts in the dictionary may run on into the output. Statuses,
 * produced lengths, checks and side effects on dst are those of
 * rux_decode_checked and rux_decode_whole respectively; with dict_len 0
 * (dict may then be NULL) the results are theirs, byte for byte. No
 * distance exceeds RUX_FAR_MAX_DISTANCE, so only the dictionary's last
 * RUX_FAR_MAX_DISTANCE bytes are ever read, and any longer dictionary
 * behaves as those bytes alone. The dictionary is only read, never written;
 * it must not overlap dst[0..capacity) or src (it may end right where dst
 * starts). */
rux_status rux_decode_checked_dict(const uint8_t *dict, uint64_t dict_len, const uint8_t *src,
                                   uint64_t src_len, uint8_t *dst, uint64_t *dst_len);
rux_status rux_decode_whole_dict(const uint8_t *dict, uint64_t dict_len, const uint8_t *src,
                                 uint64_t src_len, uint8_t *dst, uint64_t *dst_len);

/* Rewrites a well-formed stream in place into one of the same length that
 * decodes to the same bytes, with some short matches turned into literals.
 * out (capacity *out_len on entry) receives the decoded data; *out_len is the
 * produced length on return, whatever the status; out must not overlap
 * stream. A stream that is not well formed fails with the status that says
 * why, among them status_end_not_found for one that ends without its end
 * marker (where the decoders may report status_input_overrun). Side
 * effects:
 *  - stream: only bytes inside stream[0..stream_len) change. Each rewrite is
 *    made whole, after every check of the instruction it replaces, and keeps
 *    the decoded bytes; but a call that fails keeps the rewrites it made
 *    before it stopped, so the stream may differ from what was passed in
 *    (keep a copy if the original is needed).
 *  - out: like rux_decode_whole, it may write scratch bytes past the
 *    produced length, at most 31 of them and never past the capacity, on
 *    every return: on an output overrun (status_output_overrun) bytes behind
 *    the produced length change where rux_decode_checked changes none.
 * work is ignored (pass NULL). */
rux_status rux_optimize(uint8_t *stream, uint64_t stream_len, uint8_t *out, uint64_t *out_len,
                        void *work);

/* Level-1 encoder. dst must hold rux_output_bound(src_len) bytes and must not
 * overlap src; it writes only the stream, dst[0..*dst_len). work must hold at
 * least RUX_FAST_WORK_NEEDED (32768) bytes, at any alignment and with any
 * contents: the call overwrites its first 32768 bytes, touches none past them,
 * and its output does not depend on what work held. Always returns
 * status_ok; *dst_len receives the stream length (its value on entry is not
 * read). */
rux_status rux_encode_fast(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t *dst_len,
                           void *work);

/* rux_encode_fast behind a preset dictionary, for rux_decode_checked_dict
 * and rux_decode_whole_dict given the same dictionary: its matches may reach
 * into dict[0..dict_len) (of which only the last RUX_FAR_MAX_DISTANCE bytes
 * count; dict may be NULL when dict_len is 0). The hash table is seeded from
 * the dictionary on every call. dst, work and the result as for
 * rux_encode_fast; the dictionary is only read. With dict_len 0 the stream
 * is rux_encode_fast's, byte for byte. */
rux_status rux_encode_fast_dict(const uint8_t *dict, uint64_t dict_len, const uint8_t *src,
                                uint64_t src_len, uint8_t *dst, uint64_t *dst_len, void *work);

/* ---- The level-1 encoder behind a dictionary prepared once ----
 *
 * rux_encode_fast_dict seeds its hash table from the dictionary on every
 * call, which costs far more than encoding a record of tens of bytes. A
 * rux_fast_dict holds that seeded table, made once by rux_fast_dict_prepare;
 * rux_encode_fast_prepared then encodes any number of inputs from it, taking
 * from the table only what each input needs. Its fields are the library's:
 * callers allocate the structure (sizeof(rux_fast_dict), any alignment that
 * C gives it) and never write it themselves. */
typedef struct rux_fast_dict {
    const uint8_t *dict;  /* the dictionary's reachable bytes (NULL if none) */
    uint64_t reach;       /* their count: at most RUX_FAR_MAX_DISTANCE */
    uint8_t table[32768]; /* the hash table seeded from them */
} rux_fast_dict;

/* Prepares dict[0..dict_len) (dict may be NULL when dict_len is 0) for
 * rux_encode_fast_prepared: writes every byte of *prepared, and reads only
 * the dictionary's last RUX_FAR_MAX_DISTANCE bytes, which *prepared then
 * points to: they must stay in place and unchanged for as long as the
 * prepared dictionary is used. */
void rux_fast_dict_prepare(rux_fast_dict *prepared, const uint8_t *dict, uint64_t dict_len);

/* The stream rux_encode_fast_dict writes for src behind the dictionary that
 * *prepared was prepared from, byte for byte. *prepared and the dictionary
 * are only read, so any number of threads may encode from one prepared
 * dictionary at once, each with its own work area. dst, work and the result
 * as for rux_encode_fast: the call writes only in work's first 32768 bytes,
 * and its output does not depend on what work held. */
rux_status rux_encode_fast_prepared(const rux_fast_dict *prepared, const uint8_t *src,
                                    uint64_t src_len, uint8_t *dst, uint64_t *dst_len, void *work);

/* Best encoder, searching a sliding-window dictionary with hash chains and
 * lazy matching. dst must hold rux_output_bound(src_len) bytes and must not
 * overlap src; it writes only the stream, dst[0..*dst_len). work must hold
 * RUX_BEST_WORK_SIZE bytes, at any alignment and with any contents; the call
 * overwrites them as it needs, and its output does not depend on what work
 * held. Always returns status_ok; *dst_len receives the stream length (its
 * value on entry is not read). Besides work, the call takes about 66 KiB of
 * the calling thread's stack, for copies of the newest entries of the
 * longest hash chains (so does rux_encode_best_dict).
 *
 * Tuning: each search walks at most chain_limit candidates (0 stands for
 * 2048); a match shorter than lazy_len_limit bytes (0 stands for
 * 32) makes the encoder look up to lazy_steps positions further for a better
 * one (a negative count stands for 1, 0 turns the look-ahead off), and those
 * searches walk a quarter of chain_limit when the match in hand is at least
 * chain_cut_len bytes long (0 stands for 32); flags is 0 or
 * flag_nearer_match (other bits are ignored). */
rux_status rux_encode_best(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t *dst_len,
                           void *work, int32_t lazy_steps, uint64_t chain_cut_len,
                           uint64_t lazy_len_limit, uint64_t chain_limit, int32_t flags);

/* rux_encode_best behind a preset dictionary, for rux_decode_checked_dict
 * and rux_decode_whole_dict given the same dictionary: the window holds the
 * dictionary's last RUX_FAR_MAX_DISTANCE bytes (at most) in front of the
 * input, so matches may reach into them and run on into the input, and every
 * choice is made as rux_encode_best makes it over dictionary plus input.
 * dict may be NULL when dict_len is 0, and then the stream is
 * rux_encode_best's, byte for byte. The dictionary is only read; dst, work,
 * the tuning and the result as for rux_encode_best. */
rux_status rux_encode_best_dict(const uint8_t *dict, uint64_t dict_len, const uint8_t *src,
                                uint64_t src_len, uint8_t *dst, uint64_t *dst_len, void *work,
                                int32_t lazy_steps, uint64_t chain_cut_len, uint64_t lazy_len_limit,
                                uint64_t chain_limit, int32_t flags);

/* Adler-32 (RFC 1950). A null data pointer returns 1; length 0 returns value
 * unchanged. Pass an earlier result as value to continue a checksum. Reads
 * data[0..len) and nothing else. */
uint32_t rux_checksum_adler32(uint32_t value, const uint8_t *data, uint64_t len);

/* CRC-32 (ISO 3309, ITU-T V.42; reflected polynomial 0xEDB88320). A null data
 * pointer returns 0; length 0 returns value unchanged. Pass an earlier result
 * as value to continue a checksum. Reads data[0..len) and nothing else. */
uint32_t rux_checksum_crc32(uint32_t value, const uint8_t *data, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif /* RUX_H */
