// The texts and the version every vorn-text command shares.
#include "command.h"

#include <cerrno>
#include <cstring>

#include "vorn/dedup/formats/stored.h"
#include "vorn_text.h"

namespace vorn::tools {

const char* const EXIT_HELP =
    "Exit status: 0 done; 1 done, but documents or entries were skipped (each\n"
    "named on standard error); 2 bad usage, or an input could not be read at all;\n"
    "3 the output could not be written; 4 out of memory or threads.\n";

const char* const OUTPUT_HELP = "  --output FILE        write FILE, whole or not at all (default: standard output)\n";

const char* const DOCUMENTS_HELP =
    "Documents: each PATH is a file or a directory (its files at any depth, in\n"
    "path order; symbolic links, devices and the like met inside are named and\n"
    "skipped). A file reached twice is read once.\n"
    "  --list FILE          a file of paths, one a line\n"
    "  -0, --null           the paths in --list files end with NUL, not a line feed\n"
    "  --jsonl FILE         JSON Lines, one object a document: {\"id\": ..., \"text\": ...};\n"
    "                       one without an id is named FILE:LINE\n"
    "  --id-field NAME, --text-field NAME   other member names for --jsonl\n"
    "  --fingerprints FILE  stored output of `vorn-text fingerprint` (either format)\n"
    "  (FILE may be - for standard input, once; options may repeat)\n"
    "  --follow-symlinks    follow symbolic links met inside directories\n"
    "  --max-bytes SIZE     skip, and name, a document (a file or a JSON Lines line)\n"
    "                       larger than SIZE bytes; K, M and G mean KiB, MiB and GiB;\n"
    "                       0: no limit (default 64M)\n"
    "  --threads N          threads (default: one per CPU this process may use;\n"
    "                       at most 16 per CPU)\n";

const char* const SEGMENT_HELP =
    "  --segment            put a space between the characters of scripts written\n"
    "                       without spaces (Chinese, Japanese, Thai, Lao, Khmer,\n"
    "                       Myanmar, Tibetan...) before fingerprinting, so that each\n"
    "                       becomes a word (transform version 1, Unicode 17.0.0);\n"
    "                       spaced text is unchanged. Fingerprints made with it\n"
    "                       compare only with others made with it\n";

std::string hint_for(int err, bool temporary) {
    switch (err) {
        case ENOSPC:
        case EDQUOT:
            return temporary ? " (the temporary directory is full: --tmp DIR chooses one with more room)"
                             : " (the file system is full)";
        case EFBIG: return " (larger than the limit on file sizes: ulimit -f)";
        case EMFILE:
        case ENFILE: return " (too many open files: ulimit -n raises the limit)";
        case EAGAIN:
            return " (too many threads, or no room for another: fewer with --threads N, or higher limits: ulimit -u, "
                   "ulimit -v)";
        case ENOMEM: return " (fewer --threads, a smaller --memory or --max-bytes, or more memory: ulimit -v)";
        default: return temporary ? " (temporary files go there: --tmp DIR chooses another directory)" : "";
    }
}

void warn_without_ids(const char* command, const vorn::dedup::IdsSeen& ids, const vorn::dedup::Corpus& corpus) {
    if (!ids.none()) return;
    std::fprintf(stderr,
                 "vorn-text %s: no JSON Lines document has the member \"%s\": each is named FILE:LINE (--id-field "
                 "NAME names the member that holds the id)\n",
                 command, corpus.id_field.c_str());
}

int finish_stdout(const char* command) {
    if (std::fflush(stdout) == 0) return EXIT_DONE;
    std::fprintf(stderr, "vorn-text%s%s: cannot write the output: %s\n", *command != '\0' ? " " : "", command,
                 std::strerror(errno));
    return EXIT_OUTPUT;
}

int print_version(const char* command) {
    std::printf(
        "vorn-text %d.%d.%d\n"
        "canonical stream format %d\n"
        "Unicode %s normalisation data, Unicode %s case data\n"
        "stored fingerprints: binary format %c, %c of segmented texts (reads 1 to 3)\n",
        VORN_TEXT_VERSION_MAJOR, VORN_TEXT_VERSION_MINOR, VORN_TEXT_VERSION_PATCH, VORN_TEXT_FORMAT_VERSION,
        VORN_TEXT_UNICODE_NORMALIZATION_VERSION, VORN_TEXT_UNICODE_CASE_VERSION, vorn::dedup::BINARY_MAGIC[7],
        vorn::dedup::BINARY_SEGMENTED_MAGIC[7]);
    return finish_stdout(command);
}

}  // namespace vorn::tools
