#include "vorn/testing/reference.h"

#include <string_view>
#include <utility>

#include "vorn/core/utf8.h"
#include "vorn/testing/digest_error.h"
#include "vorn/testing/sha256.h"
#include "vorn/unicode/case.h"
#include "vorn/unicode/nfc.h"

namespace vorn::text {

core::Vec<Word> split_words(const std::uint8_t* text, std::size_t len) noexcept {
    core::Vec<Word> words;
    const std::uint8_t* start = nullptr;  // of the open word
    for (const std::uint8_t *p = text, *end = text + len; p < end;) {
        const std::uint8_t* at = p;
        if (is_white_space(core::utf8::next(p))) {
            if (start != nullptr) words.push({start, static_cast<std::size_t>(at - start)});
            start = nullptr;
        } else if (start == nullptr) {
            start = at;
        }
    }
    if (start != nullptr) words.push({start, static_cast<std::size_t>(text + len - start)});
    return words;
}

std::uint64_t shingle_hash(const Word* words, std::size_t count) noexcept {
    // The words joined by single spaces, hashed in place without a buffer.
    std::uint64_t h = FNV_OFFSET;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            h ^= 0x20;
            h *= FNV_PRIME;
        }
        for (std::size_t j = 0; j < words[i].size; ++j) {
            h ^= words[i].data[j];
            h *= FNV_PRIME;
        }
    }
    return h;
}

std::array<std::uint64_t, SIGNATURE_LANES> minhash_seeds() noexcept {
    std::array<std::uint64_t, SIGNATURE_LANES> seeds{};
    std::uint64_t state = SEED_STATE;
    for (std::uint64_t& seed : seeds) {
        state += SEED_INCREMENT;
        seed = mix64(state);
    }
    return seeds;
}

core::Vec<std::uint64_t> signature(const std::uint8_t* text, std::size_t len) noexcept {
    core::Bytes canonical = canonicalize(text, len);
    core::Vec<Word> words = split_words(canonical.data(), canonical.size());
    const std::size_t n = words.size();
    const std::size_t width = n < SHINGLE_WORDS ? n : SHINGLE_WORDS;
    auto hashes = core::Vec<std::uint64_t>::with_capacity(n == 0 ? 0 : n - width + 1);
    for (std::size_t i = 0; width != 0 && i + width <= n; ++i) hashes.push(shingle_hash(words.data() + i, width));

    const std::array<std::uint64_t, SIGNATURE_LANES> seeds = minhash_seeds();
    std::uint64_t lanes[SIGNATURE_LANES];
    for (std::uint64_t& lane : lanes) lane = UINT64_MAX;
    for (std::uint64_t h : hashes) {
        for (std::size_t i = 0; i < SIGNATURE_LANES; ++i) {
            std::uint64_t v = mix64(h ^ seeds[i]);
            if (v < lanes[i]) lanes[i] = v;
        }
    }
    auto out = core::Vec<std::uint64_t>::with_capacity(SIGNATURE_LANES);
    out.extend(lanes, SIGNATURE_LANES);
    return out;
}

}  // namespace vorn::text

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
    out.word_count = split_words(out.canonical.data(), out.canonical.size()).size();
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

    std::array<std::uint64_t, 2> first = {lanes[0], lanes[1]};
    return {std::move(hex), std::move(lanes), first, fnv};
}

namespace {

// Final_Sigma for the sigma at cps[i]: a cased letter before it and none
// after it, case-ignorable code points skipped both ways.
bool final_sigma(const std::vector<std::uint32_t>& cps, std::size_t i) {
    std::size_t j = i;
    for (;;) {
        if (j == 0) return false;
        const std::uint32_t cp = cps[--j];
        if (unicode::is_case_ignorable(cp)) continue;
        if (!unicode::is_cased(cp)) return false;
        break;
    }
    for (std::size_t k = i + 1; k < cps.size(); ++k) {
        if (unicode::is_case_ignorable(cps[k])) continue;
        return !unicode::is_cased(cps[k]);
    }
    return true;
}

}  // namespace

bool listed_white_space(std::uint32_t cp) noexcept {
    static const std::uint32_t set[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (std::uint32_t w : set) {
        if (cp == w) return true;
    }
    return false;
}

std::vector<std::uint32_t> canonical_by_steps(const std::uint8_t* text, std::size_t len) {
    const core::Bytes normalised = unicode::nfc(text, len);
    std::vector<std::uint32_t> cps;
    for (const std::uint8_t *p = normalised.data(), *end = p + normalised.size(); p < end;) {
        cps.push_back(core::utf8::next(p));
    }
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] == 0x03A3) {
            out.push_back(final_sigma(cps, i) ? 0x03C2 : 0x03C3);
            continue;
        }
        const unicode::Lower lower = unicode::lowercase(cps[i]);
        for (std::uint8_t k = 0; k < lower.len; ++k) out.push_back(lower.cps[k]);
    }
    while (!out.empty() && listed_white_space(out.back())) out.pop_back();
    out.push_back(0x0A);
    return out;
}

core::Bytes canonical_stream(const std::uint8_t* text, std::size_t len) noexcept {
    PipelineOutput p = pipeline(text, len);
    // The lanes of the canonical text, not of the caller's text.
    SignatureMeasure m = measure_signature(p.canonical.data(), p.canonical.size());

    constexpr std::size_t STREAM_OVERHEAD = 8 + 8 * SIGNATURE_LANES;  // 1032
    auto stream = core::Bytes::with_capacity(core::checked_add(p.canonical.size(), STREAM_OVERHEAD));
    put_u32_be(stream, p.word_count);
    put_u32_be(stream, p.shingle_count);
    stream.extend(p.canonical.data(), p.canonical.size());
    put_lanes_le(stream, m.lanes);
    return stream;
}

}  // namespace vorn::text::reference
