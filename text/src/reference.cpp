/*
 * Computes the canonical stream step by step with the library's plain building blocks, keeping the
 * intermediate values. A text is canonicalised and its words counted; the signature is then taken
 * separately and measured as a hex SHA-256, an FNV-1a hash and its first two lanes. The stream
 * joins both results: word count, shingle count, canonical text, then lanes.
 */
#include "vorn/text/reference.h"

#include <string_view>
#include <utility>

#include "vorn/digest/sha256.h"

namespace vorn::text::reference {
namespace {

void put_u32_be(core::Bytes& out, std::uint64_t value) noexcept {
    // Counts are written modulo 2^32.
    for (int shift = 24; shift >= 0; shift -= 8) out.push(static_cast<std::uint8_t>(value >> shift));
}

// The signature bytes: each lane little-endian, lane 0 first, written into
// room reserved once (the callers reserve exactly).
void put_lanes_le(core::Bytes& out, const core::Vec<std::uint64_t>& lanes) noexcept {
    std::uint8_t* p = out.extend_uninit(8 * lanes.size());
    for (std::uint64_t lane : lanes) {
        for (int shift = 0; shift < 64; shift += 8) *p++ = static_cast<std::uint8_t>(lane >> shift);
    }
}

}  // namespace

PipelineOutput pipeline(const std::uint8_t* text, std::size_t len) noexcept {
    PipelineOutput out{canonicalize(text, len), 0, 0};
    WordSplitter splitter = split_words(out.canonical.data(), out.canonical.size());
    for (Word w; splitter.next(w);) ++out.word_count;
    // A text of one or two words still has one shorter shingle; from three words on, one starts at
    // each word but the last two, so 5 words give 3. The literal 2 is SHINGLE_WORDS - 1 and must
    // change with it.
    out.shingle_count = out.word_count == 0 ? 0 : out.word_count < SHINGLE_WORDS ? 1 : out.word_count - 2;
    return out;
}

SignatureMeasure measure_signature(const std::uint8_t* text, std::size_t len) noexcept {
    core::Vec<std::uint64_t> lanes = signature(text, len);
    if (lanes.size() != SIGNATURE_LANES) {
        core::assert_eq_failed("signature length is part of the contract", lanes.size(), SIGNATURE_LANES);
    }

    auto bytes = core::Bytes::with_capacity(8 * SIGNATURE_LANES);
    put_lanes_le(bytes, lanes);

    // Runs over the serialised bytes, not the 64-bit lanes, so the result depends on their
    // little-endian order.
    std::uint64_t fnv = FNV_OFFSET;
    for (std::uint8_t b : bytes) {
        fnv ^= b;
        fnv *= FNV_PRIME;
    }

    auto digest = digest::sha256::sha256(bytes.data(), bytes.size());
    if (!digest.ok) {
        auto message = core::Bytes::with_capacity(96);
        constexpr std::string_view PREFIX = "sha256 of signature words: ";
        message.extend(reinterpret_cast<const std::uint8_t*>(PREFIX.data()), PREFIX.size());
        digest::error::debug(digest.error, message);
        core::fatal(core::as_view(message));
    }

    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    auto hex = core::Bytes::with_capacity(64);
    for (std::uint8_t b : digest.digest) {
        hex.push(static_cast<std::uint8_t>(HEX_DIGITS[b >> 4]));
        hex.push(static_cast<std::uint8_t>(HEX_DIGITS[b & 15]));
    }

    // Copied before the return moves lanes away.
    std::array<std::uint64_t, 2> first = {lanes[0], lanes[1]};
    return {std::move(hex), std::move(lanes), first, fnv};
}

core::Bytes canonical_stream(const std::uint8_t* text, std::size_t len) noexcept {
    PipelineOutput p = pipeline(text, len);
    // The lanes of the canonical text, not of the caller's text.
    SignatureMeasure m = measure_signature(p.canonical.data(), p.canonical.size());

    auto stream = core::Bytes::with_capacity(core::checked_add(p.canonical.size(), STREAM_OVERHEAD));
    put_u32_be(stream, p.word_count);
    put_u32_be(stream, p.shingle_count);
    stream.extend(p.canonical.data(), p.canonical.size());
    put_lanes_le(stream, m.lanes);
    return stream;
}

}  // namespace vorn::text::reference
