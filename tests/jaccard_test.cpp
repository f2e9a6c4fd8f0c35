#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "vorn_text.h"

namespace {

std::vector<std::uint64_t> lanes(std::size_t n, std::uint64_t base) {
    std::vector<std::uint64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = base * 1000003u + i;
    return v;
}

struct Case {
    const char* name;
    std::size_t a_len, b_len;
    std::size_t agree;  // how many leading positions of the common part agree
    double expected;
};

TEST(Jaccard, FractionOfAgreeingPositions) {
    const Case cases[] = {
        {"identical", 128, 128, 128, 1.0},
        {"half", 128, 128, 64, 0.5},
        {"one lane", 128, 128, 1, 0.0078125},
        {"none", 128, 128, 0, 0.0},
        {"longer a, common part equal", 128, 64, 64, 1.0},
        {"three against five, two agree", 3, 5, 2, 0.6666666666666666},
    };
    for (const Case& c : cases) {
        auto a = lanes(c.a_len, 1);
        auto b = lanes(c.b_len, 2);
        for (std::size_t i = 0; i < c.agree; ++i) b[i] = a[i];
        double out = -1.0;
        ASSERT_EQ(vorn_text_jaccard(a.data(), a.size(), b.data(), b.size(), &out), VORN_TEXT_OK) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;  // exact: one IEEE division
    }
}

TEST(Jaccard, SameArrayAsBothSignatures) {
    auto a = lanes(128, 3);
    double out = 0.0;
    ASSERT_EQ(vorn_text_jaccard(a.data(), 128, a.data(), 128, &out), VORN_TEXT_OK);
    EXPECT_EQ(out, 1.0);
}

TEST(Jaccard, WordsCompareWhole) {
    const std::uint64_t a[] = {0x00000001'00000005u, ~0ull};
    const std::uint64_t b[] = {0x00000002'00000005u, ~0ull};
    double out = 0.0;
    ASSERT_EQ(vorn_text_jaccard(a, 2, b, 2, &out), VORN_TEXT_OK);
    EXPECT_EQ(out, 0.5);
}

TEST(Jaccard, EmptySignaturesGiveOne) {
    auto b = lanes(4, 1);
    const std::uint64_t junk = 0;
    // A length of 0 makes the pointer irrelevant, null or not (never read).
    const auto* dangling = reinterpret_cast<const std::uint64_t*>(alignof(std::uint64_t));
    struct {
        const std::uint64_t* a;
        std::size_t a_len;
        const std::uint64_t* b;
        std::size_t b_len;
    } cases[] = {
        {nullptr, 0, b.data(), 4}, {&junk, 0, b.data(), 4},  {dangling, 0, b.data(), 4},
        {b.data(), 4, nullptr, 0}, {nullptr, 0, nullptr, 0},
    };
    for (auto& c : cases) {
        double out = -1.0;
        ASSERT_EQ(vorn_text_jaccard(c.a, c.a_len, c.b, c.b_len, &out), VORN_TEXT_OK);
        EXPECT_EQ(out, 1.0);
    }
}

TEST(Jaccard, ArgumentErrorsLeaveOutUntouched) {
    auto a = lanes(1, 1);
    double out = 42.0;
    EXPECT_EQ(vorn_text_jaccard(a.data(), 1, a.data(), 1, nullptr), VORN_TEXT_ERR_ARGUMENT);
    EXPECT_EQ(vorn_text_jaccard(nullptr, 1, a.data(), 1, &out), VORN_TEXT_ERR_ARGUMENT);
    EXPECT_EQ(vorn_text_jaccard(a.data(), 1, nullptr, 1, &out), VORN_TEXT_ERR_ARGUMENT);
    // `out` is checked before anything else, even before a null signature.
    EXPECT_EQ(vorn_text_jaccard(nullptr, 1, nullptr, 1, nullptr), VORN_TEXT_ERR_ARGUMENT);
    EXPECT_EQ(out, 42.0);
}

TEST(Jaccard, ManyThreadsAgree) {
    auto a = lanes(128, 1);
    auto b = a;
    for (std::size_t i = 0; i < 128; i += 3) b[i] ^= 1;  // 43 lanes differ
    std::vector<std::thread> threads;
    std::array<int, 8> wrong{};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                double out = 0;
                if (vorn_text_jaccard(a.data(), 128, b.data(), 128, &out) != 0 || out != 85.0 / 128) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(Free, NullOrZeroLengthDoesNothing) {
    vorn_text_free(nullptr, 0);
    vorn_text_free(nullptr, 1033);
    std::uint8_t stack_byte = 0;
    vorn_text_free(&stack_byte, 0);  // would crash if it reached free()
    SUCCEED();
}

}  // namespace
