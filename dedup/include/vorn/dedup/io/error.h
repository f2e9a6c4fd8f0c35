// The engine's one error type. Whatever cannot be done (a file that cannot
// be opened, read or written, data that do not hold, a memory budget too
// small, an index another process writes) throws an Error: what failed
// (its class and kind), where (the path or item it is about) and a message
// for people, which names both. The classes below say which part of the
// engine failed, so that a caller can tell an input it should report from
// a temporary directory it should change; the kind says how.
//
// Only what stops an operation is thrown. A reader's verdict on one item of
// untrusted input (a document skipped, a JSON line or a stored record that
// does not parse) is data, returned with the item (Result, the JSON
// reader's error text), so that one bad line costs no more than a good one.
// Broken contracts between the engine's own parts are std::logic_error.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace vorn::dedup {

class Error : public std::runtime_error {
public:
    enum class Kind {
        read,         // the system refused to open, list or read a file
        write,        // the system refused to create, write, sync or rename one (a full disk, permissions)
        damaged,      // data that do not hold: a checksum, a size, a structure; an input changed since it was read
        unsupported,  // a format version this build does not read
        usage,        // what the arguments or the state do not allow (not an index, standard input named twice)
        busy,         // another process is writing to the index
        not_found,    // ids to remove that the index does not hold
        memory,       // what must stay in memory does not fit in the budget
    };

    // `where`: the path or item it is about, "" when none; `err`: the
    // error number of a failed call, 0 when none.
    Error(Kind kind, std::string where, const std::string& message, int err = 0)
        : std::runtime_error(message), kind_(kind), where_(std::move(where)), errno_(err) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& where() const noexcept { return where_; }
    // The error number of the failed call behind a read or write error, or 0.
    int error_number() const noexcept { return errno_; }

private:
    Kind kind_;
    std::string where_;
    int errno_;
};

// An input that cannot be read at all (not one bad document).
class InputError : public Error {
public:
    using Error::Error;
};

// A temporary file that cannot be created, written or read back (a full
// disk, a size limit, a directory that is not writable).
class SpillError : public Error {
public:
    using Error::Error;
};

// What must stay in memory (a few bytes per document) does not fit in the
// budget; the message says how much would.
class BudgetError : public Error {
public:
    using Error::Error;
};

// The persistent index: not one, damaged, of another version, busy, or
// refused by the system.
class IndexError : public Error {
public:
    using Error::Error;
};

// An output that cannot be written whole (safe_file.h).
class OutputError : public Error {
public:
    using Error::Error;
};

// "WHERE: WHAT: reason" for the error number of a failed call.
std::string io_error(const std::string& where, const char* what, int err);

// An error of class `E` and kind read or write for a failed call, with the
// message io_error() gives.
template <class E>
E system_failure(Error::Kind kind, const std::string& where, const char* what, int err) {
    return E(kind, where, io_error(where, what, err), err);
}

}  // namespace vorn::dedup
