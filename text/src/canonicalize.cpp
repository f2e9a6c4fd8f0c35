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
#include "vorn/core/ascii.h"
#include "vorn/core/utf8.h"
#include "vorn/text/text.h"
#include "vorn/unicode/case.h"
#include "vorn/unicode/nfc.h"

namespace vorn::text {
namespace {

namespace utf8 = core::utf8;

constexpr std::uint32_t CAPITAL_SIGMA = 0x03A3;
constexpr std::uint32_t SMALL_SIGMA = 0x03C3;
constexpr std::uint32_t SMALL_FINAL_SIGMA = 0x03C2;

bool is_ascii_upper(std::uint8_t b) noexcept { return b >= 'A' && b <= 'Z'; }

// Final_Sigma, tested on the text around the sigma at [sigma, after): a cased
// letter before it and none after it, case-ignorable code points skipped.
bool is_final_sigma(const std::uint8_t* begin, const std::uint8_t* sigma, const std::uint8_t* after,
                    const std::uint8_t* end) noexcept {
    const std::uint8_t* q = sigma;
    for (;;) {
        if (q == begin) return false;
        std::uint32_t cp = utf8::prev(begin, q);
        if (unicode::is_case_ignorable(cp)) continue;
        if (!unicode::is_cased(cp)) return false;
        break;
    }
    q = after;
    while (q < end) {
        std::uint32_t cp = utf8::next(q);
        if (unicode::is_case_ignorable(cp)) continue;
        return !unicode::is_cased(cp);
    }
    return true;
}

// Lowercases the valid UTF-8 [p, end) of the NFC text that starts at `begin`
// (Final_Sigma looks back to it), code point by code point, onto `out`.
//
// Returns whether the result is sure to be NFC still. Nothing normalises
// after lowercasing, and where lowercasing changed a code point NFC may find
// something to do: 'H' U+0331 has no composite, 'h' U+0331 has U+1E96. A
// starter with quick-check Yes never composes with what comes before it and
// nothing is reordered across it; so where every code point that lowercasing
// wrote in place of another is such a starter, and so is the code point
// after it, the result is NFC as its input was. Lowercase mappings are
// their own lowercase, so such a canonical text is its own canonical text.
bool lowercase_into(core::Bytes& out, const std::uint8_t* begin, const std::uint8_t* p,
                    const std::uint8_t* end) noexcept {
    // Room for the rest of the text at its present length plus one code
    // point's lowercase (at most two code points of four bytes); taken again
    // in the rare case that lowercasing has lengthened the text.
    constexpr std::size_t SLACK = 8;
    std::uint8_t* dst = nullptr;
    std::uint8_t* limit = nullptr;
    auto make_room = [&] {
        if (dst != nullptr) out.truncate(static_cast<std::size_t>(dst - out.data()));
        std::size_t room = static_cast<std::size_t>(end - p) + SLACK;
        out.reserve_exact(room);
        dst = out.extend_uninit(room);
        limit = dst + room;
    };
    make_room();
    bool stable = true;
    // Whether the code point before p was changed by lowercasing.
    bool changed = p != begin && is_ascii_upper(p[-1]);
    while (p < end) {
        if (static_cast<std::size_t>(limit - dst) < static_cast<std::size_t>(end - p) + SLACK) make_room();
        if (*p < 0x80) {
            std::size_t n = core::ascii::lower(p, static_cast<std::size_t>(end - p), dst);
            changed = is_ascii_upper(p[n - 1]);
            p += n;
            dst += n;
            continue;
        }
        const std::uint8_t* at = p;
        std::uint32_t cp = utf8::next(p);
        if (changed && !unicode::is_plain_starter(cp)) stable = false;
        unicode::Lower lower;
        if (cp == CAPITAL_SIGMA) {
            lower = {{is_final_sigma(begin, at, p, end) ? SMALL_FINAL_SIGMA : SMALL_SIGMA, 0}, 1};
        } else {
            lower = unicode::lowercase(cp);
        }
        dst += utf8::encode(lower.cps[0], dst);
        changed = lower.len == 2 || lower.cps[0] != cp;
        if (!changed) continue;
        if (!unicode::is_plain_starter(lower.cps[0])) stable = false;
        if (lower.len == 2) {
            dst += utf8::encode(lower.cps[1], dst);
            if (!unicode::is_plain_starter(lower.cps[1])) stable = false;
        }
    }
    out.truncate(static_cast<std::size_t>(dst - out.data()));
    return stable;
}

}  // namespace

bool is_white_space(std::uint32_t cp) noexcept {
    if (cp < 0x80) return spaces::is_ascii_space(static_cast<std::uint8_t>(cp));
    switch (cp) {
        case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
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

bool append_canonical(core::Bytes& out, const std::uint8_t* text, std::size_t len) noexcept {
    // An ASCII prefix is its own NFC: lowercase it straight into the result.
    const std::size_t start = out.size();
    std::size_t ascii = core::ascii::lower(text, len, out.extend_uninit(len));
    out.truncate(start + ascii);
    bool stable = true;
    if (ascii != len) {
        // Before the first non-ASCII code point the quick check's previous
        // class is 0, so checking the rest decides for the whole text; a text
        // that passes is its own NFC and needs no normalised copy.
        if (unicode::quick_check_passes(text + ascii, len - ascii)) {
            stable = lowercase_into(out, text, text + ascii, text + len);
        } else {
            out.truncate(start);
            core::Bytes normalised = unicode::nfc(text, len);
            const std::uint8_t* n = normalised.data();
            stable = lowercase_into(out, n, n, n + normalised.size());
        }
    }
    out.push('\n');
    return stable;
}

core::Bytes canonicalize(const std::uint8_t* text, std::size_t len) noexcept {
    len = without_trailing_space(text, len);
    auto out = core::Bytes::with_capacity(core::checked_add(len, 1));
    append_canonical(out, text, len);
    return out;
}

}  // namespace vorn::text
