// vorn-text: fingerprint texts, compare them and find near-duplicates in a
// corpus; each command is a file of its own (commands.h).
//
//   vorn-text fingerprint [OPTION]... PATH...   one record per document
//   vorn-text compare [OPTION]... FILE FILE     the estimated similarity, 0 to 1
//   vorn-text dedup [OPTION]... PATH...         near-duplicate pairs and clusters
//   vorn-text index COMMAND DIR ...             a persistent near-duplicate index
//   vorn-text serve DIR [OPTION]...             that index over HTTP, for many clients
//
// FILE "-" is standard input. Errors name the file (or document); a record
// is printed whole or not at all; the exit status follows one table for
// every command (command.h).

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "commands.h"

namespace {

using namespace vorn::tools;

void usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text fingerprint [OPTION]... PATH...\n"
        "       vorn-text compare [OPTION]... FILE FILE\n"
        "       vorn-text dedup [OPTION]... PATH...\n"
        "       vorn-text index COMMAND DIR [OPTION]... [ARGUMENT]...\n"
        "       vorn-text serve DIR [OPTION]...\n"
        "       vorn-text plan [--threshold T] [--documents N]\n"
        "       vorn-text --version\n"
        "Fingerprints texts for near-duplicate detection (fingerprint), compares\n"
        "two texts (compare), finds the near-duplicates in a corpus (dedup) and\n"
        "keeps a persistent index that new documents are checked against (index),\n"
        "which serve answers over HTTP for many clients at once;\n"
        "plan shows what a threshold finds and what a corpus of N documents needs.\n"
        "`vorn-text COMMAND --help` describes a command and its options. --version\n"
        "prints the release, the canonical stream format, the Unicode versions of\n"
        "its data and the stored fingerprint format.\n"
        "A PATH is a file or a directory (its files, recursively); FILE may be - for\n"
        "standard input.\n",
        to);
    std::fputs(EXIT_HELP, to);
}

}  // namespace

int main(int argc, char** argv) {
    // A file size limit makes writes fail (and say so) rather than kill the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs("vorn-text: no command given: fingerprint, compare, dedup, index or plan (see vorn-text --help)\n",
                   stderr);
        return EXIT_USAGE;
    }
    if (args[0] == "-h" || args[0] == "--help") {
        usage(stdout);
        return finish_stdout("");
    }
    if (args[0] == "--version") return print_version("");
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "fingerprint") return cmd_fingerprint(rest);
    if (args[0] == "compare") return cmd_compare(rest);
    if (args[0] == "dedup") return cmd_dedup(rest);
    if (args[0] == "index") return cmd_index(rest);
    if (args[0] == "serve") return cmd_serve(rest);
    if (args[0] == "plan") return cmd_plan(rest);
    std::fprintf(stderr, "vorn-text: unknown command %s (see vorn-text --help)\n", args[0].c_str());
    return EXIT_USAGE;
}
