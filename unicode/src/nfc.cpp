// NFC with the Unicode 15.1.0 normalisation data: the quick check over the
// whole text, and the full path (decompose, order, compose) over each
// segment that fails it, through the index derived from the "UCD1" block
// (index.h), never searching the block itself.
#include "vorn/unicode/nfc.h"

#include "index.h"
#include "plain_blocks.h"
#include "segment.h"
#include "vorn/core/ascii.h"
#include "vorn/core/fatal.h"
#include "vorn/core/utf8.h"

namespace vorn::unicode {
namespace {

namespace utf8 = core::utf8;

// UTF-8 lead bytes below 0xCC start code points below U+0300: plain
// starters all.
constexpr std::uint8_t FIRST_CHECKED_LEAD = 0xCC;

using segment::plain;

// The first code point at or after p that is not a plain starter, or the
// first code point boundary at or after `limit` (which is at most the end).
const std::uint8_t* skip_plain(const std::uint8_t* p, const std::uint8_t* limit) noexcept {
    while (p < limit) {
#if !defined(VORN_PORTABLE)
        // ASCII and two-byte forms sixteen bytes at a time; the loop below
        // takes the code point where a block stops, and the rest.
        if (limit - p > 16 && p[0] < 0xE0 && p[1] < 0xE0) {
            p = plain_blocks::skip(p, limit);
            if (p == limit) break;
        }
#endif
        const std::uint8_t b = *p;
        if (b < 0x80) {
            // A run of ASCII in bulk, a lone space between letters byte by byte.
            if (limit - p >= 16 && p[1] < 0x80) {
                p = core::ascii::skip_ascii(p, limit);
            } else {
                ++p;
            }
        } else if (b < FIRST_CHECKED_LEAD) {
            p += 2;
        } else if (b < 0xE0) {
            if (!index::PLAIN_STARTERS.two_byte(p)) return p;
            p += 2;
        } else if (b < 0xF0) {
            if (!index::PLAIN_STARTERS.three_byte(p)) return p;
            p += 3;
        } else {
            const std::uint8_t* q = p;
            if (!plain(utf8::next(q))) return p;
            p = q;
        }
    }
    return p;
}

// The quick check from p on, where `prev` is the class of the code point
// before p (0 after a plain starter, and at the start). Returns the first
// code point that fails it (with `failed` set), or the first code point
// boundary at or after `limit`.
const std::uint8_t* check(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t& prev, bool& failed) noexcept {
    for (;;) {
        const std::uint8_t* q = skip_plain(p, limit);
        if (q != p) prev = 0;
        p = q;
        if (p >= limit) {
            failed = false;
            return p;
        }
        const std::uint8_t* at = p;
        const std::uint32_t e = index::entry(utf8::next(p));
        const std::uint8_t klass = index::class_of_entry(e);
        if (index::flag_of_entry(e) != 0 || (klass != 0 && klass < prev)) {
            failed = true;
            return at;
        }
        prev = klass;
    }
}

// Whether the valid UTF-8 [p, end) is exactly the code points cps[0, n).
bool same(const std::uint8_t* p, const std::uint8_t* end, const std::uint32_t* cps, std::size_t n) noexcept {
    std::size_t k = 0;
    while (p < end) {
        if (k == n || utf8::next(p) != cps[k]) return false;
        ++k;
    }
    return k == n;
}

// The start of the plain starter at or before the code point at `at`, not
// before `floor` (which begins a segment); floor when there is none.
const std::uint8_t* segment_start(const std::uint8_t* floor, const std::uint8_t* at) noexcept {
    while (at > floor) {
        const std::uint8_t* q = at;
        const std::uint32_t cp = utf8::prev(floor, q);
        at = q;
        if (plain(cp)) break;
    }
    return at;
}

class ToBytes final : public NfcPieces {
public:
    explicit ToBytes(core::Bytes& out) noexcept : out_(out) {}
    void kept(const std::uint8_t* text, std::size_t len) noexcept override { out_.extend(text, len); }
    void changed(const std::uint32_t* cps, std::size_t n) noexcept override { append_utf8(out_, cps, n); }

private:
    core::Bytes& out_;
};

}  // namespace

void nfc_pieces(const std::uint8_t* text, std::size_t len, NfcPieces& pieces) noexcept {
    const std::uint8_t* const end = text + len;
    const std::uint8_t* stretch = text;  // the kept stretch not handed over yet begins here
    const std::uint8_t* p = text;
    std::uint8_t prev = 0;
    core::Vec<std::uint32_t> segment;
    for (;;) {
        const std::uint8_t* limit = end - p > static_cast<std::ptrdiff_t>(KEPT_PIECE) ? p + KEPT_PIECE : end;
        bool failed;
        p = check(p, limit, prev, failed);
        if (!failed) {
            if (p >= end) break;
            // Cut before the plain starter just passed (prev is 0 after one
            // and only after one).
            if (prev == 0 && static_cast<std::size_t>(p - stretch) >= KEPT_PIECE) {
                const std::uint8_t* cut = utf8::start_of_last(p);
                pieces.kept(stretch, static_cast<std::size_t>(cut - stretch));
                stretch = cut;
            }
            continue;
        }
        // The segment around the failing code point takes the full path;
        // nothing after it depends on what came before.
        const std::uint8_t* first = segment_start(stretch, p);
        const std::uint8_t* after = segment::end_after(p, end);
        const std::size_t n = segment::normalise(first, after, segment);
        if (!same(first, after, segment.data(), n)) {
            if (first != stretch) pieces.kept(stretch, static_cast<std::size_t>(first - stretch));
            pieces.changed(segment.data(), n);
            stretch = after;
        }
        p = after;
        prev = 0;
    }
    if (stretch != end) pieces.kept(stretch, static_cast<std::size_t>(end - stretch));
}

bool quick_check_passes(const std::uint8_t* text, std::size_t len) noexcept {
    std::uint8_t prev = 0;
    bool failed;
    check(text, text + len, prev, failed);
    return !failed;
}

void append_utf8(core::Bytes& out, const std::uint32_t* cps, std::size_t n) noexcept {
    std::uint8_t* p = out.extend_uninit(core::checked_mul(n, 4));
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t cp = cps[k];
        if ((cp - 0xD800 < 0x800) | (cp > 0x10FFFF)) core::fatal("the UCD never composes to a surrogate");
        p += utf8::encode(cp, p);
    }
    out.truncate(static_cast<std::size_t>(p - out.data()));
}

core::Bytes nfc(const std::uint8_t* text, std::size_t len) noexcept {
    if (len == 0) return {};
    auto out = core::Bytes::with_capacity(len);
    ToBytes to_bytes(out);
    nfc_pieces(text, len, to_bytes);
    return out;
}

}  // namespace vorn::unicode
