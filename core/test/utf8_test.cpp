// Strict UTF-8 validation, every kernel against an independent decoder that
// works from the bit patterns and code point ranges instead of the
// byte-range table or the nibble lookups: every short byte string, sequences
// of every kind of byte at every offset of a vector (and cut off by the end
// of the text there), and valid text with random damage.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "vorn/core/utf8.h"

namespace {

using vorn::core::cpu::Isa;

// The kernels this processor runs.
std::vector<Isa> kernels() {
    std::vector<Isa> isas;
    for (Isa isa : {Isa::portable, Isa::avx2, Isa::avx512, Isa::avx512_vbmi}) {
        if (vorn::core::cpu::supports(isa)) isas.push_back(isa);
    }
    return isas;
}

bool reference_valid(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t b = p[i];
        std::size_t len;
        std::uint32_t cp, min;
        if (b < 0x80) {
            len = 1;
            cp = b;
            min = 0;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1Fu;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0Fu;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07u;
            min = 0x10000;
        } else return false;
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

// How many texts each kernel got wrong, and the first of them.
struct Misses {
    std::size_t count = 0;
    std::string first;
    void check(Isa isa, const std::uint8_t* p, std::size_t n, bool want, std::size_t at) {
        if (vorn::core::utf8::is_valid(p, n, isa) == want) return;
        if (count++ == 0) {
            first = std::string(vorn::core::cpu::name(isa)) + " at offset " + std::to_string(at) + ":";
            for (std::size_t k = 0; k < n && k < 200; ++k) first += " " + std::to_string(p[k]);
        }
    }
};

TEST(Utf8, EveryStringOfUpToThreeBytes) {
    for (std::size_t n = 1; n <= 3; ++n) {
        std::size_t disagreements = 0;
        for (std::uint32_t v = 0; v < (1u << (8 * n)); ++v) {
            std::uint8_t buf[3];
            for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<std::uint8_t>(v >> (8 * k));
            const bool want = reference_valid(buf, n);
            for (Isa isa : kernels()) disagreements += vorn::core::utf8::is_valid(buf, n, isa) != want;
        }
        EXPECT_EQ(disagreements, 0u) << "length " << n;
    }
}

// One byte of each kind the rules tell apart: ASCII, continuation bytes at
// the edges of the ranges that E0, ED, F0 and F4 allow, the lead bytes of
// every length with each low nibble the lookups treat alike, and the bytes
// that are never part of UTF-8.
const std::vector<std::uint8_t> KINDS = {
    0x00, 0x41, 0x7F,                                            // ASCII
    0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xAF, 0xB0, 0xBF,              // continuation
    0xC0, 0xC1, 0xC2, 0xC5, 0xCD, 0xDF,                          // two bytes (C0, C1 overlong)
    0xE0, 0xE1, 0xE4, 0xEC, 0xED, 0xEE, 0xEF,                    // three bytes
    0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFD, 0xFE, 0xFF,  // four bytes, and above U+10FFFF
};
// The last two bytes of a four-byte sequence: all that matters there is
// which kind of continuation byte they are, or which kind of lead byte (the
// pairs of every two bytes are checked on their own).
const std::vector<std::uint8_t> ENDINGS = {0x41, 0x80, 0x8F, 0x90, 0xA0, 0xBF, 0xC2, 0xE1, 0xF0, 0xF4, 0xFF};

// The sequence in the middle of ASCII text, at every offset across the
// first vector boundary and across the later boundaries up to the fifth
// (where the AVX-512 kernels pass from one block to the next within and
// between steps of two blocks), and at the very end of texts of each of
// those lengths: each vector kernel must agree with the reference on the
// sequence alone (ASCII around it changes nothing). The portable kernel has
// no vectors and meets every short string above.
class AtEveryOffset {
public:
    AtEveryOffset() : text_(5 * VECTOR + 8, 'a') {
        for (Isa isa : kernels()) {
            if (isa != Isa::portable) isas_.push_back(isa);
        }
        for (std::size_t at = 0; at < VECTOR + 4; ++at) offsets_.push_back(at);
        for (std::size_t boundary = 2 * VECTOR; boundary <= 5 * VECTOR; boundary += VECTOR) {
            for (std::size_t at = boundary - 4; at <= boundary; ++at) offsets_.push_back(at);
        }
    }

    void check(std::initializer_list<std::uint8_t> seq) {
        const std::uint8_t* s = seq.begin();
        const std::size_t n = seq.size();
        const bool want = reference_valid(s, n);
        for (std::size_t at : offsets_) {
            for (std::size_t k = 0; k < n; ++k) text_[at + k] = s[k];
            // Two vectors and a few bytes of ASCII behind it, five where it
            // is past the first vector.
            const std::size_t len = at < VECTOR + 4 ? 2 * VECTOR + 8 : text_.size();
            for (Isa isa : isas_) {
                misses_.check(isa, text_.data(), len, want, at);     // ASCII behind it
                misses_.check(isa, text_.data(), at + n, want, at);  // the text ends with it
            }
            for (std::size_t k = 0; k < n; ++k) text_[at + k] = 'a';
        }
    }

    const Misses& misses() const { return misses_; }

private:
    static constexpr std::size_t VECTOR = 64;  // the widest; the narrower one's boundaries lie within
    std::vector<std::uint8_t> text_;
    std::vector<std::size_t> offsets_;
    std::vector<Isa> isas_;
    Misses misses_;
};

TEST(Utf8, EveryByteAndPairOfBytesAtEveryOffset) {
    AtEveryOffset t;
    for (std::uint32_t a = 0; a < 0x100; ++a) {
        t.check({static_cast<std::uint8_t>(a)});
        for (std::uint32_t b = 0; b < 0x100; ++b) t.check({static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)});
    }
    EXPECT_EQ(t.misses().count, 0u) << t.misses().first;
}

TEST(Utf8, SequencesOfThreeAndFourBytesOfEveryKindAtEveryOffset) {
    AtEveryOffset t;
    for (std::uint8_t a : KINDS) {
        for (std::uint8_t b : KINDS) {
            for (std::uint8_t c : KINDS) t.check({a, b, c});
            for (std::uint8_t c : ENDINGS) {
                for (std::uint8_t d : ENDINGS) t.check({a, b, c, d});
            }
        }
    }
    EXPECT_EQ(t.misses().count, 0u) << t.misses().first;
}

// Valid text of every sequence length, cut, joined, flipped and spliced at
// random: most of it stays valid up to the damage, so each kernel has to
// find one fault in a long run of good vectors.
TEST(Utf8, DamagedTextAgreesWithTheReference) {
    std::mt19937_64 rng(18);
    const std::uint32_t ranges[][2] = {
        {0x20, 0x7E}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    Misses misses;
    std::size_t invalid = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> text;
        const std::size_t cps = rng() % 200;
        for (std::size_t k = 0; k < cps; ++k) {
            const auto& r = ranges[rng() % 3 == 0 ? 0 : rng() % 5];
            std::uint32_t cp = r[0] + static_cast<std::uint32_t>(rng() % (r[1] - r[0] + 1));
            std::uint8_t buf[4];
            std::size_t n = vorn::core::utf8::encode(cp, buf);
            text.insert(text.end(), buf, buf + n);
        }
        const std::size_t faults = rng() % 3;
        for (std::size_t f = 0; f < faults && !text.empty(); ++f) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0: text[at] = static_cast<std::uint8_t>(rng()); break;
                case 1: text[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
                case 2: text.erase(text.begin() + static_cast<std::ptrdiff_t>(at)); break;
                default: text.resize(at); break;
            }
        }
        const bool want = reference_valid(text.data(), text.size());
        invalid += !want;
        for (Isa isa : kernels()) misses.check(isa, text.data(), text.size(), want, 0);
    }
    EXPECT_EQ(misses.count, 0u) << misses.first;
    EXPECT_GT(invalid, 5000u);  // the damage is not all harmless
}

TEST(Utf8, EmptyText) {
    for (Isa isa : kernels()) EXPECT_TRUE(vorn::core::utf8::is_valid(nullptr, 0, isa));
}

}  // namespace
