// The dedup engine's readers of untrusted input, on arbitrary bytes.
// The first byte picks what the rest is (its value modulo 4):
//   0  a JSON text for json::parse, against a reference parser written
//      here, and written back out and parsed again;
//   1  any bytes for json::quote and json::repair_utf8;
//   2  a stored-fingerprint file (binary or JSON records) read through
//      fingerprint_corpus;
//   3  a JSON Lines file of documents read through fingerprint_corpus.
// The files are memfds handed over as /proc/self/fd/N, closed every run.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dedup/json.hpp"
#include "dedup/pool.hpp"
#include "dedup/stored.hpp"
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
// bytes kept as they are and an unpaired surrogate escape in its
// three-byte form.
class Reference {
public:
    explicit Reference(std::string_view s) : s_(s) {}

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
                    for (const auto& m : v.members) {
                        if (m.name == name) return false;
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
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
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
                    put_utf8(out, static_cast<std::uint32_t>(cp));
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view s_;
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

bool strings_well_formed(const Value& v) {
    if (v.kind == Value::Kind::string && !well_formed(v.text)) return false;
    for (const auto& item : v.items) {
        if (!strings_well_formed(item)) return false;
    }
    for (const auto& [name, member] : v.members) {
        if (!well_formed(name) || !strings_well_formed(member)) return false;
    }
    return true;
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
    if (!strings_well_formed(*v)) return;
    std::string text;
    write(*v, text);
    std::string again_error;
    std::optional<Value> again = json::parse(text, again_error);
    REQUIRE(again.has_value());
    REQUIRE(same(*v, *again));
}

void check_quote(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::string expected;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = strict_length(p + i, s.size() - i);
        REQUIRE(json::utf8_sequence_length(p + i, s.size() - i) == len);
        if (len == 0) {
            expected += "\xEF\xBF\xBD";
            ++i;
        } else {
            expected.append(s.substr(i, len));
            i += len;
        }
    }
    const std::string repaired = json::repair_utf8(s);
    REQUIRE(repaired == expected);
    REQUIRE(well_formed(repaired));
    if (well_formed(s)) REQUIRE(repaired == s);

    const std::string quoted = json::quote(s);
    REQUIRE(well_formed(quoted));
    std::string error;
    std::optional<Value> v = json::parse(quoted, error);
    REQUIRE(v.has_value());
    REQUIRE(v->kind == Value::Kind::string);
    REQUIRE(v->text == repaired);
}

// The input as a file, for as long as the object lives.
class MemFile {
public:
    explicit MemFile(std::string_view bytes) : fd_(memfd_create("fuzz_tools", MFD_CLOEXEC)) {
        REQUIRE(fd_ >= 0);
        // Each run closes every descriptor it opened, so the lowest free one
        // comes back: a number that keeps climbing is a leak.
        static const int first = fd_;
        REQUIRE(fd_ <= first + 8);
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

// The lines LineReader hands out that are not blank, with their numbers.
std::vector<std::pair<std::size_t, std::string_view>> content_lines(std::string_view s) {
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

// The record a JSON line stands for as the README describes it, or nullopt
// for a damaged one. canonical_bytes may be left out (it reads as 0).
std::optional<vorn::dedup::Record> json_record_of(std::string_view line) {
    std::string error;
    std::optional<Value> v = json::parse(line, error);
    if (!v || v->kind != Value::Kind::object) return std::nullopt;
    vorn::dedup::Record rec;
    const Value* id = v->find("file");
    rec.id_is_file = id != nullptr;
    if (id == nullptr) id = v->find("id");
    if (id == nullptr || id->kind != Value::Kind::string) return std::nullopt;
    rec.id = id->text;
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
    return a.id == b.id && a.id_is_file == b.id_is_file && a.words == b.words && a.shingles == b.shingles &&
           a.canonical_bytes == b.canonical_bytes && a.lanes == b.lanes;
}

void check_binary_fingerprints(std::string_view s, const Outcome& out) {
    // The records laid out as the README's table has them.
    std::vector<std::string_view> records;
    std::size_t i = 8;
    bool whole = true;
    while (i < s.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
        if (s.size() - i < 4) {
            whole = false;
            break;
        }
        const std::uint64_t id_len =
            std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 | std::uint64_t{p[3]} << 24;
        const std::uint64_t size = 4 + id_len + 1 + 4 + 4 + 8 + 1024;
        // A cut record, or one whose id kind is neither 0 nor 1, stops the reading.
        if (s.size() - i < size || p[4 + id_len] > 1) {
            whole = false;
            break;
        }
        records.push_back(s.substr(i, size));
        i += size;
    }
    REQUIRE(out.input_error.has_value() == !whole);
    REQUIRE(out.results.size() <= records.size());
    if (whole) REQUIRE(out.results.size() == records.size());
    for (std::size_t k = 0; k < out.results.size(); ++k) {
        const vorn::dedup::Result& r = out.results[k];
        REQUIRE(r.record.has_value() && r.error.empty());
        // The id is the stored bytes, and writing the record back gives them all.
        const vorn::dedup::Record& rec = *r.record;
        REQUIRE(rec.id.size() + 4 + 1041 == records[k].size() && rec.id == records[k].substr(4, rec.id.size()));
        REQUIRE(vorn::dedup::binary_record(rec) == records[k]);
    }
}

void check_json_fingerprints(std::string_view s, const std::string& path, const Outcome& out) {
    REQUIRE(!out.input_error.has_value());
    const auto lines = content_lines(s);
    REQUIRE(out.results.size() == lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const vorn::dedup::Result& r = out.results[k];
        std::optional<vorn::dedup::Record> expected = json_record_of(lines[k].second);
        REQUIRE(r.record.has_value() == expected.has_value());
        if (!r.record) {
            REQUIRE(!r.error.empty());
            check_names_line(r.error, path, lines[k].first);
            continue;
        }
        REQUIRE(r.error.empty());
        REQUIRE(same_record(*r.record, *expected));
        // What the fingerprint command would write for it reads back the same.
        if (well_formed(r.record->id)) {
            std::string line = vorn::dedup::json_record(*r.record);
            REQUIRE(!line.empty() && line.back() == '\n');
            line.pop_back();
            REQUIRE(line.find('\n') == std::string::npos);
            std::optional<vorn::dedup::Record> back = json_record_of(line);
            REQUIRE(back.has_value() && same_record(*back, *r.record));
            std::string error;
            std::optional<Value> v = json::parse(line, error);
            REQUIRE(v && v->find("canonical_bytes") != nullptr);
            REQUIRE(v->find("canonical_bytes")->text == std::to_string(r.record->canonical_bytes));
        }
    }
}

void check_fingerprints(std::string_view s) {
    std::string path;
    const Outcome out = read_corpus(s, vorn::dedup::Source::Kind::fingerprints, path);
    if (out.input_error) REQUIRE(out.input_error->rfind(path + ": ", 0) == 0);
    if (s.size() >= 8 && std::memcmp(s.data(), vorn::dedup::kBinaryMagic, 8) == 0) {
        check_binary_fingerprints(s, out);
    } else {
        check_json_fingerprints(s, path, out);
    }
}

void check_documents(std::string_view s) {
    std::string path;
    const Outcome out = read_corpus(s, vorn::dedup::Source::Kind::jsonl, path);
    REQUIRE(!out.input_error.has_value());
    const auto lines = content_lines(s);
    REQUIRE(out.results.size() == lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const vorn::dedup::Result& r = out.results[k];
        // An object with a string or number "id" and a string "text" that is
        // well-formed UTF-8 is a document; anything else is skipped.
        std::string error;
        std::optional<Value> v = json::parse(lines[k].second, error);
        const Value* id = v && v->kind == Value::Kind::object ? v->find("id") : nullptr;
        const Value* text = v && v->kind == Value::Kind::object ? v->find("text") : nullptr;
        const bool document = id != nullptr && (id->kind == Value::Kind::string || id->kind == Value::Kind::number) &&
                              text != nullptr && text->kind == Value::Kind::string && well_formed(text->text);
        REQUIRE(r.record.has_value() == document);
        if (!document) {
            REQUIRE(!r.error.empty());
            check_names_line(r.error, path, lines[k].first);
            continue;
        }
        REQUIRE(r.error.empty());
        const vorn::dedup::Record& rec = *r.record;
        REQUIRE(rec.id == id->text && !rec.id_is_file);
        const vorn::text::Fingerprint fp = vorn::text::Fingerprint::of(text->text);
        REQUIRE(rec.words == fp.word_count() && rec.shingles == fp.shingle_count());
        REQUIRE(rec.canonical_bytes == fp.canonical_text().size());
        REQUIRE(rec.lanes == fp.signature());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: check_parse(rest); break;
        case 1: check_quote(rest); break;
        case 2: check_fingerprints(rest); break;
        case 3: check_documents(rest); break;
    }
    return 0;
}
