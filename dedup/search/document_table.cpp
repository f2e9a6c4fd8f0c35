// The document table's spools, and the names it settles on.
#include "dedup/search/document_table.h"

#include <cstring>
#include <optional>
#include <random>

#include "vorn/dedup/io/hash.h"
#include "vorn/dedup/io/json.h"

namespace vorn::dedup {

namespace {

constexpr unsigned REPEAT = 3;  // a step value: left out of the names
constexpr int MOVE_ROUNDS = 3;  // rounds that may move names; each document moves at most twice

bool from_json_lines(IdKind k) { return k != IdKind::file; }

// Where a document's name starts: FILE:LINE for one without an id.
unsigned first_level(IdKind k) { return k == IdKind::line ? 2 : 0; }

template <class T>
void append_bytes(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

DocumentTable::DocumentTable(Workspace* space)
    : own_space_(space == nullptr ? std::make_unique<Workspace>() : nullptr),
      space_(space != nullptr ? *space : *own_space_),
      entries_(space_.memory, space_.temp),
      names_(space_.memory, space_.temp),
      identities_(space_),
      steps_(space_.memory) {
    std::random_device random;
    for (std::uint64_t& k : key_) k = std::uint64_t{random()} << 32 | random();
}

DocumentTable::Keyed DocumentTable::keyed(std::string_view bytes, std::uint64_t order) const {
    Keyed k{{}, order};
    keyed_hash(bytes, key_, k.hash);
    return k;
}

DocNumber DocumentTable::add(const Record& rec) {
    if (size_ == 0xFFFFFFFFu) throw InputError(Error::Kind::usage, "", "more than 2^32 - 1 documents");
    const auto d = static_cast<DocNumber>(size_);
    if (from_json_lines(rec.id_kind)) {
        ++json_documents_;
        // Documents of one file come one after another: the file's name is
        // kept once for each stretch of them.
        if (rec.origin != last_origin_) {
            last_origin_offset_ = names_.size();
            last_origin_ = rec.origin;
            names_.append(rec.origin.data(), rec.origin.size());
        }
    }
    Entry e{};
    e.id_offset = names_.size();
    e.origin_offset = from_json_lines(rec.id_kind) ? last_origin_offset_ : 0;
    e.canonical_bytes = rec.canonical_bytes;
    e.line = from_json_lines(rec.id_kind) ? rec.line : 0;
    e.id_length = static_cast<std::uint32_t>(rec.id.size());
    e.origin_length = from_json_lines(rec.id_kind) ? static_cast<std::uint32_t>(rec.origin.size()) : 0;
    e.source = rec.source;
    e.words = rec.words;
    e.shingles = rec.shingles;
    e.kind = rec.id_kind;
    entries_.append(&e, sizeof e);
    names_.append(rec.id.data(), rec.id.size());

    // What makes the document itself: a path; or the kind of id, its file
    // and the id (or the line, for one without an id).
    scratch_.clear();
    append_bytes(scratch_, e.kind);
    if (from_json_lines(e.kind)) {
        append_bytes(scratch_, std::uint64_t{rec.origin.size()});
        scratch_ += rec.origin;
    }
    if (e.kind == IdKind::line) {
        append_bytes(scratch_, e.line);
    } else {
        scratch_ += rec.id;
    }
    identities_.push(keyed(scratch_, d));
    ++size_;
    return d;
}

DocumentTable::Entry DocumentTable::entry(DocNumber d) const {
    Entry e;
    entries_.read(std::uint64_t{d} * sizeof e, &e, sizeof e);
    return e;
}

unsigned DocumentTable::step(DocNumber d) const {
    if (steps_.capacity() == 0) return 0;
    return std::to_integer<unsigned>(steps_.data()[d / 4]) >> (2 * (d % 4)) & 3u;
}

void DocumentTable::set_step(DocNumber d, unsigned s) {
    std::byte& b = steps_.data()[d / 4];
    const unsigned shift = 2 * (d % 4);
    b = (b & ~(std::byte{3} << shift)) | std::byte(s << shift);
}

void DocumentTable::name(const Entry& e, unsigned step, std::string& out) const {
    const unsigned level = first_level(e.kind) + (step == REPEAT ? 0 : step);
    out.resize(level == 0 ? e.id_length : e.origin_length);
    if (!out.empty()) names_.read(level == 0 ? e.id_offset : e.origin_offset, out.data(), out.size());
    if (level == 0) return;
    out += ':';
    if (level == 2) {
        out += std::to_string(e.line);
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + e.id_length);
    if (e.id_length != 0) names_.read(e.id_offset, out.data() + at, e.id_length);
}

void DocumentTable::id(DocNumber d, std::string& out) const { name(entry(d), step(d), out); }

std::string DocumentTable::id(DocNumber d) const {
    std::string out;
    id(d, out);
    return out;
}

DocumentTable::Info DocumentTable::info(DocNumber d) const {
    const Entry e = entry(d);
    return {e.source, e.words, e.shingles, e.kind, e.canonical_bytes, e.line};
}

std::string DocumentTable::origin(DocNumber d) const {
    const Entry e = entry(d);
    std::string out(e.origin_length, '\0');
    if (!out.empty()) names_.read(e.origin_offset, out.data(), out.size());
    return out;
}

void DocumentTable::settle_names(const std::function<void(DocNumber, const std::string&)>& repeat) {
    entries_.flush();
    names_.flush();
    steps_.force_grow((size_ + 3) / 4);  // fresh pages read as zero: no step yet
    ExternalSorter<Repeat> repeats(space_);
    find_repeats(repeats);
    if (json_documents_ != 0) share_names(repeats);  // paths: one file, one path
    repeats.finish();
    for (Repeat r; repeats.next(r);) repeat(r.doc, why(r));
}

// Equal identities come together in number order: the first is the
// document, the others repeat it.
void DocumentTable::find_repeats(ExternalSorter<Repeat>& repeats) {
    identities_.finish();
    Keyed k, first{};
    for (bool more = identities_.next(k); more;) {
        first = k;
        while ((more = identities_.next(k)) && k.same_hash(first)) {
            const auto d = static_cast<DocNumber>(k.order);
            set_step(d, REPEAT);
            repeats.push({d, static_cast<DocNumber>(first.order), 0});
        }
    }
}

// Each round sorts the names that are not repeats, a file's before the
// others' and then in number order, and moves the JSON Lines documents
// among those that share a name one step on. In a round where none can
// move (the last round moves none), a shared name stays with the first of
// its holders and the others are repeats.
void DocumentTable::share_names(ExternalSorter<Repeat>& repeats) {
    for (int round = 0;; ++round) {
        ExternalSorter<Keyed> named(space_);
        {
            SpoolReader entries(entries_), names(names_);
            std::optional<std::uint64_t> origin_at;
            std::string origin;
            for (DocNumber d = 0; d < size_; ++d) {
                const unsigned s = step(d);
                if (s == REPEAT) continue;
                Entry e;
                std::memcpy(&e, entries.at(std::uint64_t{d} * sizeof e, sizeof e), sizeof e);
                const unsigned level = first_level(e.kind) + s;
                // A file's name comes before its documents' ids in names_:
                // read when its stretch begins, the reads only move forward.
                if (from_json_lines(e.kind) && origin_at != e.origin_offset) {
                    origin.assign(reinterpret_cast<const char*>(names.at(e.origin_offset, e.origin_length)),
                                  e.origin_length);
                    origin_at = e.origin_offset;
                }
                const auto* id = reinterpret_cast<const char*>(names.at(e.id_offset, e.id_length));
                if (level == 0) {
                    scratch_.assign(id, e.id_length);
                } else {
                    scratch_ = origin;
                    scratch_ += ':';
                    if (level == 1) {
                        scratch_.append(id, e.id_length);
                    } else {
                        scratch_ += std::to_string(e.line);
                    }
                }
                // Files first, then by number; the kind rides along.
                const std::uint64_t json = from_json_lines(e.kind) ? 1 : 0;
                named.push(keyed(scratch_, json << 40 | std::uint64_t{d} << 8 | static_cast<std::uint8_t>(e.kind)));
            }
        }
        named.finish();

        bool moved = false;
        ExternalSorter<Repeat> lost(space_);  // holders of a name that stays shared, if nothing moves
        // A document whose name another has: it moves on if it can.
        auto shared = [&](std::uint64_t order, bool keeps) {
            const auto d = static_cast<DocNumber>(order >> 8);
            const auto kind = static_cast<IdKind>(order & 0xFF);
            const unsigned s = step(d);
            if (round < MOVE_ROUNDS && from_json_lines(kind) && first_level(kind) + s < 2) {
                set_step(d, s + 1);
                moved = true;
            } else if (!keeps) {
                lost.push({d, d, s});
            }
        };
        Keyed k, first{};
        for (bool more = named.next(k); more;) {
            first = k;
            bool shares = false;
            while ((more = named.next(k)) && k.same_hash(first)) {
                if (!shares) shared(first.order, true);
                shares = true;
                shared(k.order, false);
            }
        }
        if (moved) continue;
        lost.finish();
        for (Repeat r; lost.next(r);) repeats.push(r);
        return;
    }
}

std::string DocumentTable::why(const Repeat& r) const {
    const Entry e = entry(r.doc);
    std::string name_of;
    name(e, r.step, name_of);
    std::string out = json::quote(name_of);
    if (from_json_lines(e.kind)) {
        out += " (";
        out += origin(r.doc) + " line " + std::to_string(e.line) + ")";
    }
    if (r.first != r.doc) {
        out += ": id seen before";
        if (from_json_lines(e.kind)) out += ", on line " + std::to_string(entry(r.first).line);
    } else {
        out += ": a name another document has";
    }
    return out;
}

}  // namespace vorn::dedup
