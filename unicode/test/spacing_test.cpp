// Known values of the word spacing classes, and the classes against this
// library's own normalisation data (Unicode 15.1.0, what NFC applies to a
// segmented text): segmenting must never come between what NFC composes or
// reorders.
#include "vorn/unicode/spacing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "vorn/core/alloc.h"
#include "vorn/testing/ucd.h"

namespace {

namespace vu = vorn::unicode;
using vu::ATTACHES;
using vu::JOINS_NEXT;
using vu::SPACE;
using vu::spacing_of;
using vu::UNSPACED;

std::string hex(std::uint32_t cp) {
    char b[16];
    std::snprintf(b, sizeof b, "U+%04X", cp);
    return b;
}

}  // namespace

TEST(Spacing, KnownClasses) {
    struct Case {
        std::uint32_t cp;
        std::uint8_t klass;
        const char* what;
    };
    const Case cases[] = {
        {0x41, 0, "Latin letter"},
        {0x20, SPACE, "space"},
        {0x3000, SPACE, "ideographic space"},
        {0xB7, 0, "middle dot: Han among its extensions, Latin too"},
        {0x2EA, UNSPACED, "Bopomofo tone mark, below U+0800"},
        {0x2C9, 0, "modifier macron: Bopomofo and Latin"},
        {0x300, ATTACHES, "combining grave"},
        {0x4E00, UNSPACED, "ideograph"},
        {0x3005, UNSPACED, "iteration mark, Han"},
        {0x3001, 0, "ideographic comma: Hangul among its extensions"},
        {0x3042, UNSPACED, "hiragana"},
        {0x30FC, UNSPACED, "prolonged sound mark: Common, Hiragana and Katakana"},
        {0x3099, ATTACHES, "combining voiced sound mark"},
        {0xFF9E, ATTACHES, "halfwidth voiced sound mark, Lm but Grapheme_Extend"},
        {0xAC00, 0, "Hangul syllable"},
        {0xE01, UNSPACED, "Thai consonant"},
        {0xE31, ATTACHES, "Thai vowel sign above"},
        {0xE33, ATTACHES, "Thai SARA AM, a spacing mark of grapheme clusters"},
        {0xE32, UNSPACED, "Thai SARA AA, a letter"},
        {0x17D2, ATTACHES | JOINS_NEXT, "Khmer coeng"},
        {0x1039, ATTACHES | JOINS_NEXT, "Myanmar virama, the invisible stacker"},
        {0x103A, ATTACHES, "Myanmar asat, a visible killer"},
        {0x103C, ATTACHES, "Myanmar medial ra"},
        {0xF0B, UNSPACED, "Tibetan tsheg"},
        {0xF92, ATTACHES, "Tibetan subjoined letter"},
        {0xA9C0, ATTACHES | JOINS_NEXT, "Javanese pangkon"},
        {0x1B44, ATTACHES | JOINS_NEXT, "Balinese adeg adeg"},
        {0x94D, ATTACHES | JOINS_NEXT, "Devanagari virama"},
        {0x11F02, UNSPACED | JOINS_NEXT, "Kawi repha, prepended"},
        {0x600, JOINS_NEXT, "Arabic number sign, prepended"},
        {0x200B, 0, "zero width space: no White_Space"},
        {0x200C, ATTACHES | JOINS_NEXT, "ZWNJ"},
        {0x200D, ATTACHES | JOINS_NEXT, "ZWJ"},
        {0x2060, ATTACHES | JOINS_NEXT, "word joiner"},
        {0xFEFF, 0, "byte order mark"},
        {0xFE0F, ATTACHES, "variation selector 16"},
        {0x180B, ATTACHES, "Mongolian free variation selector"},
        {0xE0100, ATTACHES, "variation selector 17"},
        {0x1F3FB, ATTACHES, "emoji modifier"},
        {0x1F600, 0, "emoji"},
        {0xE0041, ATTACHES, "tag letter"},
        {0x323B0, UNSPACED, "CJK Extension J, new in 17.0.0"},
        {0x1E6C0, 0, "Tai Yo, new in 17.0.0, spaced"},
        {0xAA80, 0, "Tai Viet, spaced"},
        {0xA500, 0, "Vai, spaced"},
        {0xD800, 0, "surrogate"},
        {0x10FFFF, 0, "last code point"},
        {0x110000, 0, "beyond Unicode"},
        {0xFFFFFFFF, 0, "largest value"},
    };
    for (const Case& c : cases) EXPECT_EQ(spacing_of(c.cp), c.klass) << hex(c.cp) << ": " << c.what;
}

// A code point that NFC may move (class other than 0) never takes a space
// before it, and the flags come only in the combinations segment knows.
TEST(Spacing, EveryNonStarterAttaches) {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::uint8_t k = spacing_of(cp);
        ASSERT_TRUE(k == SPACE || (k & SPACE) == 0) << hex(cp);
        ASSERT_FALSE((k & UNSPACED) && (k & ATTACHES)) << hex(cp);
        if (vu::ccc(cp) != 0) {
            ASSERT_TRUE(k & ATTACHES) << hex(cp) << " has class " << int{vu::ccc(cp)};
        }
    }
}

// As the generator checks against the Unicode 17.0.0 decompositions: a full
// decomposition starts with a character of its composite's kind, goes on
// with characters that attach (or, after a base of a spaced script, with
// bases of spaced scripts that join nothing), and joins the next character
// exactly when its composite does.
TEST(Spacing, DecompositionsOfTheNormalisationData) {
    constexpr std::uint8_t KIND = UNSPACED | ATTACHES | SPACE;
    std::size_t checked = 0;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        vorn::core::Vec<std::uint32_t> parts;
        vu::decompose(cp, parts);
        if (parts.size() == 1 && parts[0] == cp) continue;
        ++checked;
        const std::uint8_t k = spacing_of(cp);
        EXPECT_EQ(spacing_of(parts[0]) & KIND, k & KIND) << hex(cp);
        bool joins = false, later_base = false;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            joins = joins || (spacing_of(parts[i]) & JOINS_NEXT);
            if (i > 0 && (spacing_of(parts[i]) & ATTACHES) == 0) later_base = true;
        }
        EXPECT_EQ(joins, (k & JOINS_NEXT) != 0) << hex(cp);
        if (later_base) {
            EXPECT_EQ(k, 0) << hex(cp);
            for (std::uint32_t p : parts) EXPECT_TRUE(spacing_of(p) == 0 || spacing_of(p) == ATTACHES) << hex(cp);
        }
    }
    EXPECT_GT(checked, 13000u);  // every canonical decomposition, Hangul syllables included
}
