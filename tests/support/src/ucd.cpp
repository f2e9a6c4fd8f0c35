#include "vorn/testing/ucd.h"

#include "hangul.h"
#include "index.h"
#include "order.h"
#include "unchanged.h"
#include "vorn/core/fatal.h"
#include "vorn/unicode/ucd1.h"

namespace vorn::unicode {
namespace {

// Lowest keys of the class and decomposition tables and the highest of the
// class table: nothing outside has a record.
constexpr std::uint32_t FIRST_CLASS_RECORD = 0x0300;
constexpr std::uint32_t LAST_CLASS_RECORD = 0x2FA1D;
constexpr std::uint32_t FIRST_DECOMPOSITION_RECORD = 0x00C0;

inline std::uint8_t byte_at(std::size_t pos) noexcept {
    if (__builtin_expect(pos >= ucd1::BLOCK_SIZE, 0)) core::fatal("read outside the Unicode normalisation data");
    return ucd1::block()[pos];
}

inline std::uint32_t read_u32(std::size_t pos) noexcept {
    return static_cast<std::uint32_t>(byte_at(pos)) | static_cast<std::uint32_t>(byte_at(pos + 1)) << 8 |
           static_cast<std::uint32_t>(byte_at(pos + 2)) << 16 | static_cast<std::uint32_t>(byte_at(pos + 3)) << 24;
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
    if (cp < FIRST_CLASS_RECORD || cp > LAST_CLASS_RECORD) return {0, 0};
    std::size_t at = find_record(ucd1::CLASS_OFFSET, ucd1::CLASS_COUNT, ucd1::CLASS_RECORD, cp);
    if (at == 0) return {0, 0};
    return {byte_at(at + 4), byte_at(at + 5)};
}

}  // namespace

std::uint32_t block_u32(std::size_t offset) noexcept { return read_u32(offset); }

std::uint8_t ccc(std::uint32_t cp) noexcept { return class_record(cp).klass; }

std::uint8_t quick_check(std::uint32_t cp) noexcept { return class_record(cp).flag; }

std::optional<Decomposition> decomposition(std::uint32_t cp) noexcept {
    if (cp < FIRST_DECOMPOSITION_RECORD) return std::nullopt;
    std::size_t at = find_record(ucd1::DECOMPOSITION_OFFSET, ucd1::DECOMPOSITION_COUNT, ucd1::DECOMPOSITION_RECORD, cp);
    if (at == 0) return std::nullopt;
    return Decomposition{byte_at(at + 4), {read_u32(at + 5), read_u32(at + 9), read_u32(at + 13)}};
}

std::optional<std::uint32_t> compose_pair(std::uint32_t first, std::uint32_t second) noexcept {
    std::size_t lo = 0, hi = ucd1::COMPOSITION_COUNT;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        std::size_t at = ucd1::COMPOSITION_OFFSET + mid * ucd1::COMPOSITION_RECORD;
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

void decompose(std::uint32_t cp, core::Vec<std::uint32_t>& out) noexcept {
    if (hangul::is_syllable(cp)) {
        std::uint32_t jamo[3];
        unsigned n = hangul::decompose(cp, jamo);
        out.extend(jamo, n);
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
    static_assert(LAST_CLASS_RECORD <= order::CODE_POINT_BITS);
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
        order::order_run(cps + start, i - start);
        for (std::size_t k = start; k < i; ++k) cps[k] &= order::CODE_POINT_BITS;
    }
}

}  // namespace vorn::unicode

namespace vorn::testing::indexed {

namespace index = unicode::index;

std::uint8_t ccc(std::uint32_t cp) noexcept { return index::class_of_entry(index::entry(cp)); }

std::uint8_t quick_check(std::uint32_t cp) noexcept { return index::flag_of_entry(index::entry(cp)); }

std::size_t full_decomposition(std::uint32_t cp, std::uint32_t out[4]) noexcept {
    index::Expansion x = index::expansion(index::entry(cp));
    std::size_t n = 0;
    for (std::size_t k = x.first; k < x.last; ++k) out[n++] = index::EXPANSION[k];
    return n;
}

std::optional<std::uint32_t> compose_pair(std::uint32_t first, std::uint32_t second) noexcept {
    std::uint32_t composite = index::compose(first, second);
    return composite == 0 ? std::nullopt : std::optional<std::uint32_t>(composite);
}

std::size_t pair_count(std::uint32_t first) noexcept {
    index::Pairs p = index::pairs(index::entry(first));
    return p.last - p.first;
}

bool plain_starter_by_bytes(const std::uint8_t* p) noexcept {
    return p[0] < 0xE0 ? index::PLAIN_STARTERS.two_byte(p) : index::PLAIN_STARTERS.three_byte(p);
}

bool unchanged_by_bytes(const std::uint8_t* p) noexcept {
    const auto& bits = unicode::unchanged::BY_BYTES;
    return p[0] < 0xE0 ? bits.two_byte(p) : bits.three_byte(p);
}

}  // namespace vorn::testing::indexed
