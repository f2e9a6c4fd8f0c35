// The records and options the index's front doors share.
#include "index_output.h"

#include <cstdio>

#include "vorn/dedup/io/json.h"
#include "vorn_text.h"

namespace vorn::tools {

namespace dedup = vorn::dedup;

const char* const CREATE_OPTIONS_HELP =
    "  --threshold T        report pairs whose signatures agree on at least T of\n"
    "                       their lanes (default 0.65)\n"
    "  --bands B --rows R   LSH banding instead of the one chosen from T\n"
    "  --segment            an index of segmented texts: add and query then segment\n"
    "                       every text they read (see vorn-text dedup --help)\n";

bool create_option(ArgParser& p, const char* command, dedup::IndexSettings& settings, bool& failed) {
    failed = false;
    if (p.is("--threshold")) {
        auto t = p.number();
        if (t && !(*t > 0.0 && *t <= 1.0)) {
            std::fprintf(stderr, "vorn-text %s: --threshold takes a number above 0 and at most 1\n", command);
            t.reset();
        }
        failed = !t;
        if (t) settings.threshold = *t;
        return true;
    }
    if (p.is("--bands") || p.is("--rows")) {
        auto v = p.positive();
        failed = !v;
        if (v) (p.current() == "--bands" ? settings.banding.bands : settings.banding.rows) = *v;
        return true;
    }
    if (p.is("--segment")) {
        settings.segment = 1;  // the transform's version, chosen by the index
        return true;
    }
    return false;
}

std::string report_line(const std::string& id, const dedup::IndexOutcome& o) {
    std::string line =
        "{\"id\":" + dedup::json::quote(id) + (o.replaced ? ",\"replaced\":true" : "") + ",\"matches\":[";
    for (std::size_t i = 0; i < o.matches.size(); ++i) {
        const dedup::IndexMatch& m = o.matches[i];
        char similarity[32];
        std::snprintf(similarity, sizeof similarity, "%.17g",
                      static_cast<double>(m.agree) / static_cast<double>(dedup::LANES));
        line += std::string(i == 0 ? "" : ",") + "{\"id\":" + dedup::json::quote(m.id) +
                ",\"similarity\":" + similarity + ",\"stored\":" + (m.stored ? "true" : "false") + "}";
    }
    line += "]";
    if (o.unlisted != 0) line += ",\"unlisted\":" + std::to_string(o.unlisted);
    return line + "}\n";
}

std::string stats_json(const dedup::IndexStats& st) {
    char out[512];
    std::snprintf(out, sizeof out,
                  "{\"version\":%u,\"fingerprint_format\":%d,\"lanes\":%zu,\"shingle_words\":%u,\"segment\":%u,"
                  "\"threshold\":%.17g,\"bands\":%u,\"rows\":%u,\"generation\":%llu,\"documents\":%llu,"
                  "\"removed\":%llu,\"segments\":%llu,\"bytes\":%llu}\n",
                  dedup::index_version(st.settings), VORN_TEXT_FORMAT_VERSION, dedup::LANES, dedup::SHINGLE_WORDS,
                  st.settings.segment, st.settings.threshold, st.settings.banding.bands, st.settings.banding.rows,
                  static_cast<unsigned long long>(st.generation), static_cast<unsigned long long>(st.documents),
                  static_cast<unsigned long long>(st.removed), static_cast<unsigned long long>(st.segments),
                  static_cast<unsigned long long>(st.bytes));
    return out;
}

}  // namespace vorn::tools
