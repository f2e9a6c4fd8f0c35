// The messages of failed calls.
#include "vorn/dedup/io/error.h"

#include <cstring>

namespace vorn::dedup {

std::string io_error(const std::string& where, const char* what, int err) {
    return where + ": " + what + ": " + std::strerror(err);
}

}  // namespace vorn::dedup
