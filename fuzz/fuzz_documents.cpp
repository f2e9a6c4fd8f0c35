// A JSON Lines file of documents on arbitrary bytes, read through the
// fingerprinting pool as the dedup command reads one. Each line not blank is
// a document exactly when the reference reader finds in it an object with a
// string "text" that is well-formed UTF-8 and a string or number "id" or
// none; a document's record carries that id, its file and line, and the
// counts and signature the C++ interface computes for its text; anything
// else is skipped with a message naming the file and line, but for a first
// line that says the file holds stored fingerprints, which stops the run at
// once. gzip or zstd data is decoded and must only finish, its damage naming
// the file (the seed corpus holds a gzip file).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_engine.h"
#include "fuzz_other_kind.h"
#include "vorn/testing/json_reference.h"
#include "vorn_text.hpp"

namespace {

namespace dedup = vorn::dedup;
using dedup::json::Value;

void check_documents(std::string_view s) {
    using dedup::IdKind;
    std::string path;
    const vorn::fuzz::Outcome out = vorn::fuzz::read_corpus(s, dedup::Source::Kind::jsonl, path);
    if (vorn::fuzz::compressed(s)) {
        REQUIRE(!out.input_error || out.input_error->rfind(path + ": ", 0) == 0);
        return;
    }
    const auto lines = vorn::fuzz::content_lines(s);
    if (!lines.empty() && vorn::fuzz::other_kind(lines[0].second, true)) {
        REQUIRE(out.input_error && out.input_error->rfind(path + " holds ", 0) == 0 && out.results.empty());
        return;
    }
    REQUIRE(!out.input_error.has_value());
    REQUIRE(out.results.size() == lines.size());
    const std::vector<std::string> wanted = {"id", "text"};
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const dedup::Result& r = out.results[k];
        const std::optional<Value> v = vorn::testing::json_reference(lines[k].second, wanted);
        const Value* id = v && v->kind == Value::Kind::object ? v->find("id") : nullptr;
        const Value* text = v && v->kind == Value::Kind::object ? v->find("text") : nullptr;
        const bool document = text != nullptr && text->kind == Value::Kind::string &&
                              vorn::fuzz::well_formed(text->text) &&
                              (id == nullptr || id->kind == Value::Kind::string || id->kind == Value::Kind::number);
        REQUIRE(r.record.has_value() == document);
        if (!document) {
            REQUIRE(!r.error.empty());
            vorn::fuzz::check_names_line(r.error, path, lines[k].first);
            continue;
        }
        REQUIRE(r.error.empty());
        const dedup::Record& rec = *r.record;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_documents(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
