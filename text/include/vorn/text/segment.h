// segment: a text transform for scripts written without spaces between
// words (Chinese, Japanese, Thai, Lao, Khmer, Myanmar, Tibetan and the
// others of vorn/unicode/spacing.h). Words are what white space separates,
// so such a text has a few long words, a phrase or a sentence each, and few
// shingles. segment puts one U+0020 between two adjacent characters where
// at least one is of such a script, so that each of its characters becomes
// a word and its shingles character trigrams. The fingerprint of the result
// is an ordinary canonical stream: a segmented fingerprint compares with any
// other segmented one.
//
// The rule, on code points of valid UTF-8, each of the class spacing_of
// gives it:
// - a character keeps with it what attaches to it (combining marks,
//   variation selectors, ZWJ, ZWNJ, emoji modifiers: ATTACHES): no space is
//   ever inserted before one of those, so NFC composes as before;
// - no space is inserted after a character that joins the next one (ZWJ,
//   ZWNJ, WORD JOINER, a virama that stacks the next consonant, a prepended
//   concatenation mark: JOINS_NEXT), nor after a character followed by such
//   marks;
// - none next to white space, at the start or at the end: spaces are never
//   doubled, and the words of spaced text stay as they are;
// - otherwise a space goes between two characters (each with what attaches
//   to it) where at least one is UNSPACED.
// Nothing else changes: removing the inserted spaces gives the text back,
// segmenting a segmented text changes nothing, and segmenting a text in NFC
// or in NFD gives texts of one NFC form.
//
// The transform is fixed, as the format is: the same text gives the same
// bytes in every version of the library whose SEGMENT_VERSION is the same.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/core/alloc.h"

namespace vorn::text {

// The version of the transform and of its data (Unicode 17.0.0 Script,
// Script_Extensions, General_Category, Grapheme_Cluster_Break,
// Indic_Conjunct_Break, Join_Control and White_Space).
inline constexpr std::uint32_t SEGMENT_VERSION = 1;

// Appends the segmented form of valid UTF-8 text to `out` and returns true;
// or returns false, leaving `out` as it is, when the segmented form is the
// text itself, as for every text without a character of a script written
// without spaces (found at about the speed of reading the text).
bool segment(const std::uint8_t* text, std::size_t len, core::Bytes& out) noexcept;

}  // namespace vorn::text
