// Survivors: what became of each input item, the choice per cluster, and the
// kept and removed outputs.
#include "vorn/dedup/run/survivors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "vorn/dedup/corpus/documents.h"
#include "vorn/dedup/io/hash.h"
#include "vorn/dedup/io/input.h"
#include "vorn/dedup/io/json.h"
#include "vorn/dedup/io/safe_file.h"
#include "vorn/dedup/search/search.h"
#include "dedup/io/spill.h"
#include "dedup/run/found.h"

namespace vorn::dedup {

namespace {

constexpr std::size_t LANE_BYTES = sizeof(Signature);

// Writes `out` in pieces of this much: large enough that the compressor
// takes them without a copy.
constexpr std::size_t FLUSH = std::size_t{1} << 20;
// Lanes gathered before they go to their file.
constexpr std::size_t LANES_WRITE = std::size_t{1} << 20;

int open_lanes_file(const std::string& dir) {
    return open_unnamed_file<SpillError>(dir.empty() ? default_temporary_directory() : dir,
                                         "cannot create a temporary file for the lanes");
}

// Why a list of paths ending in `separator` cannot hold `path` (which --list
// would read back as another), or null. No path holds a NUL.
const char* unlistable(const std::string& path, char separator) {
    if (separator != '\n') return nullptr;
    if (path.find('\n') != std::string::npos) return "holds a line feed";
    if (path.ends_with('\r')) return "ends in a carriage return";
    return nullptr;
}

// One more checksum folded into a source's digest, in order.
void fold(std::vector<std::uint64_t>& digests, std::uint32_t source, std::uint64_t checksum) {
    if (digests.size() <= source) digests.resize(source + 1);
    digests[source] = mix64(digests[source] ^ checksum) + checksum;
}

}  // namespace

Survivors::Survivors(Observer& inner, KeepRule rule, std::optional<std::string> lanes_dir, const Corpus* kept_from)
    : inner_(inner), rule_(std::move(rule)), kept_from_(kept_from) {
    if (kept_from_ != nullptr && !kept_from_->checksums)
        throw std::logic_error("the kept documents are written from a corpus read with checksums");
    if (lanes_dir) lanes_fd_ = open_lanes_file(*lanes_dir);
}

Survivors::~Survivors() {
    if (lanes_fd_ >= 0) ::close(lanes_fd_);
}

void Survivors::outcome(const Result& r, std::optional<DocNumber> d) {
    inner_.outcome(r, d);
    fates_.push_back(!r.record ? skipped_item : d ? searched : unsearched);
    if (r.checksum != 0) fold(digests_, r.source, r.checksum);
    if (!r.record) return;
    with_member_ += r.rank.has_value();
    if (kept_from_ != nullptr && r.record->id_kind == IdKind::file &&
        unlistable(r.record->id, kept_from_->list_separator) != nullptr) {
        if (!d) check_listable(r.record->id);  // in no cluster: kept whatever the others are
        unlisted_.push_back(*d);
    }
    if (!d) return;
    repeats_.push_back(false);
    if (ranks_documents(rule_.policy)) ranks_.push_back(keep_rank(rule_.policy, r.record->canonical_bytes, r.rank));
    if (lanes_fd_ >= 0) {
        // Documents come in number order: their lanes go out in large writes.
        lanes_pending_.append(reinterpret_cast<const char*>(r.record->lanes.data()), LANE_BYTES);
        if (lanes_pending_.size() >= LANES_WRITE) write_lanes();
    }
}

void Survivors::write_lanes() {
    const char* p = lanes_pending_.data();
    for (std::size_t done = 0; done < lanes_pending_.size();) {
        const ssize_t n =
            ::pwrite(lanes_fd_, p + done, lanes_pending_.size() - done, static_cast<off_t>(lanes_written_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw system_failure<SpillError>(Error::Kind::write, "the temporary file of lanes", "cannot write", errno);
        done += static_cast<std::size_t>(n);
    }
    lanes_written_ += lanes_pending_.size();
    lanes_pending_.clear();
}

void Survivors::repeated(DocNumber d) {
    inner_.repeated(d);
    repeats_[d] = true;
}

Signature Survivors::lanes_of(DocNumber d) const {
    Signature lanes;
    auto* p = reinterpret_cast<char*>(lanes.data());
    const off_t at = static_cast<off_t>(d) * static_cast<off_t>(LANE_BYTES);
    for (std::size_t done = 0; done < LANE_BYTES;) {
        const ssize_t n = ::pread(lanes_fd_, p + done, LANE_BYTES - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw system_failure<SpillError>(Error::Kind::read, "the temporary file of lanes", "cannot read",
                                             n == 0 ? EIO : errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return lanes;
}

void Survivors::check_listable(const std::string& path) const {
    const char* what = unlistable(path, kept_from_->list_separator);
    if (what == nullptr) return;
    throw InputError(Error::Kind::usage, path,
                     json::quote(path) + ": a path that " + what +
                         " cannot be written to a list of paths one a line, which --list would read as another: "
                         "-0 (--null) writes the kept paths NUL-separated (and reads --list files so)");
}

void Survivors::choose(const Found& found) {
    if (lanes_fd_ >= 0) write_lanes();
    if (rule_.policy == KeepRule::Policy::field && with_member_ == 0 && !ranks_.empty()) {
        throw InputError(Error::Kind::usage, rule_.field,
                         "--keep " + rule_.field + ": " + no_document_has(rule_.field));
    }
    survivors_ = choose_survivors(found.parts().clusters, rule_.policy, ranks_);
    for (DocNumber d : unlisted_) {
        if (!repeats_[d] && survivor_of(found, d) == d) check_listable(found.id(d));
    }
    removed_ = 0;
    for (std::uint32_t c = 1; c <= found.clusters(); ++c) removed_ += found.members(c).size() - 1;
    std::size_t searched_documents = 0, unsearched_documents = 0, repeats = 0;
    for (std::uint8_t f : fates_) {
        searched_documents += f == searched;
        unsearched_documents += f == unsearched;
    }
    for (bool r : repeats_) repeats += r;
    kept_ = searched_documents - repeats - removed_ + unsearched_documents;
}

DocNumber Survivors::survivor_of(const Found& found, DocNumber d) const {
    const std::uint32_t c = found.cluster_of(d);
    return c == 0 ? d : survivors_[c - 1];
}

void Survivors::write_removed(const Found& found, CompressedWriter& out) const {
    std::string buf;
    for (DocNumber d = 0; d < found.documents(); ++d) {
        const DocNumber s = survivor_of(found, d);
        if (s == d) continue;
        buf += "{\"id\":" + json::quote(found.id(d)) + ",\"survivor\":" + json::quote(found.id(s)) +
               ",\"similarity\":" + similarity_to_survivor(found, d) + "}\n";
        if (buf.size() >= FLUSH) {
            out.write(buf);
            buf.clear();
        }
    }
    out.write(buf);
}

std::string Survivors::similarity_to_survivor(const Found& found, DocNumber d) const {
    const DocNumber s = survivor_of(found, d);
    if (s == d) return "1";
    if (found.exact()) return exact_similarity_text(found.overlap(d, s));
    return similarity_text(lanes_fd_ >= 0 ? agreeing_lanes(lanes_of(d).data(), lanes_of(s).data()) : 0);
}

std::optional<std::string> Survivors::cannot_write_kept(const Corpus& corpus) {
    for (const Source& s : corpus.sources) {
        if (s.kind == Source::Kind::jsonl && corpus.copies != nullptr) continue;  // copied as first read
        if (s.name == "-") return "standard input cannot be read a second time to write the kept documents";
        struct stat st {};
        if (::stat(s.name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            return s.name + " is not a regular file: it cannot be read a second time to write the kept documents";
        }
        if (s.kind == Source::Kind::fingerprints) {
            return "stored fingerprints hold no documents to write (" + s.name + ")";
        }
    }
    return std::nullopt;
}

void Survivors::write_kept(const Corpus& corpus, const Found& found, CompressedWriter& out) const {
    if (auto why = cannot_write_kept(corpus)) throw InputError(Error::Kind::usage, "", *why);
    if (&corpus != kept_from_) throw std::logic_error("write_kept: not the corpus the survivors were told of");
    std::size_t item = 0;
    DocNumber next = 0;
    auto changed = [](const std::string& name) {
        return InputError(Error::Kind::damaged, name,
                          name + ": changed since it was read: the kept documents cannot be written");
    };
    // Every JSON Lines document's line is checked, kept or not: a record
    // edited in place between the readings is never written unchecked.
    std::vector<std::uint64_t> digests;
    read_sources(
        corpus,
        [&](Item&& t) {
            if (item == fates_.size()) throw changed(t.name);
            if (t.kind == Item::Kind::json_document) {
                std::string_view line = t.lent;
                if (line.ends_with('\n')) line.remove_suffix(1);
                fold(digests, t.source, line_checksum(line));
            }
            const std::uint8_t fate = fates_[item++];
            if (fate == skipped_item) return;
            if (fate == searched) {
                const DocNumber d = next++;
                const bool same =
                    t.kind == Item::Kind::file ? found.id(d) == t.name : found.parts().documents.info(d).line == t.line;
                if (!same || t.kind == Item::Kind::done) throw changed(t.name);
                if (repeats_[d] || survivor_of(found, d) != d) return;
            }
            // A record goes to the writer straight from the reader's buffer,
            // with its line feed (one is added to a last line without).
            if (t.kind == Item::Kind::file) {
                out.write(t.name);
                out.write({&corpus.list_separator, 1});
            } else {
                out.write(t.lent);
                if (!t.lent.ends_with('\n')) out.write("\n");
            }
        },
        true);
    if (item != fates_.size())
        throw InputError(Error::Kind::damaged, "",
                         "the corpus changed since it was read: the kept documents cannot be written");
    digests.resize(std::max(digests.size(), digests_.size()));
    for (std::size_t s = 0; s < digests.size(); ++s) {
        if (digests[s] != (s < digests_.size() ? digests_[s] : 0)) {
            throw InputError(Error::Kind::damaged, corpus.sources[s].name,
                             corpus.sources[s].name +
                                 ": changed since it was read (a record reads differently the second time): the "
                                 "kept documents cannot be written");
        }
    }
}

}  // namespace vorn::dedup
