// vorn_text_jaccard on arbitrary signatures, lengths and null pointers,
// against a direct count of agreeing positions.
//
// Input: one byte of flags, one byte each for the two lengths (in words),
// then the words. In the compact encoding one byte makes a word whose low
// 32 bits come from the low nibble and whose high bits from the high nibble,
// so equal low halves with different high halves are common; otherwise eight
// bytes make a word.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "vorn_text.h"

namespace {

enum : std::uint8_t {
    A_NULL = 1,       // a is a null pointer (with whatever length)
    B_NULL = 2,       // b is a null pointer
    OUT_NULL = 4,     // out is a null pointer
    SAME_ARRAY = 8,   // b is the same array as a (b_len <= a_len)
    WILD_EMPTY = 16,  // an empty signature gets an unreadable address
    RAW_WORDS = 32,   // eight input bytes per word
};

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::uint64_t word(bool raw) {
        if (!raw) {
            const std::uint64_t b = byte();
            return (b >> 4) << 60 | ((b >> 4) & 1) << 32 | (b & 0x0F);
        }
        std::uint64_t w = 0;
        for (int k = 0; k < 8; ++k) w = w << 8 | byte();
        return w;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t flags = in.byte();
    const std::size_t a_len = in.byte();
    std::size_t b_len = in.byte();
    const bool raw = (flags & RAW_WORDS) != 0;
    const bool same = (flags & SAME_ARRAY) != 0 && (flags & (A_NULL | B_NULL)) == 0;
    if (same && b_len > a_len) b_len = a_len;

    // Exactly sized heap arrays: AddressSanitizer sees any read past a length.
    std::vector<std::uint64_t> a(a_len), b(b_len);
    for (auto& w : a) w = in.word(raw);
    for (auto& w : b) w = in.word(raw);
    const std::vector<std::uint64_t> a_before = a, b_before = b;

    const auto* wild = reinterpret_cast<const std::uint64_t*>(std::uintptr_t{8});
    auto pick = [&](std::vector<std::uint64_t>& v, bool null) -> const std::uint64_t* {
        if (null) return nullptr;
        if (v.empty()) return (flags & WILD_EMPTY) ? wild : nullptr;
        return v.data();
    };
    const std::uint64_t* pa = pick(a, flags & A_NULL);
    const std::uint64_t* pb = same ? pa : pick(b, flags & B_NULL);
    const std::vector<std::uint64_t>& bb = same ? a : b;

    double result = -3.5;
    const std::int32_t status = vorn_text_jaccard(pa, a_len, pb, b_len, (flags & OUT_NULL) ? nullptr : &result);

    const bool argument_error = (flags & OUT_NULL) || (pa == nullptr && a_len != 0) || (pb == nullptr && b_len != 0);
    REQUIRE(a == a_before && b == b_before);
    if (argument_error) {
        REQUIRE(status == VORN_TEXT_ERR_ARGUMENT);
        REQUIRE(result == -3.5);
        return 0;
    }
    REQUIRE(status == VORN_TEXT_OK);
    const std::size_t n = a_len < b_len ? a_len : b_len;
    if (n == 0) {
        REQUIRE(result == 1.0);
        return 0;
    }
    std::size_t agree = 0;
    for (std::size_t i = 0; i < n; ++i) agree += a[i] == bb[i];
    REQUIRE(result == static_cast<double>(agree) / static_cast<double>(n));
    REQUIRE(result >= 0.0 && result <= 1.0);
    return 0;
}
