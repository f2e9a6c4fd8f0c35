// vorn_text_fingerprint through the shared library, as a caller sees it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vorn_text.h"

namespace {

struct Fingerprint {
    std::int32_t status;
    std::vector<std::uint8_t> stream;
};

Fingerprint fingerprint(const std::string& text) {
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    Fingerprint f;
    f.status = vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &buf, &len);
    if (f.status == VORN_TEXT_OK) {
        f.stream.assign(buf, buf + len);
        vorn_text_free(buf, len);
    }
    return f;
}

std::vector<std::uint8_t> empty_stream() {
    std::vector<std::uint8_t> s(8, 0);
    s.push_back(0x0A);
    s.insert(s.end(), 1024, 0xFF);
    return s;
}

std::string canonical_of(const std::vector<std::uint8_t>& stream) { return {stream.begin() + 8, stream.end() - 1024}; }

std::uint64_t lane(const std::vector<std::uint8_t>& stream, std::size_t i) {
    std::uint64_t v = 0;
    const std::uint8_t* p = stream.data() + stream.size() - 1024 + 8 * i;
    for (int b = 7; b >= 0; --b) v = (v << 8) | p[b];
    return v;
}

TEST(Fingerprint, EmptyTextWithAnyPointer) {
    const std::uint8_t junk = 0xFF;  // not read: the length is 0
    for (const std::uint8_t* text : {static_cast<const std::uint8_t*>(nullptr), &junk}) {
        std::uint8_t* buf = nullptr;
        std::size_t len = 0;
        ASSERT_EQ(vorn_text_fingerprint(text, 0, &buf, &len), VORN_TEXT_OK);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + len), empty_stream());
        vorn_text_free(buf, len);
    }
    EXPECT_EQ(fingerprint("  \t\r\n").stream, empty_stream());
}

TEST(Fingerprint, WorkedExample) {
    Fingerprint f = fingerprint("The quick brown fox");
    ASSERT_EQ(f.status, VORN_TEXT_OK);
    ASSERT_EQ(f.stream.size(), 1052u);
    EXPECT_EQ(std::vector<std::uint8_t>(f.stream.begin(), f.stream.begin() + 8),
              (std::vector<std::uint8_t>{0, 0, 0, 4, 0, 0, 0, 2}));
    EXPECT_EQ(canonical_of(f.stream), "the quick brown fox\n");
    EXPECT_EQ(std::vector<std::uint8_t>(f.stream.begin() + 28, f.stream.begin() + 36),
              (std::vector<std::uint8_t>{0x3C, 0x2D, 0x12, 0x2A, 0x69, 0x4A, 0x00, 0xD4}));
    EXPECT_EQ(lane(f.stream, 127), 0x560D7BC06028E699ULL);
}

TEST(Fingerprint, StreamCarriesTextAndCounts) {
    const struct {
        std::string text, canonical;
        std::uint8_t words, shingles;
    } cases[] = {
        {"  Leading", "  leading\n", 1, 1},
        {"a\xC2\xA0"
         "b\xE3\x80\x80"
         "c d",
         "a\xC2\xA0"
         "b\xE3\x80\x80"
         "c d\n",
         4, 2},
        {std::string("a\0b", 3), std::string("a\0b\n", 4), 1, 1},
        {"\xEF\xBB\xBF"
         "Hi",
         "\xEF\xBB\xBF"
         "hi\n",
         1, 1},  // a byte order mark is a character
        {"one two three four five", "one two three four five\n", 5, 3},
    };
    for (const auto& c : cases) {
        Fingerprint f = fingerprint(c.text);
        ASSERT_EQ(f.status, VORN_TEXT_OK);
        EXPECT_EQ(f.stream.size(), c.canonical.size() + 1032);
        EXPECT_EQ(canonical_of(f.stream), c.canonical);
        EXPECT_EQ(f.stream[3], c.words);
        EXPECT_EQ(f.stream[7], c.shingles);
    }
}

// The lanes are those of the canonical text canonicalised once more.
TEST(Fingerprint, UnstableCanonicalTextCarriesSecondLanes) {
    Fingerprint unstable = fingerprint("\x48\xCC\xB1");  // U+0048 U+0331
    Fingerprint composed = fingerprint("\xE1\xBA\x96");  // U+1E96
    ASSERT_EQ(unstable.status, VORN_TEXT_OK);
    EXPECT_EQ(canonical_of(unstable.stream), "\x68\xCC\xB1\n");
    EXPECT_EQ(std::vector<std::uint8_t>(unstable.stream.end() - 1024, unstable.stream.end()),
              std::vector<std::uint8_t>(composed.stream.end() - 1024, composed.stream.end()));
}

TEST(Fingerprint, MalformedUtf8IsRejectedAndOutputsUntouched) {
    const std::string cases[] = {
        "\xFF",
        "\xED\xA0\x80",
        "\xC0\xAF",
        "\xE2\x82",
        "\xF4\x90\x80\x80",
        "\x80",
        "\xC1\xBF",
        "\xC2",
        "\xE0\x80\x80",
        "\xE0\x9F\xBF",
        "\xF0\x80\x80\x80",
        "\xF0\x8F\xBF\xBF",
        "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "\xED\xBF\xBF",
        "\xC2\x41",
        "\xE2\x82\x41",
        "valid text then \xF0\x9F\x98",
        "ok\xFF",
        "\xF0\x9F\x98\x80\x80",
    };
    for (const std::string& c : cases) {
        auto* buf = reinterpret_cast<std::uint8_t*>(0x1234);
        std::size_t len = 77;
        EXPECT_EQ(vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>(c.data()), c.size(), &buf, &len),
                  VORN_TEXT_ERR_UTF8)
            << "case " << (&c - cases);
        EXPECT_EQ(buf, reinterpret_cast<std::uint8_t*>(0x1234));
        EXPECT_EQ(len, 77u);
    }
    // The boundaries of the valid ranges are accepted.
    for (const char* ok : {"\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
                           "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\x7F"}) {
        EXPECT_EQ(fingerprint(ok).status, VORN_TEXT_OK) << ok;
    }
}

// The fast ASCII scan works in blocks; a bad byte is found at every offset.
TEST(Fingerprint, MalformedByteAtEveryOffset) {
    for (std::size_t at = 0; at < 70; ++at) {
        std::string text(70, 'x');
        text[at] = '\xC3';  // a lead byte followed by ASCII, or cut short at the end
        EXPECT_EQ(fingerprint(text).status, VORN_TEXT_ERR_UTF8) << "offset " << at;
        text[at] = '\xA9';  // a continuation byte without a lead
        EXPECT_EQ(fingerprint(text).status, VORN_TEXT_ERR_UTF8) << "offset " << at;
    }
}

TEST(Fingerprint, ArgumentChecksInOrder) {
    const std::uint8_t bad = 0xFF;
    std::uint8_t* buf = reinterpret_cast<std::uint8_t*>(0x99);
    std::size_t len = 5;
    EXPECT_EQ(vorn_text_fingerprint(&bad, 1, nullptr, &len), VORN_TEXT_ERR_ARGUMENT);
    EXPECT_EQ(vorn_text_fingerprint(&bad, 1, &buf, nullptr), VORN_TEXT_ERR_ARGUMENT);
    EXPECT_EQ(vorn_text_fingerprint(nullptr, 1, &buf, &len), VORN_TEXT_ERR_ARGUMENT);
    EXPECT_EQ(vorn_text_fingerprint(nullptr, 0, nullptr, nullptr), VORN_TEXT_ERR_ARGUMENT);
    EXPECT_EQ(buf, reinterpret_cast<std::uint8_t*>(0x99));
    EXPECT_EQ(len, 5u);
}

TEST(Fingerprint, RepeatedCallsGiveSeparateEqualBuffers) {
    const std::string text = "Σίσυφος rolls the stone";
    std::uint8_t *a = nullptr, *b = nullptr;
    std::size_t a_len = 0, b_len = 0;
    const auto* t = reinterpret_cast<const std::uint8_t*>(text.data());
    ASSERT_EQ(vorn_text_fingerprint(t, text.size(), &a, &a_len), VORN_TEXT_OK);
    ASSERT_EQ(vorn_text_fingerprint(t, text.size(), &b, &b_len), VORN_TEXT_OK);
    EXPECT_NE(a, b);
    ASSERT_EQ(a_len, b_len);
    EXPECT_EQ(std::memcmp(a, b, a_len), 0);
    // A buffer may be given back on another thread.
    std::thread([&] { vorn_text_free(a, a_len); }).join();
    vorn_text_free(b, b_len);
}

// Signatures of the same texts from many threads at once equal the
// single-threaded ones, and so do their similarities.
TEST(Fingerprint, ConcurrentCallsAgreeWithSingleThreaded) {
    const std::vector<std::string> texts = {
        "The quick brown fox jumps over the lazy dog",
        "The quick brown fox jumped over the lazy dog",
        "ΟΔΟΣ Σίσυφος",
        "Ünïcödé ﬁne 한국어 텍스트 e\xCC\x81",
        "",
    };
    std::vector<std::vector<std::uint8_t>> expected;
    for (const auto& t : texts) expected.push_back(fingerprint(t).stream);
    auto sig = [](const std::vector<std::uint8_t>& s) {
        std::vector<std::uint64_t> v(128);
        for (std::size_t i = 0; i < 128; ++i) v[i] = lane(s, i);
        return v;
    };
    double expected_sim = 0;
    auto s0 = sig(expected[0]), s1 = sig(expected[1]);
    ASSERT_EQ(vorn_text_jaccard(s0.data(), 128, s1.data(), 128, &expected_sim), VORN_TEXT_OK);

    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                std::size_t i = static_cast<std::size_t>(t + round) % texts.size();
                if (fingerprint(texts[i]).stream != expected[i]) ++mismatches[static_cast<std::size_t>(t)];
                double sim = -1;
                if (vorn_text_jaccard(s0.data(), 128, s1.data(), 128, &sim) != 0 || sim != expected_sim) {
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
