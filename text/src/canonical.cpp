// Canonical text and words.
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

// Lowercases the valid UTF-8 [p, end) of the text that starts at `begin`
// (Final_Sigma looks back to it), code point by code point, onto `out`.
void lowercase_into(core::Bytes& out, const std::uint8_t* begin, const std::uint8_t* p,
                    const std::uint8_t* end) noexcept {
    // Room for the rest of the text at its present length plus one code
    // point's lowercase (at most two code points of four bytes); taken again
    // in the rare case that lowercasing has lengthened the text.
    constexpr std::size_t SLACK = 8;
    std::size_t room = static_cast<std::size_t>(end - p) + SLACK;
    std::uint8_t* dst = out.extend_uninit(room);
    std::uint8_t* limit = dst + room;
    while (p < end) {
        if (static_cast<std::size_t>(limit - dst) < static_cast<std::size_t>(end - p) + SLACK) {
            out.truncate(static_cast<std::size_t>(dst - out.data()));
            room = static_cast<std::size_t>(end - p) + SLACK;
            dst = out.extend_uninit(room);
            limit = dst + room;
        }
        if (*p < 0x80) {
            std::size_t n = core::ascii::lower(p, static_cast<std::size_t>(end - p), dst);
            p += n;
            dst += n;
            continue;
        }
        const std::uint8_t* at = p;
        std::uint32_t cp = utf8::next(p);
        if (cp == CAPITAL_SIGMA) {
            dst += utf8::encode(is_final_sigma(begin, at, p, end) ? SMALL_FINAL_SIGMA : SMALL_SIGMA, dst);
            continue;
        }
        unicode::Lower lower = unicode::lowercase(cp);
        dst += utf8::encode(lower.cps[0], dst);
        if (lower.len == 2) dst += utf8::encode(lower.cps[1], dst);
    }
    out.truncate(static_cast<std::size_t>(dst - out.data()));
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

bool WordSplitter::next_slow(Word& word) noexcept {
    for (;;) {
        if (p_ >= block_end_) {
            if (p_ == end_) return false;
            block_ = p_;
            ascii_block_ = end_ - p_ >= 64 && spaces::ascii_spaces64(p_, spaces_);
            if (ascii_block_) {
                block_end_ = p_ + 64;
                // A block starts at the text's start, at white space or just
                // after white space: a word starts where a letter follows
                // white space or the block's first byte.
                starts_ = ~spaces_ & ((spaces_ << 1) | 1);
            } else {
                block_end_ = p_ + (end_ - p_ < 64 ? end_ - p_ : 64);
            }
        }
        if (!ascii_block_) {
            // Code point by code point; the white space that ends the word
            // is skipped by the next call.
            const std::uint8_t* start = spaces::skip_space(p_, end_);
            if (start == end_) {
                p_ = end_;
                return false;
            }
            p_ = spaces::word_end(start, end_);
            word = {start, static_cast<std::size_t>(p_ - start)};
            return true;
        }
        if (starts_ == 0) {  // no more words start in this block
            if (p_ < block_end_) p_ = block_end_;
            continue;
        }
        const auto start = static_cast<unsigned>(__builtin_ctzll(starts_));
        starts_ &= starts_ - 1;
        const std::uint64_t after = spaces_ >> start;
        if (after != 0) {
            p_ = block_ + start + static_cast<unsigned>(__builtin_ctzll(after));
        } else {
            p_ = spaces::word_end(block_end_, end_);  // the word goes on past the block
        }
        word = {block_ + start, static_cast<std::size_t>(p_ - (block_ + start))};
        return true;
    }
}

core::Bytes canonicalize(const std::uint8_t* text, std::size_t len) noexcept {
    // One buffer: room for the text and the final line feed, which is all a
    // text needs unless lowercasing or normalisation lengthens it.
    auto out = core::Bytes::with_capacity(core::checked_add(len, 1));
    // An ASCII prefix is its own NFC: lowercase it straight into the result.
    std::size_t ascii = core::ascii::lower(text, len, out.extend_uninit(len));
    out.truncate(ascii);
    if (ascii != len) {
        // Before the first non-ASCII code point the quick check's previous
        // class is 0, so checking the rest decides for the whole text; a text
        // that passes is its own NFC and needs no normalised copy.
        if (unicode::quick_check_passes(text + ascii, len - ascii)) {
            lowercase_into(out, text, text + ascii, text + len);
        } else {
            out.clear();
            core::Bytes normalised = unicode::nfc(text, len);
            const std::uint8_t* n = normalised.data();
            lowercase_into(out, n, n, n + normalised.size());
        }
    }
    // Trim from the end: the cost is the trailing white space, not the text.
    const std::uint8_t* begin = out.data();
    const std::uint8_t* keep = begin + out.size();
    while (keep != begin) {
        const std::uint8_t* q = keep;
        if (!is_white_space(utf8::prev(begin, q))) break;
        keep = q;
    }
    out.truncate(static_cast<std::size_t>(keep - begin));
    out.push('\n');
    return out;
}

}  // namespace vorn::text
