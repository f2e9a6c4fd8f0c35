// Both stored fingerprint formats, written and read: byte layout, counts
// and lanes checked as they are decoded.
#include "dedup/stored.hpp"

#include "dedup/json.hpp"

namespace vorn::dedup {

namespace {

// The binary record after its id: id kind, words, shingles, canonical bytes, lanes.
constexpr std::size_t kBinaryBody = 1 + 4 + 4 + 8 + VORN_TEXT_LANE_BYTES * kLanes;
// An id longer than this is taken for damage rather than allocated.
constexpr std::uint32_t kMaxBinaryId = 1u << 20;

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | p[b];
    return v;
}
void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out += static_cast<char>(v >> (8 * b) & 0xFF);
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

std::string json_record(const Record& r) {
    std::string line = std::string("{\"") + (r.id_is_file ? "file" : "id") + "\":" + json::quote(r.id) +
                       ",\"words\":" + std::to_string(r.words) + ",\"shingles\":" + std::to_string(r.shingles) +
                       ",\"canonical_bytes\":" + std::to_string(r.canonical_bytes) + ",\"signature\":[";
    for (std::size_t i = 0; i < r.lanes.size(); ++i) {
        char lane[20];
        std::snprintf(lane, sizeof lane, "%s\"%016llx\"", i == 0 ? "" : ",",
                      static_cast<unsigned long long>(r.lanes[i]));
        line += lane;
    }
    return line + "]}\n";
}

std::string binary_record(const Record& r) {
    std::string out;
    out.reserve(4 + r.id.size() + kBinaryBody);
    put_le(out, r.id.size(), 4);
    out += r.id;
    out += static_cast<char>(r.id_is_file ? 1 : 0);
    put_le(out, r.words, 4);
    put_le(out, r.shingles, 4);
    put_le(out, r.canonical_bytes, 8);
    for (std::uint64_t lane : r.lanes) put_le(out, lane, 8);
    return out;
}

FingerprintWriter::FingerprintWriter(std::FILE* out, StoredFormat format) : out_(out), format_(format), ok_(true) {
    if (format_ == StoredFormat::binary) put(std::string_view(kBinaryMagic, sizeof kBinaryMagic));
}

bool FingerprintWriter::put(std::string_view bytes) {
    if (ok_) ok_ = std::fwrite(bytes.data(), 1, bytes.size(), out_) == bytes.size();
    return ok_;
}

void FingerprintWriter::write(const Record& r) {
    put(format_ == StoredFormat::binary ? binary_record(r) : json_record(r));
}

bool FingerprintWriter::finish() { return ok_ && std::fflush(out_) == 0; }

Result parse_json_record(std::string_view line, std::string where) {
    std::string error;
    auto v = json::parse(line, error);
    if (!v) return failure(where + ": invalid JSON: " + error);
    if (v->kind != json::Value::Kind::object) return failure(where + ": not a JSON object");
    Record rec;
    const json::Value* id = v->find("file");
    if (id == nullptr) {
        id = v->find("id");
        rec.id_is_file = false;
    }
    if (id == nullptr || id->kind != json::Value::Kind::string) return failure(where + ": no \"file\" or \"id\" string");
    rec.id = id->text;
    where = json::quote(rec.id) + " (" + where + ")";
    if (!parse_u32(v->find("words"), rec.words) || !parse_u32(v->find("shingles"), rec.shingles)) {
        return failure(where + ": \"words\" and \"shingles\" must be 32-bit counts");
    }
    // Only informative, so it may be left out; but not given wrong.
    if (const json::Value* cb = v->find("canonical_bytes");
        cb != nullptr && !parse_count(cb, ~std::uint64_t{0}, rec.canonical_bytes)) {
        return failure(where + ": \"canonical_bytes\" must be a 64-bit count");
    }
    const json::Value* sig = v->find("signature");
    if (sig == nullptr || sig->kind != json::Value::Kind::array || sig->items.size() != rec.lanes.size()) {
        return failure(where + ": \"signature\" must be an array of 128 lanes");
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

bool BinaryRecordReader::next(Record& rec) {
    auto truncated = [&] { return InputError(name_ + ": truncated after " + std::to_string(count_) + " records"); };
    auto damaged = [&](const std::string& what) {
        return InputError(name_ + ": record " + std::to_string(count_ + 1) + " is damaged (" + what + ")");
    };
    unsigned char len_bytes[4];
    std::size_t got = std::fread(len_bytes, 1, 4, in_);
    if (got == 0 && std::feof(in_)) return false;
    if (got != 4) throw truncated();
    std::uint32_t id_len = le32(len_bytes);
    if (id_len > kMaxBinaryId) throw damaged("id of " + std::to_string(id_len) + " bytes");
    std::string id(id_len, '\0');
    unsigned char body[kBinaryBody];
    if (std::fread(id.data(), 1, id_len, in_) != id_len || std::fread(body, 1, sizeof body, in_) != sizeof body) {
        throw truncated();
    }
    if (body[0] > 1) throw damaged("id kind " + std::to_string(body[0]));
    rec.id = std::move(id);
    rec.id_is_file = body[0] == 1;
    rec.words = le32(body + 1);
    rec.shingles = le32(body + 5);
    rec.canonical_bytes = le64(body + 9);
    for (std::size_t i = 0; i < kLanes; ++i) rec.lanes[i] = le64(body + 17 + 8 * i);
    ++count_;
    return true;
}

}  // namespace vorn::dedup
