/*
 * vorn text fingerprint library: public C interface.
 *
 * Every input is a pointer with an explicit length; nothing is NUL-terminated.
 * A length of 0 makes its pointer irrelevant (it may be null and is not read).
 * Out-parameters are written only when the status is VORN_TEXT_OK.
 * All functions are reentrant and may be called from any number of threads.
 */
#ifndef VORN_TEXT_H
#define VORN_TEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VORN_TEXT_NOEXCEPT noexcept /* nothing ever unwinds out of the library */
#define VORN_TEXT_NULL nullptr
extern "C" {
#else
#define VORN_TEXT_NOEXCEPT
#define VORN_TEXT_NULL NULL
#endif

/*
 * Versions, as compile-time constants (they add no symbol). The release
 * number is the only place the project's version is written: the build reads
 * it from here. Callers rely on the format, not on the release: every release
 * with the same VORN_TEXT_FORMAT_VERSION gives the same bytes for the same
 * text, with the Unicode data of the versions below.
 */
#define VORN_TEXT_VERSION_MAJOR 0
#define VORN_TEXT_VERSION_MINOR 1
#define VORN_TEXT_VERSION_PATCH 0
#define VORN_TEXT_FORMAT_VERSION 1
#define VORN_TEXT_UNICODE_NORMALIZATION_VERSION "15.1.0" /* NFC */
#define VORN_TEXT_UNICODE_CASE_VERSION "17.0.0"          /* lowercase mapping, Cased, Case_Ignorable */

/*
 * Layout of the canonical stream of format VORN_TEXT_FORMAT_VERSION (the
 * stream itself carries no version): the word count and the shingle count
 * (u32 big-endian each), the canonical text, then VORN_TEXT_SIGNATURE_LANES
 * lanes of VORN_TEXT_LANE_BYTES bytes each (u64 little-endian). A stream is
 * VORN_TEXT_STREAM_OVERHEAD bytes longer than its canonical text.
 */
#define VORN_TEXT_SIGNATURE_LANES 128
#define VORN_TEXT_LANE_BYTES 8
#define VORN_TEXT_STREAM_OVERHEAD 1032 /* 8 + VORN_TEXT_SIGNATURE_LANES * VORN_TEXT_LANE_BYTES */

/*
 * Reading a canonical stream of `len` bytes at `stream` (as
 * vorn_text_fingerprint returned it, or as stored): inline functions, which
 * add no symbol to the library. A stream is longer than
 * VORN_TEXT_STREAM_OVERHEAD bytes (its canonical text holds at least the
 * line feed); for a null `stream` or a shorter `len` each of them reads
 * nothing and returns 0, or NULL for the text. The bytes are not checked
 * otherwise: they must be a stream.
 */
/* Not part of the interface: the stream's byte orders. */
static inline uint32_t vorn_text_internal_be32(const uint8_t *p) VORN_TEXT_NOEXCEPT {
    uint32_t v = p[0];
    v = v << 8 | p[1];
    v = v << 8 | p[2];
    return v << 8 | p[3];
}
static inline uint64_t vorn_text_internal_le64(const uint8_t *p) VORN_TEXT_NOEXCEPT {
    uint64_t v = 0;
    for (size_t b = VORN_TEXT_LANE_BYTES; b > 0; --b) v = v << 8 | p[b - 1];
    return v;
}

/* The word count, modulo 2^32. */
static inline uint32_t vorn_text_stream_word_count(const uint8_t *stream, size_t len) VORN_TEXT_NOEXCEPT {
    return stream && len > VORN_TEXT_STREAM_OVERHEAD ? vorn_text_internal_be32(stream) : 0;
}

/* The shingle count, modulo 2^32. */
static inline uint32_t vorn_text_stream_shingle_count(const uint8_t *stream, size_t len) VORN_TEXT_NOEXCEPT {
    return stream && len > VORN_TEXT_STREAM_OVERHEAD ? vorn_text_internal_be32(stream + 4) : 0;
}

/*
 * The canonical text, inside the stream (UTF-8, ending in its line feed, not
 * NUL-terminated); its length in bytes through `text_len` unless that is
 * NULL (0 with a NULL result).
 */
static inline const uint8_t *vorn_text_stream_text(const uint8_t *stream, size_t len,
                                                   size_t *text_len) VORN_TEXT_NOEXCEPT {
    int ok = stream && len > VORN_TEXT_STREAM_OVERHEAD;
    if (text_len) *text_len = ok ? len - VORN_TEXT_STREAM_OVERHEAD : 0;
    return ok ? stream + 8 : VORN_TEXT_NULL;
}

/* Lane i of the signature, for i below VORN_TEXT_SIGNATURE_LANES (0 past them). */
static inline uint64_t vorn_text_stream_lane(const uint8_t *stream, size_t len, size_t i) VORN_TEXT_NOEXCEPT {
    if (!stream || len <= VORN_TEXT_STREAM_OVERHEAD || i >= VORN_TEXT_SIGNATURE_LANES) return 0;
    return vorn_text_internal_le64(stream + len - (VORN_TEXT_SIGNATURE_LANES - i) * VORN_TEXT_LANE_BYTES);
}

/* Status codes. No other value is ever returned. */
#define VORN_TEXT_OK 0
#define VORN_TEXT_ERR_ARGUMENT (-1) /* a required pointer is null, or data null with length > 0 */
#define VORN_TEXT_ERR_UTF8 (-2)     /* the text is not well-formed UTF-8 */

/*
 * Fingerprints `text_len` bytes of UTF-8 at `text` and stores a new buffer
 * holding the canonical stream through `out_buf` and its length through
 * `out_len`. The caller owns the buffer and gives it back with
 * vorn_text_free(buf, len).
 *
 * Canonical stream: word count (u32 big-endian), shingle count (u32
 * big-endian), the canonical text ending in one line feed, then the 128
 * signature lanes (u64 little-endian each). Its length is the canonical
 * text's length plus 1032 bytes.
 */
int32_t vorn_text_fingerprint(const uint8_t *text, size_t text_len, uint8_t **out_buf,
                              size_t *out_len) VORN_TEXT_NOEXCEPT;

/* Gives back a buffer from vorn_text_fingerprint. Null or length 0: no-op. */
void vorn_text_free(uint8_t *buf, size_t len) VORN_TEXT_NOEXCEPT;

/*
 * Estimates the Jaccard similarity of two signatures (arrays of 64-bit words)
 * as the fraction of agreeing positions among the first min(a_len, b_len);
 * 1.0 when that is 0. Writes the result through `out`.
 */
int32_t vorn_text_jaccard(const uint64_t *a, size_t a_len, const uint64_t *b, size_t b_len,
                          double *out) VORN_TEXT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORN_TEXT_H */
