// The requests of vorn-text serve: documents read as `index add --jsonl`
// reads them, queries matched a few requests together on the query threads
// against a pool of read-only indexes, and the writer that groups adds into
// batches.
#include "service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <span>
#include <unordered_map>
#include <utility>

#include "index_output.h"
#include "vorn/dedup/corpus/documents.h"
#include "vorn/dedup/io/bytes.h"
#include "vorn/dedup/io/json.h"

namespace vorn::tools::serve {

namespace dedup = vorn::dedup;
using dedup::Index;
using dedup::IndexOutcome;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* JSON_LINES = "application/x-ndjson";
// Idle readers kept for the next queries: about as many as run at once.
constexpr std::size_t KEPT_READERS = 64;
// Documents a query thread matches together at most: the index's cost per
// document falls by half from one document to eight, and little after.
constexpr std::size_t QUERY_GROUP = 8;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Each line of a body that is not blank, with its number from 1; false
// from `each` stops.
template <class Each>
void each_line(std::string_view body, Each&& each) {
    std::size_t number = 0;
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        const std::string_view line = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        ++number;
        if (!blank(line) && !each(line, number)) return;
    }
}

Response records(std::string body) {
    Response r;
    r.body = std::move(body);
    r.content_type = JSON_LINES;
    return r;
}

}  // namespace

const char* route_name(Route r) {
    static constexpr const char* NAMES[ROUTES] = {"query", "add", "remove", "stats", "healthz", "metrics", "other"};
    return NAMES[static_cast<std::size_t>(r)];
}

Response error_response(int status, const std::string& message, std::size_t line) {
    Response r;
    r.status = status;
    r.body = "{\"error\":" + dedup::json::quote(message);
    if (line != 0) r.body += ",\"line\":" + std::to_string(line);
    r.body += "}\n";
    return r;
}

Route route_of(std::string_view method, std::string_view path, std::optional<Response>& refusal) {
    struct Entry {
        const char* path;
        const char* method;
        Route route;
    };
    static constexpr Entry ROUTES_BY_PATH[] = {
        {"/v1/query", "POST", Route::query}, {"/v1/add", "POST", Route::add},    {"/v1/remove", "POST", Route::remove},
        {"/v1/stats", "GET", Route::stats},  {"/healthz", "GET", Route::health}, {"/metrics", "GET", Route::metrics},
    };
    for (const Entry& e : ROUTES_BY_PATH) {
        if (path != e.path) continue;
        if (method == e.method) return e.route;
        refusal = error_response(405, std::string(e.path) + " takes " + e.method + ", not " + std::string(method));
        refusal->allow = e.method;
        return e.route;
    }
    refusal = error_response(404, "no such route: " + std::string(path) +
                                      " (POST /v1/query, /v1/add, /v1/remove; GET /v1/stats, /healthz, /metrics)");
    return Route::other;
}

template <std::size_t N>
void Metrics::Histogram<N>::observe(const std::array<double, N>& bounds, double v) {
    const auto at = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
    counts[at].fetch_add(1, std::memory_order_relaxed);
    sum_micro.fetch_add(static_cast<std::uint64_t>(std::llround(v * 1e6)), std::memory_order_relaxed);
}

void Metrics::request(Route r, int status, double seconds) {
    const auto route = static_cast<std::size_t>(r);
    std::size_t s = 0;
    while (s + 1 < STATUSES.size() && STATUSES[s] != status) ++s;
    requests_[route][s].fetch_add(1, std::memory_order_relaxed);
    latency_[route].observe(LATENCY_BOUNDS, seconds);
}

void Metrics::batch(std::size_t documents, double seconds, bool merged) {
    batches_.observe(BATCH_BOUNDS, static_cast<double>(documents));
    commits_.observe(COMMIT_BOUNDS, seconds);
    if (merged) merging_commits_.observe(COMMIT_BOUNDS, seconds);
}

namespace {

void head(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

template <class T>
void sample(std::string& out, const std::string& name, const std::string& labels, T value) {
    out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
}

std::string bound_text(double b) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", b);
    return text;
}

// One histogram's series; `scale` turns the sum's millionths back into its unit.
template <std::size_t N>
void histogram(std::string& out, const std::string& name, const std::string& labels, const Metrics::Histogram<N>& h,
               const std::array<double, N>& bounds) {
    const std::string sep = labels.empty() ? "" : labels + ",";
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < N; ++i) {
        total += h.counts[i].load(std::memory_order_relaxed);
        sample(out, name + "_bucket", sep + "le=\"" + bound_text(bounds[i]) + "\"", total);
    }
    total += h.counts[N].load(std::memory_order_relaxed);
    sample(out, name + "_bucket", sep + "le=\"+Inf\"", total);
    char sum[48];
    std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(h.sum_micro.load(std::memory_order_relaxed)) / 1e6);
    out += name + "_sum" + (labels.empty() ? "" : "{" + labels + "}") + " " + sum + "\n";
    sample(out, name + "_count", labels, total);
}

}  // namespace

std::string Metrics::render(const dedup::IndexStats& stats, std::size_t pending) const {
    std::string out;
    head(out, "vorn_text_requests_total", "counter",
         "Requests answered, by route and status (400 and above are errors).");
    for (std::size_t r = 0; r < ROUTES; ++r) {
        for (std::size_t s = 0; s < STATUSES.size(); ++s) {
            const std::uint64_t n = requests_[r][s].load(std::memory_order_relaxed);
            if (n == 0) continue;
            const std::string status = STATUSES[s] == 0 ? "other" : std::to_string(STATUSES[s]);
            sample(out, "vorn_text_requests_total",
                   std::string("route=\"") + route_name(static_cast<Route>(r)) + "\",status=\"" + status + "\"", n);
        }
    }
    head(out, "vorn_text_request_duration_seconds", "histogram",
         "Time from a request's headers to its answer, by route (an add's includes its commit).");
    for (std::size_t r = 0; r < ROUTES; ++r) {
        histogram(out, "vorn_text_request_duration_seconds",
                  std::string("route=\"") + route_name(static_cast<Route>(r)) + "\"", latency_[r], LATENCY_BOUNDS);
    }
    head(out, "vorn_text_batch_documents", "histogram", "Documents of each batch the writer added and committed.");
    histogram(out, "vorn_text_batch_documents", "", batches_, BATCH_BOUNDS);
    head(out, "vorn_text_commit_duration_seconds", "histogram",
         "Time of each batch's add and commit, the merges it made included.");
    histogram(out, "vorn_text_commit_duration_seconds", "", commits_, COMMIT_BOUNDS);
    head(out, "vorn_text_merging_commit_duration_seconds", "histogram",
         "Time of the batches whose commit merged segments.");
    histogram(out, "vorn_text_merging_commit_duration_seconds", "", merging_commits_, COMMIT_BOUNDS);
    head(out, "vorn_text_queried_documents_total", "counter", "Documents queried.");
    sample(out, "vorn_text_queried_documents_total", "", queried_.load(std::memory_order_relaxed));
    head(out, "vorn_text_added_documents_total", "counter", "Documents added and committed.");
    sample(out, "vorn_text_added_documents_total", "", added_.load(std::memory_order_relaxed));
    head(out, "vorn_text_pending_documents", "gauge", "Documents and ids waiting for the writer or being written.");
    sample(out, "vorn_text_pending_documents", "", pending);
    head(out, "vorn_text_connections", "gauge", "Open client connections.");
    sample(out, "vorn_text_connections", "", connections_.load(std::memory_order_relaxed));
    head(out, "vorn_text_documents", "gauge", "Documents the index holds (that a query compares with).");
    sample(out, "vorn_text_documents", "", stats.documents);
    head(out, "vorn_text_removed_documents", "gauge", "Documents removed but still on disk until merged away.");
    sample(out, "vorn_text_removed_documents", "", stats.removed);
    head(out, "vorn_text_segments", "gauge", "Segments of the index.");
    sample(out, "vorn_text_segments", "", stats.segments);
    head(out, "vorn_text_index_bytes", "gauge", "Bytes of the manifest and the files it names.");
    sample(out, "vorn_text_index_bytes", "", stats.bytes);
    head(out, "vorn_text_index_generation", "gauge", "The index's generation, one more with each commit.");
    sample(out, "vorn_text_index_generation", "", stats.generation);
    return out;
}

namespace {

// The writer matches an add batch on the query threads' number of
// threads; a reader on one, the pool matching many requests at once. The
// segments are read through mappings: the readers live long, and each
// lookup would otherwise read a block of every table of every segment.
dedup::IndexOptions index_options(const Limits& limits, bool writer) {
    dedup::IndexOptions o;
    o.max_matches = limits.max_matches;
    o.map_files = true;
    o.threads = writer ? static_cast<unsigned>(std::max<std::size_t>(1, limits.query_threads)) : 1;
    return o;
}

}  // namespace

Service::Service(const std::string& dir, const Limits& limits)
    : dir_(dir),
      limits_(limits),
      options_(index_options(limits, false)),
      writer_index_(Index::open(dir, Index::Access::write, index_options(limits, true))) {
    stats_ = writer_index_.stats();
    generation_ = stats_.generation;
    corpus_.segment = stats_.settings.segment != 0;
    try {
        writer_ = std::thread([this] { write_loop(); });
        for (std::size_t t = 0; t < std::max<std::size_t>(1, limits.query_threads); ++t) {
            query_threads_.emplace_back([this] { query_loop(); });
        }
    } catch (...) {  // out of threads: those started are stopped
        stop();
        throw;
    }
}

Service::~Service() { stop(); }

void Service::stop() {
    {
        std::lock_guard l(queries_.mutex);
        queries_.stopping = true;
    }
    queries_.ready.notify_all();
    for (std::thread& t : query_threads_) t.join();
    {
        std::lock_guard l(writes_.mutex);
        writes_.stopping = true;
    }
    writes_.ready.notify_all();
    if (writer_.joinable()) writer_.join();
}

bool Service::reserve(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > limits_.memory - std::min(held, limits_.memory)) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

void Service::release(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

std::optional<Response> Service::documents(std::string_view body, std::vector<dedup::Record>& out) const {
    std::optional<Response> refusal;
    each_line(body, [&](std::string_view line, std::size_t number) {
        if (line.size() > limits_.max_document) {
            refusal = error_response(400,
                                     "body line " + std::to_string(number) + ": a document larger than " +
                                         dedup::byte_size(limits_.max_document),
                                     number);
            return false;
        }
        if (out.size() == limits_.max_documents) {
            refusal =
                error_response(413, "more than " + std::to_string(limits_.max_documents) + " documents in one request");
            return false;
        }
        dedup::Item item;
        item.kind = dedup::Item::Kind::json_document;
        item.name = "body";
        item.line = number;
        item.data = line;
        dedup::Result r = dedup::process(item, corpus_);
        if (r.record && r.record->id_kind == dedup::IdKind::line) {
            r = dedup::failure("body line " + std::to_string(number) + ": no \"id\" member");
        }
        if (!r.record) {
            refusal = error_response(400, r.error, number);
            return false;
        }
        out.push_back(std::move(*r.record));
        return true;
    });
    if (!refusal && out.empty()) refusal = error_response(400, "no documents in the body");
    return refusal;
}

std::optional<Response> Service::ids(std::string_view body, std::vector<std::string>& out) const {
    std::optional<Response> refusal;
    each_line(body, [&](std::string_view line, std::size_t number) {
        if (out.size() == limits_.max_documents) {
            refusal = error_response(413, "more than " + std::to_string(limits_.max_documents) + " ids in one request");
            return false;
        }
        std::string error;
        std::optional<dedup::json::Value> v = dedup::json::parse(line, error);
        if (!v) {
            refusal = error_response(400, "body line " + std::to_string(number) + ": invalid JSON: " + error, number);
        } else if (v->kind != dedup::json::Value::Kind::string) {
            refusal = error_response(400, "body line " + std::to_string(number) + ": not a JSON string", number);
        } else if (v->text.size() > dedup::MAX_ID_BYTES) {
            refusal = error_response(400,
                                     "body line " + std::to_string(number) + ": longer than any id (" +
                                         dedup::byte_size(dedup::MAX_ID_BYTES) + ")",
                                     number);
        } else {
            out.push_back(std::move(v->text));
        }
        return !refusal;
    });
    if (!refusal && out.empty()) refusal = error_response(400, "no ids in the body");
    return refusal;
}

std::unique_ptr<Service::Reader> Service::acquire() {
    const std::uint64_t latest = generation_.load();
    {
        std::lock_guard l(readers_mutex_);
        while (!readers_.empty()) {
            std::unique_ptr<Reader> r = std::move(readers_.back());
            readers_.pop_back();
            if (r->generation >= latest) return r;
        }
    }
    // The writer holds the lock and has committed `latest`: the manifest
    // on disk is that state or a later one.
    Index index = Index::open(dir_, Index::Access::read, options_);
    const std::uint64_t generation = index.stats().generation;
    return std::make_unique<Reader>(Reader{std::move(index), generation});
}

void Service::give_back(std::unique_ptr<Reader> r) {
    if (r->generation < generation_.load()) return;
    std::lock_guard l(readers_mutex_);
    if (readers_.size() < KEPT_READERS) readers_.push_back(std::move(r));
}

void Service::query(std::string_view body, const Done& done) { enqueue_documents(queries_, body, done); }

void Service::add(std::string_view body, const Done& done, bool replace) {
    enqueue_documents(writes_, body, done, replace);
}

void Service::enqueue_documents(Queue& q, std::string_view body, const Done& done, bool replace) {
    Job job;
    if (auto refusal = documents(body, job.records)) return done(std::move(*refusal));
    job.done = done;
    job.replace = replace;
    enqueue(q, std::move(job));
}

void Service::query_loop() {
    std::unique_lock l(queries_.mutex);
    for (;;) {
        queries_.ready.wait(l, [&] { return queries_.stopping || !queries_.jobs.empty(); });
        if (queries_.jobs.empty()) return;
        // Whole requests, up to a group's documents.
        std::vector<Job> group;
        std::size_t n = 0;
        while (!queries_.jobs.empty() && (group.empty() || n + queries_.jobs.front().records.size() <= QUERY_GROUP)) {
            n += queries_.jobs.front().records.size();
            group.push_back(std::move(queries_.jobs.front()));
            queries_.jobs.pop_front();
        }
        l.unlock();
        run_queries(group);
        l.lock();
        queries_.pending -= n;
    }
}

void Service::run_queries(std::vector<Job>& jobs) {
    // The group's documents go by their places (as ids), so that a match
    // with an earlier one of the group says whose it is: its own request's,
    // named by its id, or another's, which that request alone would not
    // have seen and which is left out.
    std::vector<std::string> places;
    std::vector<dedup::IndexDocument> docs;
    std::vector<std::size_t> owner, first;  // each document's job; each job's first document
    for (const Job& job : jobs) {
        first.push_back(places.size());
        places.resize(places.size() + job.records.size());
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        for (std::size_t k = 0; k < jobs[j].records.size(); ++k) {
            const dedup::Record& r = jobs[j].records[k];
            const std::size_t at = first[j] + k;
            places[at] = std::to_string(at);
            docs.push_back({places[at], &r.lanes, r.shingles > 0});
            owner.push_back(j);
        }
    }
    std::vector<IndexOutcome> outcomes;
    std::unique_ptr<Reader> reader;
    std::optional<Response> failed;
    auto query = [&](std::span<const dedup::IndexDocument> these) {
        std::vector<IndexOutcome> out = reader->index.query(these);
        reader->index.discard();
        return out;
    };
    try {
        reader = acquire();
        outcomes = query(docs);
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            const std::size_t end = first[j] + jobs[j].records.size();
            // Another request's documents could have changed this one's
            // answer beyond leaving their matches out: as a later copy of
            // one of them, a document is compared with nothing else; and
            // theirs may have taken the places of listed matches. Such a
            // request is matched again alone.
            bool alone = false;
            for (std::size_t i = first[j]; i < end && !alone; ++i) {
                alone = j > 0 && outcomes[i].unlisted != 0;
                for (const dedup::IndexMatch& m : outcomes[i].matches) {
                    if (!m.stored && owner[std::stoul(m.id)] != j && m.agree == dedup::LANES) alone = true;
                }
            }
            if (alone) {
                std::vector<dedup::IndexDocument> own;
                for (const dedup::Record& r : jobs[j].records) own.push_back({r.id, &r.lanes, r.shingles > 0});
                std::vector<IndexOutcome> again = query(own);
                std::move(again.begin(), again.end(), outcomes.begin() + static_cast<std::ptrdiff_t>(first[j]));
                continue;
            }
            for (std::size_t i = first[j]; i < end; ++i) {
                std::vector<dedup::IndexMatch>& matches = outcomes[i].matches;
                std::erase_if(matches,
                              [&](const dedup::IndexMatch& m) { return !m.stored && owner[std::stoul(m.id)] != j; });
                for (dedup::IndexMatch& m : matches) {
                    if (!m.stored) m.id = jobs[j].records[std::stoul(m.id) - first[j]].id;
                }
            }
        }
        give_back(std::move(reader));
    } catch (const dedup::Error& e) {
        failed = error_response(500, e.what());
    } catch (const std::bad_alloc&) {
        failed = error_response(503, "out of memory while querying");
    } catch (const std::exception& e) {
        failed = error_response(500, e.what());
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (failed) {
            jobs[j].done(Response(*failed));
            continue;
        }
        std::string out;
        for (std::size_t k = 0; k < jobs[j].records.size(); ++k) {
            out += report_line(jobs[j].records[k].id, outcomes[first[j] + k]);
        }
        jobs[j].done(records(std::move(out)));
    }
    if (!failed) metrics_.queried(docs.size());
}

void Service::enqueue(Queue& q, Job&& job) {
    const std::size_t count = job.records.size() + job.ids.size();
    std::optional<Response> refusal;
    {
        std::lock_guard l(q.mutex);
        if (q.pending + count > limits_.max_pending) {
            refusal =
                error_response(503, "overloaded: " + std::to_string(q.pending) + " documents wait; try again later");
        } else {
            q.pending += count;
            q.jobs.push_back(std::move(job));
        }
    }
    if (refusal) {
        job.done(std::move(*refusal));
        return;
    }
    q.ready.notify_one();
}

void Service::remove(std::string_view body, const Done& done) {
    Job job;
    if (auto refusal = ids(body, job.ids)) return done(std::move(*refusal));
    job.removal = true;
    job.done = done;
    enqueue(writes_, std::move(job));
}

void Service::write_loop() {
    std::unique_lock l(writes_.mutex);
    for (;;) {
        writes_.ready.wait(l, [&] { return writes_.stopping || !writes_.jobs.empty(); });
        if (writes_.jobs.empty()) return;  // stopping, and nothing left
        if (writes_.jobs.front().removal) {
            Job job = std::move(writes_.jobs.front());
            writes_.jobs.pop_front();
            l.unlock();
            commit_removal(job);
            l.lock();
            continue;
        }
        // The adds queued next, whole requests, up to a batch.
        auto batch_size = [&](std::size_t& jobs) {
            std::size_t n = 0;
            for (jobs = 0; jobs < writes_.jobs.size() && !writes_.jobs[jobs].removal; ++jobs) {
                if (jobs > 0 && n + writes_.jobs[jobs].records.size() > limits_.batch_documents) break;
                n += writes_.jobs[jobs].records.size();
            }
            return n;
        };
        std::size_t jobs = 0;
        const Clock::time_point until = Clock::now() + limits_.batch_delay;
        while (!writes_.stopping && batch_size(jobs) < limits_.batch_documents && jobs == writes_.jobs.size() &&
               writes_.ready.wait_until(l, until) != std::cv_status::timeout) {
        }
        batch_size(jobs);
        std::vector<Job> batch;
        for (std::size_t j = 0; j < jobs; ++j) {
            batch.push_back(std::move(writes_.jobs.front()));
            writes_.jobs.pop_front();
        }
        l.unlock();
        commit_adds(batch);
        l.lock();
    }
}

void Service::published(std::uint64_t before_segments, double seconds, std::size_t documents) {
    dedup::IndexStats st = writer_index_.stats();
    const bool merged = documents > 0 && st.segments <= before_segments;
    {
        std::lock_guard l(stats_mutex_);
        stats_ = st;
    }
    generation_ = st.generation;
    // Idle readers of the old state would keep the files a merge deleted,
    // and their room on disk, until the next queries came.
    std::vector<std::unique_ptr<Reader>> stale;
    {
        std::lock_guard l(readers_mutex_);
        stale.swap(readers_);
    }
    if (documents > 0) metrics_.batch(documents, seconds, merged);
}

void Service::commit_adds(std::vector<Job>& jobs) {
    const Clock::time_point start = Clock::now();
    std::vector<dedup::IndexDocument> docs;
    std::vector<std::size_t> owner;  // the job of each document
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        for (const dedup::Record& r : jobs[j].records) {
            docs.push_back({r.id, &r.lanes, r.shingles > 0, jobs[j].replace});
            owner.push_back(j);
        }
    }
    std::vector<IndexOutcome> outcomes(docs.size());
    // The job of each document the batch adds, by id: another request's
    // documents of the batch are stored by the time anyone is answered.
    std::unordered_map<std::string_view, std::size_t> added_by;
    std::size_t added = 0;
    std::optional<Response> failed;
    const std::uint64_t before_segments = writer_index_.stats().segments;
    try {
        writer_index_.add(docs, [&](std::size_t i, IndexOutcome&& o) {
            if (o.status == IndexOutcome::Status::compared || o.status == IndexOutcome::Status::without_words) {
                added_by.emplace(docs[i].id, owner[i]);
                ++added;
            }
            outcomes[i] = std::move(o);
        });
        writer_index_.commit();
    } catch (const dedup::Error& e) {
        failed = error_response(500, std::string(e.what()) + "; nothing added");
    } catch (const std::bad_alloc&) {
        failed = error_response(503, "out of memory while adding; nothing added");
    } catch (const std::exception& e) {  // threads, say: the batch fails, not the server
        failed = error_response(500, std::string(e.what()) + "; nothing added");
    }
    if (!failed) {
        published(before_segments, seconds_since(start), docs.size());
        metrics_.added(added);
    }
    std::size_t i = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        Job& job = jobs[j];
        if (failed) {
            i += job.records.size();
            job.done(Response(*failed));
            continue;
        }
        std::string out;
        for (const dedup::Record& r : job.records) {
            IndexOutcome& o = outcomes[i++];
            if (o.status == IndexOutcome::Status::id_stored || o.status == IndexOutcome::Status::id_repeated) {
                const auto first = added_by.find(r.id);
                const bool here =
                    o.status == IndexOutcome::Status::id_repeated && first != added_by.end() && first->second == j;
                out += "{\"id\":" + dedup::json::quote(r.id) +
                       ",\"error\":" + (here ? "\"id seen before in this request\"" : "\"id already in the index\"") +
                       "}\n";
                continue;
            }
            for (dedup::IndexMatch& m : o.matches) {
                const auto by = added_by.find(m.id);
                if (!m.stored && (by == added_by.end() || by->second != j)) m.stored = true;
            }
            out += report_line(r.id, o);
        }
        job.done(records(std::move(out)));
    }
    std::lock_guard l(writes_.mutex);
    writes_.pending -= docs.size();
}

void Service::commit_removal(Job& job) {
    const Clock::time_point start = Clock::now();
    Response answer;
    try {
        const std::uint64_t before = writer_index_.stats().documents;
        const std::uint64_t segments = writer_index_.stats().segments;
        writer_index_.remove(job.ids);
        published(segments, seconds_since(start), 0);
        const std::uint64_t after = writer_index_.stats().documents;
        answer.body =
            "{\"removed\":" + std::to_string(before - after) + ",\"documents\":" + std::to_string(after) + "}\n";
    } catch (const dedup::UnknownIds& e) {
        answer = error_response(404, std::string(e.what()) + "; nothing removed");
        std::string ids = ",\"ids\":[";
        for (std::size_t i = 0; i < e.ids().size(); ++i) ids += (i == 0 ? "" : ",") + dedup::json::quote(e.ids()[i]);
        answer.body.insert(answer.body.size() - 2, ids + "]");
    } catch (const dedup::Error& e) {
        answer = error_response(500, std::string(e.what()) + "; nothing removed");
    } catch (const std::bad_alloc&) {
        answer = error_response(503, "out of memory while removing; nothing removed");
    } catch (const std::exception& e) {
        answer = error_response(500, std::string(e.what()) + "; nothing removed");
    }
    job.done(std::move(answer));
    std::lock_guard l(writes_.mutex);
    writes_.pending -= job.ids.size();
}

Response Service::stats() const {
    std::lock_guard l(stats_mutex_);
    Response r;
    r.body = stats_json(stats_);
    return r;
}

Response Service::health() const {
    Response r;
    r.body = "{\"status\":\"ok\"}\n";
    return r;
}

Response Service::metrics_text() const {
    dedup::IndexStats st;
    {
        std::lock_guard l(stats_mutex_);
        st = stats_;
    }
    std::size_t pending = 0;
    {
        std::lock_guard l(writes_.mutex);
        pending = writes_.pending;
    }
    Response r;
    r.body = metrics_.render(st, pending);
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    return r;
}

}  // namespace vorn::tools::serve
