// C++'s segment for the JVM tests to compare Java's with:
//   segment_dump            standard input segmented (as it is when segment
//                           leaves it so) to standard output;
//   segment_dump --classes  the class of every code point U+0000..U+10FFFF,
//                           one byte each;
//   segment_dump --version  SEGMENT_VERSION and the line feed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vorn/core/alloc.h"
#include "vorn/core/utf8.h"
#include "vorn/text/segment.h"
#include "vorn/unicode/spacing.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%u\n", vorn::text::SEGMENT_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--classes") == 0) {
        std::vector<std::uint8_t> classes(0x110000);
        for (std::uint32_t cp = 0; cp < classes.size(); ++cp) classes[cp] = vorn::unicode::spacing_of(cp);
        return std::fwrite(classes.data(), 1, classes.size(), stdout) == classes.size() && std::fflush(stdout) == 0 ? 0
                                                                                                                    : 2;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: segment_dump [--classes | --version]\n");
        return 2;
    }
    std::vector<std::uint8_t> text;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) text.insert(text.end(), chunk, chunk + n);
    if (std::ferror(stdin)) return 2;
    if (!vorn::core::utf8::is_valid(text.data(), text.size())) {
        std::fprintf(stderr, "segment_dump: not valid UTF-8\n");
        return 3;
    }
    vorn::core::Bytes out;
    const bool changed = vorn::text::segment(text.data(), text.size(), out);
    const std::uint8_t* data = changed ? out.data() : text.data();
    const std::size_t size = changed ? out.size() : text.size();
    return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0 ? 0 : 2;
}
