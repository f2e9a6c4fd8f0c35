// The canonical stream from the straight path against the reference path,
// which canonicalises the canonical text a second time, counts the words in
// a second pass and computes the signature the long way: byte for byte, with
// the kernels of every instruction set, in a buffer of exactly its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vorn/testing/reference.h"
#include "vorn/testing/utf8_append.h"
#include "vorn/text/stream.h"

namespace {

using vorn::core::cpu::Isa;

using vorn::testing::bytes;
using vorn::testing::utf8;

std::vector<std::uint8_t> as_vector(const vorn::core::Bytes& b) { return {b.begin(), b.end()}; }

// The shingle hashes the lanes of a stream fold, the long way, in ascending
// order: every window of up to three words of its canonical text
// canonicalised once more.
std::vector<std::uint64_t> reference_shingles(const std::vector<std::uint8_t>& stream) {
    const std::size_t len = stream.size() - vorn::text::STREAM_OVERHEAD;
    const vorn::core::Bytes again = vorn::text::canonicalize(stream.data() + vorn::text::COUNTS_BYTES, len);
    const auto words = vorn::text::split_words(again.data(), again.size());
    std::vector<std::uint64_t> hashes;
    const std::size_t window = std::min(words.size(), vorn::text::SHINGLE_WORDS);
    for (std::size_t i = 0; window != 0 && i + window <= words.size(); ++i) {
        hashes.push_back(vorn::text::shingle_hash(words.data() + i, window));
    }
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

// The stream of every supported instruction set, which must be the
// reference stream, in a buffer that it fills exactly; asked for its
// shingles too, the same stream and the reference's shingle hashes.
void expect_reference_stream(const std::string& text) {
    const auto want = as_vector(vorn::text::reference::canonical_stream(bytes(text), text.size()));
    const auto want_shingles = reference_shingles(want);
    for (Isa isa : {Isa::portable, Isa::avx2, Isa::avx512}) {
        if (!vorn::core::cpu::supports(isa)) continue;
        vorn::core::Bytes got = vorn::text::canonical_stream(bytes(text), text.size(), isa);
        ASSERT_EQ(as_vector(got), want) << vorn::core::cpu::name(isa) << ": " << text;
        ASSERT_EQ(got.capacity(), got.size()) << text;
        vorn::core::Vec<std::uint64_t> shingles;
        shingles.push(42);  // appended after what is there
        vorn::core::Bytes with = vorn::text::canonical_stream(bytes(text), text.size(), isa, &shingles);
        ASSERT_EQ(as_vector(with), want) << vorn::core::cpu::name(isa) << ": " << text;
        std::vector<std::uint64_t> got_shingles(shingles.begin() + 1, shingles.end());
        std::sort(got_shingles.begin(), got_shingles.end());
        ASSERT_EQ(got_shingles, want_shingles) << text;
    }
}

TEST(Stream, CheckValues) {
    vorn::core::Bytes fox = vorn::text::canonical_stream(bytes("The quick brown fox"), 19, vorn::core::cpu::best());
    ASSERT_EQ(fox.size(), 1052u);
    const std::vector<std::uint8_t> head = {0, 0, 0, 4, 0, 0, 0, 2};
    EXPECT_EQ(std::vector<std::uint8_t>(fox.begin(), fox.begin() + 8), head);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fox.data()) + 8, 20), "the quick brown fox\n");
    const std::vector<std::uint8_t> lane0 = {0x3C, 0x2D, 0x12, 0x2A, 0x69, 0x4A, 0x00, 0xD4};
    EXPECT_EQ(std::vector<std::uint8_t>(fox.begin() + 28, fox.begin() + 36), lane0);

    vorn::core::Bytes empty = vorn::text::canonical_stream(nullptr, 0, vorn::core::cpu::best());
    std::vector<std::uint8_t> want(8, 0);
    want.push_back('\n');
    want.insert(want.end(), 1024, 0xFF);
    EXPECT_EQ(as_vector(empty), want);
}

// Texts whose canonical text is not its own canonical text, at the edges of
// the ASCII runs the lowercasing takes in blocks, and texts whose canonical
// text is longer or shorter than they are.
TEST(Stream, EqualsTheReferencePath) {
    const std::vector<std::string> pieces = {
        utf8({'H', 0x331}),              // h U+0331 composes to U+1E96
        utf8({0x130, 0x316}),            // i U+0307 U+0316: marks out of canonical order
        utf8({'T', 0x308}),              // t U+0308 composes to U+1E97
        utf8({'J', 0x30C, 0x323}),       // j U+030C composes to U+01F0, behind a reordered mark
        utf8({0x3A3, 0x301}),            // a sigma with a mark
        utf8({'A', 0x3A3, 0x345}),       // final sigma before a mark that is Cased and Case_Ignorable
        utf8({0x23A}),                   // two bytes lowercase to three
        utf8({0x2C62}),                  // three bytes lowercase to two
        utf8({0x212A, 0x301}),           // Kelvin: NFC gives K, then a composite with it
        utf8({'e', 0x301, 'H', 0x331}),  // the full NFC path as well
        utf8({0x2000, 0x2001}),          // white space that NFC changes
    };
    std::vector<std::string> texts = {"", "\n", "The quick brown fox", " \t\r\n", std::string("a\0b", 3)};
    for (const std::string& p : pieces) {
        texts.push_back(p);
        texts.push_back(p + " and more words after it  \n");
        for (std::size_t at = 0; at < 40; ++at)
            texts.push_back(std::string(at, 'x') + " " + p + " " + std::string(at, 'Y'));
    }
    std::string many;
    for (int i = 0; i < 400; ++i) many += utf8({'W', 0x30A, ' ', 0x130, ' '}) + "word ";
    texts.push_back(many);  // long, and lowercasing lengthens it
    // Lowercasing lengthens the text past the stream's first room, the
    // buffer grows inside a long segment, and the segment fails the quick
    // check at its end: it is written again from where it began, in more
    // room than the buffer has.
    std::string marks;
    for (int i = 0; i < 3000; ++i) marks += utf8({0x316});
    for (std::size_t n = 1000; n < 1040; ++n) {
        std::string t;
        for (std::size_t k = 0; k < n; ++k) t += utf8({0x23A});
        texts.push_back(t + utf8({0x130}) + marks + utf8({0x331}) + " x");
    }
    for (const std::string& t : texts) expect_reference_stream(t);
}

// Random texts from capitals outside ASCII, marks that combine with letters
// only in lower case, sigmas, white space of every kind and long ASCII runs.
TEST(Stream, RandomTextsEqualTheReferencePath) {
    const std::vector<std::string> pieces = {
        utf8({'H'}),    utf8({'T'}),    utf8({'W'}),   utf8({'Y'}),    utf8({'J'}),    utf8({0x331}),
        utf8({0x308}),  utf8({0x30A}),  utf8({0x30C}), utf8({0x301}),  utf8({0x316}),  utf8({0x323}),
        utf8({0x345}),  utf8({0x3A3}),  utf8({0x391}), utf8({0x130}),  utf8({0xC9}),   utf8({0x1E9E}),
        utf8({0x212A}), utf8({0x2126}), utf8({0x23A}), utf8({0x2C62}), utf8({0x4E2D}), utf8({0xAC00}),
        utf8({0x1100}), utf8({0x1161}), " ",           "  ",           "\n",           utf8({0xA0}),
        utf8({0x3000}), utf8({0x2000}), "the",         "Quick",        "BROWN",
    };
    std::mt19937_64 rng(41);
    for (int i = 0; i < 2000; ++i) {
        std::string t;
        for (std::size_t n = rng() % 24; n > 0; --n) t += pieces[rng() % pieces.size()];
        expect_reference_stream(t);
    }
    // Long texts, with the same pieces now and then among words, in long
    // words and runs of them: what is taken through NFC again lies in
    // several places, far apart and close together, and the parts between
    // them are hashed where they lie.
    const std::string words[] = {"lorem ", "ipsum ", "dolor\t", "Sit\n", "amet, ", std::string(300, 'w') + " "};
    for (int i = 0; i < 60; ++i) {
        std::string t;
        const std::size_t len = 2000 + rng() % 40000;
        const std::size_t rate = 1 + rng() % 200;
        while (t.size() < len) {
            if (rng() % rate == 0) {
                for (std::size_t n = 1 + rng() % 4; n > 0; --n) t += pieces[rng() % pieces.size()];
            } else {
                t += words[rng() % std::size(words)];
            }
        }
        expect_reference_stream(t);
    }
}

}  // namespace
