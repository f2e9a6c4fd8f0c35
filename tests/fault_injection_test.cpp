// Allocation failures in every exported function, each in a forked child:
// the exact diagnostic with the requested size, death by SIGABRT, nothing on
// standard output, and nothing written through out-parameters (these live in
// memory shared with the parent, so they can be read after the child died).
//
// Two ways of making memory run out:
//  - a real address-space limit (RLIMIT_AS) with inputs large enough that
//    the first big buffer cannot be had;
//  - this program's own malloc, calloc, realloc and aligned_alloc, which the shared library
//    also calls (symbol interposition), failing the k-th allocation of a call
//    for every k in turn.
#include <gtest/gtest.h>
#include <jni.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <functional>
#include <string>
#include <vector>

#include "vorn/testing/child.h"
#include "vorn_text.h"

extern "C" {
JNIEXPORT jbyteArray JNICALL Java_hash_vorn_text_VornText_fingerprintNative(JNIEnv*, jclass, jbyteArray,
                                                                            jintArray) noexcept;
JNIEXPORT jdouble JNICALL Java_hash_vorn_text_VornText_jaccardNative(JNIEnv*, jclass, jlongArray, jlongArray,
                                                                     jintArray) noexcept;
}

// The sanitizers bring their own allocator; replacing malloc under them
// would mix two heaps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_INTERPOSE_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VORN_INTERPOSE_MALLOC 0
#else
#define VORN_INTERPOSE_MALLOC 1
#endif
#else
#define VORN_INTERPOSE_MALLOC 1
#endif

namespace {

// What the interposed allocator does: nothing unless `active`; then it
// numbers the allocations, records their sizes and fails number `fail_at`.
struct Injector {
    bool active = false;
    std::size_t count = 0;
    std::size_t fail_at = SIZE_MAX;
    std::size_t sizes[4096];
};
Injector injector;

// Returns false when this allocation is to fail.
[[maybe_unused]] bool admit(std::size_t bytes) noexcept {
    if (!injector.active) return true;
    std::size_t k = injector.count++;
    if (k < std::size(injector.sizes)) injector.sizes[k] = bytes;
    return k != injector.fail_at;
}

// Allocations made outside the library (by the fake JVM below) are not counted.
struct Paused {
    bool was = injector.active;
    Paused() { injector.active = false; }
    ~Paused() { injector.active = was; }
};

}  // namespace

#if VORN_INTERPOSE_MALLOC
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier): glibc's own allocators, which the ones below hand on to
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
// NOLINTEND(bugprone-reserved-identifier)

void* malloc(std::size_t n) { return admit(n) ? __libc_malloc(n) : nullptr; }
void* calloc(std::size_t n, std::size_t size) { return admit(n * size) ? __libc_calloc(n, size) : nullptr; }
void* realloc(void* p, std::size_t n) { return admit(n) ? __libc_realloc(p, n) : nullptr; }
void* aligned_alloc(std::size_t a, std::size_t n) { return admit(n) ? __libc_memalign(a, n) : nullptr; }
}
#endif

namespace {

using vorn::testing::ChildOutcome;
using vorn::testing::run_in_child;

// Out-parameters and the fake JVM's arrays, in memory the child shares with
// the parent. The sentinels are what the caller left there.
struct Shared {
    std::uint8_t* out_buf;
    std::size_t out_len;
    double out_sim;
    jint status[3];
    int arrays_created;  // NewByteArray calls
    int status_writes;   // SetIntArrayRegion calls
    void reset() {
        out_buf = reinterpret_cast<std::uint8_t*>(0xDEAD);
        out_len = 4242;
        out_sim = -7.25;
        status[0] = status[1] = status[2] = 99;
        arrays_created = status_writes = 0;
    }
    bool untouched() const {
        return out_buf == reinterpret_cast<std::uint8_t*>(0xDEAD) && out_len == 4242 && out_sim == -7.25 &&
               status[0] == 99 && status[1] == 99 && status[2] == 99 && arrays_created == 0 && status_writes == 0;
    }
};

Shared* shared() {
    static Shared* s = [] {
        void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        return static_cast<Shared*>(p);
    }();
    return s;
}

// A minimal JVM: arrays are (pointer, length) pairs; the status array is the
// shared one. Only the six functions the bridge may call are filled in.
struct FakeArray {
    const void* data;
    jsize length;
};

jsize JNICALL get_array_length(JNIEnv*, jarray a) { return reinterpret_cast<FakeArray*>(a)->length; }
void JNICALL get_byte_region(JNIEnv*, jbyteArray a, jsize start, jsize n, jbyte* out) {
    std::memcpy(out, static_cast<const jbyte*>(reinterpret_cast<FakeArray*>(a)->data) + start,
                static_cast<std::size_t>(n));
}
void JNICALL get_long_region(JNIEnv*, jlongArray a, jsize start, jsize n, jlong* out) {
    std::memcpy(out, static_cast<const jlong*>(reinterpret_cast<FakeArray*>(a)->data) + start,
                static_cast<std::size_t>(n) * sizeof(jlong));
}
jbyteArray JNICALL new_byte_array(JNIEnv*, jsize) {
    Paused p;
    ++shared()->arrays_created;
    static FakeArray result{nullptr, 0};
    return reinterpret_cast<jbyteArray>(&result);
}
void JNICALL set_byte_region(JNIEnv*, jbyteArray, jsize, jsize, const jbyte*) {}
void JNICALL set_int_region(JNIEnv*, jintArray, jsize start, jsize n, const jint* v) {
    ++shared()->status_writes;
    std::memcpy(shared()->status + start, v, static_cast<std::size_t>(n) * sizeof(jint));
}

struct FakeJvm {
    JNINativeInterface_ table{};
    JNIEnv env{};
    FakeArray status{nullptr, 3};
    FakeJvm() {
        table.GetArrayLength = &get_array_length;
        table.GetByteArrayRegion = &get_byte_region;
        table.GetLongArrayRegion = &get_long_region;
        table.NewByteArray = &new_byte_array;
        table.SetByteArrayRegion = &set_byte_region;
        table.SetIntArrayRegion = &set_int_region;
        env.functions = &table;
        status.data = shared()->status;
    }
    jintArray status_array() { return reinterpret_cast<jintArray>(&status); }
};

template <class Ref>
Ref fake_array(FakeArray& a) {
    return reinterpret_cast<Ref>(&a);
}

void expect_allocation_death(const ChildOutcome& r, std::size_t bytes) {
    EXPECT_FALSE(r.exited) << "exit code " << r.exit_code << ", stderr: " << r.err;
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "memory allocation of " + std::to_string(bytes) + " bytes failed\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(shared()->untouched()) << "an out-parameter was written";
}

// --- Exhausted address space -------------------------------------------

std::size_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `call` under a limit of what is mapped now plus `headroom`.
ChildOutcome with_headroom(std::size_t headroom, const std::function<void()>& call) {
    shared()->reset();
    return run_in_child(call, static_cast<rlim_t>(address_space_in_use() + headroom));
}

constexpr std::size_t MiB = std::size_t{1} << 20;

// The allocation sizes of one call, in order, made in this process.
std::vector<std::size_t> record(const std::function<void()>& call) {
    injector = Injector{};
    injector.active = true;
    call();
    injector.active = false;
    EXPECT_LE(injector.count, std::size(injector.sizes));
    return {injector.sizes, injector.sizes + std::min(injector.count, std::size(injector.sizes))};
}

TEST(FaultInjection, FingerprintExhaustsAddressSpace) {
    if (!vorn::testing::ADDRESS_LIMIT_WORKS) GTEST_SKIP() << "address-space limits do not work under sanitizers";
    // U+023A lowercases to U+2C65, a byte longer: the stream, allocated at
    // the text's length, has to grow.
    std::string lengthening;
    while (lengthening.size() < 16 * MiB) lengthening += "\xC8\xBA ";
    const struct {
        const char* name;
        std::string text;
        std::size_t headroom;
    } cases[] = {
        {"ASCII", std::string(64 * MiB, 'a'), 32 * MiB},
        {"a canonical text longer than the text", lengthening, 24 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* t = reinterpret_cast<const std::uint8_t*>(c.text.data());
        auto call = [&] {
            Shared* s = shared();
            vorn_text_fingerprint(t, c.text.size(), &s->out_buf, &s->out_len);
        };
        // Which request fails depends on what is live at the time; the
        // diagnostic must name one that this call really makes.
        const std::vector<std::size_t> sizes = record([&] {
            std::uint8_t* buf = nullptr;
            std::size_t len = 0;
            vorn_text_fingerprint(t, c.text.size(), &buf, &len);
            vorn_text_free(buf, len);
        });
        auto r = with_headroom(c.headroom, [&] {
            call();
            std::printf("returned\n");
        });
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.err, m, std::regex("memory allocation of ([0-9]+) bytes failed\n"))) << r.err;
        const std::size_t failed = std::stoul(m[1].str());
        // (A large buffer is asked for in whole huge pages of 2 MiB.)
        const std::size_t whole = (failed + 2 * MiB - 1) / (2 * MiB) * (2 * MiB);
        const bool requested = std::find_if(sizes.begin(), sizes.end(),
                                            [&](std::size_t s) { return s == failed || s == whole; }) != sizes.end();
        EXPECT_TRUE(requested) << failed << " is no request of this call";
        expect_allocation_death(r, failed);
    }
}

TEST(FaultInjection, JaccardSecondCopyExhaustsAddressSpace) {
    if (!vorn::testing::ADDRESS_LIMIT_WORKS) GTEST_SKIP() << "address-space limits do not work under sanitizers";
    // The first signature is copied, then the second (2^27 words claimed)
    // cannot be; its words are never read.
    static const std::uint64_t one = 1;
    auto r = with_headroom(256 * MiB, [] {
        vorn_text_jaccard(&one, 1, &one, std::size_t{1} << 27, &shared()->out_sim);
        std::printf("returned\n");
    });
    expect_allocation_death(r, std::size_t{1} << 30);
}

TEST(FaultInjection, BridgeCopiesExhaustAddressSpace) {
    if (!vorn::testing::ADDRESS_LIMIT_WORKS) GTEST_SKIP() << "address-space limits do not work under sanitizers";
    static const jlong word = 5;
    auto text = [] {
        FakeJvm jvm;
        FakeArray t{nullptr, jsize{1} << 30};  // never read: the copy fails first
        Java_hash_vorn_text_VornText_fingerprintNative(&jvm.env, nullptr, fake_array<jbyteArray>(t),
                                                       jvm.status_array());
    };
    expect_allocation_death(with_headroom(256 * MiB, text), std::size_t{1} << 30);
    auto second = [] {
        FakeJvm jvm;
        FakeArray a{&word, 1}, b{&word, jsize{1} << 27};
        Java_hash_vorn_text_VornText_jaccardNative(&jvm.env, nullptr, fake_array<jlongArray>(a),
                                                   fake_array<jlongArray>(b), jvm.status_array());
    };
    expect_allocation_death(with_headroom(256 * MiB, second), std::size_t{1} << 30);
}

// --- Every allocation of a call, failed in turn ------------------------

// Fails each allocation of `call` in a child of its own.
void fail_each(const char* name, const std::function<void()>& call, std::size_t at_least) {
    shared()->reset();
    const std::vector<std::size_t> sizes = record(call);
    ASSERT_GE(sizes.size(), at_least) << name;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        SCOPED_TRACE(std::string(name) + ", allocation " + std::to_string(k) + " of " + std::to_string(sizes.size()));
        shared()->reset();
        auto r = run_in_child([&] {
            injector = Injector{};
            injector.fail_at = k;
            injector.active = true;
            call();
            injector.active = false;
            std::printf("returned\n");
        });
        expect_allocation_death(r, sizes[k]);
    }
}

// A text with segments on the full NFC path (reordering, Hangul,
// composition), final sigma, a one-to-two lowercase mapping that leaves a
// canonical text that must be canonicalised again, enough words for several
// shingles.
const std::string TEXT =
    "ΟΔΟΣ q\xCC\x87\xCC\xA3 \xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8 \xC4\xB0stanbul \xE2\x84\xAB\xCC\x81 "
    "\xC7\x95\xC7\x95\xC7\x95 one two three four five six seven";

TEST(FaultInjection, EveryAllocationOfEachEntryPoint) {
    if (!VORN_INTERPOSE_MALLOC) GTEST_SKIP() << "the allocator is the sanitizer's";
    static const std::uint64_t sig_a[4] = {1, 2, 3, 4}, sig_b[3] = {1, 9, 3};
    static const jlong longs[3] = {1, -1, 3};

    fail_each(
        "vorn_text_fingerprint",
        [] {
            Shared* s = shared();
            vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>(TEXT.data()), TEXT.size(), &s->out_buf,
                                  &s->out_len);
        },
        4);
    fail_each(
        "vorn_text_jaccard", [] { vorn_text_jaccard(sig_a, 4, sig_b, 3, &shared()->out_sim); }, 2);
    fail_each(
        "fingerprintNative",
        [] {
            FakeJvm jvm;
            FakeArray t{TEXT.data(), static_cast<jsize>(TEXT.size())};
            Java_hash_vorn_text_VornText_fingerprintNative(&jvm.env, nullptr, fake_array<jbyteArray>(t),
                                                           jvm.status_array());
        },
        5);
    fail_each(
        "jaccardNative",
        [] {
            FakeJvm jvm;
            FakeArray a{longs, 3}, b{longs, 2};
            Java_hash_vorn_text_VornText_jaccardNative(&jvm.env, nullptr, fake_array<jlongArray>(a),
                                                       fake_array<jlongArray>(b), jvm.status_array());
        },
        4);
}

// Rejected arguments and text allocate nothing, and giving a buffer back
// allocates nothing either.
TEST(FaultInjection, FailurePathsAndFreeAllocateNothing) {
    if (!VORN_INTERPOSE_MALLOC) GTEST_SKIP() << "the allocator is the sanitizer's";
    const std::uint8_t bad[] = {'o', 'k', 0xE2, 0x82};
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    double sim = 0;
    const std::uint64_t word = 1;
    ASSERT_EQ(vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>("x"), 1, &buf, &len), VORN_TEXT_OK);
    const std::vector<std::size_t> none;
    EXPECT_EQ(record([&] { vorn_text_fingerprint(bad, sizeof bad, &buf, &len); }), none);
    EXPECT_EQ(record([&] { vorn_text_fingerprint(nullptr, 1, &buf, &len); }), none);
    EXPECT_EQ(record([&] { vorn_text_jaccard(nullptr, 1, &word, 1, &sim); }), none);
    EXPECT_EQ(record([&] { vorn_text_free(buf, len); }), none);
}

}  // namespace
