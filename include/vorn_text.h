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
extern "C" {
#else
#define VORN_TEXT_NOEXCEPT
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
