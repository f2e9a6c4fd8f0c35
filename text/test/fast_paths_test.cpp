// The fast paths of canonicalisation and word splitting against
// plain code-point-by-code-point definitions, on texts built so that every
// hand-over between a block-wise scan and the code point loop happens at
// every offset of a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vorn/core/utf8.h"
#include "vorn/testing/lanes.h"
#include "vorn/text/text.h"
#include "vorn/unicode/case.h"
#include "vorn/unicode/nfc.h"

namespace {

using namespace vorn::text;
namespace utf8 = vorn::core::utf8;
namespace case_data = vorn::unicode;

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string utf8_of(std::uint32_t cp) {
    std::uint8_t buf[4];
    std::size_t n = utf8::encode(cp, buf);
    return std::string(reinterpret_cast<const char*>(buf), n);
}

std::vector<std::uint32_t> code_points(const std::uint8_t* p, std::size_t n) {
    std::vector<std::uint32_t> cps;
    for (const std::uint8_t* end = p + n; p < end;) cps.push_back(utf8::next(p));
    return cps;
}

// canonicalize by its definition: nfc of the whole text, full lowercase code
// point by code point with Final_Sigma, trailing white space trimmed, one
// line feed.
std::string defined_canonical(const std::string& text) {
    vorn::core::Bytes n = vorn::unicode::nfc(bytes(text), text.size());
    std::vector<std::uint32_t> cps = code_points(n.data(), n.size());
    std::vector<std::uint32_t> lower;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] == 0x3A3) {
            bool before = false, after = false;
            for (std::size_t j = i; j-- > 0;) {
                if (case_data::is_case_ignorable(cps[j])) continue;
                before = case_data::is_cased(cps[j]);
                break;
            }
            for (std::size_t j = i + 1; j < cps.size(); ++j) {
                if (case_data::is_case_ignorable(cps[j])) continue;
                after = case_data::is_cased(cps[j]);
                break;
            }
            lower.push_back(before && !after ? 0x3C2 : 0x3C3);
            continue;
        }
        case_data::Lower l = case_data::lowercase(cps[i]);
        for (std::uint8_t k = 0; k < l.len; ++k) lower.push_back(l.cps[k]);
    }
    while (!lower.empty() && is_white_space(lower.back())) lower.pop_back();
    std::string out;
    for (std::uint32_t cp : lower) out += utf8_of(cp);
    return out + "\n";
}

std::vector<std::string> defined_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (std::uint32_t cp : code_points(bytes(text), text.size())) {
        if (!is_white_space(cp)) {
            word += utf8_of(cp);
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// ASCII runs of random length (across the 16-byte blocks) between pieces
// that leave the ASCII path: upper and lower case letters outside ASCII, the
// sigma in its contexts, marks that fail the quick check (alone, after a
// letter and after one another), decomposed letters, a mapping that
// lengthens the text, white space of every width and control characters.
std::string random_text(std::mt19937_64& rng) {
    const std::vector<std::string> pieces = {
        "\xCE\xA3",          // U+03A3 capital sigma
        "\xCE\x9F\xCE\xA3",  // U+039F U+03A3
        "\xC3\x89",
        "\xC3\xA9",
        "e\xCC\x81",
        "\xCC\x81",
        "\xC8\xBA",
        "\xC4\xB0",
        "\xD0\x96\xD0\xB8",
        "\xE4\xB8\xAD",
        "\xF0\x9F\x98\x80",
        "\xE2\x84\xAB",
        "\xE0\xA5\x98",
        "\xC2\xA0",
        "\xE3\x80\x80",
        "\xE2\x80\x89",
        "\xC2\x85",
        "\xE2\x80\x8B",
        "\x1F",
        "\x01",
        "\t",
        "\r\n",
        "  ",
        // Decomposed letters: a capital and its mark, a kana and its
        // voicing mark, a syllable LV and its final consonant T, jamo L V
        // and L V T, a final consonant that composes with nothing, and
        // syllables of jamo one after another (after a sigma; the last with
        // a mark).
        "\xD0\x98\xCC\x86",
        "\xE3\x81\x8B\xE3\x82\x99",
        "\xEA\xB0\x80\xE1\x86\xA8",
        "\xE1\x84\x80\xE1\x85\xA1",
        "\xE1\x84\x92\xE1\x85\xB5\xE1\x87\x82",
        "\xE1\x86\xA7",
        "\xCE\x9F\xCE\xA3\xE1\x84\x80\xE1\x85\xA1\xE1\x84\x92\xE1\x85\xB5\xE1\x87\x82\xE1\x84\x80\xE1\x85\xA1",
        "\xE1\x84\x80\xE1\x85\xA1\xE1\x84\x80\xE1\x85\xA1\xE1\x87\x82\xE1\x84\x80\xE1\x85\xA1\xCC\x81",
    };
    const std::string ascii = "aZ q.'Mx";
    std::string s;
    std::size_t parts = rng() % 12;
    for (std::size_t i = 0; i < parts; ++i) {
        std::size_t run = rng() % 40;
        for (std::size_t k = 0; k < run; ++k) s += ascii[rng() % ascii.size()];
        s += pieces[rng() % pieces.size()];
    }
    return s;
}

TEST(FastPaths, CanonicalizeEqualsItsDefinition) {
    std::vector<std::string> texts = {"",
                                      "ABC",
                                      std::string(40, 'Q') + "\xCE\xA3",
                                      "\xCE\x9F\xCE\xA3" + std::string(33, ' ') + "X",
                                      std::string(17, 'A') + "e\xCC\x81" + std::string(17, 'B'),
                                      std::string(31, 'a') + "\xC4\xB0\xCC\x96 \t\r\n"};
    std::mt19937_64 rng(5);
    for (int i = 0; i < 3000; ++i) texts.push_back(random_text(rng));
    for (const std::string& t : texts) {
        vorn::core::Bytes c = canonicalize(bytes(t), t.size());
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(c.data()), c.size()), defined_canonical(t)) << t;
    }
}

// Long ASCII stretches (whole 64-byte blocks) of words and white space of
// every kind, words longer than a block, and now and then a piece that is
// not ASCII.
std::string long_text(std::mt19937_64& rng) {
    const std::string letters = "ab.Z\x01\x1F\x7F", spaces = " \t\n\v\f\r";
    std::string s;
    std::size_t len = rng() % 700;
    while (s.size() < len) {
        std::size_t word = rng() % 10 == 0 ? 60 + rng() % 80 : 1 + rng() % 8;
        for (std::size_t k = 0; k < word; ++k) s += letters[rng() % letters.size()];
        std::size_t gap = rng() % 8 == 0 ? 1 + rng() % 70 : 1;
        for (std::size_t k = 0; k < gap; ++k) s += spaces[rng() % spaces.size()];
        if (rng() % 40 == 0) s += rng() % 2 ? "\xC2\xA0" : "\xC3\xA9";
    }
    return s;
}

// The one-pass walk over the words, as it hashes their shingles and counts
// them, against words split code point by code point.
TEST(FastPaths, ShinglesOfTheDefinedWords) {
    std::vector<std::string> texts = {"",
                                      " ",
                                      std::string(70, 'w'),
                                      "a\x1F"
                                      "b" +
                                          std::string(20, 'c') + "\xC2\xA0z",
                                      std::string(64, ' '),
                                      std::string(63, 'a') + " b",
                                      std::string(64, 'a') + " b",
                                      std::string(128, ' ') + "x"};
    std::mt19937_64 rng(9);
    for (int i = 0; i < 3000; ++i) texts.push_back(random_text(rng));
    for (int i = 0; i < 2000; ++i) texts.push_back(long_text(rng));
    for (const std::string& t : texts) {
        const std::vector<std::string> words = defined_words(t);
        std::vector<std::uint64_t> want;
        const std::size_t width = std::min<std::size_t>(words.size(), SHINGLE_WORDS);
        for (std::size_t i = 0; width != 0 && i + width <= words.size(); ++i) {
            std::string joined = words[i];
            for (std::size_t k = 1; k < width; ++k) joined += " " + words[i + k];
            std::uint64_t h = FNV_OFFSET;
            for (unsigned char c : joined) h = (h ^ c) * FNV_PRIME;
            want.push_back(h);
        }
        ASSERT_EQ(vorn::testing::one_pass_hashes(bytes(t), t.size()), want) << t;
        Minima m;
        reset(m);
        ASSERT_EQ(fold_shingles(m, bytes(t), t.size(), vorn::core::cpu::Isa::portable), words.size()) << t;
    }
}

}  // namespace
