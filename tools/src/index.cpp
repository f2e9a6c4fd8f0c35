// vorn-text index: a persistent near-duplicate index on disk, through the
// dedup engine's Index.
#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "args.h"
#include "command.h"
#include "dedup_output.h"
#include "index_output.h"
#include "vorn/dedup/index/export.h"
#include "vorn/dedup/io/bytes.h"
#include "vorn/dedup/io/input.h"
#include "vorn/dedup/io/json.h"
#include "vorn/dedup/io/safe_file.h"
#include "vorn/dedup/run/index_corpus.h"
#include "progress.h"

namespace vorn::tools {

namespace {

namespace dedup = vorn::dedup;
using dedup::Index;
using dedup::IndexError;

// What the exit statuses mean for an index, after the common table.
const char* const INDEX_EXIT_HELP =
    "For an index, 2 also when it cannot be used (damaged, of a format this\n"
    "program does not read, or, without --wait, being written by another\n"
    "process) and 3 when it cannot be written. Whatever fails, the index is left\n"
    "as it was.\n";

const char* const MAX_MATCHES_HELP =
    "  --max-matches N      list at most the N most similar matches of a document\n"
    "                       (default 100); \"unlisted\" counts the others\n";
const char* const FOLLOWS_SEGMENT_HELP =
    "  --segment            segment the texts, as the index says they are when it\n"
    "                       was created with --segment (they are then without it\n"
    "                       too); refused for an index created without it\n";
const char* const WAIT_HELP =
    "  --wait[=SECONDS]     wait for another process writing to the index to finish\n"
    "                       instead of failing at once: for as long as it takes, or\n"
    "                       at most SECONDS (also `--wait SECONDS`, when the next\n"
    "                       argument is a number), then fail as without it\n";
// list and export: the documents' order sorted out of memory.
const char* const ORDER_TMP_HELP =
    "  --tmp DIR            where the order of a large index is sorted, in files\n"
    "                       without names that nothing outlives (default $TMPDIR,\n"
    "                       or /tmp)\n";

void exit_help(std::FILE* to) {
    std::fputs(EXIT_HELP, to);
    std::fputs(INDEX_EXIT_HELP, to);
}

void index_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text index create DIR [OPTION]...\n"
        "       vorn-text index add DIR [OPTION]... [PATH]...\n"
        "       vorn-text index query DIR [OPTION]... [PATH]...\n"
        "       vorn-text index remove DIR [OPTION]... [ID]...\n"
        "       vorn-text index list DIR [OPTION]...\n"
        "       vorn-text index export DIR [OPTION]...\n"
        "       vorn-text index stats DIR\n"
        "Keeps a persistent near-duplicate index in the directory DIR: documents are\n"
        "added over time, and each new one is reported with the stored documents it\n"
        "near-duplicates. `vorn-text index COMMAND --help` describes a command.\n"
        "  create   makes an empty index; its threshold and banding are fixed then\n"
        "  add      adds documents in one step and reports their near-duplicates\n"
        "  query    the same report, adding nothing\n"
        "  remove   removes documents by id, in one step\n"
        "  list     the stored ids, with when each was added\n"
        "  export   the stored fingerprints, to build the index again or elsewhere\n"
        "  stats    what the index holds, as one JSON object\n"
        "One process writes to an index at a time (create, add, remove); readers\n"
        "(query, list, export, stats) take no lock and see the index as it was when\n"
        "they began.\n",
        to);
    exit_help(to);
}

void create_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text index create DIR [OPTION]...\n"
        "Makes an empty index in DIR, a new or empty directory. Its threshold and\n"
        "banding are fixed then, for every document it will hold.\n",
        to);
    std::fputs(CREATE_OPTIONS_HELP, to);
    exit_help(to);
}

void add_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text index add DIR [OPTION]... [PATH]...\n"
        "Fingerprints the documents and adds them to the index in one step: when the\n"
        "run fails or is killed, none of them is added. As it goes it prints, one\n"
        "JSON object a line, each new document that near-duplicates stored ones or\n"
        "earlier ones of the run:\n"
        "  {\"id\":...,\"matches\":[{\"id\":...,\"similarity\":...,\"stored\":true|false},...]}\n"
        "(\"stored\": in the index before this run), the matches oldest first. A\n"
        "document whose id the index, or an earlier document of the run, has is\n"
        "named and not added.\n"
        "  --replace            a document whose id the index holds replaces the stored\n"
        "                       one, in the same step: as if it were removed just\n"
        "                       before, neither this document nor the later ones are\n"
        "                       compared with it; its line says \"replaced\":true\n",
        to);
    std::fputs(MAX_MATCHES_HELP, to);
    std::fputs(WAIT_HELP, to);
    std::fputs(FOLLOWS_SEGMENT_HELP, to);
    std::fputs(OUTPUT_HELP, to);
    std::fputs(DOCUMENTS_HELP, to);
    exit_help(to);
}

void query_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text index query DIR [OPTION]... [PATH]...\n"
        "Prints what `vorn-text index add` would print for the documents, adding\n"
        "nothing; their ids are not checked.\n",
        to);
    std::fputs(MAX_MATCHES_HELP, to);
    std::fputs(
        "  --tmp DIR            where a run of more than 16,384 documents keeps the older\n"
        "                       ones, in files without names that nothing outlives\n"
        "                       (default $TMPDIR, or /tmp)\n",
        to);
    std::fputs(FOLLOWS_SEGMENT_HELP, to);
    std::fputs(OUTPUT_HELP, to);
    std::fputs(DOCUMENTS_HELP, to);
    exit_help(to);
}

void remove_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text index remove DIR [OPTION]... [ID]...\n"
        "Removes the documents with these ids in one step. When any id is not in the\n"
        "index, each such id is named and nothing is removed (exit status 2).\n"
        "  --ids FILE           ids, one a line (FILE may be - for standard input)\n"
        "  -0, --null           the ids in --ids files end with NUL, not a line feed\n"
        "  --missing-ok         ids not in the index are named and passed over; the\n"
        "                       others are removed (exit status 0)\n",
        to);
    std::fputs(WAIT_HELP, to);
    exit_help(to);
}

void list_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text index list DIR [OPTION]...\n"
        "Prints the ids the index holds, in the order they were added, each with when\n"
        "the run that added it began (UTC, to the second; null, or an empty field, for\n"
        "a document added by a vorn-text that did not record it):\n"
        "  {\"id\":...,\"added\":\"2027-01-04T18:00:00Z\"}\n"
        "  --format jsonl|csv   one JSON object a line (the default), or CSV with the\n"
        "                       header id,added\n",
        to);
    std::fputs(ORDER_TMP_HELP, to);
    std::fputs(OUTPUT_HELP, to);
    exit_help(to);
}

void export_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text index export DIR [OPTION]...\n"
        "Writes the stored fingerprints, in the order they were added, as `vorn-text\n"
        "fingerprint` writes them (of segmented texts for an index of them): `index\n"
        "create` with the index's threshold and banding, then `index add\n"
        "--fingerprints` of the export, builds an index that answers every query as\n"
        "this one; adding it to another merges the two. The index keeps no counts:\n"
        "each record says 1 word and 1 shingle (0 for a document without words) and\n"
        "0 canonical bytes.\n"
        "  --format binary      compact records, each with a checksum (the default)\n"
        "  --format json        one JSON object a line\n",
        to);
    std::fputs(ORDER_TMP_HELP, to);
    std::fputs(OUTPUT_HELP, to);
    exit_help(to);
}

void stats_usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text index stats DIR\n"
        "Prints what the index holds, as one JSON object: its format (version,\n"
        "fingerprint_format, lanes, shingle_words, segment: the version of the\n"
        "transform its texts went through, 0 for none), threshold, bands and rows,\n"
        "generation (one more with each change), documents, removed (removed but\n"
        "still on disk until merged away), segments and bytes.\n",
        to);
    exit_help(to);
}

// A subcommand's options so far, and its messages.
class Command {
public:
    Command(const char* name, void (*usage)(std::FILE*), const std::vector<std::string>& args)
        : name_(std::string("index ") + name), usage_(usage), parser_(name_.c_str(), args) {}

    ArgParser& parser() { return parser_; }
    const char* name() const { return name_.c_str(); }
    const std::string& dir() const { return dir_; }

    // What every subcommand does with an argument its own options did not
    // take: --help and --version, an unknown option, the index directory
    // (the first argument that is not an option), then `more` for the
    // others (false: it takes none). The exit status when the run ends here.
    std::optional<int> other_argument(const std::function<bool(const std::string&)>& more) {
        if (auto status = parser_.help_or_version(usage_)) return *status;
        if (parser_.is_option()) return parser_.unknown();
        if (dir_.empty()) {
            dir_ = parser_.current();
            return std::nullopt;
        }
        if (more(parser_.current())) return std::nullopt;
        return fail("unexpected argument " + parser_.current() + " (see vorn-text " + name_ + " --help)");
    }

    // After the options: EXIT_USAGE, with one line that says so, without a
    // directory.
    std::optional<int> need_dir() {
        if (!dir_.empty()) return std::nullopt;
        return parser_.missing("no index directory given");
    }

    int fail(const std::string& message, int status = EXIT_USAGE) const {
        std::fprintf(stderr, "vorn-text %s: %s\n", name_.c_str(), message.c_str());
        return status;
    }

    // An index error: EXIT_OUTPUT when the index could not be written by a
    // command that writes it, else EXIT_USAGE.
    int fail(const IndexError& e, bool writes, const char* outcome = "") const {
        return fail(std::string(e.what()) + outcome,
                    writes && e.kind() == IndexError::Kind::write ? EXIT_OUTPUT : EXIT_USAGE);
    }

private:
    std::string name_;
    void (*usage_)(std::FILE*);
    ArgParser parser_;
    std::string dir_;
};

// Whether `s` is a number of seconds: digits, with a fraction or not.
bool seconds_like(const std::string& s) {
    const std::size_t dot = s.find('.');
    const std::string whole = s.substr(0, dot), fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
    auto digits = [](const std::string& t) { return t.find_first_not_of("0123456789") == std::string::npos; };
    return !whole.empty() && digits(whole) && digits(fraction) && (dot == std::string::npos || !fraction.empty());
}

// --wait, --wait=SECONDS or --wait SECONDS. False when the current
// argument is not --wait; `failed` when its seconds are not a number.
bool wait_option(const Command& c, ArgParser& p, dedup::IndexOptions& options, bool& failed) {
    failed = false;
    if (!p.is("--wait")) return false;
    options.wait = true;
    options.wait_seconds = std::numeric_limits<double>::infinity();
    if (auto v = p.optional_value(seconds_like)) {
        if (!seconds_like(*v)) {
            c.fail("--wait takes a number of seconds, not " + *v);
            failed = true;
        } else {
            options.wait_seconds = std::strtod(v->c_str(), nullptr);
        }
    }
    return true;
}

int cmd_create(const std::vector<std::string>& args) {
    Command c("create", create_usage, args);
    dedup::IndexSettings settings;
    ArgParser& p = c.parser();
    while (p.next()) {
        bool failed = false;
        if (create_option(p, c.name(), settings, failed)) {
            if (failed) return EXIT_USAGE;
        } else if (auto end = c.other_argument([](const std::string&) { return false; })) {
            return *end;
        }
    }
    if (auto end = c.need_dir()) return *end;
    const char* doing = "making the index";
    return guarded(c.name(), doing, [&]() -> int {
        try {
            Index::create(c.dir(), settings);
            const dedup::IndexSettings s = Index::open(c.dir(), Index::Access::read).settings();
            const std::string segmented =
                s.segment == 0 ? "" : "; texts segmented (transform version " + std::to_string(s.segment) + ")";
            std::fprintf(stderr,
                         "vorn-text index create: %s: threshold %g: %u bands of %u rows; a pair at the threshold "
                         "becomes a candidate with probability %.4f%s\n",
                         c.dir().c_str(), s.threshold, s.banding.bands, s.banding.rows,
                         dedup::candidate_probability(s.threshold, s.banding), segmented.c_str());
        } catch (const IndexError& e) {
            return c.fail(e, true);
        }
        return EXIT_DONE;
    });
}

// add and query.
int cmd_match(const char* name, bool add, const std::vector<std::string>& args) {
    Command c(name, add ? add_usage : query_usage, args);
    CorpusArgs input;
    dedup::IndexOptions options;
    std::string output;
    bool replace = false;
    ArgParser& p = c.parser();
    while (p.next()) {
        bool failed = false;
        if (p.corpus_option(input, failed) || (add && wait_option(c, p, options, failed))) {
            if (failed) return EXIT_USAGE;
        } else if (add && p.is("--replace")) {
            replace = true;
        } else if (p.is("--max-matches")) {
            auto n = p.positive();
            if (!n) return EXIT_USAGE;
            options.max_matches = *n;
        } else if (p.is("--output")) {
            auto v = p.output_path();
            if (!v) return EXIT_USAGE;
            output = *v;
        } else if (!add && p.is("--tmp")) {
            auto v = p.value();
            if (!v) return EXIT_USAGE;
            options.temporary = *v;
        } else if (auto end = c.other_argument([&](const std::string& path) {
                       input.corpus.sources.push_back({dedup::Source::Kind::path, path});
                       return true;
                   })) {
            return *end;
        }
    }
    if (auto end = c.need_dir()) return *end;
    if (input.corpus.sources.empty()) return p.missing("no documents given");

    Progress progress(c.name());
    dedup::OutputFile out;
    const auto start = std::chrono::steady_clock::now();
    const char* const nothing_added = add ? "; nothing added" : "";
    return guarded(c.name(), progress.doing(), [&]() -> int {
        std::optional<Index> index;
        dedup::IndexRunSummary summary;
        std::size_t reported = 0;
        try {
            dedup::check_sources(input.corpus);
            dedup::check_outputs(input.corpus, {{"--output", output}}, c.dir());
            options.threads = input.threads;
            index = Index::open(c.dir(), add ? Index::Access::write : Index::Access::read, options);
            out.open(output);
            std::string lines;
            auto write = [&] {
                progress.clear();
                out.sink().write(lines);
                lines.clear();
            };
            summary = dedup::index_corpus(*index, add, replace, input.corpus, input.threads, progress,
                                          [&](const dedup::Record& r, const dedup::IndexOutcome& o) {
                                              ++reported;
                                              if (!o.matches.empty()) lines += report_line(r.id, o);
                                              if (lines.size() >= (std::size_t{1} << 16)) write();
                                          });
            progress.clear();
            progress.writing();
            write();
            // The report is the point of the run: when it cannot be put in
            // place whole (and durable), nothing is added.
            out.commit();
            if (add) index->commit();
        } catch (const dedup::CommitNotDurable& e) {
            progress.clear();
            return c.fail(e.what(), EXIT_OUTPUT);
        } catch (const dedup::OutputError& e) {
            progress.clear();
            // Standard output keeps what was written before the failure: the
            // report is cut short, and says so.
            const std::string cut = out.is_file() ? ": " + output + " is left as it was" : ": the report is incomplete";
            return c.fail(e.what() + hint_for(e.error_number()) + cut + nothing_added, EXIT_OUTPUT);
        } catch (const dedup::InputError& e) {
            progress.clear();
            return c.fail(std::string(e.what()) + nothing_added);
        } catch (const IndexError& e) {
            progress.clear();
            // A query's temporary files are what fills a disk; an add's, the index.
            const int err = e.error_number();
            const bool temporary = !add && (err == ENOSPC || err == EDQUOT);
            return c.fail(e, add, (hint_for(err, temporary) + nothing_added).c_str());
        }
        warn_without_ids(c.name(), summary.ids, input.corpus);
        const dedup::IndexStats st = index->stats();
        const std::string replaced =
            replace ? " (" + std::to_string(summary.replaced) + " replacing stored documents)" : "";
        std::fprintf(stderr,
                     "vorn-text %s: %zu documents (%zu skipped, %zu without words), %zu %s%s, %zu with "
                     "near-duplicates; the index holds %llu documents in %llu segments; %.2f s\n",
                     c.name(), summary.documents, summary.skipped, summary.without_words, reported,
                     add ? "added" : "compared", replaced.c_str(), summary.matched,
                     static_cast<unsigned long long>(st.documents), static_cast<unsigned long long>(st.segments),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return summary.skipped == 0 ? EXIT_DONE : EXIT_SKIPPED;
    });
}

int cmd_remove(const std::vector<std::string>& args) {
    Command c("remove", remove_usage, args);
    std::vector<std::string> ids, lists;
    dedup::IndexOptions options;
    char separator = '\n';
    bool missing_ok = false;
    ArgParser& p = c.parser();
    while (p.next()) {
        bool failed = false;
        if (wait_option(c, p, options, failed)) {
            if (failed) return EXIT_USAGE;
        } else if (p.is("--missing-ok")) {
            missing_ok = true;
        } else if (p.is("-0") || p.is("--null")) {
            separator = '\0';
        } else if (p.is("--ids")) {
            auto v = p.value();
            if (!v) return EXIT_USAGE;
            lists.push_back(*v);
        } else if (auto end = c.other_argument([&](const std::string& id) {
                       ids.push_back(id);
                       return true;
                   })) {
            return *end;
        }
    }
    if (auto end = c.need_dir()) return *end;
    if (ids.empty() && lists.empty()) return c.fail("no ids given (see vorn-text index remove --help)");
    const char* doing = "reading the ids";
    return guarded(c.name(), doing, [&]() -> int {
        for (const std::string& list : lists) {
            try {
                dedup::Input in = dedup::Input::open(list);
                const bool nul = separator == '\0';
                dedup::LineReader lines(in, dedup::MAX_ID_BYTES, separator, !nul);
                for (std::string line; lines.next(line);) {
                    if (lines.overlong()) {
                        return c.fail(list + (nul ? " entry " : " line ") + std::to_string(lines.number()) +
                                      ": longer than any id (" + dedup::byte_size(dedup::MAX_ID_BYTES) +
                                      "); nothing removed");
                    }
                    if (!nul && !line.empty() && line.back() == '\r') line.pop_back();
                    if (!line.empty()) ids.push_back(std::move(line));
                }
            } catch (const dedup::InputError& e) {
                return c.fail(std::string(e.what()) + "; nothing removed");
            }
        }
        doing = "removing the documents";
        try {
            Index index = Index::open(c.dir(), Index::Access::write, options);
            const std::uint64_t before = index.stats().documents;
            const std::vector<std::string> missing = index.remove(ids, missing_ok);
            for (const std::string& id : missing) c.fail("not in the index: " + dedup::json::quote(id));
            const std::uint64_t after = index.stats().documents;
            const std::string passed =
                missing.empty() ? "" : " (" + std::to_string(missing.size()) + " ids not in the index)";
            std::fprintf(stderr, "vorn-text index remove: %llu documents removed%s; the index holds %llu\n",
                         static_cast<unsigned long long>(before - after), passed.c_str(),
                         static_cast<unsigned long long>(after));
        } catch (const dedup::UnknownIds& e) {
            for (const std::string& id : e.ids()) c.fail("not in the index: " + dedup::json::quote(id));
            return c.fail(std::string(e.what()) + "; nothing removed");
        } catch (const dedup::CommitNotDurable& e) {
            return c.fail(e.what(), EXIT_OUTPUT);
        } catch (const IndexError& e) {
            return c.fail(e, true, "; nothing removed");
        }
        return EXIT_DONE;
    });
}

// "2027-01-04T18:00:00Z".
std::string utc(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buf[32];
    if (::gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
    return buf;
}

// list and export: what they share of their options, and their run.
struct Reading {
    dedup::IndexOptions options;
    std::string output;
};

// Parses the options of a reading command: --tmp, --output and --format (one
// of `a`, `b`, the first the default). Returns the exit status when the run
// ends here.
std::optional<int> reading_options(Command& c, Reading& r, const char* a, const char* b, bool& second) {
    ArgParser& p = c.parser();
    second = false;
    while (p.next()) {
        if (p.is("--format")) {
            auto f = p.choice(a, b);
            if (!f) return EXIT_USAGE;
            second = *f == b;
        } else if (p.is("--output") || p.is("--tmp")) {
            const bool tmp = p.current() == "--tmp";
            auto v = tmp ? p.value() : p.output_path();
            if (!v) return EXIT_USAGE;
            (tmp ? r.options.temporary : r.output) = *v;
        } else if (auto end = c.other_argument([](const std::string&) { return false; })) {
            return *end;
        }
    }
    return c.need_dir();
}

// Runs `write` (given the index and the output's sink) into --output, whole
// or not at all; the exit status.
template <class Write>
int run_reading(Command& c, const Reading& r, Write&& write) {
    const char* doing = "reading the index";
    return guarded(c.name(), doing, [&]() -> int {
        dedup::OutputFile out;
        try {
            // Never written into the index it reads.
            dedup::Corpus none;
            dedup::check_outputs(none, {{"--output", r.output}}, c.dir());
            const Index index = Index::open(c.dir(), Index::Access::read, r.options);
            out.open(r.output);
            if (auto end = write(index, out)) return *end;
            doing = "writing the output";
            out.commit();
        } catch (const dedup::OutputError& e) {
            const std::string cut =
                out.is_file() ? ": " + r.output + " is left as it was" : ": the output is incomplete";
            return c.fail(e.what() + hint_for(e.error_number()) + cut, EXIT_OUTPUT);
        } catch (const dedup::InputError& e) {
            return c.fail(e.what());
        } catch (const IndexError& e) {
            return c.fail(e, false);
        } catch (const dedup::SpillError& e) {
            return c.fail(std::string(e.what()) + " (--tmp chooses another directory)");
        }
        return EXIT_DONE;
    });
}

int cmd_list(const std::vector<std::string>& args) {
    Command c("list", list_usage, args);
    Reading r;
    bool csv = false;
    if (auto end = reading_options(c, r, "jsonl", "csv", csv)) return *end;
    return run_reading(c, r, [&](const Index& index, dedup::OutputFile& out) -> std::optional<int> {
        std::string buf = csv ? "id,added\n" : "";
        dedup::StoredDocuments docs = index.documents();
        for (dedup::StoredDocument d; docs.next(d);) {
            const std::string added = d.added ? utc(*d.added) : "";
            if (csv) {
                buf += csv_field(d.id) + "," + added + "\n";
            } else {
                buf += "{\"id\":" + dedup::json::quote(d.id) +
                       ",\"added\":" + (added.empty() ? "null" : "\"" + added + "\"") + "}\n";
            }
            if (buf.size() >= (std::size_t{1} << 16)) {
                out.sink().write(buf);
                buf.clear();
            }
        }
        out.sink().write(buf);
        return std::nullopt;
    });
}

int cmd_export(const std::vector<std::string>& args) {
    Command c("export", export_usage, args);
    Reading r;
    bool json = false;
    if (auto end = reading_options(c, r, "binary", "json", json)) return *end;
    return run_reading(c, r, [&](const Index& index, dedup::OutputFile& out) -> std::optional<int> {
        if (!json && !out.is_file() && isatty(STDOUT_FILENO) != 0)
            return c.fail("binary output goes to a file or a pipe, not a terminal (see --output)");
        const std::uint64_t n = dedup::export_fingerprints(
            index, out.sink(), json ? dedup::StoredFormat::json : dedup::StoredFormat::binary);
        std::fprintf(stderr, "vorn-text index export: %llu documents\n", static_cast<unsigned long long>(n));
        return std::nullopt;
    });
}

int cmd_stats(const std::vector<std::string>& args) {
    Command c("stats", stats_usage, args);
    while (c.parser().next()) {
        if (auto end = c.other_argument([](const std::string&) { return false; })) return *end;
    }
    if (auto end = c.need_dir()) return *end;
    const char* doing = "reading the index";
    return guarded(c.name(), doing, [&]() -> int {
        try {
            std::fputs(stats_json(Index::open(c.dir(), Index::Access::read).stats()).c_str(), stdout);
        } catch (const IndexError& e) {
            return c.fail(e, false);
        }
        return finish_stdout(c.name());
    });
}

}  // namespace

int cmd_index(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fputs(
            "vorn-text index: no command given: create, add, query, remove or stats (see vorn-text index --help)\n",
            stderr);
        return EXIT_USAGE;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    const std::string& command = args[0];
    if (command == "-h" || command == "--help") {
        index_usage(stdout);
        return finish_stdout("index");
    }
    if (command == "--version") return print_version("index");
    if (command == "create") return cmd_create(rest);
    if (command == "add") return cmd_match("add", true, rest);
    if (command == "query") return cmd_match("query", false, rest);
    if (command == "remove") return cmd_remove(rest);
    if (command == "list") return cmd_list(rest);
    if (command == "export") return cmd_export(rest);
    if (command == "stats") return cmd_stats(rest);
    std::fprintf(stderr, "vorn-text index: unknown command %s (see vorn-text index --help)\n", command.c_str());
    return EXIT_USAGE;
}

}  // namespace vorn::tools
