#include "dedup/document_table.hpp"

#include <algorithm>
#include <numeric>

namespace vorn::dedup {

DocNumber DocumentTable::add(const Record& rec) {
    if (ids_.size() == 0xFFFFFFFFu) throw InputError("more than 2^32 - 1 documents");
    ids_.push_back(rec.id);
    info_.push_back({rec.source, rec.words, rec.shingles, rec.canonical_bytes});
    return static_cast<DocNumber>(ids_.size() - 1);
}

void DocumentTable::for_each_repeated_id(const std::function<void(DocNumber)>& repeat) const {
    std::vector<DocNumber> order(ids_.size());
    std::iota(order.begin(), order.end(), DocNumber{0});
    std::stable_sort(order.begin(), order.end(), [&](DocNumber x, DocNumber y) { return ids_[x] < ids_[y]; });
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (ids_[order[i]] == ids_[order[i - 1]]) repeat(order[i]);
    }
}

}  // namespace vorn::dedup
