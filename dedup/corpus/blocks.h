// Blocks: what the reader of the sources hands the pool's workers, many
// documents at a time (pool.h), so that nothing passes from thread to
// thread per document. A block is whole lines of a JSON Lines or JSON
// stored-fingerprint source, whole binary records of a stored-fingerprint
// source, a range of a regular, uncompressed JSON Lines file for the
// worker to read itself (the reader thread would otherwise bound the run:
// copying every byte and counting every line), or items (files to read,
// outcomes already known); the workers turn a block into its outcomes
// (documents.cpp), the same, in the same order, as read_sources' items one
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/formats/record.h"

namespace vorn::dedup {

// Bytes that grow without being cleared first, so that input is read
// straight into them.
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0, capacity = 0;

    std::string_view view() const { return {data.get(), size}; }
    // Room for at least `n` bytes, those held kept.
    void reserve(std::size_t n);
};

// A regular, uncompressed JSON Lines file that the workers read
// themselves, a range of its bytes each (sources.cpp).
struct LineRanges;

// Many documents at once, as read_blocks hands them out: what one of the
// pool's workers takes at a time.
struct Block {
    enum class Kind {
        items,   // `items`, in order: files to read, outcomes already known
        lines,   // `data` from `skip`: whole lines of source `source`, from line `first_line`
        frames,  // `data`: whole version 2 binary records of source `source`, framing and checksums checked
        range,   // the lines that start in bytes [begin, end) of `ranges`, range number `range`, not yet read
    };
    Kind kind = Kind::items;
    std::uint32_t source = 0;
    Item::Kind line_kind = Item::Kind::json_document;  // what each line is (json_document, json_fingerprint)
    std::size_t first_line = 0;
    std::uint32_t segment = 0;  // the transform version of the texts of the records in `data` (frames)
    // The last lines of a source may end without a line feed; lines past
    // the size limit are in it only when the block holds them whole.
    Bytes data;
    std::size_t skip = 0;  // bytes at the front of `data` that are not the block's
    std::vector<Item> items;
    std::shared_ptr<LineRanges> ranges;
    std::size_t range = 0;
    std::uint64_t begin = 0, end = 0;
};

// The input a block of documents is cut after (a longer line makes one
// block of its own), that of a block of stored fingerprints (whose records
// are small beside their outcomes, which wait in memory for the blocks
// before them), and the most documents a block holds.
inline constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t RECORD_BLOCK_BYTES = std::size_t{256} << 10;
inline constexpr std::size_t BLOCK_DOCUMENTS = 128;

// "WHERE: longer than LIMIT (--max-bytes)", for a document over the limit.
std::string too_long(const std::string& where, std::uint64_t limit);
// Whether a line holds nothing but white space: it is no document.
bool blank(std::string_view line);

// Reads every source in order as read_sources does, and hands it to `emit`
// in blocks, each source's cut where a line or a record ends; a compressed
// source is decoded ahead on threads of its own (up to `threads`, for a
// zstd file of several frames). The outcomes of the blocks' items and
// documents, in order, are those of read_sources' items. Throws as it does.
void read_blocks(const Corpus& corpus, unsigned threads, const std::function<void(Block&&)>& emit);

// A range block read, by the worker that took it: made the block of the
// lines that start in the range (the last read on to its line feed, or
// only past the size limit), numbered once the lines of the ranges before
// it are counted, which the workers that took them do first. Throws
// InputError (the file cannot be read), and rethrows that of a range
// before it, whose lines are then never counted.
void read_range(Block& block);

// The outcomes of a block's items or documents appended to `out`, in order
// (blank lines have none): what process() gives for each of the items
// read_sources would have read instead, and it throws as process() does.
// Runs on any thread; `block` is left spent.
void process_block(Block& block, const Corpus& corpus, std::vector<Result>& out);

}  // namespace vorn::dedup
