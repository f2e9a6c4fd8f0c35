// The dedup engine's readers of untrusted input, on arbitrary bytes.
// The first byte picks what the rest is (its value modulo 8):
//   0  a JSON text for json::parse and json::parse_members, against a
//      reference parser written here, and written back out and parsed again;
//   1  any bytes for json::quote, which must read back as those bytes;
//   2  a stored-fingerprint file (binary or JSON records) read through
//      fingerprint_corpus;
//   3  a JSON Lines file of documents read through fingerprint_corpus;
//   4-6  records made from the bytes, written as a binary file, which is
//      then cut, damaged in one byte or joined to itself: every record
//      outside the damage must still be read, and the damage named;
//   7  such records stored with shingle sets beside them, the sets' file
//      damaged or taken from the bytes, read as exact verification reads
//      them: the written sets or an error, never a wrong set.
// The files are memfds handed over as /proc/self/fd/N, closed every run; in
// 2 and 3 they may be gzip or zstd data, which the readers decode (the seed
// corpus holds one of each).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/io/compression.h"
#include "vorn/dedup/io/input.h"
#include "vorn/dedup/io/json.h"
#include "vorn/dedup/corpus/pool.h"
#include "vorn/dedup/formats/shingle_file.h"
#include "vorn/dedup/formats/stored.h"
#include "fuzz_check.h"
#include "vorn_text.hpp"

namespace {

using vorn::dedup::json::Value;
namespace json = vorn::dedup::json;

using vorn::fuzz::strict_length;

bool well_formed(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = strict_length(p + i, s.size() - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void put_utf8(std::string& out, std::uint32_t cp) {
    unsigned char b[4];
    std::size_t n;
    if (cp < 0x80) {
        b[0] = static_cast<unsigned char>(cp), n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 + (cp >> 6)), n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 + (cp >> 12)), n = 3;
    } else {
        b[0] = static_cast<unsigned char>(0xF0 + (cp >> 18)), n = 4;
    }
    for (std::size_t k = 1; k < n; ++k) b[k] = static_cast<unsigned char>(0x80 + (cp >> (6 * (n - 1 - k)) & 0x3F));
    out.append(reinterpret_cast<const char*>(b), n);
}

// A second reader of the same grammar: RFC 8259, at most 256 containers
// deep, no repeated member name (compared after unescaping), strings'
// bytes kept as they are, an unpaired \udc80-\udcff escape the byte 0x80-0xff
// and any other unpaired surrogate escape in its three-byte form. Given
// `wanted` names, as parse_members, only those are checked for repeats, and
// only in the outermost object.
class Reference {
public:
    explicit Reference(std::string_view s, const std::vector<std::string>* wanted = nullptr) : s_(s), wanted_(wanted) {}

    std::optional<Value> document() {
        Value v;
        space();
        if (!value(v, 1)) return std::nullopt;
        space();
        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    int at(std::size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : -1; }
    bool digit(std::size_t k) const { return at(k) >= '0' && at(k) <= '9'; }
    void space() {
        while (at(i_) == ' ' || at(i_) == '\t' || at(i_) == '\n' || at(i_) == '\r') ++i_;
    }
    bool word(std::string_view w) {
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }

    bool value(Value& v, int containers) {
        switch (at(i_)) {
            case 'n': v.kind = Value::Kind::null; return word("null");
            case 't': v.kind = Value::Kind::boolean, v.boolean = true; return word("true");
            case 'f': v.kind = Value::Kind::boolean, v.boolean = false; return word("false");
            case '"': v.kind = Value::Kind::string; return string(v.text);
            case '[':
                v.kind = Value::Kind::array;
                if (containers > 256) return false;
                ++i_;
                space();
                if (at(i_) == ']') return ++i_, true;
                for (;;) {
                    v.items.emplace_back();
                    space();
                    if (!value(v.items.back(), containers + 1)) return false;
                    space();
                    if (at(i_) == ']') return ++i_, true;
                    if (at(i_) != ',') return false;
                    ++i_;
                }
            case '{':
                v.kind = Value::Kind::object;
                if (containers > 256) return false;
                ++i_;
                space();
                if (at(i_) == '}') return ++i_, true;
                for (;;) {
                    std::string name;
                    space();
                    if (at(i_) != '"' || !string(name)) return false;
                    const bool checked =
                        wanted_ == nullptr ||
                        (containers == 1 && std::find(wanted_->begin(), wanted_->end(), name) != wanted_->end());
                    for (const auto& m : v.members) {
                        if (checked && m.name == name) return false;
                    }
                    space();
                    if (at(i_) != ':') return false;
                    ++i_;
                    space();
                    v.members.push_back(json::Member{std::move(name), Value{}});
                    if (!value(v.members.back().value, containers + 1)) return false;
                    space();
                    if (at(i_) == '}') return ++i_, true;
                    if (at(i_) != ',') return false;
                    ++i_;
                }
            default: v.kind = Value::Kind::number; return number(v.text);
        }
    }

    bool number(std::string& out) {
        const std::size_t start = i_;
        if (at(i_) == '-') ++i_;
        if (at(i_) == '0') {
            ++i_;
        } else if (at(i_) >= '1' && at(i_) <= '9') {
            while (digit(i_)) ++i_;
        } else {
            return false;
        }
        if (at(i_) == '.') {
            if (!digit(++i_)) return false;
            while (digit(i_)) ++i_;
        }
        if (at(i_) == 'e' || at(i_) == 'E') {
            ++i_;
            if (at(i_) == '+' || at(i_) == '-') ++i_;
            if (!digit(i_)) return false;
            while (digit(i_)) ++i_;
        }
        out = s_.substr(start, i_ - start);
        return true;
    }

    // Four hex digits at k, or -1.
    long hex_at(std::size_t k) const {
        long v = 0;
        for (std::size_t j = k; j < k + 4; ++j) {
            int c = at(j);
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    bool string(std::string& out) {
        ++i_;
        for (;;) {
            int c = at(i_++);
            if (c < 0x20) return false;  // the end, or a control character
            if (c == '"') return true;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            switch (at(i_++)) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\x08'; break;
                case 'f': out += '\x0C'; break;
                case 'n': out += '\x0A'; break;
                case 'r': out += '\x0D'; break;
                case 't': out += '\x09'; break;
                case 'u': {
                    long cp = hex_at(i_);
                    if (cp < 0) return false;
                    i_ += 4;
                    if (cp >= 0xD800 && cp < 0xDC00 && at(i_) == '\\' && at(i_ + 1) == 'u') {
                        long lo = hex_at(i_ + 2);
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + (cp - 0xD800) * 0x400 + (lo - 0xDC00);
                            i_ += 6;
                        }
                    }
                    if (cp >= 0xDC80 && cp <= 0xDCFF) {
                        out += static_cast<char>(cp - 0xDC00);
                    } else {
                        put_utf8(out, static_cast<std::uint32_t>(cp));
                    }
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view s_;
    const std::vector<std::string>* wanted_;
    std::size_t i_ = 0;
};

bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::null: return true;
        case Value::Kind::boolean: return a.boolean == b.boolean;
        case Value::Kind::number:
        case Value::Kind::string: return a.text == b.text;
        case Value::Kind::array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t k = 0; k < a.items.size(); ++k) {
                if (!same(a.items[k], b.items[k])) return false;
            }
            return true;
        case Value::Kind::object:
            if (a.members.size() != b.members.size()) return false;
            for (std::size_t k = 0; k < a.members.size(); ++k) {
                if (a.members[k].name != b.members[k].name || !same(a.members[k].value, b.members[k].value)) {
                    return false;
                }
            }
            return true;
    }
    return false;
}

void write(const Value& v, std::string& out) {
    switch (v.kind) {
        case Value::Kind::null: out += "null"; break;
        case Value::Kind::boolean: out += v.boolean ? "true" : "false"; break;
        case Value::Kind::number: out += v.text; break;
        case Value::Kind::string: out += json::quote(v.text); break;
        case Value::Kind::array:
            out += '[';
            for (std::size_t k = 0; k < v.items.size(); ++k) {
                if (k != 0) out += ',';
                write(v.items[k], out);
            }
            out += ']';
            break;
        case Value::Kind::object:
            out += '{';
            for (std::size_t k = 0; k < v.members.size(); ++k) {
                if (k != 0) out += ',';
                out += json::quote(v.members[k].name);
                out += ':';
                write(v.members[k].value, out);
            }
            out += '}';
            break;
    }
}

void check_parse(std::string_view s) {
    std::string error;
    std::optional<Value> v = json::parse(s, error);
    std::optional<Value> expected = Reference(s).document();
    REQUIRE(v.has_value() == expected.has_value());
    if (!v) {
        // "what at byte N", N an offset into the input.
        const std::string marker = " at byte ";
        const std::size_t at = error.rfind(marker);
        REQUIRE(at != std::string::npos && at > 0);
        const std::string n = error.substr(at + marker.size());
        REQUIRE(!n.empty() && n.size() <= 20 && (n[0] != '0' || n.size() == 1));
        for (char c : n) REQUIRE(c >= '0' && c <= '9');
        REQUIRE(std::strtoull(n.c_str(), nullptr, 10) <= s.size());
        return;
    }
    REQUIRE(same(*v, *expected));
    std::string text;
    write(*v, text);
    std::string again_error;
    std::optional<Value> again = json::parse(text, again_error);
    REQUIRE(again.has_value());
    REQUIRE(same(*v, *again));
}

bool scalar(const Value& v) { return v.kind != Value::Kind::array && v.kind != Value::Kind::object; }

// parse_members keeps of the reference's value exactly the wanted members,
// scalars whole and arrays of at most `max_items` scalars, and the kind of
// anything else.
void check_members(std::string_view s) {
    const std::vector<std::string> wanted = {"id", "text", "a"};
    constexpr std::size_t max_items = 2;
    std::string error;
    std::optional<Value> v = json::parse_members(s, {"id", "text", "a"}, max_items, error);
    std::optional<Value> expected = Reference(s, &wanted).document();
    REQUIRE(v.has_value() == expected.has_value());
    if (!v) return;
    REQUIRE(v->kind == expected->kind);
    if (v->kind != Value::Kind::object) {
        // A value that is not an object comes back with its kind alone.
        REQUIRE(v->elided == (v->kind == Value::Kind::array) && v->items.empty() && v->members.empty());
        REQUIRE(v->text.empty());
        return;
    }
    std::size_t k = 0;
    for (const auto& [name, member] : expected->members) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
        REQUIRE(k < v->members.size() && v->members[k].name == name);
        const Value& got = v->members[k++].value;
        REQUIRE(got.kind == member.kind);
        const bool built = scalar(member) || (member.kind == Value::Kind::array && member.items.size() <= max_items &&
                                              std::all_of(member.items.begin(), member.items.end(), scalar));
        REQUIRE(got.elided == !built);
        if (built) {
            REQUIRE(same(got, member));
        } else {
            REQUIRE(got.items.empty() && got.members.empty());
        }
    }
    REQUIRE(k == v->members.size());
}

void check_quote(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::string expected = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = strict_length(p + i, s.size() - i);
        REQUIRE(json::utf8_sequence_length(p + i, s.size() - i) == len);
        if (len > 1 || (len == 1 && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\')) {
            expected.append(s.substr(i, len));  // UTF-8 as it is
            i += len;
            continue;
        }
        char esc[8];
        if (len == 0) {
            std::snprintf(esc, sizeof esc, "\\udc%02x", p[i]);
        } else if (p[i] < 0x20) {
            std::snprintf(esc, sizeof esc, "\\u%04x", p[i]);
        } else {
            std::snprintf(esc, sizeof esc, "\\%c", p[i]);
        }
        expected += esc;
        ++i;
    }
    expected += '"';
    const std::string quoted = json::quote(s);
    REQUIRE(quoted == expected);
    REQUIRE(well_formed(quoted));
    std::string error;
    std::optional<Value> v = json::parse(quoted, error);
    REQUIRE(v.has_value());
    REQUIRE(v->kind == Value::Kind::string);
    REQUIRE(v->text == s);
}

// Each run closes every descriptor it opened, so the lowest free one comes
// back for a new file: a number that keeps climbing is a leak.
void check_not_leaking(int fd) {
    REQUIRE(fd >= 0);
    static const int first = fd;
    REQUIRE(fd <= first + 8);
}

// The input as a file, for as long as the object lives.
class MemFile {
public:
    explicit MemFile(std::string_view bytes) : fd_(memfd_create("fuzz_tools", MFD_CLOEXEC)) {
        check_not_leaking(fd_);
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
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
    std::vector<vorn::dedup::Result> results;
    std::optional<std::string> input_error;
};

Outcome read_corpus(std::string_view bytes, vorn::dedup::Source::Kind kind, std::string& path) {
    MemFile file(bytes);
    path = file.path();
    vorn::dedup::Corpus corpus;
    corpus.sources.push_back({kind, path});
    Outcome out;
    try {
        vorn::dedup::fingerprint_corpus(corpus, 1,
                                        [&](vorn::dedup::Result&& r) { out.results.push_back(std::move(r)); });
    } catch (const vorn::dedup::InputError& e) {
        out.input_error = e.what();
    } catch (...) {
        vorn::fuzz::fail(__FILE__, "fingerprint_corpus threw something other than InputError");
    }
    return out;
}

// The lines LineReader hands out that are not blank, with their numbers; a
// byte-order mark that starts the input is not part of line 1.
std::vector<std::pair<std::size_t, std::string_view>> content_lines(std::string_view s) {
    if (s.starts_with(vorn::dedup::BYTE_ORDER_MARK)) s.remove_prefix(3);
    std::vector<std::pair<std::size_t, std::string_view>> lines;
    std::size_t number = 0;
    while (!s.empty()) {
        std::size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
        ++number;
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) lines.emplace_back(number, line);
    }
    return lines;
}

// A skipped line's message names the file and the line.
void check_names_line(const std::string& error, const std::string& path, std::size_t number) {
    const std::string where = path + " line " + std::to_string(number);
    // The last mention: an id quoted before it may hold anything.
    const std::size_t at = error.rfind(where);
    REQUIRE(at != std::string::npos);
    const std::size_t after = at + where.size();
    REQUIRE(after < error.size() && (error[after] == ':' || error[after] == ')'));
}

// A count written as JSON: decimal digits only (the reader rejects a leading
// zero), of at most the digits of `max`.
std::optional<std::uint64_t> count_of(const Value* v, std::string_view max) {
    if (v == nullptr || v->kind != Value::Kind::number) return std::nullopt;
    const std::string& t = v->text;
    if (t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (t.size() > max.size() || (t.size() == max.size() && t > max)) return std::nullopt;
    return std::stoull(t);
}

// The record a JSON line of stored file `path` stands for as the README
// describes it, or nullopt for a damaged one. canonical_bytes may be left out
// (it reads as 0); so may "source" and "line" (the document is then the
// stored file's, at that line).
std::optional<vorn::dedup::Record> json_record_of(std::string_view text, const std::string& path, std::size_t number) {
    using vorn::dedup::IdKind;
    const std::vector<std::string> wanted = {"file",  "id",       "source",          "line",
                                             "words", "shingles", "canonical_bytes", "signature"};
    std::optional<Value> v = Reference(text, &wanted).document();
    if (!v || v->kind != Value::Kind::object) return std::nullopt;
    vorn::dedup::Record rec;
    const Value* id = v->find("file");
    const Value* source = v->find("source");
    if (id != nullptr) {
        if (id->kind != Value::Kind::string) return std::nullopt;
        rec.id_kind = IdKind::file;
    } else if ((id = v->find("id")) != nullptr) {
        if (id->kind != Value::Kind::string && id->kind != Value::Kind::number) return std::nullopt;
        rec.id_kind = id->kind == Value::Kind::string ? IdKind::text : IdKind::number;
    } else if (source != nullptr) {
        rec.id_kind = IdKind::line;
    } else {
        return std::nullopt;
    }
    if (id != nullptr) rec.id = id->text;
    if (rec.id_kind != IdKind::file) {
        rec.origin = path;
        rec.line = number;
        if (source != nullptr) {
            auto line = count_of(v->find("line"), "18446744073709551615");
            if (source->kind != Value::Kind::string || !line) return std::nullopt;
            rec.origin = source->text;
            rec.line = *line;
        }
    }
    auto words = count_of(v->find("words"), "4294967295");
    auto shingles = count_of(v->find("shingles"), "4294967295");
    if (!words || !shingles) return std::nullopt;
    rec.words = static_cast<std::uint32_t>(*words);
    rec.shingles = static_cast<std::uint32_t>(*shingles);
    if (const Value* cb = v->find("canonical_bytes")) {
        auto bytes = count_of(cb, "18446744073709551615");
        if (!bytes) return std::nullopt;
        rec.canonical_bytes = *bytes;
    }
    const Value* sig = v->find("signature");
    if (sig == nullptr || sig->kind != Value::Kind::array || sig->items.size() != 128) return std::nullopt;
    for (std::size_t k = 0; k < 128; ++k) {
        const Value& lane = sig->items[k];
        if (lane.kind != Value::Kind::string || lane.text.size() != 16 ||
            lane.text.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return std::nullopt;
        }
        rec.lanes[k] = std::stoull(lane.text, nullptr, 16);
    }
    return rec;
}

bool same_record(const vorn::dedup::Record& a, const vorn::dedup::Record& b) {
    return a.id == b.id && a.id_kind == b.id_kind && a.origin == b.origin && a.line == b.line && a.words == b.words &&
           a.shingles == b.shingles && a.canonical_bytes == b.canonical_bytes && a.lanes == b.lanes;
}

// A record in the first binary version's layout.
std::string version1_record(const vorn::dedup::Record& r) {
    std::string out;
    for (int b = 0; b < 4; ++b) out += static_cast<char>(r.id.size() >> (8 * b));
    out += r.id;
    out += static_cast<char>(r.id_kind == vorn::dedup::IdKind::file ? 1 : 0);
    const std::string frame = vorn::dedup::binary_record(r);
    return out + frame.substr(frame.size() - 4 - 1040, 1040);  // the counts and lanes, as both versions lay them out
}

// Arbitrary bytes after a binary header: whatever is read is a record whose
// bytes, in one version's layout, are in the input (nothing is made up), and
// every problem names the file.
void check_binary_fingerprints(std::string_view s, const std::string& path, const Outcome& out) {
    if (out.input_error) {
        REQUIRE(out.input_error->find("format version") != std::string::npos ||
                out.input_error->find("cannot read") != std::string::npos);
    }
    for (const vorn::dedup::Result& r : out.results) {
        if (!r.record) {
            REQUIRE(r.error.rfind(path + ": ", 0) == 0);
            continue;
        }
        const vorn::dedup::Record& rec = *r.record;
        REQUIRE(s.find(vorn::dedup::binary_record(rec)) != std::string_view::npos ||
                s.find(version1_record(rec)) != std::string_view::npos);
    }
}

void check_json_fingerprints(std::string_view s, const std::string& path, const Outcome& out) {
    REQUIRE(!out.input_error.has_value());
    const auto lines = content_lines(s);
    REQUIRE(out.results.size() == lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const vorn::dedup::Result& r = out.results[k];
        std::optional<vorn::dedup::Record> expected = json_record_of(lines[k].second, path, lines[k].first);
        REQUIRE(r.record.has_value() == expected.has_value());
        if (!r.record) {
            REQUIRE(!r.error.empty());
            check_names_line(r.error, path, lines[k].first);
            continue;
        }
        REQUIRE(r.error.empty());
        REQUIRE(same_record(*r.record, *expected));
        // What the fingerprint command would write for it reads back the same,
        // in either format.
        std::string line = vorn::dedup::json_record(*r.record);
        REQUIRE(!line.empty() && line.back() == '\n');
        line.pop_back();
        REQUIRE(line.find('\n') == std::string::npos);
        std::optional<vorn::dedup::Record> back = json_record_of(line, "elsewhere", 1);
        REQUIRE(back.has_value() && same_record(*back, *r.record));
        std::string binary(vorn::dedup::BINARY_MAGIC, vorn::dedup::BINARY_HEADER);
        binary += vorn::dedup::binary_record(*r.record) + vorn::dedup::binary_end(1);
        std::string again_path;
        const Outcome again = read_corpus(binary, vorn::dedup::Source::Kind::fingerprints, again_path);
        REQUIRE(again.results.size() == 1 && again.results[0].record &&
                same_record(*again.results[0].record, *r.record));
    }
}

// gzip or zstd data: the readers decode it, and the line-by-line oracles
// here apply to what it holds, which only the decoder under test knows; for
// it the run must finish, and a damaged stream name the file (the unit tests
// check the decoding itself).
bool compressed(std::string_view s) {
    return vorn::dedup::compression_of(s.substr(0, std::min(s.size(), vorn::dedup::MAGIC_BYTES))) !=
           vorn::dedup::Compression::none;
}

void check_fingerprints(std::string_view s) {
    std::string path;
    const Outcome out = read_corpus(s, vorn::dedup::Source::Kind::fingerprints, path);
    if (out.input_error) REQUIRE(out.input_error->rfind(path + ": ", 0) == 0);
    if (compressed(s)) return;
    if (!s.empty() && std::memcmp(s.data(), vorn::dedup::BINARY_MAGIC, std::min<std::size_t>(s.size(), 7)) == 0) {
        check_binary_fingerprints(s, path, out);
    } else {
        check_json_fingerprints(s, path, out);
    }
}

void check_documents(std::string_view s) {
    using vorn::dedup::IdKind;
    std::string path;
    const Outcome out = read_corpus(s, vorn::dedup::Source::Kind::jsonl, path);
    if (compressed(s)) {
        REQUIRE(!out.input_error || out.input_error->rfind(path + ": ", 0) == 0);
        return;
    }
    REQUIRE(!out.input_error.has_value());
    const auto lines = content_lines(s);
    REQUIRE(out.results.size() == lines.size());
    const std::vector<std::string> wanted = {"id", "text"};
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const vorn::dedup::Result& r = out.results[k];
        // An object with a string "text" that is well-formed UTF-8, and a
        // string or number "id" or none, is a document; anything else is skipped.
        std::optional<Value> v = Reference(lines[k].second, &wanted).document();
        const Value* id = v && v->kind == Value::Kind::object ? v->find("id") : nullptr;
        const Value* text = v && v->kind == Value::Kind::object ? v->find("text") : nullptr;
        const bool document = text != nullptr && text->kind == Value::Kind::string && well_formed(text->text) &&
                              (id == nullptr || id->kind == Value::Kind::string || id->kind == Value::Kind::number);
        REQUIRE(r.record.has_value() == document);
        if (!document) {
            REQUIRE(!r.error.empty());
            check_names_line(r.error, path, lines[k].first);
            continue;
        }
        REQUIRE(r.error.empty());
        const vorn::dedup::Record& rec = *r.record;
        const IdKind kind = id == nullptr                     ? IdKind::line
                            : id->kind == Value::Kind::string ? IdKind::text
                                                              : IdKind::number;
        REQUIRE(rec.id_kind == kind && rec.id == (id != nullptr ? id->text : ""));
        REQUIRE(rec.origin == path && rec.line == lines[k].first);
        const vorn::text::Fingerprint fp = vorn::text::Fingerprint::of(text->text);
        REQUIRE(rec.words == fp.word_count() && rec.shingles == fp.shingle_count());
        REQUIRE(rec.canonical_bytes == fp.canonical_text().size());
        REQUIRE(rec.lanes == fp.signature());
    }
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
std::vector<vorn::dedup::Record> records_from(Bytes& in) {
    using vorn::dedup::IdKind;
    std::vector<vorn::dedup::Record> records(1 + in.next() % 4);
    std::uint64_t mix = 0x9E3779B97F4A7C15u;
    for (vorn::dedup::Record& r : records) {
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
std::string binary_file(const std::vector<vorn::dedup::Record>& records, std::vector<std::size_t>* ends = nullptr) {
    std::string file(vorn::dedup::BINARY_MAGIC, vorn::dedup::BINARY_HEADER);
    for (const auto& r : records) {
        file += vorn::dedup::binary_record(r);
        if (ends != nullptr) ends->push_back(file.size());
    }
    return file + vorn::dedup::binary_end(records.size());
}

// Records made from the bytes, written as a binary file; then the file cut,
// one byte changed, or the file joined to itself, perhaps without its first
// end mark. Every record outside the damaged stretch is read, in order, and
// the damage is named.
void check_binary_damage(std::string_view s) {
    Bytes in(s);
    const std::vector<vorn::dedup::Record> records = records_from(in);
    std::vector<std::size_t> ends;
    const std::string file = binary_file(records, &ends);

    const unsigned mode = in.next() % 4;
    std::size_t at = (std::size_t{in.next()} << 8 | in.next()) % file.size();
    std::vector<vorn::dedup::Record> expected = records;
    std::string damaged = file;
    bool named = true;
    switch (mode) {
        case 0:  // whole
            named = false;
            break;
        case 1:                   // cut at `at`: the records whole before it are read
            if (at == 0) return;  // an empty file is an empty JSON one
            damaged.resize(at);
            expected.resize(static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin()));
            break;
        case 2: {  // one byte changed past the header: its record is lost
            const unsigned char flip = in.next() | 1;
            at = vorn::dedup::BINARY_HEADER + at % (file.size() - vorn::dedup::BINARY_HEADER);
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            const auto hit = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
            if (hit < expected.size()) expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(hit));
            break;
        }
        case 3:  // joined to itself, the first without its end mark when asked
            named = (in.next() & 1) != 0;
            damaged = (named ? file.substr(0, ends.back()) : file) + file;
            expected.insert(expected.end(), records.begin(), records.end());
            break;
    }
    std::string path;
    const Outcome out = read_corpus(damaged, vorn::dedup::Source::Kind::fingerprints, path);
    REQUIRE(!out.input_error.has_value());
    std::vector<vorn::dedup::Record> got;
    std::size_t problems = 0;
    for (const vorn::dedup::Result& r : out.results) {
        if (r.record) {
            got.push_back(*r.record);
        } else {
            REQUIRE(r.error.rfind(path + ": ", 0) == 0);
            ++problems;
        }
    }
    REQUIRE(got.size() == expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) REQUIRE(same_record(got[k], expected[k]));
    REQUIRE((problems != 0) == named);
}

void write_file(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    REQUIRE(f != nullptr);
    check_not_leaking(fileno(f));
    REQUIRE(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    REQUIRE(std::fclose(f) == 0);
}

// A set's frame body as the writer lays it out: key, count, hashes.
std::string set_body(const vorn::dedup::Record& r) {
    std::string body;
    const std::uint64_t key = vorn::dedup::shingle_key(r);
    for (int b = 0; b < 8; ++b) body += static_cast<char>(key >> (8 * b));
    for (int b = 0; b < 4; ++b) body += static_cast<char>(r.shingle_set.size() >> (8 * b));
    return body.append(reinterpret_cast<const char*>(r.shingle_set.data()), 8 * r.shingle_set.size());
}

// Records made from the bytes, each with up to five hashes for its set,
// stored as the fingerprint command stores them with their sets; one record
// perhaps left out of the fingerprints, as a damaged one would be. The sets'
// file is then kept whole, cut, changed in one byte, overwritten from an
// offset with the rest of the input, or replaced by it, and read as exact
// verification reads it. A whole file gives each record its own set and a
// cut or changed one is an error that names it; from the input's bytes, any
// set handed out is sorted, distinct, not empty and stored there for its
// record. Never a wrong set without an error.
void check_shingle_sets(std::string_view s) {
    namespace dedup = vorn::dedup;
    Bytes in(s);
    const unsigned mode = in.next() % 5;
    const std::size_t left_out = in.next();
    std::vector<dedup::Record> records = records_from(in);
    for (dedup::Record& r : records) {
        std::uint64_t h = in.next();
        for (unsigned n = in.next() % 6; n > 0; --n) {
            r.shingle_set.push_back(h);
            h += 1 + (std::uint64_t{in.next()} << 48 | in.next());
        }
        r.shingles = static_cast<std::uint32_t>(r.shingle_set.size());
    }
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* memory = ::open_memstream(&buffer, &length);
    REQUIRE(memory != nullptr);
    dedup::ShingleSetWriter writer(memory);
    for (const dedup::Record& r : records) writer.write(r);
    writer.finish();  // a failed write throws
    REQUIRE(std::fclose(memory) == 0);
    std::string sets(buffer, length);
    std::free(buffer);

    std::vector<dedup::Record> stored = records;
    if (left_out < stored.size()) stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(left_out));
    const std::size_t at = (std::size_t{in.next()} << 8 | in.next()) % sets.size();
    switch (mode) {
        case 0: break;
        case 1: sets.resize(at); break;
        case 2: sets[at] = static_cast<char>(sets[at] ^ (in.next() | 1)); break;
        case 3: {
            const std::string rest = in.take(sets.size() + 256);
            sets.replace(at, rest.size(), rest);
            break;
        }
        default: sets = in.take(s.size()); break;
    }

    // A directory of the run's own, as the sets are found beside the fingerprints.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzz_tools.XXXXXX";
    REQUIRE(::mkdtemp(dir.data()) != nullptr);
    const std::string fingerprints = dir + "/stored";
    const std::string sets_path = dedup::shingle_file_for(fingerprints);
    write_file(fingerprints, binary_file(stored));
    write_file(sets_path, sets);
    std::vector<dedup::Record> got;
    std::optional<std::string> error;
    try {
        dedup::ShingleSetReader reader(fingerprints);
        dedup::Corpus corpus;
        corpus.sources.push_back({dedup::Source::Kind::fingerprints, fingerprints});
        corpus.shingle_sets = true;
        dedup::fingerprint_corpus(corpus, 1, [&](dedup::Result&& r) {
            REQUIRE(r.record.has_value());
            if (r.record->shingles == 0) return;  // verification passes these by
            reader.read_for(*r.record);
            got.push_back(std::move(*r.record));
        });
        reader.finish();
    } catch (const dedup::InputError& e) {
        error = e.what();
    } catch (...) {
        vorn::fuzz::fail(__FILE__, "reading stored sets threw something other than InputError");
    }
    ::unlink(fingerprints.c_str());
    ::unlink(sets_path.c_str());
    ::rmdir(dir.c_str());

    if (error) REQUIRE(error->rfind(sets_path + ": ", 0) == 0);
    std::vector<const dedup::Record*> expected;
    for (const dedup::Record& r : stored) {
        if (r.shingles != 0) expected.push_back(&r);
    }
    REQUIRE(got.size() <= expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        const dedup::Record& r = got[k];
        REQUIRE(same_record(r, *expected[k]));
        if (mode <= 2) {
            REQUIRE(r.shingle_set == expected[k]->shingle_set);
        } else {
            REQUIRE(!r.shingle_set.empty() && std::adjacent_find(r.shingle_set.begin(), r.shingle_set.end(),
                                                                 std::greater_equal<>()) == r.shingle_set.end());
            REQUIRE(sets.find(set_body(r)) != std::string::npos);
        }
    }
    if (mode <= 2) REQUIRE(error.has_value() == (mode != 0) && (error || got.size() == expected.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 8) {
        case 0:
            check_parse(rest);
            check_members(rest);
            break;
        case 1: check_quote(rest); break;
        case 2: check_fingerprints(rest); break;
        case 3: check_documents(rest); break;
        case 7: check_shingle_sets(rest); break;
        default: check_binary_damage(rest); break;
    }
    return 0;
}
