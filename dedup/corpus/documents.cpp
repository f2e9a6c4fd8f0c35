// Fingerprinting one document, and decoding each kind of work item and
// block.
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
#include "dedup/corpus/blocks.h"
#include "dedup/formats/frames.h"
#include "dedup/io/crc32c.h"

namespace vorn::dedup {

namespace {

// A JSON Lines document: an object with a text member and, usually, an id.
// Only those two members are built; the others are checked and dropped.
Result json_document(std::string_view line, const std::string& name, std::size_t number, const Corpus& corpus) {
    std::string where = name + " line " + std::to_string(number);
    std::string error;
    // The rank's member, when it is not one of the two already wanted.
    const bool rank_too =
        !corpus.rank_field.empty() && corpus.rank_field != corpus.id_field && corpus.rank_field != corpus.text_field;
    auto v = !rank_too ? json::parse_members(line, {corpus.id_field, corpus.text_field}, 0, error)
                       : json::parse_members(line, {corpus.id_field, corpus.text_field, corpus.rank_field}, 0, error);
    if (!v) return failure(where + ": invalid JSON: " + error);
    if (v->kind != json::Value::Kind::object) return failure(where + ": not a JSON object");
    Record rec;
    rec.origin = name;
    rec.line = number;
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

// A line of a JSON Lines or stored-fingerprint file: the document's
// outcome, or the record's.
Result line_outcome(Item::Kind kind, std::string_view line, const std::string& name, std::size_t number,
                    const Corpus& corpus) {
    return kind == Item::Kind::json_document ? json_document(line, name, number, corpus)
                                             : parse_json_record(line, name, number);
}

Result out_of_memory(const std::string& where) { return failure(where + ": out of memory while reading it"); }

// With Corpus::checksums, what a JSON Lines document's line is checked by
// on the second reading: kept, skipped or out of memory, every document
// read has one, as the second reading computes one for each.
std::uint64_t checksum_of(Item::Kind kind, std::string_view line, const Corpus& corpus) {
    return corpus.checksums && kind == Item::Kind::json_document ? line_checksum(line) : 0;
}

// The outcome said to come from `source`, and its record, if it has one. A
// stored fingerprint of another kind of text than the corpus's texts would
// compare as if unrelated: the run stops instead.
void settle(Result& r, std::uint32_t source, const Corpus& corpus) {
    r.source = source;
    if (!r.record) return;
    r.record->source = source;
    const std::uint32_t wanted = segment_version(corpus.segment);
    if (r.record->segment != wanted) {
        const std::string& file = corpus.sources[source].name;
        throw InputError(Error::Kind::usage, file, segment_mismatch(file, r.record->segment, wanted));
    }
}

void line_outcomes(const Block& block, const Corpus& corpus, std::vector<Result>& out) {
    const std::string& name = corpus.sources[block.source].name;
    const std::string_view data = block.data.view().substr(block.skip);
    std::size_t number = block.first_line;
    for (std::size_t pos = 0; pos < data.size(); ++number) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string_view::npos) end = data.size();
        const std::string_view line = data.substr(pos, end - pos);
        pos = end + 1;
        Result r;
        if (corpus.max_bytes != 0 && line.size() > corpus.max_bytes) {
            r = failure(too_long(name + " line " + std::to_string(number), corpus.max_bytes));
        } else if (blank(line)) {
            continue;
        } else {
            try {
                r = line_outcome(block.line_kind, line, name, number, corpus);
            } catch (const std::bad_alloc&) {
                r = out_of_memory(name + " line " + std::to_string(number));
            }
            r.checksum = checksum_of(block.line_kind, line, corpus);
        }
        settle(r, block.source, corpus);
        out.push_back(std::move(r));
    }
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
    const std::uint64_t checksum = checksum_of(item.kind, item.data, corpus);
    Result r;
    try {
        switch (item.kind) {
            case Item::Kind::file:
                r = fingerprint_file(item.name, corpus.max_bytes, corpus.shingle_sets, corpus.segment);
                break;
            case Item::Kind::json_document:
            case Item::Kind::json_fingerprint:
                r = line_outcome(item.kind, item.data, item.name, item.line, corpus);
                break;
            case Item::Kind::done: r = std::move(item.result); break;
        }
    } catch (const std::bad_alloc&) {
        item.data = std::string();
        r = out_of_memory(describe(item));
    }
    r.checksum = checksum;
    settle(r, item.source, corpus);
    return r;
}

void process_block(Block& block, const Corpus& corpus, std::vector<Result>& out) {
    switch (block.kind) {
        case Block::Kind::items:
            for (Item& item : block.items) out.push_back(process(item, corpus));
            break;
        case Block::Kind::range:
            read_range(block);
            line_outcomes(block, corpus, out);
            break;
        case Block::Kind::lines: line_outcomes(block, corpus, out); break;
        case Block::Kind::frames:
            for (std::string_view data = block.data.view(); !data.empty();) {
                const std::size_t size = frame_size(data);
                Result r;
                r.record = decode_frame(data.substr(0, size), block.segment);
                settle(r, block.source, corpus);
                out.push_back(std::move(r));
                data.remove_prefix(size);
            }
            break;
    }
    block = Block{};
}

}  // namespace vorn::dedup
