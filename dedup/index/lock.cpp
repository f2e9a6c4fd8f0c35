// The writer's lock on DIR/LOCK, and the check that it is still the file
// at that path.
#include "dedup/index/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

namespace vorn::dedup {

namespace {

// Times a lock is taken again because its file was removed or replaced
// while the writer waited for it.
constexpr int LOCK_ATTEMPTS = 10;
constexpr std::chrono::milliseconds MAX_PAUSE{50};  // between two tries of a lock waited for a while

}  // namespace

WriterLock::WriterLock(WriterLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), id_(other.id_) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        id_ = other.id_;
    }
    return *this;
}

WriterLock::~WriterLock() {
    if (fd_ >= 0) ::close(fd_);
}

WriterLock WriterLock::take(const std::string& dir, bool wait, double wait_seconds) {
    const std::string path = dir + "/" + LOCK_NAME;
    for (int attempt = 1;; ++attempt) {
        const int fd = open_own_file(path, O_RDWR | O_CREAT, 0644);
        if (fd < 0) throw write_failure(path, "cannot open", errno);
        WriterLock lock(fd, path, {});
        int rc = 0;
        if (wait && std::isfinite(wait_seconds)) {
            // No flock waits for a while: asked again, at longer and longer
            // intervals, until the time is up.
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(std::clamp(wait_seconds, 0.0, 1e9)));
            auto pause = std::chrono::milliseconds(1);
            while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && (errno == EINTR || errno == EWOULDBLOCK)) {
                const int err = errno;
                const auto now = std::chrono::steady_clock::now();
                if (err == EWOULDBLOCK && now >= deadline) {
                    errno = err;
                    break;
                }
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
                pause = std::min(pause * 2, MAX_PAUSE);
            }
        } else {
            while ((rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
            }
        }
        if (rc != 0) {
            if (errno == EWOULDBLOCK) {
                throw IndexError(Error::Kind::busy, dir,
                                 dir + ": another process is writing to this index (it holds " + path +
                                     "); try again when it is done");
            }
            throw read_failure(path, "cannot lock", errno);
        }
        lock.id_ = file_id(fd, path);
        // Removed or replaced while this process waited for it: the writers
        // to come lock the file there now.
        if (lock.held() || attempt == LOCK_ATTEMPTS) {
            lock.check();
            return lock;
        }
    }
}

bool WriterLock::held() const { return fd_ >= 0 && file_at(path_) == id_; }

void WriterLock::check() const {
    if (held()) return;
    throw IndexError(Error::Kind::busy, path_,
                     path_ +
                         ": the lock file was removed or replaced while this process held it, so another writer may "
                         "be at work on the index; stopped before writing. Make sure no other process writes to it, "
                         "then run again");
}

}  // namespace vorn::dedup
