/*
 * vorn text fingerprint library: header-only C++ interface (C++17 or later).
 *
 * Everything here is inline over the three C functions of vorn_text.h, so
 * including it adds no symbol to the library and needs nothing beyond
 * linking libvorntext.so.
 *
 *   vorn::text::Fingerprint a = vorn::text::Fingerprint::of("The quick brown fox");
 *   a.word_count();        // 4
 *   a.canonical_text();    // "the quick brown fox\n" (std::string_view into the stream)
 *   a.signature()[0];      // lane 0 (std::array<std::uint64_t, 128>)
 *   vorn::text::similarity(a, b);
 *
 * Errors are exceptions of type vorn::text::Error (a std::runtime_error)
 * carrying an Errc: utf8 for text that is not well-formed UTF-8, bad_stream
 * for bytes too short to be a canonical stream. std::bad_alloc is not thrown
 * for the stream itself: the library aborts when memory runs out.
 *
 * Fingerprint owns the canonical stream the library returned and gives it
 * back through vorn_text_free; it is move-only. The lanes are parsed once,
 * when the fingerprint is made, into an array inside the object (the stream
 * stores them little-endian and unaligned), so moving copies 1 KiB. A
 * moved-from Fingerprint has an empty stream view and empty canonical text;
 * assign to it or destroy it.
 *
 * StreamView reads a canonical stream that someone else owns (a file, a
 * message, a Fingerprint's bytes) without copying the text.
 */
#ifndef VORN_TEXT_HPP
#define VORN_TEXT_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "vorn_text.h"

namespace vorn::text {

inline constexpr std::size_t signature_lanes = VORN_TEXT_SIGNATURE_LANES;
/* Bytes of a stream besides the canonical text: two counts and the lanes. */
inline constexpr std::size_t stream_overhead = VORN_TEXT_STREAM_OVERHEAD;

using Signature = std::array<std::uint64_t, signature_lanes>;

enum class Errc : std::int32_t {
    argument = VORN_TEXT_ERR_ARGUMENT, /* the library rejected a pointer */
    utf8 = VORN_TEXT_ERR_UTF8,         /* the text is not well-formed UTF-8 */
    bad_stream = 1,                    /* bytes too short to be a canonical stream (this header only) */
};

class Error : public std::runtime_error {
public:
    Error(Errc code, const char* what) : std::runtime_error(what), code_(code) {}
    Errc code() const noexcept { return code_; }

private:
    Errc code_;
};

namespace detail {

[[noreturn]] inline void throw_status(std::int32_t status) {
    if (status == VORN_TEXT_ERR_UTF8) throw Error(Errc::utf8, "vorn text: not well-formed UTF-8");
    throw Error(Errc::argument, "vorn text: invalid argument");
}

inline std::uint32_t be32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

inline std::uint64_t le64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | p[b];
    return v;
}

}  // namespace detail

/* A canonical stream owned elsewhere; valid as long as its bytes are. */
class StreamView {
public:
    /* Throws Error(Errc::bad_stream) when `size` is below the 1033 bytes of the shortest stream. */
    StreamView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
        if (data == nullptr || size <= stream_overhead) {
            throw Error(Errc::bad_stream, "vorn text: too short for a canonical stream");
        }
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    /* Both counts are stored modulo 2^32. */
    std::uint32_t word_count() const noexcept { return detail::be32(data_); }
    std::uint32_t shingle_count() const noexcept { return detail::be32(data_ + 4); }
    /* UTF-8, ending in its one line feed. */
    std::string_view canonical_text() const noexcept {
        return {reinterpret_cast<const char*>(data_ + 8), size_ - stream_overhead};
    }
    std::uint64_t lane(std::size_t i) const noexcept {
        return detail::le64(data_ + size_ - VORN_TEXT_LANE_BYTES * (signature_lanes - i));
    }
    Signature signature() const noexcept {
        Signature s{};
        for (std::size_t i = 0; i < signature_lanes; ++i) s[i] = lane(i);
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

class Fingerprint {
public:
    /* Fingerprints `size` bytes of UTF-8. Throws Error(Errc::utf8) for malformed text. */
    static Fingerprint of(const void* text, std::size_t size) {
        std::uint8_t* buf = nullptr;
        std::size_t len = 0;
        std::int32_t status = vorn_text_fingerprint(static_cast<const std::uint8_t*>(text), size, &buf, &len);
        if (status != VORN_TEXT_OK) detail::throw_status(status);
        return Fingerprint(buf, len);
    }
    static Fingerprint of(std::string_view text) { return of(text.data(), text.size()); }

    Fingerprint(const Fingerprint&) = delete;
    Fingerprint& operator=(const Fingerprint&) = delete;
    Fingerprint(Fingerprint&& other) noexcept
        : buf_(std::exchange(other.buf_, nullptr)),
          len_(std::exchange(other.len_, 0)),
          words_(other.words_),
          shingles_(other.shingles_),
          lanes_(other.lanes_) {}
    Fingerprint& operator=(Fingerprint&& other) noexcept {
        if (this != &other) {
            vorn_text_free(buf_, len_);
            buf_ = std::exchange(other.buf_, nullptr);
            len_ = std::exchange(other.len_, 0);
            words_ = other.words_;
            shingles_ = other.shingles_;
            lanes_ = other.lanes_;
        }
        return *this;
    }
    ~Fingerprint() { vorn_text_free(buf_, len_); }

    std::uint32_t word_count() const noexcept { return words_; }
    std::uint32_t shingle_count() const noexcept { return shingles_; }
    std::string_view canonical_text() const noexcept {
        if (buf_ == nullptr) return {};
        return {reinterpret_cast<const char*>(buf_ + 8), len_ - stream_overhead};
    }
    const Signature& signature() const noexcept { return lanes_; }
    /* The whole canonical stream, to store or send; null and 0 after a move. */
    const std::uint8_t* stream_data() const noexcept { return buf_; }
    std::size_t stream_size() const noexcept { return len_; }

private:
    // The library's streams are at least 1033 bytes long.
    Fingerprint(std::uint8_t* buf, std::size_t len) noexcept
        : buf_(buf), len_(len), words_(detail::be32(buf)), shingles_(detail::be32(buf + 4)) {
        const std::uint8_t* lanes = buf + len - VORN_TEXT_LANE_BYTES * signature_lanes;
        for (std::size_t i = 0; i < signature_lanes; ++i) lanes_[i] = detail::le64(lanes + VORN_TEXT_LANE_BYTES * i);
    }

    std::uint8_t* buf_;
    std::size_t len_;
    std::uint32_t words_ = 0;
    std::uint32_t shingles_ = 0;
    Signature lanes_{};
};

/* The fraction of agreeing lanes, k/128: the estimated Jaccard similarity of the two shingle sets. */
inline double similarity(const Signature& a, const Signature& b) noexcept {
    double out = 0;
    // Cannot fail: both pointers are valid and out is not null.
    (void)vorn_text_jaccard(a.data(), a.size(), b.data(), b.size(), &out);
    return out;
}
inline double similarity(const Fingerprint& a, const Fingerprint& b) noexcept {
    return similarity(a.signature(), b.signature());
}

}  // namespace vorn::text

#endif /* VORN_TEXT_HPP */
