// Canonical text: NFC, then full lowercase, then trailing white space
// removed and one line feed appended.
//
// The trailing white space is removed from the text first, not from the
// lowercased result: white space is a starter that neither composes nor
// lowercases into anything else, no other code point normalises or
// lowercases into white space, and to Final_Sigma white space is the same
// as the end of the text (neither cased nor case-ignorable). The results are
// the same (the tests hold the data to all of this), and the length of an
// ASCII text's canonical text is known before any byte is written.
#include "spaces.h"
#include "vorn/core/utf8.h"
#include "vorn/text/text.h"

namespace vorn::text {

namespace utf8 = core::utf8;

bool is_white_space(std::uint32_t cp) noexcept {
    if (cp < 0x80) return spaces::is_ascii_space(static_cast<std::uint8_t>(cp));
    switch (cp) {
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::size_t without_trailing_space(const std::uint8_t* text, std::size_t len) noexcept {
    // From the end: the cost is the trailing white space, not the text.
    const std::uint8_t* keep = text + len;
    while (keep != text) {
        const std::uint8_t* q = keep;
        if (!is_white_space(utf8::prev(text, q))) break;
        keep = q;
    }
    return static_cast<std::size_t>(keep - text);
}

bool append_canonical(core::Bytes& out, const std::uint8_t* text, std::size_t len,
                      core::Vec<unicode::Unsettled>& unsettled) noexcept {
    const bool stable = unicode::append_lowercase_nfc(out, text, len, unsettled);
    out.push('\n');
    return stable;
}

core::Bytes canonicalize(const std::uint8_t* text, std::size_t len) noexcept {
    len = without_trailing_space(text, len);
    auto out = core::Bytes::with_capacity(core::checked_add(len, 1));
    core::Vec<unicode::Unsettled> unsettled;
    append_canonical(out, text, len, unsettled);
    return out;
}

}  // namespace vorn::text
