// The header-only C++ interface against the C functions it wraps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "vorn_text.h"
#include "vorn_text.hpp"

namespace {

using vorn::text::Errc;
using vorn::text::Error;
using vorn::text::Fingerprint;
using vorn::text::StreamView;

static_assert(!std::is_copy_constructible_v<Fingerprint> && !std::is_copy_assignable_v<Fingerprint>);
static_assert(std::is_nothrow_move_constructible_v<Fingerprint> && std::is_nothrow_move_assignable_v<Fingerprint>);

TEST(CppApi, FieldsOfTheStream) {
    Fingerprint fox = Fingerprint::of("The quick brown fox");
    EXPECT_EQ(fox.word_count(), 4u);
    EXPECT_EQ(fox.shingle_count(), 2u);
    EXPECT_EQ(fox.canonical_text(), "the quick brown fox\n");
    EXPECT_EQ(fox.signature()[0], 0xD4004A692A122D3Cu);
    ASSERT_EQ(fox.stream_size(), 20u + 1032u);

    // The same lanes as the C caller reads from the stream's last 1024 bytes.
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    const char* text = "The quick brown fox";
    ASSERT_EQ(vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text), &buf, &len),
              VORN_TEXT_OK);
    ASSERT_EQ(len, fox.stream_size());
    EXPECT_EQ(std::memcmp(buf, fox.stream_data(), len), 0);
    for (std::size_t i = 0; i < 128; ++i) {
        std::uint64_t lane;
        std::memcpy(&lane, buf + len - 1024 + 8 * i, 8);  // little-endian machine
        ASSERT_EQ(fox.signature()[i], lane) << "lane " << i;
    }
    vorn_text_free(buf, len);

    StreamView view(fox.stream_data(), fox.stream_size());
    EXPECT_EQ(view.word_count(), 4u);
    EXPECT_EQ(view.shingle_count(), 2u);
    EXPECT_EQ(view.canonical_text(), fox.canonical_text());
    EXPECT_EQ(view.signature(), fox.signature());
}

TEST(CppApi, EmptyTextAndEmbeddedNul) {
    Fingerprint empty = Fingerprint::of(std::string_view{});
    EXPECT_EQ(empty.word_count(), 0u);
    EXPECT_EQ(empty.canonical_text(), "\n");
    for (std::uint64_t lane : empty.signature()) EXPECT_EQ(lane, ~std::uint64_t{0});

    // A NUL byte is an ordinary character, not the end of the text.
    Fingerprint nul = Fingerprint::of(std::string_view("a\0b c", 5));
    EXPECT_EQ(nul.word_count(), 2u);
    EXPECT_EQ(nul.canonical_text(), std::string_view("a\0b c\n", 6));
}

TEST(CppApi, MalformedTextThrowsWithItsCode) {
    const std::vector<std::string> bad = {"\xff", "ok \xc3", "\xed\xa0\x80", "\xc0\xaf"};
    for (const auto& text : bad) {
        try {
            (void)Fingerprint::of(text);
            ADD_FAILURE() << "no exception for " << testing::PrintToString(text);
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Errc::utf8);
            EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos);
        }
    }
}

TEST(CppApi, ShortStreamIsRejected) {
    std::vector<std::uint8_t> bytes(1032, 0);
    try {
        StreamView v(bytes.data(), bytes.size());
        ADD_FAILURE() << "a 1032-byte stream was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Errc::bad_stream);
    }
    bytes.insert(bytes.begin() + 8, std::uint8_t{'\n'});  // the shortest stream: a lone line feed
    EXPECT_EQ(StreamView(bytes.data(), bytes.size()).canonical_text(), "\n");
    EXPECT_THROW(StreamView(nullptr, 2000), Error);
}

// Moves hand the one buffer on; run under the sanitizers, a double or missed
// vorn_text_free shows up there.
TEST(CppApi, MovesTransferTheBuffer) {
    Fingerprint a = Fingerprint::of("one two three four");
    const std::uint8_t* stream = a.stream_data();
    Fingerprint b = std::move(a);
    EXPECT_EQ(b.stream_data(), stream);
    // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move): the moved-from state is documented
    EXPECT_EQ(a.stream_data(), nullptr);
    EXPECT_EQ(a.canonical_text(), "");
    // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(b.canonical_text(), "one two three four\n");

    Fingerprint c = Fingerprint::of("five six");
    c = std::move(b);  // c's old buffer is released
    EXPECT_EQ(c.stream_data(), stream);
    EXPECT_EQ(c.word_count(), 4u);
    a = Fingerprint::of("seven");  // a moved-from object takes a new value
    EXPECT_EQ(a.canonical_text(), "seven\n");

    std::vector<Fingerprint> many;
    for (int i = 0; i < 100; ++i) many.push_back(Fingerprint::of("text number " + std::to_string(i)));
    EXPECT_EQ(many[99].canonical_text(), "text number 99\n");
}

TEST(CppApi, SimilarityIsTheFractionOfAgreeingLanes) {
    Fingerprint a = Fingerprint::of("The quick brown fox jumps over the lazy dog");
    Fingerprint b = Fingerprint::of("The quick brown fox jumped over the lazy dog");
    double c_result = -1;
    ASSERT_EQ(vorn_text_jaccard(a.signature().data(), 128, b.signature().data(), 128, &c_result), VORN_TEXT_OK);
    EXPECT_EQ(vorn::text::similarity(a, b), c_result);
    EXPECT_GT(c_result, 0.0);
    EXPECT_LT(c_result, 1.0);
    EXPECT_EQ(vorn::text::similarity(a, Fingerprint::of("THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG  ")), 1.0);

    vorn::text::Signature s = a.signature();
    for (std::size_t i = 0; i < 32; ++i) s[i] ^= 1;
    EXPECT_EQ(vorn::text::similarity(a.signature(), s), 0.75);
}

}  // namespace
