// Known values of the Unicode 17.0.0 case data, including the code points that
// distinguish 17.0.0 from earlier versions and values outside Unicode.
#include "vorn/unicode/case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace cd = vorn::unicode;

namespace {

std::vector<std::uint32_t> lower(std::uint32_t cp) {
    const cd::Lower l = cd::lowercase(cp);
    EXPECT_TRUE(l.len == 1 || l.len == 2) << std::hex << cp;
    return {l.cps, l.cps + l.len};
}

}  // namespace

TEST(CaseLowercase, KnownMappings) {
    struct Case {
        std::uint32_t cp;
        std::vector<std::uint32_t> want;
        const char* what;
    };
    const Case cases[] = {
        {0x41, {0x61}, "A"},
        {0x5A, {0x7A}, "Z"},
        {0x40, {0x40}, "just before A"},
        {0x5B, {0x5B}, "just after Z"},
        {0x61, {0x61}, "already lower"},
        {0x49, {0x69}, "I, no Turkish or Lithuanian rule"},
        {0x130, {0x69, 0x307}, "the one mapping to two code points"},
        {0x3A3, {0x3C3}, "capital sigma: Final_Sigma is left to the caller"},
        {0x3C2, {0x3C2}, "final sigma"},
        {0x23A, {0x2C65}, "two UTF-8 bytes become three"},
        {0x1E9E, {0xDF}, "capital sharp s, a large negative delta"},
        {0xDF, {0xDF}, "SpecialCasing lists it, mapping to itself"},
        {0x1F88, {0x1F80}, "titlecase letter with a SpecialCasing entry"},
        {0x1FBC, {0x1FB3}, "titlecase letter with a SpecialCasing entry"},
        {0x1C5, {0x1C6}, "titlecase digraph"},
        {0x2126, {0x3C9}, "ohm sign"},
        {0x212A, {0x6B}, "kelvin sign to ASCII"},
        {0xA7DC, {0x19B}, "largest delta"},
        {0x2160, {0x2170}, "roman numeral"},
        {0x24B6, {0x24D0}, "circled letter"},
        {0xA7CE, {0xA7CF}, "new in 17.0.0"},
        {0x16EA0, {0x16EBB}, "new in 17.0.0, outside the BMP"},
        {0x10400, {0x10428}, "Deseret"},
        {0x1E900, {0x1E922}, "Adlam, near the end of the mappings"},
        {0x307, {0x307}, "combining dot above"},
        {0x4E00, {0x4E00}, "ideograph"},
        {0xE0041, {0xE0041}, "tag letter"},
        {0x10FFFF, {0x10FFFF}, "last code point"},
        {0xD800, {0xD800}, "surrogate"},
        {0xDFFF, {0xDFFF}, "surrogate"},
        {0x110000, {0x110000}, "beyond Unicode"},
        {0x7FFFFFFF, {0x7FFFFFFF}, "beyond Unicode"},
        {0xFFFFFFFF, {0xFFFFFFFF}, "largest value"},
    };
    for (const Case& c : cases) EXPECT_EQ(lower(c.cp), c.want) << std::hex << "U+" << c.cp << ": " << c.what;
}

TEST(CaseProperties, KnownCodePoints) {
    struct Case {
        std::uint32_t cp;
        bool cased;
        bool ignorable;
        const char* what;
    };
    const Case cases[] = {
        {0x295, false, false, "not Cased since 17.0.0"},
        {0x3A3, true, false, "capital sigma"},
        {0x130, true, false, "capital I with dot"},
        {0x1C5, true, false, "titlecase letter"},
        {0xAA, true, false, "Other_Lowercase letter"},
        {0x2160, true, false, "Other_Uppercase number"},
        {0x1F130, true, false, "Other_Uppercase symbol"},
        {0x1D400, true, false, "mathematical letter"},
        {0xA7CE, true, false, "new in 17.0.0"},
        {0x16EA0, true, false, "new in 17.0.0, outside the BMP"},
        {0x345, true, true, "combining ypogegrammeni: both"},
        {0x2B0, true, true, "modifier letter: both"},
        {0x301, false, true, "combining acute"},
        {0xAD, false, true, "soft hyphen, a format character"},
        {0x200D, false, true, "zero width joiner"},
        {0x2019, false, true, "right single quotation mark"},
        {0xE0001, false, true, "language tag"},
        {0xE0100, false, true, "variation selector 17"},
        {0x4E00, false, false, "ideograph"},
        {0x10FFFF, false, false, "last code point"},
        {0xD800, false, false, "surrogate"},
        {0x110000, false, false, "beyond Unicode"},
        {0xFFFFFFFF, false, false, "largest value"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cd::is_cased(c.cp), c.cased) << std::hex << "U+" << c.cp << ": " << c.what;
        EXPECT_EQ(cd::is_case_ignorable(c.cp), c.ignorable) << std::hex << "U+" << c.cp << ": " << c.what;
    }
}

// The caller lowercases ASCII itself but relies on the properties there.
TEST(CaseProperties, AsciiIsExact) {
    for (std::uint32_t cp = 0; cp < 0x80; ++cp) {
        const bool letter = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
        const bool ignorable = cp == '\'' || cp == '.' || cp == ':' || cp == '^' || cp == '`';
        EXPECT_EQ(cd::is_cased(cp), letter) << std::hex << "U+" << cp;
        EXPECT_EQ(cd::is_case_ignorable(cp), ignorable) << std::hex << "U+" << cp;
    }
}

namespace {

const std::uint32_t WHITE_SPACE[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                     0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                     0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(std::uint32_t cp) {
    return std::find(std::begin(WHITE_SPACE), std::end(WHITE_SPACE), cp) != std::end(WHITE_SPACE);
}

}  // namespace

// Both Final_Sigma scans stop at white space, as at the ends of the text;
// so canonicalisation may drop trailing white space before it lowercases.
TEST(CaseProperties, WhiteSpaceIsNeither) {
    for (std::uint32_t cp : WHITE_SPACE) {
        EXPECT_FALSE(cd::is_cased(cp)) << std::hex << "U+" << cp;
        EXPECT_FALSE(cd::is_case_ignorable(cp)) << std::hex << "U+" << cp;
        EXPECT_EQ(lower(cp), std::vector<std::uint32_t>{cp}) << std::hex << "U+" << cp;
    }
}

// What a lowercase mapping gives is its own lowercase, and only white space
// lowercases to white space: lowercasing a canonical text again changes
// nothing, and moves no word boundary.
TEST(CaseLowercase, MappingsAreTheirOwnLowercaseAndKeepWhiteSpace) {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const cd::Lower l = cd::lowercase(cp);
        for (std::uint8_t k = 0; k < l.len; ++k) {
            ASSERT_EQ(lower(l.cps[k]), std::vector<std::uint32_t>{l.cps[k]}) << std::hex << "U+" << cp;
            ASSERT_EQ(is_white_space(l.cps[k]), is_white_space(cp)) << std::hex << "U+" << cp;
        }
    }
}

// Final_Sigma looks back for a cased letter past case-ignorable code points.
// The lowercase of NFC decides it on what it has already lowercased, which
// gives the same answer only if each code point's lowercase, read from its
// end, is cased, not cased or all case-ignorable exactly where the code
// point is.
TEST(CaseLowercase, MappingsKeepWhatFinalSigmaSeesBeforeIt) {
    enum Seen { IGNORABLE, CASED, OTHER };
    const auto seen = [](const std::vector<std::uint32_t>& cps) {
        for (auto it = cps.rbegin(); it != cps.rend(); ++it) {
            if (!cd::is_case_ignorable(*it)) return cd::is_cased(*it) ? CASED : OTHER;
        }
        return IGNORABLE;
    };
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        ASSERT_EQ(seen(lower(cp)), seen({cp})) << std::hex << "U+" << cp;
    }
}
