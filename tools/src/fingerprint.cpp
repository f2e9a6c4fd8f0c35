// vorn-text fingerprint: one record per document, as JSON Lines or as
// binary stored fingerprints, with the shingle sets beside them on request.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "commands.h"
#include "vorn/dedup/corpus/documents.h"
#include "vorn/dedup/corpus/pool.h"
#include "vorn/dedup/formats/shingle_file.h"
#include "vorn/dedup/formats/stored.h"
#include "vorn/dedup/io/safe_file.h"

namespace vorn::tools {

namespace {

namespace dedup = vorn::dedup;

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
    std::fputs(SEGMENT_HELP, to);
    std::fputs(DOCUMENTS_HELP, to);
    std::fputs(EXIT_HELP, to);
}

}  // namespace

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
            auto v = p.output_path();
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
        return p.missing("no documents given: name files or directories, or --jsonl, --list or --fingerprints FILE");
    }
    if (shingles && (output.empty() || output == "-")) {
        std::fputs("vorn-text fingerprint: --shingles stores the sets beside the fingerprints: give --output FILE\n",
                   stderr);
        return EXIT_USAGE;
    }
    input.corpus.shingle_sets = shingles;
    dedup::OutputFile out, sets;
    const char* doing = "reading the documents";
    return guarded("fingerprint", doing, [&]() -> int {
        const std::string sets_path = shingles ? dedup::shingle_file_for(output) : std::string();
        try {
            dedup::check_sources(input.corpus);
            std::vector<dedup::Output> outputs = {{"--output", output}};
            if (shingles) outputs.push_back({"--shingles", sets_path});
            dedup::check_outputs(input.corpus, outputs);
        } catch (const dedup::InputError& e) {
            std::fprintf(stderr, "vorn-text fingerprint: %s\n", e.what());
            return EXIT_USAGE;
        }
        try {
            out.open(output);
            if (shingles) sets.open(sets_path);
        } catch (const dedup::OutputError& e) {
            std::fprintf(stderr, "vorn-text fingerprint: %s\n", e.what());
            return EXIT_OUTPUT;
        }
        if (format == dedup::StoredFormat::binary && !out.is_file() && isatty(STDOUT_FILENO) != 0) {
            std::fputs("vorn-text fingerprint: binary output goes to a file or a pipe, not a terminal\n", stderr);
            return EXIT_USAGE;
        }
        std::size_t skipped = 0;
        dedup::IdsSeen ids;
        try {
            const std::uint32_t segment = dedup::segment_version(input.corpus.segment);
            dedup::FingerprintWriter writer(out.sink(), format, segment);
            std::optional<dedup::ShingleSetWriter> set_writer;
            if (shingles) set_writer.emplace(sets.sink(), segment);
            dedup::fingerprint_corpus(input.corpus, input.threads, [&](dedup::Result&& r) {
                if (!r.record) {
                    ++skipped;
                    std::fprintf(stderr, "vorn-text fingerprint: %s: skipped\n", r.error.c_str());
                    return;
                }
                ids.count(input.corpus, *r.record);
                writer.write(*r.record);
                if (set_writer) set_writer->write(*r.record);
            });
            doing = "writing the output";
            // The sets first: fingerprints that appear under their name have their sets beside them.
            if (set_writer) {
                set_writer->finish();
                sets.commit();
            }
            writer.finish();
            out.commit();
        } catch (const dedup::InputError& e) {
            std::fprintf(stderr, "vorn-text fingerprint: %s\n", e.what());
            return EXIT_USAGE;  // a file output is not kept: it would look whole
        } catch (const dedup::OutputError& e) {
            std::fprintf(stderr, "vorn-text fingerprint: %s%s%s\n", e.what(), hint_for(e.error_number()).c_str(),
                         out.is_file() ? "" : ": the output is incomplete");
            return EXIT_OUTPUT;
        }
        warn_without_ids("fingerprint", ids, input.corpus);
        return skipped == 0 ? EXIT_DONE : EXIT_SKIPPED;
    });
}

}  // namespace vorn::tools
