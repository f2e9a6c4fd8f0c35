// The dedup engine for Python, bindings only: the near-duplicate search over
// signatures in memory, the steps of the Dask search, and the persistent
// index. The package's Python layer fingerprints the texts (signatures())
// and turns numbers back into ids; this side checks the numpy arrays, runs
// the engine on them with the GIL released (the steps of the Dask search
// keep it for little work, gil.h) and returns arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bindings.h"
#include "gil.h"
#include "vorn/dedup/index/index.h"
#include "vorn/dedup/io/memory.h"
#include "vorn/dedup/run/deduplicate.h"
#include "vorn/dedup/run/keep.h"
#include "vorn/dedup/search/banding.h"
#include "vorn/dedup/search/buckets.h"
#include "vorn/dedup/search/search.h"
#include "texts.h"

namespace vorn::python {

namespace {

namespace dedup = vorn::dedup;

// Thrown inside the engine's callbacks once Ctrl-C was pressed: the engine
// stops and lets it pass.
struct Interrupted {};

// Stops a search once `cancel` is set (run_interruptible sets it).
class Cancellable : public dedup::Observer {
public:
    explicit Cancellable(const std::atomic<bool>& cancel) : cancel_(cancel) {}
    void paired(std::uint64_t) override {
        if (cancel_) throw Interrupted{};
    }

private:
    const std::atomic<bool>& cancel_;
};

// Runs `work` on its own thread while this one, the GIL released, waits and
// lets Python run its signal handlers every few milliseconds. When one
// raises (KeyboardInterrupt), `cancel` is set, which the work's callbacks
// check, and the exception is raised once the work has stopped.
template <class Work>
void run_interruptible(std::atomic<bool>& cancel, Work&& work) {
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex);
        done = true;
        done_cv.notify_all();
    });
    bool interrupted = false;
    for (;;) {
        {
            py::gil_scoped_release nogil;
            std::unique_lock lock(mutex);
            done_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; });
            if (done) break;
        }
        if (!interrupted && PyErr_CheckSignals() != 0) {
            interrupted = true;
            cancel = true;
        }
    }
    worker.join();
    if (interrupted) throw py::error_already_set();
    if (error) std::rethrow_exception(error);
}

// A signature matrix: (n, 128) of 64-bit integers, as signatures() returns.
py::array_t<std::uint64_t, py::array::c_style> lanes_of(const py::handle& object) {
    if (!py::isinstance<py::array>(object))
        throw py::type_error("signatures must be a numpy array, not " + type_name(object));
    auto a = py::reinterpret_borrow<py::array>(object);
    const char kind = a.dtype().kind();
    if ((kind != 'u' && kind != 'i') || a.dtype().itemsize() != 8)
        throw py::type_error("signatures must be of dtype uint64 (or int64), not " + std::string(py::str(a.dtype())));
    if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(1)) != dedup::LANES)
        throw py::value_error("signatures must have the shape (n, " + std::to_string(dedup::LANES) + ")");
    // The same bits as uint64, contiguous: a copy only when the array is not.
    return py::array_t<std::uint64_t, py::array::c_style>::ensure(a.attr("view")("uint64"));
}

dedup::Banding banding_of(double threshold, unsigned bands, unsigned rows) {
    if (!(threshold > 0.0 && threshold <= 1.0))
        throw py::value_error("threshold must be above 0 and at most 1, not " + std::to_string(threshold));
    if ((bands == 0) != (rows == 0)) throw py::value_error("bands and rows go together");
    if (bands == 0) return dedup::choose_banding(threshold);
    if (std::size_t{bands} * rows > dedup::LANES) throw py::value_error("bands times rows must be at most 128");
    return {bands, rows};
}

std::span<const dedup::Signature> rows_of(const py::array_t<std::uint64_t, py::array::c_style>& lanes) {
    return {reinterpret_cast<const dedup::Signature*>(lanes.data()), static_cast<std::size_t>(lanes.shape(0))};
}

// The search over the rows of `lanes` whose `compared` entry is true:
// (each row's cluster, from 1, or 0; the pairs as rows (a, b, agreeing
// lanes), ordered by cluster, then a, then b; each cluster's survivor),
// rows numbered as given. The survivors are chosen by the command line's
// own rule: `keep` is "first", "last", "longest" or "shortest" (by
// `lengths`, each row's canonical text bytes), or any other word, as the
// command line's member name, for the highest of `values` (one per row).
// The engine's data takes at most `memory` bytes (0: the command line's
// default) and goes to files in `tmp` past that.
py::tuple search(const py::handle& signatures, const py::array_t<bool, py::array::c_style>& compared, double threshold,
                 unsigned bands, unsigned rows, unsigned threads, std::size_t memory, const std::string& tmp,
                 const std::string& keep, const py::array_t<std::uint64_t, py::array::c_style>& lengths,
                 const py::array_t<double, py::array::c_style>& values) {
    const auto lanes = lanes_of(signatures);
    const std::size_t n = static_cast<std::size_t>(lanes.shape(0));
    if (compared.ndim() != 1 || static_cast<std::size_t>(compared.shape(0)) != n)
        throw py::value_error("compared must have one entry per signature");
    const dedup::KeepRule::Policy policy = dedup::keep_rule(keep).policy;
    const bool by_values = policy == dedup::KeepRule::Policy::field;
    if (dedup::ranks_documents(policy) && static_cast<std::size_t>(by_values ? values.shape(0) : lengths.shape(0)) != n)
        throw py::value_error("the ranks must have one entry per signature");
    if (n > std::size_t{UINT32_MAX}) throw py::value_error("at most 2**32 - 1 documents");
    std::vector<dedup::Rank> ranks;
    if (dedup::ranks_documents(policy)) {
        ranks.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            ranks.push_back(by_values ? dedup::keep_rank(policy, 0, dedup::Rank(values.data()[i]))
                                      : dedup::keep_rank(policy, lengths.data()[i], std::nullopt));
        }
    }
    dedup::SignatureOptions options;
    options.search = {threshold, banding_of(threshold, bands, rows), threads};
    options.memory = memory != 0 ? memory : dedup::default_memory_budget();
    options.temp_dir = tmp;
    options.compared = {compared.data(), n};
    options.keep = policy;
    options.ranks = ranks;

    dedup::Clustered found;
    std::atomic<bool> cancel{false};
    Cancellable observer(cancel);
    run_interruptible(cancel, [&] { found = dedup::deduplicate(rows_of(lanes), options, observer); });

    const std::vector<dedup::Pair>& pairs = found.pairs;
    const std::vector<dedup::DocNumber>& survivors = found.survivors;
    py::array_t<std::uint32_t> cluster_of(static_cast<py::ssize_t>(n), found.cluster_of.data());
    py::array_t<std::uint32_t> table({static_cast<py::ssize_t>(pairs.size()), py::ssize_t{3}});
    auto t = table.mutable_unchecked<2>();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto r = static_cast<py::ssize_t>(i);
        t(r, 0) = pairs[i].a;
        t(r, 1) = pairs[i].b;
        t(r, 2) = pairs[i].agree;
    }
    return py::make_tuple(cluster_of, table,
                          py::array_t<std::uint32_t>(static_cast<py::ssize_t>(survivors.size()), survivors.data()));
}

// The distributed search (vorntext.dask) in steps, each over numpy arrays
// with the GIL released. Documents are known there by 64-bit keys below
// 2^56 whose order is the input order.

// The band rows of documents `keys` (one per row of `signatures`), grouped by
// the bucket each goes to: (each row's group, each row's document's place in
// its partition, where each bucket's rows begin (buckets + 1 offsets), each
// document's hash of all its lanes).
py::tuple band_rows(const py::handle& signatures, const py::array_t<std::uint64_t, py::array::c_style>& keys,
                    unsigned bands, unsigned rows, unsigned buckets, std::uint64_t salt) {
    const auto lanes = lanes_of(signatures);
    const std::size_t n = static_cast<std::size_t>(lanes.shape(0));
    if (static_cast<std::size_t>(keys.size()) != n) throw py::value_error("one key per signature");
    if (buckets == 0) throw py::value_error("at least one bucket");
    const dedup::Banding b = banding_of(1.0, bands, rows);
    const std::size_t m = n * b.bands;
    py::array_t<std::uint64_t> groups(static_cast<py::ssize_t>(m));
    py::array_t<std::uint32_t> places(static_cast<py::ssize_t>(m));
    py::array_t<std::int64_t> starts(static_cast<py::ssize_t>(buckets) + 1);
    py::array_t<std::uint64_t> same(static_cast<py::ssize_t>(n));
    {
        ReleaseGil nogil(worth_releasing(m * BAND_ROW_NS));
        dedup::band_rows(rows_of(lanes), {keys.data(), n}, b, buckets, salt, {groups.mutable_data(), m},
                         {places.mutable_data(), m}, {starts.mutable_data(), std::size_t{buckets} + 1},
                         {same.mutable_data(), n});
    }
    return py::make_tuple(groups, places, starts, same);
}

// The candidate pairs of a bucket whose band rows are given as each
// partition's (groups, places), partition after partition, but those of the
// documents `left_out` (keys, sorted): as (k, 2) rows (a, b), a < b, sorted,
// each once. A partition's rows come in the order of its documents.
py::array_t<std::uint64_t> bucket_pairs(const py::list& pieces,
                                        const py::array_t<std::uint64_t, py::array::c_style>& left_out) {
    using Groups = py::array_t<std::uint64_t, py::array::c_style>;
    using Places = py::array_t<std::uint32_t, py::array::c_style>;
    std::vector<std::pair<Groups, Places>> parts;
    std::size_t n = 0;
    for (py::handle piece : pieces) {
        auto pair = piece.cast<py::tuple>();
        if (pair.size() != 2) throw py::value_error("a piece is (groups, places)");
        auto g = Groups::ensure(pair[0]);
        auto pl = Places::ensure(pair[1]);
        if (!g || !pl || g.ndim() != 1 || pl.ndim() != 1 || g.size() != pl.size())
            throw py::value_error("a piece's groups and places: one-dimensional, as many of each");
        n += static_cast<std::size_t>(g.size());
        parts.emplace_back(std::move(g), std::move(pl));
    }
    const std::span<const std::uint64_t> out_keys(left_out.data(), static_cast<std::size_t>(left_out.size()));
    dedup::KeyPairs candidates;
    {
        ReleaseGil nogil(worth_releasing(n * BUCKET_ROW_NS));
        std::vector<dedup::GroupRow> rows;
        rows.reserve(n);
        auto skip = out_keys.begin();
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const std::uint64_t* g = parts[p].first.data();
            const std::uint32_t* places = parts[p].second.data();
            const auto m = static_cast<std::size_t>(parts[p].first.size());
            const std::uint64_t base = std::uint64_t{p} << 32;
            skip = std::lower_bound(skip, out_keys.end(), base);
            for (std::size_t i = 0; i < m; ++i) {
                const std::uint64_t key = base | places[i];
                while (skip != out_keys.end() && *skip < key) ++skip;
                if (skip == out_keys.end() || *skip != key) rows.push_back({g[i], key});
            }
        }
        dedup::bucket_pairs(rows, candidates);
    }
    py::array_t<std::uint64_t> out({static_cast<py::ssize_t>(candidates.size()), py::ssize_t{2}});
    std::uint64_t* o = out.mutable_data();
    for (const auto& [a, b] : candidates) {
        *o++ = a;
        *o++ = b;
    }
    return out;
}

// The lanes on which each row of `a` agrees with the same row of `b`.
py::array_t<std::uint32_t> agreeing(const py::handle& a, const py::handle& b) {
    const auto la = lanes_of(a), lb = lanes_of(b);
    if (la.shape(0) != lb.shape(0)) throw py::value_error("as many signatures on both sides");
    py::array_t<std::uint32_t> out(la.shape(0));
    std::uint32_t* o = out.mutable_data();
    ReleaseGil nogil(worth_releasing(static_cast<std::size_t>(la.shape(0)) * AGREEING_NS_PER_ROW));
    for (py::ssize_t i = 0; i < la.shape(0); ++i) o[i] = dedup::agreeing_lanes(la.data(i, 0), lb.data(i, 0));
    return out;
}

// The connected components of `n` nodes joined by the edges (a[i], b[i]):
// (each node's cluster, from 1 in the order of its first node; each
// cluster's survivor, a node, by the command line's rule `keep` over
// `ranks`, one per node, when the rule ranks). Every node is in an edge.
py::tuple components(std::size_t n, const py::array_t<std::uint32_t, py::array::c_style>& a,
                     const py::array_t<std::uint32_t, py::array::c_style>& b, const std::string& keep,
                     const py::array_t<double, py::array::c_style>& ranks) {
    if (a.size() != b.size()) throw py::value_error("as many ends on both sides");
    const dedup::KeepRule::Policy policy = dedup::keep_rule(keep).policy;
    if (dedup::ranks_documents(policy) && static_cast<std::size_t>(ranks.size()) != n)
        throw py::value_error("the ranks must have one entry per node");
    if (n > std::size_t{UINT32_MAX}) throw py::value_error("at most 2**32 - 1 nodes");
    dedup::Clustered found;
    {
        ReleaseGil nogil(worth_releasing((n + static_cast<std::size_t>(a.size())) * COMPONENT_NS_PER_ITEM));
        const std::vector<dedup::Rank> exact(ranks.data(), ranks.data() + ranks.size());
        found = dedup::cluster_pairs(n, {a.data(), static_cast<std::size_t>(a.size())},
                                     {b.data(), static_cast<std::size_t>(b.size())}, policy, exact);
    }
    const std::vector<dedup::DocNumber>& survivors = found.survivors;
    py::array_t<std::uint32_t> cluster_of(static_cast<py::ssize_t>(n), found.cluster_of.data());
    return py::make_tuple(cluster_of,
                          py::array_t<std::uint32_t>(static_cast<py::ssize_t>(survivors.size()), survivors.data()));
}

// Index settings as Python sees them.
py::dict stats_dict(const dedup::IndexStats& st) {
    py::dict d;
    d["threshold"] = st.settings.threshold;
    d["segment"] = st.settings.segment;
    d["bands"] = st.settings.banding.bands;
    d["rows"] = st.settings.banding.rows;
    d["generation"] = st.generation;
    d["documents"] = st.documents;
    d["removed"] = st.removed;
    d["segments"] = st.segments;
    d["bytes"] = st.bytes;
    return d;
}

void index_create(const std::string& path, double threshold, unsigned bands, unsigned rows, bool segment) {
    dedup::IndexSettings settings{threshold, banding_of(threshold, bands, rows), segment ? 1u : 0u};
    if (bands == 0) settings.banding = {};  // chosen by the index, as the command line leaves it
    py::gil_scoped_release nogil;
    dedup::Index::create(path, settings);
}

py::dict index_stats(const std::string& path) {
    dedup::IndexStats st;
    {
        py::gil_scoped_release nogil;
        st = dedup::Index::open(path, dedup::Index::Access::read).stats();
    }
    return stats_dict(st);
}

// How a writer waits for another: not at all, for at most `seconds`, or
// (infinite seconds) for as long as it takes.
dedup::IndexOptions wait_options(bool wait, double seconds) {
    dedup::IndexOptions options;
    options.wait = wait;
    options.wait_seconds = seconds;
    return options;
}

// add (committed in one step) or query: for each document, (the matches as
// (id, agreeing lanes, stored), unlisted, whether it replaced a stored
// document). A document the index refuses (its id there already and not
// replaced, or repeated) fails the whole add.
py::list index_match(const std::string& path, bool add, bool replace, const std::vector<std::string>& ids,
                     const py::handle& signatures, const py::array_t<bool, py::array::c_style>& has_words,
                     std::size_t max_matches, bool wait, double wait_seconds, const std::string& temporary,
                     std::uint32_t segment) {
    const auto lanes = lanes_of(signatures);
    const std::size_t n = ids.size();
    if (static_cast<std::size_t>(lanes.shape(0)) != n || static_cast<std::size_t>(has_words.shape(0)) != n)
        throw py::value_error("one signature per id");
    std::vector<dedup::IndexDocument> docs(n);
    const std::span<const dedup::Signature> rows = rows_of(lanes);
    for (std::size_t i = 0; i < n; ++i) docs[i] = {ids[i], &rows[i], has_words.data()[i], replace};
    dedup::IndexOptions options = wait_options(wait, wait_seconds);
    options.max_matches = max_matches;
    options.temporary = temporary;

    std::vector<dedup::IndexOutcome> outcomes(n);
    std::atomic<bool> cancel{false};
    std::string refused;
    run_interruptible(cancel, [&] {
        dedup::Index index =
            dedup::Index::open(path, add ? dedup::Index::Access::write : dedup::Index::Access::read, options);
        // Signatures of the other kind of text would match nothing they should.
        if (index.settings().segment != segment) {
            refused = path + ": " +
                      (segment == 0 ? "the index holds segmented texts: their signatures need segment=True"
                                    : "the index holds texts as they are: signatures made with segment=True "
                                      "cannot go in it") +
                      (add ? "; nothing added" : "");
            return;
        }
        auto report = [&](std::size_t i, dedup::IndexOutcome&& o) {
            if (cancel) throw Interrupted{};
            if (o.status == dedup::IndexOutcome::Status::id_stored) {
                refused = "the index already holds the id " + ids[i] + "; nothing added";
                throw Interrupted{};
            }
            if (o.status == dedup::IndexOutcome::Status::id_repeated) {
                refused = "the id " + ids[i] + " is given twice; nothing added";
                throw Interrupted{};
            }
            outcomes[i] = std::move(o);
        };
        try {
            if (add) {
                index.add(docs, report);
                index.commit();
            } else {
                index.query(docs, report);
            }
        } catch (const Interrupted&) {
            if (refused.empty()) throw;
        }
    });
    if (!refused.empty()) throw py::value_error(refused);

    py::list result;
    for (const dedup::IndexOutcome& o : outcomes) {
        py::list matches;
        for (const dedup::IndexMatch& m : o.matches) matches.append(py::make_tuple(py::bytes(m.id), m.agree, m.stored));
        result.append(py::make_tuple(matches, o.unlisted, o.replaced));
    }
    return result;
}

// The ids not in the index: with `missing_ok` passed over, else refused.
py::list index_remove(const std::string& path, const std::vector<std::string>& ids, bool wait, double wait_seconds,
                      bool missing_ok) {
    std::vector<std::string> missing;
    {
        py::gil_scoped_release nogil;
        dedup::Index index = dedup::Index::open(path, dedup::Index::Access::write, wait_options(wait, wait_seconds));
        missing = index.remove(ids, missing_ok);
    }
    py::list out;
    for (const std::string& id : missing) out.append(py::bytes(id));
    return out;
}

}  // namespace

void bind_dedup(py::module_& m) {
    // The engine's errors as Python's: what the system refused (or another
    // writer holds) is an OSError, a damaged or unusable index, unknown ids
    // or a budget too small a ValueError.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const dedup::UnknownIds& e) {
            std::string list;
            for (std::size_t i = 0; i < e.ids().size() && i < 10; ++i) list += (i == 0 ? "" : ", ") + e.ids()[i];
            if (e.ids().size() > 10) list += ", ...";
            PyErr_SetString(PyExc_ValueError, ("not in the index: " + list + "; nothing removed").c_str());
        } catch (const dedup::SpillError& e) {
            PyErr_SetString(PyExc_OSError,
                            (std::string(e.what()) + " (what does not fit in memory goes there: tmp= chooses "
                                                     "another directory, memory= gives more memory)")
                                .c_str());
        } catch (const dedup::BudgetError& e) {
            PyErr_SetString(PyExc_ValueError, (std::string(e.what()) + ": memory= gives more").c_str());
        } catch (const dedup::Error& e) {
            using Kind = dedup::Error::Kind;
            const bool system = e.kind() == Kind::read || e.kind() == Kind::write || e.kind() == Kind::busy;
            PyErr_SetString(system ? PyExc_OSError : PyExc_ValueError, e.what());
        }
    });
    m.def("_search", &search, py::arg("signatures"), py::arg("compared"), py::arg("threshold"), py::arg("bands"),
          py::arg("rows"), py::arg("threads"), py::arg("memory"), py::arg("tmp"), py::arg("keep"), py::arg("lengths"),
          py::arg("values"),
          "The near-duplicate search behind vorntext.dedup(): returns (cluster of each row, pairs, survivors).");
    m.def(
        "_band_rows", &band_rows, py::arg("signatures"), py::arg("keys"), py::arg("bands"), py::arg("rows"),
        py::arg("buckets"), py::arg("salt"),
        "Each document's band rows (groups, places) by bucket, where each bucket's begin, and its hash of all lanes.");
    m.def("_bucket_pairs", &bucket_pairs, py::arg("pieces"), py::arg("left_out"),
          "The candidate pairs of a bucket's band rows, each partition's as (groups, places), but those of left_out.");
    m.def("_agreeing", &agreeing, py::arg("a"), py::arg("b"), "The lanes on which each row of a agrees with b's.");
    m.def("_components", &components, py::arg("n"), py::arg("a"), py::arg("b"), py::arg("keep"), py::arg("ranks"),
          "Union-find over numbered nodes: (each node's cluster, each cluster's survivor).");
    m.def(
        "_banding",
        [](double threshold) {
            const dedup::Banding b = banding_of(threshold, 0, 0);
            return py::make_tuple(b.bands, b.rows);
        },
        py::arg("threshold"), "The bands and rows the search chooses for a threshold.");
    m.def("_lanes_needed", &dedup::lanes_needed, py::arg("threshold"),
          "The fewest agreeing lanes, of 128, that reach the threshold.");
    m.def("_index_create", &index_create);
    m.def("_index_stats", &index_stats);
    m.def("_index_match", &index_match);
    m.def("_index_remove", &index_remove);
}

}  // namespace vorn::python
