// segment, then the fingerprint, on arbitrary bytes. For well-formed UTF-8
// (others are no text to segment) the segmented form must be well-formed
// too, the text with only spaces put in, and the same when segmented again;
// the library must fingerprint it; and the NFD and NFC forms of the text
// (decomposed by the test support's Unicode data, composed by the library's
// NFC) must segment to texts of one fingerprint, since a mark never gets a
// space before it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "vorn/core/alloc.h"
#include "vorn/testing/ucd.h"
#include "vorn/testing/utf8_append.h"
#include "vorn/text/segment.h"
#include "vorn/unicode/nfc.h"
#include "vorn_text.h"

namespace {

namespace vu = vorn::unicode;
using vorn::core::Bytes;

#define CHECK(cond) \
    if (!(cond)) vorn::fuzz::fail("fuzz_segment", #cond)

bool well_formed(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        const std::size_t len = vorn::fuzz::strict_length(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The text segmented, or the text itself where segment leaves it so.
std::string segmented(const std::string& text) {
    Bytes out;
    if (!vorn::text::segment(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out)) return text;
    return std::string(vorn::core::as_view(out));
}

std::string stream(const std::string& text) {
    std::uint8_t* s = nullptr;
    std::size_t n = 0;
    CHECK(vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &s, &n) ==
          VORN_TEXT_OK);
    std::string out(reinterpret_cast<const char*>(s), n);
    vorn_text_free(s, n);
    return out;
}

std::string decoded_nfd(const std::uint8_t* p, std::size_t n) {
    vorn::core::Vec<std::uint32_t> cps;
    for (std::size_t i = 0; i < n;) {
        const std::size_t len = vorn::fuzz::strict_length(p + i, n - i);
        std::uint32_t cp = p[i] & (len == 1 ? 0x7Fu : len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
        for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (p[i + k] & 0x3Fu);
        vu::decompose(cp, cps);
        i += len;
    }
    vu::canonical_order(cps.data(), cps.size());
    std::string out;
    for (std::uint32_t cp : cps) vorn::testing::append_utf8(out, cp);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!well_formed(data, size)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string once = segmented(text);
    CHECK(well_formed(reinterpret_cast<const std::uint8_t*>(once.data()), once.size()));
    // Only spaces put in: the text comes back without them.
    std::size_t i = 0;
    for (char c : once) {
        if (i < text.size() && c == text[i]) {
            ++i;
        } else {
            CHECK(c == ' ');
        }
    }
    CHECK(i == text.size());
    CHECK(segmented(once) == once);
    stream(once);

    const std::string nfd = decoded_nfd(data, size);
    const Bytes nfc = vu::nfc(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const std::string nfc_text(vorn::core::as_view(nfc));
    CHECK(stream(segmented(nfd)) == stream(segmented(nfc_text)));
    return 0;
}
