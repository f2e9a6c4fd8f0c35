// CPU dispatch: the one place in the library that asks the processor what it
// has. A module writes a kernel once per instruction set, each in a file of
// its own (the vector ones carry their instruction set as a target attribute,
// so nothing else is compiled for it), and lists them in a Kernels table; the
// table picks the kernel per call. __builtin_cpu_supports reads the flags that
// libgcc's constructor caches once at load time (it also checks that the
// operating system saves the vector registers): no cpuid instruction per
// call, which costs microseconds in a virtual machine, and no mutable state of
// the library's own.
//
// VORN_PORTABLE (the CMake option of that name) builds every module portable:
// no vector kernel is chosen, and the byte scans that x86-64's baseline SSE2
// would serve are plain loops (vorn/core/ascii.h). It makes the benchmark's
// baseline, never the shipped library.
#pragma once

#include <cstdint>

#include "vorn/core/fatal.h"

namespace vorn::core::cpu {

// The instruction sets kernels are written for, narrowest first.
enum class Isa : std::uint8_t {
    portable,     // plain 64-bit code: any x86-64 processor
    avx2,         // AVX2
    avx512,       // AVX-512 F, DQ, BW and VL, and POPCNT: every AVX-512 processor
                  // since the first server parts has all of them
    avx512_vbmi,  // as avx512, with byte permutes across the vector (VBMI) and
                  // GF(2) affine transforms (GFNI): Ice Lake and Zen 4 on
};

// Whether this processor, and its operating system, runs code for `isa`.
inline bool supports(Isa isa) noexcept {
#if defined(VORN_PORTABLE)
    return isa == Isa::portable;
#else
    switch (isa) {
        case Isa::portable: return true;
        case Isa::avx2: return __builtin_cpu_supports("avx2");
        case Isa::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("popcnt");
        case Isa::avx512_vbmi:
            return supports(Isa::avx512) && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
    }
    return false;
#endif
}

// The widest instruction set this processor runs.
inline Isa best() noexcept {
    if (supports(Isa::avx512_vbmi)) return Isa::avx512_vbmi;
    if (supports(Isa::avx512)) return Isa::avx512;
    if (supports(Isa::avx2)) return Isa::avx2;
    return Isa::portable;
}

inline const char* name(Isa isa) noexcept {
    switch (isa) {
        case Isa::avx512_vbmi: return "avx512-vbmi";
        case Isa::avx512: return "avx512";
        case Isa::avx2: return "avx2";
        case Isa::portable: break;
    }
    return "portable";
}

// One kernel per instruction set. A module with no kernel of its own for
// avx512_vbmi runs its avx512 one there.
template <class Fn>
struct Kernels {
    Fn portable;
    Fn avx2;
    Fn avx512;
    Fn avx512_vbmi;

    constexpr Kernels(Fn portable_kernel, Fn avx2_kernel, Fn avx512_kernel, Fn avx512_vbmi_kernel) noexcept
        : portable(portable_kernel), avx2(avx2_kernel), avx512(avx512_kernel), avx512_vbmi(avx512_vbmi_kernel) {}
    constexpr Kernels(Fn portable_kernel, Fn avx2_kernel, Fn avx512_kernel) noexcept
        : Kernels(portable_kernel, avx2_kernel, avx512_kernel, avx512_kernel) {}

    // The kernel for `isa`; asking for one the processor lacks is fatal.
    Fn of(Isa isa) const noexcept {
        VORN_CHECK(supports(isa), "instruction set not supported by this processor");
        switch (isa) {
            case Isa::avx512_vbmi: return avx512_vbmi;
            case Isa::avx512: return avx512;
            case Isa::avx2: return avx2;
            case Isa::portable: break;
        }
        return portable;
    }
};

}  // namespace vorn::core::cpu
