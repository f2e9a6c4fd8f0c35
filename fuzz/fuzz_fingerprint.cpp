// vorn_text_fingerprint on arbitrary bytes. The status must be -2 exactly
// when an independent strict decoder rejects the bytes; for every other
// input the stream is taken apart and each piece re-derived, and the whole
// stream must be the one the reference path builds (which canonicalises the
// canonical text once more, where the shipped path does so only when it
// must): deviations are not tolerated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "vorn/testing/reference.h"
#include "vorn_text.h"

namespace {

// Decodes into `out` when the bytes are well formed, by the table alone.
bool decode_strict(const std::uint8_t* p, std::size_t n, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < n;) {
        std::size_t len = vorn::fuzz::strict_length(p + i, n - i);
        if (len == 0) return false;
        std::uint32_t cp = p[i] & (len == 1 ? 0x7Fu : len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
        for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (p[i + k] & 0x3Fu);
        out.push_back(cp);
        i += len;
    }
    return true;
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint32_t> cps;
    const bool valid = decode_strict(data, size, cps);

    auto* const sentinel_buf = reinterpret_cast<std::uint8_t*>(0x5A5A);
    std::uint8_t* buf = sentinel_buf;
    std::size_t len = 0xA5A5;
    const std::int32_t status = vorn_text_fingerprint(data, size, &buf, &len);
    if (!valid) {
        REQUIRE(status == VORN_TEXT_ERR_UTF8);
        REQUIRE(buf == sentinel_buf && len == 0xA5A5);
        return 0;
    }
    REQUIRE(status == VORN_TEXT_OK);
    REQUIRE(buf != nullptr && buf != sentinel_buf);
    REQUIRE(len >= 1033);

    // Layout: counts, canonical text at offset 8, 1024 bytes of lanes.
    const std::size_t canon_len = len - 1032;
    const std::uint8_t* canon = buf + 8;
    // The canonical text is well formed, its line feed is its only trailing
    // white space, and it is what the steps give one after the other (with
    // nfc, which fuzz_nfc holds to ICU).
    std::vector<std::uint32_t> canon_cps;
    REQUIRE(decode_strict(canon, canon_len, canon_cps));
    REQUIRE(canon_cps.back() == 0x0A);
    REQUIRE(canon_cps.size() == 1 || !vorn::text::reference::listed_white_space(canon_cps[canon_cps.size() - 2]));
    REQUIRE(canon_cps == vorn::text::reference::canonical_by_steps(data, size));

    // Counts: a recount of the maximal runs of non-white-space code points.
    std::uint64_t words = 0;
    bool in_word = false;
    for (std::uint32_t cp : canon_cps) {
        if (vorn::text::reference::listed_white_space(cp)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    const std::uint64_t shingles = words == 0 ? 0 : words < 3 ? 1 : words - 2;
    REQUIRE(be32(buf) == static_cast<std::uint32_t>(words));
    REQUIRE(be32(buf + 4) == static_cast<std::uint32_t>(shingles));

    // The lanes are the signature of the canonical text, and the whole
    // stream is the reference path's.
    auto sig = vorn::text::signature(canon, canon_len);
    REQUIRE(sig.size() == 128);
    const std::uint8_t* lanes = buf + 8 + canon_len;
    for (std::size_t i = 0; i < 128; ++i) REQUIRE(le64(lanes + 8 * i) == sig[i]);
    vorn::core::Bytes reference = vorn::text::reference::canonical_stream(data, size);
    REQUIRE(reference.size() == len && std::memcmp(reference.data(), buf, len) == 0);

    // The same bytes give the same stream again, in a separate buffer.
    std::uint8_t* again = nullptr;
    std::size_t again_len = 0;
    REQUIRE(vorn_text_fingerprint(data, size, &again, &again_len) == VORN_TEXT_OK);
    REQUIRE(again != buf && again_len == len && std::memcmp(again, buf, len) == 0);
    vorn_text_free(again, again_len);
    vorn_text_free(buf, len);
    return 0;
}
