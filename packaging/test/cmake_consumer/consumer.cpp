// Prints the release the header names and the similarity of two files,
// through the installed C++ header and library.
#include <vorn_text.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

static std::string read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "consumer: cannot open %s\n", path);
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto a = vorn::text::Fingerprint::of(read(argv[1]));
    auto b = vorn::text::Fingerprint::of(read(argv[2]));
    std::printf("%d.%d.%d %.17g\n", VORN_TEXT_VERSION_MAJOR, VORN_TEXT_VERSION_MINOR, VORN_TEXT_VERSION_PATCH,
                vorn::text::similarity(a, b));
    return 0;
}
