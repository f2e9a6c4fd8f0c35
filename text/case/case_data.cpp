#include "text/case/case_data.h"

#include <cstdint>

namespace vorn_text::case_data {
namespace {

#include "text/case/case_tables.inc"

static_assert(sizeof kStage1 / sizeof kStage1[0] == (kMaxCodePoint + 1) >> kBlockShift);

// lowercase delta << kFlagBits | flags; 0 (itself, no property) above U+10FFFF.
inline std::int32_t value_of(std::uint32_t cp) noexcept {
    if (cp > kMaxCodePoint) return 0;
    constexpr std::uint32_t block_mask = (std::uint32_t{1} << kBlockShift) - 1;
    const std::uint32_t block = kStage1[cp >> kBlockShift];
    return kValues[kBlocks[(block << kBlockShift) | (cp & block_mask)]];
}

}  // namespace

Lower lowercase(std::uint32_t cp) noexcept {
    const std::int32_t v = value_of(cp);
    if (v & kExpands) [[unlikely]] return Lower{{kExpansion[0], kExpansion[1]}, 2};
    // The generator keeps every target a scalar value, so the sum cannot wrap.
    return Lower{{cp + static_cast<std::uint32_t>(v >> kFlagBits), 0}, 1};
}

bool is_cased(std::uint32_t cp) noexcept { return (value_of(cp) & kCased) != 0; }

bool is_case_ignorable(std::uint32_t cp) noexcept { return (value_of(cp) & kCaseIgnorable) != 0; }

}  // namespace vorn_text::case_data
