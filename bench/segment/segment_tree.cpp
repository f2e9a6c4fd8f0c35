// Writes a segmented copy of a directory tree, for the quality benchmark to
// run vorn-text dedup on what `--segment` will give it: every regular file
// under SRC, segmented by vorn::text::segment, at the same path under DST.
// Usage: segment_tree SRC DST. Exit status 1 when a file is not valid UTF-8
// (it is named and not written), 2 when a file cannot be read or written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vorn/core/alloc.h"
#include "vorn/core/utf8.h"
#include "vorn/text/segment.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: segment_tree SRC DST\n");
        return 2;
    }
    const fs::path src = argv[1], dst = argv[2];
    int status = 0;
    std::size_t files = 0, changed = 0;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "segment_tree: cannot read %s\n", e.path().c_str());
            return 2;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        if (!vorn::core::utf8::is_valid(bytes, text.size())) {
            std::fprintf(stderr, "segment_tree: %s is not valid UTF-8\n", e.path().c_str());
            status = 1;
            continue;
        }
        vorn::core::Bytes out;
        const bool seg = vorn::text::segment(bytes, text.size(), out);
        const fs::path to = dst / fs::relative(e.path(), src);
        fs::create_directories(to.parent_path());
        std::ofstream o(to, std::ios::binary);
        o.write(seg ? reinterpret_cast<const char*>(out.data()) : text.data(),
                static_cast<std::streamsize>(seg ? out.size() : text.size()));
        if (!o.good()) {
            std::fprintf(stderr, "segment_tree: cannot write %s\n", to.c_str());
            return 2;
        }
        ++files;
        changed += seg;
    }
    std::fprintf(stderr, "segment_tree: %zu files, %zu changed by segmenting\n", files, changed);
    return status;
}
