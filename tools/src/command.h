// What every vorn-text command shares: the exit statuses, the help text on
// where documents come from, --version, and the end of a command that runs
// out of memory or threads.
#pragma once

#include <cstdio>
#include <new>
#include <system_error>

namespace vorn_tools {

// One table for every command (README: "Exit status").
enum Exit : int {
    kExitDone = 0,       // every document read
    kExitSkipped = 1,    // done, but documents or entries were skipped, each named on standard error
    kExitUsage = 2,      // bad usage, or an input that cannot be read at all: the run stops
    kExitOutput = 3,     // the output could not be written
    kExitResources = 4,  // out of memory or threads, the message says doing what
};

extern const char* const kExitHelp;
// --output FILE, for the commands that take it.
extern const char* const kOutputHelp;
// The options of the commands that read a corpus (fingerprint, dedup).
extern const char* const kDocumentsHelp;

// Flushes standard output: kExitDone, or kExitOutput with a message.
int finish_stdout(const char* command);

// The release, the canonical stream format, the Unicode data and the
// stored fingerprint format, on standard output.
int print_version(const char* command);

// Runs a command's body. Running out of memory or threads there ends the
// command with a message that names `doing` (which the body keeps up to
// date) and kExitResources, not with an abort.
template <class Body>
int guarded(const char* command, const char* const& doing, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vorn-text %s: out of memory while %s\n", command, doing);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "vorn-text %s: %s while %s\n", command, e.what(), doing);
    }
    return kExitResources;
}

}  // namespace vorn_tools
