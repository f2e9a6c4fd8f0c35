// Descriptors with positioned reads and writes, and CRC-32C.
#include "dedup/index_file.hpp"

#include <fcntl.h>
#include <nmmintrin.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vorn::dedup {

namespace {

// The reflected Castagnoli polynomial.
constexpr std::uint32_t kCastagnoli = 0x82F63B78u;

constexpr std::array<std::uint32_t, 256> crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ kCastagnoli : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = crc_table();

std::uint32_t crc_portable(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    while (n-- > 0) crc = kCrcTable[(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    return crc;
}

__attribute__((target("sse4.2"))) std::uint32_t crc_sse42(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    std::uint64_t c = crc;
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    crc = __builtin_cpu_supports("sse4.2") ? crc_sse42(crc, p, n) : crc_portable(crc, p, n);
    return ~crc;
}

IndexError io_failure(const std::string& path, const char* what, int err) {
    return IndexError(IndexError::Kind::io, path + ": " + what + ": " + std::strerror(err));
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
        if (err == ENOENT) throw IndexError(IndexError::Kind::damaged, path + ": missing");
        throw io_failure(path, "cannot open", err);
    }
    return IndexFile(fd, path);
}

IndexFile IndexFile::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw io_failure(path, "cannot create", errno);
    return IndexFile(fd, path);
}

std::uint64_t IndexFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw io_failure(path_, "cannot stat", errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void IndexFile::read_at(void* buf, std::size_t n, std::uint64_t offset) const {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw io_failure(path_, "cannot read", errno);
        }
        if (got == 0) {
            throw IndexError(IndexError::Kind::damaged,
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
            throw io_failure(path_, "cannot write", errno);
        }
        p += put;
        n -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
}

void IndexFile::resize(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw io_failure(path_, "cannot resize", errno);
}

void IndexFile::sync() {
    if (::fsync(fd_) != 0) throw io_failure(path_, "cannot sync", errno);
}

void RegionWriter::append(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    buf_.insert(buf_.end(), p, p + n);
    if (buf_.size() >= kBuffer) flush();
}

void RegionWriter::flush() {
    if (buf_.empty()) return;
    file_->write_at(buf_.data(), buf_.size(), offset_);
    offset_ += buf_.size();
    buf_.clear();
}

void sync_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw io_failure(dir, "cannot open", errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw io_failure(dir, "cannot sync", err);
}

}  // namespace vorn::dedup
