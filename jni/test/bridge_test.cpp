// The bridge functions against a hand-made JNIEnv: the paths that no JVM
// produces (a null JNIEnv, a negative array length, a NewByteArray that fails
// on demand), and the exact JNIEnv calls each path makes. Every slot of the
// function table that the bridge may not use records a fault when called.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "vorn_text.h"

extern "C" {
JNIEXPORT jbyteArray JNICALL Java_hash_vorn_text_VornText_fingerprintNative(JNIEnv*, jclass, jbyteArray,
                                                                           jintArray) noexcept;
JNIEXPORT jdouble JNICALL Java_hash_vorn_text_VornText_jaccardNative(JNIEnv*, jclass, jlongArray, jlongArray,
                                                                    jintArray) noexcept;
}

namespace {

// A Java array as the fake VM keeps it. The length is what GetArrayLength
// reports and may be negative, which no real VM does.
struct FakeArray {
    std::size_t element_size;
    jsize length;
    std::vector<std::uint8_t> bytes;
};

struct FakeVm;
FakeVm* vm = nullptr;  // the fake of the running test

struct FakeVm {
    JNINativeInterface_ table{};
    JNIEnv env{};
    std::deque<FakeArray> arrays;     // stable addresses: they serve as references
    std::vector<std::string> calls;   // JNIEnv functions called, in order
    std::vector<std::string> faults;  // unlisted functions, calls with an exception pending
    bool pending = false;             // a Java exception is pending
    bool new_array_fails = false;

    FakeVm();
    ~FakeVm() { vm = nullptr; }
    FakeVm(const FakeVm&) = delete;
    FakeVm& operator=(const FakeVm&) = delete;

    template <class Ref, class T>
    Ref array(const std::vector<T>& values, jsize length) {
        FakeArray a{sizeof(T), length, {}};
        a.bytes.resize(values.size() * sizeof(T));
        if (!values.empty()) std::memcpy(a.bytes.data(), values.data(), a.bytes.size());
        arrays.push_back(std::move(a));
        return reinterpret_cast<Ref>(&arrays.back());
    }
    jbyteArray bytes(const std::vector<std::uint8_t>& v) {
        return array<jbyteArray>(v, static_cast<jsize>(v.size()));
    }
    jlongArray longs(const std::vector<jlong>& v) { return array<jlongArray>(v, static_cast<jsize>(v.size())); }
    jintArray ints(const std::vector<jint>& v) { return array<jintArray>(v, static_cast<jsize>(v.size())); }
    // An array that reports `length` but holds nothing.
    template <class Ref>
    Ref claiming(jsize length) {
        arrays.push_back(FakeArray{1, length, {}});
        return reinterpret_cast<Ref>(&arrays.back());
    }

    template <class T>
    static std::vector<T> values(jarray ref) {
        const auto& a = *reinterpret_cast<const FakeArray*>(ref);
        std::vector<T> v(a.bytes.size() / sizeof(T));
        if (!v.empty()) std::memcpy(v.data(), a.bytes.data(), a.bytes.size());
        return v;
    }
};

FakeArray& deref(jarray ref) { return *reinterpret_cast<FakeArray*>(ref); }

void enter(const char* name) {
    vm->calls.emplace_back(name);
    if (vm->pending) vm->faults.push_back(std::string(name) + " called with an exception pending");
}

// The bridge always copies whole arrays; a region outside the array raises
// ArrayIndexOutOfBoundsException as a VM would.
bool in_bounds(const FakeArray& a, jsize start, jsize len, const char* name) {
    if (start != 0 || len != a.length)
        vm->faults.push_back(std::string(name) + " on part of an array");
    if (start < 0 || len < 0 || start > a.length - len) {
        vm->pending = true;
        return false;
    }
    return true;
}

jsize JNICALL get_array_length(JNIEnv*, jarray ref) {
    enter("GetArrayLength");
    return deref(ref).length;
}

void JNICALL get_byte_region(JNIEnv*, jbyteArray ref, jsize start, jsize len, jbyte* buf) {
    enter("GetByteArrayRegion");
    FakeArray& a = deref(ref);
    if (in_bounds(a, start, len, "GetByteArrayRegion") && len > 0)
        std::memcpy(buf, a.bytes.data(), static_cast<std::size_t>(len));
}

void JNICALL get_long_region(JNIEnv*, jlongArray ref, jsize start, jsize len, jlong* buf) {
    enter("GetLongArrayRegion");
    FakeArray& a = deref(ref);
    if (in_bounds(a, start, len, "GetLongArrayRegion") && len > 0)
        std::memcpy(buf, a.bytes.data(), static_cast<std::size_t>(len) * sizeof(jlong));
}

jbyteArray JNICALL new_byte_array(JNIEnv*, jsize len) {
    enter("NewByteArray");
    if (vm->new_array_fails || len < 0) {
        vm->pending = true;  // OutOfMemoryError
        return nullptr;
    }
    return vm->bytes(std::vector<std::uint8_t>(static_cast<std::size_t>(len)));
}

void JNICALL set_byte_region(JNIEnv*, jbyteArray ref, jsize start, jsize len, const jbyte* buf) {
    enter("SetByteArrayRegion");
    FakeArray& a = deref(ref);
    if (in_bounds(a, start, len, "SetByteArrayRegion") && len > 0)
        std::memcpy(a.bytes.data(), buf, static_cast<std::size_t>(len));
}

void JNICALL set_int_region(JNIEnv*, jintArray ref, jsize start, jsize len, const jint* buf) {
    enter("SetIntArrayRegion");
    FakeArray& a = deref(ref);
    // Writing the status is the one partial region the bridge uses.
    if (start < 0 || len < 0 || start > a.length - len) {
        vm->pending = true;
        return;
    }
    std::memcpy(a.bytes.data() + static_cast<std::size_t>(start) * sizeof(jint), buf,
                static_cast<std::size_t>(len) * sizeof(jint));
}

// Every other slot of the table: whatever its signature, the call lands here
// and is recorded (returning 0, a null reference for most slots).
template <std::size_t Slot>
std::intptr_t unlisted() {
    vm->faults.push_back("unlisted JNIEnv function in table slot " + std::to_string(Slot));
    return 0;
}

template <std::size_t... Slot>
void fill_with_traps(JNINativeInterface_& table, std::index_sequence<Slot...>) {
    auto* raw = reinterpret_cast<unsigned char*>(&table);
    ((void)[&] {
        std::intptr_t (*f)() = &unlisted<Slot>;
        std::memcpy(raw + Slot * sizeof f, &f, sizeof f);
    }(), ...);
}

FakeVm::FakeVm() {
    static_assert(sizeof(JNINativeInterface_) % sizeof(void*) == 0);
    fill_with_traps(table, std::make_index_sequence<sizeof(JNINativeInterface_) / sizeof(void*)>());
    table.GetArrayLength = &get_array_length;
    table.GetByteArrayRegion = &get_byte_region;
    table.GetLongArrayRegion = &get_long_region;
    table.NewByteArray = &new_byte_array;
    table.SetByteArrayRegion = &set_byte_region;
    table.SetIntArrayRegion = &set_int_region;
    env.functions = &table;
    vm = this;
}

std::vector<std::uint8_t> c_stream(const std::vector<std::uint8_t>& text) {
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(vorn_text_fingerprint(text.data(), text.size(), &buf, &len), VORN_TEXT_OK);
    std::vector<std::uint8_t> v(buf, buf + len);
    vorn_text_free(buf, len);
    return v;
}

using Calls = std::vector<std::string>;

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
    const std::vector<std::uint8_t> fox{'T', 'h', 'e', ' ', 'q', 'u', 'i', 'c', 'k', ' ', 'b',
                                        'r', 'o', 'w', 'n', ' ', 'f', 'o', 'x'};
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
    const Calls success{"GetArrayLength", "GetByteArrayRegion", "GetArrayLength", "SetIntArrayRegion",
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
        jbyteArray text = c.null_text ? nullptr
                          : c.claimed_length < 0
                              ? fake.claiming<jbyteArray>(c.claimed_length)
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
    if (!vorn_test::address_limit_works) GTEST_SKIP() << "no address-space limit under a sanitizer";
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
        auto outcome = vorn_test::run_in_child(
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
