// The SSE2 scans against the portable ones, on buffers where the byte that
// ends each scan sits at every offset of the 16- and 64-byte blocks, and
// nothing is written past what the scan may write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vorn/core/ascii_portable.h"
#include "vorn/core/ascii_sse2.h"

namespace {

namespace portable = vorn::core::ascii::portable;
namespace sse2 = vorn::core::ascii::sse2;

// Bytes that end one scan or another, and some that end none.
const std::uint8_t STOPS[] = {0x00, 0x09, 0x20, 0x21, 0x40, 0x41, 0x5A, 0x5B, 0x7F, 0x80, 0xCB, 0xCC, 0xFF};

// `len` bytes of 'a' with `stop` at `at` (when at < len) and more stops behind it.
std::vector<std::uint8_t> text_with(std::size_t len, std::size_t at, std::uint8_t stop) {
    std::vector<std::uint8_t> t(len, 'a');
    for (std::size_t i = at; i < len; i += 7) t[i] = stop;
    return t;
}

TEST(Ascii, ScansAgreeAtEveryOffset) {
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u}) {
        for (std::size_t at = 0; at <= len; ++at) {
            for (std::uint8_t stop : STOPS) {
                std::vector<std::uint8_t> t = text_with(len, at, stop);
                const std::uint8_t* b = t.data();
                const std::uint8_t* e = b + len;
                ASSERT_EQ(sse2::skip_ascii(b, e), portable::skip_ascii(b, e)) << len << ' ' << at;
                ASSERT_EQ(sse2::skip_printable(b, e), portable::skip_printable(b, e)) << len << ' ' << at;
                ASSERT_EQ(sse2::skip_no_capitals(b, e), portable::skip_no_capitals(b, e)) << len << ' ' << at;
                for (std::uint8_t limit : {std::uint8_t{0x80}, std::uint8_t{0xCC}, std::uint8_t{0x21}}) {
                    ASSERT_EQ(sse2::skip_below(b, e, limit), portable::skip_below(b, e, limit)) << len << ' ' << at;
                }
            }
        }
    }
}

TEST(Ascii, LowercaseCopiesAgreeAndStayInBounds) {
    const std::uint8_t guard = 0xEE;
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 33u, 70u}) {
        for (std::size_t at = 0; at <= len; ++at) {
            for (std::uint8_t stop : {std::uint8_t{0x80}, std::uint8_t{0xC3}, std::uint8_t{0xFF}}) {
                std::vector<std::uint8_t> t = text_with(len, at, stop);
                for (std::size_t i = 0; i < at; ++i) t[i] = static_cast<std::uint8_t>("AZaz@[`{ 0\x7F"[i % 11]);

                std::vector<std::uint8_t> got(len + 1, guard), want(len + 1, guard);
                std::size_t n = sse2::lower(t.data(), len, got.data());
                ASSERT_EQ(n, portable::lower(t.data(), len, want.data()));
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin()));
                ASSERT_EQ(got[len], guard);
            }
        }
    }
}

}  // namespace
