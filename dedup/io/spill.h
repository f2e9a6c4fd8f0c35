// Room for data that does not fit in memory: a memory budget the parts of a
// search draw from, memory that goes back to the system when it is given
// back, and temporary files in a directory of the caller's choosing. The
// files never have a name (created unlinked), so none is left behind
// however the process ends: done, failed, interrupted or killed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/dedup/io/error.h"
#include "vorn/dedup/io/memory.h"

namespace vorn::dedup {

// Bytes of memory the parts of one search may hold, counted as they take
// and give back. Any thread.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit = UNLIMITED_MEMORY) : limit_(limit) {}

    std::size_t limit() const { return limit_; }
    std::size_t used() const;
    std::size_t peak() const;
    std::size_t room() const;
    // Takes `n` bytes when there is room for them; otherwise takes nothing.
    bool take(std::size_t n);
    // Takes `n` bytes even past the limit: the few small buffers a part
    // needs to work at all, however small the budget.
    void force(std::size_t n);
    void give(std::size_t n);

private:
    const std::size_t limit_;
    mutable std::mutex m_;
    std::size_t used_ = 0, peak_ = 0;
};

// Contiguous memory counted against a budget, grown in place (its pages
// remapped, never copied) and handed back to the system when released:
// what the process holds is what the budget counts.
class Buffer {
public:
    explicit Buffer(MemoryBudget& budget) : budget_(&budget) {}
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    std::byte* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    MemoryBudget& budget() const { return *budget_; }
    // Grows to at least `bytes`: false (unchanged) when the budget has no room.
    bool grow(std::size_t bytes);
    // Grows to at least `bytes` whatever the budget says.
    void force_grow(std::size_t bytes);
    // Shrinks to `bytes` (rounded up to a page), giving the rest back.
    void shrink(std::size_t bytes);
    void release();

private:
    void resize(std::size_t bytes);

    MemoryBudget* budget_;
    std::byte* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// Where temporary files go when no directory is given: $TMPDIR, or /tmp.
std::string default_temporary_directory();

// Where temporary files go, and how much has been written to them.
class TempSpace {
public:
    // `dir` empty: $TMPDIR, or /tmp.
    explicit TempSpace(std::string dir = {});
    TempSpace(const TempSpace&) = delete;
    TempSpace& operator=(const TempSpace&) = delete;

    const std::string& dir() const { return dir_; }
    // Bytes written to temporary files so far.
    std::uint64_t written() const { return written_.load(std::memory_order_relaxed); }
    // Creates and drops a file, so that an unusable directory fails the run
    // before any work: throws SpillError.
    void check();

private:
    friend class TempFile;
    std::string dir_;
    std::atomic<std::uint64_t> written_{0};
};

// One temporary file: written by appending, read at any offset from any
// thread. Every failure throws SpillError.
class TempFile {
public:
    explicit TempFile(TempSpace& space);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    void append(const void* data, std::size_t n);
    void read(std::uint64_t offset, void* out, std::size_t n) const;
    std::uint64_t size() const { return size_; }
    int descriptor() const { return fd_; }

private:
    [[noreturn]] void fail(Error::Kind kind, const char* what, int err) const;

    TempSpace* space_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Bytes appended and read back at any offset: held in memory while the
// budget has room for them, then moved to a temporary file for good.
// Appends from one thread; reads from any thread once the appends are done.
class Spool {
public:
    Spool(MemoryBudget& budget, TempSpace& temp) : temp_(&temp), memory_(budget) {}

    void append(const void* data, std::size_t n);
    std::uint64_t size() const { return size_; }
    bool spilled() const { return file_.has_value(); }
    MemoryBudget& budget() const { return memory_.budget(); }
    // Moves what it holds to a temporary file and gives its memory back;
    // later appends pass through a small buffer.
    void spill();
    // The bytes at `offset` when they are held in memory, else null.
    const std::byte* view(std::uint64_t offset) const { return file_ ? nullptr : memory_.data() + offset; }
    void read(std::uint64_t offset, void* out, std::size_t n) const;
    // Writes out what the buffer holds (once spilled), so that reads from
    // other threads go to the file alone.
    void flush();

private:
    TempSpace* temp_;
    Buffer memory_;  // everything until spilled, then the write buffer
    std::optional<TempFile> file_;
    std::size_t held_ = 0;  // bytes in memory_
    std::uint64_t size_ = 0;
};

// A spool read front to back, at offsets that never go down, through a
// window of at most 1 MiB once it is on disk.
class SpoolReader {
public:
    explicit SpoolReader(const Spool& spool) : spool_(spool), window_(spool.budget()) {}

    // The `n` bytes at `offset`, valid until the next call.
    const std::byte* at(std::uint64_t offset, std::size_t n);

private:
    const Spool& spool_;
    Buffer window_;
    std::uint64_t start_ = 0;  // of what the window holds
    std::size_t held_ = 0;
};

// The budget and the temporary space of one search, shared by its parts
// (documents, search, clusters, pairs).
struct Workspace {
    explicit Workspace(std::size_t memory_limit = UNLIMITED_MEMORY, std::string temp_dir = {})
        : memory(memory_limit), temp(std::move(temp_dir)) {}
    MemoryBudget memory;
    TempSpace temp;
};

}  // namespace vorn::dedup
