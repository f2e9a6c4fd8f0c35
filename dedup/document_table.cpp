// The document table's storage and its check for repeated ids.
#include "dedup/document_table.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace vorn::dedup {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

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

DocNumber DocumentTable::add(const Record& rec) {
    if (entries_.size() == 0xFFFFFFFFu) throw InputError("more than 2^32 - 1 documents");
    entries_.push_back({keep(rec.id), {rec.source, rec.words, rec.shingles, rec.canonical_bytes}});
    return static_cast<DocNumber>(entries_.size() - 1);
}

void DocumentTable::for_each_repeated_id(const std::function<void(DocNumber)>& repeat) const {
    std::vector<DocNumber> order(entries_.size());
    std::iota(order.begin(), order.end(), DocNumber{0});
    std::stable_sort(order.begin(), order.end(), [&](DocNumber x, DocNumber y) { return id(x) < id(y); });
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (id(order[i]) == id(order[i - 1])) repeat(order[i]);
    }
}

}  // namespace vorn::dedup
