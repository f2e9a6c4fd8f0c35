// Where a command writes its result: standard output, or (--output FILE) a
// file that appears under its name only once it is complete. Until then it
// is a file without a name in the same directory (or, where the file system
// cannot make one, a file under a hidden temporary name beside it, which an
// error or a signal -- SIGINT, SIGTERM, SIGHUP -- removes), so that a run
// that fails or is killed never leaves a cut file that looks whole, nor a
// partial one under another name. A path that names a device, a pipe, a
// socket or a process's open file (/dev/null, a FIFO, /dev/stdout) is
// written as it is.
#pragma once

#include <cstdio>
#include <string>

namespace vorn::tools {

class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // Removes the temporary file of an output never committed.
    ~Output();

    // Standard output for an empty `path` or "-", else a temporary file
    // beside `path`; false with `error` set when it cannot be created.
    bool open(const std::string& path, std::string& error);
    std::FILE* stream() const { return stream_; }
    bool is_file() const { return !path_.empty(); }

    // Flushes; a file is then synced, still without its name. False (errno
    // set) when any step failed; the temporary is then removed.
    bool finish();
    // finish(), then a file is given its name: false (errno set), and the
    // temporary removed, when any step failed.
    bool commit();

private:
    enum class State { writing, finished, failed, committed };

    bool open_named(const std::string& path, std::string& error);
    bool link_unnamed();
    void discard();

    std::FILE* stream_ = stdout;
    State state_ = State::writing;
    bool unnamed_ = false;    // an O_TMPFILE, named only at commit()
    bool direct_ = false;     // not a regular file: written as it is
    std::size_t slot_ = 0;    // of the names a signal removes
    std::string path_;        // as the user gave it
    std::string dir_, base_;  // where it goes: a symbolic link followed
    std::string temporary_;
};

}  // namespace vorn::tools
