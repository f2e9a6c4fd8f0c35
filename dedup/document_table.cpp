// The document table's spools and its check for repeated ids.
#include "dedup/document_table.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "dedup/banding.hpp"

namespace vorn::dedup {

DocumentTable::DocumentTable(Workspace* space)
    : own_space_(space == nullptr ? std::make_unique<Workspace>() : nullptr),
      space_(space != nullptr ? *space : *own_space_), entries_(space_.memory, space_.temp),
      ids_(space_.memory, space_.temp), hashes_(space_), salt_(std::random_device{}()) {}

std::uint64_t DocumentTable::hash(std::string_view id) const {
    std::uint64_t h = salt_ ^ id.size();
    std::size_t i = 0;
    for (; i + 8 <= id.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, id.data() + i, 8);
        h = mix64(h ^ word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, id.data() + i, id.size() - i);
    return mix64(h ^ tail);
}

DocNumber DocumentTable::add(const Record& rec) {
    if (size_ == 0xFFFFFFFFu) throw InputError("more than 2^32 - 1 documents");
    const Entry e{ids_.size(), rec.canonical_bytes, static_cast<std::uint32_t>(rec.id.size()), rec.source, rec.words,
                  rec.shingles};
    entries_.append(&e, sizeof e);
    ids_.append(rec.id.data(), rec.id.size());
    const auto d = static_cast<DocNumber>(size_++);
    hashes_.push({hash(rec.id), d, 0});
    return d;
}

DocumentTable::Entry DocumentTable::entry(DocNumber d) const {
    Entry e;
    entries_.read(std::uint64_t{d} * sizeof e, &e, sizeof e);
    return e;
}

void DocumentTable::id(DocNumber d, std::string& out) const {
    const Entry e = entry(d);
    out.resize(e.length);
    ids_.read(e.offset, out.data(), e.length);
}

std::string DocumentTable::id(DocNumber d) const {
    std::string out;
    id(d, out);
    return out;
}

DocumentTable::Info DocumentTable::info(DocNumber d) const {
    const Entry e = entry(d);
    return {e.source, e.words, e.shingles, e.canonical_bytes};
}

void DocumentTable::for_each_repeated_id(const std::function<void(DocNumber)>& repeat) {
    entries_.flush();
    ids_.flush();
    hashes_.finish();
    // Equal hashes come together in number order; the ids themselves decide.
    ExternalSorter<DocNumber> repeats(space_);
    std::vector<DocNumber> group;
    std::vector<std::string> distinct;
    std::string id_of;
    Hashed h;
    bool more = hashes_.next(h);
    while (more) {
        group.clear();
        const std::uint64_t key = h.hash;
        do {
            group.push_back(h.doc);
            more = hashes_.next(h);
        } while (more && h.hash == key);
        if (group.size() < 2) continue;
        distinct.clear();
        for (DocNumber d : group) {
            id(d, id_of);
            if (std::find(distinct.begin(), distinct.end(), id_of) != distinct.end()) {
                repeats.push(d);
            } else {
                distinct.push_back(id_of);
            }
        }
    }
    repeats.finish();
    for (DocNumber d; repeats.next(d);) repeat(d);
}

}  // namespace vorn::dedup
