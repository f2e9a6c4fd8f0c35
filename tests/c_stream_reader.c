/* The C side of c_header_test: every accessor of vorn_text.h, called from C. */
#include "c_stream_reader.h"

void c_stream_read(const uint8_t *stream, size_t len, struct c_stream_fields *out) {
    out->words = vorn_text_stream_word_count(stream, len);
    out->shingles = vorn_text_stream_shingle_count(stream, len);
    out->text = vorn_text_stream_text(stream, len, &out->text_len);
    for (size_t i = 0; i < VORN_TEXT_SIGNATURE_LANES; ++i) out->lanes[i] = vorn_text_stream_lane(stream, len, i);
    out->lane_past_the_end = vorn_text_stream_lane(stream, len, VORN_TEXT_SIGNATURE_LANES);
}
