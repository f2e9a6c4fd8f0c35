// vorn-text dedup: near-duplicate pairs and their clusters over a corpus.
#pragma once

#include <string>
#include <vector>

namespace vorn::tools {

int cmd_dedup(const std::vector<std::string>& args);

}  // namespace vorn::tools
