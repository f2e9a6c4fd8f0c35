// Both stored fingerprint formats, written and read: byte layout, framing,
// checksums, counts and lanes checked as they are decoded.
#include "vorn/dedup/formats/stored.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vorn/dedup/io/bytes.h"
#include "vorn/dedup/io/json.h"
#include "dedup/formats/frames.h"
#include "dedup/io/crc32c.h"

namespace vorn::dedup {

namespace {

constexpr char RECORD_MARK[4] = {'V', 'R', 'E', 'C'};
constexpr char END_MARK[4] = {'V', 'E', 'N', 'D'};
// Words, shingles, canonical bytes and lanes: the end of a record in both versions.
constexpr std::size_t COUNTS = 4 + 4 + 8 + VORN_TEXT_LANE_BYTES * LANES;
// Version 1, after the id: its kind, then the counts.
constexpr std::size_t BODY1 = 1 + COUNTS;
// Version 2, a record's body without its id and origin: kind, both lengths, line, counts.
constexpr std::size_t BODY2 = 1 + 4 + 4 + 8 + COUNTS;
// A frame: its mark, the body's length, the body, the CRC-32C of length and body.
constexpr std::size_t FRAME = 4 + 4 + 4;
// What a binary reader asks its input for at once.
constexpr std::size_t CHUNK = std::size_t{1} << 20;

std::uint32_t le32(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const char* s) { return std::uint64_t{le32(s)} | std::uint64_t{le32(s + 4)} << 32; }
void put_le(std::string& out, std::uint64_t v, int bytes) {
    char le[8];
    for (int b = 0; b < bytes; ++b) le[b] = static_cast<char>(v >> (8 * b) & 0xFF);
    out.append(le, static_cast<std::size_t>(bytes));
}

void put_counts(std::string& out, const Record& r) {
    put_le(out, r.words, 4);
    put_le(out, r.shingles, 4);
    put_le(out, r.canonical_bytes, 8);
    for (std::uint64_t lane : r.lanes) put_le(out, lane, 8);
}
void get_counts(const char* p, Record& rec) {
    rec.words = le32(p);
    rec.shingles = le32(p + 4);
    rec.canonical_bytes = le64(p + 8);
    for (std::size_t i = 0; i < LANES; ++i) rec.lanes[i] = le64(p + 16 + 8 * i);
}

bool is_json_number(std::string_view s) {
    std::string error;
    auto v = json::parse(s, error);
    return v && v->kind == json::Value::Kind::number && v->text == s;
}

// A count written as plain decimal digits, at most `max`.
bool parse_count(const json::Value* v, std::uint64_t max, std::uint64_t& out) {
    if (v == nullptr || v->kind != json::Value::Kind::number || v->text.empty()) return false;
    std::uint64_t n = 0;
    for (char c : v->text) {
        if (c < '0' || c > '9') return false;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (max - digit) / 10) return false;
        n = n * 10 + digit;
    }
    out = n;
    return true;
}

bool parse_u32(const json::Value* v, std::uint32_t& out) {
    std::uint64_t n = 0;
    if (!parse_count(v, 0xFFFFFFFFu, n)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

}  // namespace

std::string segment_mismatch(const std::string& where, std::uint32_t stored, std::uint32_t wanted) {
    const std::string version = " (transform version " + std::to_string(stored) + ")";
    if (wanted == 0) {
        return where + ": fingerprints of segmented texts" + version +
               " cannot be compared with those of texts as they are: segment the texts of this run too "
               "(--segment), or fingerprint these again without it";
    }
    if (stored == 0) {
        return where +
               ": fingerprints of texts as they are cannot be compared with those of segmented texts "
               "(--segment): fingerprint these again with it, or run without it";
    }
    return where + ": fingerprints of texts segmented by transform version " + std::to_string(stored) +
           "; this program segments by version " + std::to_string(wanted) + ": fingerprint the texts again";
}

std::string frame(const char (&mark)[4], const std::string& body) {
    std::string out(mark, 4);
    put_le(out, body.size(), 4);
    out += body;
    put_le(out, crc32c(out.data() + 4, out.size() - 4), 4);
    return out;
}

std::string json_record(const Record& r) {
    std::string line = "{";
    line.reserve(160 + 2 * (r.id.size() + r.origin.size()) + r.lanes.size() * 19);
    const std::string place = "\"source\":" + json::quote(r.origin) + ",\"line\":" + std::to_string(r.line);
    switch (r.id_kind) {
        case IdKind::file: line += "\"file\":" + json::quote(r.id); break;
        case IdKind::text: line += "\"id\":" + json::quote(r.id) + "," + place; break;
        case IdKind::number: line += "\"id\":" + r.id + "," + place; break;
        case IdKind::line: line += place; break;
    }
    line += ",\"words\":" + std::to_string(r.words) + ",\"shingles\":" + std::to_string(r.shingles) +
            ",\"canonical_bytes\":" + std::to_string(r.canonical_bytes);
    // Under another name than "signature", which older readers require.
    line += r.segment == 0 ? ",\"signature\":["
                           : ",\"segment\":" + std::to_string(r.segment) + ",\"segmented_signature\":[";
    // Each lane as 16 lowercase hexadecimal digits, written in place: the
    // records of a fast run are written on one thread.
    constexpr char HEX[] = "0123456789abcdef";
    std::size_t at = line.size();
    line.resize(at + r.lanes.size() * 19 - 1 + 3);
    for (std::size_t i = 0; i < r.lanes.size(); ++i) {
        if (i != 0) line[at++] = ',';
        line[at] = line[at + 17] = '"';
        std::uint64_t lane = r.lanes[i];
        for (std::size_t d = 16; d > 0; --d, lane >>= 4) line[at + d] = HEX[lane & 15];
        at += 18;
    }
    line.replace(at, 3, "]}\n");
    return line;
}

std::string binary_record(const Record& r) {
    std::string body;
    body.reserve(BODY2 + r.id.size() + r.origin.size());
    body += static_cast<char>(r.id_kind);
    put_le(body, r.id.size(), 4);
    body += r.id;
    put_le(body, r.origin.size(), 4);
    body += r.origin;
    put_le(body, r.line, 8);
    put_counts(body, r);
    return frame(RECORD_MARK, body);
}

std::string binary_end(std::uint64_t records) {
    std::string body;
    put_le(body, records, 8);
    return frame(END_MARK, body);
}

FingerprintWriter::FingerprintWriter(Sink out, StoredFormat format, std::uint32_t segment)
    : out_(std::move(out)), format_(format), segment_(segment) {
    if (format_ != StoredFormat::binary) return;
    if (segment_ == 0) {
        out_.write(std::string_view(BINARY_MAGIC, BINARY_HEADER));
    } else {
        std::string body;
        put_le(body, segment_, 4);
        out_.write(std::string(BINARY_SEGMENTED_MAGIC, BINARY_HEADER) + frame(SEGMENT_MARK, body));
    }
}

void FingerprintWriter::write(const Record& r) {
    // A binary file says once what all its records hold.
    if (r.segment != segment_) throw std::logic_error("a record of another kind of text than its file's");
    out_.write(format_ == StoredFormat::binary ? binary_record(r) : json_record(r));
    ++records_;
}

void FingerprintWriter::finish() {
    if (format_ == StoredFormat::binary) out_.write(binary_end(records_));
    out_.flush();
}

Result parse_json_record(std::string_view text, const std::string& file, std::size_t line) {
    std::string where = file + " line " + std::to_string(line);
    std::string error;
    auto v = json::parse_members(text,
                                 {"file", "id", "source", "line", "words", "shingles", "canonical_bytes", "signature",
                                  "segment", "segmented_signature"},
                                 LANES, error);
    if (!v) return failure(where + ": invalid JSON: " + error);
    if (v->kind != json::Value::Kind::object) return failure(where + ": not a JSON object");
    Record rec;
    const json::Value* id = v->find("file");
    const json::Value* source = v->find("source");
    if (id != nullptr) {
        if (id->kind != json::Value::Kind::string) return failure(where + ": \"file\" is not a string");
        rec.id_kind = IdKind::file;
    } else if ((id = v->find("id")) != nullptr) {
        if (id->kind != json::Value::Kind::string && id->kind != json::Value::Kind::number) {
            return failure(where + ": \"id\" is not a string or a number");
        }
        rec.id_kind = id->kind == json::Value::Kind::string ? IdKind::text : IdKind::number;
    } else if (source != nullptr) {
        rec.id_kind = IdKind::line;
    } else {
        return failure(where + ": no \"file\", \"id\" or \"source\" member");
    }
    if (id != nullptr) rec.id = id->text;
    if (rec.id.size() > MAX_ID_BYTES) return failure(where + ": an id longer than " + byte_size(MAX_ID_BYTES));
    if (rec.id_kind != IdKind::file) {
        // Records written before they said where their document came from
        // count as coming from this file.
        rec.origin = file;
        rec.line = line;
        if (source != nullptr) {
            if (source->kind != json::Value::Kind::string ||
                !parse_count(v->find("line"), ~std::uint64_t{0}, rec.line)) {
                return failure(where + ": \"source\" must be a string and \"line\" a count");
            }
            rec.origin = source->text;
        }
    }
    where = (rec.id_kind == IdKind::line ? rec.origin + " line " + std::to_string(rec.line) : json::quote(rec.id)) +
            " (" + where + ")";
    if (!parse_u32(v->find("words"), rec.words) || !parse_u32(v->find("shingles"), rec.shingles)) {
        return failure(where + ": \"words\" and \"shingles\" must be 32-bit counts");
    }
    // Only informative, so it may be left out; but not given wrong.
    if (const json::Value* cb = v->find("canonical_bytes");
        cb != nullptr && !parse_count(cb, ~std::uint64_t{0}, rec.canonical_bytes)) {
        return failure(where + ": \"canonical_bytes\" must be a 64-bit count");
    }
    // A segmented text's lanes are its "segmented_signature", beside the
    // transform's version, and never also a "signature".
    const json::Value* segment = v->find("segment");
    if (segment != nullptr && (!parse_u32(segment, rec.segment) || rec.segment == 0)) {
        return failure(where + ": \"segment\" must be the transform's version, a count from 1");
    }
    const char* lanes_member = segment != nullptr ? "segmented_signature" : "signature";
    if (v->find(segment != nullptr ? "signature" : "segmented_signature") != nullptr) {
        return failure(where + ": \"segmented_signature\" goes with \"segment\", \"signature\" without it");
    }
    const json::Value* sig = v->find(lanes_member);
    if (sig == nullptr || sig->kind != json::Value::Kind::array || sig->items.size() != rec.lanes.size()) {
        return failure(where + ": \"" + lanes_member + "\" must be an array of 128 lanes");
    }
    for (std::size_t i = 0; i < rec.lanes.size(); ++i) {
        const json::Value& lane = sig->items[i];
        bool ok = lane.kind == json::Value::Kind::string && lane.text.size() == 16;
        std::uint64_t x = 0;
        for (std::size_t k = 0; ok && k < 16; ++k) {
            char c = lane.text[k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            ok = d >= 0;
            x = x << 4 | static_cast<std::uint64_t>(d);
        }
        if (!ok) return failure(where + ": lane " + std::to_string(i) + " is not 16 lowercase hexadecimal digits");
        rec.lanes[i] = x;
    }
    Result r;
    r.record = std::move(rec);
    return r;
}

BinaryRecordReader::BinaryRecordReader(Input& in, std::string name, std::string head)
    : in_(in), name_(std::move(name)), buf_(std::move(head)), end_(buf_.size()) {}

bool BinaryRecordReader::ensure(std::size_t n) {
    while (available() < n && !eof_) {
        // Large reads into a buffer that grows only for a record larger
        // than it: what is left of the last read moves to the front.
        if (pos_ >= CHUNK) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            dropped_ += pos_;
            end_ -= pos_;
            pos_ = 0;
        }
        const std::size_t want = std::max(CHUNK, n - available());
        if (buf_.size() < end_ + want) buf_.resize(end_ + want);
        const std::size_t got = in_.read(buf_.data() + end_, buf_.size() - end_);
        end_ += got;
        if (got == 0) eof_ = true;
    }
    return available() >= n;
}

std::string BinaryRecordReader::records_so_far() const {
    return std::to_string(records_) + (records_ == 1 ? " record" : " records") + " read before it";
}

std::size_t BinaryRecordReader::frame_at(std::size_t at) {
    if (!ensure(at + BINARY_HEADER)) return 0;
    const char* p = buf_.data() + pos_ + at;
    if (std::memcmp(p, BINARY_MAGIC, 7) == 0) return p[7] >= '1' && p[7] <= '3' ? BINARY_HEADER : 0;
    const bool record = std::memcmp(p, RECORD_MARK, 4) == 0;
    const bool segment = std::memcmp(p, SEGMENT_MARK, 4) == 0;
    if (!record && !segment && std::memcmp(p, END_MARK, 4) != 0) return 0;
    const std::uint32_t length = le32(p + 4);
    if (record ? length < BODY2 || length > BODY2 + 2 * std::size_t{MAX_ID_BYTES} : length != (segment ? 4 : 8)) {
        return 0;
    }
    if (!ensure(at + FRAME + length)) return 0;
    p = buf_.data() + pos_ + at;  // the buffer may have moved
    if (crc32c(p + 4, 4 + std::size_t{length}) != le32(p + 8 + length)) return 0;
    if (record) {
        // The lengths inside agree with the frame's, the kind is known, and
        // a number is one.
        const char* body = p + 8;
        const std::uint32_t id = le32(body + 1);
        if (static_cast<unsigned char>(body[0]) > 3 || id > length - BODY2) return 0;
        const std::uint32_t origin = le32(body + 5 + id);
        if (std::size_t{id} + origin + BODY2 != length) return 0;
        if (body[0] == static_cast<char>(IdKind::number) && !is_json_number(std::string_view(body + 5, id))) {
            return 0;
        }
    }
    return FRAME + length;
}

bool BinaryRecordReader::header_here() {
    ensure(BINARY_HEADER);
    const std::size_t n = std::min<std::size_t>(available(), 7);
    return n > 0 && std::memcmp(buf_.data() + pos_, BINARY_MAGIC, n) == 0;
}

void BinaryRecordReader::resync(std::uint64_t from, const std::string& what, std::string& problem) {
    part_damaged_ = true;
    problem = name_ + ": " + what + " at byte " + std::to_string(from) + " (" + records_so_far() + "); ";
    consume(1);
    for (;;) {
        if (!ensure(1)) {
            problem += "the rest of the input, " + std::to_string(offset() - from) + " bytes, holds no whole record";
            open_ = false;
            return;
        }
        const char* here = buf_.data() + pos_;
        const void* mark = std::memchr(here, 'V', available());
        if (mark == nullptr) {
            consume(available());
            continue;
        }
        consume(static_cast<std::size_t>(static_cast<const char*>(mark) - here));
        const std::size_t size = frame_at(0);
        if (version_ >= 2 ? size != 0 : size == BINARY_HEADER) {
            problem += std::to_string(offset() - from) + " bytes passed over; reading resumes at byte " +
                       std::to_string(offset());
            return;
        }
        consume(1);
    }
}

bool BinaryRecordReader::version1(Record& rec, std::string& problem) {
    const std::uint64_t at = offset();
    const std::string number = "record " + std::to_string(records_ + 1);
    if (!ensure(4)) {
        problem = name_ + ": cut short at byte " + std::to_string(at) + " (" + records_so_far() + ")";
        consume(available());
        return true;
    }
    const std::uint32_t id_len = le32(buf_.data() + pos_);
    if (id_len > MAX_ID_BYTES) {
        resync(at, number + " is damaged (an id of " + std::to_string(id_len) + " bytes)", problem);
        return true;
    }
    if (!ensure(4 + std::size_t{id_len} + BODY1)) {
        problem =
            name_ + ": cut short at byte " + std::to_string(at) + ", inside " + number + " (" + records_so_far() + ")";
        consume(available());
        return true;
    }
    const char* p = buf_.data() + pos_;
    const auto kind = static_cast<unsigned char>(p[4 + id_len]);
    if (kind > 1) {
        resync(at, number + " is damaged (id kind " + std::to_string(kind) + ")", problem);
        return true;
    }
    rec = Record{};
    rec.id.assign(p + 4, id_len);
    rec.id_kind = static_cast<IdKind>(kind);
    get_counts(p + 4 + id_len + 1, rec);
    ++records_;
    if (rec.id_kind == IdKind::text) {
        rec.origin = name_;
        rec.line = records_;
    }
    consume(4 + std::size_t{id_len} + BODY1);
    return true;
}

bool BinaryRecordReader::version2(std::string_view& frame, std::string& problem) {
    const std::uint64_t at = offset();
    const std::size_t size = frame_at(0);
    if (size == 0) {
        // A frame whose mark and length look right but that the end cuts off
        // was cut short; anything else is damage.
        const char* p = buf_.data() + pos_;
        const bool marked =
            available() >= 8 && (std::memcmp(p, RECORD_MARK, 4) == 0 || std::memcmp(p, END_MARK, 4) == 0);
        const bool cut =
            marked && le32(p + 4) <= BODY2 + 2 * std::size_t{MAX_ID_BYTES} && eof_ && available() < FRAME + le32(p + 4);
        resync(at, cut || available() < 8 ? "a record cut short" : "a damaged record", problem);
        return true;
    }
    const char* p = buf_.data() + pos_;
    if (std::memcmp(p, SEGMENT_MARK, 4) == 0) {  // belongs right after a version 3 header
        problem = name_ + ": a header's frame out of place at byte " + std::to_string(at);
        consume(size);
        return true;
    }
    if (std::memcmp(p, END_MARK, 4) == 0) {
        const std::uint64_t counted = le64(p + 8);
        if (open_ && counted != part_records_ && !part_damaged_) {
            problem = name_ + ": the end mark at byte " + std::to_string(at) + " counts " + std::to_string(counted) +
                      " records where " + std::to_string(part_records_) + " could be read";
        }
        open_ = false;
        consume(size);
        return !problem.empty();
    }
    frame = std::string_view(p, size);
    ++records_;
    ++part_records_;
    consume(size);
    return true;
}

Record decode_frame(std::string_view frame, std::uint32_t segment) {
    const char* body = frame.data() + 8;
    const std::uint32_t id_len = le32(body + 1);
    const char* origin = body + 5 + id_len;
    const std::uint32_t origin_len = le32(origin);
    Record rec;
    rec.id_kind = static_cast<IdKind>(body[0]);
    rec.id.assign(body + 5, id_len);
    rec.origin.assign(origin + 4, origin_len);
    rec.line = le64(origin + 4 + origin_len);
    get_counts(origin + 12 + origin_len, rec);
    rec.segment = segment;
    return rec;
}

std::size_t frame_size(std::string_view data) { return FRAME + le32(data.data() + 4); }

bool BinaryRecordReader::next(Record& rec, std::string& problem) {
    std::string_view frame;
    if (!next_frame(frame, rec, problem)) return false;
    if (!frame.empty()) rec = decode_frame(frame, segment_);
    return true;
}

bool BinaryRecordReader::next_frame(std::string_view& frame, Record& rec, std::string& problem) {
    frame = {};
    problem.clear();
    for (;;) {
        if (!ensure(1)) {
            if (!open_) return false;
            open_ = false;
            problem = name_ + ": cut short: no end mark after the last record (" + std::to_string(records_) +
                      " records read)";
            return true;
        }
        if (!header_here()) {
            if (version_ == 1 ? version1(rec, problem) : version2(frame, problem)) return true;
            continue;
        }
        const std::uint64_t at = offset();
        if (available() < BINARY_HEADER) {
            problem = name_ + ": cut short inside the header at byte " + std::to_string(at);
            consume(available());
            open_ = false;
            return true;
        }
        const char version = buf_[pos_ + 7];
        if (version < '1' || version > '3') {
            throw InputError(Error::Kind::unsupported, name_,
                             name_ + ": the header at byte " + std::to_string(at) + " is of format version " +
                                 json::quote(std::string_view(&version, 1)) + "; this program reads versions 1 to 3");
        }
        if (open_) {  // the header stays, for the next call
            open_ = false;
            problem = name_ + ": cut short: no end mark before the header at byte " + std::to_string(at) + " (" +
                      records_so_far() + ")";
            return true;
        }
        consume(BINARY_HEADER);
        version_ = version - '0';
        segment_ = 0;
        if (version_ == 3) {
            // What the part's records hold cannot be guessed without it.
            const std::size_t size = frame_at(0);
            if (size == 0 || std::memcmp(buf_.data() + pos_, SEGMENT_MARK, 4) != 0 ||
                (segment_ = le32(buf_.data() + pos_ + 8)) == 0) {
                throw InputError(Error::Kind::damaged, name_,
                                 name_ + ": the version 3 header at byte " + std::to_string(at) +
                                     " is not followed by a whole segment frame: what its records hold is unknown");
            }
            consume(size);
        }
        open_ = version_ >= 2;
        part_records_ = 0;
        part_damaged_ = false;
    }
}

}  // namespace vorn::dedup
