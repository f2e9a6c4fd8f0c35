// signatures(): the lanes and counts of many texts, computed on several
// threads with the GIL released.
//
// The calling thread holds the GIL only to take texts from the input, a chunk
// at a time, while the workers fingerprint the chunk before; between chunks,
// and every few milliseconds while it waits, it lets Python handle signals,
// so Ctrl-C stops a long batch at once. Workers take blocks of texts in input
// order and write each text's row of the result in place.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "arrow.h"
#include "bindings.h"
#include "vorn/dedup/io/threads.h"
#include "texts.h"
#include "vorn_text.hpp"

namespace vorn::python {

namespace {

using vorn::text::signature_lanes;

// A chunk ends at whichever limit it reaches first; it bounds the texts held
// (and buffers copied) at once and the work between two looks at the input.
constexpr std::size_t chunk_texts = 4096;
constexpr std::size_t chunk_bytes = std::size_t{16} << 20;
// An Arrow column's texts cost next to nothing to take and hold (views into
// its arrays), so its chunks hold more of them: fewer pauses between chunks.
constexpr std::size_t arrow_chunk_texts = 65536;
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

std::size_t work_of(const Text& t) {
    switch (t.width) {
        case Width::ucs2: return 2 * t.length;
        case Width::ucs4: return 4 * t.length;
        default: return t.length;
    }
}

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
            std::optional<Text> t = text_of(item, chunk.holder);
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
        void* q = std::realloc(p, rows * per_row * sizeof(T));
        if (q == nullptr) throw std::bad_alloc();
        p = static_cast<T*>(q);
        huge_pages(q, rows * per_row * sizeof(T));
    }
    // The lanes of short texts are ten times their bytes, and writing them
    // the first time cost a page fault each 4 KiB: about a third of the
    // call. Huge pages, where the system gives them on request, fault once
    // each 2 MiB. Only a hint: without them the pages are as before.
    static void huge_pages(void* p, std::size_t size) noexcept {
        constexpr std::uintptr_t HUGE = std::uintptr_t{2} << 20;
        const auto begin = (reinterpret_cast<std::uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(HUGE - 1);
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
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

// One chunk's work, shared by the workers. The first text that cannot be
// fingerprinted (in input order) is recorded; the others finish the blocks
// they hold, so that every earlier text has been tried.
struct Job {
    const Text* texts = nullptr;
    std::size_t count = 0;
    std::size_t first = 0;
    std::size_t block = 1;
    std::uint64_t* lanes = nullptr;  // rows of texts[0]
    std::uint32_t* words = nullptr;
    std::uint32_t* shingles = nullptr;
    std::uint64_t* lengths = nullptr;
    bool segment = false;  // each text segmented first (vorntext.signatures(segment=True))
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};

    std::mutex mutex;
    std::size_t fault_at = SIZE_MAX;
    Fault fault;
    std::exception_ptr error;

    void assign(const Chunk& chunk, const Output& out, std::size_t threads) {
        texts = chunk.texts.data();
        count = chunk.texts.size();
        first = chunk.first;
        std::size_t per_block = chunk.bytes == 0 ? block_texts_max : block_bytes * count / chunk.bytes;
        std::size_t balanced = count / (4 * threads);  // enough blocks to keep every thread busy
        block = std::clamp<std::size_t>(std::min(per_block, balanced), 1, block_texts_max);
        lanes = out.lanes() + first * signature_lanes;
        words = out.words() + first;
        shingles = out.shingles() + first;
        lengths = out.lengths() + first;
        next.store(0);
        failed.store(false);
        fault_at = SIZE_MAX;
        error = nullptr;
    }

    std::size_t blocks() const noexcept { return (count + block - 1) / block; }

    void record(std::size_t i, const Fault& f, std::exception_ptr e) {
        std::lock_guard lock(mutex);
        if (i < fault_at) {
            fault_at = i;
            fault = f;
            error = std::move(e);
        }
        failed.store(true, std::memory_order_relaxed);
    }

    // With the GIL: raises what the first failed text gave.
    void raise() const {
        if (error) std::rethrow_exception(error);
        if (fault_at != SIZE_MAX) {
            throw py::value_error("texts[" + std::to_string(first + fault_at) + "] " + describe(fault));
        }
    }
};

void write_row(Job& job, std::size_t i, const Stream& s) {
    read_stream(s, job.lanes + i * signature_lanes, job.words[i], job.shingles[i], job.lengths[i]);
}

// Without the GIL, on any thread.
void work(Job& job, const std::atomic<bool>& cancel, std::string& scratch) {
    while (!job.failed.load(std::memory_order_relaxed) && !cancel.load(std::memory_order_relaxed)) {
        std::size_t begin = job.next.fetch_add(job.block);
        if (begin >= job.count) return;
        std::size_t end = std::min(begin + job.block, job.count);
        for (std::size_t i = begin; i < end && !cancel.load(std::memory_order_relaxed); ++i) {
            try {
                Stream s;
                if (Fault f = fingerprint_text(job.texts[i], scratch, s, job.segment)) {
                    job.record(i, f, nullptr);
                    break;
                }
                write_row(job, i, s);
            } catch (...) {
                job.record(i, {}, std::current_exception());
                break;
            }
        }
    }
}

// Threads that run one Job after another for the length of a call.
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
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cancel_.store(true);
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    void start(Job& job) {
        std::lock_guard lock(mutex_);
        job_ = &job;
        running_ = threads_.size();
        ++generation_;
        wake_.notify_all();
    }
    // True once every worker has finished the job.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [&] { return running_ == 0; });
    }
    void wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return running_ == 0; });
    }
    void cancel() noexcept { cancel_.store(true); }

private:
    void loop() {
        std::string scratch;
        std::uint64_t seen = 0;
        for (;;) {
            Job* job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                job = job_;
            }
            work(*job, cancel_, scratch);
            std::lock_guard lock(mutex_);
            if (--running_ == 0) done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job* job_ = nullptr;
    std::uint64_t generation_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
};

// Waits for the job with the GIL released, letting Python run its signal
// handlers between waits; what they raise (KeyboardInterrupt) stops the job.
void wait(Workers& workers) {
    for (;;) {
        bool done;
        {
            py::gil_scoped_release nogil;
            done = workers.wait_for(signal_poll);
        }
        if (done) return;
        if (PyErr_CheckSignals() != 0) {
            workers.cancel();
            {
                py::gil_scoped_release nogil;
                workers.wait();
            }
            throw py::error_already_set();
        }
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
    Chunk current;
    Chunk next;
    Job job;
    job.segment = segment;

    auto result = [&](std::size_t rows) {
        py::tuple columns = output.release(rows);
        if (!skipped) return columns;
        const std::vector<std::size_t>& nulls = source.nulls();
        py::array_t<std::int64_t> at(static_cast<py::ssize_t>(nulls.size()));
        std::copy(nulls.begin(), nulls.end(), at.mutable_data());
        return py::make_tuple(columns[0], columns[1], columns[2], columns[3], at);
    };

    if (!source.next(current)) return result(0);
    output.reserve(source.sized() ? source.size() : current.texts.size(), source.sized());
    job.assign(current, output, wanted);
    if (source.exhausted() && current.texts.size() <= inline_texts && current.bytes <= inline_bytes) {
        {
            py::gil_scoped_release nogil;
            std::string scratch;
            const std::atomic<bool> never{false};
            work(job, never, scratch);
        }
        job.raise();
        return result(source.taken());
    }

    // As many threads as asked for; no more than there are blocks when this chunk is all.
    Workers workers(source.exhausted() ? std::min(wanted, job.blocks()) : wanted);
    workers.start(job);
    for (;;) {
        bool more = source.next(next);
        wait(workers);
        job.raise();
        if (!more) break;
        std::swap(current, next);
        output.reserve(current.first + current.texts.size(), source.sized());
        job.assign(current, output, wanted);
        workers.start(job);
    }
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
