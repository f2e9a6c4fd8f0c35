// NFC with the Unicode 15.1.0 normalisation data: the quick check, and for
// text that fails it the full path (decompose, order, compose) over the index
// derived from the "UCD1" block (index.h), never searching the block itself.
#include "vorn/unicode/nfc.h"

#include <algorithm>
#include <cstring>

#include "hangul.h"
#include "index.h"
#include "order.h"
#include "vorn/core/ascii.h"
#include "vorn/core/fatal.h"
#include "vorn/core/utf8.h"

namespace vorn::unicode {
namespace {

using order::class_of;
using order::flag_of;

// UTF-8 lead bytes from 0xCC on start code points from U+0300 on; every
// other byte belongs to a code point below U+0300, which passes the quick
// check with class 0.
constexpr std::uint8_t FIRST_CHECKED_LEAD = 0xCC;

// The lowest code point with a decomposition record.
constexpr std::uint32_t FIRST_DECOMPOSITION = 0x00C0;

// The position of the first byte at or after `i` that is >= FIRST_CHECKED_LEAD,
// or `len`.
inline std::size_t skip_below_checked(const std::uint8_t* text, std::size_t i, std::size_t len) noexcept {
    // Text in scripts above U+0300 comes here with a checked byte next.
    if (i < len && text[i] >= FIRST_CHECKED_LEAD) return i;
    return static_cast<std::size_t>(core::ascii::skip_below(text + i, text + len, FIRST_CHECKED_LEAD) - text);
}

// Bit x is set when no code point from U+x000 to U+xFFF (the three-byte
// forms with lead byte 0xE0 + x) has an index entry: read off the first stage,
// where such stretches all lead to the block of empty entries.
constexpr std::uint16_t quiet_three_byte_leads() {
    static_assert(index::END >= 0x10000);
    for (std::size_t k = 0; k < (std::size_t{1} << index::SHIFT); ++k) {
        if (index::STAGE2[k] != 0) return 0;  // block 0 is not the empty one: nothing is known quiet
    }
    constexpr std::size_t PER_RANGE = 0x1000 >> index::SHIFT;
    std::uint16_t bits = 0;
    for (std::size_t x = 0; x < 16; ++x) {
        bool quiet = true;
        for (std::size_t b = 0; b < PER_RANGE; ++b) quiet = quiet && index::STAGE1[x * PER_RANGE + b] == 0;
        if (quiet) bits = static_cast<std::uint16_t>(bits | 1u << x);
    }
    return bits;
}
constexpr std::uint16_t QUIET_THREE_BYTE_LEADS = quiet_three_byte_leads();

inline bool quiet_three_byte_lead(std::uint8_t b) noexcept {
    return b - 0xE0u < 0x10 && (QUIET_THREE_BYTE_LEADS >> (b & 0xF) & 1) != 0;
}

// Canonical ordering of nfc's decomposed values, a value at a time as each
// is appended: an insertion sort in which a value moves back at most
// SHORT_RUN places. Real text, with a few marks to a run and most of them
// in order already, needs no more. A value that would go further lies in a
// run longer than that; such a run is noted and sorted whole by class once
// it has ended. The sifts move values only past greater classes, so the
// partly sifted run sorts to what the run as it came sorts to.
class RunOrder {
public:
    // Orders v[i], just appended behind v[0, i).
    void appended(std::uint32_t* v, std::size_t i) noexcept {
        std::uint32_t x = v[i];
        std::uint8_t c = class_of(x);
        if (c == 0 || i == 0 || class_of(v[i - 1]) <= c) return;
        std::size_t floor = i > order::SHORT_RUN ? i - order::SHORT_RUN : 0;
        std::size_t j = i;
        do {
            v[j] = v[j - 1];
            --j;
        } while (j > floor && class_of(v[j - 1]) > c);
        v[j] = x;
        if (__builtin_expect(j == floor, 0) && j > 0 && class_of(v[j - 1]) > c) note_long_run(v, i);
    }

    // Sorts the run noted last, which ends at the first starter from
    // long_end_ on or at v[n]: before the values v[0, n) are read in order.
    void finish(std::uint32_t* v, std::size_t n) noexcept {
        if (long_end_ == 0) return;
        std::size_t end = long_end_;
        while (end < n && class_of(v[end]) != 0) ++end;
        order::sort_long_run(v + long_start_, end - long_start_);
        long_end_ = 0;
    }

private:
    // Notes the run of v[i], which v[i - SHORT_RUN - 1, i] are all in. Each
    // value is looked at here once at most, whatever the run's length.
    __attribute__((noinline)) void note_long_run(std::uint32_t* v, std::size_t i) noexcept {
        std::size_t first = i - order::SHORT_RUN - 1;
        while (first > long_end_ && class_of(v[first - 1]) != 0) --first;
        if (long_end_ != 0 && first <= long_end_) {
            long_end_ = i + 1;  // the run noted before goes on
            return;
        }
        finish(v, first);
        long_start_ = first;
        long_end_ = i + 1;
    }

    // The run noted last begins at long_start_ and has no starter before
    // long_end_; long_end_ is 0 when there is none to sort.
    std::size_t long_start_ = 0, long_end_ = 0;
};

// Canonical composition of the annotated v[0, n) (in canonical order), in
// place, into plain code points; returns the composed count. The composed
// sequence is never longer and each value is written at or before the
// position it is read from, so one buffer serves both: a whole text's
// decomposition at four bytes per code point is not touched a second time.
std::size_t compose_in_place(std::uint32_t* v, std::size_t n) noexcept {
    bool have_starter = false;
    std::size_t starter = 0;
    std::size_t out = 0;  // the composed count
    std::uint8_t last_class = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // A starter with quick-check Yes (no annotation; ASCII among them)
        // composes with nothing before it and becomes the kept starter:
        // runs of them are moved as they are.
        if ((v[k] & index::ENTRY_CLASS_AND_FLAG) == 0) {
            do {
                v[out++] = v[k++];
            } while (k < n && (v[k] & index::ENTRY_CLASS_AND_FLAG) == 0);
            have_starter = true;
            starter = out - 1;
            last_class = 0;
            if (k == n) break;
        }
        std::uint32_t e = v[k] & order::CODE_POINT_BITS;
        std::uint8_t c = class_of(v[k]);
        bool blocked = last_class != 0 && last_class >= c;
        // Only a code point with quick-check Maybe is the second of a
        // composition record or a Hangul V or T (the generator's data has
        // it so, and a test holds it to that): for any other no composite
        // can be found.
        if (have_starter && !blocked && flag_of(v[k]) == index::MAYBE) {
            VORN_CHECK(starter < out, "starter index outside the composed sequence");
            std::uint32_t h = v[starter];
            std::uint32_t composite = hangul::compose(h, e);
            if (composite == 0) composite = index::compose(h, e);
            if (composite != 0) {
                v[starter] = composite;
                continue;
            }
        }
        v[out] = e;
        if (c == 0) {
            have_starter = true;
            starter = out;
            last_class = 0;
        } else {
            last_class = c;
        }
        ++out;
    }
    return out;
}

}  // namespace

// Code points below U+0300 (class 0, no record) are skipped in bulk: only the
// class of the code point directly before a checked one matters, and a
// skipped one resets it to 0.
bool quick_check_passes(const std::uint8_t* text, std::size_t len) noexcept {
    std::uint8_t prev = 0;
    std::size_t after_checked = 0;  // the position right after the last checked code point
    std::size_t i = 0;
    for (;;) {
        i = skip_below_checked(text, i, len);
        if (i == len) return true;
        if (quiet_three_byte_lead(text[i])) {
            // Class 0 and quick-check Yes without decoding, as long as they
            // last (CJK ideographs, Hangul syllables).
            do {
                i += 3;
            } while (i < len && quiet_three_byte_lead(text[i]));
            prev = 0;
            after_checked = i;
            continue;
        }
        if (i != after_checked) prev = 0;
        const std::uint8_t* p = text + i;
        std::uint32_t e = index::entry(core::utf8::next(p));
        i = static_cast<std::size_t>(p - text);
        std::uint8_t klass = index::class_of_entry(e);
        if (klass != 0 && klass < prev) return false;
        prev = klass;
        if (index::flag_of_entry(e) != 0) return false;
        after_checked = i;
    }
}

bool is_plain_starter(std::uint32_t cp) noexcept { return (index::entry(cp) & index::ENTRY_CLASS_AND_FLAG) == 0; }

core::Bytes encode_utf8(const std::uint32_t* cps, std::size_t n) noexcept {
    // The exact length first, with every value tested, so that the bytes are
    // then written with no test for room.
    std::size_t bytes = n;
    bool bad = false;
    std::size_t k = 0;
#if !defined(VORN_PORTABLE)
    // Four at a time: a comparison gives -1 in each lane where it holds.
    // Lanes add at most 3 per value, so a run of 2^28 cannot overflow them.
    using U32x4 = std::uint32_t __attribute__((vector_size(16)));
    while (n - k >= 4) {
        std::size_t run_end = k + std::min<std::size_t>((n - k) & ~std::size_t{3}, std::size_t{1} << 28);
        U32x4 extra = {}, outside = {};
        for (; k < run_end; k += 4) {
            U32x4 c;
            std::memcpy(&c, cps + k, sizeof c);
            extra -= reinterpret_cast<U32x4>((c > 0x7F) + (c > 0x7FF) + (c > 0xFFFF));
            outside |= reinterpret_cast<U32x4>((c - 0xD800 < 0x800) | (c > 0x10FFFF));
        }
        bytes += std::size_t{extra[0]} + extra[1] + extra[2] + extra[3];
        bad |= (outside[0] | outside[1] | outside[2] | outside[3]) != 0;
    }
#endif
    for (; k < n; ++k) {
        std::uint32_t cp = cps[k];
        bad |= (cp - 0xD800 < 0x800) | (cp > 0x10FFFF);
        bytes += core::utf8::encoded_length(cp) - 1;
    }
    if (bad) core::fatal("the UCD never composes to a surrogate");
    auto out = core::Bytes::with_capacity(bytes);
    std::uint8_t* p = out.extend_uninit(bytes);
    k = 0;
    while (k < n) {
        if (cps[k] < 0x80) {
            // ASCII in bulk: each value takes at least one byte, so the rest
            // of the values never need more room than the rest of the buffer.
            std::size_t ascii = core::ascii::narrow(cps + k, n - k, p);
            k += ascii;
            p += ascii;
            continue;
        }
        p += core::utf8::encode(cps[k++], p);
    }
    return out;
}

core::Bytes nfc(const std::uint8_t* text, std::size_t len) noexcept {
    if (len == 0) return {};
    if (quick_check_passes(text, len)) {
        auto copy = core::Bytes::with_capacity(len);
        copy.extend(text, len);
        return copy;
    }
    // Full path, from the first code point: decompose and order, recompose.
    auto dec = core::Vec<std::uint32_t>::with_capacity(len);
    RunOrder run_order;
    auto append = [&](std::uint32_t annotated) {
        dec.push(annotated);
        run_order.appended(dec.data(), dec.size() - 1);
    };
    for (std::size_t i = 0; i < len;) {
        if (text[i] < 0x80) {
            // A run of ASCII: one code point per byte, none with a record,
            // widened in bulk into the room the buffer has.
            std::size_t room = std::min(len - i, dec.capacity() - dec.size());
            std::size_t ascii = core::ascii::widen(text + i, room, dec.end());
            dec.extend_uninit(ascii);  // within the room: only counts them in
            i += ascii;
            while (i < len && text[i] < 0x80) dec.push(text[i++]);  // when the room ran out
            continue;
        }
        const std::uint8_t* p = text + i;
        std::uint32_t cp = core::utf8::next(p);
        i = static_cast<std::size_t>(p - text);
        if (cp < FIRST_DECOMPOSITION) {
            dec.push(cp);  // what decompose gives; no class record either
            continue;
        }
        // decompose, with the full decomposition taken from the index, and
        // canonical_order, a value at a time.
        if (hangul::is_syllable(cp)) {
            std::uint32_t jamo[3];
            unsigned n = hangul::decompose(cp, jamo);
            for (unsigned k = 0; k < n; ++k) append(order::annotated(jamo[k]));
            continue;
        }
        std::uint32_t e = index::entry(cp);
        index::Expansion x = index::expansion(e);
        if (x.first != x.last) {
            std::size_t at = dec.size();
            dec.extend(index::EXPANSION + x.first, x.last - x.first);
            for (; at < dec.size(); ++at) run_order.appended(dec.data(), at);
        } else {
            append(cp | (e & index::ENTRY_CLASS_AND_FLAG));
        }
    }
    run_order.finish(dec.data(), dec.size());
    std::size_t composed = compose_in_place(dec.data(), dec.size());
    return encode_utf8(dec.data(), composed);
}

}  // namespace vorn::unicode
