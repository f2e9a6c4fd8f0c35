// The lane loop's kernels and the one-pass shingle hashing against plain
// definitions: every kernel must give the lanes of MinHash over shingle_hash
// of the words, computed the long way, and count the same words.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/testing/lanes.h"
#include "vorn/testing/reference.h"
#include "vorn/testing/utf8_append.h"
#include "vorn/text/text.h"

namespace {

using namespace vorn::text;
using vorn::core::cpu::Isa;
using vorn::core::cpu::name;
using vorn::core::cpu::supports;
using vorn::testing::fold_kernel;
using Lanes = std::vector<std::uint64_t>;

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string utf8(std::uint32_t cp) {
    std::string s;
    vorn::testing::append_utf8(s, cp);
    return s;
}

// The seeds straight from their definition, not from the library's table.
std::vector<std::uint64_t> defined_seeds() {
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t i = 0; i < SIGNATURE_LANES; ++i) seeds.push_back(mix64(SEED_STATE + (i + 1) * SEED_INCREMENT));
    return seeds;
}

Lanes defined_minima(const std::vector<std::uint64_t>& hashes) {
    static const std::vector<std::uint64_t> seeds = defined_seeds();
    Lanes lanes(SIGNATURE_LANES, UINT64_MAX);
    for (std::uint64_t h : hashes) {
        for (std::size_t i = 0; i < SIGNATURE_LANES; ++i) lanes[i] = std::min(lanes[i], mix64(h ^ seeds[i]));
    }
    return lanes;
}

// The shingle hashes of a canonical text, each window of word views hashed
// with shingle_hash: the long way round.
struct Defined {
    std::vector<std::uint64_t> hashes;
    std::uint64_t words;
};
Defined defined_shingles(const vorn::core::Bytes& canonical) {
    vorn::core::Vec<Word> words = split_words(canonical.data(), canonical.size());
    Defined d{{}, words.size()};
    std::size_t width = std::min<std::size_t>(words.size(), SHINGLE_WORDS);
    for (std::size_t i = 0; width != 0 && i + width <= words.size(); ++i) {
        d.hashes.push_back(shingle_hash(words.data() + i, width));
    }
    return d;
}

// The lanes and word count of a text's canonical text from the kernels of `isa`.
std::pair<Lanes, std::uint64_t> folded(Isa isa, const vorn::core::Bytes& canonical) {
    Minima m;
    reset(m);
    std::uint64_t words = fold_shingles(m, canonical.data(), canonical.size(), isa);
    return {Lanes(m.lane, m.lane + SIGNATURE_LANES), words};
}

vorn::core::Bytes canonical_of(const std::string& text) { return canonicalize(bytes(text), text.size()); }

const Isa VARIANTS[] = {Isa::portable, Isa::avx2, Isa::avx512};

std::string read_sample(const char* file) {
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tools/samples/" + file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every one of the 25 white space code points, between words.
std::string all_separators() {
    const std::uint32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    std::string s;
    int n = 0;
    for (std::uint32_t sp : spaces) s += "w" + std::to_string(n++) + utf8(sp);
    // Look-alikes that are word characters: U+200B, U+2060, U+FEFF, U+180E, U+001F,
    // and lead bytes shared with white space (U+00A1, U+2030, U+1681, U+3001).
    for (std::uint32_t cp : {0x200B, 0x2060, 0xFEFF, 0x180E, 0x1F, 0xA1, 0x2030, 0x1681, 0x3001, 0x205E}) {
        s += "x" + utf8(cp) + "y ";
    }
    return s;
}

// Random words over ASCII and multi-byte letters, joined by random white space.
std::string random_text(std::mt19937_64& rng, std::size_t words) {
    const std::uint32_t letters[] = {'a',   'b',   'Q',    'z',    '.',     0xE9,  0x3A3,
                                     0x436, 0x5D0, 0x4E2D, 0xAC00, 0x1F600, 0x301, 0x130};
    const std::uint32_t spaces[] = {' ', ' ', ' ', '\n', '\t', 0xA0, 0x3000, 0x2009};
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
        std::size_t len = 1 + rng() % 7;
        for (std::size_t k = 0; k < len; ++k) s += utf8(letters[rng() % std::size(letters)]);
        std::size_t gap = 1 + rng() % 2;
        for (std::size_t k = 0; k < gap; ++k) s += utf8(spaces[rng() % std::size(spaces)]);
    }
    return s;
}

std::vector<std::string> real_texts() {
    return {
        read_sample("harbour-a.txt"),
        read_sample("harbour-b.txt"),
        "Alle Menschen sind frei und gleich an Würde und Rechten geboren. ΌΛΟΙ ΟΙ ΆΝΘΡΩΠΟΙ γεννιούνται ελεύθεροι "
        "και ίσοι στην αξιοπρέπεια. Все люди рождаются свободными и равными. 人人生而自由，在尊严和权利上一律平等。 "
        "모든 인간은 태어날 때부터 자유로우며 그 존엄과 권리에 있어 동등하다. Tất cả mọi người sinh ra đều được tự do "
        "bình đẳng về nhân phẩm và quyền lợi. e\xCC\x81t\xC3\xA9 A\xCC\x8A \xE2\x84\xAB \xC4\xB0stanbul",
    };
}

// Long text: words and runs of ASCII white space of every kind and length,
// control characters and letters outside ASCII inside words, now and then a
// long word.
std::string random_long(std::mt19937_64& rng, std::size_t len) {
    const std::vector<std::string> letters = {"a",
                                              "b",
                                              "c",
                                              "X",
                                              "Y",
                                              "Z",
                                              ".",
                                              ",",
                                              "'",
                                              "\x01",
                                              "\x1F",
                                              "\x7F",
                                              "\xC3\xA9",
                                              "\xD0\x96",
                                              "\xC2\xAB",
                                              "\xE2\x80\x9C",
                                              "\xE4\xB8\xAD",
                                              "\xF0\x9F\x98\x80"};
    const std::string spaces = " \t\n\r\v\f";
    std::string s;
    while (s.size() < len) {
        std::size_t word = 1 + rng() % (rng() % 8 == 0 ? 40 : 7);
        for (std::size_t k = 0; k < word; ++k) s += letters[rng() % letters.size()];
        std::size_t gap = 1 + (rng() % 6 == 0 ? rng() % 5 : 0);
        for (std::size_t k = 0; k < gap; ++k) s += spaces[rng() % spaces.size()];
    }
    return s;
}

// Long texts at the edges of cutting a text into stretches.
std::vector<std::string> long_texts() {
    std::mt19937_64 rng(17);
    std::vector<std::string> texts;
    for (std::size_t len : {1023u, 1024u, 1025u, 1500u, 4096u, 20000u}) texts.push_back(random_long(rng, len));
    texts.push_back(std::string(3000, 'w'));                                 // one word
    texts.push_back(std::string(1500, 'v') + " " + std::string(1500, 'w'));  // two
    texts.push_back(std::string(1000, 'u') + "\n" + std::string(1000, 'v') + "\t" + std::string(1000, 'w'));
    texts.push_back(std::string(1500, ' ') + "one two three" + std::string(1500, ' '));  // words in one stretch
    texts.push_back("a b c " + std::string(3000, 'x') + " d e");                         // cuts inside one word
    std::string repeated;
    while (repeated.size() < 5000) repeated += "the cat sat on the mat and the cat sat ";
    texts.push_back(repeated);
    for (std::size_t len : {1023u, 1024u}) {  // around the shortest text cut into stretches
        std::string t;
        while (t.size() < len) t += "ab ";
        texts.push_back(t.substr(0, len));
    }
    return texts;
}

TEST(LaneKernels, FoldEqualsMinHashDefinition) {
    std::mt19937_64 rng(7);
    // Batch sizes around the AVX2 variant's chunk of 64 hashes.
    for (std::size_t count : {0u, 1u, 2u, 63u, 64u, 65u, 200u}) {
        std::vector<std::uint64_t> hashes{0, UINT64_MAX};
        while (hashes.size() < count) hashes.push_back(rng());
        hashes.resize(count);
        const Lanes expected = defined_minima(hashes);
        for (Isa v : VARIANTS) {
            if (!supports(v)) continue;
            Minima m;
            reset(m);
            fold_kernel(v)(m, hashes.data(), hashes.size());
            EXPECT_EQ(Lanes(m.lane, m.lane + SIGNATURE_LANES), expected) << name(v) << ", " << count << " hashes";
        }
    }
}

std::vector<std::string> every_kind_of_text() {
    std::vector<std::string> texts = {"",
                                      " \t\r\n",
                                      "a",
                                      "a b",
                                      "a b c",
                                      "a a a",
                                      "a a a a",
                                      "the quick brown fox",
                                      "The Quick  Brown\tFox\r\n",
                                      "  lead and trail  \n\n",
                                      "ΟΔΟΣ ΟΔΟΣ. ΟΔΟΣ",
                                      all_separators()};
    for (const std::string& t : real_texts()) texts.push_back(t);
    std::mt19937_64 rng(11);
    for (int i = 0; i < 50; ++i) texts.push_back(random_text(rng, rng() % 300));
    for (const std::string& t : long_texts()) texts.push_back(t);
    texts.push_back(real_texts()[2] + real_texts()[2] + real_texts()[2]);  // multilingual, over 1 KiB
    return texts;
}

// Every kernel the processor runs gives the lanes of the definition and
// counts the words of split_words.
TEST(FoldShingles, EveryKernelGivesTheDefinedLanesAndWords) {
    int checked = 0;
    for (Isa v : VARIANTS) {
        if (!supports(v)) continue;
        ++checked;
        for (const std::string& t : every_kind_of_text()) {
            const vorn::core::Bytes canonical = canonical_of(t);
            const Defined d = defined_shingles(canonical);
            auto [lanes, words] = folded(v, canonical);
            EXPECT_EQ(lanes, defined_minima(d.hashes)) << name(v) << ": " << t;
            EXPECT_EQ(words, d.words) << name(v) << ": " << t;
        }
        // The check values of the format.
        Lanes fox = folded(v, canonical_of("the quick brown fox")).first;
        EXPECT_EQ(fox[0], 0xD4004A692A122D3CULL) << name(v);
        EXPECT_EQ(fox[1], 0xABF7423C84882ABDULL) << name(v);
        EXPECT_EQ(fox[2], 0xD7B2B9369CE5B62AULL) << name(v);
        EXPECT_EQ(fox[127], 0x560D7BC06028E699ULL) << name(v);
        EXPECT_EQ(folded(v, canonical_of("a")).first[127], 0xAE41EEABA13B4D36ULL) << name(v);
    }
    if (checked == 1) GTEST_SKIP() << "this CPU runs only the portable kernels";
}

// The one-pass hashing of the up to three open shingles gives the hashes of
// shingle_hash over each window of word views, in order.
TEST(ShingleStream, EqualsHashingEachWindow) {
    for (const std::string& t : every_kind_of_text()) {
        const vorn::core::Bytes canonical = canonical_of(t);
        EXPECT_EQ(vorn::testing::one_pass_hashes(canonical.data(), canonical.size()),
                  defined_shingles(canonical).hashes)
            << t;
    }
}

// Eight stretches hashed at once give the minima of hashing one shingle
// after another, also for a text that does not end with white space; a text
// the stretches do not serve is left alone.
TEST(Stretches, SameMinimaAsOneByOne) {
    if (!supports(Isa::avx512)) GTEST_SKIP() << "no AVX-512 on this CPU";
    std::mt19937_64 rng(23);
    std::vector<std::string> texts = long_texts();
    for (int i = 0; i < 100; ++i) texts.push_back(random_long(rng, 1024 + rng() % 6000) + (i % 2 ? "end" : ""));
    for (const std::string& t : texts) {
        const auto* p = bytes(t);
        Minima expected, got;
        reset(expected);
        reset(got);
        const std::vector<std::uint64_t> hashes = vorn::testing::one_pass_hashes(p, t.size());
        fold_kernel(Isa::portable)(expected, hashes.data(), hashes.size());
        std::uint64_t words = 0;
        bool used = vorn::testing::fold_stretches_avx512(got, p, t.size(), words);
        if (used) {
            EXPECT_EQ(Lanes(got.lane, got.lane + SIGNATURE_LANES),
                      Lanes(expected.lane, expected.lane + SIGNATURE_LANES))
                << t;
            EXPECT_EQ(words, split_words(p, t.size()).size()) << t;
        } else {
            EXPECT_EQ(Lanes(got.lane, got.lane + SIGNATURE_LANES), Lanes(SIGNATURE_LANES, UINT64_MAX)) << t;
        }
        // Every long text with enough words is served.
        if (t.size() >= 1024 && hashes.size() > 64) {
            EXPECT_TRUE(used) << t;
        }
    }
    Minima m;
    reset(m);
    std::uint64_t words = 0;
    std::string short_text = "a b c d " + std::string(1000, 'e');
    EXPECT_FALSE(vorn::testing::fold_stretches_avx512(m, bytes(short_text), short_text.size(), words));
    EXPECT_EQ(Lanes(m.lane, m.lane + SIGNATURE_LANES), Lanes(SIGNATURE_LANES, UINT64_MAX));
}

// Long texts with white space outside ASCII, which the eight stretches do
// not know: alone, a few, dense, in runs, at the ends. Every kernel gives
// the defined lanes and words.
TEST(FoldShingles, WhiteSpaceOutsideAsciiInLongTexts) {
    const char* const wide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A",
                                "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    std::mt19937_64 rng(29);
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) {
        std::string t = random_long(rng, 1500 + rng() % 5000);
        const std::size_t count = i % 4 == 0 ? 1 : i % 4 == 1 ? 3 : i % 4 == 2 ? t.size() / 40 : 20;
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t at = i % 5 == 0 && k == 0 ? 0 : rng() % t.size();
            while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;  // between code points
            std::string space = wide[rng() % std::size(wide)];
            if (i % 4 == 3) space += space + space;  // runs of them
            t.insert(at, space);
        }
        if (i % 5 == 1) t += wide[rng() % std::size(wide)];
        texts.push_back(t);
    }
    for (Isa v : VARIANTS) {
        if (!supports(v)) continue;
        for (const std::string& t : texts) {
            const vorn::core::Bytes canonical = canonical_of(t);
            const Defined d = defined_shingles(canonical);
            auto [lanes, words] = folded(v, canonical);
            ASSERT_EQ(lanes, defined_minima(d.hashes)) << name(v) << ": " << t;
            ASSERT_EQ(words, d.words) << name(v) << ": " << t;
        }
    }
}

// A text folded piece by piece, cut anywhere between code points (inside
// words, in white space, into empty pieces), gives what the whole gives.
TEST(FoldShingles, PiecesGiveWhatTheWholeGives) {
    std::mt19937_64 rng(31);
    std::vector<std::string> texts = every_kind_of_text();
    for (int i = 0; i < 20; ++i)
        texts.push_back(random_long(rng, 2000 + rng() % 9000) + "\xC2\xA0x " + random_long(rng, 3000));
    for (Isa v : VARIANTS) {
        if (!supports(v)) continue;
        for (const std::string& t : texts) {
            const vorn::core::Bytes canonical = canonical_of(t);
            const auto whole = folded(v, canonical);
            for (int round = 0; round < 6; ++round) {
                std::vector<std::size_t> ends;
                const std::size_t pieces = 1 + rng() % 8;
                for (std::size_t k = 0; k + 1 < pieces; ++k) {
                    std::size_t at = rng() % (canonical.size() + 1);
                    while (at < canonical.size() && (canonical[at] & 0xC0) == 0x80) ++at;
                    ends.push_back(at);
                }
                ends.push_back(canonical.size());
                std::sort(ends.begin(), ends.end());
                Minima m;
                reset(m);
                const std::uint64_t words = vorn::testing::fold_in_pieces(m, canonical.data(), ends, v);
                ASSERT_EQ(Lanes(m.lane, m.lane + SIGNATURE_LANES), whole.first) << name(v) << ": " << t;
                ASSERT_EQ(words, whole.second) << name(v) << ": " << t;
            }
        }
    }
}

}  // namespace
