// The search: every document's lanes in a spool and its band keys in an
// external sort (both in memory while the budget has room, on disk after).
// The sorted keys are read back bucket by bucket (documents equal in one
// band): the buckets of identical lanes first, settled on one thread, then
// the other bands a band to a thread. A large bucket goes to a worker that
// reads its documents' lanes once and verifies every pair; a small one only
// names its pairs, in a second external sort that brings a pair's bands
// together (read back a range of documents to a thread), so that each pair
// is read and verified once however many bands it shares.
#include "vorn/dedup/search/search.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vorn/dedup/io/threads.h"
#include "dedup/io/external_sort.h"
#include "dedup/search/clusters.h"
#include "dedup/search/shingle_sets.h"

namespace vorn::dedup {

namespace {

// Pairs a worker gathers before it hands them to the sink.
constexpr std::size_t BATCH = 4096;
constexpr std::size_t LANE_BYTES = LANES * sizeof(std::uint64_t);
// Documents of small buckets packed into one piece of work.
constexpr std::size_t UNIT = 4096;
// Listed pairs a reading thread gathers before it sorts them in.
constexpr std::size_t LISTED_BATCH = 4096;
// The largest bucket whose pairs are listed rather than verified in place:
// its k(k - 1)/2 pairs cost less than reading its k documents' lanes in
// every band they share.
constexpr std::size_t LISTED_BUCKET = 16;

// A document's key in one band, sorting as the 128-bit number (band, key,
// document). Band 0 holds a hash of all the lanes, which brings identical
// signatures together; band b + 1 holds the key of band b.
struct Entry {
    std::uint64_t hi, lo;

    static Entry of(unsigned band, std::uint64_t key, DocNumber d) {
        return {std::uint64_t{band} << 56 | key >> 8, key << 56 | d};
    }
    unsigned band() const { return static_cast<unsigned>(hi >> 56); }
    DocNumber doc() const { return static_cast<DocNumber>(lo); }
    bool same_key(const Entry& o) const { return hi == o.hi && lo >> 56 == o.lo >> 56; }
    bool operator<(const Entry& o) const { return wide() < o.wide(); }

private:
    __extension__ using Wide = unsigned __int128;
    Wide wide() const { return Wide{hi} << 64 | lo; }
};

// A pair of documents a < b that share band `band` (from 0).
struct Candidate {
    DocNumber a, b;
    std::uint32_t band;
    bool operator<(const Candidate& o) const { return a != o.a ? a < o.a : b != o.b ? b < o.b : band < o.band; }
};

// Work for a worker: large buckets (band, size, documents...) or listed
// pairs (a, b, number of bands, bands...).
struct Unit {
    bool pairs = false;
    std::vector<DocNumber> data;
};

class BandedSearch final : public Search {
public:
    BandedSearch(const SearchOptions& options, Workspace* workspace)
        : own_space_(workspace == nullptr ? std::make_unique<Workspace>() : nullptr),
          space_(workspace != nullptr ? *workspace : *own_space_),
          options_(options),
          needed_(lanes_needed(options.threshold)),
          threads_(options.threads != 0 ? options.threads : default_thread_count()),
          lanes_(space_.memory, space_.temp),
          entries_(space_, threads_),
          salt_(std::random_device{}()) {
        // Each band's keys are read back on a thread of their own.
        entries_.set_parts(std::size_t{options.banding.bands} + 1, [](const Entry& e) { return e.band(); });
    }

    void add(DocNumber d, const Signature& lanes) override {
        if (ran_ || d != excluded_.size()) throw std::logic_error("documents are added in number order, before run");
        lanes_.append(lanes.data(), LANE_BYTES);
        const Banding banding = options_.banding;
        std::uint64_t keys[LANES];
        band_keys(lanes, banding, keys);
        // The hash of all lanes: the band keys and the lanes no band covers.
        std::uint64_t h = salt_;
        for (unsigned b = 0; b < banding.bands; ++b) h = mix64(h ^ keys[b]);
        for (std::size_t l = std::size_t{banding.bands} * banding.rows; l < LANES; ++l) h = mix64(h ^ lanes[l]);
        entries_.push(Entry::of(0, h, d));
        for (unsigned b = 0; b < banding.bands; ++b) entries_.push(Entry::of(b + 1, keys[b], d));
        excluded_.push_back(false);
    }

    void exclude(DocNumber d) override { excluded_.at(d) = true; }

    SearchCounts run(const PairSink& sink, const Clusters* joined, const ShingleSets* exact) override;

private:
    friend class Run;

    const std::uint64_t* lanes_of(DocNumber d, std::uint64_t* slot) const {
        if (const std::byte* p = lanes_.view(std::uint64_t{d} * LANE_BYTES)) {
            return reinterpret_cast<const std::uint64_t*>(p);
        }
        lanes_.read(std::uint64_t{d} * LANE_BYTES, slot, LANE_BYTES);
        return slot;
    }

    std::unique_ptr<Workspace> own_space_;  // when the caller gives none
    Workspace& space_;
    SearchOptions options_;
    std::uint32_t needed_;
    unsigned threads_;
    Spool lanes_;  // 128 lanes per document, in number order
    ExternalSorter<Entry> entries_;
    std::uint64_t salt_;  // so that no input can be made whose lanes' hashes collide
    std::vector<bool> excluded_;
    bool ran_ = false;
};

// One run of the search: the workers (which read the sorts' parts too, beside
// the calling thread) and what they share.
class Run {
public:
    Run(BandedSearch& s, const PairSink& sink, const Clusters* joined, const ShingleSets* exact)
        : s_(s),
          sink_(sink),
          joined_(joined),
          exact_(exact),
          needed_(exact != nullptr ? lanes_needed(candidate_threshold(s.options_.threshold, Verify::exact))
                                   : s.needed_),
          block_(block_documents(s)),
          listed_(s.space_, s.threads_),
          listed_parts_(4 * std::size_t{s.threads_}) {
        // The listed pairs fall into ranges of their first document.
        const std::size_t documents = std::max<std::size_t>(s.excluded_.size(), 1), parts = listed_parts_;
        listed_.set_parts(parts, [documents, parts](const Candidate& c) { return c.a * parts / documents; });
    }

    SearchCounts go() {
        std::vector<Worker> state;
        state.reserve(s_.threads_);
        for (unsigned t = 0; t < s_.threads_; ++t) state.emplace_back(*this);
        ThreadGroup workers([this] { fail(nullptr); });
        for (unsigned t = 0; t < s_.threads_; ++t) workers.start([this, &state, t] { work(state[t]); });
        try {
            read();
        } catch (...) {
            fail(std::current_exception());
        }
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        changed_.notify_all();
        workers.join();
        if (error_) std::rethrow_exception(error_);
        for (const Worker& w : state) {
            counts_.candidates += w.candidates;
            counts_.joined += w.joined;
            counts_.compared += w.compared;
            counts_.pairs += w.found;
        }
        return counts_;
    }

private:
    // A worker's memory for one block of a bucket's documents, plus one more
    // document read against them: their lanes, as pointers into memory or
    // copies read from disk.
    struct Worker {
        explicit Worker(Run& r) : memory(r.s_.space_.memory) {
            const std::size_t bytes = (r.block_ + 1) * r.per_document();
            if (!memory.grow(bytes)) memory.force_grow(bytes);
            lanes = reinterpret_cast<const std::uint64_t**>(memory.data());
            slots = reinterpret_cast<std::uint64_t*>(lanes + r.block_ + 1);
            batch.reserve(BATCH);
        }
        Buffer memory;
        const std::uint64_t** lanes;
        std::uint64_t* slots;  // used when the lanes are on disk
        std::vector<Pair> batch;
        SetScratch sets;
        std::size_t candidates = 0, joined = 0, compared = 0, found = 0;
    };

    std::size_t per_document() const { return sizeof(std::uint64_t*) + (s_.lanes_.spilled() ? LANE_BYTES : 0); }

    // Documents per block: a share of the budget's room, at least enough to
    // make blocks worth having, at most what a large bucket needs.
    static std::size_t block_documents(const BandedSearch& s) {
        const std::size_t share = s.space_.memory.room() / (4 * std::size_t{s.threads_});
        return std::clamp<std::size_t>(share / (sizeof(std::uint64_t*) + LANE_BYTES), 16, 1 << 16);
    }

    void fail(std::exception_ptr e) {
        {
            std::lock_guard lock(m_);
            if (!error_) error_ = e;
            failed_ = true;
        }
        changed_.notify_all();
    }

    void deliver(std::vector<Pair>& batch) {
        if (batch.empty()) return;
        {
            std::lock_guard lock(sink_m_);
            if (!failed_) sink_(batch);
        }
        batch.clear();
    }

    // The documents of each bucket of `part` (equal keys in one band) that
    // are not left out, to `each`, while nothing failed.
    template <class Part, class Each>
    void buckets(Part& part, Each&& each) {
        Entry e;
        bool more = part.next(e);
        std::vector<DocNumber> bucket;
        while (more && !failed_) {
            const Entry first = e;
            bucket.clear();
            do {
                if (!s_.excluded_[e.doc()]) bucket.push_back(e.doc());
                more = part.next(e);
            } while (more && e.same_key(first));
            if (bucket.size() >= 2) each(bucket);
        }
    }

    // What one reading thread gathers before handing it on: work for the
    // workers, pairs for the listed sort.
    struct Gathered {
        Unit unit;
        std::vector<Candidate> listed;
        Worker* worker = nullptr;  // the reader's, when a worker reads
    };

    void hand_on_listed(std::vector<Candidate>& listed) {
        std::lock_guard lock(listed_m_);
        for (const Candidate& c : listed) listed_.push(c);
        listed.clear();
    }

    // Parts 0 to `parts` - 1 of some sort, each read by `read_part(part,
    // slot, gathered)` on this thread and on up to `readers` - 1 workers
    // at once, `slot` the reader's own. The workers read rather than
    // threads of their own, so that a run starts no more threads than it is
    // given: a worker with no unit to work reads one part, then takes the
    // units there are before another part, so that the readers are as many
    // as the units leave room for. As at most `readers` - 1 <= threads - 1
    // workers read at once, one at least is left to take what the readers
    // push. Returns once every part is read.
    void in_parallel(std::size_t parts, unsigned readers, bool pairs,
                     std::function<void(std::size_t, unsigned, Gathered&)> read_part) {
        readers = static_cast<unsigned>(std::min<std::size_t>({readers, parts, s_.threads_}));
        {
            std::lock_guard lock(m_);
            reading_.parts = parts;
            reading_.pairs = pairs;
            reading_.read_part = std::move(read_part);
            reading_.next = 0;
            reading_.free_slots.clear();
            for (unsigned slot = readers; slot-- > 1;) reading_.free_slots.push_back(slot);
        }
        changed_.notify_all();
        read_parts(0, parts);
        std::unique_lock lock(m_);
        reading_.free_slots.clear();
        changed_.wait(lock, [&] { return reading_.busy == 0; });
    }

    // Up to `most` of the parts left of in_parallel()'s, read through `slot`
    // (by `worker`, or by the calling thread when null).
    void read_parts(unsigned slot, std::size_t most, Worker* worker = nullptr) {
        try {
            Gathered g;
            g.unit.pairs = reading_.pairs;
            g.worker = worker;
            for (std::size_t p, n = 0; n < most && !failed_ && (p = reading_.next++) < reading_.parts; ++n) {
                reading_.read_part(p, slot, g);
            }
            if (!g.unit.data.empty()) push(std::move(g.unit), g.worker);
            hand_on_listed(g.listed);
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // Whether a worker may read parts (with m_ held).
    bool may_read() const { return !reading_.free_slots.empty() && reading_.next < reading_.parts; }

    // The buckets of the sorted keys: band 0's first, on this thread, where
    // copies are settled before any other band is read; then the other
    // bands, a band to a thread, their large buckets handed to the workers
    // and the pairs of small ones listed; then the listed pairs, a range of
    // documents to a thread.
    void read() {
        std::vector<Pair> copies;
        {
            auto part = s_.entries_.read_part(0, 0);
            buckets(part, [&](const std::vector<DocNumber>& bucket) { identical(bucket, copies); });
        }
        deliver_copies(copies);
        if (failed_) return;
        in_parallel(s_.options_.banding.bands, s_.entries_.readers(), false,
                    [&](std::size_t band, unsigned slot, Gathered& g) {
                        auto part = s_.entries_.read_part(band + 1, slot);
                        buckets(part, [&](const std::vector<DocNumber>& bucket) {
                            if (bucket.size() <= LISTED_BUCKET) {
                                for (std::size_t i = 0; i < bucket.size(); ++i) {
                                    for (std::size_t j = i + 1; j < bucket.size(); ++j) {
                                        g.listed.push_back({bucket[i], bucket[j], static_cast<std::uint32_t>(band)});
                                    }
                                }
                                if (g.listed.size() >= LISTED_BATCH) hand_on_listed(g.listed);
                                return;
                            }
                            Unit& unit = g.unit;
                            unit.data.push_back(static_cast<DocNumber>(band));
                            unit.data.push_back(static_cast<DocNumber>(bucket.size()));
                            unit.data.insert(unit.data.end(), bucket.begin(), bucket.end());
                            if (unit.data.size() >= UNIT) push(std::exchange(unit, Unit{}), g.worker);
                        });
                    });
        s_.entries_.release();
        if (failed_) return;

        listed_.finish_parts(s_.threads_);
        in_parallel(listed_parts_, listed_.readers(), true, [&](std::size_t p, unsigned slot, Gathered& g) {
            auto part = listed_.read_part(p, slot);
            Unit& unit = g.unit;
            Candidate c;
            bool more = part.next(c);
            while (more && !failed_) {
                const Candidate first = c;
                const std::size_t at = unit.data.size();
                unit.data.insert(unit.data.end(), {first.a, first.b, 0});
                do {
                    unit.data.push_back(c.band);
                    ++unit.data[at + 2];
                    more = part.next(c);
                } while (more && c.a == first.a && c.b == first.b);
                if (unit.data.size() >= UNIT) push(std::exchange(unit, Unit{true, {}}), g.worker);
            }
        });
        listed_.release();
    }

    void deliver_copies(std::vector<Pair>& copies) {
        counts_.identical += copies.size();
        counts_.pairs += copies.size();
        deliver(copies);
    }

    // Whether the shingle sets of a and b reach the threshold (always, when
    // verification is by the estimate).
    bool similar_sets(DocNumber a, DocNumber b, SetScratch& scratch, std::size_t& compared) const {
        if (exact_ == nullptr) return true;
        ++compared;
        return exact_->overlap(a, b, scratch).similarity() >= s_.options_.threshold;
    }

    // Documents with identical lanes (copies, or texts equal once canonical)
    // agree alike with every other document: each is paired with the first
    // of them and left out of the bands. A bucket of band 0 holds equal
    // hashes of the lanes, so the lanes themselves decide; with exact
    // verification their sets must agree too, and a document whose set does
    // not stays in the bands.
    void identical(const std::vector<DocNumber>& bucket, std::vector<Pair>& copies) {
        std::vector<std::pair<DocNumber, Signature>> firsts;
        Signature read;
        for (DocNumber d : bucket) {
            const std::uint64_t* lanes = s_.lanes_of(d, read.data());
            auto same = std::find_if(firsts.begin(), firsts.end(), [&](const auto& f) {
                return std::equal(f.second.begin(), f.second.end(), lanes);
            });
            if (same == firsts.end()) {
                firsts.emplace_back(d, Signature{});
                std::copy(lanes, lanes + LANES, firsts.back().second.begin());
                continue;
            }
            if (!similar_sets(same->first, d, sets_, counts_.compared)) continue;
            copies.push_back({same->first, d, static_cast<std::uint32_t>(LANES)});
            s_.excluded_[d] = true;
            if (copies.size() == BATCH) deliver_copies(copies);
        }
    }

    // A unit for the workers, once the queue has room; a worker that reads
    // works it itself instead of waiting for room, so that no worker waits
    // on the others, which may all be reading (only the calling thread
    // waits, while one worker at least takes units).
    void push(Unit&& unit, Worker* worker) {
        std::unique_lock lock(m_);
        const std::size_t most = 2 * std::size_t{s_.threads_};
        if (worker != nullptr && queue_.size() >= most) {
            lock.unlock();
            if (!failed_) work_unit(*worker, unit);
            return;
        }
        changed_.wait(lock, [&] { return failed_ || queue_.size() < most; });
        if (failed_) return;
        queue_.push_back(std::move(unit));
        changed_.notify_all();
    }

    // Units until the search ends, and parts of the sort being read while
    // there is no unit to work.
    void work(Worker& w) {
        try {
            for (;;) {
                Unit unit;
                unsigned slot = 0;
                {
                    std::unique_lock lock(m_);
                    changed_.wait(lock, [&] { return failed_ || done_ || !queue_.empty() || may_read(); });
                    if (failed_) break;
                    if (!queue_.empty()) {
                        unit = std::move(queue_.front());
                        queue_.pop_front();
                    } else if (may_read()) {
                        slot = reading_.free_slots.back();
                        reading_.free_slots.pop_back();
                        ++reading_.busy;
                    } else {
                        break;  // done
                    }
                }
                if (slot != 0) {
                    read_parts(slot, 1, &w);
                    {
                        std::lock_guard lock(m_);
                        reading_.free_slots.push_back(slot);
                        --reading_.busy;
                    }
                    changed_.notify_all();
                    continue;
                }
                changed_.notify_all();  // room in the queue
                work_unit(w, unit);
            }
            deliver(w.batch);
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void work_unit(Worker& w, const Unit& unit) {
        const std::vector<DocNumber>& u = unit.data;
        if (unit.pairs) {
            listed(w, u);
        } else {
            for (std::size_t i = 0; i < u.size() && !failed_; i += 2 + u[i + 1]) {
                bucket(w, u[i], u.data() + i + 2, u[i + 1]);
            }
        }
        if (joined_ != nullptr) deliver(w.batch);
    }

    // The first band, up to `band`, whose rows agree; past `band` if none does.
    unsigned first_shared_band(const std::uint64_t* la, const std::uint64_t* lb, unsigned band) const {
        const unsigned rows = s_.options_.banding.rows;
        for (unsigned t = 0; t <= band; ++t) {
            unsigned r = t * rows;
            while (r < (t + 1) * rows && la[r] == lb[r]) ++r;
            if (r == (t + 1) * rows) return t;
        }
        return band + 1;
    }

    // Loads document `d` into block slot `i`.
    void load(Worker& w, std::size_t i, DocNumber d) const { w.lanes[i] = s_.lanes_of(d, w.slots + i * LANES); }

    // The pair of block slots `i` and `j` (documents a < b) in bucket
    // `band` (from 0). Two documents share a band when its rows agree (equal
    // keys over other rows are a collision of the hash), and a pair is
    // verified in the first band it shares.
    void check(Worker& w, std::size_t i, std::size_t j, DocNumber a, DocNumber b, unsigned band) {
        if (joined_ != nullptr && joined_->connected(a, b)) {
            ++w.joined;
            return;
        }
        const std::uint64_t* la = w.lanes[i];
        const std::uint64_t* lb = w.lanes[j];
        if (first_shared_band(la, lb, band) == band) verify(w, a, b, la, lb);
    }

    void verify(Worker& w, DocNumber a, DocNumber b, const std::uint64_t* la, const std::uint64_t* lb) {
        ++w.candidates;
        const std::uint32_t agree = agreeing_lanes(la, lb);
        if (agree < needed_ || !similar_sets(a, b, w.sets, w.compared)) return;
        w.batch.push_back({a, b, agree});
        ++w.found;
        // With clusters to consult, joined at once: the pairs after it see it.
        if (w.batch.size() == BATCH || joined_ != nullptr) deliver(w.batch);
    }

    // Listed pairs, each with the small buckets it shares. It is verified
    // here when the first band it shares is one of them; otherwise that
    // band's bucket was large and verified it in place.
    void listed(Worker& w, const std::vector<DocNumber>& u) {
        const unsigned last = s_.options_.banding.bands - 1;
        DocNumber loaded = 0;
        bool have = false;
        for (std::size_t i = 0; i < u.size() && !failed_; i += 3 + u[i + 2]) {
            const DocNumber a = u[i], b = u[i + 1];
            if (joined_ != nullptr && joined_->connected(a, b)) {
                w.joined += u[i + 2];
                continue;
            }
            if (!have || loaded != a) load(w, 0, a);  // pairs come in order of a
            loaded = a;
            have = true;
            load(w, 1, b);
            const unsigned first = first_shared_band(w.lanes[0], w.lanes[1], last);
            const DocNumber* bands = u.data() + i + 3;
            if (std::find(bands, bands + u[i + 2], first) != bands + u[i + 2]) verify(w, a, b, w.lanes[0], w.lanes[1]);
        }
    }

    // With clusters to consult, after a row that found pairs: true when all
    // the bucket's documents from `from` on are in one cluster, so nothing is
    // left to verify.
    bool settled(const DocNumber* m, std::size_t from, std::size_t k, std::size_t& found_before, const Worker& w) {
        if (joined_ == nullptr || w.found == found_before) return false;
        found_before = w.found;
        for (std::size_t x = from + 1; x < k; ++x) {
            if (!joined_->connected(m[from], m[x])) return false;
        }
        return true;
    }

    // Every pair of a bucket, a block of its documents at a time: pairs
    // within the block, then each later document read once against it.
    void bucket(Worker& w, unsigned band, const DocNumber* m, std::size_t k) {
        if (joined_ != nullptr) {
            bool all = true;
            for (std::size_t x = 1; x < k && all; ++x) all = joined_->connected(m[0], m[x]);
            if (all) {
                w.joined += k * (k - 1) / 2;
                return;
            }
        }
        std::size_t found = w.found;
        for (std::size_t s = 0; s < k; s += block_) {
            const std::size_t e = std::min(k, s + block_);
            for (std::size_t i = s; i < e; ++i) load(w, i - s, m[i]);
            for (std::size_t i = s; i < e; ++i) {
                for (std::size_t j = i + 1; j < e; ++j) check(w, i - s, j - s, m[i], m[j], band);
                if (settled(m, s, k, found, w)) return;
            }
            const std::size_t probe = block_;  // the slot after the block
            for (std::size_t j = e; j < k; ++j) {
                load(w, probe, m[j]);
                for (std::size_t i = s; i < e; ++i) check(w, i - s, probe, m[i], m[j], band);
                if (settled(m, s, k, found, w)) return;
            }
        }
    }

    BandedSearch& s_;
    const PairSink& sink_;
    const Clusters* joined_;
    const ShingleSets* exact_;
    const std::uint32_t needed_;  // agreeing lanes that make a candidate
    const std::size_t block_;
    ExternalSorter<Candidate> listed_;  // pairs of small buckets
    const std::size_t listed_parts_;
    std::mutex listed_m_;
    SearchCounts counts_;
    SetScratch sets_;  // the reading thread's

    std::mutex m_, sink_m_;
    std::condition_variable changed_;
    std::deque<Unit> queue_;
    // The parts of a sort being read (in_parallel()), set with m_ held
    // before any is read.
    struct Reading {
        std::size_t parts = 0;
        bool pairs = false;
        std::function<void(std::size_t, unsigned, Gathered&)> read_part;
        std::atomic<std::size_t> next{0};  // the next part to read
        std::vector<unsigned> free_slots;  // for workers to read through (m_)
        unsigned busy = 0;                 // workers reading (m_)
    } reading_;
    bool done_ = false;
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
};

SearchCounts BandedSearch::run(const PairSink& sink, const Clusters* joined, const ShingleSets* exact) {
    if (ran_) throw std::logic_error("a search runs once");
    if (exact != nullptr && exact->size() != excluded_.size()) {
        throw std::logic_error("a shingle set for every document");
    }
    ran_ = true;
    lanes_.flush();
    entries_.finish_parts(threads_);
    return Run(*this, sink, joined, exact).go();
}

}  // namespace

std::unique_ptr<Search> make_search(const SearchOptions& options, Workspace* workspace) {
    return std::make_unique<BandedSearch>(options, workspace);
}

std::string similarity_text(std::uint32_t agree) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(agree) / static_cast<double>(LANES));
    return buf;
}

std::uint32_t lanes_needed(double threshold) {
    std::uint32_t k = 0;
    while (k <= LANES && static_cast<double>(k) / static_cast<double>(LANES) < threshold) ++k;
    return k;
}

}  // namespace vorn::dedup
