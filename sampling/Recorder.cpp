/*
 * Silences the device outputs, keeps the input peak, counts changes of the input channels and,
 * while recording is on, copies input into a capture buffer that is made in advance. prepare sizes
 * that buffer for the device rate under captureLock. useCapture then sets how many channels and
 * frames the callback may fill. The callback reads the frame limit from captureFrames and from the
 * buffer's real size on every block, so it never writes past either.
 */
#include "sampling/Recorder.h"

#include <algorithm>
#include <new>

namespace sv::autosampler
{
void Recorder::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                                int numOutputs, int numFrames,
                                                const juce::AudioIODeviceCallbackContext&)
{
    // Outputs are zeroed so the device plays silence; null channel pointers are skipped.
    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            juce::FloatVectorOperations::clear(outputs[c], numFrames);

    // exchange stores this block's count and returns the last one; a previous value of -1 (just
    // started) is not counted, because the start already bumped inputLayout.
    const int previousInputs = lastInputs.exchange(numInputs);
    if (previousInputs >= 0 && previousInputs != numInputs)
        inputLayout.fetch_add(1);

    float blockPeak = 0.0f;
    for (int c = 0; c < numInputs; ++c)
    {
        if (inputs[c] == nullptr)
            continue;
        const auto range = juce::FloatVectorOperations::findMinAndMax(inputs[c], numFrames);
        // The larger of the maximum and the negated minimum is the absolute peak: a range of
        // -0.8..0.5 gives 0.8.
        blockPeak = std::max({blockPeak, range.getEnd(), -range.getStart()});
    }
    // The peak only rises here.
    if (blockPeak > peak.load())
        peak.exchange(blockPeak);

    if (!recording.load())
        return;

    const int w = writePos.load();
    const int length = std::min(captureFrames.load(), capture.getNumSamples());
    // Frames that still fit: with w = 1000, length 1200 and 512 frames per block, 200 are copied
    // and the next block returns at m <= 0.
    const int m = std::min(length - w, numFrames);
    if (m <= 0)
        return;
    const int channels = std::min(captureChannels.load(), capture.getNumChannels());
    for (int c = 0; c < channels; ++c)
    {
        // With one live input and two capture channels, channel 1 copies input 0 (min(1, 0)); with
        // no inputs, source is -1 and the channel is skipped.
        const int source = std::min(c, numInputs - 1);
        if (source < 0 || inputs[source] == nullptr)
            continue;
        // The raw pointer leaves the buffer's cleared flag alone: the job knows what holds data
        // from the write position, never from that flag.
        juce::FloatVectorOperations::copy(capture.getArrayOfWritePointers()[c] + w, inputs[source], m);
    }
    // The position moves only after the copy, so data below any loaded writePos is already
    // complete.
    writePos.exchange(w + m);
}

void Recorder::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    // Reset so the first block after a restart is not counted as a second change.
    lastInputs.store(-1);
    inputLayout.fetch_add(1);
    if (device != nullptr && device->getCurrentSampleRate() > 0.0)
        prepare(device->getCurrentSampleRate());
}

void Recorder::prepare(double rate)
{
    const juce::ScopedLock lock(captureLock);
    sampleRate.store(rate);
    // 23 s of frames, capped at 2e9 to stay within int; at 48000 Hz that is 1,104,000 frames.
    const int frames = static_cast<int>(std::min(kLongestCaptureSeconds * rate, 2.0e9));
    // A buffer already of this shape is kept, so a restart at the same rate does not reallocate.
    if (capture.getNumChannels() == 2 && capture.getNumSamples() == frames)
        return;
    try
    {
        // Zero-filled. If allocation throws, the buffer is emptied and captureFailed is set, so
        // the callback's length and useCapture's grant both become 0.
        capture.setSize(2, frames, false, true, false);
        capture.setNotClear(); // zero-filled; the flag is never consulted (the write position is)
        captureFailed.store(false);
    }
    catch (const std::bad_alloc&)
    {
        capture.setSize(0, 0);
        captureFailed.store(true);
    }
    // A frame count granted earlier is cut to the new size, so it never exceeds the buffer.
    captureFrames.store(std::min(captureFrames.load(), frames));
}

int Recorder::useCapture(int channels, int frames)
{
    const juce::ScopedLock lock(captureLock);
    // For example, a request for 2,000,000 frames against a 1,104,000-frame buffer is granted
    // 1,104,000.
    const int granted = std::clamp(frames, 0, capture.getNumSamples());
    captureChannels.store(std::clamp(channels, 1, 2));
    captureFrames.store(granted);
    return granted;
}
} // namespace sv::autosampler
