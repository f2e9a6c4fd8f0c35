// The document table's storage, and the names it settles on.
#include "dedup/document_table.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <tuple>

#include "dedup/json.hpp"

namespace vorn::dedup {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::uint8_t kPlaceLevel = 2;

bool from_json_lines(IdKind k) { return k != IdKind::file; }

}  // namespace

std::string_view DocumentTable::keep(std::string_view id) {
    if (id.size() > room_) {
        if (id.size() > kBlock / 4) {  // a block of its own; the current one stays open
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(id.size()));
            std::memcpy(blocks_.back().get(), id.data(), id.size());
            return {blocks_.back().get(), id.size()};
        }
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        free_ = blocks_.back().get();
        room_ = kBlock;
    }
    std::memcpy(free_, id.data(), id.size());
    std::string_view kept(free_, id.size());
    free_ += id.size();
    room_ -= id.size();
    return kept;
}

std::string DocumentTable::place(DocNumber d) const {
    return origin(d) + " line " + std::to_string(entries_[d].info.line);
}

DocNumber DocumentTable::add(const Record& rec) {
    if (entries_.size() == 0xFFFFFFFFu) throw InputError("more than 2^32 - 1 documents");
    Entry e;
    e.info = {rec.source, rec.words, rec.shingles, rec.id_kind, 0, rec.canonical_bytes, rec.line};
    if (from_json_lines(rec.id_kind)) {
        ++json_documents_;
        auto [it, added] = origin_numbers_.try_emplace(rec.origin, static_cast<std::uint32_t>(origins_.size()));
        if (added) origins_.push_back(rec.origin);
        e.info.origin = it->second;
    }
    if (rec.id_kind == IdKind::line) e.level = kPlaceLevel;
    e.id = keep(name_of(rec));
    entries_.push_back(e);
    return static_cast<DocNumber>(entries_.size() - 1);
}

void DocumentTable::settle_names(const std::function<void(DocNumber, const std::string&)>& repeat) {
    std::vector<DocNumber> order(entries_.size());
    std::iota(order.begin(), order.end(), DocNumber{0});
    std::vector<bool> out(entries_.size());

    // The same document twice: a path, or an id of one type in one file.
    auto identity = [&](DocNumber d) {
        const Entry& e = entries_[d];
        const bool json = from_json_lines(e.info.kind);
        return std::make_tuple(json, json ? e.info.origin : 0u, e.info.kind,
                               e.info.kind == IdKind::line ? e.info.line : 0u, e.id);
    };
    std::stable_sort(order.begin(), order.end(), [&](DocNumber x, DocNumber y) { return identity(x) < identity(y); });
    for (std::size_t i = 1, first = 0; i < order.size(); ++i) {
        if (identity(order[i]) != identity(order[first])) {
            first = i;
            continue;
        }
        const DocNumber d = order[i];
        out[d] = true;
        if (from_json_lines(entries_[d].info.kind)) {
            repeat(d, json::quote(id(d)) + " (" + place(d) + "): id seen before, on line " +
                          std::to_string(entries_[order[first]].info.line));
        } else {
            repeat(d, json::quote(id(d)) + ": id seen before");
        }
    }
    if (json_documents_ == 0) return;  // paths: one file, one path

    // Names that several documents share. Each round moves the JSON Lines
    // documents among them one level on; when none can move (three rounds
    // reach every level), the later holders of a shared name are repeats.
    order.erase(std::remove_if(order.begin(), order.end(), [&](DocNumber d) { return out[d]; }), order.end());
    for (int round = 0;; ++round) {
        std::stable_sort(order.begin(), order.end(), [&](DocNumber x, DocNumber y) { return id(x) < id(y); });
        auto for_each_shared = [&](const std::function<void(DocNumber, bool first)>& visit) {
            for (std::size_t i = 0, end; i < order.size(); i = end) {
                for (end = i + 1; end < order.size() && id(order[end]) == id(order[i]); ++end) {
                }
                for (std::size_t k = i; end - i > 1 && k < end; ++k) visit(order[k], k == i);
            }
        };
        bool moved = false;
        for_each_shared([&](DocNumber d, bool) {
            Entry& e = entries_[d];
            if (round == 3 || !from_json_lines(e.info.kind) || e.level == kPlaceLevel) return;
            e.id = keep(e.level == 0 ? origin(d) + ":" + std::string(e.id) : origin(d) + ":" + std::to_string(e.info.line));
            ++e.level;
            moved = true;
        });
        if (moved) continue;
        for_each_shared([&](DocNumber d, bool first) {
            if (first) return;
            repeat(d, json::quote(id(d)) + (from_json_lines(entries_[d].info.kind) ? " (" + place(d) + ")" : "") +
                          ": a name another document has");
        });
        return;
    }
}

}  // namespace vorn::dedup
