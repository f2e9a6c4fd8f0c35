// Writes the canonical stream of standard input, as vorn_text_fingerprint
// returns it, to standard output. Exit status 3 and the status code on
// standard error when the C function refuses the bytes.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "vorn_text.h"

int main() {
    std::vector<std::uint8_t> text;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) text.insert(text.end(), chunk, chunk + n);
    if (std::ferror(stdin)) return 2;

    std::uint8_t* stream = nullptr;
    std::size_t length = 0;
    std::int32_t rc = vorn_text_fingerprint(text.data(), text.size(), &stream, &length);
    if (rc != VORN_TEXT_OK) {
        std::fprintf(stderr, "status %d\n", static_cast<int>(rc));
        return 3;
    }
    bool written = std::fwrite(stream, 1, length, stdout) == length && std::fflush(stdout) == 0;
    vorn_text_free(stream, length);
    return written ? 0 : 2;
}
