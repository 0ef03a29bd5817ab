#pragma once

#include "formats/ysfc/AwmSamples.h"
#include "formats/ysfc/YamahaLibrary.h"

namespace sv::awm
{
/** Loudness of a Yamaha performance in dB: a C major chord (notes 48, 55, 60 and 64 at
    velocity 100, never released) played through private FM and AWM engines at 48 kHz with no
    user offsets, measured as the highest mean power of forty 2400-sample blocks (two seconds).
    A performance that makes no sound measures -120 dB. `set` holds the performance's samples
    and may be null (the sample parts then stay silent).

    Callers turn it into a level-matching gain with levelMatchingGain. Runs on the
    caller's thread (the message thread, or the self-sampler's job thread); it shares nothing
    with other engines but the FM engine's process-wide tables. Allocates. */
float measureLoudness(const sv::ysfc::Performance& performance, const SampleSet* set);

/** The linear gain that brings a performance measured at `loudnessDb` to -22 dB, within
    -12..+12 dB: 10^(clamp(-22 - loudnessDb, -12, 12) / 20). Any thread. */
float levelMatchingGain(float loudnessDb) noexcept;
} // namespace sv::awm
