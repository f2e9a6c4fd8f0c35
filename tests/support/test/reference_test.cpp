// The reference definitions of the fingerprint: the format's check values
// for the mixing function, the seeds, the shingle hashes and the signature,
// and the reference pipeline's measurements.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn/testing/reference.h"
#include "vorn/testing/utf8_append.h"

namespace {

using namespace vorn::text;

using vorn::testing::bytes;
using vorn::testing::utf8;

TEST(Signature, CheckValues) {
    EXPECT_EQ(mix64(0), 0x0000000000000000ULL);
    EXPECT_EQ(mix64(1), 0x5692161D100B05E5ULL);
    auto seeds = minhash_seeds();
    EXPECT_EQ(seeds[0], 0xF1BDBD511C975E80ULL);
    EXPECT_EQ(seeds[1], 0x6F5E6281B4E09B96ULL);
    EXPECT_EQ(seeds[2], 0xF336BBE6B8466D4CULL);
    EXPECT_EQ(seeds[127], 0x8491ED882561F405ULL);

    auto word = [](const char* s) { return Word{reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; };
    const struct {
        std::vector<Word> words;
        std::uint64_t hash;
    } shingles[] = {
        {{}, 0xCBF29CE484222325ULL},
        {{word("a")}, 0xAF63DC4C8601EC8CULL},
        {{word("a"), word("b")}, 0xE63F991904833892ULL},
        {{word("a"), word("b"), word("c")}, 0x69CF480885AD45AFULL},
        {{word("a"), word("a"), word("a")}, 0x61260D0880C5B3C4ULL},
        {{word("the"), word("quick"), word("brown")}, 0x8B205BB30E6F71CBULL},
        {{word("quick"), word("brown"), word("fox")}, 0x7F7B044BBDFAFB0DULL},
    };
    for (const auto& s : shingles) EXPECT_EQ(shingle_hash(s.words.data(), s.words.size()), s.hash);
}

TEST(Signature, LaneTable) {
    constexpr std::uint64_t ones = ~0ULL;
    const struct {
        std::string text;
        std::uint64_t lane0, lane1, lane2, lane127;
    } cases[] = {
        {"", ones, ones, ones, ones},
        {" \t\r\n", ones, ones, ones, ones},
        {"a", 0x35E5BD5AB624D756ULL, 0x8C2A8B15ED1DC877ULL, 0x3AF158ED1BC17270ULL, 0xAE41EEABA13B4D36ULL},
        {"a b", 0x412A1B3633F942A1ULL, 0xA1BBEA8C50D0F2CCULL, 0x643F0666FCB1262BULL, 0x91DC84985FD1D2F2ULL},
        {"a b c", 0x0473D7FA0555F3E0ULL, 0x0A4C3F3462C0E7F3ULL, 0xD1F20EFDFEF72DA4ULL, 0x2AB3465AF022EF43ULL},
        {"a a a", 0x6DBDF72054C2B7F5ULL, 0x9F200CBC77C7848AULL, 0x5A53D7B2D4A94A74ULL, 0x8F61EF86F002AF42ULL},
        {"a a a a", 0x6DBDF72054C2B7F5ULL, 0x9F200CBC77C7848AULL, 0x5A53D7B2D4A94A74ULL, 0x8F61EF86F002AF42ULL},
        {"the quick brown fox", 0xD4004A692A122D3CULL, 0xABF7423C84882ABDULL, 0xD7B2B9369CE5B62AULL,
         0x560D7BC06028E699ULL},
        // Case, the kind and number of separators and the line ending make no difference.
        {"The Quick  Brown\tFox\r\n", 0xD4004A692A122D3CULL, 0xABF7423C84882ABDULL, 0xD7B2B9369CE5B62AULL,
         0x560D7BC06028E699ULL},
    };
    for (const auto& c : cases) {
        auto s = signature(bytes(c.text), c.text.size());
        ASSERT_EQ(s.size(), SIGNATURE_LANES);
        EXPECT_EQ(s[0], c.lane0) << c.text;
        EXPECT_EQ(s[1], c.lane1) << c.text;
        EXPECT_EQ(s[2], c.lane2) << c.text;
        EXPECT_EQ(s[127], c.lane127) << c.text;
    }
}

// signature() canonicalises its argument itself: the canonical text of
// U+0048 U+0331 is not stable, and its signature is that of U+1E96.
TEST(Signature, CanonicalisesItsArgumentAgain) {
    std::string input = utf8({0x48, 0x331});
    vorn::core::Bytes first = canonicalize(bytes(input), input.size());
    auto of_canonical = signature(first.data(), first.size());
    std::string composed = utf8({0x1E96});
    auto of_composed = signature(bytes(composed), composed.size());
    auto of_input = signature(bytes(input), input.size());
    std::string raw = "\x68\xCC\xB1";  // the bytes signature(input) hashes
    Word w{bytes(raw), raw.size()};
    EXPECT_EQ(std::vector<std::uint64_t>(of_canonical.begin(), of_canonical.end()),
              std::vector<std::uint64_t>(of_composed.begin(), of_composed.end()));
    EXPECT_NE(of_canonical[0], of_input[0]);
    EXPECT_EQ(of_input[0], mix64(shingle_hash(&w, 1) ^ minhash_seeds()[0]));
}

TEST(Reference, PipelineCounts) {
    const struct {
        const char* text;
        std::uint64_t words, shingles;
    } cases[] = {{"", 0, 0},        {"one", 1, 1},       {"one two", 2, 1}, {"a b c", 3, 1},
                 {"a b c d", 4, 2}, {"a b c d e", 5, 3}, {"  lead  ", 1, 1}};
    for (const auto& c : cases) {
        auto p = reference::pipeline(reinterpret_cast<const std::uint8_t*>(c.text), std::strlen(c.text));
        EXPECT_EQ(p.word_count, c.words) << c.text;
        EXPECT_EQ(p.shingle_count, c.shingles) << c.text;
    }
}

TEST(Reference, MeasureSignature) {
    const std::string text = "the quick brown fox";
    auto m = reference::measure_signature(bytes(text), text.size());
    ASSERT_EQ(m.lanes.size(), SIGNATURE_LANES);
    EXPECT_EQ(m.first_lanes[0], 0xD4004A692A122D3CULL);
    EXPECT_EQ(m.first_lanes[1], 0xABF7423C84882ABDULL);
    ASSERT_EQ(m.sha256_hex.size(), 64u);
    for (std::uint8_t c : m.sha256_hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    // The empty text's lanes are all ones: 1024 bytes of 0xFF.
    auto e = reference::measure_signature(nullptr, 0);
    EXPECT_EQ(std::string(vorn::core::as_view(e.sha256_hex)),
              "5f4ecdb7b71c3e403983fe405cddcdc2f2576b655fdb3e80d94a6f7c32e58bc2");
    std::uint64_t fnv = FNV_OFFSET;
    for (int i = 0; i < 1024; ++i) fnv = (fnv ^ 0xFF) * FNV_PRIME;
    EXPECT_EQ(e.fnv1a, fnv);
}

}  // namespace
