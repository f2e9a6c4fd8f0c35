// Rendering of vorn-text dedup's clusters and pairs, and its summary line.
#include "dedup_output.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/io/bytes.h"
#include "vorn/dedup/io/json.h"

namespace vorn::tools {

namespace {

namespace json = vorn::dedup::json;
using vorn::dedup::Pair;

}  // namespace

// RFC 4180: quoted when it holds a comma, quote or line break. The bytes
// are written as they are, so a name that is not UTF-8 survives exactly. A
// cell that a spreadsheet would take for a formula (one starting with =, +,
// -, @, a tab or a carriage return) starts with a ' that keeps it text; so
// does one that starts with ' itself, so that dropping one leading ' always
// gives the name back.
std::string csv_field(std::string_view s) {
    std::string plain;
    if (!s.empty() && std::string_view("=+-@\t\r'").find(s.front()) != std::string_view::npos) plain = "'";
    plain += s;
    if (plain.find_first_of(",\"\r\n") == std::string::npos) return plain;
    std::string out = "\"";
    for (char c : plain) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

namespace {

// The ids of one cluster's members, read once for its member record and
// its pairs, as long as they fit in what the memory budget has left (at
// most 64 MiB); past that each id is read where it is needed.
class ClusterIds {
public:
    ClusterIds(const vorn::dedup::Found& found, std::size_t room)
        : found_(found), cache_(std::min(room, std::size_t{64} << 20)) {}

    void load(std::span<const vorn::dedup::DocNumber> members) {
        members_ = members;
        ids_.clear();
        std::size_t bytes = 0;
        for (auto d : members) {
            if (bytes > cache_) break;
            ids_.push_back(found_.id(d));
            bytes += ids_.back().size() + sizeof(std::string);
        }
        if (ids_.size() < members.size()) ids_.clear();
    }

    const std::string& operator()(vorn::dedup::DocNumber d) {
        if (!ids_.empty()) {
            auto it = std::lower_bound(members_.begin(), members_.end(), d);
            return ids_[static_cast<std::size_t>(it - members_.begin())];
        }
        found_.id(d, scratch_[next_ ^= 1]);
        return scratch_[next_];
    }

private:
    const vorn::dedup::Found& found_;
    const std::size_t cache_;
    std::span<const vorn::dedup::DocNumber> members_;
    std::vector<std::string> ids_;
    std::string scratch_[2];  // a pair needs two ids at once
    unsigned next_ = 0;
};

}  // namespace

void write_clusters(vorn::dedup::Found& found, DedupFormat format, const vorn::dedup::Sink& out) {
    const bool csv = format == DedupFormat::csv;
    std::string buf;
    auto flush = [&](bool force) {
        if (buf.size() < (1u << 16) && !force) return;
        out.write(buf);
        buf.clear();
    };
    ClusterIds id(found, found.memory_room());
    // Verified exactly: "similarity" is the true one, and the estimate follows it.
    const bool exact = found.exact();
    auto similarity = [&](const Pair& p) {
        if (!exact) return vorn::dedup::similarity_text(p.agree);
        return vorn::dedup::exact_similarity_text(found.overlap(p.a, p.b)) + (csv ? "," : ",\"estimate\":") +
               vorn::dedup::similarity_text(p.agree);
    };
    if (csv) buf += exact ? "type,cluster,a,b,similarity,estimate\n" : "type,cluster,a,b,similarity\n";
    for (std::uint32_t c = 1; c <= found.clusters(); ++c) {
        const std::string number = std::to_string(c);
        const auto members = found.members(c);
        id.load(members);
        if (csv) {
            for (auto d : members) {
                buf += "member," + number + "," + csv_field(id(d)) + (exact ? ",,,\n" : ",,\n");
                flush(false);
            }
        } else {
            buf += "{\"type\":\"cluster\",\"cluster\":" + number + ",\"size\":" + std::to_string(members.size()) +
                   ",\"members\":[";
            for (std::size_t i = 0; i < members.size(); ++i) {
                buf += (i == 0 ? "" : ",") + json::quote(id(members[i]));
                flush(false);
            }
            buf += "]}\n";
        }
        for (Pair p; found.next_pair(c, p);) {
            if (csv) {
                buf += "pair," + number + "," + csv_field(id(p.a));
                buf += "," + csv_field(id(p.b)) + "," + similarity(p) + "\n";
            } else {
                buf += "{\"type\":\"pair\",\"cluster\":" + number + ",\"a\":" + json::quote(id(p.a));
                buf += ",\"b\":" + json::quote(id(p.b)) + ",\"similarity\":" + similarity(p);
                buf += "}\n";
            }
            flush(false);
        }
        flush(false);
    }
    flush(true);
    out.flush();
}

void write_documents(const vorn::dedup::Found& found, const vorn::dedup::Survivors& survivors, DedupFormat format,
                     const vorn::dedup::Sink& out) {
    const bool csv = format == DedupFormat::csv;
    std::string buf = csv ? "id,cluster,survivor,similarity\n" : "";
    ClusterIds id(found, found.memory_room());
    for (std::uint32_t c = 1; c <= found.clusters(); ++c) {
        const std::string number = std::to_string(c);
        const auto members = found.members(c);
        id.load(members);
        const std::string survivor = id(survivors.survivor_of(found, members.front()));
        const std::string quoted = csv ? csv_field(survivor) : json::quote(survivor);
        for (auto d : members) {
            const std::string similarity = survivors.similarity_to_survivor(found, d);
            if (csv) {
                buf += csv_field(id(d)) + "," + number + "," + quoted + "," + similarity + "\n";
            } else {
                buf += "{\"id\":" + json::quote(id(d)) + ",\"cluster\":" + number + ",\"survivor\":" + quoted +
                       ",\"similarity\":" + similarity + "}\n";
            }
            if (buf.size() >= (1u << 16)) {
                out.write(buf);
                buf.clear();
            }
        }
    }
    out.write(buf);
    out.flush();
}

void print_summary(const vorn::dedup::Found& found, double threshold, double seconds) {
    const vorn::dedup::Summary& s = found.summary();
    std::string joined, memory;
    if (s.search.joined != 0) {
        joined = " (" + std::to_string(s.search.joined) + " checks skipped: their documents already in one cluster)";
    }
    if (found.exact()) joined += " (" + std::to_string(s.search.compared) + " compared by their shingle sets)";
    memory = "; memory " + vorn::dedup::human_bytes(found.memory_peak()) + " of " +
             vorn::dedup::human_bytes(found.memory_limit());
    if (found.spilled() != 0)
        memory += ", " + vorn::dedup::human_bytes(found.spilled()) + " spilled to " + found.temporary_directory();
    std::fprintf(stderr,
                 "vorn-text dedup: %zu documents (%zu skipped, %zu without words) fingerprinted in %.2f s "
                 "(%.0f documents/s); %zu identical to an earlier one; %zu candidate pairs%s, %zu pairs at %g or "
                 "above in %zu clusters%s; %.2f s in all (search %.2f s, outputs %.2f s)\n",
                 s.documents, s.skipped, s.without_words, s.fingerprint_seconds,
                 static_cast<double>(s.documents) / std::max(s.fingerprint_seconds, 1e-9), s.search.identical,
                 s.search.candidates, joined.c_str(), s.search.pairs, threshold, found.clusters(), memory.c_str(),
                 seconds, s.search_seconds, std::max(seconds - s.fingerprint_seconds - s.search_seconds, 0.0));
    if (s.unspaced != 0) {
        std::fprintf(stderr,
                     "vorn-text dedup: %zu documents look like text without spaces between words (few words for "
                     "their length): their shingles find only near-exact copies; --segment would compare their "
                     "characters (--verbose names them; docs/cli.md: \"Text without spaces\")\n",
                     s.unspaced);
    }
}

}  // namespace vorn::tools
