// The full path of NFC over one segment: decompose, canonical order,
// compose, through the index (index.h).
#include "segment.h"

#include "hangul.h"
#include "order.h"
#include "vorn/core/fatal.h"
#include "vorn/core/utf8.h"

namespace vorn::unicode::segment {
namespace {

namespace utf8 = core::utf8;
using order::class_of;
using order::flag_of;

// The lowest code point with a decomposition record.
constexpr std::uint32_t FIRST_DECOMPOSITION = 0x00C0;

// Canonical ordering of decomposed values, a value at a time as each is
// appended: an insertion sort in which a value moves back at most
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
// position it is read from, so one buffer serves both.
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

std::size_t normalise(const std::uint8_t* p, const std::uint8_t* end, core::Vec<std::uint32_t>& v) noexcept {
    v.clear();
    RunOrder run_order;
    auto append = [&](std::uint32_t annotated) {
        v.push(annotated);
        run_order.appended(v.data(), v.size() - 1);
    };
    while (p < end) {
        const std::uint32_t cp = utf8::next(p);
        if (cp < FIRST_DECOMPOSITION) {
            v.push(cp);  // what decompose gives; no class record either
            continue;
        }
        if (hangul::is_syllable(cp)) {
            std::uint32_t jamo[3];
            unsigned n = hangul::decompose(cp, jamo);
            for (unsigned k = 0; k < n; ++k) append(order::annotated(jamo[k]));
            continue;
        }
        const std::uint32_t e = index::entry(cp);
        const index::Expansion x = index::expansion(e);
        if (x.first != x.last) {
            std::size_t at = v.size();
            v.extend(index::EXPANSION + x.first, x.last - x.first);
            for (; at < v.size(); ++at) run_order.appended(v.data(), at);
        } else {
            append(cp | (e & index::ENTRY_CLASS_AND_FLAG));
        }
    }
    run_order.finish(v.data(), v.size());
    return compose_in_place(v.data(), v.size());
}

const std::uint8_t* end_after(const std::uint8_t* at, const std::uint8_t* end) noexcept {
    utf8::next(at);
    while (at < end) {
        const std::uint8_t* q = at;
        if (plain(utf8::next(q))) break;
        at = q;
    }
    return at;
}

}  // namespace vorn::unicode::segment
