#include "dedup.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <utility>

#include "args.hpp"
#include "corpus.hpp"
#include "json.hpp"

namespace vorn_tools {

double candidate_probability(double s, Banding b) {
    return 1.0 - std::pow(1.0 - std::pow(s, b.rows), b.bands);
}

Banding choose_banding(double threshold) {
    Banding best{vorn::text::signature_lanes, 1};
    for (unsigned rows = 1; rows <= vorn::text::signature_lanes; ++rows) {
        Banding b{static_cast<unsigned>(vorn::text::signature_lanes / rows), rows};
        if (candidate_probability(threshold, b) >= kMinCandidateProbability) best = b;
    }
    return best;
}

namespace {

constexpr std::size_t kLanes = vorn::text::signature_lanes;

void usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text dedup [OPTION]... [PATH]...\n"
        "Finds the pairs of near-duplicate documents and the clusters they form.\n"
        "Documents: each PATH is a file or a directory (all its files, recursively);\n"
        "  --list FILE          a file of paths, one a line\n"
        "  --jsonl FILE         JSON Lines, one object a document: {\"id\": ..., \"text\": ...}\n"
        "  --id-field NAME, --text-field NAME   other member names for --jsonl\n"
        "  --fingerprints FILE  stored output of `vorn-text fingerprint` (either format)\n"
        "  (FILE may be - for standard input; options may repeat)\n"
        "  --threshold T        report pairs whose signatures agree on at least T of\n"
        "                       their lanes (default 0.65)\n"
        "  --bands B --rows R   LSH banding instead of the one chosen from T\n"
        "  --format jsonl|csv   output format (default jsonl)\n"
        "  --threads N          fingerprinting threads (default: one per core)\n"
        "Exit status: 0 done; 1 done, but some documents were skipped (named on\n"
        "standard error); 2 bad usage or an unreadable input.\n",
        to);
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

struct Pair {
    std::uint32_t a, b;  // document numbers, a < b
    std::uint32_t agree;  // agreeing lanes
};

// Fixed-width rows of 64-bit words in chunks of 4096 rows: the index grows
// without the copy and the spare capacity of one vector doubling its size.
class Rows {
public:
    explicit Rows(std::size_t width) : width_(width) {}
    std::uint64_t* append() {
        if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<std::uint64_t[]>(kChunk * width_));
        return row(size_++);
    }
    std::uint64_t* row(std::size_t i) { return &chunks_[i / kChunk][i % kChunk * width_]; }
    const std::uint64_t* row(std::size_t i) const { return &chunks_[i / kChunk][i % kChunk * width_]; }
    void clear() {
        chunks_.clear();
        size_ = 0;
    }

private:
    static constexpr std::size_t kChunk = 4096;
    std::size_t width_;
    std::size_t size_ = 0;
    std::vector<std::unique_ptr<std::uint64_t[]>> chunks_;
};

class UnionFind {
public:
    explicit UnionFind(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0u); }
    std::uint32_t find(std::uint32_t x) {
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }
    void unite(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);  // the smallest member is the root
    }

private:
    std::vector<std::uint32_t> parent_;
};

// RFC 4180: quoted when it holds a comma, quote or line break; ids that are
// not UTF-8 are repaired as in the JSON output.
std::string csv_field(const std::string& s) {
    std::string plain = json::repair_utf8(s);
    if (plain.find_first_of(",\"\r\n") == std::string::npos) return plain;
    std::string out = "\"";
    for (char c : plain) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

class Progress {
public:
    Progress() : on_(isatty(STDERR_FILENO) != 0), start_(std::chrono::steady_clock::now()) {}
    void documents(std::size_t n) {
        if (!on_) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        double s = std::chrono::duration<double>(now - start_).count();
        std::fprintf(stderr, "\r\033[Kvorn-text dedup: %zu documents fingerprinted (%.0f/s)", n,
                     static_cast<double>(n) / std::max(s, 1e-9));
    }
    void message(const char* text) {
        clear();
        if (on_) std::fprintf(stderr, "vorn-text dedup: %s", text);
    }
    void clear() {
        if (on_) std::fputs("\r\033[K", stderr);
    }

private:
    bool on_;
    std::chrono::steady_clock::time_point start_, last_{};
};

}  // namespace

int cmd_dedup(const std::vector<std::string>& args) {
    Options options;
    double threshold = kDefaultThreshold;
    Banding banding{};
    bool csv = false;
    ArgParser p("dedup", args);
    while (p.next()) {
        bool failed = false;
        if (p.is("--threshold")) {
            auto t = p.number();
            if (!t) return 2;
            if (!(*t > 0.0 && *t <= 1.0)) {
                std::fputs("vorn-text dedup: --threshold takes a number above 0 and at most 1\n", stderr);
                return 2;
            }
            threshold = *t;
        } else if (p.is("--bands") || p.is("--rows")) {
            auto v = p.positive();
            if (!v) return 2;
            (p.current() == "--bands" ? banding.bands : banding.rows) = *v;
        } else if (p.is("--format")) {
            auto f = p.choice("jsonl", "csv");
            if (!f) return 2;
            csv = *f == "csv";
        } else if (p.corpus_option(options, failed)) {
            if (failed) return 2;
        } else if (p.is("-h") || p.is("--help")) {
            usage(stdout);
            return 0;
        } else if (p.is_option()) {
            return p.unknown();
        } else {
            options.sources.push_back({Source::Kind::path, p.current()});
        }
    }
    if (options.sources.empty()) {
        usage(stderr);
        return 2;
    }
    if ((banding.bands == 0) != (banding.rows == 0)) {
        std::fputs("vorn-text dedup: --bands and --rows go together\n", stderr);
        return 2;
    }
    if (banding.bands == 0) {
        banding = choose_banding(threshold);
    } else if (std::size_t{banding.bands} * banding.rows > kLanes) {
        std::fputs("vorn-text dedup: bands times rows must be at most 128\n", stderr);
        return 2;
    }
    std::fprintf(stderr,
                 "vorn-text dedup: threshold %g: %u bands of %u rows (%u of 128 lanes); a pair at the threshold "
                 "becomes a candidate with probability %.4f\n",
                 threshold, banding.bands, banding.rows, banding.bands * banding.rows,
                 candidate_probability(threshold, banding));

    try {
        check_sources(options);
    } catch (const InputError& e) {
        std::fprintf(stderr, "vorn-text dedup: %s\n", e.message.c_str());
        return 2;
    }

    // The index: per document its id, lanes and band keys; no text is kept.
    std::vector<std::string> ids;
    Rows lanes(kLanes);
    Rows keys(banding.bands);
    std::size_t seen = 0, skipped = 0, without_words = 0;
    Progress progress;
    auto start = std::chrono::steady_clock::now();
    try {
        fingerprint_corpus(options, [&](Result&& r) {
            ++seen;
            progress.documents(seen);
            if (!r.record) {
                ++skipped;
                progress.clear();
                std::fprintf(stderr, "vorn-text dedup: %s: skipped\n", r.error.c_str());
                return;
            }
            const Record& rec = *r.record;
            if (rec.shingles == 0) {  // nothing to compare; all such texts would match each other
                ++without_words;
                return;
            }
            if (ids.size() == 0xFFFFFFFFu) throw InputError{"more than 2^32 - 1 documents"};
            ids.push_back(rec.id);
            std::copy(rec.lanes.begin(), rec.lanes.end(), lanes.append());
            std::uint64_t* key = keys.append();
            for (unsigned band = 0; band < banding.bands; ++band) {
                std::uint64_t h = band;
                for (unsigned row = 0; row < banding.rows; ++row) h = mix(h ^ rec.lanes[band * banding.rows + row]);
                key[band] = h;
            }
        });
    } catch (const InputError& e) {
        progress.clear();
        std::fprintf(stderr, "vorn-text dedup: %s\n", e.message.c_str());
        return 2;
    }
    // A repeated id (the same file given twice, a JSON Lines id used again)
    // would pair a document with itself or make the output ambiguous: the
    // first one counts, the others are skipped.
    std::vector<bool> excluded(ids.size(), false);
    {
        std::vector<std::uint32_t> order(ids.size());
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return ids[x] < ids[y]; });
        for (std::size_t i = 1; i < order.size(); ++i) {
            if (ids[order[i]] == ids[order[i - 1]]) {
                excluded[order[i]] = true;
                ++skipped;
                progress.clear();
                std::fprintf(stderr, "vorn-text dedup: %s: id seen before: skipped\n", json::quote(ids[order[i]]).c_str());
            }
        }
    }
    auto fingerprinted = std::chrono::steady_clock::now();
    progress.message("finding pairs");

    // Documents with identical signatures (copies, or texts equal once
    // canonical) agree alike with every other document. Each is paired only
    // with the first of them and left out of the search: every pair among k
    // copies, verified in every band, would cost k^2 in time, memory and
    // output, and crawls hold pages copied a hundred thousand times.
    std::vector<Pair> copies;
    {
        std::vector<std::uint32_t> order;
        for (std::uint32_t d = 0; d < ids.size(); ++d) {
            if (!excluded[d]) order.push_back(d);
        }
        auto lanes_of = [&](std::uint32_t d) { return lanes.row(d); };
        std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
            const std::uint64_t* lx = lanes_of(x);
            const std::uint64_t* ly = lanes_of(y);
            auto diff = std::mismatch(lx, lx + kLanes, ly);
            return diff.first != lx + kLanes ? *diff.first < *diff.second : x < y;
        });
        for (std::size_t i = 1, first = 0; i < order.size(); ++i) {
            if (std::equal(lanes_of(order[i]), lanes_of(order[i]) + kLanes, lanes_of(order[first]))) {
                copies.push_back({order[first], order[i], static_cast<std::uint32_t>(kLanes)});
                excluded[order[i]] = true;
            } else {
                first = i;
            }
        }
    }

    // Candidates: documents with equal keys in some band. A pair is checked
    // only in the first band where its keys agree, so each is verified once
    // without a set of the pairs seen.
    const std::size_t n = ids.size();
    const unsigned bands = banding.bands;
    unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min(threads, bands);
    std::vector<std::vector<Pair>> found(threads);
    std::vector<std::size_t> candidates(threads, 0);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<std::pair<std::uint64_t, std::uint32_t>> bucket;
            bucket.reserve(n);
            for (unsigned band = t; band < bands; band += threads) {
                bucket.clear();
                for (std::size_t d = 0; d < n; ++d) {
                    if (!excluded[d]) bucket.emplace_back(keys.row(d)[band], static_cast<std::uint32_t>(d));
                }
                std::sort(bucket.begin(), bucket.end());
                const std::size_t m = bucket.size();
                for (std::size_t lo = 0, hi; lo < m; lo = hi) {
                    for (hi = lo + 1; hi < m && bucket[hi].first == bucket[lo].first;) ++hi;
                    for (std::size_t i = lo; i < hi; ++i) {
                        const std::uint32_t a = bucket[i].second;
                        for (std::size_t j = i + 1; j < hi; ++j) {
                            const std::uint32_t b = bucket[j].second;
                            const std::uint64_t* ka = keys.row(a);
                            const std::uint64_t* kb = keys.row(b);
                            bool earlier = false;
                            for (unsigned k = 0; k < band && !earlier; ++k) earlier = ka[k] == kb[k];
                            if (earlier) continue;
                            ++candidates[t];
                            const std::uint64_t* la = lanes.row(a);
                            const std::uint64_t* lb = lanes.row(b);
                            std::uint32_t agree = 0;
                            for (std::size_t l = 0; l < kLanes; ++l) agree += la[l] == lb[l] ? 1u : 0u;
                            if (static_cast<double>(agree) / static_cast<double>(kLanes) >= threshold) {
                                found[t].push_back({a, b, agree});
                            }
                        }
                    }
                }
            }
        });
    }
    for (auto& w : workers) w.join();

    const std::size_t identical = copies.size();
    std::vector<Pair> pairs = std::move(copies);
    std::size_t candidate_count = 0;
    for (unsigned t = 0; t < threads; ++t) {
        pairs.insert(pairs.end(), found[t].begin(), found[t].end());
        candidate_count += candidates[t];
        std::vector<Pair>().swap(found[t]);
    }
    keys.clear();
    lanes.clear();

    // Clusters: the connected components of the pairs, numbered from 1 in
    // the order of their first document; a pair belongs to its documents' cluster.
    UnionFind uf(n);
    std::vector<bool> paired(n, false);
    for (const Pair& pr : pairs) {
        uf.unite(pr.a, pr.b);
        paired[pr.a] = paired[pr.b] = true;
    }
    std::vector<std::uint32_t> cluster_of(n, 0);  // by root; 0: in no pair
    std::vector<std::vector<std::uint32_t>> members;
    for (std::uint32_t d = 0; d < n; ++d) {
        if (!paired[d]) continue;
        std::uint32_t root = uf.find(d);
        if (root == d) {  // the root is its cluster's first document
            members.emplace_back();
            cluster_of[d] = static_cast<std::uint32_t>(members.size());
        }
        members[cluster_of[root] - 1].push_back(d);
    }
    std::vector<std::vector<Pair>> pairs_of(members.size());
    std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
    for (const Pair& pr : pairs) pairs_of[cluster_of[uf.find(pr.a)] - 1].push_back(pr);

    progress.clear();
    std::string out;
    auto flush = [&](bool force) {
        if (out.size() < (1u << 16) && !force) return true;
        bool ok = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
        out.clear();
        return ok;
    };
    bool write_ok = true;
    auto similarity = [](std::uint32_t agree) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(agree) / static_cast<double>(kLanes));
        return std::string(buf);
    };
    if (csv) out += "type,cluster,a,b,similarity\n";
    for (std::size_t c = 0; c < members.size() && write_ok; ++c) {
        std::string number = std::to_string(c + 1);
        if (csv) {
            for (std::uint32_t d : members[c]) out += "member," + number + "," + csv_field(ids[d]) + ",,\n";
            for (const Pair& pr : pairs_of[c]) {
                out += "pair," + number + "," + csv_field(ids[pr.a]) + "," + csv_field(ids[pr.b]) + "," +
                       similarity(pr.agree) + "\n";
            }
        } else {
            out += "{\"type\":\"cluster\",\"cluster\":" + number + ",\"size\":" + std::to_string(members[c].size()) +
                   ",\"members\":[";
            for (std::size_t i = 0; i < members[c].size(); ++i) {
                out += (i == 0 ? "" : ",") + json::quote(ids[members[c][i]]);
            }
            out += "]}\n";
            for (const Pair& pr : pairs_of[c]) {
                out += "{\"type\":\"pair\",\"cluster\":" + number + ",\"a\":" + json::quote(ids[pr.a]) +
                       ",\"b\":" + json::quote(ids[pr.b]) + ",\"similarity\":" + similarity(pr.agree) + "}\n";
            }
        }
        write_ok = flush(false);
    }
    if (!write_ok || !flush(true) || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vorn-text dedup: cannot write output: %s\n", std::strerror(errno));
        return 2;
    }

    auto end = std::chrono::steady_clock::now();
    double fp_s = std::chrono::duration<double>(fingerprinted - start).count();
    double all_s = std::chrono::duration<double>(end - start).count();
    std::fprintf(stderr,
                 "vorn-text dedup: %zu documents (%zu skipped, %zu without words) fingerprinted in %.2f s "
                 "(%.0f documents/s); %zu identical to an earlier one; %zu candidate pairs, %zu pairs at %g or above "
                 "in %zu clusters; %.2f s in all\n",
                 seen, skipped, without_words, fp_s, static_cast<double>(seen) / std::max(fp_s, 1e-9), identical,
                 candidate_count, pairs.size(), threshold, members.size(), all_s);
    return skipped == 0 ? 0 : 1;
}

}  // namespace vorn_tools
