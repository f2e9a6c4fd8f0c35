// The build-time index against the binary searches over the block, for every
// value up to past U+10FFFF, and nfc (which reads only the index) against the
// same algorithm run on the searches.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vorn/testing/utf8_append.h"
#include "vorn/testing/compose_by_search.h"
#include "vorn/testing/ucd.h"
#include "vorn/unicode/case.h"
#include "vorn/unicode/nfc.h"
#include "vorn/unicode/ucd1.h"

namespace {

namespace vu = vorn::unicode;

// The composition table, read straight from the block.
struct Pairs {
    std::map<std::uint32_t, std::size_t> per_first;
    std::set<std::uint32_t> seconds;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
};

Pairs read_pairs() {
    auto u32 = [](std::size_t at) {
        const std::uint8_t* p = vu::ucd1::block() + at;
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    };
    Pairs r;
    const std::size_t n = u32(20);
    for (std::size_t at = vu::ucd1::BLOCK_SIZE - 12 * n; at < vu::ucd1::BLOCK_SIZE; at += 12) {
        ++r.per_first[u32(at)];
        r.seconds.insert(u32(at + 4));
        r.records.emplace_back(u32(at), u32(at + 4));
    }
    return r;
}

std::vector<std::uint32_t> every_value() {
    std::vector<std::uint32_t> v;
    for (std::uint32_t cp = 0; cp <= 0x110010; ++cp) v.push_back(cp);
    for (std::uint32_t cp : {0x1FFFFFu, 0x200000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) v.push_back(cp);
    return v;
}

TEST(Index, AgreesWithTheSearchesForEveryValue) {
    const Pairs pairs = read_pairs();
    ASSERT_EQ(pairs.seconds.size(), 63u);
    for (std::uint32_t cp : every_value()) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << cp);
        ASSERT_EQ(vorn::testing::indexed::ccc(cp), vu::ccc(cp));
        ASSERT_EQ(vorn::testing::indexed::quick_check(cp), vu::quick_check(cp));

        // The full decomposition, against decompose over the searches, with
        // each code point's class and flag.
        std::uint32_t got[4] = {};
        std::size_t n = vorn::testing::indexed::full_decomposition(cp, got);
        if (!vu::decomposition(cp)) {
            ASSERT_EQ(n, 0u);
        } else {
            vorn::core::Vec<std::uint32_t> want;
            vu::decompose(cp, want);
            ASSERT_EQ(n, want.size());
            for (std::size_t k = 0; k < n; ++k) {
                std::uint32_t x = want[k];
                ASSERT_EQ(got[k], x | std::uint32_t{vu::quick_check(x)} << 22 | std::uint32_t{vu::ccc(x)} << 24) << k;
            }
        }

        // Exactly the records with this first code point; every one of them
        // is checked below.
        auto it = pairs.per_first.find(cp);
        ASSERT_EQ(vorn::testing::indexed::pair_count(cp), it == pairs.per_first.end() ? 0 : it->second);
        ASSERT_EQ(vorn::testing::indexed::compose_pair(cp, 0x0301), vu::compose_pair(cp, 0x0301));
    }

    // Every first code point with every second one and some that are none.
    std::vector<std::uint32_t> seconds(pairs.seconds.begin(), pairs.seconds.end());
    for (std::uint32_t s : {0x0u, 0x41u, 0x0305u, 0x1161u, 0x11A8u, 0x110000u, 0xFFFFFFFFu}) seconds.push_back(s);
    for (const auto& [first, count] : pairs.per_first) {
        std::size_t found = 0;
        for (std::uint32_t s : seconds) {
            auto want = vu::compose_pair(first, s);
            ASSERT_EQ(vorn::testing::indexed::compose_pair(first, s), want) << std::hex << first << " " << s;
            found += want.has_value();
        }
        ASSERT_EQ(found, count) << std::hex << first;
    }
}

// nfc as its algorithm reads, over the searches alone.
std::vector<std::uint32_t> nfc_by_search(const std::vector<std::uint32_t>& text) {
    vorn::core::Vec<std::uint32_t> dec;
    for (std::uint32_t cp : text) vu::decompose(cp, dec);
    vu::canonical_order(dec.data(), dec.size());
    return vorn::testing::compose_by_search(dec.data(), dec.size());
}

using vorn::testing::append_utf8;

// The bits that the scans of nfc and of the lowercase of NFC read straight
// from the bytes of two- and three-byte forms, for every such code point.
TEST(Index, BitsByLeadByteAgreeWithTheLookups) {
    for (std::uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string s;
        append_utf8(s, cp);
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        const bool plain = vu::ccc(cp) == 0 && vu::quick_check(cp) == 0;
        ASSERT_EQ(vorn::testing::indexed::plain_starter_by_bytes(p), plain) << std::hex << cp;
        const vu::Lower lower = vu::lowercase(cp);
        ASSERT_EQ(vorn::testing::indexed::unchanged_by_bytes(p), plain && lower.len == 1 && lower.cps[0] == cp)
            << std::hex << cp;
    }
}

// Random texts over every code point with a record and Hangul (syllables and
// jamo), with the pairs' parts often side by side and runs of ASCII long
// enough for the paths that take sixteen at a time; every other one only of
// code points that pass the quick check alone. The quick check's answer and
// nfc's result against the searches.
TEST(Index, NfcAgreesWithTheSearchesOnRandomTexts) {
    std::vector<std::uint32_t> alphabet;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        bool hangul = (cp >= 0x1100 && cp <= 0x1113) || (cp >= 0x1160 && cp <= 0x1176) ||
                      (cp >= 0x11A7 && cp <= 0x11C3) || (cp >= 0xAC00 && cp <= 0xAC40) || cp == 0xD7A3;
        if (hangul || vu::ccc(cp) != 0 || vu::quick_check(cp) != 0 || vu::decomposition(cp)) alphabet.push_back(cp);
    }
    const Pairs pairs = read_pairs();
    for (const auto& kv : pairs.per_first) alphabet.push_back(kv.first);
    for (std::uint32_t cp : {0x41u, 0x61u, 0x20u, 0x4E00u, 0x0897u}) alphabet.push_back(cp);

    // Code points that each pass the quick check alone: texts of them pass
    // or fail on the order of their classes only.
    std::vector<std::uint32_t> yes;
    for (std::uint32_t cp : alphabet)
        if (vu::quick_check(cp) == 0) yes.push_back(cp);
    for (std::uint32_t cp : {0x4E00u, 0x9FFFu, 0x3400u, 0xAC00u, 0xD7A3u, 0xE000u, 0x00E9u, 0x0020u}) yes.push_back(cp);

    std::mt19937 rng(20261215);
    for (int round = 0; round < 4000; ++round) {
        // Three texts in a hundred are long, one of them mostly ASCII: nfc
        // hands over what it keeps in pieces, and a segment may fail next
        // to where a piece ends.
        const bool long_text = round % 100 >= 97;
        const bool mostly_ascii = round % 100 == 97;
        std::vector<std::uint32_t> text;
        for (std::size_t n = long_text ? 3000 : rng() % 40; n > 0; --n) {
            if (mostly_ascii && rng() % 16 != 0) {
                for (std::size_t k = rng() % 40; k > 0; --k)
                    text.push_back(static_cast<std::uint32_t>(0x20 + rng() % 0x5F));
            } else if (rng() % 4 == 0) {
                auto [first, second] = pairs.records[rng() % pairs.records.size()];
                text.push_back(first);
                text.push_back(second);
            } else if (rng() % 8 == 0) {
                for (std::size_t k = rng() % 40; k > 0; --k)
                    text.push_back(static_cast<std::uint32_t>(0x20 + rng() % 0x5F));
            } else {
                text.push_back(alphabet[rng() % alphabet.size()]);
            }
        }
        if (round % 2 == 1) {
            for (std::uint32_t& cp : text) cp = yes[rng() % yes.size()];
        }
        std::string utf8, want;
        for (std::uint32_t cp : text) append_utf8(utf8, cp);
        std::uint8_t prev = 0;
        bool quick = true;
        for (std::uint32_t cp : text) {
            std::uint8_t c = vu::ccc(cp);
            quick = quick && !(c != 0 && c < prev) && vu::quick_check(cp) == 0;
            prev = c;
        }
        ASSERT_EQ(vu::quick_check_passes(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()), quick)
            << testing::PrintToString(text);
        for (std::uint32_t cp : nfc_by_search(text)) append_utf8(want, cp);
        vorn::core::Bytes got = vu::nfc(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
        ASSERT_EQ(std::string(vorn::core::as_view(got)), want) << testing::PrintToString(text);
    }
}

}  // namespace
