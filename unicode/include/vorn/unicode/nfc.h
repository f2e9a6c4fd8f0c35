// Unicode Normalization Form C with the Unicode 15.1.0 data of the "UCD1"
// block (vorn/unicode/ucd1.h). Text is valid UTF-8 by contract: nothing here
// checks it again.
//
// NFC works segment by segment: a segment begins at a plain starter (a code
// point of class 0 with quick-check Yes, which NFC never composes with what
// comes before it and moves nothing across) and runs to the next one. The
// quick check finds the segments NFC may change; only those take the full
// path (decompose, order, compose), each on its own.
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

// Receives the NFC form of a text from nfc_pieces, in order.
class NfcPieces {
public:
    // A stretch of the text that NFC leaves as it is.
    virtual void kept(const std::uint8_t* text, std::size_t len) noexcept = 0;
    // The NFC form of a segment that NFC changes, as code points.
    virtual void changed(const std::uint32_t* cps, std::size_t n) noexcept = 0;

protected:
    ~NfcPieces() = default;
};

// Hands the NFC form of the text to `pieces`. A kept stretch is cut, before
// a plain starter, once it is KEPT_PIECE bytes long (so that whoever reads
// it reads it while it is in cache) or longer where there is no plain
// starter to cut before. A segment whose full path gives it back as it was
// is part of a kept stretch.
void nfc_pieces(const std::uint8_t* text, std::size_t len, NfcPieces& pieces) noexcept;

inline constexpr std::size_t KEPT_PIECE = 16 << 10;

// Appends the UTF-8 of a code point sequence. A value that is not a Unicode
// scalar value is fatal ("the UCD never composes to a surrogate").
void append_utf8(core::Bytes& out, const std::uint32_t* cps, std::size_t n) noexcept;

}  // namespace vorn::unicode
