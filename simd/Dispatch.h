#pragma once

// Hot loops that gain from wider vectors are built twice, once for any x86-64 (SSE2) and once
// for CPUs with AVX2; the dynamic loader picks one when the library is loaded, so the binary
// still runs on every x86-64. FMA is left out of both builds on purpose: a fused multiply-add
// rounds once where the baseline rounds twice, and the two builds must give the same bits.
//
//     SV_DISPATCH void mixBlock(float* out, const float* in, int n) noexcept;
//
// Put it on the definition of an out-of-line function (not an inline or a template). On other
// compilers and targets it expands to nothing and the baseline build is used.
//
// Defining SV_NO_CLONES (e.g. -DCMAKE_CXX_FLAGS=-DSV_NO_CLONES) builds only the baseline, as a
// CPU without AVX2 runs it: the way to measure and test that build on any machine.
//
// SV_DISPATCH_WIDE is 1 where SV_DISPATCH builds an AVX2 version; wideVectors() tells whether
// this CPU runs it. Code whose 8-lane loops only pay with AVX2 (SSE2 spills their shuffles)
// checks it once, outside the audio thread, and takes narrower loops otherwise.
//
// The environment variable SV_MAX_SIMD=avx2, read when a caller asks, keeps the AVX-512 forms
// unused on a CPU that has them (avx512Vectors() answers false): the way to measure and test
// the AVX2 forms on such a machine. The SV_DISPATCH clones are picked by the loader and are not
// affected; any other value leaves everything as the CPU allows.
//
// ThreadSanitizer builds take the baseline only: the loader runs the clones' resolvers before
// the sanitizer's runtime is set up, and the instrumented resolver crashes the program at load.
#if defined(__SANITIZE_THREAD__)
  #define SV_THREAD_SANITIZER 1
#elif defined(__has_feature)
  #if __has_feature(thread_sanitizer)
    #define SV_THREAD_SANITIZER 1
  #endif
#endif

#if !defined(SV_NO_CLONES) && !defined(SV_THREAD_SANITIZER) && defined(__x86_64__) && defined(__ELF__) \
    && (defined(__GNUC__) || defined(__clang__))
  #define SV_DISPATCH __attribute__((target_clones("avx2", "default")))
  #define SV_DISPATCH_WIDE 1
#else
  #define SV_DISPATCH
  #define SV_DISPATCH_WIDE 0
#endif

// A few loops gain from AVX-512 only and are not worth a clone for every CPU: they are written
// once with SV_AVX512 (GCC vector code, no intrinsics, so that the templates they inline stay
// usable in other builds) and a caller picks them at run time when avx512Vectors() says so,
// keeping its AVX2 and SSE2 loops for every other CPU. Built with GCC only (variable shuffles
// need __builtin_shuffle), and never where SV_DISPATCH builds the baseline alone. AVX-512 brings
// FMA along in GCC: contraction is turned off there, so that every product and sum rounds on its
// own as in the other builds.
#if SV_DISPATCH_WIDE && defined(__GNUC__) && !defined(__clang__)
  #define SV_AVX512 __attribute__((target("avx512f,prefer-vector-width=512"), optimize("fp-contract=off")))
  #define SV_DISPATCH_AVX512 1
#else
  #define SV_AVX512
  #define SV_DISPATCH_AVX512 0
#endif

#include <cstdlib>
#include <cstring>

namespace sv::dsp
{
/** False when SV_MAX_SIMD=avx2 keeps the AVX-512 forms unused. Reads the environment: ask it
    outside the audio thread (the callers keep the answer). */
inline bool avx512Allowed() noexcept
{
    const char* cap = std::getenv("SV_MAX_SIMD");
    return cap == nullptr || std::strcmp(cap, "avx2") != 0;
}

/** True when the functions built with SV_DISPATCH run their AVX2 version on this CPU. */
inline bool wideVectors() noexcept
{
#if SV_DISPATCH_WIDE
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

/** True when this CPU (and its system) runs the functions built with SV_AVX512, and the 16-bit
    shuffles and products (AVX512BW) that simd/Window.h writes out in them, and SV_MAX_SIMD
    leaves them in use. */
inline bool avx512Vectors() noexcept
{
#if SV_DISPATCH_AVX512
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 && avx512Allowed();
#else
    return false;
#endif
}
} // namespace sv::dsp
