// Command-line options shared by the vorn-text commands.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dedup/sources.hpp"

namespace vorn_tools {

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
            failed = !n;
            if (n) o.threads = *n;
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

    int unknown() const {
        std::fprintf(stderr, "vorn-text %s: unknown option %s (see vorn-text %s --help)\n", command_, current_.c_str(),
                     command_);
        return 2;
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

}  // namespace vorn_tools
