// The digest module's error enumeration and its debug rendering.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn/core/alloc.h"

namespace vorn::digest::error {

// Plain data that owns no memory: texts refer to string literals.
struct Error {
    enum class Kind : std::uint8_t { Truncated = 0, InvalidMagic = 1, BadValue = 2, Unsupported = 3, TooLarge = 4 };

    Kind kind;
    std::string_view what;     // Truncated, InvalidMagic, TooLarge; the unnamed text of BadValue, Unsupported
    std::uint64_t needed = 0;  // Truncated
    std::uint64_t found = 0;   // Truncated
    std::uint64_t limit = 0;   // TooLarge

    static constexpr Error truncated(std::string_view what, std::uint64_t needed, std::uint64_t found) {
        return {Kind::Truncated, what, needed, found, 0};
    }
    static constexpr Error invalid_magic(std::string_view what) { return {Kind::InvalidMagic, what}; }
    static constexpr Error bad_value(std::string_view text) { return {Kind::BadValue, text}; }
    static constexpr Error unsupported(std::string_view text) { return {Kind::Unsupported, text}; }
    static constexpr Error too_large(std::string_view what, std::uint64_t limit) {
        return {Kind::TooLarge, what, 0, 0, limit};
    }
};

// Appends the debug rendering, e.g. TooLarge { what: "sha256 input", limit: 18446744073709551615 }
// or BadValue("..."). Texts are written between double quotes as they are.
void debug(const Error& e, core::Bytes& out) noexcept;

}  // namespace vorn::digest::error
