// Runs a piece of code in a forked child, optionally under an address-space
// limit, and reports how it ended and what it wrote. Fatal paths of the
// library end the process, so they can only be observed from outside.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace vorn::testing {

struct ChildOutcome {
    bool exited = false;  // ended by exit()
    int exit_code = -1;
    int signal = 0;   // the terminating signal, when not exited
    std::string out;  // standard output
    std::string err;  // standard error
};

// Sanitizer runtimes reserve far more address space than any useful limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool ADDRESS_LIMIT_WORKS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool ADDRESS_LIMIT_WORKS = false;
#else
inline constexpr bool ADDRESS_LIMIT_WORKS = true;
#endif
#else
inline constexpr bool ADDRESS_LIMIT_WORKS = true;
#endif

inline std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return s;
}

// `as_limit_bytes` 0 means no limit. The body's normal return exits with 0.
inline ChildOutcome run_in_child(const std::function<void()>& body, rlim_t as_limit_bytes = 0) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        if (as_limit_bytes != 0) {
            rlimit lim{as_limit_bytes, as_limit_bytes};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(120);
        }
        body();
        ::_exit(0);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Both pipes are small; read them one after the other (the child writes
    // only a line or two, well below a pipe's capacity).
    ChildOutcome r;
    r.out = drain(out_pipe[0]);
    r.err = drain(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

}  // namespace vorn::testing
