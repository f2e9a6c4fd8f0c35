// The one writer of an index: a process opened for writing holds an
// exclusive lock (flock) on DIR/LOCK from open to close, so that a second
// writer waits or fails at once; readers take no lock.
#pragma once

#include <string>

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

    // The lock of the index in `dir`: waits for another writer to finish
    // when `wait`, else throws IndexError (busy) at once; damaged when LOCK
    // is not a regular file.
    static WriterLock take(const std::string& dir, bool wait);
    // The lock file of a new index in `dir`, synced.
    static void create(const std::string& dir);

private:
    explicit WriterLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vorn::dedup
