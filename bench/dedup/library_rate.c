/* The library's own throughput, the baseline cores.sh sets the engine
 * beside: the texts of a file fingerprinted from memory through the public
 * interface on THREADS threads, each taking the next few texts in turn,
 * pass after pass until at least SECONDS (default 1) have gone by. TEXTS
 * holds each text as an 8-byte little-endian length and its bytes. Prints
 * "DOCUMENTS BYTES SECONDS" of the passes, texts that are not UTF-8
 * counted as done (the engine skips them too).
 * Usage: library_rate TEXTS THREADS [SECONDS]
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vorn_text.h"

/* Texts a thread takes at once: few enough to share the last ones out. */
#define BATCH 16

struct texts {
    const uint8_t **data;
    size_t *size;
    size_t count;
};

static struct texts texts;
static atomic_size_t next_text;

static void *work(void *unused) {
    (void)unused;
    for (;;) {
        const size_t first = atomic_fetch_add(&next_text, BATCH);
        if (first >= texts.count) return NULL;
        const size_t last = first + BATCH < texts.count ? first + BATCH : texts.count;
        for (size_t i = first; i < last; ++i) {
            uint8_t *out = NULL;
            size_t out_len = 0;
            if (vorn_text_fingerprint(texts.data[i], texts.size[i], &out, &out_len) == 0) vorn_text_free(out, out_len);
        }
    }
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The whole file, or NULL. */
static uint8_t *slurp(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t cap = 1 << 20, len = 0;
    uint8_t *buf = malloc(cap);
    for (size_t n; buf != NULL && (n = fread(buf + len, 1, cap - len, f)) > 0;) {
        len += n;
        if (len == cap) {
            uint8_t *more = realloc(buf, cap *= 2);
            if (more == NULL) free(buf);
            buf = more;
        }
    }
    fclose(f);
    *size = len;
    return buf;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: library_rate TEXTS THREADS [SECONDS]\n");
        return 2;
    }
    const long threads = strtol(argv[2], NULL, 10);
    const double seconds = argc > 3 ? strtod(argv[3], NULL) : 1.0;
    size_t size = 0;
    uint8_t *file = slurp(argv[1], &size);
    if (file == NULL || threads < 1) {
        fprintf(stderr, "library_rate: cannot read %s\n", argv[1]);
        return 2;
    }
    size_t cap = 1024, bytes = 0;
    texts.data = malloc(cap * sizeof *texts.data);
    texts.size = malloc(cap * sizeof *texts.size);
    for (size_t at = 0; at + 8 <= size;) {
        uint64_t n = 0;
        for (int b = 7; b >= 0; --b) n = n << 8 | file[at + (size_t)b];
        at += 8;
        if (n > size - at) break;
        if (texts.count == cap) {
            cap *= 2;
            texts.data = realloc(texts.data, cap * sizeof *texts.data);
            texts.size = realloc(texts.size, cap * sizeof *texts.size);
        }
        if (texts.data == NULL || texts.size == NULL) return 4;
        texts.data[texts.count] = file + at;
        texts.size[texts.count++] = (size_t)n;
        bytes += (size_t)n;
        at += (size_t)n;
    }
    pthread_t *pool = malloc((size_t)threads * sizeof *pool);
    size_t passes = 0;
    const double start = now();
    double elapsed;
    do {
        atomic_store(&next_text, 0);
        for (long t = 0; t < threads; ++t) pthread_create(&pool[t], NULL, work, NULL);
        for (long t = 0; t < threads; ++t) pthread_join(pool[t], NULL);
        ++passes;
        elapsed = now() - start;
    } while (elapsed < seconds);
    printf("%zu %zu %.6f\n", passes * texts.count, passes * bytes, elapsed);
    free(pool);
    free(texts.data);
    free(texts.size);
    free(file);
    return 0;
}
