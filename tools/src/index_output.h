// What the index's front doors share (vorn-text index and vorn-text serve):
// the options fixed at creation, and the records they print, so that a
// document's report and the index's statistics read the same from either.
#pragma once

#include <string>

#include "args.h"
#include "vorn/dedup/index/index.h"

namespace vorn::tools {

// The help of the options `index create` takes (and `serve --create`).
extern const char* const CREATE_OPTIONS_HELP;

// The current argument when it is one of those options: true, with `failed`
// set (and the message printed) when its value is bad.
bool create_option(ArgParser& p, const char* command, vorn::dedup::IndexSettings& settings, bool& failed);

// One document's report: {"id":...,"matches":[...]} with "unlisted" when
// some were left out ("replaced":true after the id when it replaced a
// stored document), and a line feed.
std::string report_line(const std::string& id, const vorn::dedup::IndexOutcome& o);

// The `index stats` object, and a line feed.
std::string stats_json(const vorn::dedup::IndexStats& st);

}  // namespace vorn::tools
