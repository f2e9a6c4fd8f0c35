// vorn-text: fingerprint texts, compare them and find near-duplicates in a
// corpus, through the public interface only.
//
//   vorn-text fingerprint [OPTION]... PATH...   one record per document
//   vorn-text compare [OPTION]... FILE FILE     the estimated similarity, 0 to 1
//   vorn-text dedup [OPTION]... PATH...         near-duplicate pairs and clusters
//   vorn-text index COMMAND DIR ...             a persistent near-duplicate index
//
// FILE "-" is standard input. Errors name the file (or document); a record
// is printed whole or not at all; the exit status follows one table for
// every command (command.h).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "dedup.h"
#include "dedup/corpus/documents.h"
#include "dedup/corpus/pool.h"
#include "dedup/formats/shingle_file.h"
#include "dedup/formats/stored.h"
#include "index.h"
#include "output.h"
#include "plan.h"
#include "vorn_text.hpp"

namespace {

using namespace vorn::tools;
namespace dedup = vorn::dedup;

void usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text fingerprint [OPTION]... PATH...\n"
        "       vorn-text compare [OPTION]... FILE FILE\n"
        "       vorn-text dedup [OPTION]... PATH...\n"
        "       vorn-text index COMMAND DIR [OPTION]... [ARGUMENT]...\n"
        "       vorn-text plan [--threshold T] [--documents N]\n"
        "       vorn-text --version\n"
        "Fingerprints texts for near-duplicate detection (fingerprint), compares\n"
        "two texts (compare), finds the near-duplicates in a corpus (dedup) and\n"
        "keeps a persistent index that new documents are checked against (index);\n"
        "plan shows what a threshold finds and what a corpus of N documents needs.\n"
        "`vorn-text COMMAND --help` describes a command and its options. --version\n"
        "prints the release, the canonical stream format, the Unicode versions of\n"
        "its data and the stored fingerprint format.\n"
        "A PATH is a file or a directory (its files, recursively); FILE may be - for\n"
        "standard input.\n",
        to);
    std::fputs(EXIT_HELP, to);
}

void fingerprint_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text fingerprint [OPTION]... PATH...\n"
        "Prints one record per document: file (or id), words, shingles,\n"
        "canonical_bytes and signature (128 lanes, 16 hexadecimal digits each), for\n"
        "`vorn-text dedup --fingerprints` to search without the texts.\n"
        "  --format json        one JSON object per line (the default)\n"
        "  --format binary      compact records, each with a checksum\n"
        "  --shingles           also store each document's shingle set in FILE.shingles\n"
        "                       beside --output FILE, for `vorn-text dedup --verify\n"
        "                       exact` (8 bytes a shingle)\n",
        to);
    std::fputs(OUTPUT_HELP, to);
    std::fputs(DOCUMENTS_HELP, to);
    std::fputs(EXIT_HELP, to);
}

void compare_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text compare [OPTION]... FILE FILE\n"
        "Prints the similarity of two texts: the fraction of their 128 signature\n"
        "lanes that agree, from 0 to 1. One FILE may be - for standard input.\n"
        "  --max-bytes SIZE     refuse a file larger than SIZE bytes (K, M, G: KiB, MiB,\n"
        "                       GiB; 0: no limit; default 64M)\n",
        to);
    std::fputs(EXIT_HELP, to);
}

int cmd_fingerprint(const std::vector<std::string>& args) {
    CorpusArgs input;
    auto format = dedup::StoredFormat::json;
    std::string output;
    bool shingles = false;
    ArgParser p("fingerprint", args);
    while (p.next()) {
        bool failed = false;
        if (auto status = p.help_or_version(fingerprint_usage)) return *status;
        if (p.is("--format")) {
            auto f = p.choice("json", "binary");
            if (!f) return EXIT_USAGE;
            format = *f == "binary" ? dedup::StoredFormat::binary : dedup::StoredFormat::json;
        } else if (p.is("--output")) {
            auto v = p.value();
            if (!v) return EXIT_USAGE;
            output = *v;
        } else if (p.is("--shingles")) {
            shingles = true;
        } else if (p.corpus_option(input, failed)) {
            if (failed) return EXIT_USAGE;
        } else if (p.is_option()) {
            return p.unknown();
        } else {
            input.corpus.sources.push_back({dedup::Source::Kind::path, p.current()});
        }
    }
    if (input.corpus.sources.empty()) {
        fingerprint_usage(stderr);
        return EXIT_USAGE;
    }
    if (shingles && (output.empty() || output == "-")) {
        std::fputs("vorn-text fingerprint: --shingles stores the sets beside the fingerprints: give --output FILE\n",
                   stderr);
        return EXIT_USAGE;
    }
    input.corpus.shingle_sets = shingles;
    Output out, sets;
    const char* doing = "reading the documents";
    return guarded("fingerprint", doing, [&]() -> int {
        try {
            dedup::check_sources(input.corpus);
        } catch (const dedup::InputError& e) {
            std::fprintf(stderr, "vorn-text fingerprint: %s\n", e.what());
            return EXIT_USAGE;
        }
        std::string error;
        const std::string sets_path = shingles ? dedup::shingle_file_for(output) : std::string();
        if (!out.open(output, error) || (shingles && !sets.open(sets_path, error))) {
            std::fprintf(stderr, "vorn-text fingerprint: %s\n", error.c_str());
            return EXIT_OUTPUT;
        }
        if (format == dedup::StoredFormat::binary && !out.is_file() && isatty(STDOUT_FILENO) != 0) {
            std::fputs("vorn-text fingerprint: binary output goes to a file or a pipe, not a terminal\n", stderr);
            return EXIT_USAGE;
        }
        dedup::FingerprintWriter writer(out.stream(), format);
        std::optional<dedup::ShingleSetWriter> set_writer;
        if (shingles) set_writer.emplace(sets.stream());
        std::size_t skipped = 0;
        try {
            dedup::fingerprint_corpus(input.corpus, input.threads, [&](dedup::Result&& r) {
                if (!r.record) {
                    ++skipped;
                    std::fprintf(stderr, "vorn-text fingerprint: %s: skipped\n", r.error.c_str());
                    return;
                }
                writer.write(*r.record);
                if (set_writer) set_writer->write(*r.record);
            });
        } catch (const dedup::InputError& e) {
            std::fprintf(stderr, "vorn-text fingerprint: %s\n", e.what());
            return EXIT_USAGE;  // a file output is not kept: it would look whole
        }
        doing = "writing the output";
        // The sets first: fingerprints that appear under their name have their sets beside them.
        if (set_writer && (!set_writer->finish() || !sets.commit())) {
            std::fprintf(stderr, "vorn-text fingerprint: cannot write %s: %s\n", sets_path.c_str(),
                         std::strerror(errno));
            return EXIT_OUTPUT;
        }
        if (!writer.finish() || !out.commit()) {
            std::fprintf(stderr, "vorn-text fingerprint: cannot write %s: %s\n",
                         out.is_file() ? output.c_str() : "the output", std::strerror(errno));
            return EXIT_OUTPUT;
        }
        return skipped == 0 ? EXIT_DONE : EXIT_SKIPPED;
    });
}

int cmd_compare(const std::vector<std::string>& args) {
    std::uint64_t max_bytes = dedup::DEFAULT_MAX_BYTES;
    std::vector<std::string> files;
    ArgParser p("compare", args);
    while (p.next()) {
        if (auto status = p.help_or_version(compare_usage)) return *status;
        if (p.is("--max-bytes")) {
            auto n = p.size();
            if (!n) return EXIT_USAGE;
            max_bytes = *n;
        } else if (p.is_option()) {
            return p.unknown();
        } else {
            files.push_back(p.current());
        }
    }
    if (files.size() != 2) {
        compare_usage(stderr);
        return EXIT_USAGE;
    }
    if (files[0] == "-" && files[1] == "-") {
        std::fputs("vorn-text compare: standard input (-) can be read only once\n", stderr);
        return EXIT_USAGE;
    }
    const char* doing = "reading the texts";
    return guarded("compare", doing, [&]() -> int {
        dedup::Result a = dedup::fingerprint_file(files[0], max_bytes);
        dedup::Result b = dedup::fingerprint_file(files[1], max_bytes);
        for (const dedup::Result* r : {&a, &b}) {
            if (!r->record) std::fprintf(stderr, "vorn-text compare: %s\n", r->error.c_str());
        }
        if (!a.record || !b.record) return EXIT_USAGE;
        doing = "writing the output";
        std::printf("%.17g\n", vorn::text::similarity(a.record->lanes, b.record->lanes));
        return finish_stdout("compare");
    });
}

}  // namespace

int main(int argc, char** argv) {
    // A file size limit makes writes fail (and say so) rather than kill the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage(stderr);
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
    if (args[0] == "plan") return cmd_plan(rest);
    std::fprintf(stderr, "vorn-text: unknown command %s (see vorn-text --help)\n", args[0].c_str());
    return EXIT_USAGE;
}
