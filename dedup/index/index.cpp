// The index: opening and locking, batches matched against the segments and
// against each other, segments written and merged, removals, and the
// commit that switches the manifest.
#include "dedup/index/index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "dedup/io/json.h"
#include "dedup/search/search.h"
#include "dedup/io/spill.h"

namespace vorn::dedup {

namespace {

constexpr std::size_t CHUNK_DOCS = 8192;                       // documents matched against the segments together
constexpr std::size_t DEFAULT_MEMORY = std::size_t{32} << 20;  // for a batch's documents kept in memory
constexpr std::size_t TAIL_DOC_BYTES = 2048;                   // one of them, with its keys
constexpr std::size_t MERGE_FACTOR = 4;                        // segments of one size tier merged into one
constexpr std::uint64_t SMALLEST_TIER = 1024;                  // documents: tier 0 is below 4 times this
constexpr std::uint64_t FULL_SEGMENT = std::uint64_t{1} << 30;
constexpr std::uint32_t MERGE_RECORDS = 1024;  // records read at once while merging
constexpr int OPEN_ATTEMPTS = 20;              // a reader's retries while writers replace the files it opens
constexpr std::uint64_t MAX_MANIFEST = std::uint64_t{1} << 26;
constexpr std::size_t DEFAULT_MAX_MATCHES = 100;  // listed per document
// Matches held at once for a chunk's documents (about 24 bytes each): a
// chunk is made small enough that each of its documents may hold twice its
// most matches.
constexpr std::size_t HELD_MATCHES = std::size_t{1} << 21;
constexpr std::size_t DEFAULT_SLICE = std::size_t{1} << 20;  // candidates dealt with at once

const std::string MANIFEST_NAME = "MANIFEST";
const std::string LOCK_NAME = "LOCK";

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// The manifest's text; nullopt when there is none.
std::optional<std::string> read_manifest_text(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw read_failure(path, "cannot open", errno);
    }
    std::string text;
    char buf[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || text.size() > MAX_MANIFEST) {
            const int err = errno;
            ::close(fd);
            if (got < 0) throw read_failure(path, "cannot read", err);
            if (got > 0) throw IndexError(IndexError::Kind::damaged, path + ": damaged: far too large");
            return text;
        }
        text.append(buf, static_cast<std::size_t>(got));
    }
}

// Written beside the old one, synced, renamed over it, the directory synced.
// `renamed` tells a caller that catches an exception whether the switch was made.
void write_manifest(const std::string& dir, const Manifest& m, bool& renamed) {
    renamed = false;
    const std::string tmp = join(dir, MANIFEST_NAME + ".tmp");
    const std::string text = render_manifest(m);
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw write_failure(tmp, "cannot remove", errno);
    try {
        IndexFile f = IndexFile::create(tmp);
        f.write_at(text.data(), text.size(), 0);
        f.sync();
        if (std::rename(tmp.c_str(), join(dir, MANIFEST_NAME).c_str()) != 0) {
            throw write_failure(join(dir, MANIFEST_NAME), "cannot replace", errno);
        }
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    renamed = true;
    sync_directory(dir);
}

// The size tier of a segment of `n` live documents: segments within a
// factor of MERGE_FACTOR of each other share one.
int tier(std::uint64_t n) {
    int t = 0;
    for (std::uint64_t top = SMALLEST_TIER * MERGE_FACTOR; n >= top && t < 60; top *= MERGE_FACTOR) ++t;
    return t;
}

// One segment of the index as a batch sees it.
struct Live {
    SegmentEntry entry;
    std::string dir;  // empty: a query's file without a name
    std::shared_ptr<const Segment> segment;
    std::shared_ptr<const Deletes> deletes;

    std::uint64_t live() const { return entry.documents - entry.removed; }

    // Which of `locals` (ascending, distinct) were removed.
    std::vector<bool> removed(const std::vector<std::uint32_t>& locals) const {
        if (!deletes) return std::vector<bool>(locals.size(), false);
        return deletes->contains(std::vector<std::uint64_t>(locals.begin(), locals.end()));
    }
};

struct TailDoc {
    std::string id;
    Signature lanes{};
    std::uint64_t sequence = 0;
    std::uint32_t flags = 0;
};

// Documents by 64-bit key, for the batch in memory: open addressing, each
// slot the latest document with its key, earlier ones chained by number.
class KeyChains {
public:
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

    void add(std::uint64_t key, std::uint32_t doc) {
        if (2 * (used_ + 1) > keys_.size()) grow();
        if (next_.size() <= doc) next_.resize(std::max<std::size_t>(doc + 1, 2 * next_.size()), NONE);
        const std::size_t s = slot(key);
        if (heads_[s] == NONE) {
            keys_[s] = key;
            ++used_;
        }
        next_[doc] = heads_[s];
        heads_[s] = doc;
    }

    // Calls f(doc) for each document with the key, latest first.
    template <class F>
    void each(std::uint64_t key, F&& f) const {
        if (keys_.empty()) return;
        for (std::uint32_t d = heads_[slot(key)]; d != NONE; d = next_[d]) f(d);
    }

    void clear() {
        std::fill(heads_.begin(), heads_.end(), NONE);
        used_ = 0;
    }

private:
    std::size_t slot(std::uint64_t key) const {
        const std::size_t mask = keys_.size() - 1;
        std::size_t s = static_cast<std::size_t>(key) & mask;  // keys are hashes already
        while (heads_[s] != NONE && keys_[s] != key) s = (s + 1) & mask;
        return s;
    }

    void grow() {
        std::vector<std::uint64_t> keys(std::max<std::size_t>(64, 2 * keys_.size()));
        std::vector<std::uint32_t> heads(keys.size(), NONE);
        keys.swap(keys_);
        heads.swap(heads_);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (heads[i] == NONE) continue;
            const std::size_t s = slot(keys[i]);
            keys_[s] = keys[i];
            heads_[s] = heads[i];
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> heads_;
    std::vector<std::uint32_t> next_;
    std::size_t used_ = 0;
};

// The batch's latest documents, searchable in memory until they become a segment.
struct Tail {
    std::vector<TailDoc> docs;
    std::vector<KeyChains> bands;
    KeyChains lanes;  // lanes_key -> document
    KeyChains ids;    // adding: id_key -> document

    void clear() {
        docs.clear();
        for (auto& b : bands) b.clear();
        lanes.clear();
        ids.clear();
    }
};

// A match of a chunk's document: a stored document (a segment of the
// batch's view, and its number there) or one of the batch's in memory. Its
// id is read only if it is among those listed.
constexpr std::uint32_t IN_MEMORY = 0xFFFFFFFFu;
struct Hit {
    std::uint64_t sequence = 0;
    std::uint32_t agree = 0;
    std::uint32_t where = IN_MEMORY;  // the view's segment
    std::uint32_t doc = 0;
};

// A document's matches, of which only the `most` best (the most similar,
// then the oldest) are kept, each time twice as many have come: memory
// stays bounded however many documents it matches.
struct Matches {
    std::vector<Hit> best;
    std::uint64_t found = 0;

    void add(const Hit& h, std::size_t most) {
        ++found;
        best.push_back(h);
        if (best.size() >= 2 * most) keep(most);
    }
    void keep(std::size_t most) {
        if (best.size() <= most) return;
        const auto nth = best.begin() + static_cast<std::ptrdiff_t>(most);
        std::nth_element(best.begin(), nth, best.end(), [](const Hit& a, const Hit& b) {
            return a.agree != b.agree ? a.agree > b.agree : a.sequence < b.sequence;
        });
        best.erase(nth, best.end());
    }
};

// What the segments say about one document of a chunk.
struct Probe {
    bool stored_id = false;
    std::optional<Hit> first_copy;  // the first stored document with identical lanes
    Matches matches;
};

// Keys to look up, ascending, each with what it is looked up for.
struct Wanted {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> who;

    explicit Wanted(std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs) {
        std::sort(pairs.begin(), pairs.end());
        for (const auto& [key, w] : pairs) {
            keys.push_back(key);
            who.push_back(w);
        }
    }
};

// An entry a lookup found: a stored document, what it was looked up for,
// and the table it is in.
struct Candidate {
    std::uint32_t doc;
    std::uint32_t who;
    std::uint32_t table;
};

// The entries of a segment's tables first, first + 1, ... under the keys
// wanted[0], wanted[1], ... (those whose `who` passes `keep`), handed to
// visit(slice, earlier) in slices of at most `most`: each sorted by
// document, one entry for each (document, who) (from the first table that
// gave it in the slice), removed documents left out. `earlier`: slices came
// before this one, which may have given a pair of it already.
template <class Keep, class Visit>
void candidates(const Live& live, std::size_t first, std::span<const Wanted> wanted, std::size_t most, Keep&& keep,
                Visit&& visit) {
    std::vector<Candidate> slice;
    bool earlier = false;
    auto flush = [&] {
        std::sort(slice.begin(), slice.end(), [](const Candidate& a, const Candidate& b) {
            return std::tie(a.doc, a.who, a.table) < std::tie(b.doc, b.who, b.table);
        });
        slice.erase(
            std::unique(slice.begin(), slice.end(),
                        [](const Candidate& a, const Candidate& b) { return a.doc == b.doc && a.who == b.who; }),
            slice.end());
        std::vector<std::uint32_t> docs;
        for (const Candidate& c : slice) {
            if (docs.empty() || docs.back() != c.doc) docs.push_back(c.doc);
        }
        const std::vector<bool> removed = live.removed(docs);
        std::size_t kept = 0;
        for (std::size_t k = 0, at = 0; k < slice.size(); ++k) {
            while (docs[at] != slice[k].doc) ++at;
            if (!removed[at]) slice[kept++] = slice[k];
        }
        slice.resize(kept);
        visit(std::span<const Candidate>(slice), earlier);
        earlier = true;
        slice.clear();
    };
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        const auto table = static_cast<std::uint32_t>(first + w);
        live.segment->table(table).lookup(wanted[w].keys, [&](std::size_t j, std::uint32_t d) {
            if (!keep(wanted[w].who[j])) return;
            slice.push_back({d, wanted[w].who[j], table});
            if (slice.size() == most) flush();
        });
    }
    if (!slice.empty()) flush();
}

bool any(std::uint32_t) { return true; }

}  // namespace

UnknownIds::UnknownIds(std::vector<std::string> ids)
    : IndexError(Kind::unknown_ids,
                 [&] {
                     std::string m =
                         std::to_string(ids.size()) + (ids.size() == 1 ? " id" : " ids") + " not in the index:";
                     for (std::size_t i = 0; i < ids.size() && i < 5; ++i) m += " " + json::quote(ids[i]);
                     return ids.size() > 5 ? m + " ..." : m;
                 }()),
      ids_(std::move(ids)) {}

struct Index::State {
    enum class Batch { none, adding, querying };

    std::string dir;
    Access access = Access::read;
    std::string temporary;  // where a query's files without names go
    int lock = -1;
    std::size_t tail_docs = 0;    // a batch's documents kept in memory before they become a segment
    std::size_t chunk_docs = 0;   // documents matched against the segments together
    std::size_t max_matches = 0;  // listed per document
    std::size_t slice_size = 0;   // candidates dealt with at once
    Manifest manifest;            // as on disk
    std::vector<Live> committed;  // the manifest's segments, open
    std::uint32_t needed = 0;

    // The batch: the segments it sees (and commit names), files it wrote,
    // committed files it replaced, and its latest documents.
    Batch batch = Batch::none;
    std::vector<Live> view;
    std::vector<std::string> written;
    std::vector<std::string> obsolete;
    std::uint64_t batch_start = 0, next_sequence = 0, next_file = 0;
    Tail tail;

    ~State() {
        discard();
        if (lock >= 0) ::close(lock);
    }

    const Banding& banding() const { return manifest.settings.banding; }

    void begin(Batch kind) {
        if (batch == kind) return;
        if (batch != Batch::none) {
            throw IndexError(IndexError::Kind::usage, kind == Batch::adding
                                                          ? "a query batch is pending: discard it first"
                                                          : "an add batch is pending: commit or discard it first");
        }
        if (kind == Batch::adding && access != Access::write) {
            throw IndexError(IndexError::Kind::usage, dir + ": opened for reading only");
        }
        batch = kind;
        view = committed;
        batch_start = next_sequence = manifest.next_sequence;
        next_file = manifest.next_file;
        tail.bands.resize(banding().bands);
    }

    void discard() {
        for (const std::string& f : written) ::unlink(f.c_str());
        end_batch();
    }

    void end_batch() {
        written.clear();
        obsolete.clear();
        view.clear();
        tail.clear();
        batch = Batch::none;
    }

    // A new segment of the batch: numbered in the index for an add; for a
    // query a file without a name in the temporary directory, which nothing
    // outlives, a query killed included.
    SegmentWriter new_segment(std::uint64_t number, std::uint64_t documents, std::string& where) {
        if (batch == Batch::querying) {
            where.clear();
            return SegmentWriter(IndexFile::create_unnamed(temporary), number, banding(), documents);
        }
        where = dir;
        written.push_back(join(dir, segment_file_name(number)));
        return SegmentWriter(IndexFile::create(written.back()), number, banding(), documents);
    }

    // The segment `w` finished, open for the batch.
    Live adopt(SegmentWriter& w, const std::string& where, std::uint64_t number, std::uint64_t documents) {
        Live l;
        l.entry.file = number;
        l.entry.documents = documents;
        l.entry.seal = w.finish();
        l.dir = where;
        l.segment = std::make_shared<const Segment>(std::move(w.file()), number, banding(), l.entry.seal);
        return l;
    }

    bool on_manifest(std::uint64_t file) const {
        for (const SegmentEntry& e : manifest.segments) {
            if (e.file == file || e.deletes_file == file) return true;
        }
        return false;
    }

    // A file the batch no longer needs: deleted now, or after the commit
    // when the manifest on disk still names it.
    void retire(const std::string& path, std::uint64_t file) {
        if (on_manifest(file)) {
            obsolete.push_back(path);
        } else {
            ::unlink(path.c_str());
        }
    }
    void retire(const Live& l) {
        if (l.dir.empty()) return;  // without a name: gone once closed
        retire(join(l.dir, segment_file_name(l.entry.file)), l.entry.file);
        if (l.entry.deletes_file != 0)
            retire(join(l.dir, deletes_file_name(l.entry.deletes_file)), l.entry.deletes_file);
    }

    // A new segment of the given documents, in this order.
    Live write_segment(const std::vector<TailDoc>& docs) {
        std::string where;
        const std::uint64_t number = next_file++;
        SegmentWriter w = new_segment(number, docs.size(), where);
        for (const TailDoc& d : docs) w.add(d.id, d.lanes, d.sequence, d.flags);
        const unsigned bands = banding().bands;
        std::vector<std::uint64_t> keys(docs.size() * bands);
        for (std::size_t i = 0; i < docs.size(); ++i) {
            if ((docs[i].flags & IN_BANDS) != 0) band_keys(docs[i].lanes, banding(), &keys[i * bands]);
        }
        // The tables in order: ids, lanes (documents with words), then each
        // band (the documents in the bands).
        std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
        for (std::size_t t = 0; t < FIRST_BAND_TABLE + bands; ++t) {
            entries.clear();
            for (std::uint32_t i = 0; i < docs.size(); ++i) {
                const TailDoc& d = docs[i];
                if (t == ID_TABLE) {
                    entries.emplace_back(id_key(d.id), i);
                } else if (t == LANES_TABLE) {
                    if ((d.flags & SEARCHABLE) != 0) entries.emplace_back(lanes_key(d.lanes), i);
                } else if ((d.flags & IN_BANDS) != 0) {
                    entries.emplace_back(keys[std::size_t{i} * bands + t - FIRST_BAND_TABLE], i);
                }
            }
            std::sort(entries.begin(), entries.end());
            w.table([&](TableWriter& out) {
                for (const auto& e : entries) out.add(e.first, e.second);
            });
        }
        return adopt(w, where, number, docs.size());
    }

    void flush_tail() {
        if (tail.docs.empty()) return;
        Live l = write_segment(tail.docs);
        tail.clear();
        view.push_back(std::move(l));
    }

    // Merges segments into one, leaving out removed documents; nullopt
    // when none is left.
    std::optional<Live> merge(const std::vector<Live>& in) {
        std::vector<std::vector<std::uint32_t>> removed(in.size());
        std::vector<std::uint64_t> base(in.size());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i].deletes) removed[i] = in[i].deletes->all();
            base[i] = total;
            total += in[i].entry.documents - removed[i].size();
        }
        if (total == 0) return std::nullopt;
        std::string where;
        const std::uint64_t number = next_file++;
        SegmentWriter w = new_segment(number, total, where);
        std::vector<StoredDoc> block;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const Segment& seg = *in[i].segment;
            auto gone = removed[i].begin();
            for (std::uint64_t first = 0; first < seg.documents(); first += MERGE_RECORDS) {
                const auto n =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(MERGE_RECORDS, seg.documents() - first));
                seg.docs(static_cast<std::uint32_t>(first), n, block);
                seg.ids(block, ids);
                for (std::uint32_t k = 0; k < n; ++k) {
                    if (gone != removed[i].end() && *gone == first + k) {
                        ++gone;
                        continue;
                    }
                    w.add(ids[k], block[k].lanes, block[k].sequence, block[k].flags);
                }
            }
        }
        for (std::size_t t = 0; t < FIRST_BAND_TABLE + banding().bands; ++t) {
            w.table([&](TableWriter& out) {
                struct Input {
                    TableReader::Scan scan;
                    bool more;
                    std::uint64_t key;
                    std::uint32_t doc;
                };
                std::vector<Input> inputs;
                auto advance = [&](std::size_t i) {
                    Input& x = inputs[i];
                    while ((x.more = x.scan.next(x.key, x.doc)) &&
                           std::binary_search(removed[i].begin(), removed[i].end(), x.doc)) {
                    }
                };
                for (std::size_t i = 0; i < in.size(); ++i) {
                    inputs.push_back({in[i].segment->table(t).scan(), false, 0, 0});
                    advance(i);
                }
                for (;;) {
                    std::size_t best = in.size();
                    for (std::size_t i = 0; i < in.size(); ++i) {
                        if (inputs[i].more && (best == in.size() || inputs[i].key < inputs[best].key)) best = i;
                    }
                    if (best == in.size()) break;
                    const Input& x = inputs[best];
                    const auto rank = static_cast<std::uint64_t>(
                        std::lower_bound(removed[best].begin(), removed[best].end(), x.doc) - removed[best].begin());
                    out.add(x.key, static_cast<std::uint32_t>(base[best] + x.doc - rank));
                    advance(best);
                }
            });
        }
        return adopt(w, where, number, total);
    }

    // Keeps the number of segments logarithmic: whenever MERGE_FACTOR
    // segments share a size tier they become one; a segment with more than
    // half its documents removed is rewritten without them. A query batch
    // merges only its own segments. Segments of FULL_SEGMENT documents and
    // more are left as they are, so that a merge's numbers fit 32 bits.
    void compact() {
        for (;;) {
            std::map<int, std::vector<std::size_t>> tiers;
            std::vector<std::size_t> chosen;
            for (std::size_t v = 0; v < view.size() && chosen.empty(); ++v) {
                if (batch == Batch::querying && on_manifest(view[v].entry.file)) continue;
                if (view[v].entry.removed * 2 > view[v].entry.documents) chosen = {v};
                if (view[v].live() < FULL_SEGMENT) tiers[tier(view[v].live())].push_back(v);
            }
            for (auto it = tiers.begin(); it != tiers.end() && chosen.empty(); ++it) {
                if (it->second.size() >= MERGE_FACTOR)
                    chosen.assign(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(MERGE_FACTOR));
            }
            if (chosen.empty()) return;
            std::vector<Live> in;
            for (std::size_t v : chosen) in.push_back(view[v]);
            std::optional<Live> out = merge(in);
            for (auto v = chosen.rbegin(); v != chosen.rend(); ++v) {
                retire(view[*v]);
                view.erase(view.begin() + static_cast<std::ptrdiff_t>(*v));
            }
            if (out) view.push_back(std::move(*out));
        }
    }

    // Phase one of a chunk: what each segment says about its documents.
    void probe(std::span<const IndexDocument> docs, const std::vector<std::uint64_t>& keys,
               const std::vector<std::uint64_t>& lanes_keys, bool adding, std::vector<Probe>& probes) {
        // The chunk's keys for each table, sorted once for every segment.
        const unsigned bands = banding().bands;
        std::vector<Wanted> wanted;
        for (std::size_t t = 0; t < FIRST_BAND_TABLE + bands; ++t) {
            std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
            for (std::uint32_t i = 0; i < docs.size(); ++i) {
                if (t == ID_TABLE) {
                    if (adding) pairs.emplace_back(id_key(docs[i].id), i);
                } else if (docs[i].has_words) {
                    pairs.emplace_back(
                        t == LANES_TABLE ? lanes_keys[i] : keys[std::size_t{i} * bands + t - FIRST_BAND_TABLE], i);
                }
            }
            wanted.emplace_back(std::move(pairs));
        }
        const std::span<const Wanted> all(wanted);
        // A document with its id stored, or a copy of a stored one, needs nothing more.
        auto pending = [&](std::uint32_t i) { return !probes[i].stored_id && !probes[i].first_copy; };
        std::vector<std::uint64_t> stored_keys(bands);
        for (std::uint32_t v = 0; v < view.size(); ++v) {
            const Segment& seg = *view[v].segment;
            // Ids already stored (adding).
            candidates(view[v], ID_TABLE, all.subspan(ID_TABLE, 1), slice_size, any,
                       [&](std::span<const Candidate> slice, bool) {
                           for (const Candidate& c : slice) {
                               const StoredDoc doc = seg.doc(c.doc);
                               if (doc.id_bytes == docs[c.who].id.size() && seg.id(doc) == docs[c.who].id)
                                   probes[c.who].stored_id = true;
                           }
                       });
            // Identical lanes: the first of them is in the band tables.
            candidates(view[v], LANES_TABLE, all.subspan(LANES_TABLE, 1), slice_size, pending,
                       [&](std::span<const Candidate> slice, bool) {
                           for (const Candidate& c : slice) {
                               if (!pending(c.who)) continue;
                               const StoredDoc doc = seg.doc(c.doc);
                               if ((doc.flags & IN_BANDS) != 0 && doc.lanes == *docs[c.who].lanes)
                                   probes[c.who].first_copy = Hit{doc.sequence, LANES, v, c.doc};
                           }
                       });
            // Candidates from the bands, each verified on all lanes once. A
            // pair of a later slice that an earlier band also gives came in
            // an earlier slice: it is passed over.
            candidates(view[v], FIRST_BAND_TABLE, all.subspan(FIRST_BAND_TABLE), slice_size, pending,
                       [&](std::span<const Candidate> slice, bool earlier) {
                           StoredDoc doc;
                           for (std::size_t k = 0; k < slice.size(); ++k) {
                               const Candidate& c = slice[k];
                               const bool next_doc = k == 0 || slice[k - 1].doc != c.doc;
                               if (next_doc) doc = seg.doc(c.doc);
                               if (earlier && c.table > FIRST_BAND_TABLE) {
                                   if (next_doc) band_keys(doc.lanes, banding(), stored_keys.data());
                                   const std::uint64_t* mine = &keys[std::size_t{c.who} * bands];
                                   bool given = false;
                                   for (std::size_t b = 0; b + FIRST_BAND_TABLE < c.table; ++b)
                                       given = given || stored_keys[b] == mine[b];
                                   if (given) continue;
                               }
                               const std::uint32_t agree = agreeing_lanes(doc.lanes.data(), docs[c.who].lanes->data());
                               if (agree >= needed)
                                   probes[c.who].matches.add({doc.sequence, agree, v, c.doc}, max_matches);
                           }
                       });
        }
    }

    void match(std::span<const IndexDocument> all, bool adding, const IndexReport& report) {
        tail.docs.reserve(std::min(tail.docs.size() + all.size(), tail_docs + chunk_docs));
        const unsigned bands = banding().bands;
        for (std::size_t from = 0; from < all.size(); from += chunk_docs) {
            std::span<const IndexDocument> docs = all.subspan(from, std::min(chunk_docs, all.size() - from));
            for (const IndexDocument& d : docs) {
                if (d.lanes == nullptr) throw IndexError(IndexError::Kind::usage, "a document without a signature");
            }
            std::vector<std::uint64_t> keys(docs.size() * bands), lanes_keys(docs.size());
            for (std::size_t i = 0; i < docs.size(); ++i) {
                band_keys(*docs[i].lanes, banding(), &keys[i * bands]);
                lanes_keys[i] = lanes_key(*docs[i].lanes);
            }
            std::vector<Probe> probes(docs.size());
            probe(docs, keys, lanes_keys, adding, probes);
            for (std::size_t i = 0; i < docs.size(); ++i) {
                IndexOutcome o = place(docs[i], &keys[i * bands], lanes_keys[i], probes[i], adding);
                probes[i] = Probe();
                report(from + i, std::move(o));
            }
            if (tail.docs.size() >= tail_docs) {
                flush_tail();
                compact();
            }
        }
    }

    // Phase two, in input order: the document against the batch in memory,
    // then into it.
    IndexOutcome place(const IndexDocument& d, const std::uint64_t* keys, std::uint64_t lk, Probe& probe, bool adding) {
        IndexOutcome o;
        if (probe.stored_id) {
            o.status = IndexOutcome::Status::id_stored;
            return o;
        }
        bool repeated = false;
        if (adding)
            tail.ids.each(id_key(d.id), [&](std::uint32_t t) { repeated = repeated || tail.docs[t].id == d.id; });
        if (repeated) {
            o.status = IndexOutcome::Status::id_repeated;
            return o;
        }
        TailDoc doc{std::string(d.id), *d.lanes, next_sequence++, 0};
        Matches& matches = probe.matches;
        if (!d.has_words) {
            o.status = IndexOutcome::Status::without_words;
        } else {
            doc.flags = SEARCHABLE;
            std::optional<Hit> first_copy = probe.first_copy;
            if (!first_copy) {
                tail.lanes.each(lk, [&](std::uint32_t n) {
                    const TailDoc& t = tail.docs[n];
                    if ((t.flags & IN_BANDS) != 0 && t.lanes == doc.lanes)
                        first_copy = Hit{t.sequence, LANES, IN_MEMORY, n};
                });
            }
            if (first_copy) {
                matches = Matches();
                matches.add(*first_copy, max_matches);
            } else {
                doc.flags |= IN_BANDS;
                std::vector<std::uint32_t> seen;
                for (unsigned b = 0; b < banding().bands; ++b) {
                    tail.bands[b].each(keys[b], [&](std::uint32_t n) { seen.push_back(n); });
                }
                std::sort(seen.begin(), seen.end());
                seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
                for (std::uint32_t t : seen) {
                    const TailDoc& other = tail.docs[t];
                    const std::uint32_t agree = agreeing_lanes(other.lanes.data(), doc.lanes.data());
                    if (agree >= needed) matches.add({other.sequence, agree, IN_MEMORY, t}, max_matches);
                }
            }
        }
        // The best listed, oldest first: the stored ones, then the batch's.
        matches.keep(max_matches);
        std::sort(matches.best.begin(), matches.best.end(),
                  [](const Hit& a, const Hit& b) { return a.sequence < b.sequence; });
        for (const Hit& h : matches.best) {
            std::string id = h.where == IN_MEMORY ? tail.docs[h.doc].id
                                                  : view[h.where].segment->id(view[h.where].segment->doc(h.doc));
            o.matches.push_back({std::move(id), h.agree, h.sequence < batch_start});
        }
        o.unlisted = matches.found - matches.best.size();

        const auto n = static_cast<std::uint32_t>(tail.docs.size());
        tail.docs.push_back(std::move(doc));
        const TailDoc& kept = tail.docs.back();
        if (adding) tail.ids.add(id_key(kept.id), n);
        if ((kept.flags & SEARCHABLE) != 0) tail.lanes.add(lk, n);
        if ((kept.flags & IN_BANDS) != 0) {
            for (unsigned b = 0; b < banding().bands; ++b) tail.bands[b].add(keys[b], n);
        }
        return o;
    }

    void commit() {
        if (batch == Batch::none) return;
        if (batch != Batch::adding) throw IndexError(IndexError::Kind::usage, "a query batch is never committed");
        flush_tail();
        compact();
        if (written.empty() && obsolete.empty()) {  // nothing added: the manifest stays as it is
            settle(manifest);
            return;
        }
        Manifest m = manifest;
        ++m.generation;
        m.next_file = next_file;
        m.next_sequence = next_sequence;
        m.segments.clear();
        for (const Live& l : view) m.segments.push_back(l.entry);
        bool renamed = false;
        try {
            write_manifest(dir, m, renamed);
        } catch (...) {
            if (!renamed) throw;
            settle(std::move(m));  // the switch is made; only the directory's sync failed
            throw;
        }
        settle(std::move(m));
    }

    // The batch is the index now.
    void settle(Manifest m) {
        manifest = std::move(m);
        committed = std::move(view);
        for (const std::string& f : obsolete) ::unlink(f.c_str());
        end_batch();
    }

    void remove(std::span<const std::string> given) {
        if (batch != Batch::none) {
            throw IndexError(IndexError::Kind::usage, "a batch is pending: commit or discard it before removing");
        }
        begin(Batch::adding);
        std::vector<std::string> ids(given.begin(), given.end());
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

        // Where each id lives.
        struct Place {
            std::size_t view;
            std::uint32_t doc;
        };
        std::vector<std::optional<Place>> places(ids.size());
        std::vector<std::vector<std::uint32_t>> gone(view.size());
        std::vector<StoredDoc> firsts;  // removed documents that were the first of their identical lanes
        std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
        for (std::uint32_t i = 0; i < ids.size(); ++i) pairs.emplace_back(id_key(ids[i]), i);
        const Wanted wanted(std::move(pairs));
        for (std::size_t v = 0; v < view.size(); ++v) {
            const Segment& seg = *view[v].segment;
            candidates(view[v], ID_TABLE, {&wanted, 1}, slice_size, any, [&](std::span<const Candidate> slice, bool) {
                for (const Candidate& c : slice) {
                    const StoredDoc doc = seg.doc(c.doc);
                    if (doc.id_bytes != ids[c.who].size() || seg.id(doc) != ids[c.who]) continue;
                    places[c.who] = Place{v, c.doc};
                    gone[v].push_back(c.doc);
                    if ((doc.flags & IN_BANDS) != 0) firsts.push_back(doc);
                }
            });
        }
        std::vector<std::string> unknown;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!places[i]) unknown.push_back(ids[i]);
        }
        if (!unknown.empty()) throw UnknownIds(std::move(unknown));
        for (auto& g : gone) std::sort(g.begin(), g.end());

        // A removed first copy hands its place in the bands to the earliest
        // copy left: that copy moves to a new segment, in the bands.
        std::vector<TailDoc> promoted;
        for (const StoredDoc& first : firsts) {
            std::optional<std::pair<std::size_t, std::uint32_t>> best;
            StoredDoc best_doc;
            const Wanted copies({{lanes_key(first.lanes), 0}});
            for (std::size_t v = 0; v < view.size(); ++v) {
                const Segment& seg = *view[v].segment;
                candidates(view[v], LANES_TABLE, {&copies, 1}, slice_size, any,
                           [&](std::span<const Candidate> slice, bool) {
                               for (const Candidate& c : slice) {
                                   if (std::binary_search(gone[v].begin(), gone[v].end(), c.doc)) continue;
                                   const StoredDoc doc = seg.doc(c.doc);
                                   if (doc.lanes == first.lanes && (!best || doc.sequence < best_doc.sequence)) {
                                       best = {v, c.doc};
                                       best_doc = doc;
                                   }
                               }
                           });
            }
            if (!best) continue;
            promoted.push_back(
                {view[best->first].segment->id(best_doc), best_doc.lanes, best_doc.sequence, SEARCHABLE | IN_BANDS});
            auto& g = gone[best->first];
            g.insert(std::upper_bound(g.begin(), g.end(), best->second), best->second);
        }

        // New deletes files; a segment left empty goes.
        std::vector<std::size_t> emptied;
        for (std::size_t v = 0; v < view.size(); ++v) {
            if (gone[v].empty()) continue;
            Live& l = view[v];
            std::vector<std::uint32_t> all = l.deletes ? l.deletes->all() : std::vector<std::uint32_t>{};
            all.insert(all.end(), gone[v].begin(), gone[v].end());
            std::sort(all.begin(), all.end());
            if (all.size() == l.entry.documents) {
                emptied.push_back(v);
                continue;
            }
            if (l.entry.deletes_file != 0)
                retire(join(l.dir, deletes_file_name(l.entry.deletes_file)), l.entry.deletes_file);
            const std::uint64_t number = next_file++;
            const std::string path = join(dir, deletes_file_name(number));
            written.push_back(path);
            l.entry.deletes_file = number;
            l.entry.removed = all.size();
            l.entry.deletes_seal = write_deletes(path, l.entry.file, all);
            l.deletes = std::make_shared<const Deletes>(path, l.entry.file, l.entry.documents, l.entry.deletes_seal);
        }
        for (auto v = emptied.rbegin(); v != emptied.rend(); ++v) {
            retire(view[*v]);
            view.erase(view.begin() + static_cast<std::ptrdiff_t>(*v));
        }
        if (!promoted.empty()) view.push_back(write_segment(promoted));
        compact();
        commit();
    }
};

namespace {

// Opens the segments and deletes files a manifest names.
std::vector<Live> open_segments(const std::string& dir, const Manifest& m) {
    std::vector<Live> out;
    for (const SegmentEntry& e : m.segments) {
        Live l;
        l.entry = e;
        l.dir = dir;
        l.segment =
            std::make_shared<const Segment>(join(dir, segment_file_name(e.file)), e.file, m.settings.banding, e.seal);
        if (e.deletes_file != 0) {
            l.deletes = std::make_shared<const Deletes>(join(dir, deletes_file_name(e.deletes_file)), e.file,
                                                        e.documents, e.deletes_seal);
            if (l.deletes->count() != e.removed) {
                throw IndexError(IndexError::Kind::damaged,
                                 join(dir, deletes_file_name(e.deletes_file)) + ": damaged: holds " +
                                     std::to_string(l.deletes->count()) + " documents where the manifest records " +
                                     std::to_string(e.removed));
            }
        }
        out.push_back(std::move(l));
    }
    return out;
}

// Files a crashed writer left behind: its segments, deletes files and
// manifest, never named by the manifest.
void remove_leftovers(const std::string& dir, const Manifest& m) {
    std::set<std::string> keep;
    for (const SegmentEntry& e : m.segments) {
        keep.insert(segment_file_name(e.file));
        if (e.deletes_file != 0) keep.insert(deletes_file_name(e.deletes_file));
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw read_failure(dir, "cannot list", errno);
    std::vector<std::string> leftovers;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const bool ours = (name.size() == 12 && (name.rfind("seg-", 0) == 0 || name.rfind("del-", 0) == 0) &&
                           name.find_first_not_of("0123456789", 4) == std::string::npos) ||
                          name == MANIFEST_NAME + ".tmp";
        if (ours && keep.count(name) == 0) leftovers.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : leftovers) ::unlink(join(dir, name).c_str());
}

}  // namespace

void Index::create(const std::string& dir, IndexSettings settings) {
    if (!(settings.threshold > 0.0 && settings.threshold <= 1.0)) {
        throw IndexError(IndexError::Kind::usage, "the threshold is above 0 and at most 1");
    }
    if ((settings.banding.bands == 0) != (settings.banding.rows == 0) ||
        std::size_t{settings.banding.bands} * settings.banding.rows > LANES) {
        throw IndexError(IndexError::Kind::usage, "bands and rows go together, and their product is at most 128");
    }
    if (settings.banding.bands == 0) settings.banding = choose_banding(settings.threshold);
    if (::mkdir(dir.c_str(), 0777) != 0) {
        const int err = errno;
        if (err != EEXIST) throw write_failure(dir, "cannot make the directory", err);
        if (read_manifest_text(join(dir, MANIFEST_NAME))) {
            throw IndexError(IndexError::Kind::usage, dir + ": already an index");
        }
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) throw read_failure(dir, "cannot list", errno);
        bool empty = true;
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
        }
        ::closedir(d);
        if (!empty)
            throw IndexError(IndexError::Kind::usage, dir + ": not empty (an index needs a directory of its own)");
    }
    IndexFile::create(join(dir, LOCK_NAME)).sync();
    Manifest m;
    m.settings = settings;
    bool renamed = false;
    write_manifest(dir, m, renamed);
    const std::size_t slash = dir.find_last_of('/');
    sync_directory(slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash));
}

Index Index::open(const std::string& dir, Access access, const IndexOptions& options) {
    auto s = std::make_unique<State>();
    s->dir = dir;
    s->access = access;
    s->temporary = !options.temporary.empty() ? options.temporary : default_temporary_directory();
    s->tail_docs = std::max<std::size_t>(1, (options.memory != 0 ? options.memory : DEFAULT_MEMORY) / TAIL_DOC_BYTES);
    s->max_matches = options.max_matches != 0 ? options.max_matches : DEFAULT_MAX_MATCHES;
    s->slice_size = options.candidates != 0 ? options.candidates : DEFAULT_SLICE;
    s->chunk_docs = std::max<std::size_t>(1, std::min({CHUNK_DOCS, s->tail_docs, HELD_MATCHES / (2 * s->max_matches)}));
    const std::string manifest_path = join(dir, MANIFEST_NAME);
    if (struct stat st{}; ::stat(dir.c_str(), &st) != 0) throw read_failure(dir, "cannot open", errno);
    auto not_an_index = [&] {
        return IndexError(IndexError::Kind::usage, dir + ": not an index (no " + MANIFEST_NAME + ")");
    };
    if (access == Access::write) {
        if (!read_manifest_text(manifest_path)) throw not_an_index();  // no lock file left in another directory
        s->lock = ::open(join(dir, LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (s->lock < 0) throw write_failure(join(dir, LOCK_NAME), "cannot open", errno);
        int rc = 0;
        while ((rc = ::flock(s->lock, options.wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            if (errno == EWOULDBLOCK) {
                throw IndexError(IndexError::Kind::busy, dir + ": another process is writing to this index (it holds " +
                                                             join(dir, LOCK_NAME) + "); try again when it is done");
            }
            throw read_failure(join(dir, LOCK_NAME), "cannot lock", errno);
        }
    }
    // A writer may replace the manifest and delete the files it named while
    // a reader opens them: the reader then starts again from the new one.
    for (int attempt = 1;; ++attempt) {
        std::optional<std::string> text = read_manifest_text(manifest_path);
        if (!text) throw not_an_index();
        Manifest m = parse_manifest(*text, manifest_path);
        try {
            s->committed = open_segments(dir, m);
            s->manifest = std::move(m);
            break;
        } catch (const IndexError&) {
            if (access == Access::write || attempt == OPEN_ATTEMPTS || read_manifest_text(manifest_path) == text) throw;
        }
    }
    if (access == Access::write) remove_leftovers(dir, s->manifest);
    s->needed = lanes_needed(s->manifest.settings.threshold);
    return Index(std::move(s));
}

Index::Index(std::unique_ptr<State> state) : s_(std::move(state)) {}
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;
Index::~Index() = default;

const IndexSettings& Index::settings() const { return s_->manifest.settings; }

IndexStats Index::stats() const {
    IndexStats st;
    const Manifest& m = s_->manifest;
    st.settings = m.settings;
    st.generation = m.generation;
    st.segments = m.segments.size();
    st.bytes = render_manifest(m).size();
    for (const SegmentEntry& e : m.segments) {
        st.documents += e.documents - e.removed;
        st.removed += e.removed;
        st.bytes += e.seal.bytes + e.deletes_seal.bytes;
    }
    return st;
}

// A failure part way leaves nothing of the batch behind.
template <class F>
auto guarded(Index::State& s, F&& f) {
    try {
        return f();
    } catch (...) {
        s.discard();
        throw;
    }
}

void Index::add(std::span<const IndexDocument> docs, const IndexReport& report) {
    s_->begin(State::Batch::adding);
    guarded(*s_, [&] { s_->match(docs, true, report); });
}

void Index::query(std::span<const IndexDocument> docs, const IndexReport& report) {
    s_->begin(State::Batch::querying);
    guarded(*s_, [&] { s_->match(docs, false, report); });
}

std::vector<IndexOutcome> Index::add(std::span<const IndexDocument> docs) {
    std::vector<IndexOutcome> out(docs.size());
    add(docs, [&](std::size_t i, IndexOutcome&& o) { out[i] = std::move(o); });
    return out;
}

std::vector<IndexOutcome> Index::query(std::span<const IndexDocument> docs) {
    std::vector<IndexOutcome> out(docs.size());
    query(docs, [&](std::size_t i, IndexOutcome&& o) { out[i] = std::move(o); });
    return out;
}

void Index::commit() {
    guarded(*s_, [&] { s_->commit(); });
}

void Index::discard() { s_->discard(); }

void Index::remove(std::span<const std::string> ids) {
    guarded(*s_, [&] { s_->remove(ids); });
}

}  // namespace vorn::dedup
