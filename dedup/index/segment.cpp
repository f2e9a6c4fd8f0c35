// Segment and deletes files: their header, records and ids, written and
// read back checked.
#include "dedup/index/segment.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "dedup/io/crc32c.h"

namespace vorn::dedup {

namespace {

constexpr char SEGMENT_MAGIC[8] = {'V', 'O', 'R', 'N', 'I', 'S', 'E', 'G'};
constexpr char DELETES_MAGIC[8] = {'V', 'O', 'R', 'N', 'I', 'D', 'E', 'L'};
constexpr std::size_t MAX_TABLES = 2 + LANES;
// The record's fields after the lanes.
constexpr std::size_t SEQUENCE_AT = 8 * LANES;
constexpr std::size_t ID_OFFSET_AT = SEQUENCE_AT + 8;
constexpr std::size_t ID_BYTES_AT = ID_OFFSET_AT + 8;
constexpr std::size_t FLAGS_AT = ID_BYTES_AT + 4;
constexpr std::size_t ID_CRC_AT = FLAGS_AT + 4;
constexpr std::size_t RECORD_CRC_AT = ID_CRC_AT + 4;
static_assert(RECORD_CRC_AT + 4 == RECORD_BYTES);

std::uint64_t align_up(std::uint64_t n) { return (n + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE; }

// The header's room at the start of each file.
constexpr std::size_t HEADER_BYTES = 4096;
// After the room for the most tables: one more than the highest sequence
// number of a segment's documents, which the manifest's next sequence
// number must not be below (0 in a deletes file, and in segments written
// before it was recorded).
constexpr std::size_t SEQUENCES_END_AT = 72 + 16 * MAX_TABLES;
// Then where the table of when its documents were added lies (its offset
// and entries; both 0 in segments written before it was recorded). The
// table sits at the end of the ids' region, which readers of earlier
// versions bound ids by and otherwise pass over: they read these segments
// as before.
constexpr std::size_t ADDED_AT = SEQUENCES_END_AT + 8;
static_assert(ADDED_AT + 16 <= HEADER_BYTES);

// The header block, the same for both kinds of file.
struct Header {
    bool deletes = false;
    std::uint32_t bands = 0, rows = 0;
    std::uint64_t documents = 0, ids_offset = 0, ids_bytes = 0, file_bytes = 0;
    std::uint64_t owner = 0;  // a segment's own number; the segment a deletes file belongs to
    std::uint64_t sequences_end = 0;
    TableDesc added;  // in the ids' region; no entries: none recorded
    std::vector<TableDesc> tables;
};

std::vector<unsigned char> encode(const Header& h) {
    std::vector<unsigned char> b(HEADER_BYTES, 0);
    std::memcpy(b.data(), h.deletes ? DELETES_MAGIC : SEGMENT_MAGIC, 8);
    store_le32(&b[12], SEGMENT_VERSION);
    store_le32(&b[16], h.bands);
    store_le32(&b[20], h.rows);
    store_le64(&b[24], h.documents);
    store_le64(&b[32], h.ids_offset);
    store_le64(&b[40], h.ids_bytes);
    store_le64(&b[48], h.file_bytes);
    store_le64(&b[56], h.owner);
    store_le32(&b[64], static_cast<std::uint32_t>(h.tables.size()));
    for (std::size_t t = 0; t < h.tables.size(); ++t) {
        store_le64(&b[72 + 16 * t], h.tables[t].offset);
        store_le64(&b[80 + 16 * t], h.tables[t].entries);
    }
    store_le64(&b[SEQUENCES_END_AT], h.sequences_end);
    store_le64(&b[ADDED_AT], h.added.offset);
    store_le64(&b[ADDED_AT + 8], h.added.entries);
    store_le32(&b[8], crc32c(&b[12], HEADER_BYTES - 12));
    return b;
}

// Checks that an open index file is the one the manifest names (size and
// header checksum) and that its header holds together.
Header check_header(const IndexFile& file, bool deletes, std::uint64_t owner, FileSeal seal) {
    const std::string& path = file.path();
    const std::uint64_t size = file.size();
    if (size != seal.bytes) {
        throw damaged(path, std::to_string(size) + " bytes where the manifest records " + std::to_string(seal.bytes));
    }
    if (size < HEADER_BYTES) throw damaged(path, "shorter than its header");
    std::vector<unsigned char> b(HEADER_BYTES);
    file.read_at(b.data(), b.size(), 0);
    if (std::memcmp(b.data(), deletes ? DELETES_MAGIC : SEGMENT_MAGIC, 8) != 0) {
        throw damaged(path, deletes ? "not a deletes file" : "not a segment file");
    }
    const std::uint32_t crc = load_le32(&b[8]);
    if (crc != crc32c(&b[12], HEADER_BYTES - 12)) throw damaged(path, "header checksum mismatch");
    if (crc != seal.header_crc) throw damaged(path, "not the file the manifest names (header checksum)");
    if (const std::uint32_t v = load_le32(&b[12]); v != SEGMENT_VERSION) {
        throw IndexError(Error::Kind::unsupported, path,
                         path + ": file format version " + std::to_string(v) + "; this build reads version " +
                             std::to_string(SEGMENT_VERSION) + "; use the vorn-text that made it");
    }
    Header h;
    h.deletes = deletes;
    h.bands = load_le32(&b[16]);
    h.rows = load_le32(&b[20]);
    h.documents = load_le64(&b[24]);
    h.ids_offset = load_le64(&b[32]);
    h.ids_bytes = load_le64(&b[40]);
    h.file_bytes = load_le64(&b[48]);
    h.owner = load_le64(&b[56]);
    h.sequences_end = load_le64(&b[SEQUENCES_END_AT]);
    h.added = {load_le64(&b[ADDED_AT]), load_le64(&b[ADDED_AT + 8])};
    const std::uint32_t tables = load_le32(&b[64]);
    if (h.owner != owner) throw damaged(path, "belongs to file " + std::to_string(h.owner));
    if (h.file_bytes != size || tables > MAX_TABLES || h.documents > 0xFFFFFFFFu)
        throw damaged(path, "inconsistent header");
    // Records, ids and tables in this order, inside the file.
    const std::uint64_t records_end = HEADER_BYTES + (deletes ? 0 : h.documents * RECORD_BYTES);
    if (h.ids_offset != records_end || h.ids_bytes > size - std::min(size, records_end)) {
        throw damaged(path, "inconsistent header");
    }
    if (h.added.entries != 0 && (h.added.entries > h.documents || h.added.offset < h.ids_offset ||
                                 h.added.offset - h.ids_offset > h.ids_bytes ||
                                 table_bytes(h.added.entries) > h.ids_offset + h.ids_bytes - h.added.offset)) {
        throw damaged(path, "the table of when its documents were added out of place");
    }
    std::uint64_t at = align_up(h.ids_offset + h.ids_bytes);
    for (std::uint32_t t = 0; t < tables; ++t) {
        TableDesc d{load_le64(&b[72 + 16 * t]), load_le64(&b[80 + 16 * t])};
        if (d.offset != at || d.entries > (deletes ? 0xFFFFFFFFu : h.documents) ||
            table_bytes(d.entries) > size - d.offset) {
            throw damaged(path, "table " + std::to_string(t) + " out of place");
        }
        at = d.offset + table_bytes(d.entries);
        h.tables.push_back(d);
    }
    if (at != size) throw damaged(path, "inconsistent header");
    return h;
}

}  // namespace

std::uint64_t id_key(std::string_view id) {
    std::uint64_t h = 0xCBF29CE484222325u;  // FNV-1a 64, then mixed
    for (char c : id) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
    return mix64(h ^ id.size());
}

std::uint64_t lanes_key(const Signature& lanes) {
    std::uint64_t h = LANES;
    for (std::uint64_t lane : lanes) h = mix64(h ^ lane);
    return h;
}

SegmentWriter::SegmentWriter(IndexFile file, std::uint64_t number, Banding banding, std::uint64_t documents)
    : file_(std::move(file)),
      number_(number),
      banding_(banding),
      documents_(documents),
      records_(file_, HEADER_BYTES),
      ids_(file_, HEADER_BYTES + documents * RECORD_BYTES) {}

void SegmentWriter::add(std::string_view id, const Signature& lanes, std::uint64_t sequence, std::uint32_t flags,
                        std::uint32_t added) {
    if (added_ == documents_ || ids_done_) throw std::logic_error("more documents than the segment was made for");
    unsigned char r[RECORD_BYTES];
    for (std::size_t l = 0; l < LANES; ++l) store_le64(r + 8 * l, lanes[l]);
    store_le64(r + SEQUENCE_AT, sequence);
    store_le64(r + ID_OFFSET_AT, ids_bytes_);
    store_le32(r + ID_BYTES_AT, static_cast<std::uint32_t>(id.size()));
    store_le32(r + FLAGS_AT, flags);
    store_le32(r + ID_CRC_AT, crc32c(id.data(), id.size()));
    unsigned char d[4];
    store_le32(d, static_cast<std::uint32_t>(added_));
    store_le32(r + RECORD_CRC_AT, crc32c(r, RECORD_CRC_AT, crc32c(d, 4)));
    sequences_end_ = std::max(sequences_end_, sequence + 1);
    records_.append(r, sizeof r);
    ids_.append(id.data(), id.size());
    ids_bytes_ += id.size();
    if (times_.empty() || times_.back().second != added) times_.emplace_back(static_cast<std::uint32_t>(added_), added);
    ++added_;
}

void SegmentWriter::begin_tables() {
    if (ids_done_) return;
    if (added_ != documents_) throw std::logic_error("fewer documents than the segment was made for");
    records_.flush();
    ids_.flush();
    // When the documents were added, as runs: a run of documents added
    // at one time is one entry, its first document's number and the time.
    if (!times_.empty() && !(times_.size() == 1 && times_[0].second == 0)) {
        TableWriter w(file_, ids_.end());
        for (const auto& [doc, time] : times_) w.add(doc, time);
        added_table_ = w.finish();
        ids_bytes_ += table_bytes(added_table_.entries);
    }
    table_end_ = align_up(ids_.end() + table_bytes(added_table_.entries));
    ids_done_ = true;
}

FileSeal SegmentWriter::finish() {
    begin_tables();
    if (tables_.size() != FIRST_BAND_TABLE + banding_.bands) throw std::logic_error("a segment has all its tables");
    Header h;
    h.bands = banding_.bands;
    h.rows = banding_.rows;
    h.documents = documents_;
    h.ids_offset = HEADER_BYTES + documents_ * RECORD_BYTES;
    h.ids_bytes = ids_bytes_;
    h.file_bytes = table_end_;
    h.owner = number_;
    h.sequences_end = sequences_end_;
    h.added = added_table_;
    h.tables = tables_;
    std::vector<unsigned char> b = encode(h);
    file_.write_at(b.data(), b.size(), 0);
    file_.resize(table_end_);  // an empty last table ends the file past its last write
    file_.sync();
    return {table_end_, load_le32(&b[8])};
}

Segment::Segment(IndexFile file, std::uint64_t number, Banding banding, FileSeal seal, bool mapped)
    : file_(std::move(file)), number_(number), seal_(seal) {
    const std::string& path = file_.path();
    Header h = check_header(file_, false, number, seal);
    if (mapped) file_.map(seal.bytes);
    if (h.bands != banding.bands || h.rows != banding.rows || h.tables.size() != FIRST_BAND_TABLE + banding.bands ||
        h.tables[ID_TABLE].entries != h.documents) {
        throw damaged(path, "its tables do not match the index's banding");
    }
    documents_ = h.documents;
    sequences_end_ = h.sequences_end;
    ids_offset_ = h.ids_offset;
    ids_bytes_ = h.ids_bytes;
    static constexpr const char* NAMES[] = {"id table", "lanes table"};
    for (std::size_t t = 0; t < h.tables.size(); ++t) {
        tables_.emplace_back(file_, h.tables[t], documents_, t < FIRST_BAND_TABLE ? NAMES[t] : "band table");
    }
    if (h.added.entries != 0) {
        added_ = std::make_unique<TableReader>(file_, h.added, std::uint64_t{1} << 32, "table of times added");
    }
}

Segment::AddedTimes::AddedTimes(const Segment& seg) : seg_(&seg) {
    next_start_ = seg.documents_;
    if (!seg.added_) return;
    scan_.emplace(seg.added_->scan());
    if (!load() || next_start_ != 0) throw damaged(seg.path(), "the table of times added starts past document 0");
    time_ = next_time_;
    load();
}

bool Segment::AddedTimes::load() {
    std::uint64_t start = 0;
    if (!scan_->next(start, next_time_)) {
        next_start_ = seg_->documents_;
        return false;
    }
    if (start >= seg_->documents_ || (loaded_ && start <= next_start_)) {
        throw damaged(seg_->path(), "the table of times added names document " + std::to_string(start));
    }
    loaded_ = true;
    next_start_ = start;
    return true;
}

std::uint32_t Segment::AddedTimes::at(std::uint32_t d) {
    while (d >= next_start_ && next_start_ < seg_->documents_) {
        time_ = next_time_;
        load();
    }
    return time_;
}

StoredDoc Segment::decode(const unsigned char* p, std::uint32_t d) const {
    unsigned char n[4];
    store_le32(n, d);
    if (load_le32(p + RECORD_CRC_AT) != crc32c(p, RECORD_CRC_AT, crc32c(n, 4))) {
        throw damaged(path(), "record of document " + std::to_string(d) + ": checksum mismatch");
    }
    StoredDoc doc;
    for (std::size_t l = 0; l < LANES; ++l) doc.lanes[l] = load_le64(p + 8 * l);
    doc.sequence = load_le64(p + SEQUENCE_AT);
    doc.id_offset = load_le64(p + ID_OFFSET_AT);
    doc.id_bytes = load_le32(p + ID_BYTES_AT);
    doc.flags = load_le32(p + FLAGS_AT);
    doc.id_crc = load_le32(p + ID_CRC_AT);
    if (doc.id_offset > ids_bytes_ || doc.id_bytes > ids_bytes_ - doc.id_offset) {
        throw damaged(path(), "record of document " + std::to_string(d) + ": id out of place");
    }
    return doc;
}

StoredDoc Segment::doc(std::uint32_t d) const {
    unsigned char r[RECORD_BYTES];
    file_.read_at(r, sizeof r, HEADER_BYTES + std::uint64_t{d} * RECORD_BYTES);
    return decode(r, d);
}

void Segment::docs(std::uint32_t first, std::uint32_t n, std::vector<StoredDoc>& out) const {
    std::vector<unsigned char> buf(std::size_t{n} * RECORD_BYTES);
    file_.read_at(buf.data(), buf.size(), HEADER_BYTES + std::uint64_t{first} * RECORD_BYTES);
    out.clear();
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(decode(buf.data() + std::size_t{i} * RECORD_BYTES, first + i));
}

std::string Segment::id(const StoredDoc& doc) const {
    std::string id(doc.id_bytes, '\0');
    file_.read_at(id.data(), id.size(), ids_offset_ + doc.id_offset);
    if (crc32c(id.data(), id.size()) != doc.id_crc) throw damaged(path(), "an id's checksum mismatch");
    return id;
}

void Segment::ids(const std::vector<StoredDoc>& docs, std::vector<std::string>& out) const {
    out.clear();
    if (docs.empty()) return;
    // Written one after another; a record that says otherwise is read alone.
    const std::uint64_t from = docs.front().id_offset;
    const std::uint64_t to = docs.back().id_offset + docs.back().id_bytes;
    std::string bytes;
    if (to >= from && to - from <= (std::uint64_t{1} << 26)) {
        bytes.resize(to - from);
        file_.read_at(bytes.data(), bytes.size(), ids_offset_ + from);
    }
    for (const StoredDoc& doc : docs) {
        if (doc.id_offset < from || doc.id_offset + doc.id_bytes > from + bytes.size()) {
            out.push_back(id(doc));
            continue;
        }
        out.emplace_back(bytes, doc.id_offset - from, doc.id_bytes);
        if (crc32c(out.back().data(), out.back().size()) != doc.id_crc)
            throw damaged(path(), "an id's checksum mismatch");
    }
}

FileSeal write_deletes(IndexFile& file, std::uint64_t segment, const std::vector<std::uint32_t>& removed) {
    TableWriter w(file, HEADER_BYTES);
    for (std::uint32_t d : removed) w.add(d, 0);
    Header h;
    h.deletes = true;
    h.documents = removed.size();
    h.ids_offset = HEADER_BYTES;
    h.owner = segment;
    h.tables.push_back(w.finish());
    h.file_bytes = HEADER_BYTES + table_bytes(removed.size());
    std::vector<unsigned char> b = encode(h);
    file.write_at(b.data(), b.size(), 0);
    file.resize(h.file_bytes);
    file.sync();
    return {h.file_bytes, load_le32(&b[8])};
}

Deletes::Deletes(IndexFile file, std::uint64_t segment, std::uint64_t segment_documents, FileSeal seal, bool mapped)
    : file_(std::move(file)), segment_documents_(segment_documents) {
    const std::string& path = file_.path();
    Header h = check_header(file_, true, segment, seal);
    if (mapped) file_.map(seal.bytes);
    if (h.tables.size() != 1 || h.documents != h.tables[0].entries || h.documents > segment_documents) {
        throw damaged(path, "inconsistent header");
    }
    table_ = std::make_unique<TableReader>(file_, h.tables[0], 1, "deletes table");
}

std::vector<bool> Deletes::contains(const std::vector<std::uint64_t>& docs) const {
    std::vector<bool> in(docs.size(), false);
    table_->lookup(docs, [&](std::size_t i, std::uint32_t) { in[i] = true; });
    return in;
}

std::vector<std::uint32_t> Deletes::all() const {
    std::vector<std::uint32_t> out;
    TableReader::Scan s = table_->scan();
    std::uint64_t key = 0;
    std::uint32_t value = 0;
    while (s.next(key, value)) {
        if (key >= segment_documents_) throw damaged(file_.path(), "names document " + std::to_string(key));
        out.push_back(static_cast<std::uint32_t>(key));
    }
    return out;
}

}  // namespace vorn::dedup
