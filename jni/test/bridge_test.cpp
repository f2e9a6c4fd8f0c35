// The bridge functions against a hand-made JNIEnv: the paths that no JVM
// produces (a null JNIEnv, a negative array length, a NewByteArray that fails
// on demand), and the exact JNIEnv calls each path makes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/testing/child.h"
#include "fake_jni.h"
#include "vorn_text.h"

namespace {

using fake_jni::FakeVm;

std::vector<std::uint8_t> c_stream(const std::vector<std::uint8_t>& text) {
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(vorn_text_fingerprint(text.data(), text.size(), &buf, &len), VORN_TEXT_OK);
    std::vector<std::uint8_t> v(buf, buf + len);
    vorn_text_free(buf, len);
    return v;
}

using Calls = std::vector<std::string>;

// The fake itself: a call outside the six functions, or one made while an
// exception is pending, is recorded, so the empty fault lists below mean something.
TEST(JniBridgeFake, FakeRecordsForbiddenCalls) {
    FakeVm fake;
    fake.env.ExceptionCheck();
    fake.env.ExceptionClear();
    jintArray empty = fake.ints({});
    jint one = 1;
    fake.env.SetIntArrayRegion(empty, 0, 1, &one);  // raises
    fake.env.GetArrayLength(empty);
    auto slot = [](std::size_t offset) {
        return "unlisted JNIEnv function in table slot " + std::to_string(offset / sizeof(void*));
    };
    EXPECT_EQ(fake.faults, (Calls{slot(offsetof(JNINativeInterface_, ExceptionCheck)),
                                  slot(offsetof(JNINativeInterface_, ExceptionClear)),
                                  "GetArrayLength called with an exception pending"}));
}

TEST(JniBridgeFake, NullEnvOrStatusReturnsAtOnce) {
    FakeVm fake;
    jbyteArray text = fake.bytes({'a'});
    jlongArray sig = fake.longs({1});
    jintArray status = fake.ints({7});

    EXPECT_EQ(Java_hash_vorn_text_VornText_fingerprintNative(nullptr, nullptr, text, status), nullptr);
    EXPECT_EQ(Java_hash_vorn_text_VornText_fingerprintNative(&fake.env, nullptr, text, nullptr), nullptr);
    EXPECT_EQ(Java_hash_vorn_text_VornText_fingerprintNative(&fake.env, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(Java_hash_vorn_text_VornText_jaccardNative(nullptr, nullptr, sig, sig, status), 0.0);
    EXPECT_EQ(Java_hash_vorn_text_VornText_jaccardNative(&fake.env, nullptr, sig, sig, nullptr), 0.0);
    EXPECT_EQ(Java_hash_vorn_text_VornText_jaccardNative(&fake.env, nullptr, nullptr, nullptr, nullptr), 0.0);

    EXPECT_EQ(fake.calls, Calls{});
    EXPECT_EQ(FakeVm::values<jint>(status), std::vector<jint>{7});
}

TEST(JniBridgeFake, FingerprintPaths) {
    const std::vector<std::uint8_t> fox{'T', 'h', 'e', ' ', 'q', 'u', 'i', 'c', 'k', ' ',
                                        'b', 'r', 'o', 'w', 'n', ' ', 'f', 'o', 'x'};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> text;
        bool null_text;
        jsize claimed_length;  // reported instead of the real one when negative
        std::size_t status_length;
        bool new_array_fails;
        jint expected_status;  // in element 0; 99 where nothing can be written
        bool returns_array;
        bool exception_pending_at_end;
        Calls calls;
    };
    const Calls success{"GetArrayLength", "GetByteArrayRegion", "GetArrayLength",   "SetIntArrayRegion",
                        "NewByteArray",   "SetByteArrayRegion", "SetIntArrayRegion"};
    const Case cases[] = {
        {"success", fox, false, 0, 3, false, 0, true, false, success},
        {"empty text: nothing to copy in",
         {},
         false,
         0,
         3,
         false,
         0,
         true,
         false,
         {"GetArrayLength", "GetArrayLength", "SetIntArrayRegion", "NewByteArray", "SetByteArrayRegion",
          "SetIntArrayRegion"}},
        {"null text", {}, true, 0, 3, false, -1, false, false, {"SetIntArrayRegion"}},
        {"negative length", fox, false, -1, 3, false, -1, false, false, {"GetArrayLength", "SetIntArrayRegion"}},
        {"malformed UTF-8",
         {0xFF},
         false,
         0,
         3,
         false,
         -2,
         false,
         false,
         {"GetArrayLength", "GetByteArrayRegion", "SetIntArrayRegion"}},
        // -2 is written before NewByteArray, and nothing is called after it fails.
        {"NewByteArray fails",
         fox,
         false,
         0,
         3,
         true,
         -2,
         false,
         true,
         {"GetArrayLength", "GetByteArrayRegion", "GetArrayLength", "SetIntArrayRegion", "NewByteArray"}},
        // An empty status array cannot take the early -2: writing it would
        // raise, and NewByteArray may not follow.
        {"NewByteArray fails, empty status",
         fox,
         false,
         0,
         0,
         true,
         99,
         false,
         true,
         {"GetArrayLength", "GetByteArrayRegion", "GetArrayLength", "NewByteArray"}},
        // The final status write raises, and the array is still returned.
        {"success, empty status",
         fox,
         false,
         0,
         0,
         false,
         99,
         true,
         true,
         {"GetArrayLength", "GetByteArrayRegion", "GetArrayLength", "NewByteArray", "SetByteArrayRegion",
          "SetIntArrayRegion"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVm fake;
        fake.new_array_fails = c.new_array_fails;
        jbyteArray text = c.null_text            ? nullptr
                          : c.claimed_length < 0 ? fake.claiming<jbyteArray>(c.claimed_length)
                                                 : fake.bytes(c.text);
        std::vector<jint> initial(c.status_length, 99);
        jintArray status = fake.ints(initial);

        jbyteArray result = Java_hash_vorn_text_VornText_fingerprintNative(&fake.env, nullptr, text, status);

        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(fake.faults, Calls{});
        EXPECT_EQ(fake.pending, c.exception_pending_at_end);
        std::vector<jint> expected_status = initial;
        if (!expected_status.empty()) expected_status[0] = c.expected_status;
        EXPECT_EQ(FakeVm::values<jint>(status), expected_status);  // elements 1 and 2 untouched
        ASSERT_EQ(result != nullptr, c.returns_array);
        if (result != nullptr) {
            EXPECT_EQ(FakeVm::values<std::uint8_t>(result), c_stream(c.text));
        }
    }
}

TEST(JniBridgeFake, JaccardPaths) {
    const std::vector<jlong> four{1, -1, 3, 4};
    const std::vector<jlong> two{1, 4294967295};
    struct Case {
        const char* name;
        const std::vector<jlong>* a;  // null: a null reference
        jsize a_claimed;              // reported instead of the real length when negative
        const std::vector<jlong>* b;
        jsize b_claimed;
        jint expected_status;
        double expected;
        Calls calls;
    };
    const Case cases[] = {
        // Only the common two lanes count; -1 against 4294967295 disagrees.
        {"success",
         &four,
         0,
         &two,
         0,
         0,
         0.5,
         {"GetArrayLength", "GetLongArrayRegion", "GetArrayLength", "GetLongArrayRegion", "SetIntArrayRegion"}},
        {"a null", nullptr, 0, &two, 0, -1, 0.0, {"SetIntArrayRegion"}},
        {"a negative length", &four, -5, &two, 0, -1, 0.0, {"GetArrayLength", "SetIntArrayRegion"}},
        // `b` is looked at only after `a` has been copied.
        {"b null", &four, 0, nullptr, 0, -1, 0.0, {"GetArrayLength", "GetLongArrayRegion", "SetIntArrayRegion"}},
        {"b negative length",
         &four,
         0,
         &two,
         -1,
         -1,
         0.0,
         {"GetArrayLength", "GetLongArrayRegion", "GetArrayLength", "SetIntArrayRegion"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVm fake;
        auto ref = [&](const std::vector<jlong>* v, jsize claimed) -> jlongArray {
            if (v == nullptr) return nullptr;
            return claimed < 0 ? fake.claiming<jlongArray>(claimed) : fake.longs(*v);
        };
        jlongArray a = ref(c.a, c.a_claimed);
        jlongArray b = ref(c.b, c.b_claimed);
        jintArray status = fake.ints({99, 99, 99});

        double r = Java_hash_vorn_text_VornText_jaccardNative(&fake.env, nullptr, a, b, status);

        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(fake.faults, Calls{});
        EXPECT_FALSE(fake.pending);
        EXPECT_EQ(FakeVm::values<jint>(status), (std::vector<jint>{c.expected_status, 99, 99}));
    }
}

// Input copies that cannot be allocated end the process with the size asked for.
TEST(JniBridgeFake, CopyThatCannotBeAllocatedAborts) {
    if (!vorn::testing::ADDRESS_LIMIT_WORKS) GTEST_SKIP() << "no address-space limit under a sanitizer";
    struct Case {
        const char* name;
        bool fingerprint;
        jsize length;
        const char* message;
    };
    const Case cases[] = {
        {"text", true, 2147483647, "memory allocation of 2147483647 bytes failed\n"},
        {"signature", false, 1 << 28, "memory allocation of 2147483648 bytes failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = vorn::testing::run_in_child(
            [&] {
                FakeVm fake;
                jintArray status = fake.ints({99});
                if (c.fingerprint) {
                    Java_hash_vorn_text_VornText_fingerprintNative(&fake.env, nullptr,
                                                                   fake.claiming<jbyteArray>(c.length), status);
                } else {
                    jlongArray a = fake.claiming<jlongArray>(c.length);
                    Java_hash_vorn_text_VornText_jaccardNative(&fake.env, nullptr, a, a, status);
                }
            },
            rlim_t{1} << 30);
        EXPECT_FALSE(outcome.exited);
        EXPECT_EQ(outcome.signal, SIGABRT);
        EXPECT_EQ(outcome.err.substr(0, std::strlen(c.message)), c.message);
    }
}

}  // namespace
