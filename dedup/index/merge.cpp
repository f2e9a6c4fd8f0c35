// Segments merged into one, and the policy that chooses them: segments of
// one size tier, and segments with most of their documents removed.
#include "dedup/index/writer.h"

#include <algorithm>
#include <map>

namespace vorn::dedup {

namespace {

constexpr std::size_t MERGE_FACTOR = 4;        // segments of one size tier merged into one
constexpr std::uint64_t SMALLEST_TIER = 1024;  // documents: tier 0 is below 4 times this
constexpr std::uint64_t FULL_SEGMENT = std::uint64_t{1} << 30;
constexpr std::uint32_t MERGE_RECORDS = 1024;  // records read at once while merging

// The size tier of a segment of `n` live documents: segments within a
// factor of MERGE_FACTOR of each other share one.
int tier(std::uint64_t n) {
    int t = 0;
    for (std::uint64_t top = SMALLEST_TIER * MERGE_FACTOR; n >= top && t < 60; top *= MERGE_FACTOR) ++t;
    return t;
}

}  // namespace

std::optional<Live> BatchWriter::merge(const std::vector<Live>& in) {
    std::vector<std::vector<std::uint32_t>> removed(in.size());
    std::vector<std::uint64_t> base(in.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        removed[i] = in[i].all_removed();
        base[i] = total;
        total += in[i].entry.documents - removed[i].size();
    }
    if (total == 0) return std::nullopt;
    std::string where;
    const std::uint64_t number = next_file_++;
    SegmentWriter w = new_segment(number, total, where);
    std::vector<StoredDoc> block;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const Segment& seg = *in[i].segment;
        Segment::AddedTimes times = seg.added_times();
        auto gone = removed[i].begin();
        for (std::uint64_t first = 0; first < seg.documents(); first += MERGE_RECORDS) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(MERGE_RECORDS, seg.documents() - first));
            seg.docs(static_cast<std::uint32_t>(first), n, block);
            seg.ids(block, ids);
            for (std::uint32_t k = 0; k < n; ++k) {
                if (gone != removed[i].end() && *gone == first + k) {
                    ++gone;
                    continue;
                }
                w.add(ids[k], block[k].lanes, block[k].sequence, block[k].flags,
                      times.at(static_cast<std::uint32_t>(first + k)));
            }
        }
    }
    for (std::size_t t = 0; t < FIRST_BAND_TABLE + banding_.bands; ++t) {
        w.table([&](TableWriter& out) {
            struct Input {
                TableReader::Scan scan;
                bool more;
                std::uint64_t key;
                std::uint32_t doc;
            };
            std::vector<Input> inputs;
            auto advance = [&](std::size_t i) {
                Input& x = inputs[i];
                while ((x.more = x.scan.next(x.key, x.doc)) &&
                       std::binary_search(removed[i].begin(), removed[i].end(), x.doc)) {
                }
            };
            for (std::size_t i = 0; i < in.size(); ++i) {
                inputs.push_back({in[i].segment->table(t).scan(), false, 0, 0});
                advance(i);
            }
            for (;;) {
                std::size_t best = in.size();
                for (std::size_t i = 0; i < in.size(); ++i) {
                    if (inputs[i].more && (best == in.size() || inputs[i].key < inputs[best].key)) best = i;
                }
                if (best == in.size()) break;
                const Input& x = inputs[best];
                const auto rank = static_cast<std::uint64_t>(
                    std::lower_bound(removed[best].begin(), removed[best].end(), x.doc) - removed[best].begin());
                out.add(x.key, static_cast<std::uint32_t>(base[best] + x.doc - rank));
                advance(best);
            }
        });
    }
    return adopt(w, where, number, total);
}

void BatchWriter::compact(std::vector<Live>& view) {
    for (;;) {
        std::map<int, std::vector<std::size_t>> tiers;
        std::vector<std::size_t> chosen;
        for (std::size_t v = 0; v < view.size() && chosen.empty(); ++v) {
            if (querying_ && on_manifest(view[v].entry.file)) continue;
            if (view[v].removed_count() * 2 > view[v].entry.documents) chosen = {v};
            if (view[v].live() < FULL_SEGMENT) tiers[tier(view[v].live())].push_back(v);
        }
        for (auto it = tiers.begin(); it != tiers.end() && chosen.empty(); ++it) {
            if (it->second.size() >= MERGE_FACTOR)
                chosen.assign(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(MERGE_FACTOR));
        }
        if (chosen.empty()) return;
        std::vector<Live> in;
        for (std::size_t v : chosen) in.push_back(view[v]);
        std::optional<Live> out = merge(in);
        for (auto v = chosen.rbegin(); v != chosen.rend(); ++v) {
            retire(view[*v]);
            view.erase(view.begin() + static_cast<std::ptrdiff_t>(*v));
        }
        if (out) view.push_back(std::move(*out));
    }
}

}  // namespace vorn::dedup
