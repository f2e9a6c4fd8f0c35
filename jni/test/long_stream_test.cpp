// Streams at and beyond the longest Java array. A real one needs a canonical
// text of 2 GiB (minutes and 10 GiB of memory per call), so this program
// defines its own vorn_text_fingerprint and vorn_text_free: the bridge calls
// them through their exported names, and a definition in the executable takes
// precedence over the library's. The stand-in claims the length under test
// for a one-byte buffer, which the bridge must give back untouched.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fake_jni.h"
#include "vorn_text.h"

namespace {

std::size_t claimed_length = 0;
int fingerprint_calls = 0;
std::vector<std::pair<std::uint8_t*, std::size_t>> released;
std::uint8_t* handed_out = nullptr;

}  // namespace

// Default visibility: the tests are built with hidden visibility, and a
// hidden definition would not take the library's place.
#define STAND_IN extern "C" __attribute__((visibility("default")))

STAND_IN std::int32_t vorn_text_fingerprint(const std::uint8_t*, std::size_t, std::uint8_t** out_buf,
                                            std::size_t* out_len) noexcept {
    ++fingerprint_calls;
    handed_out = static_cast<std::uint8_t*>(std::malloc(1));
    *out_buf = handed_out;
    *out_len = claimed_length;
    return VORN_TEXT_OK;
}

STAND_IN void vorn_text_free(std::uint8_t* buf, std::size_t len) noexcept {
    released.emplace_back(buf, len);
    std::free(buf);
}

namespace {

using fake_jni::FakeVm;
using Calls = std::vector<std::string>;

TEST(JniBridgeLongStream, NeverHandsTheVmATruncatedLength) {
    constexpr auto max_array = static_cast<std::size_t>(std::numeric_limits<jsize>::max());
    struct Case {
        std::size_t length;
        bool reaches_new_array;
    };
    // At the limit NewByteArray is asked for exactly that length (and fails
    // here, as a VM without 2 GiB to spare would); beyond it, never.
    const Case cases[] = {
        {max_array, true},
        {max_array + 1, false},
        {std::size_t{1} << 32, false},  // would truncate to 0
        {std::numeric_limits<std::size_t>::max(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length));
        FakeVm fake;
        fake.new_array_fails = true;
        claimed_length = c.length;
        fingerprint_calls = 0;
        released.clear();
        jintArray status = fake.ints({99, 99});

        jbyteArray result =
            Java_hash_vorn_text_VornText_fingerprintNative(&fake.env, nullptr, fake.bytes({'a'}), status);

        ASSERT_EQ(fingerprint_calls, 1) << "the bridge must call vorn_text_fingerprint by its exported name";
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(FakeVm::values<jint>(status), (std::vector<jint>{-2, 99}));
        EXPECT_EQ(fake.faults, Calls{});
        EXPECT_EQ(fake.new_array_lengths,
                  c.reaches_new_array ? std::vector<jsize>{std::numeric_limits<jsize>::max()} : std::vector<jsize>{});
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].first, handed_out);
        EXPECT_EQ(released[0].second, c.length);
    }
}

}  // namespace
