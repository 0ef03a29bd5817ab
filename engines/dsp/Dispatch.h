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
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
  #define SV_DISPATCH __attribute__((target_clones("avx2", "default")))
#else
  #define SV_DISPATCH
#endif
