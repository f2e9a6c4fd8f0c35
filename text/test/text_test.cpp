// Canonical text and its words: the format's check values.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vorn/testing/reference.h"
#include "vorn/testing/utf8_append.h"
#include "vorn/core/utf8.h"
#include "vorn/text/text.h"

namespace {

using namespace vorn::text;

using vorn::testing::bytes;
using vorn::testing::utf8;

std::string hex(const vorn::core::Bytes& b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t x : b) {
        if (!s.empty()) s += ' ';
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

std::vector<std::string> words_of(const vorn::core::Bytes& text) {
    std::vector<std::string> out;
    for (Word w : split_words(text.data(), text.size()))
        out.emplace_back(reinterpret_cast<const char*>(w.data), w.size);
    return out;
}

TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
    std::vector<std::uint32_t> found;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (is_white_space(cp)) found.push_back(cp);
    }
    const std::vector<std::uint32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                                 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                                 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    EXPECT_EQ(found, expected);
    EXPECT_FALSE(is_white_space(0xFFFFFFFF));
}

struct CanonicalCase {
    std::string input;
    std::string canonical_hex;
    std::vector<std::string> words;  // empty: only the count below is checked
    std::size_t word_count;
};

TEST(Canonicalize, Table) {
    const std::vector<CanonicalCase> cases = {
        {"", "0A", {}, 0},
        {utf8({0x20, 0x09, 0x0D, 0x0A, 0x3000}), "0A", {}, 0},
        {"Hello, World!\r\n", "68 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 0A", {"hello,", "world!"}, 2},
        {"  Leading", "20 20 6C 65 61 64 69 6E 67 0A", {"leading"}, 1},
        {utf8({'a', 'b', 'c', 0x85}), "61 62 63 0A", {"abc"}, 1},
        {utf8({'a', 0xA0, 'b'}), "61 C2 A0 62 0A", {"a", "b"}, 2},
        {utf8({'a', 0x3000, 'b'}), "61 E3 80 80 62 0A", {"a", "b"}, 2},
        {utf8({'a', 0x200B, 'b'}), "61 E2 80 8B 62 0A", {}, 1},
        {utf8({'a', 0x1F, 'b'}), "61 1F 62 0A", {}, 1},
        {utf8({0x39F, 0x394, 0x39F, 0x3A3}), "CE BF CE B4 CE BF CF 82 0A", {}, 1},
        {utf8({0x3A3, 0x391}), "CF 83 CE B1 0A", {}, 1},
        {utf8({0x39F, 0x394, 0x39F, 0x3A3, 0x2E}), "CE BF CE B4 CE BF CF 82 2E 0A", {}, 1},
        {utf8({0x39F, 0x394, 0x39F, 0x3A3, 0x27, 0x391}), "CE BF CE B4 CE BF CF 83 27 CE B1 0A", {}, 1},
        {utf8({0x39F, 0x394, 0x39F, 0x3A3, 0x20, 0x39A, 0x391, 0x399}),
         "CE BF CE B4 CE BF CF 82 20 CE BA CE B1 CE B9 0A",
         {},
         2},
        {utf8({0x130}), "69 CC 87 0A", {}, 1},
        {utf8({0x48, 0x331}), "68 CC B1 0A", {}, 1},
        {utf8({0x65, 0x301}), "C3 A9 0A", {}, 1},
        {utf8({0x23A}), "E2 B1 A5 0A", {}, 1},
        {utf8({0xA7CE}), "EA 9F 8F 0A", {}, 1},
        {utf8({0x16EA0}), "F0 96 BA BB 0A", {}, 1},
        {utf8({0x295, 0x3A3}), "CA 95 CF 83 0A", {}, 1},
        // No language rules: I is always i, and a dot above after it stays.
        {utf8({'I', 0x307}), "69 CC 87 0A", {}, 1},
        // Lowercasing after NFC can leave marks out of canonical order; nothing reorders them.
        {utf8({0x130, 0x316}), "69 CC 87 CC 96 0A", {}, 1},
        // NUL and the byte order mark are ordinary characters.
        {std::string("a\0b", 3), "61 00 62 0A", {}, 1},
        {utf8({0xFEFF, 'X'}), "EF BB BF 78 0A", {}, 1},
    };
    for (const auto& c : cases) {
        vorn::core::Bytes canonical = canonicalize(bytes(c.input), c.input.size());
        EXPECT_EQ(hex(canonical), c.canonical_hex) << "input " << c.input;
        auto words = words_of(canonical);
        EXPECT_EQ(words.size(), c.word_count) << "input " << c.input;
        if (!c.words.empty()) {
            EXPECT_EQ(words, c.words);
        }
    }
}

// Final_Sigma looks through case-ignorable code points on both sides and stops
// at anything else, white space included; the text's ends count as "nothing".
TEST(Canonicalize, FinalSigmaContexts) {
    const struct {
        std::string input;
        std::string sigma;  // the lowercase sigma expected in the output
    } cases[] = {
        {utf8({'A', 0x3A3}), "ς"},                // end of text after a cased letter
        {utf8({0x3A3}), "σ"},                     // nothing before
        {utf8({' ', 0x3A3}), "σ"},                // white space before
        {utf8({'A', 0x301, 0x3A3, 0x301}), "ς"},  // marks on both sides are skipped
        {utf8({'A', 0x3A3, 0x301, 'b'}), "σ"},    // a cased letter after the mark
        {utf8({'A', 0x3A3, 0x345}), "ς"},         // U+0345 is Cased and Case_Ignorable: skipped
        {utf8({0x345, 0x3A3}), "σ"},              // ... so before the sigma it is not "cased"
        {utf8({'A', 0x3A3, '1'}), "ς"},           // a digit is neither
        {utf8({'A', 0x3A3, 0x3A3}), "σ"},         // the first is followed by a cased sigma
        {utf8({'.', 'A', '.', 0x3A3, '.', '.'}), "ς"},
        {utf8({'A', 0x3A3, ' ', ' '}), "ς"},  // trailing white space, tested before the trim
    };
    for (const auto& c : cases) {
        vorn::core::Bytes canonical = canonicalize(bytes(c.input), c.input.size());
        std::string s(reinterpret_cast<const char*>(canonical.data()), canonical.size());
        std::size_t at = s.find(c.sigma);
        EXPECT_NE(at, std::string::npos) << "case " << (&c - cases) << " gave " << s;
        // The other sigma must not come first.
        std::string other = c.sigma == "ς" ? "σ" : "ς";
        EXPECT_TRUE(s.find(other) == std::string::npos || s.find(other) > at) << s;
    }
}

// append_canonical says when its canonical text may not be its own canonical
// text: where lowercasing changed a code point next to something NFC could
// compose or reorder it with. It may say so without need (U+03A3 U+0301
// lowercases to a sigma with no composite), never the other way round.
TEST(Canonicalize, SaysWhenItMayNotBeStable) {
    const struct {
        std::string input;
        bool stable;
    } cases[] = {
        {"", true},
        {"Hello, World!", true},
        {utf8({'a', 0x331}), true},   // nothing lowercased
        {utf8({'H', 0x331}), false},  // h U+0331 composes to U+1E96
        {"xy " + utf8({'H', 0x331}) + " z", false},
        {utf8({0x130, 0x316}), false},               // i U+0307 U+0316: marks out of order
        {utf8({0x130}), false},                      // U+0307 is a mark
        {utf8({0x3A3, 0x301}), false},               // needless, but safe
        {utf8({0x39F, 0x394, 0x39F, 0x3A3}), true},  // letters only
        {utf8({'e', 0x301, 'H', 0x331}), false},     // after the full NFC path
        {utf8({'E', 0x301, ' ', 'X'}), true},        // composed to U+00C9, lowercased to U+00E9
        {utf8({0x4E2D, 0x3A3, 'b'}), true},
    };
    for (const auto& c : cases) {
        std::size_t len = without_trailing_space(bytes(c.input), c.input.size());
        vorn::core::Bytes out;
        vorn::core::Vec<vorn::unicode::Unsettled> unsettled;
        EXPECT_EQ(append_canonical(out, bytes(c.input), len, unsettled), c.stable) << c.input;
        EXPECT_EQ(unsettled.empty(), c.stable) << c.input;
        EXPECT_EQ(hex(out), hex(canonicalize(bytes(c.input), c.input.size())));
        if (c.stable) {
            EXPECT_EQ(hex(canonicalize(out.data(), out.size())), hex(out)) << c.input;
        }
    }
}

// canonicalize lowercases and normalises in one pass, with the quick check,
// the full path of one segment, Final_Sigma and the written bytes taken back
// where a segment fails late; the steps one after the other must agree on
// random texts from what meets there: capitals, sigmas, case-ignorables,
// marks in and out of order, jamo, nukta, starters that compose with what
// comes before, four-byte letters, long ASCII runs. Every tenth text is long
// enough for several of the places noted as unsettled. And where it says its
// result is stable, canonicalising that again changes nothing.
TEST(Canonicalize, RandomTextsEqualTheStepsOneAfterTheOther) {
    const std::vector<std::string> pieces = {
        "H",
        "T",
        "J",
        "a",
        "ab",
        "Quick",
        " ",
        "  ",
        "\n",
        "'",
        ".",
        utf8({0x3A3}),
        utf8({0x3A3}),
        utf8({0x3C3}),
        utf8({0x391}),
        utf8({0x3B1}),
        utf8({0x130}),
        utf8({0x49}),
        utf8({0xC9}),
        utf8({0x1E9E}),
        utf8({0x212A}),
        utf8({0x2126}),
        utf8({0x23A}),
        utf8({0x2C62}),
        utf8({0x331}),
        utf8({0x301}),
        utf8({0x308}),
        utf8({0x316}),
        utf8({0x323}),
        utf8({0x345}),
        utf8({0x30C}),
        utf8({0xAD}),
        utf8({0x2019}),
        utf8({0x2E}),
        utf8({0x5E}),
        utf8({0x1100}),
        utf8({0x1161}),
        utf8({0x11A8}),
        utf8({0xAC00}),
        utf8({0xAC01}),
        utf8({0x915}),
        utf8({0x93C}),
        utf8({0x958}),
        utf8({0xCC6}),
        utf8({0xCD5}),
        utf8({0x4E2D}),
        utf8({0xF900}),
        utf8({0x10400}),
        utf8({0x1E900}),
        utf8({0x1D15E}),
        utf8({0x1D165}),
        utf8({0x1D16D}),
        utf8({0xA0}),
        utf8({0x3000}),
        utf8({0x2000}),
        utf8({0x1F1}),
        utf8({0x1F2}),
        utf8({0x3D2, 0x301}),
        utf8({0x1FBC}),
        std::string(40, 'w'),
        std::string(20, 'Z'),
    };
    std::mt19937_64 rng(53);
    for (int i = 0; i < 6000; ++i) {
        std::string t;
        const std::size_t n = i % 10 == 9 ? 400 + rng() % 2000 : rng() % 20;
        for (std::size_t k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
        std::vector<std::uint32_t> got;
        const vorn::core::Bytes c = canonicalize(bytes(t), t.size());
        for (const std::uint8_t *p = c.data(), *end = p + c.size(); p < end;) got.push_back(vorn::core::utf8::next(p));
        ASSERT_EQ(got, vorn::text::reference::canonical_by_steps(bytes(t), t.size())) << t;

        vorn::core::Bytes out;
        vorn::core::Vec<vorn::unicode::Unsettled> unsettled;
        if (append_canonical(out, bytes(t), without_trailing_space(bytes(t), t.size()), unsettled)) {
            ASSERT_EQ(hex(canonicalize(out.data(), out.size())), hex(out)) << t;
        }
        // The places noted are in order and each starts a code point of the result.
        std::size_t noted_up_to = 0;
        for (const vorn::unicode::Unsettled& u : unsettled) {
            ASSERT_TRUE(noted_up_to <= u.begin && u.begin < u.end && u.begin < out.size()) << t;
            ASSERT_NE(out[u.begin] & 0xC0, 0x80) << t;
            noted_up_to = u.end;
        }
    }
}

}  // namespace
