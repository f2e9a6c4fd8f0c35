// The fatal paths: exact diagnostics, death by SIGABRT, nothing on stdout.
#include <gtest/gtest.h>

#include <csignal>

#include "vorn/testing/child.h"
#include "vorn/core/alloc.h"
#include "vorn_text.h"

namespace {

using vorn::testing::run_in_child;

constexpr rlim_t ADDRESS_LIMIT = 512ull << 20;  // far below what the requests below need

void expect_abort_with(const vorn::testing::ChildOutcome& r, const std::string& err) {
    EXPECT_FALSE(r.exited) << "exit code " << r.exit_code << ", stderr: " << r.err;
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
}

TEST(Fatal, AllocationFailureUnderAddressLimit) {
    if (!vorn::testing::ADDRESS_LIMIT_WORKS) GTEST_SKIP() << "address-space limits do not work under sanitizers";
    auto r = run_in_child([] { (void)vorn::core::allocate(1ull << 30); }, ADDRESS_LIMIT);
    expect_abort_with(r, "memory allocation of 1073741824 bytes failed\n");
}

TEST(Fatal, GrowthFailureReportsTheRequestedSize) {
    if (!vorn::testing::ADDRESS_LIMIT_WORKS) GTEST_SKIP() << "address-space limits do not work under sanitizers";
    auto r = run_in_child(
        [] {
            auto v = vorn::core::Vec<std::uint32_t>::with_capacity(4);
            v.reserve_exact(300u << 20);  // 300 Mi slots of 4 bytes
        },
        ADDRESS_LIMIT);
    expect_abort_with(r, "memory allocation of 1258291200 bytes failed\n");
}

TEST(Fatal, CapacityOverflow) {
    // Neither request can even be expressed as a byte count the heap accepts.
    auto r1 = run_in_child([] { (void)vorn::core::Vec<std::uint64_t>::with_capacity(SIZE_MAX / 4); });
    expect_abort_with(r1, "capacity overflow\n");
    auto r2 = run_in_child([] { (void)vorn::core::allocate(SIZE_MAX / 2 + 1); });
    expect_abort_with(r2, "capacity overflow\n");
}

TEST(Fatal, AssertionNamesBothValues) {
    auto r = run_in_child([] { vorn::core::assert_eq_failed("signature length is part of the contract", 127, 128); });
    expect_abort_with(r,
                      "assertion `left == right` failed: signature length is part of the contract\n"
                      "  left: 127\n"
                      " right: 128\n");
}

// The exported function's own allocation: the working copy of a signature.
// The words are never read, since the copy cannot be allocated.
TEST(Fatal, JaccardCopyFailureWritesNothing) {
    if (!vorn::testing::ADDRESS_LIMIT_WORKS) GTEST_SKIP() << "address-space limits do not work under sanitizers";
    static const std::uint64_t one = 1;
    auto r = run_in_child(
        [] {
            double out = -7.0;
            std::int32_t s = vorn_text_jaccard(&one, std::size_t{1} << 27, &one, 1, &out);
            // Reaching this line is the failure the parent will see.
            std::printf("returned %d %f\n", s, out);
        },
        ADDRESS_LIMIT);
    expect_abort_with(r, "memory allocation of 1073741824 bytes failed\n");
}

TEST(Fatal, JaccardUncomputableSizeIsCapacityOverflow) {
    static const std::uint64_t one = 1;
    auto r = run_in_child([] {
        double out = -7.0;
        (void)vorn_text_jaccard(&one, 1, &one, SIZE_MAX / 4, &out);
        std::printf("returned %f\n", out);
    });
    expect_abort_with(r, "capacity overflow\n");
}

}  // namespace
