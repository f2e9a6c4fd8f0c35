// Sorting more fixed-size records than memory holds. Records gather in
// budgeted memory; when the budget has no more room they are sorted in
// slices, one per thread, each slice appended to a temporary file as a run
// of its own. Reading back merges the runs, in passes first when there are
// more of them than the budget can read at once. Records that fit are
// sorted in memory and never touch the disk. Records that fall into parts
// (a prefix of their order, such as a band) can be read back a part to a
// thread, each part its own merge, so that reading uses the cores too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/dedup/io/threads.h"
#include "dedup/io/spill.h"

namespace vorn::dedup {

template <class T, class Less = std::less<T>>
class ExternalSorter {
    static_assert(std::is_trivially_copyable_v<T>);

    struct Run {
        std::uint64_t offset;  // in records
        std::uint64_t count;
        // Where each part starts in the run, and where the last one ends
        // (relative; empty without parts).
        std::vector<std::uint64_t> starts;
    };

    // Runs merged record by record: each cursor walks a slice of memory,
    // refilled from its run on disk when it has one.
    class Merge {
    public:
        void add_memory(const T* begin, const T* end) {
            if (begin != end) cursors_.push_back({begin, end, nullptr, 0, 0, 0, nullptr});
        }
        void add_run(const TempFile& file, const Run& run, T* buffer, std::size_t buffer_records) {
            Cursor c{buffer, buffer, buffer, buffer_records, run.offset, run.count, &file};
            if (refill(c)) cursors_.push_back(c);
        }
        void build(const Less& less) {
            heap_.resize(cursors_.size());
            for (std::size_t i = 0; i < heap_.size(); ++i) heap_[i] = static_cast<std::uint32_t>(i);
            for (std::size_t i = heap_.size() / 2; i-- > 0;) sift(i, less);
        }
        bool next(T& out, const Less& less) {
            if (heap_.empty()) return false;
            Cursor& c = cursors_[heap_[0]];
            out = *c.cur++;
            if (c.cur == c.end && !refill(c)) {
                heap_[0] = heap_.back();
                heap_.pop_back();
                if (heap_.empty()) return true;
            }
            sift(0, less);
            return true;
        }
        void clear() {
            cursors_.clear();
            heap_.clear();
        }

    private:
        struct Cursor {
            const T* cur;
            const T* end;
            T* buffer;
            std::size_t buffer_records;
            std::uint64_t next;  // the next record to read from the run, in records
            std::uint64_t left;  // records of the run not yet read
            const TempFile* file;
        };
        static bool refill(Cursor& c) {
            if (c.left == 0) return false;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(c.left, c.buffer_records));
            c.file->read(c.next * sizeof(T), c.buffer, n * sizeof(T));
            c.next += n;
            c.left -= n;
            c.cur = c.buffer;
            c.end = c.buffer + n;
            return true;
        }
        // Ties go to the earlier cursor, so equal records keep their run order.
        bool before(std::uint32_t a, std::uint32_t b, const Less& less) const {
            if (less(*cursors_[a].cur, *cursors_[b].cur)) return true;
            if (less(*cursors_[b].cur, *cursors_[a].cur)) return false;
            return a < b;
        }
        void sift(std::size_t i, const Less& less) {
            const std::size_t n = heap_.size();
            for (;;) {
                std::size_t best = i, l = 2 * i + 1, r = l + 1;
                if (l < n && before(heap_[l], heap_[best], less)) best = l;
                if (r < n && before(heap_[r], heap_[best], less)) best = r;
                if (best == i) return;
                std::swap(heap_[i], heap_[best]);
                i = best;
            }
        }

        std::vector<Cursor> cursors_;
        std::vector<std::uint32_t> heap_;
    };

public:
    explicit ExternalSorter(Workspace& space, unsigned threads = 1, Less less = {})
        : budget_(space.memory),
          temp_(space.temp),
          buffer_(space.memory),
          reading_(space.memory),
          threads_(std::max(threads, 1u)),
          less_(less) {}
    // The merge points into the sorter's own buffers and file.
    ExternalSorter(const ExternalSorter&) = delete;
    ExternalSorter& operator=(const ExternalSorter&) = delete;

    // Before the first push: each record falls into one of `parts` parts,
    // `part_of` its number, in order (every record of a part sorts before
    // every one of the next), for finish_parts() and read_part().
    void set_parts(std::size_t parts, std::function<std::size_t(const T&)> part_of) {
        parts_ = parts;
        part_of_ = std::move(part_of);
    }

    void push(const T& r) {
        if (held_ == capacity()) make_room();
        records()[held_++] = r;
        ++size_;
    }

    std::uint64_t size() const { return size_; }
    // Runs written to disk so far (0: everything sorted in memory).
    std::size_t runs() const { return written_runs_; }

    // After the last push: sorts what memory holds and prepares the merge.
    void finish() {
        if (runs_.empty()) {
            std::vector<std::pair<std::size_t, std::size_t>> slices = sort_slices();
            for (auto [begin, end] : slices) merge_.add_memory(records() + begin, records() + end);
        } else {
            if (held_ > 0) write_run();
            buffer_.release();
            held_ = 0;
            reduce_runs();
            start_final_merge();
        }
        merge_.build(less_);
    }

    // The next record in order; false after the last, when the memory and
    // the file are given back.
    bool next(T& out) {
        if (merge_.next(out, less_)) return true;
        release();
        return false;
    }

    // One part's records in order, from its own merge (read_part).
    class PartReader {
    public:
        bool next(T& out) { return merge_.next(out, less_); }

    private:
        friend class ExternalSorter;
        explicit PartReader(const Less& less) : less_(less) {}
        Merge merge_;
        Less less_;
    };

    // Instead of finish(), with parts set: sorts what memory holds and
    // prepares for up to `readers` parts to be read at once, on as many
    // threads (fewer when the runs are too many for each of them to have
    // buffers of its own: readers() says how many). The buffers take at
    // most half the budget's room, leaving the rest to whatever fills while
    // the parts are read.
    void finish_parts(unsigned readers) {
        readers_ = std::max(readers, 1u);
        if (runs_.empty()) {
            for (auto [begin, end] : sort_slices()) {
                memory_runs_.push_back({begin, end - begin, starts_of(records() + begin, records() + end)});
            }
            return;
        }
        if (held_ > 0) write_run();
        buffer_.release();
        held_ = 0;
        reduce_runs();
        const std::size_t room = (budget_.room() + reading_.capacity()) / 2;
        readers_ = static_cast<unsigned>(std::clamp<std::size_t>(room / (runs_.size() * MIN_READ), 1, readers_));
        each_ = std::max<std::size_t>(
            std::clamp<std::size_t>(room / (runs_.size() * readers_), MIN_READ, MAX_READ) / sizeof(T), 1);
        take_reading(runs_.size() * readers_ * each_ * sizeof(T));
    }
    unsigned readers() const { return readers_; }

    // Part `p` (from 0) after finish_parts(), read through the buffers of
    // `slot` (from 0 to its `readers` - 1): two parts read at once use two
    // slots. Any thread.
    PartReader read_part(std::size_t p, unsigned slot) const {
        PartReader reader(less_);
        for (const Run& run : memory_runs_) {
            reader.merge_.add_memory(records() + run.offset + run.starts[p],
                                     records() + run.offset + run.starts[p + 1]);
        }
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            const Run& run = runs_[i];
            reader.merge_.add_run(*file_, {run.offset + run.starts[p], run.starts[p + 1] - run.starts[p], {}},
                                  records_at(std::size_t{slot} * runs_.size() + i, each_), each_);
        }
        reader.merge_.build(less_);
        return reader;
    }

    // Gives the memory and the file back (after the last record is read).
    void release() {
        merge_.clear();
        memory_runs_.clear();
        buffer_.release();
        reading_.release();
        file_.reset();
        held_ = 0;
    }

private:
    T* records() const { return reinterpret_cast<T*>(buffer_.data()); }
    std::size_t capacity() const { return buffer_.capacity() / sizeof(T); }

    // Grows the buffer while the budget allows, else writes it out as a run.
    void make_room() {
        const std::size_t bytes = buffer_.capacity();
        const std::size_t step = std::max(bytes / 4, std::clamp<std::size_t>(budget_.limit() / 256, 4096, 1 << 20));
        if (buffer_.grow(bytes + step) || buffer_.grow(bytes + sizeof(T))) return;
        if (held_ > 0) {
            write_run();
            // Others took memory past the budget (what must stay resident
            // grows with the documents): give it back from here.
            const std::size_t used = budget_.used(), limit = budget_.limit();
            if (used > limit) buffer_.shrink(std::max(bytes - std::min(bytes, used - limit), MIN_RECORDS * sizeof(T)));
        } else {
            buffer_.force_grow(MIN_RECORDS * sizeof(T));
        }
    }

    // Sorts the records held in slices, one per thread; returns the slices.
    std::vector<std::pair<std::size_t, std::size_t>> sort_slices() {
        const std::size_t parts = held_ < PARALLEL_FROM ? 1 : threads_;
        std::vector<std::pair<std::size_t, std::size_t>> slices;
        for (std::size_t i = 0; i < parts; ++i) slices.emplace_back(held_ * i / parts, held_ * (i + 1) / parts);
        T* r = records();
        ThreadGroup workers;  // each sorts its slice and ends by itself
        for (std::size_t i = 1; i < parts; ++i) {
            workers.start([&, i] { std::sort(r + slices[i].first, r + slices[i].second, less_); });
        }
        std::sort(r + slices[0].first, r + slices[0].second, less_);
        workers.join();
        return slices;
    }

    TempFile& file() {
        if (!file_) file_.emplace(temp_);
        return *file_;
    }

    // Where each part starts among sorted records, and where the last ends.
    std::vector<std::uint64_t> starts_of(const T* begin, const T* end) const {
        if (parts_ == 0) return {};
        std::vector<std::uint64_t> starts(parts_ + 1);
        starts[parts_] = static_cast<std::uint64_t>(end - begin);
        for (std::size_t p = 1; p < parts_; ++p) {
            starts[p] = static_cast<std::uint64_t>(
                std::partition_point(begin, end, [&](const T& r) { return part_of_(r) < p; }) - begin);
        }
        return starts;
    }

    // What memory holds, sorted a slice to a thread and appended to the
    // file, each slice a run: merging them here would take one thread while
    // the others wait; the merge that reads them back merges them anyway.
    void write_run() {
        std::vector<std::pair<std::size_t, std::size_t>> slices = sort_slices();
        TempFile& f = file();
        const std::uint64_t at = f.size() / sizeof(T);
        f.append(records(), held_ * sizeof(T));
        for (auto [begin, end] : slices) {
            runs_.push_back({at + begin, end - begin, starts_of(records() + begin, records() + end)});
            ++written_runs_;
        }
        held_ = 0;
    }

    // Everything a merge yields, appended to `out` through a small buffer.
    void drain(Merge& m, TempFile& out) {
        std::vector<T> batch;
        batch.reserve(std::max<std::size_t>(WRITE_BATCH / sizeof(T), 1));
        for (T r; m.next(r, less_);) {
            batch.push_back(r);
            if (batch.size() == batch.capacity()) {
                out.append(batch.data(), batch.size() * sizeof(T));
                batch.clear();
            }
        }
        out.append(batch.data(), batch.size() * sizeof(T));
    }

    // Read buffers for `k` runs out of what the budget has left: at least a
    // page each, at most MAX_READ.
    std::size_t read_records_each(std::size_t k) {
        const std::size_t room = budget_.room() + reading_.capacity();
        const std::size_t each = std::clamp<std::size_t>(room / k, MIN_READ, MAX_READ);
        return std::max<std::size_t>(each / sizeof(T), 1);
    }

    void take_reading(std::size_t bytes) {
        if (bytes > reading_.capacity() && !reading_.grow(bytes)) reading_.force_grow(bytes);
    }

    // Merges groups of runs into longer ones until one pass can read them all.
    void reduce_runs() {
        for (;;) {
            const std::size_t room = budget_.room() + reading_.capacity();
            const std::size_t fan_in = std::max<std::size_t>(room / MIN_READ, 2);
            if (runs_.size() <= fan_in) return;
            std::vector<Run> merged;
            TempFile out(temp_);
            const std::size_t each = read_records_each(fan_in);
            take_reading(fan_in * each * sizeof(T));
            for (std::size_t first = 0; first < runs_.size(); first += fan_in) {
                const std::size_t last = std::min(first + fan_in, runs_.size());
                Merge m;
                Run run{out.size() / sizeof(T), 0, std::vector<std::uint64_t>(parts_ == 0 ? 0 : parts_ + 1)};
                for (std::size_t i = first; i < last; ++i) {
                    m.add_run(*file_, runs_[i], records_at(i - first, each), each);
                    run.count += runs_[i].count;
                    for (std::size_t p = 0; p < run.starts.size(); ++p) run.starts[p] += runs_[i].starts[p];
                }
                m.build(less_);
                merged.push_back(std::move(run));
                drain(m, out);
            }
            runs_ = std::move(merged);
            file_ = std::move(out);
        }
    }

    T* records_at(std::size_t slot, std::size_t each) const {
        return reinterpret_cast<T*>(reading_.data()) + slot * each;
    }

    void start_final_merge() {
        const std::size_t each = read_records_each(runs_.size());
        take_reading(runs_.size() * each * sizeof(T));
        for (std::size_t i = 0; i < runs_.size(); ++i) merge_.add_run(*file_, runs_[i], records_at(i, each), each);
    }

    static constexpr std::size_t MIN_RECORDS = 64;
    static constexpr std::size_t PARALLEL_FROM = 1 << 16;
    static constexpr std::size_t MIN_READ = 4096;
    static constexpr std::size_t MAX_READ = 1 << 20;
    static constexpr std::size_t WRITE_BATCH = 1 << 16;

    std::size_t parts_ = 0;
    std::function<std::size_t(const T&)> part_of_;
    unsigned readers_ = 1;
    std::size_t each_ = 0;          // records of each read buffer, when parts are read
    std::vector<Run> memory_runs_;  // sorted slices of memory, when parts are read
    MemoryBudget& budget_;
    TempSpace& temp_;
    Buffer buffer_;   // records gathered, until finish()
    Buffer reading_;  // the merge's read buffers
    unsigned threads_;
    Less less_;
    std::size_t held_ = 0;
    std::uint64_t size_ = 0;
    std::optional<TempFile> file_;
    std::vector<Run> runs_;
    std::size_t written_runs_ = 0;
    Merge merge_;
};

}  // namespace vorn::dedup
