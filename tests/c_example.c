/* The README's example, built as C: the public header works from C. */
#include <stdio.h>
#include <string.h>
#include "vorn_text.h"

/* The signature is the last 1024 bytes of the stream: 128 lanes, little-endian. */
static void lanes_of(const uint8_t *stream, size_t len, uint64_t lanes[128]) {
    const uint8_t *p = stream + len - 1024;
    for (int i = 0; i < 128; ++i) {
        uint64_t v = 0;
        for (int b = 7; b >= 0; --b) v = (v << 8) | p[8 * i + b];
        lanes[i] = v;
    }
}

int main(void) {
    const char *a = "The quick brown fox jumps over the lazy dog";
    const char *b = "The quick brown fox jumped over the lazy dog";
    uint8_t *sa, *sb;
    size_t la, lb;
    if (vorn_text_fingerprint((const uint8_t *)a, strlen(a), &sa, &la) != VORN_TEXT_OK) return 1;
    if (vorn_text_fingerprint((const uint8_t *)b, strlen(b), &sb, &lb) != VORN_TEXT_OK) return 1;
    uint64_t lanes_a[128], lanes_b[128];
    lanes_of(sa, la, lanes_a);
    lanes_of(sb, lb, lanes_b);
    double similarity;
    vorn_text_jaccard(lanes_a, 128, lanes_b, 128, &similarity);
    printf("%.4f\n", similarity);
    vorn_text_free(sa, la);  /* every stream goes back with its own length */
    vorn_text_free(sb, lb);
    return 0;
}
