// The search held in memory: every document's lanes and band keys, exact
// copies found by sorting the lanes, each band's keys sorted on one of the
// threads and each candidate verified on all 128 lanes.
#include "dedup/search.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "dedup/threads.hpp"

namespace vorn::dedup {

namespace {

// Pairs a worker gathers before it hands them to the sink.
constexpr std::size_t kBatch = 4096;

// Fixed-width rows of 64-bit words in chunks of 4096 rows: the store grows
// without the copy and the spare capacity of one vector doubling its size.
class Rows {
public:
    explicit Rows(std::size_t width) : width_(width) {}
    std::uint64_t* append() {
        if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<std::uint64_t[]>(kChunk * width_));
        return row(size_++);
    }
    std::uint64_t* row(std::size_t i) { return &chunks_[i / kChunk][i % kChunk * width_]; }
    const std::uint64_t* row(std::size_t i) const { return &chunks_[i / kChunk][i % kChunk * width_]; }
    void clear() {
        chunks_.clear();
        size_ = 0;
    }

private:
    static constexpr std::size_t kChunk = 4096;
    std::size_t width_;
    std::size_t size_ = 0;
    std::vector<std::unique_ptr<std::uint64_t[]>> chunks_;
};

// Every document's lanes and band keys in memory: about 1.3 KiB a document.
class MemorySearch final : public Search {
public:
    explicit MemorySearch(const SearchOptions& options)
        : options_(options), needed_(lanes_needed(options.threshold)), lanes_(kLanes), keys_(options.banding.bands) {}

    void add(DocNumber d, const Signature& lanes) override {
        if (ran_ || d != excluded_.size()) throw std::logic_error("documents are added in number order, before run");
        std::copy(lanes.begin(), lanes.end(), lanes_.append());
        band_keys(lanes, options_.banding, keys_.append());
        excluded_.push_back(false);
    }

    void exclude(DocNumber d) override { excluded_.at(d) = true; }

    SearchCounts run(const PairSink& sink) override {
        if (ran_) throw std::logic_error("a search runs once");
        ran_ = true;
        SearchCounts counts;
        std::vector<Pair> copies = identical_copies();
        counts.identical = copies.size();
        if (!copies.empty()) sink(copies);
        counts.pairs = copies.size();
        std::vector<Pair>().swap(copies);
        banded(sink, counts);
        keys_.clear();
        lanes_.clear();
        return counts;
    }

private:
    // Documents with identical lanes (copies, or texts equal once canonical)
    // agree alike with every other document: each is paired with the first
    // of them and excluded.
    std::vector<Pair> identical_copies() {
        std::vector<DocNumber> order;
        for (DocNumber d = 0; d < excluded_.size(); ++d) {
            if (!excluded_[d]) order.push_back(d);
        }
        std::sort(order.begin(), order.end(), [&](DocNumber x, DocNumber y) {
            const std::uint64_t* lx = lanes_.row(x);
            const std::uint64_t* ly = lanes_.row(y);
            auto diff = std::mismatch(lx, lx + kLanes, ly);
            return diff.first != lx + kLanes ? *diff.first < *diff.second : x < y;
        });
        std::vector<Pair> copies;
        for (std::size_t i = 1, first = 0; i < order.size(); ++i) {
            const std::uint64_t* li = lanes_.row(order[i]);
            if (std::equal(li, li + kLanes, lanes_.row(order[first]))) {
                copies.push_back({order[first], order[i], static_cast<std::uint32_t>(kLanes)});
                excluded_[order[i]] = true;
            } else {
                first = i;
            }
        }
        return copies;
    }

    // Candidates: documents with equal keys in some band, each band's keys
    // sorted on one of the threads. A pair is verified only in the first band
    // where its keys agree, so each is checked once without a set of the
    // pairs seen.
    void banded(const PairSink& sink, SearchCounts& counts) {
        const std::size_t n = excluded_.size();
        const unsigned bands = options_.banding.bands;
        const unsigned threads =
            std::min(options_.threads != 0 ? options_.threads : default_thread_count(), std::max(bands, 1u));
        std::mutex sink_mutex;
        std::exception_ptr error;
        std::atomic<bool> failed{false};
        std::vector<std::size_t> candidates(threads, 0), found(threads, 0);
        auto deliver = [&](std::vector<Pair>& batch) {
            std::lock_guard lock(sink_mutex);
            if (!failed) sink(batch);
            batch.clear();
        };
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                try {
                    std::vector<std::pair<std::uint64_t, DocNumber>> bucket;
                    bucket.reserve(n);
                    std::vector<Pair> batch;
                    batch.reserve(kBatch);
                    for (unsigned band = t; band < bands && !failed; band += threads) {
                        bucket.clear();
                        for (std::size_t d = 0; d < n; ++d) {
                            if (!excluded_[d]) bucket.emplace_back(keys_.row(d)[band], static_cast<DocNumber>(d));
                        }
                        std::sort(bucket.begin(), bucket.end());
                        const std::size_t m = bucket.size();
                        for (std::size_t lo = 0, hi; lo < m; lo = hi) {
                            for (hi = lo + 1; hi < m && bucket[hi].first == bucket[lo].first;) ++hi;
                            for (std::size_t i = lo; i < hi; ++i) {
                                const DocNumber a = bucket[i].second;
                                for (std::size_t j = i + 1; j < hi; ++j) {
                                    const DocNumber b = bucket[j].second;
                                    const std::uint64_t* ka = keys_.row(a);
                                    const std::uint64_t* kb = keys_.row(b);
                                    bool earlier = false;
                                    for (unsigned k = 0; k < band && !earlier; ++k) earlier = ka[k] == kb[k];
                                    if (earlier) continue;
                                    ++candidates[t];
                                    const std::uint32_t agree = agreeing_lanes(lanes_.row(a), lanes_.row(b));
                                    if (agree < needed_) continue;
                                    batch.push_back({a, b, agree});
                                    ++found[t];
                                    if (batch.size() == kBatch) deliver(batch);
                                }
                            }
                        }
                    }
                    if (!batch.empty()) deliver(batch);
                } catch (...) {
                    std::lock_guard lock(sink_mutex);
                    if (!error) error = std::current_exception();
                    failed = true;
                }
            });
        }
        for (auto& w : workers) w.join();
        if (error) std::rethrow_exception(error);
        counts.candidates = std::accumulate(candidates.begin(), candidates.end(), std::size_t{0});
        counts.pairs += std::accumulate(found.begin(), found.end(), std::size_t{0});
    }

    SearchOptions options_;
    std::uint32_t needed_;
    Rows lanes_;
    Rows keys_;
    std::vector<bool> excluded_;
    bool ran_ = false;
};

}  // namespace

std::unique_ptr<Search> make_search(const SearchOptions& options) { return std::make_unique<MemorySearch>(options); }

std::string similarity_text(std::uint32_t agree) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(agree) / static_cast<double>(kLanes));
    return buf;
}

std::uint32_t lanes_needed(double threshold) {
    std::uint32_t k = 0;
    while (k <= kLanes && static_cast<double>(k) / static_cast<double>(kLanes) < threshold) ++k;
    return k;
}

}  // namespace vorn::dedup
