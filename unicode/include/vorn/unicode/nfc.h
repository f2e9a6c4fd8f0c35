// Unicode Normalization Form C with the Unicode 15.1.0 data of the "UCD1"
// block (vorn/unicode/ucd1.h). Text is valid UTF-8 by contract: nothing here
// checks it again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/core/alloc.h"

namespace vorn::unicode {

// The NFC form of the text. Empty text: empty result, nothing allocated.
core::Bytes nfc(const std::uint8_t* text, std::size_t len) noexcept;

// The quick check of nfc: true when every code point has quick-check Yes and
// the non-starters stand in canonical order, so the text is its own NFC.
bool quick_check_passes(const std::uint8_t* text, std::size_t len) noexcept;

// Whether `cp` is a starter with quick-check Yes: NFC never composes it with
// what comes before it, and moves nothing across it.
bool is_plain_starter(std::uint32_t cp) noexcept;

// UTF-8 of a code point sequence, the last step of nfc, in a buffer of
// exactly its length. A value that is not a Unicode scalar value is fatal
// ("the UCD never composes to a surrogate").
core::Bytes encode_utf8(const std::uint32_t* cps, std::size_t n) noexcept;

}  // namespace vorn::unicode
