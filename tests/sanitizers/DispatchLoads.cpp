// A program with one dispatched function, built by check_dispatch.sh under each sanitizer the
// README documents. Built with ThreadSanitizer, a function cloned per CPU crashed at load: the
// loader runs the clones' resolver before the sanitizer's runtime is ready. It must start, pick
// its version and compute.
#include "simd/Dispatch.h"

#include <cstdio>

SV_DISPATCH void scaleBlock(float* out, const float* in, float gain, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = in[i] * gain;
}

int main()
{
    float in[64], out[64];
    for (int i = 0; i < 64; ++i)
        in[i] = static_cast<float>(i);
    scaleBlock(out, in, 0.5f, 64);
    for (int i = 0; i < 64; ++i)
        if (out[i] != 0.5f * static_cast<float>(i))
            return 1;
    std::printf("dispatch: %s\n", sv::dsp::wideVectors() ? "avx2" : "baseline");
    return 0;
}
