// Canonical text and words.
#include "text/case/case_data.h"
#include "text/utf8_decode.h"
#include "text/text.h"
#include "unicode/vorn_unicode.h"

namespace vorn_text {
namespace {

namespace case_data = vorn_text::case_data;

constexpr std::uint32_t CAPITAL_SIGMA = 0x03A3;
constexpr std::uint32_t SMALL_SIGMA = 0x03C3;
constexpr std::uint32_t SMALL_FINAL_SIGMA = 0x03C2;

bool is_ascii_white_space(std::uint8_t b) noexcept { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// Final_Sigma, tested on the text around the sigma at [sigma, after): a cased
// letter before it and none after it, case-ignorable code points skipped.
bool is_final_sigma(const std::uint8_t* begin, const std::uint8_t* sigma, const std::uint8_t* after,
                    const std::uint8_t* end) noexcept {
    const std::uint8_t* q = sigma;
    for (;;) {
        if (q == begin) return false;
        std::uint32_t cp = utf8::prev(begin, q);
        if (case_data::is_case_ignorable(cp)) continue;
        if (!case_data::is_cased(cp)) return false;
        break;
    }
    q = after;
    while (q < end) {
        std::uint32_t cp = utf8::next(q);
        if (case_data::is_case_ignorable(cp)) continue;
        return !case_data::is_cased(cp);
    }
    return true;
}

void push_code_point(vorn_core::Bytes& out, std::uint32_t cp) noexcept {
    std::uint8_t* dst = out.extend_uninit(4);
    std::size_t n = utf8::encode(cp, dst);
    out.truncate(out.size() - (4 - n));
}

// Full lowercase of valid UTF-8, code point by code point, into a new string.
vorn_core::Bytes lowercase(const std::uint8_t* text, std::size_t len) noexcept {
    auto out = vorn_core::Bytes::with_capacity(len);
    const std::uint8_t* p = text;
    const std::uint8_t* end = text + len;
    while (p < end) {
        if (*p < 0x80) {
            const std::uint8_t* run = p;
            while (p < end && *p < 0x80) ++p;
            std::uint8_t* dst = out.extend_uninit(static_cast<std::size_t>(p - run));
            for (; run < p; ++run, ++dst) {
                std::uint8_t b = *run;
                *dst = static_cast<std::uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            }
            continue;
        }
        const std::uint8_t* at = p;
        std::uint32_t cp = utf8::next(p);
        if (cp == CAPITAL_SIGMA) {
            push_code_point(out, is_final_sigma(text, at, p, end) ? SMALL_FINAL_SIGMA : SMALL_SIGMA);
            continue;
        }
        case_data::Lower lower = case_data::lowercase(cp);
        for (std::uint8_t i = 0; i < lower.len; ++i) push_code_point(out, lower.cps[i]);
    }
    return out;
}

}  // namespace

bool is_white_space(std::uint32_t cp) noexcept {
    if (cp < 0x80) return is_ascii_white_space(static_cast<std::uint8_t>(cp));
    switch (cp) {
        case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool WordSplitter::next(Word& word) noexcept {
    // Skip white space, then take the run of everything else.
    const std::uint8_t* start = nullptr;
    while (p_ < end_) {
        const std::uint8_t* at = p_;
        bool space;
        if (*p_ < 0x80) {
            space = is_ascii_white_space(*p_);
            ++p_;
        } else {
            space = is_white_space(utf8::next(p_));
        }
        if (space) {
            if (start != nullptr) {
                word = {start, static_cast<std::size_t>(at - start)};
                return true;
            }
        } else if (start == nullptr) {
            start = at;
        }
    }
    if (start == nullptr) return false;
    word = {start, static_cast<std::size_t>(end_ - start)};
    return true;
}

vorn_core::Bytes canonicalize(const std::uint8_t* text, std::size_t len) noexcept {
    vorn_core::Bytes lower;
    {
        vorn_core::Bytes normalised = vorn_unicode::nfc(text, len);
        lower = lowercase(normalised.data(), normalised.size());
    }
    // Trim from the end: the cost is the trailing white space, not the text.
    const std::uint8_t* begin = lower.data();
    const std::uint8_t* keep = begin + lower.size();
    while (keep != begin) {
        const std::uint8_t* q = keep;
        if (!is_white_space(utf8::prev(begin, q))) break;
        keep = q;
    }
    auto out = vorn_core::Bytes::with_capacity(vorn_core::checked_add(lower.size(), 1));
    out.extend(begin, static_cast<std::size_t>(keep - begin));
    out.push('\n');
    return out;
}

}  // namespace vorn_text
