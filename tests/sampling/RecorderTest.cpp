#include "sampling/Recorder.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using sv::autosampler::Recorder;

/** Calls the recorder as a device would, with `inputs` channels of constant values. */
void block(Recorder& recorder, std::vector<std::vector<float>>& inputs, std::vector<float>& output, int frames)
{
    std::vector<const float*> in;
    for (auto& channel : inputs)
        in.push_back(channel.data());
    float* out[] = {output.data()};
    recorder.audioDeviceIOCallbackWithContext(in.data(), static_cast<int>(in.size()), out, 1, frames, {});
}

TEST(Recorder, CapturesOnlyWhileRecordingUpToTheLengthInUse)
{
    Recorder recorder;
    recorder.prepare(1000.0); // a tiny rate keeps the buffer small
    EXPECT_EQ(recorder.capture.getNumChannels(), 2);
    EXPECT_EQ(recorder.capture.getNumSamples(), static_cast<int>(Recorder::kLongestCaptureSeconds * 1000.0));
    EXPECT_EQ(recorder.useCapture(2, 100), 100);

    std::vector<std::vector<float>> inputs{std::vector<float>(64, 0.25f), std::vector<float>(64, -0.5f)};
    std::vector<float> output(64, 1.0f);

    // Not recording: the peak follows the input, nothing is stored, the output is silent.
    block(recorder, inputs, output, 64);
    EXPECT_FLOAT_EQ(recorder.peak.load(), 0.5f);
    EXPECT_EQ(recorder.writePos.load(), 0);
    EXPECT_EQ(output, std::vector<float>(64, 0.0f));

    recorder.recording = true;
    block(recorder, inputs, output, 64);
    EXPECT_EQ(recorder.writePos.load(), 64);
    block(recorder, inputs, output, 64);
    EXPECT_EQ(recorder.writePos.load(), 100); // full: the rest of the block is dropped
    block(recorder, inputs, output, 64);
    EXPECT_EQ(recorder.writePos.load(), 100);
    EXPECT_FLOAT_EQ(recorder.capture.getSample(0, 99), 0.25f);
    EXPECT_FLOAT_EQ(recorder.capture.getSample(1, 99), -0.5f);
    EXPECT_FLOAT_EQ(recorder.capture.getSample(0, 100), 0.0f);
    EXPECT_EQ(recorder.peak.exchange(0.0f), 0.5f);
}

TEST(Recorder, OneInputFillsBothChannelsAndMonoUsesOne)
{
    Recorder recorder;
    recorder.prepare(1000.0);
    std::vector<std::vector<float>> one{std::vector<float>(32, 0.125f)};
    std::vector<float> output(32);

    recorder.useCapture(2, 1000);
    recorder.recording = true;
    block(recorder, one, output, 32);
    EXPECT_FLOAT_EQ(recorder.capture.getSample(0, 31), 0.125f);
    EXPECT_FLOAT_EQ(recorder.capture.getSample(1, 31), 0.125f);

    recorder.recording = false;
    recorder.capture.clear();
    recorder.writePos = 0;
    recorder.useCapture(1, 1000);
    recorder.recording = true;
    std::vector<std::vector<float>> two{std::vector<float>(32, 0.25f), std::vector<float>(32, 0.75f)};
    block(recorder, two, output, 32);
    EXPECT_FLOAT_EQ(recorder.capture.getSample(0, 0), 0.25f);
    EXPECT_FLOAT_EQ(recorder.capture.getSample(1, 0), 0.0f);

    // No inputs at all: the write position still moves, nothing is copied.
    std::vector<std::vector<float>> none;
    block(recorder, none, output, 32);
    EXPECT_EQ(recorder.writePos.load(), 64);
}

TEST(Recorder, TheDeviceCallbackNeverAllocates)
{
    Recorder recorder;
    recorder.prepare(48000.0);
    recorder.useCapture(2, 48000);
    recorder.recording = true;
    std::vector<float> left(512, 0.1f), right(512, 0.2f), output(512);
    const float* inputs[] = {left.data(), right.data()};
    float* outputs[] = {output.data()};
    const sv::test::AllocationCounter counter;
    for (int i = 0; i < 200; ++i)
        recorder.audioDeviceIOCallbackWithContext(inputs, 2, outputs, 1, 512, {});
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(recorder.writePos.load(), 48000);
}

TEST(Recorder, CountsEveryChangeOfTheInputsChannels)
{
    Recorder recorder;
    recorder.prepare(1000.0);
    std::vector<std::vector<float>> two{std::vector<float>(16, 0.25f), std::vector<float>(16, 0.5f)};
    std::vector<std::vector<float>> one{std::vector<float>(16, 0.5f)};
    std::vector<float> output(16);

    // The first blocks after a start set what the input holds; the same count again changes nothing.
    recorder.audioDeviceAboutToStart(nullptr);
    const int started = recorder.inputLayout.load();
    block(recorder, two, output, 16);
    block(recorder, two, output, 16);
    EXPECT_EQ(recorder.inputLayout.load(), started);
    // One input fewer (a JACK port disconnected: the rest are packed together), and back.
    block(recorder, one, output, 16);
    EXPECT_EQ(recorder.inputLayout.load(), started + 1);
    block(recorder, two, output, 16);
    EXPECT_EQ(recorder.inputLayout.load(), started + 2);
    // A restart counts even when the device comes back with as many inputs.
    recorder.audioDeviceStopped();
    recorder.audioDeviceAboutToStart(nullptr);
    block(recorder, two, output, 16);
    EXPECT_EQ(recorder.inputLayout.load(), started + 3);
}

TEST(Recorder, PreparingKeepsTheBufferWhenItsSizeStands)
{
    Recorder recorder;
    recorder.prepare(1000.0);
    const float* before = recorder.capture.getReadPointer(0);
    recorder.prepare(1000.0);
    EXPECT_EQ(recorder.capture.getReadPointer(0), before);
    recorder.prepare(2000.0);
    EXPECT_DOUBLE_EQ(recorder.sampleRate.load(), 2000.0);
    EXPECT_EQ(recorder.capture.getNumSamples(), static_cast<int>(Recorder::kLongestCaptureSeconds * 2000.0));
    EXPECT_FALSE(recorder.captureFailed.load());
}
} // namespace
