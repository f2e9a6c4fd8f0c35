// signatures(): the lanes and counts of many texts, computed on several
// threads with the GIL released.
//
// The calling thread holds the GIL only to take texts from the input, a chunk
// at a time: it borrows each text's memory (str and bytes read in place,
// other buffers copied) and hands the chunk to the workers, then takes the
// next one while they fingerprint it. A few chunks are in flight at once and
// the workers go from one to the next without waiting for each other, so
// none waits for the GIL or for a slow block of another. Each text's row is
// written in place into the arrays returned. While it waits for a chunk to
// finish, every few milliseconds, the caller lets Python handle signals, so
// Ctrl-C stops a long batch at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "arrow.h"
#include "bindings.h"
#include "gil.h"
#include "vorn/dedup/io/threads.h"
#include "texts.h"
#include "vorn_text.hpp"

namespace vorn::python {

namespace {

using vorn::text::signature_lanes;

// A chunk ends at whichever limit it reaches first; it bounds the texts held
// (and buffers copied) at once and the work between two looks at the input.
constexpr std::size_t chunk_texts = 16384;
constexpr std::size_t chunk_bytes = std::size_t{4} << 20;
// An Arrow column's texts cost next to nothing to take and hold (views into
// its arrays), so its chunks hold more of them: fewer pauses between chunks.
constexpr std::size_t arrow_chunk_texts = 65536;
// Chunks handed to the workers at once: while the caller takes one, the
// workers have the others, and a worker slow on its last block of one holds
// up no other.
constexpr std::size_t IN_FLIGHT = 8;
// Workers take about this much text at a time, so that short texts cost one
// atomic step per block rather than per text.
constexpr std::size_t block_bytes = std::size_t{64} << 10;
constexpr std::size_t block_texts_max = 64;
// A few small texts are done on the calling thread: starting threads would
// cost more than they save, and they take a millisecond or so.
constexpr std::size_t inline_texts = 16;
constexpr std::size_t inline_bytes = std::size_t{64} << 10;
// How often a waiting caller lets Python run its signal handlers.
constexpr auto signal_poll = std::chrono::milliseconds(20);

struct Chunk {
    Holder holder;
    std::vector<Text> texts;
    std::size_t first = 0;  // input index of texts[0]
    std::size_t bytes = 0;

    void reset(std::size_t first_index) {
        holder.clear();
        texts.clear();
        first = first_index;
        bytes = 0;
    }
};

// The input: a snapshot of a list (which other threads may change meanwhile),
// a tuple, an Arrow column (read in place, its nulls skipped), or any other
// iterable, read as an iterator of unknown length.
class Source {
public:
    explicit Source(py::handle texts) {
        PyObject* p = texts.ptr();
        if (PyList_Check(p)) {
            seq_ = py::reinterpret_steal<py::object>(PyList_GetSlice(p, 0, PY_SSIZE_T_MAX));
            if (!seq_) throw py::error_already_set();
        } else if (PyTuple_Check(p)) {
            seq_ = py::reinterpret_borrow<py::object>(texts);
        } else if (std::optional<ArrowColumn> column = ArrowColumn::open(texts, "texts", ArrowWant::texts)) {
            arrow_.emplace(std::move(*column));
            size_ = arrow_->known_size().value_or(0);
        } else {
            PyObject* it = PyObject_GetIter(p);
            if (it == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
                throw py::type_error("signatures() takes an iterable of texts, not " + type_name(texts));
            }
            iter_ = py::reinterpret_steal<py::object>(it);
        }
        if (seq_) {
            size_ = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq_.ptr()));
            done_ = size_ == 0;
        }
    }

    bool sized() const noexcept { return seq_ || (arrow_ && arrow_->known_size()); }
    std::size_t size() const noexcept { return size_; }
    bool exhausted() const noexcept { return arrow_ ? arrow_->exhausted() : done_; }
    std::size_t taken() const noexcept { return arrow_ ? arrow_->taken() : taken_; }
    // The indices of the nulls of an Arrow column, in order.
    const std::vector<std::size_t>& nulls() const noexcept { return nulls_; }

    // Fills `chunk` with the next texts; false when there are none.
    bool next(Chunk& chunk) {
        chunk.reset(taken());
        if (arrow_)
            return arrow_->take(chunk.texts, chunk.bytes, chunk.holder, nulls_, arrow_chunk_texts, chunk_bytes) > 0;
        while (!done_ && chunk.texts.size() < chunk_texts && chunk.bytes < chunk_bytes) {
            py::object owned;
            py::handle item;
            if (seq_) {
                item = PySequence_Fast_GET_ITEM(seq_.ptr(), static_cast<Py_ssize_t>(taken_));
            } else {
                PyObject* p = PyIter_Next(iter_.ptr());
                if (p == nullptr) {
                    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
                    done_ = true;
                    break;
                }
                owned = py::reinterpret_steal<py::object>(p);
                item = owned;
            }
            std::optional<Text> t = text_of(item, chunk.holder, bool(seq_));
            if (!t) {
                throw py::type_error("texts[" + std::to_string(taken_) + "] is " + type_name(item) +
                                     ", not a str or a bytes-like object");
            }
            chunk.texts.push_back(*t);
            chunk.bytes += work_of(*t);
            ++taken_;
            if (seq_ && taken_ == size_) done_ = true;
        }
        return !chunk.texts.empty();
    }

private:
    py::object seq_;
    py::object iter_;
    std::optional<ArrowTexts> arrow_;
    std::vector<std::size_t> nulls_;
    std::size_t size_ = 0;
    std::size_t taken_ = 0;
    bool done_ = false;
};

// The result's three columns in C heap buffers, handed to numpy at the end.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() {
        std::free(lanes_);
        std::free(words_);
        std::free(shingles_);
        std::free(lengths_);
    }

    // Room for `rows` rows: exactly, or at least twice the present room for
    // input of unknown length (realloc moves large blocks without copying).
    bool fits(std::size_t rows) const noexcept { return rows <= capacity_; }
    void reserve(std::size_t rows, bool exact) {
        if (rows <= capacity_) return;
        std::size_t cap = exact ? rows : std::max(rows, 2 * capacity_);
        grow(lanes_, cap, signature_lanes);
        grow(words_, cap, 1);
        grow(shingles_, cap, 1);
        grow(lengths_, cap, 1);
        capacity_ = cap;
    }

    std::uint64_t* lanes() const noexcept { return lanes_; }
    std::uint32_t* words() const noexcept { return words_; }
    std::uint32_t* shingles() const noexcept { return shingles_; }
    std::uint64_t* lengths() const noexcept { return lengths_; }

    // (signatures, words, shingles, canonical lengths) as numpy arrays that
    // own the buffers.
    py::tuple release(std::size_t rows) {
        if (rows < capacity_) {
            // Shrinking cannot fail in practice; where it does, the larger buffers serve.
            shrink(lanes_, rows * signature_lanes);
            shrink(words_, rows);
            shrink(shingles_, rows);
            shrink(lengths_, rows);
        }
        auto r = static_cast<py::ssize_t>(rows);
        auto lanes = wrap(lanes_, {r, static_cast<py::ssize_t>(signature_lanes)});
        auto words = wrap(words_, {r});
        auto shingles = wrap(shingles_, {r});
        auto lengths = wrap(lengths_, {r});
        return py::make_tuple(lanes, words, shingles, lengths);
    }

private:
    template <class T>
    static void grow(T*& p, std::size_t rows, std::size_t per_row) {
        if (rows > SIZE_MAX / sizeof(T) / per_row) throw std::bad_alloc();
        const std::size_t size = rows * per_row * sizeof(T);
        void* q = std::realloc(p, size);
        if (q == nullptr) throw std::bad_alloc();
        p = static_cast<T*>(q);
        advise_huge_pages(q, size);
    }
    template <class T>
    static void shrink(T*& p, std::size_t count) {
        if (count == 0) return;
        if (void* q = std::realloc(p, count * sizeof(T))) p = static_cast<T*>(q);
    }
    template <class T>
    static py::array_t<T> wrap(T*& p, std::vector<py::ssize_t> shape) {
        if (p == nullptr) return py::array_t<T>(shape);
        py::capsule owner(p, [](void* q) { std::free(q); });
        T* data = p;
        p = nullptr;
        return py::array_t<T>(std::move(shape), data, owner);
    }

    std::uint64_t* lanes_ = nullptr;
    std::uint32_t* words_ = nullptr;
    std::uint32_t* shingles_ = nullptr;
    std::uint64_t* lengths_ = nullptr;  // each canonical text's bytes, for the keep= rules that rank by it
    std::size_t capacity_ = 0;
};

// One chunk in flight: its texts, where their rows go and how far the
// workers are. The first text that cannot be fingerprinted (in input order)
// is recorded; blocks taken after it are skipped, those before it finish,
// so that every earlier text has been tried. Blocks are taken in input
// order, chunk after chunk, so the same holds across the chunks in flight.
struct Job {
    Chunk chunk;
    std::size_t seq = 0;  // chunks of this call before it
    std::size_t block = 1;
    std::uint64_t* lanes = nullptr;  // rows of chunk.texts[0]
    std::uint32_t* words = nullptr;
    std::uint32_t* shingles = nullptr;
    std::uint64_t* lengths = nullptr;
    bool segment = false;              // each text segmented first (vorntext.signatures(segment=True))
    std::atomic<std::size_t> next{0};  // the first text no worker has taken
    std::atomic<bool> failed{false};
    // Under Workers' mutex: the workers inside the job. Once its blocks have
    // all been taken and the last of them has left, it is finished (set
    // under the mutex, read by the caller at any time).
    std::size_t users = 0;
    std::atomic<bool> finished{false};

    std::mutex mutex;
    std::size_t fault_at = SIZE_MAX;
    Fault fault;
    std::exception_ptr error;

    std::size_t count() const noexcept { return chunk.texts.size(); }
    std::size_t blocks() const noexcept { return (count() + block - 1) / block; }

    // Before the job is handed to the workers.
    void assign(const Output& out, std::size_t threads, std::size_t sequence) {
        const std::size_t n = count();
        std::size_t per_block = chunk.bytes == 0 ? block_texts_max : block_bytes * n / chunk.bytes;
        std::size_t balanced = n / (4 * threads);  // enough blocks to keep every thread busy
        block = std::clamp<std::size_t>(std::min(per_block, balanced), 1, block_texts_max);
        seq = sequence;
        lanes = out.lanes() + chunk.first * signature_lanes;
        words = out.words() + chunk.first;
        shingles = out.shingles() + chunk.first;
        lengths = out.lengths() + chunk.first;
        next.store(0, std::memory_order_relaxed);
        failed.store(false, std::memory_order_relaxed);
        users = 0;
        finished.store(false, std::memory_order_relaxed);
        fault_at = SIZE_MAX;
        error = nullptr;
    }

    void record(std::size_t i, const Fault& f, std::exception_ptr e) {
        std::lock_guard lock(mutex);
        if (i < fault_at) {
            fault_at = i;
            fault = f;
            error = std::move(e);
        }
        failed.store(true, std::memory_order_relaxed);
    }

    // Once finished.
    bool has_failed() const noexcept { return error != nullptr || fault_at != SIZE_MAX; }
    // With the GIL, once finished: raises what the first failed text gave.
    void raise() const {
        if (error) std::rethrow_exception(error);
        if (fault_at != SIZE_MAX) {
            throw py::value_error("texts[" + std::to_string(chunk.first + fault_at) + "] " + describe(fault));
        }
    }
};

// Without the GIL: fingerprints texts [begin, end) of `job` into their rows;
// false once one failed.
bool fingerprint_block(Job& job, std::size_t begin, std::size_t end, const std::atomic<bool>& cancel,
                       std::string& scratch) {
    for (std::size_t i = begin; i < end && !cancel.load(std::memory_order_relaxed); ++i) {
        try {
            Stream s;
            if (Fault f = fingerprint_text(job.chunk.texts[i], scratch, s, job.segment)) {
                job.record(i, f, nullptr);
                return false;
            }
            read_stream(s, job.lanes + i * signature_lanes, job.words[i], job.shingles[i], job.lengths[i]);
        } catch (...) {
            job.record(i, {}, std::current_exception());
            return false;
        }
    }
    return true;
}

// Threads that fingerprint the chunks handed to them, in order, for the
// length of a call. A worker takes blocks of the oldest chunk with blocks
// left and goes on to the next chunk as soon as it has none, so no worker
// waits for the others between chunks; the caller meanwhile takes the next
// chunk from the input.
class Workers {
public:
    explicit Workers(std::size_t n) {
        threads_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            try {
                threads_.emplace_back([this] { loop(); });
            } catch (const std::system_error&) {
                if (threads_.empty()) throw;
                break;  // the threads that did start do the work
            }
        }
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Stops the workers after the text each is on; they need no GIL to finish.
    ~Workers() {
        cancel_.store(true);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& t : threads_) t.join();
    }

    void submit(Job& job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&job);
        }
        work_.notify_all();
    }
    // True once one of the jobs (all of them, with `all`) is finished: no
    // text of it is being read or written.
    bool wait_for(const std::vector<Job*>& jobs, bool all, std::chrono::milliseconds timeout) {
        auto finished = [](const Job* job) { return job->finished.load(std::memory_order_acquire); };
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [&] {
            return all ? std::all_of(jobs.begin(), jobs.end(), finished)
                       : std::any_of(jobs.begin(), jobs.end(), finished);
        });
    }

private:
    void loop() {
        std::string scratch;
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Job* job = queue_.front();
            ++job->users;
            lock.unlock();
            run(*job, scratch);
            lock.lock();
            // Its blocks are all taken: the next worker starts on the next chunk.
            if (!queue_.empty() && queue_.front() == job) queue_.pop_front();
            if (--job->users == 0) {
                job->finished.store(true, std::memory_order_release);
                done_.notify_all();
            }
        }
    }

    // Takes and fingerprints blocks of the job until none is left. Those of
    // a job after one that failed, or after the first failed block of its
    // own, are taken and skipped.
    void run(Job& job, std::string& scratch) {
        for (;;) {
            std::size_t begin = job.next.fetch_add(job.block, std::memory_order_relaxed);
            if (begin >= job.count()) return;
            if (job.failed.load(std::memory_order_relaxed) || cancel_.load(std::memory_order_relaxed) ||
                job.seq > failed_seq_.load(std::memory_order_relaxed))
                continue;
            if (!fingerprint_block(job, begin, std::min(begin + job.block, job.count()), cancel_, scratch)) {
                std::size_t seen = failed_seq_.load(std::memory_order_relaxed);
                while (job.seq < seen && !failed_seq_.compare_exchange_weak(seen, job.seq)) {
                }
            }
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Job*> queue_;  // jobs whose blocks may not all be taken, oldest first
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::atomic<std::size_t> failed_seq_{SIZE_MAX};  // the first job that failed
};

// Waits, the GIL released, for one of the jobs (all, with `all`) to
// finish, letting Python run its signal handlers between waits; what they
// raise (KeyboardInterrupt) is raised at once, and the workers stop as they
// are destroyed.
void wait(Workers& workers, const std::vector<Job*>& jobs, bool all) {
    for (;;) {
        bool done;
        {
            py::gil_scoped_release nogil;
            done = workers.wait_for(jobs, all, signal_poll);
        }
        if (done) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// None: the engine's default, one per CPU this process may use; else any
// integer (numpy's too) from 1 on, at most the engine's most (more only
// cost memory).
std::size_t thread_count(py::handle threads) {
    if (threads.is_none()) return vorn::dedup::default_thread_count();
    const std::size_t most = vorn::dedup::max_thread_count();
    if (PyBool_Check(threads.ptr()) || !PyIndex_Check(threads.ptr())) {
        throw py::type_error("threads must be an int or None, not " + type_name(threads));
    }
    auto n = py::reinterpret_steal<py::object>(PyNumber_Index(threads.ptr()));
    if (!n) throw py::error_already_set();
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && value < 1)) {
        throw py::value_error("threads must be at least 1, not " + std::string(py::str(n)));
    }
    return overflow > 0 ? most : std::min(static_cast<std::size_t>(value), most);
}

// (signatures, words, shingles, canonical lengths), and with `skipped` the
// indices of the nulls an Arrow column held, whose rows are those of no text.
py::tuple signatures(py::handle texts, py::handle threads, bool skipped, bool segment) {
    PyObject* p = texts.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p)) {
        throw py::type_error("signatures() takes an iterable of texts, not one " + type_name(texts) +
                             "; fingerprint() takes one text");
    }
    std::size_t wanted = thread_count(threads);
    Source source(texts);
    // Destroyed in reverse order: the workers stop before what they read and write goes.
    Output output;
    std::array<Job, IN_FLIGHT> jobs;
    for (Job& j : jobs) j.segment = segment;
    std::vector<Job*> in_flight;  // handed to the workers
    std::vector<Job*> idle;

    auto result = [&](std::size_t rows) {
        py::tuple columns = output.release(rows);
        if (!skipped) return columns;
        const std::vector<std::size_t>& nulls = source.nulls();
        py::array_t<std::int64_t> at(static_cast<py::ssize_t>(nulls.size()));
        std::copy(nulls.begin(), nulls.end(), at.mutable_data());
        return py::make_tuple(columns[0], columns[1], columns[2], columns[3], at);
    };

    // Takes the next chunk. What taking a text raises (a text of the wrong
    // type, an iterator's own error) is raised once the texts before it are
    // done, since what they give comes first.
    std::exception_ptr intake_error;
    auto take = [&](Job& job) {
        try {
            return source.next(job.chunk);
        } catch (...) {
            intake_error = std::current_exception();
            return !job.chunk.texts.empty();
        }
    };
    auto ended = [&] { return intake_error || source.exhausted(); };

    Job& first = jobs[0];
    if (!take(first)) {
        if (intake_error) std::rethrow_exception(intake_error);
        return result(0);
    }
    output.reserve(source.sized() ? source.size() : first.count(), source.sized());
    first.assign(output, wanted, 0);
    if (ended() && first.count() <= inline_texts && first.chunk.bytes <= inline_bytes) {
        {
            ReleaseGil nogil(worth_releasing(first.chunk.bytes * FINGERPRINT_NS_PER_BYTE));
            std::string scratch;
            const std::atomic<bool> never{false};
            fingerprint_block(first, 0, first.count(), never, scratch);
        }
        first.raise();
        if (intake_error) std::rethrow_exception(intake_error);
        return result(source.taken());
    }

    // As many threads as asked for; no more than there are blocks when this chunk is all.
    Workers workers(ended() ? std::min(wanted, first.blocks()) : wanted);
    for (std::size_t i = 1; i < IN_FLIGHT; ++i) idle.push_back(&jobs[i]);
    // Waits until a chunk in flight (every one, with `all`) is done and lets go
    // of the texts of those done, in any order: a worker held up on the last
    // block of one holds up no other. Once one has failed, waits for all and
    // raises what the first failed text in input order gave.
    auto settle = [&](bool all) {
        wait(workers, in_flight, all);
        auto finished = [](const Job* j) { return j->finished.load(std::memory_order_acquire); };
        if (std::any_of(in_flight.begin(), in_flight.end(), [&](Job* j) { return finished(j) && j->has_failed(); })) {
            wait(workers, in_flight, true);
            std::sort(in_flight.begin(), in_flight.end(), [](Job* x, Job* y) { return x->seq < y->seq; });
            for (Job* j : in_flight) j->raise();
        }
        auto done = std::stable_partition(in_flight.begin(), in_flight.end(), [&](Job* j) { return !finished(j); });
        for (auto j = done; j != in_flight.end(); ++j) {
            (*j)->chunk.holder.clear();
            idle.push_back(*j);
        }
        in_flight.erase(done, in_flight.end());
    };
    workers.submit(first);
    in_flight.push_back(&first);
    for (std::size_t seq = 1; !ended(); ++seq) {
        if (idle.empty()) settle(false);
        Job* job = idle.back();
        idle.pop_back();
        if (!take(*job)) {
            idle.push_back(job);
            break;
        }
        std::size_t rows = job->chunk.first + job->count();
        if (!output.fits(rows)) {
            // Input of unknown length: its rows move as they grow, so nothing may write them meanwhile.
            settle(true);
            output.reserve(rows, false);
        }
        job->assign(output, wanted, seq);
        workers.submit(*job);
        in_flight.push_back(job);
    }
    settle(true);
    if (intake_error) std::rethrow_exception(intake_error);
    return result(source.taken());
}

}  // namespace

void bind_signatures(py::module_& m) {
    m.def("signatures", &signatures, py::arg("texts"), py::arg("threads") = py::none(), py::arg("skipped") = false,
          py::arg("segment") = false,
          "The batch path behind vorntext.signatures(): returns (signatures, words, shingles, canonical text lengths), "
          "and with skipped=True the indices of the nulls of an Arrow column; segment=True segments each text first.");
}

}  // namespace vorn::python
