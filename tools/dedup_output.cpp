// Rendering of vorn-text dedup's clusters and pairs, and its summary line.
#include "dedup_output.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "dedup/json.hpp"

namespace vorn_tools {

namespace {

namespace json = vorn::dedup::json;
using vorn::dedup::Pair;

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

std::string similarity(std::uint32_t agree) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(agree) / static_cast<double>(vorn::dedup::kLanes));
    return buf;
}

}  // namespace

bool write_clusters(const vorn::dedup::Found& found, DedupFormat format, std::FILE* out) {
    const bool csv = format == DedupFormat::csv;
    std::string buf;
    bool ok = true;
    auto flush = [&](bool force) {
        if (buf.size() < (1u << 16) && !force) return;
        ok = std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
        buf.clear();
    };
    auto id = [&](vorn::dedup::DocNumber d) { return found.documents.id(d); };
    if (csv) buf += "type,cluster,a,b,similarity\n";
    for (std::uint32_t c = 1; c <= found.clusters.size() && ok; ++c) {
        const std::string number = std::to_string(c);
        const auto members = found.clusters.members(c);
        if (csv) {
            for (auto d : members) buf += "member," + number + "," + csv_field(id(d)) + ",,\n";
            for (const Pair& p : found.pairs.of(c)) {
                buf += "pair," + number + "," + csv_field(id(p.a)) + "," + csv_field(id(p.b)) + "," +
                       similarity(p.agree) + "\n";
            }
        } else {
            buf += "{\"type\":\"cluster\",\"cluster\":" + number + ",\"size\":" + std::to_string(members.size()) +
                   ",\"members\":[";
            for (std::size_t i = 0; i < members.size(); ++i) buf += (i == 0 ? "" : ",") + json::quote(id(members[i]));
            buf += "]}\n";
            for (const Pair& p : found.pairs.of(c)) {
                buf += "{\"type\":\"pair\",\"cluster\":" + number + ",\"a\":" + json::quote(id(p.a)) +
                       ",\"b\":" + json::quote(id(p.b)) + ",\"similarity\":" + similarity(p.agree) + "}\n";
            }
        }
        flush(false);
    }
    if (ok) flush(true);
    return ok && std::fflush(out) == 0;
}

void print_summary(const vorn::dedup::Found& found, double threshold, double seconds) {
    const vorn::dedup::Summary& s = found.summary;
    std::fprintf(stderr,
                 "vorn-text dedup: %zu documents (%zu skipped, %zu without words) fingerprinted in %.2f s "
                 "(%.0f documents/s); %zu identical to an earlier one; %zu candidate pairs, %zu pairs at %g or above "
                 "in %zu clusters; %.2f s in all\n",
                 s.documents, s.skipped, s.without_words, s.fingerprint_seconds,
                 static_cast<double>(s.documents) / std::max(s.fingerprint_seconds, 1e-9), s.search.identical,
                 s.search.candidates, s.search.pairs, threshold, found.clusters.size(), seconds);
    if (s.unspaced != 0) {
        std::fprintf(stderr,
                     "vorn-text dedup: %zu documents look like text without spaces between words (few words for "
                     "their length): their shingles find only near-exact copies (README: \"Text without spaces\")\n",
                     s.unspaced);
    }
}

}  // namespace vorn_tools
