// vorn-text serve's requests, apart from HTTP: an index directory served to
// many clients at once. Queries go to a pool of query threads, each taking
// the requests queued meanwhile (a few documents' worth) and matching them
// together against a read-only Index of the latest committed state (a pool
// of them, reopened after each commit), since a lookup of several documents
// costs the index far less per document than one of a single document;
// each request still gets the answer it would get alone. Adds and removals
// go to one writer thread that owns the write Index and groups the adds
// queued meanwhile into one batch and one commit (group commit), answering
// each request once its batch is durable. serve.cpp puts this behind the
// HTTP library.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/index/index.h"

namespace vorn::tools::serve {

// What the server accepts and holds at most; each a documented option of
// vorn-text serve.
struct Limits {
    std::size_t max_body = std::size_t{16} << 20;     // bytes of one request's body
    std::size_t max_documents = 1000;                 // documents (or ids) of one request
    std::size_t max_document = std::size_t{1} << 20;  // bytes of one document's line
    std::size_t memory = std::size_t{512} << 20;      // request bodies held at once
    std::size_t max_pending = 100000;                 // documents and ids waiting for the writer
    std::size_t batch_documents = 8192;               // documents the writer adds in one batch at most
    std::chrono::microseconds batch_delay{500};       // the writer's wait for more adds after the first
    std::size_t query_threads = 1;                    // threads matching queries, and an add batch
    std::size_t max_matches = 100;                    // listed per document
};

enum class Route { query, add, remove, stats, health, metrics, other };
inline constexpr std::size_t ROUTES = 7;
const char* route_name(Route r);

// An answer: its status, body (JSON, or JSON Lines for the documents'
// records) and what the HTTP layer adds.
struct Response {
    int status = 200;
    std::string body;
    const char* content_type = "application/json";
    const char* allow = nullptr;  // 405: the methods the route takes
    bool challenge = false;       // 401: ask for the bearer token
    bool close = false;           // the connection ends after this answer
};

// {"error": message, "line": N (when not 0)} with `status`.
Response error_response(int status, const std::string& message, std::size_t line = 0);

// The route of a method and path, or the 404 or 405 answer.
Route route_of(std::string_view method, std::string_view path, std::optional<Response>& refusal);

// Counters for /metrics, updated from every thread.
class Metrics {
public:
    static constexpr std::array<int, 10> STATUSES = {200, 400, 401, 404, 405, 408, 413, 500, 503, 0};
    static constexpr std::array<double, 14> LATENCY_BOUNDS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};
    static constexpr std::array<double, 14> BATCH_BOUNDS = {1,   2,   4,   8,    16,   32,   64,
                                                            128, 256, 512, 1024, 2048, 4096, 8192};
    static constexpr std::array<double, 12> COMMIT_BOUNDS = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                             0.1,   0.25,   0.5,   1,    2.5,   10};

    // A histogram whose counters any thread may add to.
    template <std::size_t N>
    struct Histogram {
        std::array<std::atomic<std::uint64_t>, N + 1> counts{};  // the last: above every bound
        std::atomic<std::uint64_t> sum_micro{0};                 // the sum, in millionths
        void observe(const std::array<double, N>& bounds, double v);
    };

    void request(Route r, int status, double seconds);
    void batch(std::size_t documents, double seconds, bool merged);
    void connections(int change) { connections_ += change; }
    void queried(std::size_t n) { queried_ += n; }
    void added(std::size_t n) { added_ += n; }

    // The exposition (text format 0.0.4), with the index's `stats` and the
    // documents waiting for the writer.
    std::string render(const vorn::dedup::IndexStats& stats, std::size_t pending) const;

private:
    std::array<std::array<std::atomic<std::uint64_t>, STATUSES.size()>, ROUTES> requests_{};
    std::array<Histogram<LATENCY_BOUNDS.size()>, ROUTES> latency_{};
    Histogram<BATCH_BOUNDS.size()> batches_;
    Histogram<COMMIT_BOUNDS.size()> commits_, merging_commits_;
    std::atomic<std::int64_t> connections_{0};
    std::atomic<std::uint64_t> queried_{0}, added_{0};
};

class Service {
public:
    using Done = std::function<void(Response&&)>;

    // Serves the index in `dir`, holding its one-writer lock (IndexError
    // busy when another process writes to it) until destroyed.
    Service(const std::string& dir, const Limits& limits);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    // Commits what is queued, then stops the writer.
    ~Service();

    const Limits& limits() const { return limits_; }
    Metrics& metrics() { return metrics_; }

    // The body bytes a request may hold from now on: false (nothing taken)
    // when the memory for bodies is spent; release() gives them back.
    bool reserve(std::size_t bytes);
    void release(std::size_t bytes);

    // The documents of a JSON Lines body matched against the index as of
    // its latest commit, adding nothing: `done` receives the answer, on a
    // query thread, or at once on this thread when the body is refused.
    void query(std::string_view body, const Done& done);
    // The documents added: `done` receives the answer, on the writer's
    // thread once their batch is committed, or at once on this thread when
    // the body is refused. With `replace`, a document whose id is stored
    // replaces the stored one in the same commit.
    void add(std::string_view body, const Done& done, bool replace = false);
    // Ids (JSON strings, one a line) removed in one step, through the writer.
    void remove(std::string_view body, const Done& done);
    Response stats() const;
    Response health() const;
    Response metrics_text() const;

private:
    struct Reader {
        vorn::dedup::Index index;
        std::uint64_t generation;
    };
    struct Job {
        std::vector<vorn::dedup::Record> records;  // an add or a query
        std::vector<std::string> ids;              // a removal
        bool removal = false;
        bool replace = false;  // an add whose documents replace stored ones of the same ids
        Done done;
    };
    // Jobs waiting for a thread, and the documents and ids they hold.
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Job> jobs;
        std::size_t pending = 0;  // queued, or being dealt with
        bool stopping = false;
    };

    // The documents of a body, or the answer that refuses it.
    std::optional<Response> documents(std::string_view body, std::vector<vorn::dedup::Record>& out) const;
    std::optional<Response> ids(std::string_view body, std::vector<std::string>& out) const;
    // Queues a job, or answers 503 when too much waits.
    void enqueue(Queue& q, Job&& job);
    // The documents of a body queued as one job, or the body refused.
    void enqueue_documents(Queue& q, std::string_view body, const Done& done, bool replace = false);
    // The query threads, then the writer, once their queues are empty.
    void stop();
    void query_loop();
    // Jobs matched together; each answer as that job alone would have it.
    void run_queries(std::vector<Job>& jobs);
    std::unique_ptr<Reader> acquire();
    void give_back(std::unique_ptr<Reader> r);
    void write_loop();
    void commit_adds(std::vector<Job>& jobs);
    void commit_removal(Job& job);
    void published(std::uint64_t before_segments, double seconds, std::size_t documents);

    std::string dir_;
    Limits limits_;
    vorn::dedup::IndexOptions options_;  // the readers'
    // How the bodies' documents are read and fingerprinted: as the index's
    // texts are (segmented when it was created with --segment).
    vorn::dedup::Corpus corpus_;
    Metrics metrics_;
    std::atomic<std::size_t> held_{0};  // body bytes reserved

    vorn::dedup::Index writer_index_;
    mutable std::mutex stats_mutex_;
    vorn::dedup::IndexStats stats_;  // as of the latest commit
    std::atomic<std::uint64_t> generation_{0};

    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<Reader>> readers_;  // idle, of the latest generation

    mutable Queue writes_, queries_;
    std::thread writer_;
    std::vector<std::thread> query_threads_;
};

}  // namespace vorn::tools::serve
