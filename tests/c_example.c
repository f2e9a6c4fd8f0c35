/* The example of docs/c-and-cpp.md, built as C: the public header works from C. */
#include <stdio.h>
#include <string.h>
#include "vorn_text.h"

/* The signature ends the stream: 128 lanes, which the header's accessor reads. */
static void lanes_of(const uint8_t *stream, size_t len, uint64_t lanes[VORN_TEXT_SIGNATURE_LANES]) {
    for (size_t i = 0; i < VORN_TEXT_SIGNATURE_LANES; ++i) lanes[i] = vorn_text_stream_lane(stream, len, i);
}

int main(void) {
    const char *a = "The quick brown fox jumps over the lazy dog";
    const char *b = "The quick brown fox jumped over the lazy dog";
    uint8_t *sa, *sb;
    size_t la, lb;
    if (vorn_text_fingerprint((const uint8_t *)a, strlen(a), &sa, &la) != VORN_TEXT_OK) return 1;
    if (vorn_text_fingerprint((const uint8_t *)b, strlen(b), &sb, &lb) != VORN_TEXT_OK) return 1;
    uint64_t lanes_a[VORN_TEXT_SIGNATURE_LANES], lanes_b[VORN_TEXT_SIGNATURE_LANES];
    lanes_of(sa, la, lanes_a);
    lanes_of(sb, lb, lanes_b);
    double similarity;
    vorn_text_jaccard(lanes_a, VORN_TEXT_SIGNATURE_LANES, lanes_b, VORN_TEXT_SIGNATURE_LANES, &similarity);
    printf("%.4f\n", similarity);
    vorn_text_free(sa, la); /* every stream goes back with its own length */
    vorn_text_free(sb, lb);
    return 0;
}
