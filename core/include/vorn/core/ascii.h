// Byte scans over ASCII that every module shares, in the kernel this build
// uses: SSE2 (x86-64's baseline), or plain loops under VORN_PORTABLE.
#pragma once

#if defined(VORN_PORTABLE)
#include "vorn/core/ascii_portable.h"
#else
#include "vorn/core/ascii_sse2.h"
#endif

namespace vorn::core::ascii {

#if defined(VORN_PORTABLE)
namespace chosen = portable;
#else
namespace chosen = sse2;
#endif

using chosen::lower;
using chosen::skip_ascii;
using chosen::skip_below;
using chosen::skip_no_capitals;
using chosen::skip_printable;

}  // namespace vorn::core::ascii
