// A hand-made JNIEnv for the bridge tests. It keeps Java arrays of its own,
// records every JNIEnv call, and records as a fault any call while an
// exception is pending and any call to a function the bridge may not use:
// every slot of the table other than the six listed ones lands in a trap.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "vorn_text.h"

extern "C" {
JNIEXPORT jbyteArray JNICALL Java_hash_vorn_text_VornText_fingerprintNative(JNIEnv*, jclass, jbyteArray,
                                                                            jintArray) noexcept;
JNIEXPORT jdouble JNICALL Java_hash_vorn_text_VornText_jaccardNative(JNIEnv*, jclass, jlongArray, jlongArray,
                                                                     jintArray) noexcept;
}

namespace fake_jni {

// A Java array as the fake VM keeps it. The length is what GetArrayLength
// reports and may be negative, which no real VM does.
struct FakeArray {
    std::size_t element_size;
    jsize length;
    std::vector<std::uint8_t> bytes;
};

struct FakeVm;
inline FakeVm* vm = nullptr;  // the fake of the running test

struct FakeVm {
    JNINativeInterface_ table{};
    JNIEnv env{};
    std::deque<FakeArray> arrays;     // stable addresses: they serve as references
    std::vector<std::string> calls;   // JNIEnv functions called, in order
    std::vector<std::string> faults;  // unlisted functions, calls with an exception pending
    bool pending = false;             // a Java exception is pending
    bool new_array_fails = false;
    std::vector<jsize> new_array_lengths;  // what NewByteArray was asked for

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
    jbyteArray bytes(const std::vector<std::uint8_t>& v) { return array<jbyteArray>(v, static_cast<jsize>(v.size())); }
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

inline FakeArray& deref(jarray ref) { return *reinterpret_cast<FakeArray*>(ref); }

inline void enter(const char* name) {
    vm->calls.emplace_back(name);
    if (vm->pending) vm->faults.push_back(std::string(name) + " called with an exception pending");
}

// The bridge always copies whole arrays; a region outside the array raises
// ArrayIndexOutOfBoundsException as a VM would.
inline bool in_bounds(const FakeArray& a, jsize start, jsize len, const char* name) {
    if (start != 0 || len != a.length) vm->faults.push_back(std::string(name) + " on part of an array");
    if (start < 0 || len < 0 || start > a.length - len) {
        vm->pending = true;
        return false;
    }
    return true;
}

inline jsize JNICALL get_array_length(JNIEnv*, jarray ref) {
    enter("GetArrayLength");
    return deref(ref).length;
}

inline void JNICALL get_byte_region(JNIEnv*, jbyteArray ref, jsize start, jsize len, jbyte* buf) {
    enter("GetByteArrayRegion");
    FakeArray& a = deref(ref);
    if (in_bounds(a, start, len, "GetByteArrayRegion") && len > 0)
        std::memcpy(buf, a.bytes.data(), static_cast<std::size_t>(len));
}

inline void JNICALL get_long_region(JNIEnv*, jlongArray ref, jsize start, jsize len, jlong* buf) {
    enter("GetLongArrayRegion");
    FakeArray& a = deref(ref);
    if (in_bounds(a, start, len, "GetLongArrayRegion") && len > 0)
        std::memcpy(buf, a.bytes.data(), static_cast<std::size_t>(len) * sizeof(jlong));
}

inline jbyteArray JNICALL new_byte_array(JNIEnv*, jsize len) {
    enter("NewByteArray");
    vm->new_array_lengths.push_back(len);
    if (vm->new_array_fails || len < 0) {
        vm->pending = true;  // OutOfMemoryError
        return nullptr;
    }
    return vm->bytes(std::vector<std::uint8_t>(static_cast<std::size_t>(len)));
}

inline void JNICALL set_byte_region(JNIEnv*, jbyteArray ref, jsize start, jsize len, const jbyte* buf) {
    enter("SetByteArrayRegion");
    FakeArray& a = deref(ref);
    if (in_bounds(a, start, len, "SetByteArrayRegion") && len > 0)
        std::memcpy(a.bytes.data(), buf, static_cast<std::size_t>(len));
}

inline void JNICALL set_int_region(JNIEnv*, jintArray ref, jsize start, jsize len, const jint* buf) {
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
    (
        (void)[&] {
            std::intptr_t (*f)() = &unlisted<Slot>;
            std::memcpy(raw + Slot * sizeof f, &f, sizeof f);
        }(),
        ...);
}

inline FakeVm::FakeVm() {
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

}  // namespace fake_jni
