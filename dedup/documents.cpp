// Fingerprinting one document, and decoding each kind of work item.
#include "dedup/documents.hpp"

#include <utility>

#include "dedup/input.hpp"
#include "dedup/json.hpp"
#include "dedup/stored.hpp"

namespace vorn::dedup {

namespace {

// A JSON Lines document: an object with the id and text members.
Result json_document(const Item& t, const Corpus& corpus) {
    std::string where = t.name + " line " + std::to_string(t.line);
    std::string error;
    auto v = json::parse(t.data, error);
    if (!v) return failure(where + ": invalid JSON: " + error);
    if (v->kind != json::Value::Kind::object) return failure(where + ": not a JSON object");
    const json::Value* id = v->find(corpus.id_field);
    if (id == nullptr) return failure(where + ": no \"" + corpus.id_field + "\" field");
    if (id->kind != json::Value::Kind::string && id->kind != json::Value::Kind::number) {
        return failure(where + ": \"" + corpus.id_field + "\" is not a string or a number");
    }
    where = "id " + json::quote(id->text) + " (" + where + ")";
    const json::Value* text = v->find(corpus.text_field);
    if (text == nullptr) return failure(where + ": no \"" + corpus.text_field + "\" field");
    if (text->kind != json::Value::Kind::string) {
        return failure(where + ": \"" + corpus.text_field + "\" is not a string");
    }
    return fingerprint_text(id->text, false, text->text, where);
}

}  // namespace

Result fingerprint_text(std::string id, bool id_is_file, std::string_view text, const std::string& where) {
    try {
        vorn::text::Fingerprint fp = vorn::text::Fingerprint::of(text);
        Record rec;
        rec.id = std::move(id);
        rec.id_is_file = id_is_file;
        rec.words = fp.word_count();
        rec.shingles = fp.shingle_count();
        rec.canonical_bytes = fp.canonical_text().size();
        rec.lanes = fp.signature();
        Result r;
        r.record = std::move(rec);
        return r;
    } catch (const vorn::text::Error& e) {
        if (e.code() == vorn::text::Errc::utf8) return failure(where + ": not well-formed UTF-8");
        return failure(where + ": fingerprint failed: " + e.what());
    }
}

Result fingerprint_file(const std::string& name) {
    std::string error;
    auto text = read_file(name, error);
    if (!text) return failure(error);
    return fingerprint_text(name, true, *text, name);
}

Result process(Item& item, const Corpus& corpus) {
    Result r;
    switch (item.kind) {
        case Item::Kind::file: r = fingerprint_file(item.name); break;
        case Item::Kind::json_document: r = json_document(item, corpus); break;
        case Item::Kind::json_fingerprint:
            r = parse_json_record(item.data, item.name + " line " + std::to_string(item.line));
            break;
        case Item::Kind::done: r = std::move(item.result); break;
    }
    if (r.record) r.record->source = item.source;
    return r;
}

}  // namespace vorn::dedup
