// nfc against ICU 72 on text drawn from code points assigned in Unicode 15.0
// (ICU 72's version; normalisation of an assigned character never changes
// in later versions), plus: decompose and canonical_order against ICU's NFD,
// idempotence, and agreement of the quick-check path with the full path.
//
// Input: a code point per two or three bytes. The first byte's low two bits
// pick a pool: ASCII; code points that take part in normalisation (a class,
// a decomposition, or composing with a neighbour); Hangul jamo and
// syllables; or any assigned code point.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorn/testing/utf8_append.h"
#include "vorn/testing/ucd.h"
#include "vorn/unicode/nfc.h"

namespace {

struct Pools {
    std::vector<std::uint32_t> normalising;  // ccc != 0, a decomposition, or combines with a neighbour
    std::vector<std::uint32_t> assigned;     // every assigned scalar value of Unicode 15.0
    const icu::Normalizer2* icu_nfc;
    const icu::Normalizer2* icu_nfd;
};

const Pools& pools() {
    static const Pools p = [] {
        Pools r;
        UErrorCode e = U_ZERO_ERROR;
        r.icu_nfc = icu::Normalizer2::getNFCInstance(e);
        r.icu_nfd = icu::Normalizer2::getNFDInstance(e);
        if (U_FAILURE(e)) std::abort();
        for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            if (u_charType(cp) == U_UNASSIGNED) continue;
            r.assigned.push_back(static_cast<std::uint32_t>(cp));
            icu::UnicodeString d;
            if (u_getCombiningClass(cp) != 0 || r.icu_nfd->getDecomposition(cp, d) ||
                !r.icu_nfc->hasBoundaryBefore(cp) || !r.icu_nfc->hasBoundaryAfter(cp)) {
                r.normalising.push_back(static_cast<std::uint32_t>(cp));
            }
        }
        return r;
    }();
    return p;
}

void put_utf8(std::string& s, std::uint32_t cp) { vorn::testing::append_utf8(s, cp); }

std::vector<std::uint32_t> draw(const std::uint8_t* data, std::size_t size) {
    const Pools& p = pools();
    std::vector<std::uint32_t> cps;
    std::size_t i = 0;
    auto next = [&]() -> std::uint32_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        std::uint32_t b0 = next();
        std::uint32_t idx = (b0 >> 2) << 8 | next();  // 14 bits
        switch (b0 & 3) {
            case 0: cps.push_back(idx & 0x7F); break;
            case 1: cps.push_back(p.normalising[idx % p.normalising.size()]); break;
            case 2:
                if (idx & 1) {
                    cps.push_back(0xAC00 + (idx >> 1) % 11172);  // a syllable, LV or LVT
                } else {
                    // L 1100..1112, V 1161..1175, T 11A7..11C2 (11A7 never composes).
                    std::uint32_t j = (idx >> 1) % (19 + 21 + 28);
                    cps.push_back(j < 19 ? 0x1100 + j : j < 40 ? 0x1161 + (j - 19) : 0x11A7 + (j - 40));
                }
                break;
            default: cps.push_back(p.assigned[(idx << 8 | next()) % p.assigned.size()]); break;
        }
    }
    return cps;
}

std::string hex(const std::string& utf8) {
    std::string out;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
    char buf[16];
    for (int32_t k = 0; k < u.length(); k = u.moveIndex32(k, 1)) {
        std::snprintf(buf, sizeof buf, "U+%04X ", static_cast<unsigned>(u.char32At(k)));
        out += buf;
    }
    return out;
}

[[noreturn]] void mismatch(const char* what, const std::string& input, const std::string& got,
                           const std::string& want) {
    std::fprintf(stderr, "fuzz_nfc: %s\n  input: %s\n  got:   %s\n  want:  %s\n", what, hex(input).c_str(),
                 hex(got).c_str(), hex(want).c_str());
    std::abort();
}

std::string ours(const std::string& s) {
    vorn::core::Bytes b = vorn::unicode::nfc(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return std::string(vorn::core::as_view(b));
}

std::string icu_normalize(const icu::Normalizer2* n, const std::string& s) {
    UErrorCode e = U_ZERO_ERROR;
    icu::UnicodeString r = n->normalize(icu::UnicodeString::fromUTF8(s), e);
    if (U_FAILURE(e)) std::abort();
    std::string out;
    r.toUTF8String(out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)pools();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Pools& p = pools();
    const std::vector<std::uint32_t> cps = draw(data, size);
    std::string text;
    for (std::uint32_t cp : cps) put_utf8(text, cp);

    const std::string got = ours(text);
    const std::string want = icu_normalize(p.icu_nfc, text);
    if (got != want) mismatch("nfc differs from ICU", text, got, want);

    // The full decomposition in canonical order is NFD.
    vorn::core::Vec<std::uint32_t> dec;
    for (std::uint32_t cp : cps) vorn::unicode::decompose(cp, dec);
    vorn::unicode::canonical_order(dec.data(), dec.size());
    std::string nfd;
    for (std::uint32_t cp : dec) put_utf8(nfd, cp);
    const std::string want_nfd = icu_normalize(p.icu_nfd, text);
    if (nfd != want_nfd) mismatch("decompose + canonical_order differ from ICU's NFD", text, nfd, want_nfd);

    const std::string twice = ours(got);
    // NOLINTNEXTLINE(readability-suspicious-call-argument): the input here is nfc's own output
    if (twice != got) mismatch("nfc is not idempotent", got, twice, got);

    const auto* t = reinterpret_cast<const std::uint8_t*>(text.data());
    if (vorn::unicode::quick_check_passes(t, text.size())) {
        if (got != text) mismatch("quick check passed but the text changed", text, got, text);
        UErrorCode e = U_ZERO_ERROR;
        if (p.icu_nfc->quickCheck(icu::UnicodeString::fromUTF8(text), e) != UNORM_YES) {
            mismatch("quick check passed where ICU's does not say yes", text, got, want);
        }
    }

    // U+212B forces the full path; U+0000 after it neither composes nor
    // reorders with anything, so the rest must come out as it does alone.
    const std::string forced = ours(std::string("\xE2\x84\xAB", 3) + std::string(1, '\0') + text);
    const std::string expect_forced = std::string("\xC3\x85", 2) + std::string(1, '\0') + got;
    if (forced != expect_forced) mismatch("full path differs from quick path", text, forced, expect_forced);
    return 0;
}
