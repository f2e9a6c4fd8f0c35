// The index's manifest: the one small file that says what the index is (its
// header: format version, the fingerprints it holds, threshold and banding)
// and which files make it up now. A change to the index is new files beside
// the old ones, then a new manifest written beside the old one and renamed
// over it (commit_manifest, the one step that commits): readers see the old
// state or the new one, never a mixture.
//
// It is text, one item a line, ending in a CRC-32C of everything before the
// checksum line:
//
//   vorn-text index
//   version 1
//   fingerprint-format 1
//   lanes 128
//   shingle-words 3
//   threshold 0.65000000000000002
//   bands 32
//   rows 4
//   generation 7
//   next-file 12
//   next-sequence 20000
//   segment 9 documents 10000 bytes 15212544 header 5f0c11d2
//   segment 11 documents 10000 bytes 15212544 header 0e3fa4c1 deletes 10 removed 3 bytes 8192 header 77d0e1a9
//   checksum 3c1d2b7a
//
// An index of segmented texts is of version 2, with a line
// `segment-version N` (the transform's) after shingle-words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/index/index.h"
#include "vorn/dedup/search/banding.h"
#include "dedup/index/lock.h"
#include "dedup/index/segment.h"

namespace vorn::dedup {

struct SegmentEntry {
    std::uint64_t file = 0;       // its number: the file is seg-NUMBER
    std::uint64_t documents = 0;  // in the file, removed ones included
    FileSeal seal;
    std::uint64_t deletes_file = 0;  // 0: no document of it was removed
    std::uint64_t removed = 0;
    FileSeal deletes_seal;
};

struct Manifest {
    IndexSettings settings;
    std::uint64_t generation = 0;     // one more with every change
    std::uint64_t next_file = 1;      // the number of the next file written
    std::uint64_t next_sequence = 0;  // the sequence number of the next document added
    std::vector<SegmentEntry> segments;
};

std::string render_manifest(const Manifest& m);
// Throws IndexError: usage when it is not a manifest, damaged when its
// checksum or structure fails, unsupported for a version or fingerprint
// format this build does not read.
Manifest parse_manifest(std::string_view text, const std::string& path);

std::string segment_file_name(std::uint64_t number);
std::string deletes_file_name(std::uint64_t number);

inline constexpr char MANIFEST_NAME[] = "MANIFEST";

// The text of the manifest at `path`; nullopt when there is none. Throws
// IndexError: read, or damaged when it is far larger than any manifest.
std::optional<std::string> read_manifest_text(const std::string& path);

// The commit: `m` written beside the index's manifest, synced, renamed over
// it, and the directory synced. `renamed` tells a caller that catches an
// exception whether the switch was made (only the directory's sync failed).
void commit_manifest(const std::string& dir, const Manifest& m, bool& renamed);

// Removes the files a writer that died left in `dir`: segments, deletes
// files and a manifest that `m` does not name. Only the one writer calls
// it, holding `lock`, which is checked before each removal: a writer whose
// lock file was taken away may be looking at another's new files.
void remove_leftovers(const std::string& dir, const Manifest& m, const WriterLock& lock);

}  // namespace vorn::dedup
