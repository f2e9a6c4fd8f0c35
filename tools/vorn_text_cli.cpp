// vorn-text: fingerprint texts, compare them and find near-duplicates in a
// corpus, through the public interface only.
//
//   vorn-text fingerprint [OPTION]... PATH...   one record per document
//   vorn-text compare FILE FILE                 the estimated similarity, 0 to 1
//   vorn-text dedup [OPTION]... PATH...         near-duplicate pairs and clusters
//   vorn-text index COMMAND DIR ...             a persistent near-duplicate index
//
// FILE "-" is standard input. Errors name the file (or document) and make the
// exit status non-zero; a record is printed whole or not at all.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "args.hpp"
#include "dedup.hpp"
#include "dedup/documents.hpp"
#include "dedup/pool.hpp"
#include "dedup/stored.hpp"
#include "index.hpp"
#include "vorn_text.hpp"

namespace {

using namespace vorn_tools;
namespace dedup = vorn::dedup;

void usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text fingerprint [OPTION]... PATH...\n"
        "       vorn-text compare FILE FILE\n"
        "       vorn-text dedup [OPTION]... PATH...   (vorn-text dedup --help)\n"
        "       vorn-text index create|add|query|remove|stats DIR ...   (vorn-text index --help)\n"
        "       vorn-text --version\n"
        "FILE may be - for standard input; a PATH may also be a directory (all its\n"
        "files, recursively).\n"
        "fingerprint prints one record per document: file (or id), words, shingles,\n"
        "canonical_bytes and signature (128 lanes, 16 hex digits each).\n"
        "  --format json      one JSON object per line (the default)\n"
        "  --format binary    compact records for `vorn-text dedup --fingerprints`\n"
        "  --list FILE, --jsonl FILE, --fingerprints FILE, --threads N,\n"
        "  --id-field NAME, --text-field NAME: documents as for dedup\n"
        "compare prints the fraction of agreeing signature lanes.\n",
        to);
}

int cmd_fingerprint(const std::vector<std::string>& args) {
    CorpusArgs input;
    auto format = dedup::StoredFormat::json;
    ArgParser p("fingerprint", args);
    while (p.next()) {
        bool failed = false;
        if (p.is("--format")) {
            auto f = p.choice("json", "binary");
            if (!f) return 2;
            format = *f == "binary" ? dedup::StoredFormat::binary : dedup::StoredFormat::json;
        } else if (p.corpus_option(input, failed)) {
            if (failed) return 2;
        } else if (p.is_option()) {
            return p.unknown();
        } else {
            input.corpus.sources.push_back({dedup::Source::Kind::path, p.current()});
        }
    }
    if (input.corpus.sources.empty()) {
        usage(stderr);
        return 2;
    }
    if (format == dedup::StoredFormat::binary && isatty(STDOUT_FILENO) != 0) {
        std::fputs("vorn-text fingerprint: binary output goes to a file or a pipe, not a terminal\n", stderr);
        return 2;
    }
    dedup::FingerprintWriter out(stdout, format);
    int failures = 0;
    try {
        dedup::fingerprint_corpus(input.corpus, input.threads, [&](dedup::Result&& r) {
            if (!r.record) {
                ++failures;
                std::fprintf(stderr, "vorn-text: %s\n", r.error.c_str());
                return;
            }
            out.write(*r.record);
        });
    } catch (const dedup::InputError& e) {
        std::fprintf(stderr, "vorn-text: %s\n", e.what());
        ++failures;
    }
    if (!out.finish()) {
        std::fprintf(stderr, "vorn-text: cannot write output: %s\n", std::strerror(errno));
        return 1;
    }
    return failures == 0 ? 0 : 1;
}

int cmd_compare(const std::string& a_name, const std::string& b_name) {
    dedup::Result a = dedup::fingerprint_file(a_name);
    dedup::Result b = a.record ? dedup::fingerprint_file(b_name) : dedup::Result{};
    for (const dedup::Result* r : {&a, &b}) {
        if (!r->error.empty()) std::fprintf(stderr, "vorn-text: %s\n", r->error.c_str());
    }
    if (!a.record || !b.record) return 1;
    std::printf("%.17g\n", vorn::text::similarity(a.record->lanes, b.record->lanes));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The release, then what decides the bytes of a fingerprint: the format and
// the Unicode data compiled into the library.
int print_version() {
    std::printf("vorn-text %d.%d.%d\n"
                "canonical stream format %d\n"
                "Unicode %s normalisation data, Unicode %s case data\n",
                VORN_TEXT_VERSION_MAJOR, VORN_TEXT_VERSION_MINOR, VORN_TEXT_VERSION_PATCH, VORN_TEXT_FORMAT_VERSION,
                VORN_TEXT_UNICODE_NORMALIZATION_VERSION, VORN_TEXT_UNICODE_CASE_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        usage(args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") return print_version();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "fingerprint" && !rest.empty()) return cmd_fingerprint(rest);
    if (args[0] == "compare" && rest.size() == 2) return cmd_compare(rest[0], rest[1]);
    if (args[0] == "dedup") return cmd_dedup(rest);
    if (args[0] == "index") return cmd_index(rest);
    usage(stderr);
    return 2;
}
