// vorn-text index: create, add, query, remove and stats of a persistent
// near-duplicate index.
#pragma once

#include <string>
#include <vector>

namespace vorn::tools {

int cmd_index(const std::vector<std::string>& args);

}  // namespace vorn::tools
