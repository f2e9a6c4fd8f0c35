/*
 * A stream's fields as a C caller reads them through vorn_text.h's inline
 * accessors: c_stream_reader.c is compiled as C, c_header_test.cpp checks
 * what it reads against the C++ header's StreamView.
 */
#ifndef VORN_TESTS_C_STREAM_READER_H
#define VORN_TESTS_C_STREAM_READER_H

#include <stddef.h>
#include <stdint.h>

#include "vorn_text.h"

#ifdef __cplusplus
extern "C" {
#endif

struct c_stream_fields {
    uint32_t words;
    uint32_t shingles;
    const uint8_t *text;
    size_t text_len;
    uint64_t lanes[VORN_TEXT_SIGNATURE_LANES];
    uint64_t lane_past_the_end; /* lane VORN_TEXT_SIGNATURE_LANES */
};

void c_stream_read(const uint8_t *stream, size_t len, struct c_stream_fields *out);

#ifdef __cplusplus
}
#endif

#endif
