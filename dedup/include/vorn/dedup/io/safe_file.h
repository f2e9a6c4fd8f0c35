// Writing a file so that it is whole or absent, and how far it is synced:
// the one place that owns both, for every output of the engine and its
// commands, the index's manifest and the temporary files of a search.
//
//   - An output (OutputFile) is a file without a name in its directory
//     while it is written (or, where the file system cannot make one, a
//     file under a hidden temporary name beside it, which an error or a
//     signal -- SIGINT, SIGTERM, SIGHUP -- removes), synced and renamed into
//     place only once whole, and its directory synced, so that its name
//     too survives a power cut: a run that fails or is killed never leaves a
//     cut file that looks whole, nor a partial one under another name. A
//     symbolic link is followed (the file it names is replaced); a device,
//     a pipe, a socket or a process's open file (/dev/null, a FIFO,
//     /dev/stdout) is written as it is.
//   - A small file replaced in one step (replace_file: the index's
//     manifest) is written under a fixed temporary name beside it, synced,
//     and renamed over it with its directory synced before and after: the
//     files made beside it before, which it may name, are durable before
//     it is, and the new name itself survives a crash of the machine.
//   - A temporary file (open_unnamed_file: spills, copies, a query's
//     segments) never has a name, so nothing of it is left however the
//     process ends; it is never synced.
//   - Where an output would go (Destination), so that one that would be
//     written over an input, another output or an index is refused before
//     any work.
//
// Every failure throws an Error naming the file: OutputError for an
// output, the class the caller names for the others.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/dedup/io/error.h"
#include "vorn/dedup/io/file_identity.h"

namespace vorn::dedup {

namespace detail {

// A step of a file's writing that the system refused: which, on what, why.
struct Refused {
    std::string where;
    const char* what = nullptr;
    int err = 0;
};

int open_unnamed_file(const std::string& dir);
std::optional<Refused> sync_directory(const std::string& dir);
std::optional<Refused> replace_file(const std::string& path, std::string_view bytes, bool& renamed);

template <class E>
E refused(const Refused& r) {
    return system_failure<E>(Error::Kind::write, r.where, r.what, r.err);
}

}  // namespace detail

// A file without a name in `dir` (O_TMPFILE, or, where the file system has
// none, one named and removed at once): its descriptor. Throws
// E(write, dir, "DIR: WHAT: reason").
template <class E>
int open_unnamed_file(const std::string& dir, const char* what) {
    const int fd = detail::open_unnamed_file(dir);
    if (fd < 0) throw system_failure<E>(Error::Kind::write, dir, what, errno);
    return fd;
}

// Syncs the entries of the directory `dir`, so that a rename or a new file
// in it survives a crash of the machine. Throws E(write, dir, "DIR: cannot
// open: reason" or "DIR: cannot sync: reason").
template <class E>
void sync_directory(const std::string& dir) {
    if (auto r = detail::sync_directory(dir)) throw detail::refused<E>(*r);
}

// Replaces `path` with `bytes` in one step: written to PATH.tmp (which the
// caller alone may use: the one writer of its directory), synced, the
// directory synced (every name made in it so far is durable), renamed over
// `path`, then the directory synced again. Throws E (write) naming the file
// and the step ("PATH.tmp: cannot sync: reason", "PATH: cannot replace:
// reason"), PATH.tmp removed; `renamed` tells a caller that catches it
// whether the switch was made (then only the last sync failed).
template <class E>
void replace_file(const std::string& path, std::string_view bytes, bool& renamed) {
    if (auto r = detail::replace_file(path, bytes, renamed)) throw detail::refused<E>(*r);
}

// Where a writer's bytes go: a stream and the name its failures are
// reported under (an OutputFile's, or any stream a caller holds).
struct Sink {
    Sink(std::FILE* out, std::string output = "the output") : stream(out), name(std::move(output)) {}

    // Throw OutputError (write, "cannot write NAME: reason").
    void write(const void* data, std::size_t n) const;
    void write(std::string_view bytes) const { write(bytes.data(), bytes.size()); }
    void flush() const;
    [[noreturn]] void failed(int err) const;

    std::FILE* stream;
    std::string name;
};

// Where an OutputFile opened on `path` puts its bytes, links followed, to
// tell whether two paths lead to one file: an existing regular file by its
// device and inode (standard output, "" or "-", and a process's open file
// such as /dev/stdout by the file they are, if they are one, which is
// appended to); a file not there yet by its directory's (links followed)
// and its name there. A device, a pipe or a socket (/dev/null, a FIFO, a
// terminal) is written as it is, holds nothing to lose and clashes with
// nothing.
class Destination {
public:
    explicit Destination(const std::string& path);

    // Whether writing both would lose one: the same file (unless both are
    // appended to), or the same name in one directory.
    bool clashes_with(const Destination& other) const;
    // Whether it is the file `f`.
    bool is(const FileIdentity& f) const;
    // The file it is, when it is one already.
    std::optional<FileIdentity> file() const;
    // Whether it is in the directory `dir`, or in one below it.
    bool inside(const std::string& dir) const;

private:
    enum class Kind { stream, file, appended, absent };
    Kind kind_ = Kind::stream;
    FileIdentity file_;     // file, appended
    FileIdentity parent_;   // absent: its directory
    std::string name_;      // absent: its name there
    std::string dir_path_;  // the real path of its directory ("" when unknown)
};

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file of an output never committed.
    ~OutputFile();

    // Standard output for an empty `path` or "-", else a temporary file
    // beside `path`. Throws OutputError ("PATH: cannot create: reason"; for
    // a device "PATH: cannot open: reason").
    void open(const std::string& path);
    std::FILE* stream() const { return stream_; }
    bool is_file() const { return !path_.empty(); }
    // What messages call it: its path as given, or "the output".
    std::string name() const { return is_file() ? path_ : "the output"; }
    Sink sink() const { return {stream_, name()}; }

    // Flushes; a file is then synced, still without its name. Throws
    // OutputError ("cannot write NAME: reason"), the temporary removed.
    void finish();
    // finish(), then a file is given its name and its directory synced;
    // throws likewise ("cannot sync the directory of NAME: reason" once the
    // name is given).
    void commit();

private:
    enum class State { writing, finished, failed, committed };

    void open_named(const std::string& path);
    bool link_unnamed();
    void discard();
    [[noreturn]] void fail(int err);

    std::FILE* stream_ = stdout;
    State state_ = State::writing;
    bool unnamed_ = false;    // an O_TMPFILE, named only at commit()
    bool direct_ = false;     // not a regular file: written as it is
    std::size_t slot_ = 0;    // of the names a signal removes
    std::string path_;        // as the user gave it
    std::string dir_, base_;  // where it goes: a symbolic link followed
    std::string temporary_;
};

}  // namespace vorn::dedup
