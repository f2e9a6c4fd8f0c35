// Descriptors with positioned reads and writes, files' identities, and the
// index's messages.
#include "dedup/index/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include "vorn/dedup/io/safe_file.h"

namespace vorn::dedup {

namespace {

constexpr char DAMAGE_HELP[] = "restore the index from a copy, or build it again from its documents";

// What would help when the system refused a call for the reason `err`;
// empty when the reason says all there is.
const char* help_for(Error::Kind kind, int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT: return "free space on its file system, then run again";
        case EACCES:
        case EPERM:
            return kind == Error::Kind::read ? "check that this user may read the index"
                                             : "check that this user may write in the index's directory";
        case EROFS: return "its file system is mounted read-only; only queries and stats can use it there";
        case EMFILE:
        case ENFILE: return "too many files are open: raise the limit (ulimit -n), or close other programs";
        case EIO: return "the disk reported an error: check it (and the system's log) before the index is used again";
        default: return "";
    }
}

IndexError system_error(Error::Kind kind, const std::string& path, const char* what, int err) {
    const std::string help = help_for(kind, err);
    return IndexError(kind, path, io_error(path, what, err) + (help.empty() ? "" : "; " + help), err);
}

// What stands at `path` when it is not a regular file, as a message says it.
const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// The mapped bytes a thread is reading, and whether a page of them was
// gone (the file cut short since it was mapped).
struct MappedCopy {
    const unsigned char* volatile begin = nullptr;
    const unsigned char* volatile end = nullptr;
    volatile std::sig_atomic_t cut = 0;
};
thread_local MappedCopy copying;

struct sigaction earlier_handler {};
std::uintptr_t page_bytes = 4096;

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const MappedCopy& c = copying;
    const auto* at = static_cast<const unsigned char*>(info->si_addr);
    if (info->si_code > 0 && c.begin != nullptr && at >= c.begin && at < c.end) {
        void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) & ~(page_bytes - 1));
        if (::mmap(page, page_bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            copying.cut = 1;
            return;
        }
    }
    // Not ours: as if this handler were not there.
    if ((earlier_handler.sa_flags & SA_SIGINFO) != 0 && earlier_handler.sa_sigaction != nullptr) {
        earlier_handler.sa_sigaction(sig, info, context);
    } else if (earlier_handler.sa_handler != SIG_DFL && earlier_handler.sa_handler != SIG_IGN) {
        earlier_handler.sa_handler(sig);
    } else {
        // The default action: a fault repeats once this returns, a signal
        // sent is sent again.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGBUS, &dfl, nullptr);
        if (info->si_code <= 0) ::raise(SIGBUS);
    }
}

void handle_cut_mappings() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        page_bytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction a {};
        a.sa_sigaction = on_sigbus;
        a.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK | SA_RESTART;
        sigemptyset(&a.sa_mask);
        ::sigaction(SIGBUS, &a, &earlier_handler);
    });
}

}  // namespace

IndexError read_failure(const std::string& path, const char* what, int err) {
    return system_error(Error::Kind::read, path, what, err);
}

IndexError write_failure(const std::string& path, const char* what, int err) {
    return system_error(Error::Kind::write, path, what, err);
}

IndexError damaged(const std::string& path, const std::string& what) {
    return IndexError(Error::Kind::damaged, path, path + ": damaged: " + what + "; " + DAMAGE_HELP);
}

IndexError missing(const std::string& path) {
    return IndexError(Error::Kind::damaged, path, path + ": missing; " + DAMAGE_HELP);
}

void sync_index_directory(const std::string& dir) {
    if (auto r = detail::sync_directory(dir)) throw write_failure(r->where, r->what, r->err);
}

std::optional<FileId> file_at(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

FileId file_id(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw read_failure(path, "cannot stat", errno);
    return {st.st_dev, st.st_ino};
}

int open_own_file(const std::string& path, int flags, mode_t mode) {
    // O_NONBLOCK: an open of a FIFO returns at once (reads of a regular file
    // ignore it); what the file is, asked of the descriptor, so that it
    // cannot change in between.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    struct stat st {};
    if (fd < 0) {
        const int err = errno;
        if (err != ENOENT && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            throw damaged(path, kind_of(st.st_mode));
        }
        errno = err;
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw read_failure(path, "cannot stat", err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw damaged(path, kind_of(st.st_mode));
    }
    return fd;
}

void remove_if_same(const std::string& path, FileId id) {
    if (file_at(path) == id) ::unlink(path.c_str());
}

IndexFile::IndexFile(IndexFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

IndexFile& IndexFile::operator=(IndexFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        mapped_ = std::exchange(other.mapped_, nullptr);
        mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    }
    return *this;
}

IndexFile::~IndexFile() { close(); }

void IndexFile::close() noexcept {
    if (mapped_ != nullptr) ::munmap(const_cast<unsigned char*>(mapped_), mapped_bytes_);
    mapped_ = nullptr;
    mapped_bytes_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void IndexFile::map(std::uint64_t bytes) {
    if (mapped_ != nullptr || bytes == 0) return;
    handle_cut_mappings();
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return;
    mapped_ = static_cast<const unsigned char*>(p);
    mapped_bytes_ = bytes;
}

IndexFile IndexFile::open_read(const std::string& path) {
    std::optional<IndexFile> f = open_existing(path);
    if (!f) throw missing(path);
    return std::move(*f);
}

std::optional<IndexFile> IndexFile::open_existing(const std::string& path) {
    const int fd = open_own_file(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw read_failure(path, "cannot open", errno);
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

// The touches of a thread nest (a table's lookup reads records in its
// callback): each puts back the one around it.
IndexFile::Touch::Touch(const IndexFile& file)
    : file_(file), begin_(copying.begin), end_(copying.end), cut_(copying.cut) {
    copying.begin = file.mapped_;
    copying.end = file.mapped_ + file.mapped_bytes_;
    copying.cut = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

IndexFile::Touch::~Touch() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copying.begin = begin_;
    copying.end = end_;
    copying.cut = cut_;
}

void IndexFile::Touch::check() const {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (copying.cut != 0) throw damaged(file_.path_, "cut short while open");
}

void IndexFile::read_at(void* buf, std::size_t n, std::uint64_t offset) const {
    auto* p = static_cast<unsigned char*>(buf);
    if (const unsigned char* from = mapped_at(offset, n)) {
        const Touch touch(*this);
        std::memcpy(p, from, n);
        touch.check();
        return;
    }
    while (n > 0) {
        ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw read_failure(path_, "cannot read", errno);
        }
        if (got == 0) throw damaged(path_, "truncated (no data at byte " + std::to_string(offset) + ")");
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
