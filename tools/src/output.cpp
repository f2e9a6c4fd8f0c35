// The output's temporary file: without a name while it is written, then
// named and renamed into place; or, where that cannot be, a hidden name
// beside the output and its removal on a signal.
#include "output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vorn::tools {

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

// Whether `path` names an open file of a process (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N), which a file renamed in its place would not reach.
bool names_descriptor(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* real = ::realpath(dir.c_str(), nullptr);
    const bool in_proc = real != nullptr && std::strncmp(real, "/proc/", 6) == 0;
    std::free(real);
    if (in_proc) return true;
    char link[4096];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return n > 6 && std::strncmp(link, "/proc/", 6) == 0;
}

}  // namespace

bool Output::open(const std::string& path, std::string& error) {
    if (path.empty() || path == "-") return true;
    struct stat st {};
    if ((::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) || names_descriptor(path)) {
        // A device, a pipe, a socket or an open file (/dev/null, a FIFO,
        // /dev/stdout) is written as it is, appended to as `>>` would have
        // it: a file renamed over it would replace it or miss it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        stream_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
        if (stream_ == nullptr) {
            error = path + ": cannot open: " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            stream_ = stdout;
            return false;
        }
        direct_ = true;
        path_ = path;
        return true;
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
                error = path + ": cannot create: " + std::strerror(errno);
                ::close(fd);
                stream_ = stdout;
                return false;
            }
            unnamed_ = true;
            path_ = path;
            return true;
        }
        // A file system without unnamed files: a named one instead.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            error = path + ": cannot create: " + std::strerror(errno);
            return false;
        }
    }
    return open_named(path, error);
}

bool Output::open_named(const std::string& path, std::string& error) {
    std::string name = temporary_name(dir_, base_);
    if (name.size() >= sizeof pending[0]) {
        error = path + ": cannot create: " + std::strerror(ENAMETOOLONG);
        return false;
    }
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = path + ": cannot create: " + std::strerror(errno);
        return false;
    }
    slot_ = take_slot(name);
    if (slot_ == SLOTS) {
        error = path + ": cannot create: too many outputs at once";
        ::close(fd);
        ::unlink(name.c_str());
        return false;
    }
    temporary_ = std::move(name);
    // mkstemp makes the file private; the result gets the mode any new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        error = path + ": cannot create: " + std::strerror(errno);
        ::close(fd);
        discard();
        stream_ = stdout;
        return false;
    }
    path_ = path;
    return true;
}

bool Output::finish() {
    if (!is_file()) return std::fflush(stdout) == 0;
    if (state_ != State::writing) return state_ != State::failed;
    bool ok = std::fflush(stream_) == 0 && (direct_ || ::fsync(::fileno(stream_)) == 0);
    // A named file is closed here, its last errors seen; an unnamed one
    // stays open, as closing it would lose it, until it has its name.
    if (ok && !unnamed_) {
        ok = std::fclose(stream_) == 0;
        stream_ = nullptr;
    }
    if (!ok) {
        const int err = errno;
        discard();
        errno = err;
        return false;
    }
    state_ = State::finished;
    return true;
}

// Gives the unnamed file a hidden name beside the output, which a signal
// removes until the rename, and closes it.
bool Output::link_unnamed() {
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

bool Output::commit() {
    if (!finish()) return false;
    if (!is_file()) return true;
    if (state_ == State::committed) return true;
    if (direct_) {
        state_ = State::committed;
        return true;
    }
    if ((unnamed_ && !link_unnamed()) || ::rename(temporary_.c_str(), (dir_ + base_).c_str()) != 0) {
        const int err = errno;
        discard();
        errno = err;
        return false;
    }
    pending[slot_][0] = '\0';
    temporary_.clear();
    state_ = State::committed;
    return true;
}

void Output::discard() {
    if (stream_ != nullptr && stream_ != stdout) std::fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty()) {
        if (slot_ < SLOTS) pending[slot_][0] = '\0';
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    state_ = State::failed;
}

Output::~Output() {
    if (is_file() && state_ != State::committed && state_ != State::failed) discard();
}

}  // namespace vorn::tools
