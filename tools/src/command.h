// What every vorn-text command shares: the exit statuses, the help text on
// where documents come from, --version, and the end of a command that runs
// out of memory or threads.
#pragma once

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>

#include "vorn/dedup/corpus/sources.h"

namespace vorn::tools {

// One table for every command (README: "Exit status").
enum Exit : int {
    EXIT_DONE = 0,       // every document read
    EXIT_SKIPPED = 1,    // done, but documents or entries were skipped, each named on standard error
    EXIT_USAGE = 2,      // bad usage, or an input that cannot be read at all: the run stops
    EXIT_OUTPUT = 3,     // the output could not be written
    EXIT_RESOURCES = 4,  // out of memory or threads, the message says doing what
};

extern const char* const EXIT_HELP;
// --output FILE, for the commands that take it.
extern const char* const OUTPUT_HELP;
// The options of the commands that read a corpus (fingerprint, dedup).
extern const char* const DOCUMENTS_HELP;
// --segment, for fingerprint, compare and dedup.
extern const char* const SEGMENT_HELP;

// Flushes standard output: EXIT_DONE, or EXIT_OUTPUT with a message.
int finish_stdout(const char* command);

// The release, the canonical stream format, the Unicode data and the
// stored fingerprint format, on standard output.
int print_version(const char* command);

// What would help when the system refused a call for the reason `err` (an
// error number), for the end of a message: " (too many open files: ulimit
// -n raises the limit)"; "" when nothing general would. `temporary`: the
// call was on the temporary files (of --tmp DIR).
std::string hint_for(int err, bool temporary = false);

// Says so when no JSON Lines document read had the id member: each is then
// named FILE:LINE, which a misspelt --id-field would otherwise leave unsaid.
void warn_without_ids(const char* command, const vorn::dedup::IdsSeen& ids, const vorn::dedup::Corpus& corpus);

// Runs a command's body. Running out of memory or threads there ends the
// command with a message that names `doing` (which the body keeps up to
// date) and EXIT_RESOURCES, not with an abort.
template <class Body>
int guarded(const char* command, const char* const& doing, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vorn-text %s: out of memory while %s%s\n", command, doing, hint_for(ENOMEM).c_str());
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "vorn-text %s: %s while %s%s\n", command, e.what(), doing,
                     hint_for(e.code().value()).c_str());
    }
    return EXIT_RESOURCES;
}

}  // namespace vorn::tools
