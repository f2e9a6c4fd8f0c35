// vorn_text.h's stream accessors, from C (c_stream_reader.c) and from C++,
// against vorn_text.hpp's StreamView over the same streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "c_stream_reader.h"
#include "vorn_text.hpp"

namespace {

using vorn::text::Fingerprint;
using vorn::text::StreamView;

std::string many_words(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "word" + std::to_string(i % 97) + " ";
    return s;
}

// Counts past one byte (big-endian) and lanes with every byte set (little-endian).
const std::vector<std::string> TEXTS = {
    "", "one", "The quick brown fox jumps over the lazy dog", "Ὀδυσσεύς ΚΑΙ ΟΔΥΣΣΕΥΣ σοφός", many_words(70'000),
};

TEST(CHeader, AccessorsReadWhatStreamViewReads) {
    for (const std::string& text : TEXTS) {
        Fingerprint f = Fingerprint::of(text);
        StreamView view(f.stream_data(), f.stream_size());
        c_stream_fields c{};
        c_stream_read(f.stream_data(), f.stream_size(), &c);
        EXPECT_EQ(c.words, view.word_count());
        EXPECT_EQ(c.shingles, view.shingle_count());
        ASSERT_EQ(c.text, f.stream_data() + 8);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(c.text), c.text_len), view.canonical_text());
        for (std::size_t i = 0; i < vorn::text::signature_lanes; ++i) ASSERT_EQ(c.lanes[i], view.lane(i)) << i;
        EXPECT_EQ(c.lane_past_the_end, 0u);
        // The same header from C++.
        EXPECT_EQ(vorn_text_stream_word_count(f.stream_data(), f.stream_size()), view.word_count());
        EXPECT_EQ(vorn_text_stream_lane(f.stream_data(), f.stream_size(), 127), view.lane(127));
    }
    EXPECT_GT(Fingerprint::of(TEXTS.back()).word_count(), 65'535u);
}

TEST(CHeader, TooShortOrNullReadsNothing) {
    Fingerprint f = Fingerprint::of("some text");
    std::vector<std::uint8_t> bytes(f.stream_data(), f.stream_data() + f.stream_size());
    struct Case {
        const std::uint8_t* stream;
        std::size_t len;
    };
    // One byte short of the shortest stream; and a null pointer with a length that would do.
    for (Case k : {Case{bytes.data(), VORN_TEXT_STREAM_OVERHEAD}, Case{nullptr, bytes.size()}}) {
        c_stream_fields c;
        std::memset(&c, 0xAB, sizeof c);
        c_stream_read(k.stream, k.len, &c);
        EXPECT_EQ(c.words, 0u);
        EXPECT_EQ(c.shingles, 0u);
        EXPECT_EQ(c.text, nullptr);
        EXPECT_EQ(c.text_len, 0u);
        for (std::uint64_t lane : c.lanes) ASSERT_EQ(lane, 0u);
    }
    EXPECT_EQ(vorn_text_stream_text(f.stream_data(), f.stream_size(), nullptr), f.stream_data() + 8);
}

}  // namespace
