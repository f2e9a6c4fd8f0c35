// The two native methods of hash.vorn.text.VornText.
//
// Java arrays are copied in and out with the region functions only: nothing
// is pinned, cached or registered, and the only JNIEnv functions called are
// GetArrayLength, GetByteArrayRegion, GetLongArrayRegion, NewByteArray,
// SetByteArrayRegion and SetIntArrayRegion. No exception is raised, tested or
// cleared here, so no JNIEnv function may be called once one can be pending;
// every path below ends right after the call that may raise one.
#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "vorn/core/alloc.h"
#include "vorn_text.h"

namespace {

using vorn::core::Vec;

// Element 0 of the caller's status array. On an empty array this raises
// ArrayIndexOutOfBoundsException, so callers make no JNIEnv call after it.
void write_status(JNIEnv* env, jintArray status, jint value) noexcept { env->SetIntArrayRegion(status, 0, 1, &value); }

// A canonical stream from vorn_text_fingerprint, given back on every path.
class Stream {
public:
    Stream() noexcept = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { vorn_text_free(buf, len); }

    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
};

// The length of an array argument, or -1 with the argument error written
// when it is null or its length is negative.
jsize argument_length(JNIEnv* env, jarray array, jintArray status) noexcept {
    const jsize n = array == nullptr ? -1 : env->GetArrayLength(array);
    if (n < 0) write_status(env, status, VORN_TEXT_ERR_ARGUMENT);
    return n;
}

// A native copy of a whole long array; the length is known not negative.
Vec<std::uint64_t> copy_longs(JNIEnv* env, jlongArray array, jsize length) noexcept {
    auto words = Vec<std::uint64_t>::with_capacity(static_cast<std::size_t>(length));
    if (length > 0) {
        // jlong and uint64_t are the signed and unsigned forms of one type:
        // the same 64-bit patterns, read as unsigned words.
        std::uint64_t* dst = words.extend_uninit(static_cast<std::size_t>(length));
        env->GetLongArrayRegion(array, 0, length, reinterpret_cast<jlong*>(dst));
    }
    return words;
}

}  // namespace

extern "C" JNIEXPORT jbyteArray JNICALL Java_hash_vorn_text_VornText_fingerprintNative(JNIEnv* env, jclass,
                                                                                       jbyteArray text,
                                                                                       jintArray status) noexcept {
    if (env == nullptr || status == nullptr) return nullptr;
    const jsize n = argument_length(env, text, status);
    if (n < 0) return nullptr;

    auto input = vorn::core::Bytes::with_capacity(static_cast<std::size_t>(n));
    if (n > 0) {
        std::uint8_t* dst = input.extend_uninit(static_cast<std::size_t>(n));
        env->GetByteArrayRegion(text, 0, n, reinterpret_cast<jbyte*>(dst));
    }

    Stream stream;
    const std::int32_t rc = vorn_text_fingerprint(input.data(), input.size(), &stream.buf, &stream.len);
    if (rc != VORN_TEXT_OK) {
        write_status(env, status, rc);
        return nullptr;
    }
    // A Java array cannot hold more than jsize can count; the length is never
    // handed to the VM truncated.
    if (stream.len > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
        write_status(env, status, VORN_TEXT_ERR_UTF8);
        return nullptr;
    }
    const auto length = static_cast<jsize>(stream.len);

    // A failed NewByteArray leaves an OutOfMemoryError pending, and while it
    // is pending JNI forbids SetIntArrayRegion. So -2 goes in beforehand and
    // is overwritten with 0 once the array exists. An empty status array
    // cannot take it: writing would raise, and NewByteArray must not follow
    // a raised exception, so the early write is skipped there.
    if (env->GetArrayLength(status) > 0) write_status(env, status, VORN_TEXT_ERR_UTF8);
    jbyteArray result = env->NewByteArray(length);
    if (result == nullptr) return nullptr;  // -2 is already in place
    env->SetByteArrayRegion(result, 0, length, reinterpret_cast<const jbyte*>(stream.buf));
    write_status(env, status, VORN_TEXT_OK);
    return result;
}

extern "C" JNIEXPORT jdouble JNICALL Java_hash_vorn_text_VornText_jaccardNative(JNIEnv* env, jclass, jlongArray a,
                                                                                jlongArray b,
                                                                                jintArray status) noexcept {
    if (env == nullptr || status == nullptr) return 0.0;
    const jsize a_len = argument_length(env, a, status);
    if (a_len < 0) return 0.0;
    const Vec<std::uint64_t> first = copy_longs(env, a, a_len);

    // `b` is looked at only once `a` has been copied.
    const jsize b_len = argument_length(env, b, status);
    if (b_len < 0) return 0.0;
    const Vec<std::uint64_t> second = copy_longs(env, b, b_len);

    double similarity = 0.0;
    const std::int32_t rc = vorn_text_jaccard(first.data(), first.size(), second.data(), second.size(), &similarity);
    write_status(env, status, rc);
    return rc == VORN_TEXT_OK ? similarity : 0.0;
}
