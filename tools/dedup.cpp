// vorn-text dedup: its options, and the run through the dedup engine.
#include "dedup.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "args.hpp"
#include "command.hpp"
#include "dedup/deduplicate.hpp"
#include "dedup_output.hpp"
#include "output.hpp"
#include "progress.hpp"

namespace vorn_tools {

namespace {

namespace dedup = vorn::dedup;

void usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text dedup [OPTION]... [PATH]...\n"
        "Finds the pairs of near-duplicate documents and the clusters they form.\n"
        "  --threshold T        report pairs whose signatures agree on at least T of\n"
        "                       their lanes (default 0.65)\n"
        "  --bands B --rows R   LSH banding instead of the one chosen from T\n"
        "  --format jsonl|csv   output format (default jsonl)\n",
        to);
    std::fputs(kOutputHelp, to);
    std::fputs(kDocumentsHelp, to);
    std::fputs(kExitHelp, to);
}

struct DedupArgs {
    CorpusArgs input;
    double threshold = dedup::kDefaultThreshold;
    dedup::Banding banding;
    DedupFormat format = DedupFormat::jsonl;
    std::string output;
};

void complain(const char* message) { std::fprintf(stderr, "vorn-text dedup: %s\n", message); }

// The options, or the exit status when the command ends with them (help,
// bad usage: the message printed).
std::optional<int> parse(const std::vector<std::string>& args, DedupArgs& a) {
    ArgParser p("dedup", args);
    while (p.next()) {
        bool failed = false;
        if (auto status = p.help_or_version(usage)) return *status;
        if (p.is("--threshold")) {
            auto t = p.number();
            if (!t) return 2;
            if (!(*t > 0.0 && *t <= 1.0)) {
                complain("--threshold takes a number above 0 and at most 1");
                return 2;
            }
            a.threshold = *t;
        } else if (p.is("--bands") || p.is("--rows")) {
            auto v = p.positive();
            if (!v) return 2;
            (p.current() == "--bands" ? a.banding.bands : a.banding.rows) = *v;
        } else if (p.is("--format")) {
            auto f = p.choice("jsonl", "csv");
            if (!f) return 2;
            a.format = *f == "csv" ? DedupFormat::csv : DedupFormat::jsonl;
        } else if (p.is("--output")) {
            auto v = p.value();
            if (!v) return 2;
            a.output = *v;
        } else if (p.corpus_option(a.input, failed)) {
            if (failed) return 2;
        } else if (p.is_option()) {
            return p.unknown();
        } else {
            a.input.corpus.sources.push_back({dedup::Source::Kind::path, p.current()});
        }
    }
    if (a.input.corpus.sources.empty()) {
        usage(stderr);
        return 2;
    }
    if ((a.banding.bands == 0) != (a.banding.rows == 0)) {
        complain("--bands and --rows go together");
        return 2;
    }
    if (a.banding.bands == 0) {
        a.banding = dedup::choose_banding(a.threshold);
    } else if (std::size_t{a.banding.bands} * a.banding.rows > dedup::kLanes) {
        complain("bands times rows must be at most 128");
        return 2;
    }
    return std::nullopt;
}

}  // namespace

int cmd_dedup(const std::vector<std::string>& args) {
    DedupArgs a;
    if (auto status = parse(args, a)) return *status;
    std::fprintf(stderr,
                 "vorn-text dedup: threshold %g: %u bands of %u rows (%u of 128 lanes); a pair at the threshold "
                 "becomes a candidate with probability %.4f\n",
                 a.threshold, a.banding.bands, a.banding.rows, a.banding.bands * a.banding.rows,
                 dedup::candidate_probability(a.threshold, a.banding));

    Progress progress("dedup");
    Output out;
    const auto start = std::chrono::steady_clock::now();
    return guarded("dedup", progress.doing(), [&]() -> int {
        std::optional<dedup::Found> found;
        try {
            dedup::check_sources(a.input.corpus);
            std::string error;
            if (!out.open(a.output, error)) {
                complain(error.c_str());
                return kExitOutput;
            }
            found = dedup::deduplicate(a.input.corpus, {a.threshold, a.banding, a.input.threads}, progress);
        } catch (const dedup::InputError& e) {
            progress.clear();
            complain(e.what());
            return kExitUsage;
        }
        progress.clear();
        progress.writing();
        if (!write_clusters(*found, a.format, out.stream()) || !out.commit()) {
            std::fprintf(stderr, "vorn-text dedup: cannot write %s: %s\n",
                         out.is_file() ? a.output.c_str() : "the output", std::strerror(errno));
            return kExitOutput;
        }
        print_summary(*found, a.threshold,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return found->summary.skipped == 0 ? kExitDone : kExitSkipped;
    });
}

}  // namespace vorn_tools
