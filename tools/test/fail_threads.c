/* A preloaded pthread_create that refuses, as a system out of threads or
 * of address space for their stacks does (EAGAIN), from the Nth call on:
 * N is VORN_FAIL_THREAD_AT (unset or 0: never). resources_test.sh runs
 * vorn-text under it for each N in turn, so that every place a thread
 * starts is made to fail once. Each refusal appends a line to the file
 * VORN_FAIL_THREAD_LOG, when it is set: a run that succeeds although a
 * start was refused passed over the refusal. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_long calls;

/* Exported whatever the build hides by default: it must take the C library's place. */
__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
    const char* at = getenv("VORN_FAIL_THREAD_AT");
    const long n = at == NULL ? 0 : atol(at);
    if (n > 0 && atomic_fetch_add(&calls, 1) + 1 >= n) {
        const char* log = getenv("VORN_FAIL_THREAD_LOG");
        const int fd = log == NULL ? -1 : open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, "refused\n", 8);
            close(fd);
        }
        return EAGAIN;
    }
    /* (ISO C has no cast from an object pointer to a function pointer.) */
    void* found = dlsym(RTLD_NEXT, "pthread_create");
    create_fn real;
    memcpy(&real, &found, sizeof real);
    return real(thread, attr, start, arg);
}
