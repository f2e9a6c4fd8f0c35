// A stored-fingerprint file on arbitrary bytes, read through the
// fingerprinting pool as the dedup command reads one (its texts not
// segmented). After a binary header, whatever is read is a record whose
// bytes, in one format version's layout, are in the input (nothing is made
// up), never one of segmented texts, and every problem names the file. As
// JSON Lines, each line not blank is the record the reference reader finds
// in it, or is skipped with a message naming its file and line, up to the
// first record of segmented texts, which stops the run; what the
// fingerprint command would write for a record reads back the same, in
// either format. gzip or zstd data is decoded and must only finish, its
// damage naming the file (the seed corpus holds a zstd file).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_engine.h"
#include "vorn/testing/json_reference.h"

namespace {

namespace dedup = vorn::dedup;
using dedup::json::Value;
using vorn::fuzz::Outcome;
using vorn::fuzz::read_corpus;
using vorn::fuzz::same_record;

// A count written as JSON: decimal digits only (the reader rejects a leading
// zero), of at most the digits of `max`.
std::optional<std::uint64_t> count_of(const Value* v, std::string_view max) {
    if (v == nullptr || v->kind != Value::Kind::number) return std::nullopt;
    const std::string& t = v->text;
    if (t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (t.size() > max.size() || (t.size() == max.size() && t > max)) return std::nullopt;
    return std::stoull(t);
}

// The record a JSON line of stored file `path` stands for as the format
// describes it, or nullopt for a damaged one. canonical_bytes may be left
// out (it reads as 0); so may "source" and "line" (the document is then the
// stored file's, at that line). A segmented text's lanes are its
// "segmented_signature", beside "segment" (the transform's version, from
// 1), never beside "signature".
std::optional<dedup::Record> json_record_of(std::string_view text, const std::string& path, std::size_t number) {
    using dedup::IdKind;
    const std::vector<std::string> wanted = {"file",
                                             "id",
                                             "source",
                                             "line",
                                             "words",
                                             "shingles",
                                             "canonical_bytes",
                                             "signature",
                                             "segment",
                                             "segmented_signature"};
    const std::optional<Value> v = vorn::testing::json_reference(text, wanted);
    if (!v || v->kind != Value::Kind::object) return std::nullopt;
    dedup::Record rec;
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
    const Value* segment = v->find("segment");
    if (segment != nullptr) {
        const auto version = count_of(segment, "4294967295");
        if (!version || *version == 0) return std::nullopt;
        rec.segment = static_cast<std::uint32_t>(*version);
    }
    if (v->find(segment != nullptr ? "signature" : "segmented_signature") != nullptr) return std::nullopt;
    const Value* sig = v->find(segment != nullptr ? "segmented_signature" : "signature");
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

// A record in the first binary version's layout.
std::string version1_record(const dedup::Record& r) {
    std::string out;
    for (int b = 0; b < 4; ++b) out += static_cast<char>(r.id.size() >> (8 * b));
    out += r.id;
    out += static_cast<char>(r.id_kind == dedup::IdKind::file ? 1 : 0);
    const std::string frame = dedup::binary_record(r);
    return out + frame.substr(frame.size() - 4 - 1040, 1040);  // the counts and lanes, as both versions lay them out
}

// Arbitrary bytes after a binary header: whatever is read is a record whose
// bytes, in one version's layout, are in the input (nothing is made up), and
// every problem names the file.
void check_binary(std::string_view s, const std::string& path, const Outcome& out) {
    if (out.input_error) {
        const std::string& e = *out.input_error;
        // Besides a version it does not know, a version 3 part stops the
        // run: without its whole segment frame, or holding records of
        // segmented texts.
        const bool version3 = s.find(dedup::BINARY_SEGMENTED_MAGIC, 0, dedup::BINARY_HEADER) != std::string_view::npos;
        REQUIRE(e.find("format version") != std::string::npos || e.find("cannot read") != std::string::npos ||
                (version3 && (e.find("not followed by a whole segment frame") != std::string::npos ||
                              e.rfind(path + ": fingerprints of segmented texts", 0) == 0)));
    }
    for (const dedup::Result& r : out.results) {
        if (!r.record) {
            REQUIRE(r.error.rfind(path + ": ", 0) == 0);
            continue;
        }
        const dedup::Record& rec = *r.record;
        REQUIRE(rec.segment == 0);
        REQUIRE(s.find(dedup::binary_record(rec)) != std::string_view::npos ||
                s.find(version1_record(rec)) != std::string_view::npos);
    }
}

void check_json(std::string_view s, const std::string& path, const Outcome& out) {
    const auto lines = vorn::fuzz::content_lines(s);
    std::vector<std::optional<dedup::Record>> expected;
    std::size_t stop = lines.size();  // the first record of segmented texts
    for (std::size_t k = 0; k < lines.size(); ++k) {
        expected.push_back(json_record_of(lines[k].second, path, lines[k].first));
        if (stop == lines.size() && expected[k] && expected[k]->segment != 0) stop = k;
    }
    if (stop < lines.size()) {
        // Outcomes not yet delivered when the run stops are dropped.
        REQUIRE(out.input_error && out.input_error->rfind(path + ": fingerprints of segmented texts", 0) == 0);
        REQUIRE(out.results.size() <= stop);
    } else {
        REQUIRE(!out.input_error.has_value());
        REQUIRE(out.results.size() == lines.size());
    }
    for (std::size_t k = 0; k < out.results.size(); ++k) {
        const dedup::Result& r = out.results[k];
        REQUIRE(r.record.has_value() == expected[k].has_value());
        if (!r.record) {
            REQUIRE(!r.error.empty());
            vorn::fuzz::check_names_line(r.error, path, lines[k].first);
            continue;
        }
        REQUIRE(r.error.empty());
        REQUIRE(same_record(*r.record, *expected[k]));
        // What the fingerprint command would write for it reads back the same,
        // in either format.
        std::string line = dedup::json_record(*r.record);
        REQUIRE(!line.empty() && line.back() == '\n');
        line.pop_back();
        REQUIRE(line.find('\n') == std::string::npos);
        const std::optional<dedup::Record> back = json_record_of(line, "elsewhere", 1);
        REQUIRE(back.has_value() && same_record(*back, *r.record));
        std::string binary(dedup::BINARY_MAGIC, dedup::BINARY_HEADER);
        binary += dedup::binary_record(*r.record) + dedup::binary_end(1);
        std::string again_path;
        const Outcome again = read_corpus(binary, dedup::Source::Kind::fingerprints, again_path);
        REQUIRE(again.results.size() == 1 && again.results[0].record &&
                same_record(*again.results[0].record, *r.record));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    std::string path;
    const Outcome out = read_corpus(s, dedup::Source::Kind::fingerprints, path);
    if (out.input_error) REQUIRE(out.input_error->rfind(path + ": ", 0) == 0);
    if (vorn::fuzz::compressed(s)) return 0;
    if (!s.empty() && std::memcmp(s.data(), dedup::BINARY_MAGIC, std::min<std::size_t>(s.size(), 7)) == 0) {
        check_binary(s, path, out);
    } else {
        check_json(s, path, out);
    }
    return 0;
}
