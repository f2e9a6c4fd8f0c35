// Strict UTF-8 validation against an independent decoder that works from the
// bit patterns and code point ranges instead of the byte-range table, with
// the ASCII skip of every instruction set this processor runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/core/utf8.h"

namespace {

using vorn::core::cpu::Isa;

const Isa ISAS[] = {Isa::portable, Isa::avx2, Isa::avx512};

// The validation of every supported instruction set, which must agree: for
// texts long enough to reach the skip over ASCII runs.
bool is_valid_every_isa(const std::uint8_t* p, std::size_t n) {
    bool valid = vorn::core::utf8::is_valid(p, n, Isa::portable);
    for (Isa isa : ISAS) {
        if (vorn::core::cpu::supports(isa)) {
            EXPECT_EQ(vorn::core::utf8::is_valid(p, n, isa), valid) << vorn::core::cpu::name(isa);
        }
    }
    return valid;
}

bool reference_valid(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t b = p[i];
        std::size_t len;
        std::uint32_t cp, min;
        if (b < 0x80) { len = 1; cp = b; min = 0; }
        else if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1Fu; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0Fu; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07u; min = 0x10000; }
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

TEST(Utf8, EveryStringOfUpToThreeBytes) {
    for (std::size_t n = 1; n <= 3; ++n) {
        std::size_t disagreements = 0;
        for (std::uint32_t v = 0; v < (1u << (8 * n)); ++v) {
            std::uint8_t buf[3];
            for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<std::uint8_t>(v >> (8 * k));
            if (vorn::core::utf8::is_valid(buf, n) != reference_valid(buf, n)) ++disagreements;
        }
        EXPECT_EQ(disagreements, 0u) << "length " << n;
    }
}

TEST(Utf8, FourByteSequencesAroundEveryBoundary) {
    const std::uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                        0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    std::size_t checked = 0;
    for (std::uint32_t b0 = 0xC0; b0 <= 0xFF; ++b0) {
        for (std::uint8_t b1 : interesting) {
            for (std::uint8_t b2 : interesting) {
                for (std::uint8_t b3 : interesting) {
                    const std::uint8_t s[] = {static_cast<std::uint8_t>(b0), b1, b2, b3};
                    ASSERT_EQ(vorn::core::utf8::is_valid(s, 4), reference_valid(s, 4))
                        << std::hex << b0 << ' ' << int(b1) << ' ' << int(b2) << ' ' << int(b3);
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 0u);
}

// Long texts: the block-wise ASCII scan hands over to the decoder at every offset.
TEST(Utf8, MultibyteCharactersAtEveryOffsetOfALongText) {
    const std::vector<std::vector<std::uint8_t>> chars = {
        {0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {0xF0, 0x9F, 0x98, 0x80}, {0xED, 0xA0, 0x80}, {0xC3}};
    for (std::size_t at = 0; at < 40; ++at) {
        for (const auto& c : chars) {
            std::vector<std::uint8_t> text(48, 'a');
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c.begin(), c.end());
            EXPECT_EQ(is_valid_every_isa(text.data(), text.size()), reference_valid(text.data(), text.size()))
                << "offset " << at;
        }
    }
}

TEST(Utf8, SequencesAtEveryOffsetOfTheWideBlocks) {
    // Valid and invalid sequences at every offset of a text longer than two
    // 256-byte blocks of the widest skip.
    const std::vector<std::pair<std::string, bool>> pieces = {
        {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\x80", false}, {"\xC3", false},
        {"\xED\xA0\x80", false}, {"\xFF", false}, {"\xE2\x82", false}};
    for (std::size_t at = 0; at <= 600; ++at) {
        for (const auto& [piece, valid] : pieces) {
            std::string text(640, 'a');
            text.insert(at, piece);
            ASSERT_EQ(is_valid_every_isa(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), valid)
                << "offset " << at;
        }
    }
    // A cut sequence at the very end, after a long ASCII run.
    std::string cut = std::string(300, 'a') + "\xE2\x82";
    EXPECT_FALSE(is_valid_every_isa(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size()));
}

}  // namespace
