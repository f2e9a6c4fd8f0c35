// The segmented fingerprint through the C++ interfaces, for
// segment_front_doors.py to compare with the other front doors: each text on
// standard input (a 4-byte big-endian length, then UTF-8) segmented by
// vorn::text::segment and fingerprinted by the library (its C interface,
// as the text module is built without exceptions), one
// line each: words, shingles and the 128 lanes in hexadecimal.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vorn/core/alloc.h"
#include "vorn/text/segment.h"
#include "vorn_text.h"

int main() {
    std::vector<unsigned char> input;
    unsigned char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;)
        input.insert(input.end(), chunk, chunk + n);
    for (std::size_t at = 0; at + 4 <= input.size();) {
        const std::size_t len = std::size_t{input[at]} << 24 | std::size_t{input[at + 1]} << 16 |
                                std::size_t{input[at + 2]} << 8 | input[at + 3];
        at += 4;
        if (at + len > input.size()) return 3;
        const auto* text = input.data() + at;
        at += len;
        vorn::core::Bytes segmented;
        const bool changed = vorn::text::segment(text, len, segmented);
        const std::string_view view =
            changed ? vorn::core::as_view(segmented) : std::string_view(reinterpret_cast<const char*>(text), len);
        std::uint8_t* stream = nullptr;
        std::size_t size = 0;
        if (vorn_text_fingerprint(reinterpret_cast<const std::uint8_t*>(view.data()), view.size(), &stream, &size) !=
            VORN_TEXT_OK) {
            return 4;
        }
        std::printf("%u %u", vorn_text_stream_word_count(stream, size), vorn_text_stream_shingle_count(stream, size));
        for (std::size_t i = 0; i < VORN_TEXT_SIGNATURE_LANES; ++i) {
            std::printf(" %016llx", static_cast<unsigned long long>(vorn_text_stream_lane(stream, size, i)));
        }
        std::printf("\n");
        vorn_text_free(stream, size);
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
}
