// The instruction sets a variant may use, asked per call. __builtin_cpu_supports
// reads the flags that libgcc's constructor caches once at load time (it also
// checks that the operating system saves the vector registers): no cpuid
// instruction per call, which costs microseconds in a virtual machine, and no
// mutable state of the library's own.
//
// VORN_TEXT_PORTABLE builds the same code without any vector variant: the
// benchmark's baseline, never the shipped library.
#pragma once

namespace vorn_text::cpu {

// AVX-512 F, DQ (vpmullq), BW (byte compares) and VL, and POPCNT: every
// AVX-512 CPU since the first server parts has all of them.
inline bool has_avx512() noexcept {
#if defined(VORN_TEXT_PORTABLE)
    return false;
#else
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("popcnt");
#endif
}

inline bool has_avx2() noexcept {
#if defined(VORN_TEXT_PORTABLE)
    return false;
#else
    return __builtin_cpu_supports("avx2");
#endif
}

}  // namespace vorn_text::cpu
