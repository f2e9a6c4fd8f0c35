// Fingerprinting one document, and decoding each kind of work item.
#include "vorn/dedup/corpus/documents.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "vorn/core/cpu.h"
#include "vorn/core/utf8.h"
#include "vorn/text/segment.h"
#include "vorn/text/stream.h"

#include "vorn/dedup/formats/stored.h"
#include "vorn/dedup/io/bytes.h"
#include "vorn/dedup/io/hash.h"
#include "vorn/dedup/io/input.h"
#include "vorn/dedup/io/json.h"
#include "dedup/io/crc32c.h"

namespace vorn::dedup {

namespace {

// A JSON Lines document: an object with a text member and, usually, an id.
// Only those two members are built; the others are checked and dropped.
Result json_document(const Item& t, const Corpus& corpus) {
    std::string where = t.name + " line " + std::to_string(t.line);
    std::string error;
    // The rank's member, when it is not one of the two already wanted.
    const bool rank_too =
        !corpus.rank_field.empty() && corpus.rank_field != corpus.id_field && corpus.rank_field != corpus.text_field;
    auto v = !rank_too ? json::parse_members(t.data, {corpus.id_field, corpus.text_field}, 0, error)
                       : json::parse_members(t.data, {corpus.id_field, corpus.text_field, corpus.rank_field}, 0, error);
    if (!v) return failure(where + ": invalid JSON: " + error);
    if (v->kind != json::Value::Kind::object) return failure(where + ": not a JSON object");
    Record rec;
    rec.origin = t.name;
    rec.line = t.line;
    rec.id_kind = IdKind::line;
    if (const json::Value* id = v->find(corpus.id_field)) {
        if (id->kind != json::Value::Kind::string && id->kind != json::Value::Kind::number) {
            return failure(where + ": \"" + corpus.id_field + "\" is not a string or a number");
        }
        if (id->text.size() > MAX_ID_BYTES) {
            return failure(where + ": \"" + corpus.id_field + "\" is longer than " + byte_size(MAX_ID_BYTES));
        }
        rec.id_kind = id->kind == json::Value::Kind::string ? IdKind::text : IdKind::number;
        rec.id = id->text;
        where = "id " + json::quote(rec.id) + " (" + where + ")";
    }
    // null is the member without a value: the document ranks below every
    // number, and is neither skipped nor lost.
    std::optional<Rank> rank;
    if (const json::Value* r = corpus.rank_field.empty() ? nullptr : v->find(corpus.rank_field)) {
        const std::string member = "\"" + corpus.rank_field + "\"";
        if (r->kind == json::Value::Kind::null) {
            rank = Rank();
        } else if (r->kind != json::Value::Kind::number) {
            return failure(where + ": " + member + " is not a number (--keep " + corpus.rank_field + ")");
        } else if (!(rank = Rank::of_json_number(r->text))) {
            return failure(where + ": " + member + " is " + r->text +
                           ", an integer beyond 64 bits, which cannot be compared exactly (--keep " +
                           corpus.rank_field + ")");
        }
    }
    const json::Value* text = v->find(corpus.text_field);
    if (text == nullptr) return failure(where + ": no \"" + corpus.text_field + "\" field");
    if (text->kind != json::Value::Kind::string) {
        return failure(where + ": \"" + corpus.text_field + "\" is not a string");
    }
    Result r = fingerprint_text(std::move(rec), text->text, where, corpus.shingle_sets, corpus.segment);
    r.rank = rank;
    return r;
}

std::string describe(const Item& item) {
    return item.kind == Item::Kind::file ? item.name : item.name + " line " + std::to_string(item.line);
}

// Storage for `n` values of T that the text module will fill: allocated
// here, where running out is a std::bad_alloc (which skips the document),
// since the text module's own allocator ends the process instead (the
// contract of the library's exported functions, which cannot report it).
template <class T>
vorn::core::Vec<T> storage_for(std::size_t n) {
    void* p = vorn::core::try_allocate(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return vorn::core::Vec<T>::adopt(static_cast<T*>(p), n);
}

}  // namespace

// The engine's one way into the text module, which it links statically:
// the canonical stream, as vorn_text_fingerprint() makes it (of the
// segmented text, when asked), and in the same pass, when asked, the hashes
// its lanes fold (which the public interface does not hand over).
Result fingerprint_text(Record rec, std::string_view text, const std::string& where, bool shingle_set, bool segment) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.empty() ? nullptr : text.data());
    std::size_t size = text.size();
    const vorn::core::cpu::Isa isa = vorn::core::cpu::best();
    if (!vorn::core::utf8::is_valid(p, size, isa)) return failure(where + ": not well-formed UTF-8");
    // A text that segment leaves as it is (every spaced one) is not copied.
    vorn::core::Bytes segmented;
    if (segment && vorn::text::segment(p, size, segmented)) {
        p = segmented.data();
        size = segmented.size();
    }
    rec.segment = segment_version(segment);
    // The two buffers that grow with the text are the engine's to allocate:
    // the stream, and the shingles' hashes (at most one per two bytes: a
    // word and the space after it).
    vorn::core::Vec<std::uint64_t> hashes;
    if (shingle_set) hashes = storage_for<std::uint64_t>(size / 2 + 1);
    const vorn::core::Bytes stream = vorn::text::canonical_stream(
        p, size, isa, shingle_set ? &hashes : nullptr, storage_for<std::uint8_t>(vorn::text::stream_capacity(size)));
    if (shingle_set) distinct_sorted(hashes.data(), hashes.size(), rec.shingle_set);
    const vorn::text::StreamView fp(stream.data(), stream.size());
    rec.words = fp.word_count();
    rec.shingles = fp.shingle_count();
    rec.canonical_bytes = fp.canonical_text().size();
    rec.lanes = fp.signature();
    Result r;
    r.record = std::move(rec);
    return r;
}

Result fingerprint_file(const std::string& name, std::uint64_t max_bytes, bool shingle_set, bool segment) {
    std::string text;
    try {
        text = read_file(name, max_bytes);
    } catch (const InputError& e) {
        return failure(e.what());
    }
    Record rec;
    rec.id = name;
    rec.id_kind = IdKind::file;
    return fingerprint_text(std::move(rec), text, name, shingle_set, segment);
}

std::uint32_t segment_version(bool segment) { return segment ? vorn::text::SEGMENT_VERSION : 0; }

bool segment_text(std::string_view text, std::string& out) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    vorn::core::Bytes segmented;
    if (!vorn::core::utf8::is_valid(p, text.size(), vorn::core::cpu::best()) ||
        !vorn::text::segment(p, text.size(), segmented)) {
        return false;
    }
    out.assign(vorn::core::as_view(segmented));
    return true;
}

std::uint64_t line_checksum(std::string_view line) {
    return std::uint64_t{crc32c(line.data(), line.size())} | (std::uint64_t{line.size()} + 1) << 32;
}

Result process(Item& item, const Corpus& corpus) {
    Result r;
    try {
        switch (item.kind) {
            case Item::Kind::file:
                r = fingerprint_file(item.name, corpus.max_bytes, corpus.shingle_sets, corpus.segment);
                break;
            case Item::Kind::json_document:
                r = json_document(item, corpus);
                if (corpus.checksums) r.checksum = line_checksum(item.data);
                break;
            case Item::Kind::json_fingerprint: r = parse_json_record(item.data, item.name, item.line); break;
            case Item::Kind::done: r = std::move(item.result); break;
        }
    } catch (const std::bad_alloc&) {
        item.data = std::string();
        r = failure(describe(item) + ": out of memory while reading it");
    }
    r.source = item.source;
    if (r.record) {
        r.record->source = item.source;
        // A stored fingerprint of another kind of text than the corpus's
        // texts would compare as if unrelated: the run stops instead.
        const std::uint32_t wanted = segment_version(corpus.segment);
        if (r.record->segment != wanted) {
            const std::string& file = corpus.sources[item.source].name;
            throw InputError(Error::Kind::usage, file, segment_mismatch(file, r.record->segment, wanted));
        }
    }
    return r;
}

}  // namespace vorn::dedup
