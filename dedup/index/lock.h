// The one writer of an index: a process opened for writing holds an
// exclusive lock (flock) on DIR/LOCK from open to close, so that a second
// writer waits or fails at once; readers take no lock.
//
// The lock is on the file, and a name can be taken from a file: someone who
// removes LOCK while a writer works (taking it for a stale lock's) lets the
// next writer make a new LOCK and lock that one too. So a writer checks,
// before each file it writes and just before it replaces the manifest, that
// the file it locked is still the one at the path (the descriptor's device
// and inode against the path's), and stops when it is not: whatever writes
// it made are its own files, which it removes only while they are still
// the files it made. Locking the directory instead would leave nothing to
// remove, but a writer of an earlier version, or a script with flock(1) on
// LOCK, would then not exclude this one; the file stays the lock, checked.
#pragma once

#include <limits>
#include <string>

#include "dedup/index/file.h"

namespace vorn::dedup {

inline constexpr char LOCK_NAME[] = "LOCK";

class WriterLock {
public:
    WriterLock() = default;
    WriterLock(WriterLock&& other) noexcept;
    WriterLock& operator=(WriterLock&& other) noexcept;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ~WriterLock();  // releases the lock

    // The lock of the index in `dir` (DIR/LOCK, made when there is none):
    // waits for another writer to finish when `wait` (for at most
    // `wait_seconds`), else throws IndexError (busy) at once, or when the
    // time is up; damaged when LOCK is not a regular file.
    static WriterLock take(const std::string& dir, bool wait,
                           double wait_seconds = std::numeric_limits<double>::infinity());

    // Whether the file locked is still DIR/LOCK.
    bool held() const;
    // Throws IndexError (busy) when it is not: another writer may be at
    // work. Nothing of the caller's must be written after that.
    void check() const;

private:
    WriterLock(int fd, std::string path, FileId id) : fd_(fd), path_(std::move(path)), id_(id) {}
    int fd_ = -1;
    std::string path_;
    FileId id_;
};

}  // namespace vorn::dedup
