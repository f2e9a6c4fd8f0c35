// The C entry points. Each is noexcept: the library never throws, and no
// failure leaves these functions other than as a status code or an abort.
#include "vorn_text.h"

#include "vorn/core/alloc.h"
#include "vorn/core/cpu.h"
#include "vorn/core/export.h"
#include "vorn/core/utf8.h"
#include "vorn/text/stream.h"

// The public layout constants are the format's.
static_assert(vorn::text::SIGNATURE_LANES == VORN_TEXT_SIGNATURE_LANES);
static_assert(vorn::text::LANE_BYTES == VORN_TEXT_LANE_BYTES);
static_assert(vorn::text::STREAM_OVERHEAD == VORN_TEXT_STREAM_OVERHEAD);

namespace {

using vorn::core::Vec;

// A working copy of a signature argument; the caller has checked the pointer.
Vec<std::uint64_t> copy_words(const std::uint64_t* p, std::size_t n) noexcept {
    auto v = Vec<std::uint64_t>::with_capacity(n);
    if (n != 0) v.extend(p, n);
    return v;
}

}  // namespace

VORN_EXPORT std::int32_t vorn_text_fingerprint(const std::uint8_t* text, std::size_t text_len, std::uint8_t** out_buf,
                                               std::size_t* out_len) noexcept {
    if (out_buf == nullptr || out_len == nullptr) return VORN_TEXT_ERR_ARGUMENT;
    if (text_len != 0 && text == nullptr) return VORN_TEXT_ERR_ARGUMENT;
    if (text_len == 0) text = nullptr;  // the address of an empty text is never read
    const vorn::core::cpu::Isa isa = vorn::core::cpu::best();
    if (!vorn::core::utf8::is_valid(text, text_len, isa)) return VORN_TEXT_ERR_UTF8;

    vorn::core::Bytes stream = vorn::text::canonical_stream(text, text_len, isa);
    // The buffer is released by free() given only its length: no spare capacity.
    VORN_CHECK(stream.size() == stream.capacity(), "canonical stream fills its buffer exactly");
    *out_len = stream.size();
    *out_buf = stream.into_raw();
    return VORN_TEXT_OK;
}

VORN_EXPORT void vorn_text_free(std::uint8_t* buf, std::size_t len) noexcept {
    if (buf == nullptr || len == 0) return;
    vorn::core::release(buf);
}

VORN_EXPORT std::int32_t vorn_text_jaccard(const std::uint64_t* a, std::size_t a_len, const std::uint64_t* b,
                                           std::size_t b_len, double* out) noexcept {
    if (out == nullptr) return VORN_TEXT_ERR_ARGUMENT;
    if (a == nullptr && a_len != 0) return VORN_TEXT_ERR_ARGUMENT;
    Vec<std::uint64_t> first = copy_words(a, a_len);
    if (b == nullptr && b_len != 0) return VORN_TEXT_ERR_ARGUMENT;  // `first` is released here
    Vec<std::uint64_t> second = copy_words(b, b_len);

    std::size_t n = a_len < b_len ? a_len : b_len;
    if (n == 0) {
        *out = 1.0;
        return VORN_TEXT_OK;
    }
    std::size_t agree = 0;
    for (std::size_t i = 0; i < n; ++i) agree += first[i] == second[i];
    // One IEEE division of two exactly representable counts (n < 2^53 for any real array).
    *out = static_cast<double>(agree) / static_cast<double>(n);
    return VORN_TEXT_OK;
}
