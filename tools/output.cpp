// The output's temporary file: its name, its removal on a signal, the
// rename that makes it whole.
#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vorn_tools {

namespace {

// The temporary files' names for the signal handler, which may only call
// what is async-signal-safe: one slot per output open at a time (dedup
// writes its result and the kept and removed documents at once).
constexpr std::size_t kSlots = 4;
char pending[kSlots][4096];

extern "C" void remove_pending(int sig) {
    for (const char* name : pending) {
        if (name[0] != '\0') ::unlink(name);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

bool Output::open(const std::string& path, std::string& error) {
    if (path.empty() || path == "-") return true;
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string name = dir + "." + base + ".tmp-XXXXXX";
    for (slot_ = 0; slot_ < kSlots && pending[slot_][0] != '\0'; ++slot_) {
    }
    if (slot_ == kSlots) {
        error = path + ": cannot create: too many outputs at once";
        return false;
    }
    if (name.size() >= sizeof pending[slot_]) {
        error = path + ": cannot create: " + std::strerror(ENAMETOOLONG);
        return false;
    }
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = path + ": cannot create: " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; the result gets the mode any new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        error = path + ": cannot create: " + std::strerror(errno);
        ::close(fd);
        ::unlink(name.c_str());
        stream_ = stdout;
        return false;
    }
    path_ = path;
    temporary_ = std::move(name);
    std::memcpy(pending[slot_], temporary_.c_str(), temporary_.size() + 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the caller has us ignore (nohup, a background job) stays ignored.
        if (std::signal(sig, remove_pending) == SIG_IGN) std::signal(sig, SIG_IGN);
    }
    return true;
}

bool Output::finish() {
    if (!is_file()) return std::fflush(stdout) == 0;
    if (stream_ == nullptr) return !temporary_.empty();  // finished before (false: and failed)
    bool ok = true;
    int err = 0;
    auto step = [&](bool done) {
        if (!done && ok) {
            ok = false;
            err = errno;
        }
    };
    step(std::fflush(stream_) == 0);
    step(::fsync(::fileno(stream_)) == 0);
    step(std::fclose(stream_) == 0);
    stream_ = nullptr;
    if (!ok) {
        discard();
        errno = err;
    }
    return ok;
}

bool Output::commit() {
    if (!finish()) return false;
    if (!is_file()) return true;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        discard();
        errno = err;
        return false;
    }
    pending[slot_][0] = '\0';
    temporary_.clear();
    return true;
}

void Output::discard() {
    pending[slot_][0] = '\0';
    ::unlink(temporary_.c_str());
    temporary_.clear();
}

Output::~Output() {
    if (temporary_.empty()) return;
    if (stream_ != nullptr) std::fclose(stream_);
    discard();
}

}  // namespace vorn_tools
