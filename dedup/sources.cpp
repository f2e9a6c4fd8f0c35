// The walk over a corpus's sources: directories, path lists and the lines
// of JSON Lines and stored-fingerprint files, turned into work items.
#include "dedup/sources.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "dedup/input.hpp"
#include "dedup/stored.hpp"

namespace vorn::dedup {

namespace {

namespace fs = std::filesystem;

bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

File open_source(const std::string& name) {
    File f = open_input(name);
    if (!f) throw InputError(io_error(name, "cannot open", errno));
    return f;
}

void check_read(std::FILE* f, const std::string& name) {
    if (std::ferror(f) != 0) throw InputError(io_error(name, "cannot read", errno));
}

class Reader {
public:
    Reader(const Corpus& corpus, const std::function<void(Item&&)>& emit) : corpus_(corpus), emit_(emit) {}

    void run() {
        for (std::size_t i = 0; i < corpus_.sources.size(); ++i) {
            const Source& s = corpus_.sources[i];
            source_ = static_cast<std::uint32_t>(i);
            switch (s.kind) {
                case Source::Kind::path: path(s.name); break;
                case Source::Kind::list: list(s.name); break;
                case Source::Kind::jsonl: jsonl(s.name); break;
                case Source::Kind::fingerprints: fingerprints(s.name); break;
            }
        }
    }

private:
    Item item(Item::Kind kind) const {
        Item t;
        t.kind = kind;
        t.source = source_;
        return t;
    }
    void file(std::string name) {
        Item t = item(Item::Kind::file);
        t.name = std::move(name);
        emit_(std::move(t));
    }
    void done(Result r) {
        Item t = item(Item::Kind::done);
        t.result = std::move(r);
        emit_(std::move(t));
    }

    // A directory's regular files at any depth, in path order; anything else is one file.
    void path(const std::string& name) {
        std::error_code ec;
        if (name == "-" || !fs::is_directory(name, ec)) {
            file(name);
            return;
        }
        std::vector<std::string> files;
        fs::recursive_directory_iterator it(name, fs::directory_options::none, ec), end;
        if (ec) {
            done(failure(name + ": cannot read directory: " + ec.message()));
            return;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) files.push_back(it->path().string());
        }
        if (ec) done(failure(name + ": cannot read the whole directory: " + ec.message()));
        std::sort(files.begin(), files.end());
        for (auto& f : files) file(std::move(f));
    }

    void list(const std::string& name) {
        File f = open_source(name);
        LineReader lines(f.get());
        std::string line;
        while (lines.next(line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) path(line);
        }
        check_read(f.get(), name);
    }

    // Each line that is not blank as an item of `kind`, numbered from 1.
    void json_lines(LineReader& lines, const std::string& name, Item::Kind kind) {
        std::size_t number = 0;
        std::string line;
        while (lines.next(line)) {
            ++number;
            if (blank(line)) continue;
            Item t = item(kind);
            t.name = name;
            t.line = number;
            t.data = std::move(line);
            emit_(std::move(t));
            line = std::string();
        }
    }

    void jsonl(const std::string& name) {
        File f = open_source(name);
        LineReader lines(f.get());
        json_lines(lines, name, Item::Kind::json_document);
        check_read(f.get(), name);
    }

    void fingerprints(const std::string& name) {
        File f = open_source(name);
        char head[sizeof kBinaryMagic];
        std::size_t got = std::fread(head, 1, sizeof head, f.get());
        if (got == sizeof head && std::memcmp(head, kBinaryMagic, sizeof head) == 0) {
            BinaryRecordReader records(f.get(), name);
            for (Record rec; records.next(rec);) {
                rec.source = source_;
                Result r;
                r.record = std::move(rec);
                done(std::move(r));
            }
        } else {
            // JSON Lines: the bytes already read start the first line.
            LineReader lines(f.get(), std::string(head, got));
            json_lines(lines, name, Item::Kind::json_fingerprint);
        }
        check_read(f.get(), name);
    }

    const Corpus& corpus_;
    const std::function<void(Item&&)>& emit_;
    std::uint32_t source_ = 0;
};

}  // namespace

void read_sources(const Corpus& corpus, const std::function<void(Item&&)>& emit) { Reader(corpus, emit).run(); }

void check_sources(const Corpus& corpus) {
    for (const Source& s : corpus.sources) {
        if (s.name == "-") continue;
        std::error_code ec;
        if (s.kind == Source::Kind::path && fs::is_directory(s.name, ec)) {
            fs::directory_iterator it(s.name, ec);
            if (ec) throw InputError(s.name + ": cannot read directory: " + ec.message());
            continue;
        }
        open_source(s.name);
    }
}

}  // namespace vorn::dedup
