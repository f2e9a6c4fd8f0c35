// vorn-text dedup: near-duplicate pairs and their clusters over a corpus.
#pragma once

#include <string>
#include <vector>

namespace vorn_tools {

int cmd_dedup(const std::vector<std::string>& args);

}  // namespace vorn_tools
