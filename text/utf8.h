// Strict UTF-8 validation: the well-formed byte sequences of the Unicode
// Standard (no overlong forms, surrogates, values above U+10FFFF, stray or
// missing continuation bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn_text {

bool is_valid_utf8(const std::uint8_t* text, std::size_t len) noexcept;

}  // namespace vorn_text
