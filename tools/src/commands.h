// The commands of vorn-text, one file each; main.cpp dispatches to them.
// Each takes its arguments after the command's name and returns the exit
// status (command.h).
#pragma once

#include <string>
#include <vector>

namespace vorn::tools {

// fingerprint.cpp: one record per document.
int cmd_fingerprint(const std::vector<std::string>& args);
// compare.cpp: the similarity of two texts.
int cmd_compare(const std::vector<std::string>& args);
// dedup.cpp: near-duplicate pairs and their clusters over a corpus.
int cmd_dedup(const std::vector<std::string>& args);
// index.cpp: the persistent index's commands.
int cmd_index(const std::vector<std::string>& args);
// serve.cpp: the index served over HTTP.
int cmd_serve(const std::vector<std::string>& args);
// plan.cpp: what a threshold finds and what a corpus needs, reading nothing.
int cmd_plan(const std::vector<std::string>& args);

}  // namespace vorn::tools
