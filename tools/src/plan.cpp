// vorn-text plan: its options and its tables.
#include "commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "args.h"
#include "command.h"
#include "vorn/dedup/io/input.h"
#include "vorn/dedup/search/plan.h"
#include "vorn/dedup/search/search.h"

namespace vorn::tools {

namespace {

namespace dedup = vorn::dedup;

void usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text plan [--threshold T] [--documents N] [--id-bytes B]\n"
        "Shows, before a run, what `vorn-text dedup --threshold T` does: the banding\n"
        "choices over the 128 lanes and the chance that a pair of each similarity\n"
        "becomes a candidate and is reported, so the expected misses and false\n"
        "reports near T; then the memory and disk a search and an index of N\n"
        "documents need.\n"
        "  --threshold T   as for dedup (default 0.65)\n"
        "  --bands B --rows R  a banding of your own instead of the one chosen from T\n"
        "  --documents N   the corpus's size (default 1000000)\n"
        "  --id-bytes B    the ids' average length (default 16)\n",
        to);
    std::fputs(EXIT_HELP, to);
}

// 1536 -> "1.5 KiB": the planner's figures are estimates, so three digits do.
std::string approx(double bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    std::size_t u = 0;
    while (bytes >= 1024 && u + 1 < std::size(units)) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.3g %s", bytes, units[u]);
    return buf;
}

void tables(double t, dedup::Banding chosen, bool by_hand, std::uint64_t documents, std::uint64_t id_bytes) {
    const std::uint32_t needed = dedup::lanes_needed(t);
    std::printf(
        "threshold %g: a pair is reported when at least %u of its 128 lanes agree; the estimate's standard\n"
        "deviation there is %.3f, so pairs within about %.2f of it fall on either side by chance.\n\n",
        t, needed, dedup::estimate_deviation(t), 1.25 * dedup::estimate_deviation(t));

    const double shown[] = {0.35, 0.45, 0.55, 0.65, 0.75, 0.85, 0.95};
    std::printf("Banding choices (* the one dedup takes), and the chance that a pair becomes a candidate:\n");
    std::printf("  bands x rows  lanes   at similarity");
    for (double s : shown) std::printf(" %5.2f", s);
    std::printf("\n");
    std::vector<dedup::Banding> choices = dedup::banding_choices(t);
    if (by_hand) choices = {chosen};
    for (const dedup::Banding& b : choices) {
        const bool mark = b.bands == chosen.bands && b.rows == chosen.rows;
        std::printf("%c %5u x %-4u %5u                ", mark ? '*' : ' ', b.bands, b.rows, b.bands * b.rows);
        for (double s : shown) std::printf(" %5.3f", dedup::candidate_probability(s, b));
        std::printf("\n");
    }

    std::printf("\nWith %u bands of %u rows, a pair of each similarity:\n", chosen.bands, chosen.rows);
    std::printf("  similarity  candidate  reported\n");
    std::vector<double> rows{t};
    for (int i = 1; i <= 20; ++i) {
        if (std::fabs(i / 20.0 - t) > 1e-9) rows.push_back(i / 20.0);
    }
    std::sort(rows.begin(), rows.end());
    for (double s : rows) {
        std::printf("  %10.3f  %9.4f  %8.4f%s\n", s, dedup::candidate_probability(s, chosen),
                    dedup::report_probability(s, chosen, needed), s == t ? "   <- the threshold" : "");
    }
    auto report = [&](double s) { return dedup::report_probability(s, chosen, needed); };
    std::printf(
        "\nExpected false negatives: a pair at %.2f is missed with probability %.3f, at %.2f %.3f,"
        " at %.2f %.4f.\n",
        t, 1 - report(t), t + 0.05, 1 - report(t + 0.05), t + 0.1, 1 - report(t + 0.1));
    std::printf("Expected false positives: a pair at %.2f is reported with probability %.3f, at %.2f %.4f.\n", t - 0.05,
                report(t - 0.05), t - 0.1, report(t - 0.1));

    const dedup::Costs c = dedup::costs(documents, chosen, id_bytes);
    std::printf("\nFor %llu documents (ids of %llu bytes):\n", static_cast<unsigned long long>(documents),
                static_cast<unsigned long long>(id_bytes));
    std::printf("  dedup, everything in memory           %s\n", approx(static_cast<double>(c.search_memory)).c_str());
    std::printf("  dedup within a small --memory         %s that stays in memory, %s of temporary files\n",
                approx(static_cast<double>(c.search_floor)).c_str(),
                approx(static_cast<double>(c.search_disk)).c_str());
    std::printf("  besides, per pair found               16 bytes (none with --clusters-only)\n");
    std::printf("  a persistent index (vorn-text index)  %s on disk; %s of memory for an add or a query\n",
                approx(static_cast<double>(c.index_disk)).c_str(), approx(static_cast<double>(c.index_memory)).c_str());
}

}  // namespace

int cmd_plan(const std::vector<std::string>& args) {
    double threshold = dedup::DEFAULT_THRESHOLD;
    dedup::Banding banding;
    std::uint64_t documents = 1000000, id_bytes = 16;
    ArgParser p("plan", args);
    while (p.next()) {
        if (auto status = p.help_or_version(usage)) return *status;
        if (p.is("--threshold")) {
            auto t = p.number();
            if (!t) return EXIT_USAGE;
            if (!(*t > 0.0 && *t <= 1.0)) {
                std::fprintf(stderr, "vorn-text plan: --threshold takes a number above 0 and at most 1\n");
                return EXIT_USAGE;
            }
            threshold = *t;
        } else if (p.is("--bands") || p.is("--rows")) {
            auto v = p.positive();
            if (!v) return EXIT_USAGE;
            (p.current() == "--bands" ? banding.bands : banding.rows) = *v;
        } else if (p.is("--documents") || p.is("--id-bytes")) {
            const bool docs = p.current() == "--documents";
            auto v = p.number();
            if (!v) return EXIT_USAGE;
            if (!(*v >= 1 && *v <= 1e15 && *v == std::floor(*v))) {
                std::fprintf(stderr, "vorn-text plan: %s takes a whole number from 1 (1e7 for ten million)\n",
                             docs ? "--documents" : "--id-bytes");
                return EXIT_USAGE;
            }
            (docs ? documents : id_bytes) = static_cast<std::uint64_t>(*v);
        } else if (p.is_option()) {
            return p.unknown();
        } else {
            std::fprintf(stderr, "vorn-text plan: takes no arguments, only options (see vorn-text plan --help)\n");
            return EXIT_USAGE;
        }
    }
    if ((banding.bands == 0) != (banding.rows == 0) || std::uint64_t{banding.bands} * banding.rows > dedup::LANES) {
        std::fprintf(stderr, "vorn-text plan: --bands and --rows go together, and their product is at most 128\n");
        return EXIT_USAGE;
    }
    const bool by_hand = banding.bands != 0;
    if (!by_hand) banding = dedup::choose_banding(threshold);
    tables(threshold, banding, by_hand, documents, id_bytes);
    return finish_stdout("plan");
}

}  // namespace vorn::tools
