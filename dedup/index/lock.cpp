// The writer's lock on DIR/LOCK.
#include "dedup/index/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "dedup/index/file.h"

namespace vorn::dedup {

namespace {

std::string lock_path(const std::string& dir) { return dir + "/" + LOCK_NAME; }

}  // namespace

WriterLock::WriterLock(WriterLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

WriterLock::~WriterLock() {
    if (fd_ >= 0) ::close(fd_);
}

WriterLock WriterLock::take(const std::string& dir, bool wait) {
    const std::string path = lock_path(dir);
    WriterLock lock(open_own_file(path, O_RDWR | O_CREAT, 0644));
    if (lock.fd_ < 0) throw write_failure(path, "cannot open", errno);
    int rc = 0;
    while ((rc = ::flock(lock.fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        if (errno == EWOULDBLOCK) {
            throw IndexError(
                Error::Kind::busy, dir,
                dir + ": another process is writing to this index (it holds " + path + "); try again when it is done");
        }
        throw read_failure(path, "cannot lock", errno);
    }
    return lock;
}

void WriterLock::create(const std::string& dir) { IndexFile::create(lock_path(dir)).sync(); }

}  // namespace vorn::dedup
