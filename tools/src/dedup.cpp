// vorn-text dedup: its options, and the run through the dedup engine.
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "args.h"
#include "command.h"
#include "vorn/dedup/corpus/copies.h"
#include "vorn/dedup/io/bytes.h"
#include "vorn/dedup/io/memory.h"
#include "vorn/dedup/io/safe_file.h"
#include "vorn/dedup/run/deduplicate.h"
#include "vorn/dedup/run/survivors.h"
#include "dedup_output.h"
#include "progress.h"

namespace vorn::tools {

namespace {

namespace dedup = vorn::dedup;

void usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text dedup [OPTION]... [PATH]...\n"
        "Finds the pairs of near-duplicate documents and the clusters they form.\n"
        "  --threshold T        report pairs whose signatures agree on at least T of\n"
        "                       their lanes (default 0.65)\n"
        "  --verify estimate|exact\n"
        "                       judge pairs by the share of agreeing lanes, an estimate\n"
        "                       (the default), or by the true Jaccard similarity of\n"
        "                       their shingle sets: candidates then come from an\n"
        "                       estimate four standard deviations below T, each is\n"
        "                       verified, and a pair's \"similarity\" is the true one,\n"
        "                       followed by its \"estimate\" (an extra CSV column); each\n"
        "                       document's set (8 bytes a shingle) draws on --memory;\n"
        "                       stored fingerprints need theirs in FILE.shingles\n"
        "                       (vorn-text fingerprint --shingles)\n"
        "  --bands B --rows R   LSH banding instead of the one chosen from T\n"
        "  --format jsonl|csv   output format (default jsonl)\n"
        "  --records pairs|documents\n"
        "                       what the output's records are: each cluster with its\n"
        "                       members, then its pairs (pairs, the default), or one\n"
        "                       per document in a cluster (documents): id, cluster,\n"
        "                       survivor (the one its cluster keeps, by --keep) and\n"
        "                       similarity (to the survivor, as --write-removed has it)\n"
        "  --keep first|last|longest|shortest|FIELD\n"
        "                       which document of a cluster survives (default first):\n"
        "                       the first or last in input order, the longest or\n"
        "                       shortest text, or the highest value of the numeric\n"
        "                       JSON Lines member FIELD (without it: lowest); ties go\n"
        "                       to the earliest\n"
        "  --write-kept FILE    the documents that survive: each JSON Lines record as\n"
        "                       read, each file as its path (gzip or zstd when FILE\n"
        "                       ends in .gz or .zst); JSON Lines are read a second time,\n"
        "                       from a copy made in the --tmp directory on the first\n"
        "                       reading when they come from a pipe (as large as the\n"
        "                       uncompressed records)\n"
        "  --write-removed FILE one JSON object per removed document: its id, its\n"
        "                       survivor's and their similarity (with --verify exact\n"
        "                       the true one; .gz, .zst likewise)\n"
        "  --compression-level N\n"
        "                       the level of the .gz and .zst outputs: gzip 1 (fastest)\n"
        "                       to 9 (default 6), zstd 1 to 22 (default 1) or, faster\n"
        "                       and larger, its negative levels (such as -3)\n"
        "  --clusters-only      clusters without their pairs: memory linear in the\n"
        "                       documents however many pairs they form\n"
        "  --memory SIZE        memory for the search's data, at least 64K (K, M, G, T:\n"
        "                       KiB, MiB, GiB, TiB; default a quarter of the memory this\n"
        "                       process may use); what does not fit goes to temporary files\n"
        "  --tmp DIR            where the temporary files go (default $TMPDIR, or /tmp)\n"
        "  --verbose            name each document that looks like text without spaces\n"
        "                       between words (the summary counts them), unless --segment\n",
        to);
    std::fputs(OUTPUT_HELP, to);
    std::fputs(SEGMENT_HELP, to);
    std::fputs(DOCUMENTS_HELP, to);
    std::fputs(EXIT_HELP, to);
    std::fputs(
        "A temporary directory that cannot take what does not fit in memory, or a\n"
        "--memory too small for what must stay there, stops the run with status 2\n"
        "before any output; temporary files that cannot be read back while the output\n"
        "is written give status 3 (--output FILE is then not written at all).\n",
        to);
}

struct DedupArgs {
    CorpusArgs input;
    double threshold = dedup::DEFAULT_THRESHOLD;
    dedup::Verify verify = dedup::Verify::estimate;
    dedup::Banding banding;
    DedupFormat format = DedupFormat::jsonl;
    bool documents = false;  // --records documents
    std::string output;
    std::optional<dedup::KeepRule> keep;
    std::string write_kept, write_removed;
    std::optional<int> compression_level;  // default: dedup::default_compression_level()
    std::optional<std::size_t> memory;     // default: dedup::default_memory_budget()
    std::string temp_dir;
    bool clusters_only = false;
    bool verbose = false;
};

// The smallest --memory: below it every part would work from its minimal
// buffers alone.
constexpr std::size_t LEAST_MEMORY = std::size_t{64} << 10;

void complain(const std::string& message) { std::fprintf(stderr, "vorn-text dedup: %s\n", message.c_str()); }

// The options, or the exit status when the command ends with them (help,
// bad usage: the message printed).
std::optional<int> parse(const std::vector<std::string>& args, DedupArgs& a) {
    ArgParser p("dedup", args);
    while (p.next()) {
        bool failed = false;
        if (auto status = p.help_or_version(usage)) return *status;
        if (p.is("--threshold")) {
            auto t = p.number();
            if (!t) return EXIT_USAGE;
            if (!(*t > 0.0 && *t <= 1.0)) {
                complain("--threshold takes a number above 0 and at most 1");
                return EXIT_USAGE;
            }
            a.threshold = *t;
        } else if (p.is("--verify")) {
            auto v = p.choice("estimate", "exact");
            if (!v) return EXIT_USAGE;
            a.verify = *v == "exact" ? dedup::Verify::exact : dedup::Verify::estimate;
        } else if (p.is("--bands") || p.is("--rows")) {
            auto v = p.positive();
            if (!v) return EXIT_USAGE;
            (p.current() == "--bands" ? a.banding.bands : a.banding.rows) = *v;
        } else if (p.is("--format")) {
            auto f = p.choice("jsonl", "csv");
            if (!f) return EXIT_USAGE;
            a.format = *f == "csv" ? DedupFormat::csv : DedupFormat::jsonl;
        } else if (p.is("--records")) {
            auto r = p.choice("pairs", "documents");
            if (!r) return EXIT_USAGE;
            a.documents = *r == "documents";
        } else if (p.is("--output")) {
            auto v = p.output_path();
            if (!v) return EXIT_USAGE;
            a.output = *v;
        } else if (p.is("--keep")) {
            auto v = p.value();
            if (!v) return EXIT_USAGE;
            if (v->empty()) {
                complain("--keep takes first, last, longest, shortest or a member name");
                return EXIT_USAGE;
            }
            a.keep = dedup::keep_rule(*v);
        } else if (p.is("--write-kept") || p.is("--write-removed")) {
            const bool kept = p.current() == "--write-kept";
            auto v = p.value();
            if (!v) return EXIT_USAGE;
            if (v->empty() || *v == "-") {
                complain(std::string(kept ? "--write-kept" : "--write-removed") +
                         " takes a file name (standard output carries the clusters)");
                return EXIT_USAGE;
            }
            (kept ? a.write_kept : a.write_removed) = *v;
        } else if (p.is("--compression-level")) {
            a.compression_level = p.integer();
            if (!a.compression_level) return EXIT_USAGE;
        } else if (p.is("--memory")) {
            auto n = p.size();
            if (!n) return EXIT_USAGE;
            if (*n < LEAST_MEMORY || *n > std::numeric_limits<std::size_t>::max() / 2) {
                complain("--memory takes a size of at least 64K, such as 512M or 4G");
                return EXIT_USAGE;
            }
            a.memory = static_cast<std::size_t>(*n);
        } else if (p.is("--tmp")) {
            auto dir = p.value();
            if (!dir) return EXIT_USAGE;
            a.temp_dir = *dir;
        } else if (p.is("--clusters-only")) {
            a.clusters_only = true;
        } else if (p.is("--verbose")) {
            a.verbose = true;
        } else if (p.corpus_option(a.input, failed)) {
            if (failed) return EXIT_USAGE;
        } else if (p.is_option()) {
            return p.unknown();
        } else {
            a.input.corpus.sources.push_back({dedup::Source::Kind::path, p.current()});
        }
    }
    if (a.input.corpus.sources.empty()) {
        return p.missing("no documents given: name files or directories, or --jsonl, --list or --fingerprints FILE");
    }
    if ((a.banding.bands == 0) != (a.banding.rows == 0)) {
        complain("--bands and --rows go together");
        return EXIT_USAGE;
    }
    if (a.keep && a.write_kept.empty() && a.write_removed.empty() && !a.documents) {
        complain(
            "--keep chooses what --write-kept and --write-removed write and the survivors of --records "
            "documents: give one of them");
        return EXIT_USAGE;
    }
    if (a.compression_level) {
        bool compressed = false;
        for (const std::string* path : {&a.write_kept, &a.write_removed}) {
            const dedup::Compression c = dedup::compression_for_name(*path);
            if (path->empty() || c == dedup::Compression::none) continue;
            compressed = true;
            if (auto why = dedup::compression_level_problem(c, *a.compression_level)) {
                complain("--compression-level " + std::to_string(*a.compression_level) + " for " + *path + ": " + *why);
                return EXIT_USAGE;
            }
        }
        if (!compressed) {
            complain(
                "--compression-level: no output is compressed (--write-kept or --write-removed FILE.gz or FILE.zst)");
            return EXIT_USAGE;
        }
    }
    if (a.keep && a.keep->policy == dedup::KeepRule::Policy::field) {
        const auto& sources = a.input.corpus.sources;
        if (std::none_of(sources.begin(), sources.end(),
                         [](const dedup::Source& s) { return s.kind == dedup::Source::Kind::jsonl; })) {
            complain("--keep " + a.keep->field + ": a member of JSON Lines documents, and none are read (--jsonl)");
            return EXIT_USAGE;
        }
        if (auto why = dedup::keep_field_problem(*a.keep, a.input.corpus)) {
            complain("--keep " + a.keep->field + ": " + *why);
            return EXIT_USAGE;
        }
        // A slip for a rule still names a member, which documents may have;
        // if none does, the run stops after reading them.
        if (auto rule = dedup::policy_like(a.keep->field)) {
            complain("--keep " + a.keep->field + ": taken as the name of a member, not the rule " + std::string(*rule));
        }
        a.input.corpus.rank_field = a.keep->field;
    }
    if (a.banding.bands == 0) {
        a.banding = dedup::choose_banding(dedup::candidate_threshold(a.threshold, a.verify));
    } else if (std::size_t{a.banding.bands} * a.banding.rows > dedup::LANES) {
        complain("bands times rows must be at most 128");
        return EXIT_USAGE;
    }
    return std::nullopt;
}

}  // namespace

int cmd_dedup(const std::vector<std::string>& args) {
    DedupArgs a;
    if (auto status = parse(args, a)) return *status;
    // The kept JSON Lines records are copied on the first reading of a source
    // that cannot be read again as it is, rather than decoded twice.
    std::optional<dedup::SourceCopies> copies;
    if (!a.write_kept.empty()) {
        a.input.corpus.copies = &copies.emplace(a.temp_dir);
        a.input.corpus.checksums = true;
        if (auto why = dedup::Survivors::cannot_write_kept(a.input.corpus)) {
            complain("--write-kept: " + *why);
            return EXIT_USAGE;
        }
    }
    std::fprintf(stderr,
                 "vorn-text dedup: threshold %g: %u bands of %u rows (%u of 128 lanes); a pair at the threshold "
                 "becomes a candidate with probability %.4f\n",
                 a.threshold, a.banding.bands, a.banding.rows, a.banding.bands * a.banding.rows,
                 dedup::candidate_probability(a.threshold, a.banding));
    if (a.verify == dedup::Verify::exact) {
        std::fprintf(stderr,
                     "vorn-text dedup: verified by true similarity: candidates are pairs whose lanes agree on "
                     "at least %u of 128\n",
                     dedup::lanes_needed(dedup::candidate_threshold(a.threshold, a.verify)));
    }

    Progress progress("dedup", a.verbose);
    dedup::OutputFile out, kept, removed;
    const bool choosing = a.keep || !a.write_kept.empty() || !a.write_removed.empty() || a.documents;
    const auto start = std::chrono::steady_clock::now();
    dedup::DedupOptions options;
    options.search = {a.threshold, a.banding, a.input.threads};
    options.memory = a.memory ? *a.memory : dedup::default_memory_budget();
    options.temp_dir = a.temp_dir;
    options.clusters_only = a.clusters_only;
    options.verify = a.verify;
    return guarded("dedup", progress.doing(), [&]() -> int {
        std::optional<dedup::Found> found;
        std::optional<dedup::Survivors> survivors;
        try {
            dedup::check_sources(a.input.corpus);
            std::vector<dedup::Output> outputs = {{"--output", a.output}};
            if (!a.write_kept.empty()) outputs.push_back({"--write-kept", a.write_kept});
            if (!a.write_removed.empty()) outputs.push_back({"--write-removed", a.write_removed});
            dedup::check_outputs(a.input.corpus, outputs);
            try {
                for (auto [o, path] :
                     {std::pair{&out, &a.output}, {&kept, &a.write_kept}, {&removed, &a.write_removed}}) {
                    o->open(*path);
                }
            } catch (const dedup::OutputError& e) {
                complain(e.what());
                return EXIT_OUTPUT;
            }
            if (choosing) {
                // The estimates between documents and their survivors need the lanes, kept on
                // disk until then (exact similarities come from the shingle sets).
                const bool lanes = (!a.write_removed.empty() || a.documents) && a.verify == dedup::Verify::estimate;
                survivors.emplace(progress, a.keep.value_or(dedup::KeepRule{}),
                                  lanes ? std::optional<std::string>(a.temp_dir) : std::nullopt,
                                  a.write_kept.empty() ? nullptr : &a.input.corpus);
            }
            dedup::Observer& observer = survivors ? static_cast<dedup::Observer&>(*survivors) : progress;
            found.emplace(dedup::deduplicate(a.input.corpus, options, observer));
            if (survivors) survivors->choose(*found);
        } catch (const dedup::InputError& e) {
            progress.clear();
            complain(e.what());
            return EXIT_USAGE;
        } catch (const dedup::SpillError& e) {
            progress.clear();
            complain(e.what() + hint_for(e.error_number(), true));
            return EXIT_USAGE;
        } catch (const dedup::BudgetError& e) {
            progress.clear();
            complain(std::string(e.what()) + ": --memory SIZE gives more");
            return EXIT_USAGE;
        }
        progress.clear();
        progress.writing();
        bool clusters_whole = false;
        auto outcome = [&]() -> std::string {
            if (out.is_file()) return ": no output written";
            return clusters_whole ? ": the clusters went to standard output whole; no other output written"
                                  : ": the output is incomplete";
        };
        // Everything is found, and everything that goes to disk is written,
        // before the first byte of output: what can still fail is a write of
        // an output, a read of the temporary files or the inputs read again
        // for the kept documents. Either way no output file is renamed into
        // place unless every one is whole.
        try {
            if (a.documents) {
                write_documents(*found, *survivors, a.format, out.sink());
            } else {
                write_clusters(*found, a.format, out.sink());
            }
            out.finish();
            clusters_whole = true;
            for (auto [o, path] : {std::pair{&removed, &a.write_removed}, {&kept, &a.write_kept}}) {
                if (path->empty()) continue;
                dedup::CompressedWriter w(o->sink(), dedup::compression_for_name(*path), a.compression_level);
                if (o == &kept) {
                    survivors->write_kept(a.input.corpus, *found, w);
                } else {
                    survivors->write_removed(*found, w);
                }
                w.finish();
                o->finish();
            }
            for (auto* o : {&out, &removed, &kept}) o->commit();
        } catch (const dedup::OutputError& e) {
            complain(e.what() + hint_for(e.error_number()) + outcome());
            return EXIT_OUTPUT;
        } catch (const dedup::SpillError& e) {
            complain(e.what() + hint_for(e.error_number(), true) + outcome());
            return EXIT_OUTPUT;
        } catch (const dedup::InputError& e) {
            complain(e.what() + outcome());
            return EXIT_USAGE;
        }
        print_summary(*found, a.threshold,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        warn_without_ids("dedup", found->summary().ids, a.input.corpus);
        if (survivors) {
            std::string copied;
            if (copies && copies->bytes() != 0) {
                copied = " (" + dedup::human_bytes(copies->bytes()) + " of JSON Lines copied to " + copies->dir() +
                         " to write them)";
            }
            std::fprintf(stderr, "vorn-text dedup: %zu documents kept, %zu removed%s\n", survivors->kept(),
                         survivors->removed(), copied.c_str());
        }
        return found->summary().skipped == 0 ? EXIT_DONE : EXIT_SKIPPED;
    });
}

}  // namespace vorn::tools
