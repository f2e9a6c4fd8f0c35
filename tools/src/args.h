// Command-line options shared by the vorn-text commands.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/io/threads.h"

namespace vorn::tools {

// What the commands that read a corpus take: its sources and member names,
// and the number of threads.
struct CorpusArgs {
    vorn::dedup::Corpus corpus;
    unsigned threads = 0;  // 0: the engine's default
};

// Walks the arguments: options with a value take it from "--name=value" or
// the next argument; "--" ends the options; "-" alone is a path.
class ArgParser {
public:
    ArgParser(const char* command, const std::vector<std::string>& args) : command_(command), args_(args) {}

    // Loads the next argument; false at the end.
    bool next() {
        if (pos_ >= args_.size()) return false;
        current_ = args_[pos_++];
        inline_value_.reset();
        if (!options_done_ && current_ == "--") {
            options_done_ = true;
            return next();
        }
        if (is_option()) {
            if (auto eq = current_.find('='); eq != std::string::npos && current_.rfind("--", 0) == 0) {
                inline_value_ = current_.substr(eq + 1);
                current_.resize(eq);
            }
        }
        return true;
    }

    bool is(const char* name) const { return is_option() && current_ == name; }
    bool is_option() const { return !options_done_ && current_.size() > 1 && current_[0] == '-'; }
    const std::string& current() const { return current_; }

    // The current option's value, or nullopt (with the message printed) when there is none.
    std::optional<std::string> value() {
        if (inline_value_) return inline_value_;
        if (pos_ < args_.size()) return args_[pos_++];
        std::fprintf(stderr, "vorn-text %s: %s needs a value\n", command_, current_.c_str());
        return std::nullopt;
    }

    // The current option's value if it has one: given as --name=VALUE, or
    // the next argument when `takes` accepts it (which is then consumed).
    template <class Accepts>
    std::optional<std::string> optional_value(Accepts&& takes) {
        if (inline_value_) return inline_value_;
        if (pos_ < args_.size() && takes(args_[pos_])) return args_[pos_++];
        return std::nullopt;
    }

    // The current option's value as a file to write: "-" (or no such option)
    // is standard output, and an empty name is refused rather than taken
    // for it.
    std::optional<std::string> output_path() {
        auto v = value();
        if (v && v->empty()) {
            std::fprintf(stderr, "vorn-text %s: %s takes a file name (- or no %s: standard output)\n", command_,
                         current_.c_str(), current_.c_str());
            return std::nullopt;
        }
        return v;
    }

    // The current option's value when it is `a` or `b`; nullopt (with the
    // message printed) otherwise.
    std::optional<std::string> choice(const char* a, const char* b) {
        auto v = value();
        if (!v) return std::nullopt;
        if (*v != a && *v != b) {
            std::fprintf(stderr, "vorn-text %s: %s is %s or %s\n", command_, current_.c_str(), a, b);
            return std::nullopt;
        }
        return v;
    }

    std::optional<unsigned> positive() {
        auto v = value();
        if (!v) return std::nullopt;
        char* end = nullptr;
        unsigned long n = std::strtoul(v->c_str(), &end, 10);
        if (v->empty() || *end != '\0' || (*v)[0] == '-' || n == 0 || n > 1000000) return bad(*v);
        return static_cast<unsigned>(n);
    }

    // A byte count: digits, then K, M, G or T for KiB, MiB, GiB or TiB.
    std::optional<std::uint64_t> size() {
        auto v = value();
        if (!v) return std::nullopt;
        std::uint64_t n = 0;
        std::size_t i = 0;
        for (; i < v->size() && (*v)[i] >= '0' && (*v)[i] <= '9'; ++i) {
            if (n > (~std::uint64_t{0} - 9) / 10) return bad(*v);
            n = n * 10 + static_cast<std::uint64_t>((*v)[i] - '0');
        }
        const std::string units = "KMGT";
        if (i == 0 || v->size() - i > 1) return bad(*v);
        if (i < v->size()) {
            const std::size_t unit = units.find((*v)[i]);
            if (unit == std::string::npos) return bad(*v);
            const int shift = 10 * static_cast<int>(unit + 1);
            if (n > (~std::uint64_t{0} >> shift)) return bad(*v);
            n <<= shift;
        }
        return n;
    }

    // A whole number that fits an int, negative ones too.
    std::optional<int> integer() {
        auto v = value();
        if (!v) return std::nullopt;
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(v->c_str(), &end, 10);
        if (v->empty() || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX) return bad(*v);
        return static_cast<int>(n);
    }

    std::optional<double> number() {
        auto v = value();
        if (!v) return std::nullopt;
        char* end = nullptr;
        double d = std::strtod(v->c_str(), &end);
        if (v->empty() || *end != '\0') return bad(*v);
        return d;
    }

    // The options every command that reads a corpus takes. Returns true when
    // the current argument was one of them; sets `failed` when its value is bad.
    bool corpus_option(CorpusArgs& o, bool& failed) {
        using vorn::dedup::Source;
        failed = false;
        Source::Kind kind{};
        if (is("--list")) {
            kind = Source::Kind::list;
        } else if (is("--jsonl")) {
            kind = Source::Kind::jsonl;
        } else if (is("--fingerprints")) {
            kind = Source::Kind::fingerprints;
        } else if (is("--threads")) {
            auto n = positive();
            const unsigned most = vorn::dedup::max_thread_count();
            if (n && *n > most) {
                std::fprintf(stderr,
                             "vorn-text %s: --threads %u: at most %u here (16 per CPU this process may run on)\n",
                             command_, *n, most);
                n.reset();
            }
            failed = !n;
            if (n) o.threads = *n;
            return true;
        } else if (is("--max-bytes")) {
            auto n = size();
            failed = !n;
            if (n) o.corpus.max_bytes = *n;
            return true;
        } else if (is("--follow-symlinks")) {
            o.corpus.follow_symlinks = true;
            return true;
        } else if (is("--segment")) {
            o.corpus.segment = true;
            return true;
        } else if (is("-0") || is("--null")) {
            o.corpus.list_separator = '\0';
            return true;
        } else if (is("--id-field") || is("--text-field")) {
            auto v = value();
            failed = !v;
            if (v) (current_ == "--id-field" ? o.corpus.id_field : o.corpus.text_field) = *v;
            return true;
        } else {
            return false;
        }
        auto v = value();
        failed = !v;
        if (v) o.corpus.sources.push_back({kind, *v});
        return true;
    }

    // --help (the command's usage on standard output) and --version: the
    // exit status when the current argument is one of them.
    std::optional<int> help_or_version(void (*usage)(std::FILE*)) const {
        if (is("-h") || is("--help")) {
            usage(stdout);
            return finish_stdout(command_);
        }
        if (is("--version")) return print_version(command_);
        return std::nullopt;
    }

    // What is missing from the arguments, as one line with where to look:
    // EXIT_USAGE.
    int missing(const std::string& what) const {
        std::fprintf(stderr, "vorn-text %s: %s (see vorn-text %s --help)\n", command_, what.c_str(), command_);
        return EXIT_USAGE;
    }

    int unknown() const {
        std::fprintf(stderr, "vorn-text %s: unknown option %s (see vorn-text %s --help)\n", command_, current_.c_str(),
                     command_);
        return EXIT_USAGE;
    }

private:
    std::nullopt_t bad(const std::string& v) const {
        std::fprintf(stderr, "vorn-text %s: %s: invalid value '%s'\n", command_, current_.c_str(), v.c_str());
        return std::nullopt;
    }

    const char* command_;
    const std::vector<std::string>& args_;
    std::size_t pos_ = 0;
    std::string current_;
    std::optional<std::string> inline_value_;
    bool options_done_ = false;
};

}  // namespace vorn::tools
