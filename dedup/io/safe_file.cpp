// Files whole or absent: an output without a name while it is written, then
// named and renamed into place (or, where that cannot be, a hidden name
// beside it and its removal on a signal); a file replaced through a fixed
// temporary name; temporary files without names.
#include "vorn/dedup/io/safe_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vorn::dedup {

namespace {

// The temporary files' names for the signal handler, which may only call
// what is async-signal-safe: one slot per output with a temporary name at a
// time (dedup writes its result and the kept and removed documents at once).
constexpr std::size_t SLOTS = 4;
char pending[SLOTS][4096];

extern "C" void remove_pending(int sig) {
    for (const char* name : pending) {
        if (name[0] != '\0') ::unlink(name);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// A free slot for `name`, taken; SLOTS when none is free or it is too long.
std::size_t take_slot(const std::string& name) {
    if (name.size() >= sizeof pending[0]) return SLOTS;
    std::size_t slot = 0;
    while (slot < SLOTS && pending[slot][0] != '\0') ++slot;
    if (slot < SLOTS) {
        std::memcpy(pending[slot], name.c_str(), name.size() + 1);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            // A signal the caller has us ignore (nohup, a background job) stays ignored.
            if (std::signal(sig, remove_pending) == SIG_IGN) std::signal(sig, SIG_IGN);
        }
    }
    return slot;
}

std::string temporary_name(const std::string& dir, const std::string& base) { return dir + "." + base + ".tmp-XXXXXX"; }

// The directory of `path`, "." for a bare name.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether `path` names an open file of a process (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N), which a file renamed in its place would not reach.
bool names_descriptor(const std::string& path) {
    char* real = ::realpath(directory_of(path).c_str(), nullptr);
    const bool in_proc = real != nullptr && std::strncmp(real, "/proc/", 6) == 0;
    std::free(real);
    if (in_proc) return true;
    char link[4096];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return n > 6 && std::strncmp(link, "/proc/", 6) == 0;
}

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The real path of `path` (links followed), or "".
std::string real_path(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string out = real;
    std::free(real);
    return out;
}

OutputError cannot(const std::string& path, const char* what, int err) {
    return system_failure<OutputError>(Error::Kind::write, path, what, err);
}

}  // namespace

namespace detail {

int open_unnamed_file(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = dir + "/vorn-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    return fd;
}

std::optional<Refused> sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Refused{dir, "cannot open", errno};
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Refused{dir, "cannot sync", err};
    return std::nullopt;
}

std::optional<Refused> replace_file(const std::string& path, std::string_view bytes, bool& renamed) {
    renamed = false;
    const std::string tmp = path + ".tmp";
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Refused{tmp, "cannot remove", errno};
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Refused{tmp, "cannot create", errno};
    auto give_up = [&](Refused r) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return r;
    };
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return give_up({tmp, "cannot write", errno});
        done += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0) return give_up({tmp, "cannot sync", errno});
    ::close(fd);
    // The names made in the directory before (files the new contents may
    // name, and PATH.tmp's own) are durable before the rename can be.
    const std::string dir = directory_of(path);
    if (auto r = sync_directory(dir)) {
        ::unlink(tmp.c_str());
        return r;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Refused{path, "cannot replace", err};
    }
    renamed = true;
    return sync_directory(dir);
}

}  // namespace detail

Destination::Destination(const std::string& path) {
    struct stat st {};
    if (path.empty() || path == "-") {
        if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            kind_ = Kind::appended;
            file_ = {st.st_dev, st.st_ino};
            dir_path_ = parent_of(real_path("/proc/self/fd/1"));
        }
        return;
    }
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return;
        kind_ = names_descriptor(path) ? Kind::appended : Kind::file;
        file_ = {st.st_dev, st.st_ino};
        const std::string real = real_path(path);
        if (!real.empty()) dir_path_ = parent_of(real);
        return;
    }
    // Not there yet: what its directory is, as OutputFile::open() finds it.
    const std::string parent = parent_of(path);
    if (auto dir = identity_of(parent)) {
        kind_ = Kind::absent;
        parent_ = *dir;
        name_ = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        dir_path_ = real_path(parent);
    }
}

bool Destination::clashes_with(const Destination& other) const {
    if (kind_ == Kind::stream || other.kind_ == Kind::stream) return false;
    if (kind_ == Kind::absent || other.kind_ == Kind::absent) {
        return kind_ == other.kind_ && parent_ == other.parent_ && name_ == other.name_;
    }
    return file_ == other.file_ && !(kind_ == Kind::appended && other.kind_ == Kind::appended);
}

bool Destination::is(const FileIdentity& f) const { return file() == f; }

std::optional<FileIdentity> Destination::file() const {
    if (kind_ != Kind::file && kind_ != Kind::appended) return std::nullopt;
    return file_;
}

bool Destination::inside(const std::string& dir) const {
    const std::optional<FileIdentity> target = identity_of(dir);
    if (!target || kind_ == Kind::stream || dir_path_.empty()) return false;
    // Up from its directory, by identity: a link or a second mount of the
    // same directory is found too.
    for (std::string at = dir_path_;; at = parent_of(at)) {
        if (identity_of(at) == target) return true;
        if (at == "/") return false;
    }
}

void Sink::write(const void* data, std::size_t n) const {
    if (n != 0 && std::fwrite(data, 1, n, stream) != n) failed(errno);
}

void Sink::flush() const {
    if (std::fflush(stream) != 0) failed(errno);
}

void Sink::failed(int err) const {
    throw OutputError(Error::Kind::write, name, "cannot write " + name + ": " + std::strerror(err), err);
}

void OutputFile::open(const std::string& path) {
    if (path.empty() || path == "-") return;
    struct stat st {};
    if ((::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) || names_descriptor(path)) {
        // A device, a pipe, a socket or an open file (/dev/null, a FIFO,
        // /dev/stdout) is written as it is, appended to as `>>` would have
        // it: a file renamed over it would replace it or miss it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        stream_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
        if (stream_ == nullptr) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            stream_ = stdout;
            throw cannot(path, "cannot open", err);
        }
        direct_ = true;
        path_ = path;
        return;
    }
    // A symbolic link is followed: the file it names is replaced, not the link.
    std::string target = path;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    const std::size_t slash = target.rfind('/');
    dir_ = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    base_ = slash == std::string::npos ? target : target.substr(slash + 1);
    // An unnamed file needs /proc to be given a name at the end.
    if (::access("/proc/self/fd", X_OK) == 0) {
        // O_TMPFILE applies the umask, as creating a file by its name does.
        const int fd = ::open(dir_.empty() ? "." : dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            stream_ = ::fdopen(fd, "wb");
            if (stream_ == nullptr) {
                const int err = errno;
                ::close(fd);
                stream_ = stdout;
                throw cannot(path, "cannot create", err);
            }
            unnamed_ = true;
            path_ = path;
            return;
        }
        // A file system without unnamed files: a named one instead.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw cannot(path, "cannot create", errno);
    }
    open_named(path);
}

void OutputFile::open_named(const std::string& path) {
    std::string name = temporary_name(dir_, base_);
    if (name.size() >= sizeof pending[0]) throw cannot(path, "cannot create", ENAMETOOLONG);
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw cannot(path, "cannot create", errno);
    slot_ = take_slot(name);
    if (slot_ == SLOTS) {
        ::close(fd);
        ::unlink(name.c_str());
        throw OutputError(Error::Kind::write, path, path + ": cannot create: too many outputs at once");
    }
    temporary_ = std::move(name);
    // mkstemp makes the file private; the result gets the mode any new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        const int err = errno;
        ::close(fd);
        discard();
        stream_ = stdout;
        throw cannot(path, "cannot create", err);
    }
    path_ = path;
}

void OutputFile::fail(int err) {
    discard();
    sink().failed(err);
}

void OutputFile::finish() {
    if (!is_file()) {
        sink().flush();
        return;
    }
    if (state_ == State::failed) sink().failed(EIO);
    if (state_ != State::writing) return;
    bool ok = std::fflush(stream_) == 0 && (direct_ || ::fsync(::fileno(stream_)) == 0);
    // A named file is closed here, its last errors seen; an unnamed one
    // stays open, as closing it would lose it, until it has its name.
    if (ok && !unnamed_) {
        ok = std::fclose(stream_) == 0;
        stream_ = nullptr;
    }
    if (!ok) fail(errno);
    state_ = State::finished;
}

// Gives the unnamed file a hidden name beside the output, which a signal
// removes until the rename, and closes it.
bool OutputFile::link_unnamed() {
    const std::string from = "/proc/self/fd/" + std::to_string(::fileno(stream_));
    const std::string pattern = temporary_name(dir_, base_);
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name;
    int linked = -1;
    for (int attempt = 0; attempt < 100 && linked != 0; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
        name = pattern;
        for (std::size_t i = 0; i < sizeof random; ++i) {
            name[name.size() - sizeof random + i] = LETTERS[random[i] % (sizeof LETTERS - 1)];
        }
        linked = ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno != EEXIST) break;
    }
    if (linked != 0) return false;
    slot_ = take_slot(name);
    temporary_ = std::move(name);
    if (slot_ == SLOTS) {
        errno = EMFILE;
        return false;
    }
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    return closed;
}

void OutputFile::commit() {
    finish();
    if (!is_file() || state_ == State::committed) return;
    if (direct_) {
        state_ = State::committed;
        return;
    }
    if ((unnamed_ && !link_unnamed()) || ::rename(temporary_.c_str(), (dir_ + base_).c_str()) != 0) fail(errno);
    pending[slot_][0] = '\0';
    temporary_.clear();
    state_ = State::committed;
    // Its name too survives a power cut: what comes after the output (an
    // index's commit) may count on it.
    if (auto r = detail::sync_directory(dir_.empty() ? "." : dir_)) {
        throw OutputError(Error::Kind::write, path_,
                          "cannot sync the directory of " + path_ + ": " + std::strerror(r->err), r->err);
    }
}

void OutputFile::discard() {
    if (stream_ != nullptr && stream_ != stdout) std::fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty()) {
        if (slot_ < SLOTS) pending[slot_][0] = '\0';
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    state_ = State::failed;
}

OutputFile::~OutputFile() {
    if (is_file() && state_ != State::committed && state_ != State::failed) discard();
}

}  // namespace vorn::dedup
