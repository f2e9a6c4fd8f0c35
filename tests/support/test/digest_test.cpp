#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/testing/sha256.h"

namespace {

using vorn::digest::error::Error;
namespace sha256 = vorn::digest::sha256;

std::string hex(const sha256::Digest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string digest_of(const std::vector<std::uint8_t>& data) {
    auto r = sha256::sha256(data.data(), data.size());
    EXPECT_TRUE(r.ok);
    return hex(r.digest);
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Sha256, Fips180Examples) {
    EXPECT_EQ(digest_of(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_of(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digest_of(std::vector<std::uint8_t>(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the padding boundaries: up to 55 bytes left need one tail
// block, 56 to 63 need two, a multiple of 64 ends with a padding-only block.
TEST(Sha256, LengthsAroundPaddingBoundaries) {
    const struct {
        std::size_t len;
        const char* digest;
    } cases[] = {
        {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {1, "084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5"},
        {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {127, "a8d23e75d936f303d248888d9b165ee543f4cbafcad3c9dd2a79bd84faa11d07"},
        {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
        {1000, "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> data(c.len);
        for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        EXPECT_EQ(digest_of(data), c.digest) << "length " << c.len;
    }
}

TEST(Sha256, LengthLimitIsCheckedWithoutReading) {
    // An address that faults if touched: the check must look at the length alone.
    const auto* poison = reinterpret_cast<const std::uint8_t*>(16);
    auto r = sha256::sha256(poison, 2305843009213693881ull);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.kind, Error::Kind::TooLarge);
    EXPECT_EQ(r.error.what, "sha256 input");
    EXPECT_EQ(r.error.limit, 18446744073709551615ull);
    auto r2 = sha256::sha256(poison, SIZE_MAX);
    EXPECT_FALSE(r2.ok);
    EXPECT_EQ(sha256::MAX_INPUT_BYTES, 2305843009213693880ull);
}

std::string render(const Error& e) {
    vorn::core::Bytes out;
    vorn::digest::error::debug(e, out);
    return std::string(vorn::core::as_view(out));
}

TEST(DigestError, DebugRendering) {
    EXPECT_EQ(render(sha256::sha256(nullptr, SIZE_MAX).error),
              "TooLarge { what: \"sha256 input\", limit: 18446744073709551615 }");
    EXPECT_EQ(render(Error::truncated("header", 24, 3)), "Truncated { what: \"header\", needed: 24, found: 3 }");
    EXPECT_EQ(render(Error::invalid_magic("block")), "InvalidMagic { what: \"block\" }");
    EXPECT_EQ(render(Error::bad_value("flag")), "BadValue(\"flag\")");
    EXPECT_EQ(render(Error::unsupported("version")), "Unsupported(\"version\")");
    EXPECT_EQ(render(Error::truncated("", 0, 0)), "Truncated { what: \"\", needed: 0, found: 0 }");
}

TEST(DigestError, DiscriminantsInDeclarationOrder) {
    EXPECT_EQ(static_cast<int>(Error::Kind::Truncated), 0);
    EXPECT_EQ(static_cast<int>(Error::Kind::InvalidMagic), 1);
    EXPECT_EQ(static_cast<int>(Error::Kind::BadValue), 2);
    EXPECT_EQ(static_cast<int>(Error::Kind::Unsupported), 3);
    EXPECT_EQ(static_cast<int>(Error::Kind::TooLarge), 4);
}

}  // namespace
