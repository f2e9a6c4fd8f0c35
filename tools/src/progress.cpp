// vorn-text's progress line and skipped-document messages.
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vorn::tools {

Progress::Progress(const char* command, bool verbose)
    : command_(command), on_(isatty(STDERR_FILENO) != 0), verbose_(verbose), start_(std::chrono::steady_clock::now()) {}

void Progress::fingerprinted(std::size_t documents) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    double s = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\r\033[Kvorn-text %s: %zu documents fingerprinted (%.0f/s)", command_, documents,
                 static_cast<double>(documents) / std::max(s, 1e-9));
}

void Progress::skipped(const std::string& message) {
    clear();
    std::fprintf(stderr, "vorn-text %s: %s: skipped\n", command_, message.c_str());
}

void Progress::unspaced(const vorn::dedup::Record& r) {
    if (!verbose_) return;
    clear();
    std::fprintf(stderr,
                 "vorn-text %s: %s: looks like text without spaces between words (--segment would compare its "
                 "characters)\n",
                 command_, vorn::dedup::name_of(r).c_str());
}

void Progress::searching() {
    doing_ = "finding pairs";
    clear();
    if (on_) std::fprintf(stderr, "vorn-text %s: finding pairs", command_);
}

void Progress::clear() {
    if (on_) std::fputs("\r\033[K", stderr);
}

}  // namespace vorn::tools
