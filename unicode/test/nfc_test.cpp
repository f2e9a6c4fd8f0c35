// decompose, canonical_order and nfc, on cases the conformance file does not
// pin down: which texts take the quick path, where the check fails, growth
// of the buffers, long runs of combining marks and the fatal encoder check.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vorn/core/utf8.h"
#include "vorn/testing/utf8_append.h"
#include "vorn/testing/compose_by_search.h"
#include "vorn/testing/child.h"
#include "vorn/testing/ucd.h"
#include "vorn/unicode/nfc.h"
#include "vorn/unicode/ucd1.h"

namespace {

namespace vu = vorn::unicode;
using Cps = std::vector<std::uint32_t>;

std::string utf8(const Cps& cps) {
    std::string s;
    for (std::uint32_t c : cps) vorn::testing::append_utf8(s, c);
    return s;
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string nfc(const std::string& s) {
    vorn::core::Bytes out = vu::nfc(bytes(s), s.size());
    return std::string(vorn::core::as_view(out));
}

// The quick check as a plain per-code-point loop over the lookups.
bool reference_quick(const Cps& cps) {
    std::uint8_t prev = 0;
    for (std::uint32_t cp : cps) {
        std::uint8_t c = vu::ccc(cp);
        if (c != 0 && c < prev) return false;
        prev = c;
        if (vu::quick_check(cp) != 0) return false;
    }
    return true;
}

TEST(Nfc, EmptyTextAllocatesNothing) {
    vorn::core::Bytes out = vu::nfc(nullptr, 0);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(out.capacity(), 0u);
    EXPECT_EQ(out.data(), nullptr);
}

TEST(Nfc, Cases) {
    struct Case {
        Cps in, out;
        bool quick;
    };
    const Case cases[] = {
        {{0x48, 0x65, 0x6C, 0x6C, 0x6F}, {0x48, 0x65, 0x6C, 0x6C, 0x6F}, true},
        {{0x00E9}, {0x00E9}, true},
        {{0x0065, 0x0301}, {0x00E9}, false},
        {{0x212B}, {0x00C5}, false},
        {{0x2126}, {0x03A9}, false},
        {{0x0340}, {0x0300}, false},
        {{0x0958}, {0x0915, 0x093C}, false},
        {{0x0344}, {0x0308, 0x0301}, false},
        {{0x0F73}, {0x0F71, 0x0F72}, false},
        {{0x0078, 0x0305, 0x0316}, {0x0078, 0x0316, 0x0305}, false},  // flags Yes, order wrong
        {{0x0078, 0x0316, 0x0305}, {0x0078, 0x0316, 0x0305}, true},
        {{0x0305, 0x0078, 0x0316}, {0x0305, 0x0078, 0x0316}, true},  // a starter resets the order
        {{0x0071, 0x0307, 0x0323}, {0x0071, 0x0323, 0x0307}, false},
        {{0x0061, 0x0302, 0x0323}, {0x1EAD}, false},
        {{0x0061, 0x0301, 0x0323}, {0x1EA1, 0x0301}, false},
        {{0x0064, 0x0307, 0x0323}, {0x1E0D, 0x0307}, false},
        {{0x1E0B, 0x0323}, {0x1E0D, 0x0307}, false},
        {{0x0061, 0x0316, 0x0301}, {0x00E1, 0x0316}, false},
        {{0x0061, 0x0305, 0x0301}, {0x0061, 0x0305, 0x0301}, false},
        {{0x0061, 0x0301, 0x0301}, {0x00E1, 0x0301}, false},
        {{0x0041, 0x030A, 0x0301}, {0x01FA}, false},
        {{0x212B, 0x0301}, {0x01FA}, false},
        {{0x03B1, 0x0313, 0x0300, 0x0345}, {0x1F82}, false},
        {{0x1F82}, {0x1F82}, true},
        {{0x0B47, 0x0B3E}, {0x0B4B}, false},
        {{0x0CC6, 0x0CC2, 0x0CD5}, {0x0CCB}, false},
        {{0x0301, 0x0061}, {0x0301, 0x0061}, false},
        {{0x1100, 0x1161}, {0xAC00}, false},
        {{0x1100, 0x1161, 0x11A8}, {0xAC01}, false},
        {{0xAC00, 0x11A8}, {0xAC01}, false},
        {{0x1112, 0x1175, 0x11C2}, {0xD7A3}, false},
        {{0x1113, 0x1161}, {0x1113, 0x1161}, false},  // L past the composing range
        {{0x1100, 0x1176}, {0x1100, 0x1176}, true},   // V past the composing range
        {{0xAC00, 0x11C3}, {0xAC00, 0x11C3}, true},   // T past the composing range
        {{0xAC01, 0x11A8}, {0xAC01, 0x11A8}, false},
        {{0xAC00, 0x11A7}, {0xAC00, 0x11A7}, true},
        {{0x1100, 0x1161, 0x11A7}, {0xAC00, 0x11A7}, false},  // U+11A7 never composes, on the full path too
        {{0x1100, 0x0301, 0x1161}, {0x1100, 0x0301, 0x1161}, false},
        {{0x1100, 0x1161, 0x0301, 0x11A8}, {0xAC00, 0x0301, 0x11A8}, false},
        {{0x1161}, {0x1161}, false},
        // Unassigned, private use, noncharacters and the last scalar value.
        {{0x0897, 0xE000, 0xFFFF, 0x10FFFF, 0xE0080}, {0x0897, 0xE000, 0xFFFF, 0x10FFFF, 0xE0080}, true},
        {{0x0041, 0x0897, 0x030A}, {0x0041, 0x0897, 0x030A}, false},  // an unassigned starter blocks
        {{0x2FA1D}, {0x2A600}, false},
        {{0x0000, 0x0041, 0x030A, 0x0000}, {0x0000, 0x00C5, 0x0000}, false},  // NUL is an ordinary character
    };
    for (const Case& c : cases) {
        std::string in = utf8(c.in);
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(nfc(in), utf8(c.out));
        EXPECT_EQ(vu::quick_check_passes(bytes(in), in.size()), c.quick);
        EXPECT_EQ(reference_quick(c.in), c.quick);
    }
}

TEST(Nfc, QuickPathIsAnExactCopy) {
    std::string in =
        "Gr\xC3\xBC\xC3\x9F"
        "e, \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 caf\xC3\xA9";
    vorn::core::Bytes out = vu::nfc(bytes(in), in.size());
    EXPECT_EQ(std::string(vorn::core::as_view(out)), in);
    EXPECT_EQ(out.capacity(), in.size());
}

// Marks and starters at every offset around the bulk-skipping blocks of the
// quick check: it must agree with the per-code-point loop, and when it fails
// (at the last code point too) the whole text is normalised from the start.
TEST(Nfc, QuickCheckAtEveryOffset) {
    const Cps tails[] = {
        {0x0061, 0x0301},          // fails at the last code point; composes with the letter before it
        {0x0305, 0x0316},          // fails on order alone
        {0x0305, 0x0078, 0x0316},  // a skipped starter between: passes
        {0x0305, 0x00E9, 0x0316},  // a skipped Latin-1 starter between: passes
        {0x0316, 0x0305},          // in order: passes
        {0x4E16, 0x0305},          // a checked starter of class 0
        {0x212B},                  // fails at a singleton
    };
    for (const Cps& tail : tails) {
        for (std::size_t lead = 0; lead < 140; ++lead) {
            Cps text(lead, 0x0062);
            if (lead % 3 == 1) text[lead / 2] = 0x00FC;  // Latin-1 in the skipped part
            text.insert(text.end(), tail.begin(), tail.end());
            for (std::size_t pad : {0u, 1u, 17u, 70u}) {
                Cps t = text;
                t.insert(t.end(), pad, 0x0063);
                std::string in = utf8(t);
                SCOPED_TRACE(testing::Message()
                             << "tail " << testing::PrintToString(tail) << " lead " << lead << " pad " << pad);
                bool quick = reference_quick(t);
                ASSERT_EQ(vu::quick_check_passes(bytes(in), in.size()), quick);
                // Unchanged prefix, tail normalised in place: what the tail gives on its own.
                std::string prefix = utf8(Cps(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(lead)));
                Cps rest(t.begin() + static_cast<std::ptrdiff_t>(lead), t.end());
                // Nothing in a tail composes with the letters before it.
                ASSERT_EQ(nfc(in), prefix + nfc(utf8(rest)));
                if (quick) {
                    ASSERT_EQ(nfc(in), in);
                }
            }
        }
    }
}

TEST(Nfc, DecomposedSequenceOutgrowsOneSlotPerByte) {
    // U+01D5 is two bytes and three decomposed code points; the final mark
    // sends the whole text down the full path.
    Cps in(1000, 0x01D5);
    in.push_back(0x0301);
    Cps want(1000, 0x01D5);
    want.push_back(0x0301);
    EXPECT_EQ(nfc(utf8(in)), utf8(want));
}

TEST(Nfc, RandomTextsAgreeWithComposedPieces) {
    // Texts built from a small alphabet whose NFC is known: each piece
    // normalises to itself, separated by ASCII spaces (starters that never
    // compose), so the whole is the concatenation of the pieces' forms.
    const std::pair<Cps, Cps> pieces[] = {
        {{0x0065, 0x0301}, {0x00E9}},
        {{0x1100, 0x1161, 0x11A8}, {0xAC01}},
        {{0x03B1, 0x0313, 0x0300, 0x0345}, {0x1F82}},
        {{0x0071, 0x0307, 0x0323}, {0x0071, 0x0323, 0x0307}},
        {{0x212B}, {0x00C5}},
        {{0x0041}, {0x0041}},
        {{0x00E9}, {0x00E9}},
        {{0x1F82}, {0x1F82}},
        {{0x4E16, 0x754C}, {0x4E16, 0x754C}},
    };
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        Cps in, want;
        int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) {
            const auto& p = pieces[rng() % std::size(pieces)];
            in.insert(in.end(), p.first.begin(), p.first.end());
            want.insert(want.end(), p.second.begin(), p.second.end());
            in.push_back(0x20);
            want.push_back(0x20);
        }
        ASSERT_EQ(nfc(utf8(in)), utf8(want)) << testing::PrintToString(in);
    }
}

TEST(Decompose, AppendsFullDecomposition) {
    struct Case {
        std::uint32_t cp;
        Cps want;
    };
    const Case cases[] = {
        {0x0041, {0x0041}},
        {0x1F82, {0x03B1, 0x0313, 0x0300, 0x0345}},  // three levels
        {0x01D5, {0x0055, 0x0308, 0x0304}},
        {0x212B, {0x0041, 0x030A}},
        {0xAC00, {0x1100, 0x1161}},
        {0xAC01, {0x1100, 0x1161, 0x11A8}},
        {0xAC1C, {0x1100, 0x1162}},  // an LV syllable: no trailing consonant
        {0xD7A3, {0x1112, 0x1175, 0x11C2}},
        {0xABFF, {0xABFF}},
        {0xD7A4, {0xD7A4}},
        {0xD800, {0xD800}},
        {0x110000, {0x110000}},
    };
    for (const Case& c : cases) {
        auto out = vorn::core::Vec<std::uint32_t>();
        out.push(0x7);  // appends after what is there
        vu::decompose(c.cp, out);
        Cps got(out.begin(), out.end());
        Cps want{0x7};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(got, want) << std::hex << c.cp;
    }
}

TEST(CanonicalOrder, StableSortWithinRunsOfNonStarters) {
    struct Case {
        Cps in, want;
    };
    const Case cases[] = {
        {{}, {}},
        {{0x0301}, {0x0301}},
        {{0x0061, 0x0301, 0x0316}, {0x0061, 0x0316, 0x0301}},
        // Equal classes keep their order; 0x0345 (240) goes last.
        {{0x0345, 0x0301, 0x0316, 0x0300, 0x0317}, {0x0316, 0x0317, 0x0301, 0x0300, 0x0345}},
        // A starter stops everything; runs are sorted separately.
        {{0x0301, 0x0316, 0x0061, 0x0301, 0x0316}, {0x0316, 0x0301, 0x0061, 0x0316, 0x0301}},
        {{0x0301, 0x0062, 0x0316}, {0x0301, 0x0062, 0x0316}},
    };
    for (const Case& c : cases) {
        Cps v = c.in;
        vu::canonical_order(v.data(), v.size());
        EXPECT_EQ(v, c.want) << testing::PrintToString(c.in);
    }
}

// Canonical order as it is defined: each maximal run of non-starters sorted
// stably by class.
Cps reference_order(Cps v) {
    auto is_starter = [](std::uint32_t cp) { return vu::ccc(cp) == 0; };
    for (auto run = std::find_if_not(v.begin(), v.end(), is_starter); run != v.end();) {
        auto end = std::find_if(run, v.end(), is_starter);
        std::stable_sort(run, end, [](std::uint32_t a, std::uint32_t b) { return vu::ccc(a) < vu::ccc(b); });
        run = std::find_if_not(end, v.end(), is_starter);
    }
    return v;
}

// NFC step by step over the lookups' searches, ordered by reference_order.
Cps reference_nfc(const Cps& text) {
    vorn::core::Vec<std::uint32_t> dec;
    for (std::uint32_t cp : text) vu::decompose(cp, dec);
    Cps ordered = reference_order(Cps(dec.begin(), dec.end()));
    return vorn::testing::compose_by_search(ordered.data(), ordered.size());
}

// The quick check takes text of ASCII and two-byte forms sixteen bytes at a
// time, letting through leads whose code points are all plain starters, or
// all but a few ranges that it checks the second byte against. Every
// two-byte code point, at every offset of a block and after leads of either
// kind, then random texts that mix such letters with marks, singletons and
// longer forms: against the per-code-point quick check and NFC step by step.
TEST(Nfc, TwoByteBlocksAgreeWithTheReference) {
    auto check = [](const Cps& t) {
        const std::string in = utf8(t);
        ASSERT_EQ(vu::quick_check_passes(bytes(in), in.size()), reference_quick(t)) << testing::PrintToString(t);
        ASSERT_EQ(nfc(in), utf8(reference_nfc(t))) << testing::PrintToString(t);
    };
    // A letter of a lead that is let through whole, one of a lead with
    // exceptions, and ASCII.
    const Cps fillers[] = {{0x0061}, {0x0436}, {0x03B1, 0x0061}, {0x0627}};
    for (std::uint32_t cp = 0x80; cp < 0x800; ++cp) {
        for (const Cps& filler : fillers) {
            for (std::size_t before = 0; before < 18; ++before) {
                Cps t;
                for (std::size_t k = 0; k < before; ++k) t.push_back(filler[k % filler.size()]);
                t.push_back(cp);
                t.insert(t.end(), 12, 0x03C9);
                ASSERT_NO_FATAL_FAILURE(check(t));
                // A mark of the lowest class after it: out of order after any other mark.
                t.insert(t.begin() + static_cast<std::ptrdiff_t>(before) + 1, 0x0334);
                ASSERT_NO_FATAL_FAILURE(check(t));
            }
        }
    }
    const Cps alphabet = {
        0x0020, 0x002E, 0x0061, 0x0065, 0x00E9, 0x0436, 0x0451, 0x0491, 0x04E9,   // plain starters
        0x03B1, 0x0386, 0x0388, 0x0627, 0x0622, 0x061B, 0x0671, 0x0488, 0x05D0,   // plain, beside exceptions
        0x0387, 0x037E, 0x0483, 0x0487, 0x0610, 0x061A, 0x064E, 0x0653, 0x0670,   // exceptions and marks
        0x0301, 0x0306, 0x0711, 0x07EB, 0x0915, 0x093C, 0x4E2D, 0x3099, 0x1F600,  // other leads, longer forms
    };
    std::mt19937 rng(18);
    for (int round = 0; round < 4000; ++round) {
        Cps t(rng() % 60);
        for (std::uint32_t& cp : t) cp = alphabet[rng() % (rng() % 4 == 0 ? alphabet.size() : 18)];
        ASSERT_NO_FATAL_FAILURE(check(t));
    }
}

// Runs of non-starters of lengths on both sides of the bound of 32 where
// ordering changes method (values are sifted into place as they come, but
// at most that far; a run that needs more is sorted whole when it ends), in
// every kind of place in a text, against the references.
TEST(CanonicalOrder, RunsOfAnyLengthAgreeWithStableSort) {
    Cps with_class;  // every code point with a class
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (vu::ccc(cp) != 0) with_class.push_back(cp);
    }
    Cps descending;  // one mark of each class, highest class first
    for (std::uint32_t cp : with_class) {
        auto same = [&](std::uint32_t d) { return vu::ccc(d) == vu::ccc(cp); };
        if (std::none_of(descending.begin(), descending.end(), same)) descending.push_back(cp);
    }
    std::sort(descending.begin(), descending.end(),
              [](std::uint32_t a, std::uint32_t b) { return vu::ccc(a) > vu::ccc(b); });
    ASSERT_GT(descending.size(), 50u);
    Cps shuffled = with_class;  // many marks share a class: an unstable sort would show
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2024));

    const std::pair<const char*, Cps> cycles[] = {
        {"230/220 alternating", {0x0301, 0x0316}},
        {"classes descending", descending},
        {"every mark shuffled", shuffled},
        // Marks that decompose (U+0344 into two, U+0340 into another) and
        // starters that decompose into non-starters only (U+0F73, U+0F75, U+0F81).
        {"expanding", {0x0344, 0x0316, 0x0F73, 0x0345, 0x0F75, 0x0340, 0x0F81, 0x0301, 0x05B0}},
    };
    using Shape = std::function<Cps(const Cps&)>;
    auto cat = [](std::initializer_list<Cps> parts) {
        Cps v;
        for (const Cps& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    auto reversed = [](Cps v) {
        std::reverse(v.begin(), v.end());
        return v;
    };
    const std::pair<const char*, Shape> shapes[] = {
        {"alone", [](const Cps& run) { return run; }},
        {"at the end",
         [&](const Cps& run) {
             return cat({{0x0061}, run});
         }},
        {"before a starter",
         [&](const Cps& run) {
             return cat({{0x0061}, run, {0x0062}});
         }},
        {"two runs",
         [&](const Cps& run) {
             return cat({{0x0061}, run, {0x0065}, reversed(run), {0x0078}});
         }},
        {"after a Hangul syllable",
         [&](const Cps& run) {
             return cat({{0xAC01}, run, {0xAC00}});
         }},
        {"after expanding letters",
         [&](const Cps& run) {
             return cat({{0x1F82}, run, {0x212B}, run});
         }},
    };
    for (const auto& [cycle_name, cycle] : cycles) {
        for (std::size_t length : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 34u, 35u, 64u, 65u, 66u, 67u, 100u, 3000u}) {
            Cps run(length);
            for (std::size_t k = 0; k < length; ++k) run[k] = cycle[k % cycle.size()];
            for (const auto& [shape_name, shape] : shapes) {
                SCOPED_TRACE(testing::Message() << cycle_name << ", " << length << " marks, " << shape_name);
                const Cps text = shape(run);
                vorn::core::Vec<std::uint32_t> dec;
                for (std::uint32_t cp : text) vu::decompose(cp, dec);
                Cps ordered(dec.begin(), dec.end());
                vu::canonical_order(ordered.data(), ordered.size());
                ASSERT_EQ(ordered, reference_order(Cps(dec.begin(), dec.end())));
                ASSERT_EQ(nfc(utf8(text)), utf8(reference_nfc(text)));
            }
        }
    }
}

// Four megabytes of marks out of order in one run. Sorted by insertion they
// take minutes, which the test's timeout turns into a failure.
TEST(CanonicalOrder, TwoMillionMarksInOneRun) {
    constexpr std::size_t n = 2'000'000;
    Cps marks(n);
    for (std::size_t k = 0; k < n; ++k) marks[k] = k % 2 == 0 ? 0x0301 : 0x0316;  // classes 230, 220
    // The U+0316 go first, which unblocks the first U+0301 to compose with the letter.
    Cps want{0x00E1};
    want.insert(want.end(), n / 2, 0x0316);
    want.insert(want.end(), n / 2 - 1, 0x0301);
    Cps text{0x0061};
    text.insert(text.end(), marks.begin(), marks.end());
    EXPECT_TRUE(nfc(utf8(text)) == utf8(want));

    vu::canonical_order(marks.data(), marks.size());
    Cps sorted(n / 2, 0x0316);
    sorted.insert(sorted.end(), n / 2, 0x0301);
    EXPECT_TRUE(marks == sorted);
}

// What canonicalisation relies on when it drops trailing white space before
// normalising: white space is a starter that nothing composes with, NFC
// keeps it white space, and turns nothing else into white space.
TEST(Nfc, WhiteSpaceStaysInItsPlace) {
    const Cps white_space = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    auto is_white = [&](std::uint32_t cp) {
        return std::find(white_space.begin(), white_space.end(), cp) != white_space.end();
    };
    for (std::uint32_t cp : white_space) {
        EXPECT_EQ(vu::ccc(cp), 0) << std::hex << cp;
        EXPECT_NE(vu::quick_check(cp), 2) << std::hex << cp;  // never the second of a pair
        const std::string n = nfc(utf8({cp}));
        EXPECT_EQ(n.size(), utf8({cp}).size()) << std::hex << cp;
        const std::uint8_t* p = bytes(n);
        EXPECT_TRUE(is_white(vorn::core::utf8::next(p))) << std::hex << cp;
    }
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (auto d = vu::decomposition(cp); d && !is_white(cp)) {
            for (std::uint8_t k = 0; k < d->len; ++k) ASSERT_FALSE(is_white(d->slots[k])) << std::hex << cp;
        }
    }
    for (std::size_t k = 0; k < vu::ucd1::COMPOSITION_COUNT; ++k) {
        const std::size_t at = vu::ucd1::COMPOSITION_OFFSET + k * vu::ucd1::COMPOSITION_RECORD;
        for (std::size_t field = 0; field < 3; ++field) ASSERT_FALSE(is_white(vu::block_u32(at + 4 * field))) << k;
    }
}

// What hashing a canonical text canonicalised once more relies on when it
// lowercases what NFC changed without Final_Sigma: NFC makes no capital
// sigma where there was none, as no decomposition holds it and no pair
// composes to it.
TEST(Nfc, MakesNoCapitalSigma) {
    constexpr std::uint32_t CAPITAL_SIGMA = 0x03A3;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (auto d = vu::decomposition(cp)) {
            for (std::uint8_t k = 0; k < d->len; ++k) ASSERT_NE(d->slots[k], CAPITAL_SIGMA) << std::hex << cp;
        }
    }
    for (std::size_t k = 0; k < vu::ucd1::COMPOSITION_COUNT; ++k) {
        const std::size_t at = vu::ucd1::COMPOSITION_OFFSET + k * vu::ucd1::COMPOSITION_RECORD;
        ASSERT_NE(vu::block_u32(at + 8), CAPITAL_SIGMA) << k;
    }
}

TEST(AppendUtf8, ScalarValuesAfterWhatIsThere) {
    const Cps cps = {0x0000, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
    vorn::core::Bytes out;
    out.push('x');
    vu::append_utf8(out, cps.data(), cps.size());
    EXPECT_EQ(std::string(vorn::core::as_view(out)), "x" + utf8(cps));
}

TEST(AppendUtf8, NonScalarValueIsFatal) {
    for (std::uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
        auto r = vorn::testing::run_in_child([bad] {
            const std::uint32_t cps[] = {0x0041, bad};
            vorn::core::Bytes out;
            vu::append_utf8(out, cps, 2);
        });
        EXPECT_FALSE(r.exited) << std::hex << bad;
        EXPECT_EQ(r.signal, SIGABRT) << std::hex << bad;
        EXPECT_EQ(r.err, "the UCD never composes to a surrogate\n");
    }
}

}  // namespace
