// The stored shingle sets: frames written and read back, every byte checked.
#include "vorn/dedup/formats/shingle_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <functional>
#include <cstring>

#include "vorn/dedup/formats/stored.h"
#include "vorn/dedup/io/hash.h"
#include "vorn/dedup/io/input.h"
#include "dedup/io/crc32c.h"

namespace vorn::dedup {

static_assert(std::endian::native == std::endian::little, "hashes are stored little-endian as they are");

namespace {

constexpr char SET_MARK[4] = {'V', 'S', 'E', 'T'};
constexpr char END_MARK[4] = {'V', 'E', 'N', 'D'};
// A set's body before its hashes: the key and the count.
constexpr std::size_t SET_HEAD = 8 + 4;

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out += static_cast<char>(v >> (8 * b) & 0xFF);
}

std::uint64_t get_le(const char* s, int bytes) {
    std::uint64_t v = 0;
    for (int b = bytes - 1; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(s[b]);
    return v;
}

}  // namespace

std::uint64_t shingle_key(const Record& r) {
    std::uint64_t h = 0xCBF29CE484222325u;  // FNV-1a over the name
    for (char c : name_of(r)) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
    for (std::uint64_t lane : r.lanes) h = mix64(h ^ lane);
    return h;
}

ShingleSetWriter::ShingleSetWriter(Sink out, std::uint32_t segment) : out_(std::move(out)) {
    if (segment == 0) {
        out_.write(std::string_view(SHINGLE_MAGIC, 8));
        return;
    }
    std::string body;
    put_le(body, segment, 4);
    out_.write(std::string(SHINGLE_SEGMENTED_MAGIC, 8) + frame(SEGMENT_MARK, body));
}

void ShingleSetWriter::write(const Record& r) {
    std::string body;
    body.reserve(SET_HEAD + 8 * r.shingle_set.size());
    put_le(body, shingle_key(r), 8);
    put_le(body, r.shingle_set.size(), 4);
    // Little-endian as they are (the engine runs on little-endian machines only).
    body.append(reinterpret_cast<const char*>(r.shingle_set.data()), 8 * r.shingle_set.size());
    out_.write(frame(SET_MARK, body));
    ++sets_;
}

void ShingleSetWriter::finish() {
    std::string body;
    put_le(body, sets_, 8);
    out_.write(frame(END_MARK, body));
    out_.flush();
}

ShingleSetReader::ShingleSetReader(const std::string& fingerprints)
    : path_(shingle_file_for(fingerprints)), fingerprints_(fingerprints) {
    const std::string advice =
        " (vorn-text fingerprint --shingles stores them beside the fingerprints; "
        "--verify exact needs them)";
    if (fingerprints == "-") {
        throw InputError(Error::Kind::usage, "-",
                         "standard input: stored fingerprints read from standard input have no shingle sets beside "
                         "them" +
                             advice);
    }
    in_.reset(std::fopen(path_.c_str(), "rb"));
    if (in_ == nullptr) {
        const int err = errno;
        throw InputError(Error::Kind::read, path_,
                         path_ + ": " + std::strerror(err) + ": no shingle sets stored beside " + fingerprints + advice,
                         err);
    }
    char magic[8];
    const bool whole = std::fread(magic, 1, 8, in_.get()) == 8;
    const bool segmented = whole && std::memcmp(magic, SHINGLE_SEGMENTED_MAGIC, 8) == 0;
    if (!whole || (std::memcmp(magic, SHINGLE_MAGIC, 8) != 0 && !segmented)) {
        const bool ours = whole && std::memcmp(magic, SHINGLE_MAGIC, 7) == 0;
        throw InputError(ours ? Error::Kind::unsupported : Error::Kind::damaged, path_,
                         path_ + (ours ? ": stored shingle sets of a version this program does not read"
                                       : ": not a file of stored shingle sets"));
    }
    offset_ = 8;
    if (segmented) {
        char head[12 + 4];  // mark, length, version, checksum
        if (std::fread(head, 1, sizeof head, in_.get()) != sizeof head || std::memcmp(head, SEGMENT_MARK, 4) != 0 ||
            get_le(head + 4, 4) != 4 || crc32c(head + 4, 8) != get_le(head + 12, 4) ||
            (segment_ = static_cast<std::uint32_t>(get_le(head + 8, 4))) == 0) {
            damaged(8, "no whole segment frame after the header");
        }
        offset_ += sizeof head;
    }
}

void ShingleSetReader::damaged(std::uint64_t at, const std::string& what) const {
    throw InputError(Error::Kind::damaged, path_, path_ + ": damaged at byte " + std::to_string(at) + ": " + what);
}

bool ShingleSetReader::next_frame() {
    const std::uint64_t at = offset_;
    char head[8];
    const std::size_t got = std::fread(head, 1, 8, in_.get());
    if (std::ferror(in_.get()) != 0) throw system_failure<InputError>(Error::Kind::read, path_, "cannot read", errno);
    if (got == 0) damaged(at, "it ends without its end mark (cut short?)");
    if (got < 8) damaged(at, "a frame cut short");
    const bool set = std::memcmp(head, SET_MARK, 4) == 0;
    if (!set && std::memcmp(head, END_MARK, 4) != 0) damaged(at, "not the start of a frame");
    const std::uint64_t length = get_le(head + 4, 4);
    struct stat st {};
    if (::fstat(fileno(in_.get()), &st) != 0) {
        throw system_failure<InputError>(Error::Kind::read, path_, "cannot read", errno);
    }
    if (at + 8 + length + 4 > static_cast<std::uint64_t>(st.st_size)) damaged(at, "a frame cut short");
    if (set ? length < SET_HEAD || (length - SET_HEAD) % 8 != 0 : length != 8) damaged(at, "a frame of a wrong length");
    body_.resize(static_cast<std::size_t>(length) + 4);
    if (std::fread(body_.data(), 1, body_.size(), in_.get()) != body_.size()) {
        throw system_failure<InputError>(Error::Kind::read, path_, "cannot read",
                                         std::ferror(in_.get()) != 0 ? errno : EIO);
    }
    const auto crc = static_cast<std::uint32_t>(get_le(body_.data() + length, 4));
    if (crc32c(body_.data(), static_cast<std::size_t>(length), crc32c(head + 4, 4)) != crc) {
        damaged(at, "its checksum does not match");
    }
    body_.resize(static_cast<std::size_t>(length));
    offset_ = at + 8 + length + 4;
    if (!set && get_le(body_.data(), 8) != sets_) damaged(at, "its end mark counts other sets than it holds");
    return set;
}

void ShingleSetReader::read_for(Record& r) {
    if (r.segment != segment_)
        throw InputError(Error::Kind::usage, path_, segment_mismatch(path_, segment_, r.segment));
    const std::uint64_t key = shingle_key(r);
    for (;;) {
        const std::uint64_t at = offset_;
        if (!next_frame()) {
            throw InputError(Error::Kind::damaged, path_,
                             path_ + ": no shingle set for " + name_of(r) + " of " + fingerprints_ +
                                 " (the sets were stored for other fingerprints)");
        }
        ++sets_;
        if (get_le(body_.data(), 8) != key) continue;  // a record that never came
        const std::uint64_t n = get_le(body_.data() + 8, 4);
        if (SET_HEAD + 8 * n != body_.size()) damaged(at, "a set of a wrong length");
        r.shingle_set.resize(static_cast<std::size_t>(n));
        std::memcpy(r.shingle_set.data(), body_.data() + SET_HEAD, 8 * n);
        if (std::adjacent_find(r.shingle_set.begin(), r.shingle_set.end(), std::greater_equal<>()) !=
            r.shingle_set.end()) {
            damaged(at, "a set out of order");
        }
        if (n == 0 && r.shingles != 0) damaged(at, "an empty set for a record with shingles");
        return;
    }
}

void ShingleSetReader::finish() {
    while (next_frame()) ++sets_;
}

}  // namespace vorn::dedup
