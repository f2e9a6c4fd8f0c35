// Descriptors with positioned reads and writes.
#include "dedup/index/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vorn/dedup/io/safe_file.h"

namespace vorn::dedup {

IndexError read_failure(const std::string& path, const char* what, int err) {
    return system_failure<IndexError>(Error::Kind::read, path, what, err);
}

IndexError write_failure(const std::string& path, const char* what, int err) {
    return system_failure<IndexError>(Error::Kind::write, path, what, err);
}

IndexFile::IndexFile(IndexFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

IndexFile& IndexFile::operator=(IndexFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

IndexFile::~IndexFile() {
    if (fd_ >= 0) ::close(fd_);
}

IndexFile IndexFile::open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) throw IndexError(Error::Kind::damaged, path, path + ": missing");
        throw read_failure(path, "cannot open", err);
    }
    return IndexFile(fd, path);
}

IndexFile IndexFile::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw write_failure(path, "cannot create", errno);
    return IndexFile(fd, path);
}

IndexFile IndexFile::create_unnamed(const std::string& dir) {
    const int fd = open_unnamed_file<IndexError>(dir, "cannot make a temporary file");
    return IndexFile(fd, dir + "/(a temporary file)");
}

std::uint64_t IndexFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw read_failure(path_, "cannot stat", errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void IndexFile::read_at(void* buf, std::size_t n, std::uint64_t offset) const {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw read_failure(path_, "cannot read", errno);
        }
        if (got == 0) {
            throw IndexError(Error::Kind::damaged, path_,
                             path_ + ": damaged: truncated (no data at byte " + std::to_string(offset) + ")");
        }
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
}

void IndexFile::write_at(const void* buf, std::size_t n, std::uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            throw write_failure(path_, "cannot write", errno);
        }
        p += put;
        n -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
}

void IndexFile::resize(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw write_failure(path_, "cannot resize", errno);
}

void IndexFile::sync() {
    if (::fsync(fd_) != 0) throw write_failure(path_, "cannot sync", errno);
}

void RegionWriter::append(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    buf_.insert(buf_.end(), p, p + n);
    if (buf_.size() >= BUFFER) flush();
}

void RegionWriter::flush() {
    if (buf_.empty()) return;
    file_->write_at(buf_.data(), buf_.size(), offset_);
    offset_ += buf_.size();
    buf_.clear();
}

}  // namespace vorn::dedup
