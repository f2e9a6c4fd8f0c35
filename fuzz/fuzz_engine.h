// What the fuzz targets of the dedup engine's readers share: the input as a
// file (a memfd handed over as /proc/self/fd/N, closed every run), a corpus
// read through the fingerprinting pool with its problems collected, the
// lines the line reader hands out, and records made from the input's bytes
// and written as a binary stored-fingerprint file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/dedup/corpus/pool.h"
#include "vorn/dedup/formats/stored.h"
#include "vorn/dedup/io/compression.h"
#include "vorn/dedup/io/input.h"
#include "fuzz_check.h"

namespace vorn::fuzz {

// Each run closes every descriptor it opened, so the lowest free one comes
// back for a new file: a number that keeps climbing is a leak.
inline void check_not_leaking(int fd) {
    REQUIRE(fd >= 0);
    static const int first = fd;
    REQUIRE(fd <= first + 8);
}

// The input as a file, for as long as the object lives.
class MemFile {
public:
    explicit MemFile(std::string_view bytes) : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
        check_not_leaking(fd_);
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            REQUIRE(n > 0);
            done += static_cast<std::size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

struct Outcome {
    std::vector<dedup::Result> results;
    std::optional<std::string> input_error;
};

// `bytes` read as one source of `kind` through fingerprint_corpus on one
// thread, a plain JSON Lines file in small ranges; `path` gets the name the
// file had.
inline Outcome read_corpus(std::string_view bytes, dedup::Source::Kind kind, std::string& path) {
    MemFile file(bytes);
    path = file.path();
    dedup::Corpus corpus;
    corpus.sources.push_back({kind, path});
    // A plain JSON Lines file is cut into ranges that the workers read; ranges
    // of a few dozen bytes, their size varying with the input's, put the
    // inputs' lines across their edges (the outcomes are the same either way).
    corpus.range_bytes = 16 + bytes.size() % 240;
    Outcome out;
    try {
        dedup::fingerprint_corpus(corpus, 1, [&](dedup::Result&& r) { out.results.push_back(std::move(r)); });
    } catch (const dedup::InputError& e) {
        out.input_error = e.what();
    } catch (...) {
        fail(__FILE__, "fingerprint_corpus threw something other than InputError");
    }
    return out;
}

// gzip or zstd data: the readers decode it, and the line-by-line oracles
// apply to what it holds, which only the decoder under test knows; for it
// the run must finish, and a damaged stream name the file (the unit tests
// check the decoding itself).
inline bool compressed(std::string_view s) {
    return dedup::compression_of(s.substr(0, std::min(s.size(), dedup::MAGIC_BYTES))) != dedup::Compression::none;
}

// The lines LineReader hands out that are not blank, with their numbers; a
// byte-order mark that starts the input is not part of line 1.
inline std::vector<std::pair<std::size_t, std::string_view>> content_lines(std::string_view s) {
    if (s.starts_with(dedup::BYTE_ORDER_MARK)) s.remove_prefix(3);
    std::vector<std::pair<std::size_t, std::string_view>> lines;
    std::size_t number = 0;
    while (!s.empty()) {
        const std::size_t nl = s.find('\n');
        const std::string_view line = s.substr(0, nl);
        s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
        ++number;
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) lines.emplace_back(number, line);
    }
    return lines;
}

// A skipped line's message names the file and the line.
inline void check_names_line(const std::string& error, const std::string& path, std::size_t number) {
    const std::string where = path + " line " + std::to_string(number);
    // The last mention: an id quoted before it may hold anything.
    const std::size_t at = error.rfind(where);
    REQUIRE(at != std::string::npos);
    const std::size_t after = at + where.size();
    REQUIRE(after < error.size() && (error[after] == ':' || error[after] == ')'));
}

// Everything a stored record holds but its shingle set.
inline bool same_record(const dedup::Record& a, const dedup::Record& b) {
    return a.id == b.id && a.id_kind == b.id_kind && a.origin == b.origin && a.line == b.line && a.words == b.words &&
           a.shingles == b.shingles && a.canonical_bytes == b.canonical_bytes && a.lanes == b.lanes;
}

// Takes bytes off the front of the input as it is used up; zeros past its end.
class Bytes {
public:
    explicit Bytes(std::string_view s) : s_(s) {}
    unsigned char next() {
        if (s_.empty()) return 0;
        const auto c = static_cast<unsigned char>(s_.front());
        s_.remove_prefix(1);
        return c;
    }
    std::string take(std::size_t n) {
        std::string out(s_.substr(0, n));
        s_.remove_prefix(out.size());
        return out;
    }

private:
    std::string_view s_;
};

// One to four records made from the bytes (their ids and origins without a
// 'V', which could hide a whole frame for the reader to find after damage).
inline std::vector<dedup::Record> records_from(Bytes& in) {
    using dedup::IdKind;
    std::vector<dedup::Record> records(1 + in.next() % 4);
    std::uint64_t mix = 0x9E3779B97F4A7C15u;
    for (dedup::Record& r : records) {
        auto name = [&] {
            std::string t = in.take(in.next() % 24);
            std::replace(t.begin(), t.end(), 'V', 'v');
            return t;
        };
        r.id_kind = static_cast<IdKind>(in.next() % 4);
        r.id = r.id_kind == IdKind::line ? "" : r.id_kind == IdKind::number ? std::to_string(in.next()) : name();
        if (r.id_kind != IdKind::file) {
            r.origin = name();
            r.line = in.next();
        }
        r.words = in.next();
        r.shingles = in.next();
        r.canonical_bytes = in.next();
        for (auto& lane : r.lanes) {
            mix = (mix ^ in.next()) * 0x100000001B3u;
            lane = mix;
        }
    }
    return records;
}

// The records as a binary file; `ends` gets where each one ends.
inline std::string binary_file(const std::vector<dedup::Record>& records, std::vector<std::size_t>* ends = nullptr) {
    std::string file(dedup::BINARY_MAGIC, dedup::BINARY_HEADER);
    for (const auto& r : records) {
        file += dedup::binary_record(r);
        if (ends != nullptr) ends->push_back(file.size());
    }
    return file + dedup::binary_end(records.size());
}

}  // namespace vorn::fuzz
