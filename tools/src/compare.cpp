// vorn-text compare: the estimated similarity of two texts.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "commands.h"
#include "vorn/dedup/corpus/documents.h"
#include "vorn_text.hpp"

namespace vorn::tools {

namespace {

namespace dedup = vorn::dedup;

void compare_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text compare [OPTION]... FILE FILE\n"
        "Prints the similarity of two texts: the fraction of their 128 signature\n"
        "lanes that agree, from 0 to 1. One FILE may be - for standard input.\n"
        "  --max-bytes SIZE     refuse a file larger than SIZE bytes (K, M, G: KiB, MiB,\n"
        "                       GiB; 0: no limit; default 64M)\n",
        to);
    std::fputs(SEGMENT_HELP, to);
    std::fputs(EXIT_HELP, to);
}

}  // namespace

int cmd_compare(const std::vector<std::string>& args) {
    std::uint64_t max_bytes = dedup::DEFAULT_MAX_BYTES;
    bool segment = false;
    std::vector<std::string> files;
    ArgParser p("compare", args);
    while (p.next()) {
        if (auto status = p.help_or_version(compare_usage)) return *status;
        if (p.is("--max-bytes")) {
            auto n = p.size();
            if (!n) return EXIT_USAGE;
            max_bytes = *n;
        } else if (p.is("--segment")) {
            segment = true;
        } else if (p.is_option()) {
            return p.unknown();
        } else {
            files.push_back(p.current());
        }
    }
    if (files.size() != 2) {
        return p.missing("takes two files, " + std::to_string(files.size()) + " given");
    }
    if (files[0] == "-" && files[1] == "-") {
        std::fputs("vorn-text compare: standard input (-) can be read only once\n", stderr);
        return EXIT_USAGE;
    }
    const char* doing = "reading the texts";
    return guarded("compare", doing, [&]() -> int {
        dedup::Result a = dedup::fingerprint_file(files[0], max_bytes, false, segment);
        dedup::Result b = dedup::fingerprint_file(files[1], max_bytes, false, segment);
        for (const dedup::Result* r : {&a, &b}) {
            if (!r->record) std::fprintf(stderr, "vorn-text compare: %s\n", r->error.c_str());
        }
        if (!a.record || !b.record) return EXIT_USAGE;
        doing = "writing the output";
        std::printf("%.17g\n", vorn::text::similarity(a.record->lanes, b.record->lanes));
        return finish_stdout("compare");
    });
}

}  // namespace vorn::tools
