// The manifest's text, written and parsed strictly; the manifest read from
// its directory and replaced there.
#include "dedup/index/manifest.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "vorn/dedup/io/safe_file.h"
#include "vorn/text/segment.h"
#include "dedup/io/crc32c.h"
#include "vorn_text.h"

namespace vorn::dedup {

namespace {

constexpr std::string_view FIRST_LINE = "vorn-text index";
constexpr std::uint64_t MAX_MANIFEST = std::uint64_t{1} << 26;
constexpr std::string_view CHECKSUM = "checksum ";

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// The manifest's lines one at a time, each a name and its fields.
class Lines {
public:
    Lines(std::string_view text, const std::string& path) : text_(text), path_(path) {}

    [[noreturn]] void damaged(const std::string& what) const {
        throw vorn::dedup::damaged(path_, "line " + std::to_string(line_) + ": " + what);
    }

    bool at_end() const { return text_.empty(); }

    // The next line, split at single spaces.
    std::vector<std::string_view> next() {
        const std::size_t nl = text_.find('\n');
        std::string_view line = text_.substr(0, nl);
        text_.remove_prefix(nl + 1);
        ++line_;
        std::vector<std::string_view> fields;
        for (std::size_t at = 0;;) {
            const std::size_t sp = line.find(' ', at);
            fields.push_back(line.substr(at, sp - at));
            if (sp == std::string_view::npos) break;
            at = sp + 1;
        }
        return fields;
    }

    // The next line, which must be NAME VALUE.
    std::uint64_t number(std::string_view name) {
        auto f = next();
        if (f.size() != 2 || f[0] != name) damaged("expected " + std::string(name));
        return decimal(f[1]);
    }

    std::uint64_t decimal(std::string_view s) const {
        std::uint64_t n = 0;
        if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) damaged("bad number");
        for (char c : s) {
            if (c < '0' || c > '9') damaged("bad number");
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    }

    std::uint32_t hex(std::string_view s) const {
        std::uint32_t n = 0;
        if (s.size() != 8) damaged("bad checksum field");
        for (char c : s) {
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) damaged("bad checksum field");
            n = n << 4 | static_cast<std::uint32_t>(d);
        }
        return n;
    }

private:
    std::string_view text_;
    const std::string& path_;
    std::size_t line_ = 0;
};

// PREFIX and the number in eight digits at least.
std::string numbered(const char* prefix, std::uint64_t number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%08llu", prefix, static_cast<unsigned long long>(number));
    return buf;
}

}  // namespace

std::string segment_file_name(std::uint64_t number) { return numbered("seg-", number); }

std::string deletes_file_name(std::uint64_t number) { return numbered("del-", number); }

std::string render_manifest(const Manifest& m) {
    char threshold[40];
    std::snprintf(threshold, sizeof threshold, "%.17g", m.settings.threshold);
    std::string s = std::string(FIRST_LINE) + "\n";
    auto line = [&](const char* name, const std::string& value) { s += std::string(name) + " " + value + "\n"; };
    line("version", std::to_string(index_version(m.settings)));
    line("fingerprint-format", std::to_string(VORN_TEXT_FORMAT_VERSION));
    line("lanes", std::to_string(LANES));
    line("shingle-words", std::to_string(SHINGLE_WORDS));
    if (m.settings.segment != 0) line("segment-version", std::to_string(m.settings.segment));
    line("threshold", threshold);
    line("bands", std::to_string(m.settings.banding.bands));
    line("rows", std::to_string(m.settings.banding.rows));
    line("generation", std::to_string(m.generation));
    line("next-file", std::to_string(m.next_file));
    line("next-sequence", std::to_string(m.next_sequence));
    for (const SegmentEntry& e : m.segments) {
        s += "segment " + std::to_string(e.file) + " documents " + std::to_string(e.documents) + " bytes " +
             std::to_string(e.seal.bytes) + " header " + hex32(e.seal.header_crc);
        if (e.deletes_file != 0) {
            s += " deletes " + std::to_string(e.deletes_file) + " removed " + std::to_string(e.removed) + " bytes " +
                 std::to_string(e.deletes_seal.bytes) + " header " + hex32(e.deletes_seal.header_crc);
        }
        s += "\n";
    }
    return s + std::string(CHECKSUM) + hex32(crc32c(s.data(), s.size())) + "\n";
}

Manifest parse_manifest(std::string_view text, const std::string& path) {
    if (text.substr(0, FIRST_LINE.size() + 1) != std::string(FIRST_LINE) + "\n") {
        throw IndexError(Error::Kind::usage, path,
                         path +
                             ": not a vorn-text index manifest; if its directory holds an index, restore the "
                             "index from a copy, or build it again from its documents");
    }
    // The checksum first: whatever follows is then what was written.
    const std::size_t last = text.rfind('\n', text.size() - 2);
    const std::string_view tail = text.substr(last + 1);  // "checksum XXXXXXXX\n"
    if (text.back() != '\n' || tail.size() != CHECKSUM.size() + 9 || tail.substr(0, CHECKSUM.size()) != CHECKSUM) {
        throw damaged(path, "no checksum at its end (cut short?)");
    }
    const std::string_view body = text.substr(0, last + 1);
    if (Lines(tail, path).hex(tail.substr(CHECKSUM.size(), 8)) != crc32c(body.data(), body.size())) {
        throw damaged(path, "checksum mismatch");
    }

    Lines lines(body, path);
    lines.next();
    auto unsupported = [&](const std::string& what) {
        return IndexError(Error::Kind::unsupported, path, path + ": " + what + "; use the vorn-text that made it");
    };
    const std::uint64_t version = lines.number("version");
    if (version != INDEX_VERSION && version != INDEX_SEGMENTED_VERSION) {
        throw unsupported("index format version " + std::to_string(version) + "; this vorn-text reads versions " +
                          std::to_string(INDEX_VERSION) + " and " + std::to_string(INDEX_SEGMENTED_VERSION));
    }
    const std::uint64_t format = lines.number("fingerprint-format");
    const std::uint64_t lanes = lines.number("lanes");
    const std::uint64_t words = lines.number("shingle-words");
    if (format != VORN_TEXT_FORMAT_VERSION || lanes != LANES || words != SHINGLE_WORDS) {
        throw unsupported("the index holds fingerprints of format " + std::to_string(format) + " (" +
                          std::to_string(lanes) + " lanes, " + std::to_string(words) +
                          "-word shingles); this vorn-text makes format " + std::to_string(VORN_TEXT_FORMAT_VERSION) +
                          " (" + std::to_string(LANES) + " lanes, " + std::to_string(SHINGLE_WORDS) +
                          "-word shingles)");
    }
    Manifest m;
    if (version == INDEX_SEGMENTED_VERSION) {
        const std::uint64_t segment = lines.number("segment-version");
        if (segment != vorn::text::SEGMENT_VERSION) {
            throw unsupported("the index holds texts segmented by transform version " + std::to_string(segment) +
                              "; this vorn-text segments by version " + std::to_string(vorn::text::SEGMENT_VERSION));
        }
        m.settings.segment = static_cast<std::uint32_t>(segment);
    }
    {
        auto f = lines.next();
        if (f.size() != 2 || f[0] != "threshold") lines.damaged("expected threshold");
        const std::string value(f[1]);
        char* end = nullptr;
        errno = 0;
        m.settings.threshold = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || errno != 0) lines.damaged("bad threshold");
    }
    const std::uint64_t bands = lines.number("bands");
    const std::uint64_t rows = lines.number("rows");
    if (!(m.settings.threshold > 0.0 && m.settings.threshold <= 1.0) || bands == 0 || rows == 0 ||
        bands * rows > LANES) {
        throw unsupported("threshold " + std::to_string(m.settings.threshold) + " with " + std::to_string(bands) +
                          " bands of " + std::to_string(rows) + " rows is not a search this vorn-text can run");
    }
    m.settings.banding = {static_cast<unsigned>(bands), static_cast<unsigned>(rows)};
    m.generation = lines.number("generation");
    m.next_file = lines.number("next-file");
    m.next_sequence = lines.number("next-sequence");
    std::set<std::uint64_t> files;
    while (!lines.at_end()) {
        auto f = lines.next();
        if (f[0] != "segment" || (f.size() != 8 && f.size() != 16) || f[2] != "documents" || f[4] != "bytes" ||
            f[6] != "header" ||
            (f.size() == 16 && (f[8] != "deletes" || f[10] != "removed" || f[12] != "bytes" || f[14] != "header"))) {
            lines.damaged("expected a segment");
        }
        SegmentEntry e;
        e.file = lines.decimal(f[1]);
        e.documents = lines.decimal(f[3]);
        e.seal = {lines.decimal(f[5]), lines.hex(f[7])};
        if (f.size() == 16) {
            e.deletes_file = lines.decimal(f[9]);
            e.removed = lines.decimal(f[11]);
            e.deletes_seal = {lines.decimal(f[13]), lines.hex(f[15])};
            if (e.deletes_file == 0 || e.deletes_file >= m.next_file || e.removed == 0 || e.removed > e.documents) {
                lines.damaged("bad deletes");
            }
        }
        if (e.file == 0 || e.file >= m.next_file || e.documents == 0 || e.documents > 0xFFFFFFFFu ||
            !files.insert(e.file).second || (e.deletes_file != 0 && !files.insert(e.deletes_file).second)) {
            lines.damaged("bad segment");
        }
        m.segments.push_back(e);
    }
    return m;
}

std::optional<std::string> read_manifest_text(const std::string& path) {
    std::optional<IndexFile> file = IndexFile::open_existing(path);
    if (!file) return std::nullopt;
    // Never written in place (replace_file renames a new one over it): its
    // size is its size.
    const std::uint64_t size = file->size();
    if (size > MAX_MANIFEST) throw damaged(path, "far too large");
    std::string text(size, '\0');
    file->read_at(text.data(), text.size(), 0);
    return text;
}

void commit_manifest(const std::string& dir, const Manifest& m, bool& renamed) {
    if (auto r = detail::replace_file(dir + "/" + MANIFEST_NAME, render_manifest(m), renamed)) {
        throw write_failure(r->where, r->what, r->err);
    }
}

void remove_leftovers(const std::string& dir, const Manifest& m, const WriterLock& lock) {
    std::set<std::string> keep;
    for (const SegmentEntry& e : m.segments) {
        keep.insert(segment_file_name(e.file));
        if (e.deletes_file != 0) keep.insert(deletes_file_name(e.deletes_file));
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw read_failure(dir, "cannot list", errno);
    std::vector<std::string> leftovers;
    const std::string tmp = std::string(MANIFEST_NAME) + ".tmp";
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const bool ours = (name.size() == 12 && (name.rfind("seg-", 0) == 0 || name.rfind("del-", 0) == 0) &&
                           name.find_first_not_of("0123456789", 4) == std::string::npos) ||
                          name == tmp;
        if (ours && keep.count(name) == 0) leftovers.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : leftovers) {
        lock.check();
        ::unlink((dir + "/" + name).c_str());
    }
}

}  // namespace vorn::dedup
