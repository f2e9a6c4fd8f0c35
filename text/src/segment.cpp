// segment: one pass over the code points, remembering of the cluster before
// each (a base and what attaches to it) whether one is open, whether its
// base is UNSPACED and whether it joins what follows. Nothing is written
// until the first space is inserted, so a text that stays as it is costs no
// copy; and where the cluster before is not UNSPACED, nothing can be
// inserted before the next UNSPACED character, which the quick scan finds
// (every byte from 0xE0 up and the one lower lead byte): the stretch before
// it is skipped, and only its last cluster is looked at again.
#include "vorn/text/segment.h"

#if !defined(VORN_PORTABLE)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vorn/core/utf8.h"
#include "vorn/unicode/spacing.h"

namespace vorn::text {
namespace {

namespace utf8 = core::utf8;
using unicode::ATTACHES;
using unicode::JOINS_NEXT;
using unicode::LOW_UNSPACED_LEAD;
using unicode::SPACE;
using unicode::spacing_of;
using unicode::UNSPACED;

// The first byte at or after p that may start an UNSPACED code point: one
// of 0xE0 or more, or LOW_UNSPACED_LEAD; or end.
const std::uint8_t* next_candidate(const std::uint8_t* p, const std::uint8_t* end) noexcept {
#if !defined(VORN_PORTABLE)
    // A byte minus 0xDF, saturating, is zero exactly below 0xE0.
    const __m128i floor = _mm_set1_epi8(static_cast<char>(0xDF));
    const __m128i low = _mm_set1_epi8(static_cast<char>(LOW_UNSPACED_LEAD));
    const __m128i zero = _mm_setzero_si128();
    auto hits = [&](__m128i v) {
        const unsigned below = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(v, floor), zero)));
        return (below ^ 0xFFFFu) | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, low)));
    };
    while (end - p >= 64) {
        const auto* q = reinterpret_cast<const __m128i*>(p);
        const __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1);
        const __m128i c = _mm_loadu_si128(q + 2), d = _mm_loadu_si128(q + 3);
        const __m128i top = _mm_max_epu8(_mm_max_epu8(a, b), _mm_max_epu8(c, d));
        const __m128i lows = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, low), _mm_cmpeq_epi8(b, low)),
                                          _mm_or_si128(_mm_cmpeq_epi8(c, low), _mm_cmpeq_epi8(d, low)));
        if (hits(top) != 0 || _mm_movemask_epi8(lows) != 0) break;
        p += 64;
    }
    while (end - p >= 16) {
        const unsigned m = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (m != 0) return p + __builtin_ctz(m);
        p += 16;
    }
#endif
    while (p != end && *p < 0xE0 && *p != LOW_UNSPACED_LEAD) ++p;
    return p;
}

// The start of the last code point in [begin, at) that does not attach to
// what precedes it, or begin when every one does (begin < at).
const std::uint8_t* last_unattached(const std::uint8_t* begin, const std::uint8_t* at) noexcept {
    const std::uint8_t* q = at;
    while (q != begin) {
        const std::uint8_t* r = q;
        const std::uint32_t cp = utf8::prev(begin, r);
        q = r;
        if ((spacing_of(cp) & ATTACHES) == 0) break;
    }
    return q;
}

}  // namespace

bool segment(const std::uint8_t* text, std::size_t len, core::Bytes& out) noexcept {
    const std::uint8_t* const end = text + len;
    const std::uint8_t* copied = text;  // out holds the text up to here, once anything is inserted
    std::uint8_t* w = nullptr;          // where the text from `copied` on goes, once anything is inserted
    std::size_t start = 0;              // out's length before
    bool open = false;                  // a cluster precedes (not white space, not the start)
    bool unspaced = false;              // its base is UNSPACED
    bool joins = false;                 // it joins what follows
    const std::uint8_t* p = text;
    const std::uint8_t* scanned = text;  // the quick scan has looked up to here
    // Writes the text from `copied` to `at`: mostly one code point or a few
    // since the last space, copied eight bytes at a time while the text goes
    // on that far.
    auto flush = [&](const std::uint8_t* at) {
        const auto n = static_cast<std::size_t>(at - copied);
        if (n <= 8 && end - copied >= 8) {
            std::memcpy(w, copied, 8);
        } else {
            std::memcpy(w, copied, n);
        }
        w += n;
        copied = at;
    };
    while (p != end) {
        if (unspaced && !joins && w != nullptr) {
            // Runs of three-byte characters written without spaces (Han,
            // kana, Thai and the others of the BMP): each takes a space
            // before it, written with the character, four bytes at once; and
            // so does a three-byte base of another script after them (CJK
            // punctuation), which ends the run.
            flush(p);
            while (end - p >= 4 && (*p & 0xF0) == 0xE0) {
                const std::uint32_t cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
                const std::uint8_t k = spacing_of(cp);
                if (k != UNSPACED && k != 0) break;
                *w = ' ';
                std::memcpy(w + 1, p, 4);
                w += 4;
                p += 3;
                if (k == 0) {
                    unspaced = false;
                    break;
                }
            }
            copied = p;
            if (p == end) break;
        }
        if (!unspaced && p >= scanned) {
            // No space before the next UNSPACED code point can depend on
            // more than the last cluster before it.
            const std::uint8_t* c = next_candidate(p, end);
            if (c == end) break;
            scanned = c;
            if (c != p) {
                const std::uint8_t* b = last_unattached(p, c);
                const std::uint8_t* q = b;
                if (b != p || (spacing_of(utf8::next(q)) & ATTACHES) == 0) {
                    // A base or white space at b: what came before it is
                    // of no script written without spaces, so nothing goes
                    // between them, and after it only b's cluster counts.
                    open = false;
                    joins = false;
                }
                p = b;
            }
        }
        const std::uint8_t* at = p;
        const std::uint8_t k = spacing_of(utf8::next(p));
        if (k & SPACE) {
            open = false;
            unspaced = false;
            continue;
        }
        if (k & ATTACHES) {
            if (!open) {
                open = true;
                unspaced = false;
                joins = false;
            }
            joins = joins || (k & JOINS_NEXT) != 0;
            continue;
        }
        const bool u = (k & UNSPACED) != 0;
        if (open && !joins && (u || unspaced)) {
            if (w == nullptr) {
                // Room for the worst: a space before every code point left,
                // and the eight bytes that a short copy may write past what
                // it copies.
                start = out.size();
                w = out.extend_uninit(core::checked_add(len, static_cast<std::size_t>(end - at) + 8));
            }
            flush(at);
            *w++ = ' ';
        }
        open = true;
        unspaced = u;
        joins = (k & JOINS_NEXT) != 0;
    }
    if (w == nullptr) return false;
    const auto n = static_cast<std::size_t>(end - copied);
    std::memcpy(w, copied, n);
    out.truncate(static_cast<std::size_t>(w + n - out.data()));
    // The room for the worst is given back where it is more than the result.
    if (out.capacity() - out.size() > out.size() - start) out.shrink_to_fit();
    return true;
}

}  // namespace vorn::text
