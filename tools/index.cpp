// vorn-text index: a persistent near-duplicate index on disk, through the
// dedup engine's Index.
#include "index.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "args.hpp"
#include "dedup/index.hpp"
#include "dedup/input.hpp"
#include "dedup/json.hpp"
#include "progress.hpp"

namespace vorn_tools {

namespace {

namespace dedup = vorn::dedup;
using dedup::Index;
using dedup::IndexError;

void usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text index create DIR [--threshold T] [--bands B --rows R]\n"
        "       vorn-text index add DIR [OPTION]... PATH...\n"
        "       vorn-text index query DIR [OPTION]... PATH...\n"
        "       vorn-text index remove DIR [--wait] [--ids FILE] [ID]...\n"
        "       vorn-text index stats DIR\n"
        "A persistent near-duplicate index in the directory DIR.\n"
        "create   makes an empty index; --threshold and the banding are fixed then\n"
        "         (default threshold 0.65, banding chosen from it as for dedup).\n"
        "add      fingerprints the documents, adds them in one step and prints, as it\n"
        "         goes, each new document that near-duplicates stored ones or earlier\n"
        "         new ones: {\"id\": ..., \"matches\": [{\"id\": ..., \"similarity\": ...,\n"
        "         \"stored\": true|false}, ...]}. A document whose id the index (or the\n"
        "         batch) already holds is not added: it is named and skipped.\n"
        "query    the same report, adding nothing.\n"
        "remove   removes the documents with these ids in one step; when any id is not\n"
        "         in the index, names them and removes nothing.\n"
        "stats    prints what the index holds, as one JSON object.\n"
        "Documents, as for dedup: each PATH is a file or a directory (recursively);\n"
        "  --list FILE, --jsonl FILE, --fingerprints FILE, --id-field NAME,\n"
        "  --text-field NAME, --threads N (FILE may be - for standard input)\n"
        "  --wait               add, remove: wait for another writer to finish instead\n"
        "                       of failing at once\n"
        "  --tmp DIR            query: where a batch too large for memory goes (TMPDIR)\n"
        "  --ids FILE           remove: ids one a line (- for standard input)\n"
        "Exit status: 0 done; 1 done, but some documents were skipped (named on\n"
        "standard error); 2 bad usage, an unreadable input or an index error (the index\n"
        "is left as it was).\n",
        to);
}

int fail(const char* command, const std::string& message) {
    std::fprintf(stderr, "vorn-text index %s: %s\n", command, message.c_str());
    return 2;
}

// What every command does with an argument its own options did not take:
// --help, an unknown option, the index directory (the first argument that is
// not an option), then `more` for its other arguments (false: it takes
// none). An exit status when the command ends there.
std::optional<int> other_argument(ArgParser& p, const char* command, std::string& dir,
                                  const std::function<bool(const std::string&)>& more) {
    if (p.is("-h") || p.is("--help")) {
        usage(stdout);
        return 0;
    }
    if (p.is_option()) return p.unknown();
    if (dir.empty()) {
        dir = p.current();
        return std::nullopt;
    }
    if (more(p.current())) return std::nullopt;
    return fail(command, "unexpected argument " + p.current());
}

int no_dir(const char* command) { return fail(command, "no index directory given (see vorn-text index --help)"); }

std::string similarity(std::uint32_t agree) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(agree) / static_cast<double>(dedup::kLanes));
    return buf;
}

std::string report_line(const std::string& id, const dedup::IndexOutcome& o) {
    std::string line = "{\"id\":" + dedup::json::quote(id) + ",\"matches\":[";
    for (std::size_t i = 0; i < o.matches.size(); ++i) {
        const dedup::IndexMatch& m = o.matches[i];
        line += std::string(i == 0 ? "" : ",") + "{\"id\":" + dedup::json::quote(m.id) +
                ",\"similarity\":" + similarity(m.agree) + ",\"stored\":" + (m.stored ? "true" : "false") + "}";
    }
    return line + "]}\n";
}

int cmd_create(const std::vector<std::string>& args) {
    std::string dir;
    dedup::IndexSettings settings;
    ArgParser p("index create", args);
    while (p.next()) {
        if (p.is("--threshold")) {
            auto t = p.number();
            if (!t) return 2;
            if (!(*t > 0.0 && *t <= 1.0)) return fail("create", "--threshold takes a number above 0 and at most 1");
            settings.threshold = *t;
        } else if (p.is("--bands") || p.is("--rows")) {
            auto v = p.positive();
            if (!v) return 2;
            (p.current() == "--bands" ? settings.banding.bands : settings.banding.rows) = *v;
        } else if (auto end = other_argument(p, "create", dir, [](const std::string&) { return false; })) {
            return *end;
        }
    }
    if (dir.empty()) return no_dir("create");
    try {
        Index::create(dir, settings);
        const dedup::IndexSettings s = Index::open(dir, Index::Access::read).settings();
        std::fprintf(stderr,
                     "vorn-text index create: %s: threshold %g: %u bands of %u rows; a pair at the threshold "
                     "becomes a candidate with probability %.4f\n",
                     dir.c_str(), s.threshold, s.banding.bands, s.banding.rows,
                     dedup::candidate_probability(s.threshold, s.banding));
    } catch (const IndexError& e) {
        return fail("create", e.what());
    }
    return 0;
}

// add and query.
int cmd_match(const char* command, bool add, const std::vector<std::string>& args) {
    std::string dir;
    CorpusArgs input;
    std::string tmp;
    bool wait = false;
    ArgParser p(add ? "index add" : "index query", args);
    while (p.next()) {
        bool failed = false;
        if (p.corpus_option(input, failed)) {
            if (failed) return 2;
        } else if (add && p.is("--wait")) {
            wait = true;
        } else if (!add && p.is("--tmp")) {
            auto v = p.value();
            if (!v) return 2;
            tmp = *v;
        } else if (auto end = other_argument(p, command, dir, [&](const std::string& path) {
                       input.corpus.sources.push_back({dedup::Source::Kind::path, path});
                       return true;
                   })) {
            return *end;
        }
    }
    if (dir.empty()) return no_dir(command);
    if (input.corpus.sources.empty()) return fail(command, "no documents given (see vorn-text index --help)");

    Progress progress(add ? "index add" : "index query");
    const auto start = std::chrono::steady_clock::now();
    dedup::IndexRunSummary summary;
    std::optional<Index> index;
    std::size_t added = 0;
    try {
        index = Index::open(dir, add ? Index::Access::write : Index::Access::read, {tmp, wait});
        dedup::check_sources(input.corpus);
        std::string out;
        summary = dedup::index_corpus(*index, add, input.corpus, input.threads, progress,
                                      [&](const dedup::Record& r, const dedup::IndexOutcome& o) {
                                          ++added;
                                          if (!o.matches.empty()) out += report_line(r.id, o);
                                          if (out.size() >= (1u << 16)) {
                                              progress.clear();
                                              std::fwrite(out.data(), 1, out.size(), stdout);
                                              out.clear();
                                          }
                                      });
        progress.clear();
        std::fwrite(out.data(), 1, out.size(), stdout);
        // The report is the point of the run: when it could not be written,
        // nothing is added.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            return fail(command,
                        std::string("cannot write output: ") + std::strerror(errno) + (add ? "; nothing added" : ""));
        }
        if (add) index->commit();
    } catch (const dedup::InputError& e) {
        progress.clear();
        return fail(command, std::string(e.what()) + (add ? "; nothing added" : ""));
    } catch (const IndexError& e) {
        progress.clear();
        return fail(command, std::string(e.what()) + (add ? "; nothing added" : ""));
    }
    const dedup::IndexStats st = index->stats();
    std::fprintf(stderr,
                 "vorn-text index %s: %zu documents (%zu skipped, %zu without words), %zu %s, %zu with "
                 "near-duplicates; the index holds %llu documents in %llu segments; %.2f s\n",
                 command, summary.documents, summary.skipped, summary.without_words, added, add ? "added" : "compared",
                 summary.matched, static_cast<unsigned long long>(st.documents),
                 static_cast<unsigned long long>(st.segments),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return summary.skipped == 0 ? 0 : 1;
}

int cmd_remove(const std::vector<std::string>& args) {
    std::string dir;
    std::vector<std::string> ids;
    bool wait = false, listed = false;
    ArgParser p("index remove", args);
    while (p.next()) {
        if (p.is("--wait")) {
            wait = true;
        } else if (p.is("--ids")) {
            auto v = p.value();
            if (!v) return 2;
            listed = true;
            std::optional<dedup::Input> in = dedup::Input::open(*v);
            if (!in) return fail("remove", dedup::io_error(*v, "cannot open", errno));
            dedup::LineReader lines(*in, dedup::kMaxIdBytes);
            for (std::string line; lines.next(line);) {
                if (lines.overlong()) return fail("remove", *v + " line " + std::to_string(lines.number()) + ": longer than any id");
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) ids.push_back(line);
            }
            if (in->error() != 0) return fail("remove", dedup::io_error(*v, "cannot read", in->error()));
        } else if (auto end = other_argument(p, "remove", dir, [&](const std::string& id) {
                       ids.push_back(id);
                       return true;
                   })) {
            return *end;
        }
    }
    if (dir.empty()) return no_dir("remove");
    if (ids.empty() && !listed) return fail("remove", "no ids given (see vorn-text index --help)");
    try {
        Index index = Index::open(dir, Index::Access::write, {{}, wait});
        const std::uint64_t before = index.stats().documents;
        index.remove(ids);
        const std::uint64_t after = index.stats().documents;
        std::fprintf(stderr, "vorn-text index remove: %llu documents removed; the index holds %llu\n",
                     static_cast<unsigned long long>(before - after), static_cast<unsigned long long>(after));
    } catch (const dedup::UnknownIds& e) {
        for (const std::string& id : e.ids()) {
            std::fprintf(stderr, "vorn-text index remove: not in the index: %s\n", dedup::json::quote(id).c_str());
        }
        return fail("remove", std::string(e.what()) + "; nothing removed");
    } catch (const IndexError& e) {
        return fail("remove", e.what());
    }
    return 0;
}

int cmd_stats(const std::vector<std::string>& args) {
    std::string dir;
    ArgParser p("index stats", args);
    while (p.next()) {
        if (auto end = other_argument(p, "stats", dir, [](const std::string&) { return false; })) return *end;
    }
    if (dir.empty()) return no_dir("stats");
    try {
        const dedup::IndexStats st = Index::open(dir, Index::Access::read).stats();
        std::printf(
            "{\"version\":%u,\"fingerprint_format\":%d,\"lanes\":%zu,\"shingle_words\":%u,\"threshold\":%.17g,"
            "\"bands\":%u,\"rows\":%u,\"generation\":%llu,\"documents\":%llu,\"removed\":%llu,"
            "\"segments\":%llu,\"bytes\":%llu}\n",
            dedup::kIndexVersion, VORN_TEXT_FORMAT_VERSION, dedup::kLanes, dedup::kShingleWords, st.settings.threshold,
            st.settings.banding.bands, st.settings.banding.rows, static_cast<unsigned long long>(st.generation),
            static_cast<unsigned long long>(st.documents), static_cast<unsigned long long>(st.removed),
            static_cast<unsigned long long>(st.segments), static_cast<unsigned long long>(st.bytes));
    } catch (const IndexError& e) {
        return fail("stats", e.what());
    }
    return std::fflush(stdout) == 0 ? 0 : fail("stats", std::string("cannot write output: ") + std::strerror(errno));
}

}  // namespace

int cmd_index(const std::vector<std::string>& args) {
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        usage(stdout);
        return 0;
    }
    const std::string command = args.empty() ? "" : args[0];
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (command == "create") return cmd_create(rest);
    if (command == "add") return cmd_match("add", true, rest);
    if (command == "query") return cmd_match("query", false, rest);
    if (command == "remove") return cmd_remove(rest);
    if (command == "stats") return cmd_stats(rest);
    usage(stderr);
    return 2;
}

}  // namespace vorn_tools
