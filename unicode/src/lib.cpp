// vorn_unicode: lookups over the embedded "UCD1" block, decompose,
// canonical_order and nfc.
#include "unicode/vorn_unicode.h"

#include <algorithm>
#include <cstring>


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/fatal.h"

// The index over the block, written at build time by gen/ucd1_index.cpp.
#include "ucd1_index.inc"

// The block as committed in unicode/data/ucd1.bin, placed in .rodata by
// ucd1_block.S (generated from ucd1_block.S.in).
extern "C" __attribute__((visibility("hidden"))) const std::uint8_t vorn_unicode_ucd1[];

namespace vorn_unicode {
namespace {

// Layout of the block; built together with it (the generator writes the same
// counts into the header, which nothing here reads).
constexpr std::size_t kBlockSize = 59013;
constexpr std::size_t kHeaderSize = 24;

constexpr std::size_t kClassOffset = kHeaderSize;
constexpr std::size_t kClassRecord = 6;  // u32 code point, u8 class, u8 quick-check flag
constexpr std::size_t kClassCount = 2110;

constexpr std::size_t kDecompOffset = kClassOffset + kClassRecord * kClassCount;
constexpr std::size_t kDecompRecord = 17;  // u32 code point, u8 length, u32 slots[3]
constexpr std::size_t kDecompCount = 2061;

constexpr std::size_t kCompOffset = kDecompOffset + kDecompRecord * kDecompCount;
constexpr std::size_t kCompRecord = 12;  // u32 first, u32 second, u32 composite
constexpr std::size_t kCompCount = 941;

static_assert(kDecompOffset == 12684 && kCompOffset == 47721);
static_assert(kCompOffset + kCompRecord * kCompCount == kBlockSize);

// Lowest keys of the class and decomposition tables and the highest of the
// class table: nothing outside has a record.
constexpr std::uint32_t kFirstClassRecord = 0x0300;
constexpr std::uint32_t kLastClassRecord = 0x2FA1D;
constexpr std::uint32_t kFirstDecompRecord = 0x00C0;

// UTF-8 lead bytes from 0xCC on start code points from U+0300 on; every
// other byte belongs to a code point below U+0300, which passes the quick
// check with class 0.
constexpr std::uint8_t kFirstCheckedLead = 0xCC;

// Hangul syllable algorithm (Unicode Standard, section 3.12).
constexpr std::uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr std::uint32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr std::uint32_t kNCount = kVCount * kTCount;  // 588
constexpr std::uint32_t kSCount = kLCount * kNCount;  // 11172

inline std::uint8_t byte_at(std::size_t pos) noexcept {
    if (__builtin_expect(pos >= kBlockSize, 0)) vorn_core::fatal("read outside the Unicode normalisation data");
    return vorn_unicode_ucd1[pos];
}

inline std::uint32_t read_u32(std::size_t pos) noexcept {
    return static_cast<std::uint32_t>(byte_at(pos)) | static_cast<std::uint32_t>(byte_at(pos + 1)) << 8 |
           static_cast<std::uint32_t>(byte_at(pos + 2)) << 16 | static_cast<std::uint32_t>(byte_at(pos + 3)) << 24;
}

constexpr std::uint8_t kMaybe = 2;

// The index: one 32-bit entry per code point (layout in gen/ucd1_index.cpp)
// instead of up to 12 probes per search. nfc reads only this; the four
// lookups keep their searches over the block, and the tests hold each to the
// other for every value.
namespace idx = vorn_unicode::index;

constexpr std::uint32_t kEntryDecomposition = 0xFFF;  // bits 0-11
constexpr unsigned kEntryPairGroupShift = 12;         // bits 12-21
constexpr std::uint32_t kEntryPairGroup = 0x3FF;
constexpr std::uint32_t kEntryClassAndFlag = 0xFFC00000;  // flag bits 22-23, class bits 24-31

template <class T, std::size_t N>
constexpr std::size_t count_of(const T (&)[N]) noexcept {
    return N;
}

// Every read that an entry leads to stays inside the arrays, proved here
// once so that the lookups need no run-time check.
constexpr bool index_reads_in_bounds() {
    if (count_of(idx::kStage1) != idx::kEnd >> idx::kShift) return false;
    if (count_of(idx::kStage2) != idx::kBlocks << idx::kShift) return false;
    for (auto block : idx::kStage1)
        if (block >= idx::kBlocks) return false;
    for (std::uint32_t e : idx::kStage2) {
        if ((e & kEntryDecomposition) >= count_of(idx::kExpansionEnd)) return false;
        if ((e >> kEntryPairGroupShift & kEntryPairGroup) >= count_of(idx::kPairEnd)) return false;
    }
    if (idx::kExpansionEnd[0] != 0 || idx::kPairEnd[0] != 0) return false;
    for (std::size_t k = 1; k < count_of(idx::kExpansionEnd); ++k) {
        if (idx::kExpansionEnd[k] <= idx::kExpansionEnd[k - 1] || idx::kExpansionEnd[k] - idx::kExpansionEnd[k - 1] > 4)
            return false;
    }
    for (std::size_t k = 1; k < count_of(idx::kPairEnd); ++k) {
        if (idx::kPairEnd[k] <= idx::kPairEnd[k - 1]) return false;
    }
    return idx::kExpansionEnd[count_of(idx::kExpansionEnd) - 1] == count_of(idx::kExpansion) &&
           idx::kPairEnd[count_of(idx::kPairEnd) - 1] == count_of(idx::kPairSecond) &&
           count_of(idx::kPairSecond) == count_of(idx::kPairComposite);
}
static_assert(index_reads_in_bounds());

inline std::uint32_t entry(std::uint32_t cp) noexcept {
    if (cp >= idx::kEnd) return 0;
    constexpr std::uint32_t low = (1u << idx::kShift) - 1;
    return idx::kStage2[std::size_t{idx::kStage1[cp >> idx::kShift]} << idx::kShift | (cp & low)];
}

// The composite of (h, e) from h's pair group, or 0.
inline std::uint32_t compose_indexed(std::uint32_t h, std::uint32_t e) noexcept {
    std::uint32_t group = entry(h) >> kEntryPairGroupShift & kEntryPairGroup;
    if (group == 0) return 0;
    for (std::size_t k = idx::kPairEnd[group - 1]; k < idx::kPairEnd[group]; ++k) {
        if (idx::kPairSecond[k] == e) return idx::kPairComposite[k];
    }
    return 0;
}

// The block offset of the record keyed `cp` (its first four bytes) in the
// table of `count` records of `size` bytes at `table`, sorted by key; 0 when
// there is none (no table starts at offset 0).
std::size_t find_record(std::size_t table, std::size_t count, std::size_t size, std::uint32_t cp) noexcept {
    std::size_t lo = 0, hi = count;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        std::size_t at = table + mid * size;
        std::uint32_t key = read_u32(at);
        if (cp > key) {
            lo = mid + 1;
        } else if (cp < key) {
            hi = mid;
        } else {
            return at;
        }
    }
    return 0;
}

struct ClassRecord {
    std::uint8_t klass;
    std::uint8_t flag;
};

// The class record of `cp`, or {0, 0} (class 0, Yes) when it has none.
ClassRecord class_record(std::uint32_t cp) noexcept {
    if (cp < kFirstClassRecord || cp > kLastClassRecord) return {0, 0};
    std::size_t at = find_record(kClassOffset, kClassCount, kClassRecord, cp);
    if (at == 0) return {0, 0};
    return {byte_at(at + 4), byte_at(at + 5)};
}

// Decodes the code point at text[*i] and advances *i past it. The text is
// valid UTF-8 by contract, so no byte is tested for form.
inline std::uint32_t decode(const std::uint8_t* text, std::size_t* i) noexcept {
    std::size_t p = *i;
    std::uint32_t b0 = text[p];
    if (b0 < 0x80) {
        *i = p + 1;
        return b0;
    }
    if (b0 < 0xE0) {
        *i = p + 2;
        return ((b0 & 0x1F) << 6) | (text[p + 1] & 0x3Fu);
    }
    if (b0 < 0xF0) {
        *i = p + 3;
        return ((b0 & 0x0F) << 12) | ((text[p + 1] & 0x3Fu) << 6) | (text[p + 2] & 0x3Fu);
    }
    *i = p + 4;
    return ((b0 & 0x07) << 18) | ((text[p + 1] & 0x3Fu) << 12) | ((text[p + 2] & 0x3Fu) << 6) |
           (text[p + 3] & 0x3Fu);
}

// The position of the first byte at or after `i` that is >= kFirstCheckedLead,
// or `len`.
inline std::size_t skip_below_checked(const std::uint8_t* text, std::size_t i, std::size_t len) noexcept {
    // Text in scripts above U+0300 comes here with a checked byte next.
    if (i < len && text[i] >= kFirstCheckedLead) return i;
#if defined(__SSE2__)
    const __m128i limit = _mm_set1_epi8(static_cast<char>(kFirstCheckedLead - 1));
    const __m128i zero = _mm_setzero_si128();
    // Saturating subtraction leaves a non-zero byte exactly where a byte is
    // above kFirstCheckedLead - 1.
    auto mask_above = [&](__m128i v) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(v, limit), zero))) ^ 0xFFFFu;
    };
    while (len - i >= 64) {
        const auto* p = reinterpret_cast<const __m128i*>(text + i);
        __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
        __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
        __m128i m = _mm_max_epu8(_mm_max_epu8(a, b), _mm_max_epu8(c, d));
        if (mask_above(m) != 0) break;
        i += 64;
    }
    while (len - i >= 16) {
        unsigned m = mask_above(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)));
        if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
        i += 16;
    }
#endif
    while (i < len && text[i] < kFirstCheckedLead) ++i;
    return i;
}

#if defined(__SSE2__)
// The positions of the bytes >= 0x80 among the 16 at `p`, as a bit mask.
inline unsigned non_ascii_mask16(const std::uint8_t* p) noexcept {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// The 16 bytes at `src` as 16 code points at `dst`.
inline void widen16(const std::uint8_t* src, std::uint32_t* dst) noexcept {
    const __m128i zero = _mm_setzero_si128();
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
    auto* d = reinterpret_cast<__m128i*>(dst);
    _mm_storeu_si128(d, _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(d + 1, _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(d + 2, _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(d + 3, _mm_unpackhi_epi16(hi, zero));
}

// Stores the low bytes of the 16 values at `src` (each at most U+10FFFF) as
// 16 bytes at `dst`, correct for those below 0x80; returns the positions of
// the others as a bit mask.
inline unsigned narrow16(const std::uint32_t* src, std::uint8_t* dst) noexcept {
    const auto* s = reinterpret_cast<const __m128i*>(src);
    __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1);
    __m128i c = _mm_loadu_si128(s + 2), d = _mm_loadu_si128(s + 3);
    // Values below 0x80 survive both saturating packs unchanged.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    const __m128i ascii_max = _mm_set1_epi32(0x7F);
    __m128i above = _mm_packs_epi16(_mm_packs_epi32(_mm_cmpgt_epi32(a, ascii_max), _mm_cmpgt_epi32(b, ascii_max)),
                                    _mm_packs_epi32(_mm_cmpgt_epi32(c, ascii_max), _mm_cmpgt_epi32(d, ascii_max)));
    return static_cast<unsigned>(_mm_movemask_epi8(above));
}
#endif

// Bit x is set when no code point from U+x000 to U+xFFF (the three-byte
// forms with lead byte 0xE0 + x) has an index entry: read off the first stage,
// where such stretches all lead to the block of empty entries.
constexpr std::uint16_t quiet_three_byte_leads() {
    static_assert(idx::kEnd >= 0x10000);
    for (std::size_t k = 0; k < (std::size_t{1} << idx::kShift); ++k) {
        if (idx::kStage2[k] != 0) return 0;  // block 0 is not the empty one: nothing is known quiet
    }
    constexpr std::size_t per_range = 0x1000 >> idx::kShift;
    std::uint16_t bits = 0;
    for (std::size_t x = 0; x < 16; ++x) {
        bool quiet = true;
        for (std::size_t b = 0; b < per_range; ++b) quiet = quiet && idx::kStage1[x * per_range + b] == 0;
        if (quiet) bits = static_cast<std::uint16_t>(bits | 1u << x);
    }
    return bits;
}
constexpr std::uint16_t kQuietThreeByteLeads = quiet_three_byte_leads();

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
        if (text[i] - 0xE0u < 0x10 && (kQuietThreeByteLeads >> (text[i] & 0xF) & 1) != 0) {
            // Class 0 and quick-check Yes without decoding, as long as they
            // last (CJK ideographs, Hangul syllables).
            do {
                i += 3;
            } while (i < len && text[i] - 0xE0u < 0x10 && (kQuietThreeByteLeads >> (text[i] & 0xF) & 1) != 0);
            prev = 0;
            after_checked = i;
            continue;
        }
        if (i != after_checked) prev = 0;
        std::uint32_t e = entry(decode(text, &i));
        auto klass = static_cast<std::uint8_t>(e >> 24);
        if (klass != 0 && klass < prev) return false;
        prev = klass;
        if ((e >> 22 & 3) != 0) return false;
        after_checked = i;
    }
}

namespace {

// The Hangul composites, or 0 when (h, e) is no Hangul pair.
inline std::uint32_t compose_hangul(std::uint32_t h, std::uint32_t e) noexcept {
    if (e - kVBase < kVCount && h - kLBase < kLCount) {
        return h * kNCount + e * kTCount - 2639516;  // = SBase + ((h - LBase) * VCount + (e - VBase)) * TCount
    }
    if (h - kSBase < kSCount && (h - kSBase) % kTCount == 0 && e - (kTBase + 1) < kTCount - 1) {
        return h + e - kTBase;
    }
    return 0;
}

// In its decomposed sequence nfc keeps each code point's class record beside
// it, so that ordering and composing look it up once: a scalar value needs
// 21 bits, the flag goes to bits 22-23 and the class to bits 24-31.
constexpr std::uint32_t kCodePointBits = 0x1FFFFF;

// The index entries carry the class and flag at the same bits.
static_assert(kEntryClassAndFlag == (0xFFu << 24 | 3u << 22));

inline std::uint32_t with_class_record(std::uint32_t cp) noexcept { return cp | (entry(cp) & kEntryClassAndFlag); }
inline std::uint8_t class_of(std::uint32_t v) noexcept { return static_cast<std::uint8_t>(v >> 24); }
inline std::uint8_t flag_of(std::uint32_t v) noexcept { return static_cast<std::uint8_t>(v >> 22 & 3); }

// One step of an insertion sort over annotated values: moves the
// non-starter at v[i] before the non-starters of greater class directly in
// front of it (a starter, class 0, stops it). Done for each value of a run in
// turn, it sorts the run stably by class.
inline void sift_into_order(std::uint32_t* v, std::size_t i) noexcept {
    std::uint32_t x = v[i];
    std::uint8_t c = class_of(x);
    while (i > 0 && class_of(v[i - 1]) > c) {
        v[i] = v[i - 1];
        --i;
    }
    v[i] = x;
}

// How far insertion goes: real text has runs of one to four marks. Longer
// runs, which only crafted text has, are sorted by counting instead, so that
// a run costs time linear in its length.
constexpr std::size_t kShortRun = 32;

// Stable counting sort by class of the annotated non-starters v[0, n). Out
// of line, with a buffer of its own: only crafted text comes here.
__attribute__((noinline)) void sort_long_run(std::uint32_t* v, std::size_t n) noexcept {
    std::size_t next[256] = {};  // counts, then where the next value of each class goes
    for (std::size_t k = 0; k < n; ++k) ++next[class_of(v[k])];
    std::size_t at = 0;
    for (std::size_t& slot : next) {
        std::size_t count = slot;
        slot = at;
        at += count;
    }
    auto scratch = vorn_core::Vec<std::uint32_t>::with_capacity(n);
    std::uint32_t* sorted = scratch.extend_uninit(n);
    for (std::size_t k = 0; k < n; ++k) sorted[next[class_of(v[k])]++] = v[k];
    std::memcpy(v, sorted, n * sizeof *v);
}

// Canonical ordering of one whole run of annotated non-starters v[0, n).
inline void order_run(std::uint32_t* v, std::size_t n) noexcept {
    if (n > kShortRun) {
        sort_long_run(v, n);
        return;
    }
    for (std::size_t k = 1; k < n; ++k) sift_into_order(v, k);
}

// Canonical ordering of nfc's decomposed values, a value at a time as each
// is appended: an insertion sort in which a value moves back at most
// kShortRun places. Real text, with a few marks to a run and most of them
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
        std::size_t floor = i > kShortRun ? i - kShortRun : 0;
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
        sort_long_run(v + long_start_, end - long_start_);
        long_end_ = 0;
    }

private:
    // Notes the run of v[i], which v[i - kShortRun - 1, i] are all in. Each
    // value is looked at here once at most, whatever the run's length.
    __attribute__((noinline)) void note_long_run(std::uint32_t* v, std::size_t i) noexcept {
        std::size_t first = i - kShortRun - 1;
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
        if ((v[k] & kEntryClassAndFlag) == 0) {
            do {
                v[out++] = v[k++];
            } while (k < n && (v[k] & kEntryClassAndFlag) == 0);
            have_starter = true;
            starter = out - 1;
            last_class = 0;
            if (k == n) break;
        }
        std::uint32_t e = v[k] & kCodePointBits;
        std::uint8_t c = class_of(v[k]);
        bool blocked = last_class != 0 && last_class >= c;
        // Only a code point with quick-check Maybe is the second of a
        // composition record or a Hangul V or T (the generator's data has
        // it so, and a test holds it to that): for any other no composite
        // can be found.
        if (have_starter && !blocked && flag_of(v[k]) == kMaybe) {
            VORN_CHECK(starter < out, "starter index outside the composed sequence");
            std::uint32_t h = v[starter];
            std::uint32_t composite = compose_hangul(h, e);
            if (composite == 0) composite = compose_indexed(h, e);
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

const std::uint8_t* ucd_block() noexcept { return vorn_unicode_ucd1; }
std::size_t ucd_block_size() noexcept { return kBlockSize; }

std::uint32_t block_u32(std::size_t offset) noexcept { return read_u32(offset); }

std::uint8_t ccc(std::uint32_t cp) noexcept { return class_record(cp).klass; }

std::uint8_t quick_check(std::uint32_t cp) noexcept { return class_record(cp).flag; }

std::optional<Decomposition> decomposition(std::uint32_t cp) noexcept {
    if (cp < kFirstDecompRecord) return std::nullopt;
    std::size_t at = find_record(kDecompOffset, kDecompCount, kDecompRecord, cp);
    if (at == 0) return std::nullopt;
    return Decomposition{byte_at(at + 4), {read_u32(at + 5), read_u32(at + 9), read_u32(at + 13)}};
}

std::optional<std::uint32_t> compose_pair(std::uint32_t first, std::uint32_t second) noexcept {
    std::size_t lo = 0, hi = kCompCount;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        std::size_t at = kCompOffset + mid * kCompRecord;
        std::uint32_t key_first = read_u32(at);
        std::uint32_t key_second = read_u32(at + 4);
        if (first > key_first || (first == key_first && second > key_second)) {
            lo = mid + 1;
        } else if (first < key_first || second < key_second) {
            hi = mid;
        } else {
            return read_u32(at + 8);
        }
    }
    return std::nullopt;
}

void decompose(std::uint32_t cp, vorn_core::Vec<std::uint32_t>& out) noexcept {
    std::uint32_t s = cp - kSBase;
    if (s < kSCount) {
        out.push(kLBase + s / kNCount);
        out.push(kVBase + (s % kNCount) / kTCount);
        if (s % kTCount != 0) out.push(kTBase + s % kTCount);
        return;
    }
    if (auto d = decomposition(cp)) {
        VORN_CHECK(d->len <= 3, "decomposition longer than three code points");
        for (std::size_t k = 0; k < d->len; ++k) decompose(d->slots[k], out);
        return;
    }
    out.push(cp);
}

void canonical_order(std::uint32_t* cps, std::size_t n) noexcept {
    // Each run is annotated in place with its classes, looked up once per
    // code point, sorted, and stripped again.
    static_assert(kLastClassRecord <= kCodePointBits);
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t c = ccc(cps[i]);
        if (c == 0) {
            ++i;
            continue;
        }
        std::size_t start = i;
        do {
            cps[i] |= std::uint32_t{c} << 24;
        } while (++i < n && (c = ccc(cps[i])) != 0);
        order_run(cps + start, i - start);
        for (std::size_t k = start; k < i; ++k) cps[k] &= kCodePointBits;
    }
}

vorn_core::Bytes encode_utf8(const std::uint32_t* cps, std::size_t n) noexcept {
    // The exact length first, with every value tested, so that the bytes are
    // then written with no test for room.
    std::size_t bytes = n;
    bool bad = false;
    std::size_t k = 0;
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
    for (; k < n; ++k) {
        std::uint32_t cp = cps[k];
        bad |= (cp - 0xD800 < 0x800) | (cp > 0x10FFFF);
        bytes += std::size_t{cp > 0x7F} + std::size_t{cp > 0x7FF} + std::size_t{cp > 0xFFFF};
    }
    if (bad) vorn_core::fatal("the UCD never composes to a surrogate");
    auto out = vorn_core::Bytes::with_capacity(bytes);
    std::uint8_t* p = out.extend_uninit(bytes);
    std::uint8_t* const end = p + bytes;
    k = 0;
    while (k < n) {
        std::uint32_t cp = cps[k];
#if defined(__SSE2__)
        if (cp < 0x80 && n - k >= 16 && end - p >= 16) {
            // ASCII sixteen values at a time: the bytes after the first
            // value that is not are written again by what follows.
            unsigned above = narrow16(cps + k, p);
            std::size_t ascii = above == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(above));
            k += ascii;
            p += ascii;
            continue;
        }
#endif
        ++k;
        if (cp < 0x80) {
            *p++ = static_cast<std::uint8_t>(cp);
        } else if (cp < 0x800) {
            p[0] = static_cast<std::uint8_t>(0xC0 | cp >> 6);
            p[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            p += 2;
        } else if (cp < 0x10000) {
            p[0] = static_cast<std::uint8_t>(0xE0 | cp >> 12);
            p[1] = static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F));
            p[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            p += 3;
        } else {
            p[0] = static_cast<std::uint8_t>(0xF0 | cp >> 18);
            p[1] = static_cast<std::uint8_t>(0x80 | (cp >> 12 & 0x3F));
            p[2] = static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F));
            p[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            p += 4;
        }
    }
    return out;
}

vorn_core::Bytes nfc(const std::uint8_t* text, std::size_t len) noexcept {
    if (len == 0) return {};
    if (quick_check_passes(text, len)) {
        auto copy = vorn_core::Bytes::with_capacity(len);
        copy.extend(text, len);
        return copy;
    }
    // Full path, from the first code point: decompose and order, recompose.
    auto dec = vorn_core::Vec<std::uint32_t>::with_capacity(len);
    RunOrder order;
    for (std::size_t i = 0; i < len;) {
        if (text[i] < 0x80) {
            // A run of ASCII: one code point per byte, none with a record.
#if defined(__SSE2__)
            // Sixteen bytes at a time, widened into the room the buffer has.
            while (len - i >= 16 && dec.capacity() - dec.size() >= 16) {
                unsigned non_ascii = non_ascii_mask16(text + i);
                widen16(text + i, dec.end());
                std::size_t ascii = non_ascii == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(non_ascii));
                dec.extend_uninit(ascii);  // within the room: only counts them in
                i += ascii;
                if (ascii != 16) break;
            }
            if (i == len || text[i] >= 0x80) continue;
#endif
            std::size_t end = i + 1;
            while (end < len && text[end] < 0x80) ++end;
            std::uint32_t* p = dec.extend_uninit(end - i);
            for (; i < end; ++i) *p++ = text[i];
            continue;
        }
        std::uint32_t cp = decode(text, &i);
        if (cp < kFirstDecompRecord) {
            dec.push(cp);  // what decompose gives; no class record either
            continue;
        }
        // decompose, with the full decomposition taken from the index, and
        // canonical_order, a value at a time.
        if (std::uint32_t s = cp - kSBase; s < kSCount) {
            dec.push(with_class_record(kLBase + s / kNCount));
            order.appended(dec.data(), dec.size() - 1);
            dec.push(with_class_record(kVBase + (s % kNCount) / kTCount));
            order.appended(dec.data(), dec.size() - 1);
            if (s % kTCount != 0) {
                dec.push(with_class_record(kTBase + s % kTCount));
                order.appended(dec.data(), dec.size() - 1);
            }
            continue;
        }
        std::uint32_t e = entry(cp);
        if (std::uint32_t id = e & kEntryDecomposition; id != 0) {
            std::size_t from = idx::kExpansionEnd[id - 1];
            std::size_t at = dec.size();
            dec.extend(idx::kExpansion + from, idx::kExpansionEnd[id] - from);
            for (; at < dec.size(); ++at) order.appended(dec.data(), at);
        } else {
            dec.push(cp | (e & kEntryClassAndFlag));
            order.appended(dec.data(), dec.size() - 1);
        }
    }
    order.finish(dec.data(), dec.size());
    std::size_t composed = compose_in_place(dec.data(), dec.size());
    return encode_utf8(dec.data(), composed);
}

namespace indexed {

std::uint8_t ccc(std::uint32_t cp) noexcept { return static_cast<std::uint8_t>(entry(cp) >> 24); }

std::uint8_t quick_check(std::uint32_t cp) noexcept { return static_cast<std::uint8_t>(entry(cp) >> 22 & 3); }

std::size_t full_decomposition(std::uint32_t cp, std::uint32_t out[4]) noexcept {
    std::uint32_t id = entry(cp) & kEntryDecomposition;
    if (id == 0) return 0;
    std::size_t n = 0;
    for (std::size_t k = idx::kExpansionEnd[id - 1]; k < idx::kExpansionEnd[id]; ++k) out[n++] = idx::kExpansion[k];
    return n;
}

std::optional<std::uint32_t> compose_pair(std::uint32_t first, std::uint32_t second) noexcept {
    std::uint32_t composite = compose_indexed(first, second);
    return composite == 0 ? std::nullopt : std::optional<std::uint32_t>(composite);
}

std::size_t pair_count(std::uint32_t first) noexcept {
    std::uint32_t group = entry(first) >> kEntryPairGroupShift & kEntryPairGroup;
    return group == 0 ? 0 : std::size_t{idx::kPairEnd[group]} - idx::kPairEnd[group - 1];
}

}  // namespace indexed

}  // namespace vorn_unicode
