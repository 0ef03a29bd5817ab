#include "engines/Loudness.h"

#include "engines/AwmEngine.h"
#include "engines/FmxEngine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace sv::awm
{
namespace
{
constexpr double kRateHz = 48000.0;
constexpr int kBlockSamples = 2400; ///< 50 ms
constexpr int kBlocks = 40;
constexpr int kChord[] = { 48, 55, 60, 64 };
constexpr int kVelocity = 100;
/// Power floor: a silent performance measures -120 dB.
constexpr double kPowerFloor = 1.0e-12;
constexpr float kTargetDb = -22.0f;
constexpr float kMaxCorrectionDb = 12.0f;
} // namespace

float measureLoudness(const sv::ysfc::Performance& performance, const SampleSet* set)
{
    // Engines with their voice pools are too big for a worker thread's stack.
    auto fm = std::make_unique<sv::fmx::FmxEngine>();
    auto awm = std::make_unique<AwmEngine>();
    fm->prepare(kRateHz);
    awm->prepare(kRateHz);
    fm->setPerformance(&performance);
    awm->setPerformance(&performance, set);

    for (int note : kChord)
    {
        fm->noteOn(note, kVelocity);
        awm->noteOn(note, kVelocity);
    }

    std::vector<float> left(kBlockSamples), right(kBlockSamples);
    double loudest = 0.0;
    for (int block = 0; block < kBlocks; ++block)
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        fm->render(left.data(), right.data(), kBlockSamples);
        awm->render(left.data(), right.data(), kBlockSamples);
        double sum = 0.0;
        for (int i = 0; i < kBlockSamples; ++i)
            sum += double(left[size_t(i)]) * left[size_t(i)] + double(right[size_t(i)]) * right[size_t(i)];
        loudest = std::max(loudest, sum / (2.0 * kBlockSamples));
    }
    return float(10.0 * std::log10(loudest + kPowerFloor));
}

float levelMatchingGain(float loudnessDb) noexcept
{
    // A measurement that is not a number (no sound could give one) leaves the level alone.
    const float correction = std::isnan(loudnessDb) ? 0.0f
                                                    : std::clamp(kTargetDb - loudnessDb, -kMaxCorrectionDb, kMaxCorrectionDb);
    return std::pow(10.0f, correction / 20.0f);
}
} // namespace sv::awm
