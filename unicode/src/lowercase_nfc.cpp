#include "vorn/unicode/lowercase_nfc.h"

#include <cstring>

#include "hangul.h"
#include "index.h"
#include "segment.h"
#include "unchanged.h"
#include "vorn/core/ascii.h"
#include "vorn/core/utf8.h"
#include "vorn/unicode/case.h"

namespace vorn::unicode {
namespace {

namespace utf8 = core::utf8;

constexpr std::uint32_t CAPITAL_SIGMA = 0x03A3;
constexpr std::uint32_t SMALL_SIGMA = 0x03C3;
// U+03C3 and U+03C2 in UTF-8 differ in their last byte only.
constexpr std::uint8_t SMALL_SIGMA_LAST_BYTE = 0x83, SMALL_FINAL_SIGMA_LAST_BYTE = 0x82;

bool is_ascii_upper(std::uint8_t b) noexcept { return b >= 'A' && b <= 'Z'; }

// The first code point at or after p that is not unchanged (unchanged.h), or end.
const std::uint8_t* skip_unchanged(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    while (p < end) {
        const std::uint8_t b = *p;
        if (b < 0x80) {
            if (is_ascii_upper(b)) return p;
            // A run of ASCII in bulk, a lone space between letters byte by byte.
            if (end - p >= 16 && p[1] < 0x80) {
                p = core::ascii::skip_no_capitals(p, end);
            } else {
                ++p;
            }
        } else if (b < 0xE0) {
            if (!unchanged::BY_BYTES.two_byte(p)) return p;
            p += 2;
        } else if (b < 0xF0) {
            if (!unchanged::BY_BYTES.three_byte(p)) return p;
            p += 3;
        } else {
            const std::uint8_t* q = p;
            if (!unchanged::unchanged(utf8::next(q))) return p;
            p = q;
        }
    }
    return p;
}

// Copies n bytes: a short run between letters the lowercase of NFC changes
// (or marks, in many scripts) without calling out, a long one with memcpy.
inline void copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    const auto move = [&](auto word) {
        std::memcpy(&word, src, sizeof word);
        std::memcpy(dst, &word, sizeof word);
        std::memcpy(&word, src + n - sizeof word, sizeof word);
        std::memcpy(dst + n - sizeof word, &word, sizeof word);
    };
    if (n > 16) {
        std::memcpy(dst, src, n);
    } else if (n >= 8) {
        move(std::uint64_t{});  // the two words overlap where n < 16
    } else if (n >= 4) {
        move(std::uint32_t{});
    } else if (n >= 2) {
        move(std::uint16_t{});
    } else if (n == 1) {
        *dst = *src;
    }
}

// The syllable `s` of a leading consonant and a vowel that end before p,
// with the final consonant that follows if there is one: whether a plain
// starter (or the end) comes after it; if so, the syllable and its end.
bool with_final(std::uint32_t s, const std::uint8_t* p, const std::uint8_t* end, std::uint32_t& syllable,
                const std::uint8_t*& after) noexcept {
    const std::uint8_t* q;
    after = p;
    if (after < end) {
        q = after;
        if (const std::uint32_t lvt = hangul::compose(s, utf8::next(q)); lvt != 0) {
            s = lvt;
            after = q;
        }
    }
    if (after < end) {
        q = after;
        if (!segment::plain(utf8::next(q))) return false;  // more marks: the full path
    }
    syllable = s;
    return true;
}

// Most decomposed Korean: a segment of the conjoining jamo L V or L V T,
// which compose to one syllable by arithmetic. Whether the segment that
// begins at `first` and fails the quick check at the vowel `vowel` (from
// `at` to `p`) is one; if so, its syllable and the end of the segment.
bool jamo_syllable(const std::uint8_t* first, const std::uint8_t* at, std::uint32_t vowel, const std::uint8_t* p,
                   const std::uint8_t* end, std::uint32_t& syllable, const std::uint8_t*& after) noexcept {
    if (at - first != 3) return false;
    const std::uint8_t* q = first;
    const std::uint32_t s = hangul::compose(utf8::next(q), vowel);
    return s != 0 && with_final(s, p, end, syllable, after);
}

// Whether such a segment of jamo begins at p (decomposed Korean has one
// after another); if so, its syllable and its end.
bool jamo_syllable_at(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t& syllable,
                      const std::uint8_t*& after) noexcept {
    if (end - p < 6 || *p != 0xE1) return false;  // the jamo are three bytes each
    const std::uint8_t* q = p;
    const std::uint32_t leading = utf8::next(q);
    const std::uint32_t s = hangul::compose(leading, utf8::next(q));
    return s != 0 && with_final(s, q, end, syllable, after);
}

// Most decomposed letters of other scripts: a segment of a plain starter and
// one mark with quick-check Maybe, neither with a decomposition, which NFC
// turns into their composite where they have one and leaves as they are
// otherwise. Whether the segment that begins at `first` and fails the quick
// check at `mark` (entry `e`, from `at` to `p`) is one; if so, what stands
// first in its NFC form and whether the mark follows it.
bool starter_and_mark(const std::uint8_t* first, const std::uint8_t* at, std::uint32_t mark, std::uint32_t e,
                      const std::uint8_t* p, const std::uint8_t* end, std::uint32_t& starter,
                      bool& mark_follows) noexcept {
    const auto no_decomposition = [](std::uint32_t entry) {
        const index::Expansion x = index::expansion(entry);
        return x.first == x.last;
    };
    if (index::flag_of_entry(e) != index::MAYBE || !no_decomposition(e)) return false;
    const std::uint8_t* q = first;
    const std::uint32_t s = utf8::next(q);
    if (q != at) return false;
    const std::uint32_t s_entry = index::entry(s);
    if (!index::is_plain_starter_entry(s_entry) || !no_decomposition(s_entry)) return false;
    if (p < end) {
        q = p;
        if (!segment::plain(utf8::next(q))) return false;  // more marks: the full path
    }
    std::uint32_t composite = hangul::compose(s, mark);  // an LV syllable and a T
    if (composite == 0) composite = index::compose(s, mark);
    starter = composite != 0 ? composite : s;
    mark_follows = composite == 0;
    return true;
}

// The lowercase of the NFC form of a text, written onto the end of `out`.
//
// The quick check runs along: where it fails, the segment from the last
// plain starter on takes NFC's full path, and what was written of that
// segment is written again from the result.
//
// Final_Sigma asks for a cased letter before the sigma and none after it,
// case-ignorable code points skipped. Before it is what is already written:
// a lowercase mapping is cased or case-ignorable exactly where what it maps
// is (the tests hold the data to that). After it is what is still to come:
// the sigma is written as U+03C3 and becomes U+03C2 when the next code point
// that is not case-ignorable turns out not to be cased, or never comes.
//
// Whether the result is sure to be NFC still: nothing normalises after
// lowercasing, and where lowercasing changed a code point NFC may find
// something to do ('H' U+0331 has no composite, 'h' U+0331 has U+1E96). A
// plain starter never composes with what comes before it and nothing is
// reordered across it; so where every code point that lowercasing wrote in
// place of another is a plain starter, and so is the code point after it,
// the result is NFC as its input was.
class LowercaseNfc {
public:
    LowercaseNfc(core::Bytes& out, std::size_t start, core::Vec<Unsettled>& unsettled) noexcept
        : out_(out),
          unsettled_(unsettled),
          start_(start),
          dst_(out.data() + out.size()),
          limit_(out.data() + out.capacity()) {}

    void run(const std::uint8_t* p, const std::uint8_t* const end) noexcept {
        // The last plain starter: where it begins in the text and in what is
        // written, whether the code point before it was changed, and the
        // sigma that waited there for what follows it.
        const std::uint8_t* segment_in = p;
        std::size_t segment_out = written();
        bool segment_changed = false;
        std::size_t segment_pending = NONE;
        std::uint8_t prev = 0;  // the class of the code point before p, as the quick check keeps it
        while (p < end) {
            // Lowercasing lengthens a code point by two bytes at most.
            room(static_cast<std::size_t>(end - p) + 8);
            if (pending_ == NONE) {
                const std::uint8_t* q = skip_unchanged(p, end);
                if (q != p) {
                    copy(dst_, p, static_cast<std::size_t>(q - p));
                    dst_ += q - p;
                    const std::uint8_t* last = utf8::start_of_last(q);
                    segment_changed = last == p && changed_;
                    segment_pending = NONE;
                    segment_in = last;
                    segment_out = written() - static_cast<std::size_t>(q - last);
                    changed_ = false;
                    prev = 0;
                    p = q;
                    if (p == end) break;
                }
                if (*p < 0x80) {
                    // ASCII capitals: the run of ASCII from here in bulk.
                    const std::size_t n = core::ascii::lower(p, static_cast<std::size_t>(end - p), dst_);
                    segment_changed = n == 1 ? changed_ : is_ascii_upper(p[n - 2]);
                    segment_pending = NONE;
                    segment_in = p + n - 1;
                    segment_out = written() + n - 1;
                    changed_ = is_ascii_upper(p[n - 1]);
                    prev = 0;
                    p += n;
                    dst_ += n;
                    continue;
                }
            }
            const std::uint8_t* at = p;
            const std::uint32_t cp = utf8::next(p);
            const std::uint32_t e = index::entry(cp);
            const std::uint8_t klass = index::class_of_entry(e);
            if (index::flag_of_entry(e) != 0 || (klass != 0 && klass < prev)) {
                // What was written of the segment (and may have been counted
                // in when the buffer grew) is written again.
                dst_ = out_.data() + segment_out;
                out_.truncate(segment_out);
                forget_unsettled_from(segment_out);
                changed_ = segment_changed;
                // A sigma before the segment that a code point in it settled
                // waits again: what follows it is the segment's NFC form.
                pending_ = segment_pending;
                if (pending_ != NONE) out_[pending_ + 1] = SMALL_SIGMA_LAST_BYTE;
                const std::uint8_t* after;
                std::uint32_t syllable, starter;
                bool mark_follows;
                if (jamo_syllable(segment_in, at, cp, p, end, syllable, after)) {
                    hangul_syllable(syllable);
                    // The segments of jamo that follow at once, a syllable each.
                    for (const std::uint8_t* next; jamo_syllable_at(after, end, syllable, next); after = next) {
                        hangul_syllable(syllable);
                    }
                } else if (starter_and_mark(segment_in, at, cp, e, p, end, starter, mark_follows)) {
                    // The two code points, or their composite (never longer
                    // than both), each lengthened by lowercasing by two
                    // bytes at most.
                    room(static_cast<std::size_t>(p - segment_in) + 4);
                    code_point(starter);
                    if (mark_follows) code_point(cp);
                    after = p;
                } else {
                    after = segment::end_after(at, end);
                    const std::size_t n = segment::normalise(segment_in, after, segment_);
                    room(core::checked_add(core::checked_mul(n, 8), static_cast<std::size_t>(end - after) + 8));
                    for (std::size_t k = 0; k < n; ++k) code_point(segment_[k]);
                }
                p = after;
                prev = 0;
                continue;
            }
            if (index::is_plain_starter_entry(e)) {
                segment_in = at;
                segment_out = written();
                segment_changed = changed_;
                segment_pending = pending_;
            }
            prev = klass;
            code_point(cp);
        }
    }

    // Ends the text; returns whether its lowercase is sure to be NFC.
    bool finish() noexcept {
        if (pending_ != NONE) out_[pending_ + 1] = SMALL_FINAL_SIGMA_LAST_BYTE;
        commit();
        return unsettled_.empty();
    }

private:
    static constexpr std::size_t NONE = SIZE_MAX;

    std::size_t written() const noexcept { return static_cast<std::size_t>(dst_ - out_.data()); }

    // What is written counts in out_'s length.
    void commit() noexcept { out_.extend_uninit(written() - out_.size()); }

    // Room for `n` more bytes at dst_ (the buffer grows by doubling).
    void room(std::size_t n) noexcept {
        if (static_cast<std::size_t>(limit_ - dst_) >= n) return;
        commit();
        out_.reserve(n);
        dst_ = out_.data() + out_.size();
        limit_ = out_.data() + out_.capacity();
    }

    // Whether a cased letter comes before the end of what is written,
    // case-ignorable code points skipped.
    bool cased_before() const noexcept {
        const std::uint8_t* begin = out_.data() + start_;
        const std::uint8_t* q = dst_;
        while (q > begin) {
            const std::uint32_t cp = utf8::prev(begin, q);
            if (!is_case_ignorable(cp)) return is_cased(cp);
        }
        return false;
    }

    // Forgets the places noted at `at` or after it, which are written again:
    // every place noted stays the start of a code point, in order.
    void forget_unsettled_from(std::size_t at) noexcept {
        while (!unsettled_.empty()) {
            Unsettled& last = unsettled_[unsettled_.size() - 1];
            if (last.begin < at) {
                if (last.end > at) last.end = at;
                return;
            }
            unsettled_.truncate(unsettled_.size() - 1);
        }
    }

    // Notes that what is written next may not be NFC.
    void unsettled() noexcept {
        constexpr std::size_t NEAR = 4 << 10;
        const std::size_t at = written();
        if (!unsettled_.empty() && at < unsettled_[unsettled_.size() - 1].end + NEAR) {
            Unsettled& last = unsettled_[unsettled_.size() - 1];
            if (at >= last.end) last.end = at + 1;
            return;
        }
        unsettled_.push({at, at + 1});
    }

    // A Hangul syllable of the NFC form (room for it given): a plain starter
    // that lowercases to itself, neither cased nor case-ignorable.
    void hangul_syllable(std::uint32_t s) noexcept {
        if (pending_ != NONE) {
            out_[pending_ + 1] = SMALL_FINAL_SIGMA_LAST_BYTE;
            pending_ = NONE;
        }
        changed_ = false;
        dst_ += utf8::encode(s, dst_);
    }

    // The lowercase of one code point of the NFC form (room for it given).
    void code_point(std::uint32_t cp) noexcept {
        if (pending_ != NONE && !is_case_ignorable(cp)) {
            if (!is_cased(cp)) out_[pending_ + 1] = SMALL_FINAL_SIGMA_LAST_BYTE;
            pending_ = NONE;
        }
        if (changed_ && !segment::plain(cp)) unsettled();
        if (cp == CAPITAL_SIGMA) {
            if (cased_before()) pending_ = written();
            dst_ += utf8::encode(SMALL_SIGMA, dst_);
            changed_ = true;  // to a plain starter
            return;
        }
        const Lower lower = lowercase(cp);
        changed_ = lower.len == 2 || lower.cps[0] != cp;
        for (std::uint8_t k = 0; k < lower.len; ++k) {
            if (changed_ && !segment::plain(lower.cps[k])) unsettled();
            dst_ += utf8::encode(lower.cps[k], dst_);
        }
    }

    core::Bytes& out_;
    core::Vec<Unsettled>& unsettled_;
    const std::size_t start_;  // where the text's lowercase begins in out_
    // Writing goes on at dst_, in the room up to limit_ (out_'s capacity).
    std::uint8_t* dst_;
    std::uint8_t* limit_;
    bool changed_ = false;        // the last code point was changed by lowercasing
    std::size_t pending_ = NONE;  // where a sigma waits for what follows it
    core::Vec<std::uint32_t> segment_;
};

}  // namespace

bool append_lowercase_nfc(core::Bytes& out, const std::uint8_t* text, std::size_t len,
                          core::Vec<Unsettled>& unsettled) noexcept {
    // An ASCII prefix is its own NFC: lowercased in bulk. Its last code point
    // may begin a segment that the full path takes; from there on, the rest.
    const std::size_t start = out.size();
    const std::size_t ascii = core::ascii::lower(text, len, out.extend_uninit(len));
    if (ascii == len) return true;
    const std::size_t from = ascii == 0 ? 0 : ascii - 1;
    out.truncate(start + from);
    LowercaseNfc lower(out, start, unsettled);
    lower.run(text + from, text + len);
    return lower.finish();
}

}  // namespace vorn::unicode
