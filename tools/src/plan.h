// vorn-text plan: the banding a threshold gets, what it finds and misses,
// and what a search or an index of N documents needs.
#pragma once

#include <string>
#include <vector>

namespace vorn::tools {

int cmd_plan(const std::vector<std::string>& args);

}  // namespace vorn::tools
