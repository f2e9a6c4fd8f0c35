// The stored documents in the order they were added: the segments' records
// read once, each live one's sequence number and place sorted (out of core
// when there are many), then each read again in that order.
#include <algorithm>
#include <utility>

#include "dedup/index/state.h"
#include "dedup/io/external_sort.h"

namespace vorn::dedup {

namespace {

constexpr std::uint32_t RECORDS_AT_ONCE = 1024;  // records read together while the order is gathered

struct Placed {
    std::uint64_t sequence;
    std::uint32_t segment;  // of the view
    std::uint32_t doc;
    std::uint32_t added;
    std::uint32_t padding = 0;
};

struct BySequence {
    bool operator()(const Placed& a, const Placed& b) const { return a.sequence < b.sequence; }
};

}  // namespace

struct StoredDocuments::State {
    State(std::vector<Live> segments, std::size_t memory, const std::string& temporary)
        : view(std::move(segments)), space(memory, temporary), order(space) {}

    std::vector<Live> view;
    Workspace space;
    ExternalSorter<Placed, BySequence> order;
};

StoredDocuments::StoredDocuments(std::unique_ptr<State> state) : s_(std::move(state)) {}
StoredDocuments::StoredDocuments(StoredDocuments&&) noexcept = default;
StoredDocuments& StoredDocuments::operator=(StoredDocuments&&) noexcept = default;
StoredDocuments::~StoredDocuments() = default;

bool StoredDocuments::next(StoredDocument& out) {
    Placed p{};
    if (!s_->order.next(p)) return false;
    const Segment& seg = *s_->view[p.segment].segment;
    const StoredDoc doc = seg.doc(p.doc);
    out.id = seg.id(doc);
    out.lanes = doc.lanes;
    out.has_words = (doc.flags & SEARCHABLE) != 0;
    out.added = p.added == 0 ? std::nullopt : std::optional<std::int64_t>(p.added);
    return true;
}

StoredDocuments Index::documents() const {
    auto st = std::make_unique<StoredDocuments::State>(s_->committed, s_->memory, s_->temporary);
    std::vector<StoredDoc> block;
    std::vector<std::uint32_t> locals;
    for (std::uint32_t v = 0; v < st->view.size(); ++v) {
        const Live& l = st->view[v];
        const Segment& seg = *l.segment;
        Segment::AddedTimes times = seg.added_times();
        for (std::uint64_t first = 0; first < seg.documents(); first += RECORDS_AT_ONCE) {
            const auto n =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(RECORDS_AT_ONCE, seg.documents() - first));
            seg.docs(static_cast<std::uint32_t>(first), n, block);
            locals.resize(n);
            for (std::uint32_t k = 0; k < n; ++k) locals[k] = static_cast<std::uint32_t>(first) + k;
            const std::vector<bool> removed = l.removed(locals);
            for (std::uint32_t k = 0; k < n; ++k) {
                if (!removed[k]) st->order.push({block[k].sequence, v, locals[k], times.at(locals[k])});
            }
        }
    }
    st->order.finish();
    return StoredDocuments(std::move(st));
}

}  // namespace vorn::dedup
