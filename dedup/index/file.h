// The index's files at the lowest level: descriptors read
// and written at given offsets (pread/pwrite, so memory stays bounded
// whatever a file's size, and an open descriptor keeps a replaced file
// readable; or, for a server's long-lived readers, read through a
// mapping), which file a descriptor is, and the index's errors.
//
// Only a regular file of the directory is taken for one of the index's own
// files: a FIFO would make an open wait for a writer for ever, a device or
// a directory reads as something else, and a symbolic link (which the
// index never makes) may lead anywhere. Each is damage, named.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/dedup/io/error.h"
#include "vorn/dedup/io/file_identity.h"

namespace vorn::dedup {

// A file's identity: a name can be given to another file, a descriptor's
// file stays the same.
using FileId = FileIdentity;

// The identity of the file at `path` (a symbolic link's own); nullopt when
// there is none.
std::optional<FileId> file_at(const std::string& path);
// The identity of the open file `fd` (named `path` in an error).
FileId file_id(int fd, const std::string& path);

// Opens `path` as one of the index's own files, with open(2)'s `flags`
// and `mode`: never following a symbolic link, never waiting on a FIFO.
// Returns the descriptor, or -1 with errno set when it cannot be opened;
// throws IndexError (damaged) when something else than a regular file
// stands there.
int open_own_file(const std::string& path, int flags, mode_t mode = 0);

// Unlinks `path` only when it is still the file `id`, so that a writer
// never deletes a file another one has put there since.
void remove_if_same(const std::string& path, FileId id);

// An open file of the index. Reads past the end or short reads are damage
// (a truncated file); failures name the file.
//
// A file written once and checked against its seal may be mapped instead
// (map()): a read then copies from the mapping, without a system call.
// Should another process cut the file short meanwhile, the pages past its
// new end would raise SIGBUS where they are read: a handler of this
// process's (installed with the first mapping, passing every other SIGBUS
// on to the one before) puts zeros in their place for the copy that
// touched them, and that read is damage, named, as a read of the cut file
// would be. The zeros stay for later reads, whose checksums refuse them.
// The tables read their blocks in the mapping itself (mapped_at(), inside
// a Touch), without a copy.
class IndexFile {
public:
    IndexFile() = default;
    IndexFile(const IndexFile&) = delete;
    IndexFile& operator=(const IndexFile&) = delete;
    IndexFile(IndexFile&& other) noexcept;
    IndexFile& operator=(IndexFile&& other) noexcept;
    ~IndexFile();

    // Throws IndexError (damaged when it does not exist: the manifest named
    // it, or when it is not a regular file).
    static IndexFile open_read(const std::string& path);
    // The same; nullopt when there is no such file.
    static std::optional<IndexFile> open_existing(const std::string& path);
    // A new file, which must not exist yet.
    static IndexFile create(const std::string& path);
    // A new file without a name in the directory `dir`: nothing of it is
    // left once it is closed, however the process ends. (Where the file
    // system cannot make one, a file is named and removed at once.)
    static IndexFile create_unnamed(const std::string& dir);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    std::uint64_t size() const;
    // Which file it is, on which device.
    FileId id() const { return file_id(fd_, path_); }

    void read_at(void* buf, std::size_t n, std::uint64_t offset) const;
    // Reads of the first `bytes` come from a read-only mapping of them from
    // now on; where the system cannot map them (an address-space limit),
    // they go on as reads.
    void map(std::uint64_t bytes);
    // The mapped bytes [offset, offset + n), or null when they are not
    // mapped; read only while a Touch of the file lives on this thread.
    const unsigned char* mapped_at(std::uint64_t offset, std::size_t n) const {
        return offset < mapped_bytes_ && n <= mapped_bytes_ - offset ? mapped_ + offset : nullptr;
    }
    // While it lives, this thread's reads of the mapping that meet the file
    // cut short find zeros there, and check() throws damage from then on.
    class Touch {
    public:
        explicit Touch(const IndexFile& file);
        ~Touch();
        Touch(const Touch&) = delete;
        Touch& operator=(const Touch&) = delete;
        void check() const;

    private:
        const IndexFile& file_;
        const unsigned char* begin_;
        const unsigned char* end_;
        int cut_;
    };
    void write_at(const void* buf, std::size_t n, std::uint64_t offset);
    // Cuts or extends (with zeros) the file to `size` bytes.
    void resize(std::uint64_t size);
    // Data and size on the disk.
    void sync();

private:
    IndexFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    void close() noexcept;
    int fd_ = -1;
    std::string path_;
    const unsigned char* mapped_ = nullptr;
    std::uint64_t mapped_bytes_ = 0;
};

// Bytes appended at increasing offsets from `offset`, written in large pieces.
class RegionWriter {
public:
    RegionWriter(IndexFile& file, std::uint64_t offset) : file_(&file), offset_(offset) {}
    void append(const void* data, std::size_t n);
    void flush();
    // The offset the next byte goes to.
    std::uint64_t end() const { return offset_ + buf_.size(); }

private:
    static constexpr std::size_t BUFFER = std::size_t{1} << 20;
    IndexFile* file_;
    std::uint64_t offset_;
    std::vector<unsigned char> buf_;
};

// "PATH: WHAT: reason" for the error number of a failed call, of kind
// read or write, and what would help where the reason tells it (space,
// permissions, open files, a failing disk).
IndexError read_failure(const std::string& path, const char* what, int err);
IndexError write_failure(const std::string& path, const char* what, int err);

// Damage found in the file at `path`: "PATH: damaged: WHAT", or for a file
// the index needs and does not find "PATH: missing", each with what would
// help (a copy, or the documents added again).
IndexError damaged(const std::string& path, const std::string& what);
IndexError missing(const std::string& path);

// Syncs the entries of the index's directory `dir`: its new names, renames
// and removals survive a power cut once it returns. Throws IndexError.
void sync_index_directory(const std::string& dir);

}  // namespace vorn::dedup
