#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace sv::autosampler
{
/** The autosampler's audio callback: it silences the device's outputs, keeps the input's peak
    for the window's meter and, while the job switches recording on, appends the input to the
    capture buffer.

    Threads: the device calls the callback on its own thread; the job uses the capture members
    from its thread; the window takes `peak` on the message thread. The callback never
    allocates or locks: the capture buffer is made in audioDeviceAboutToStart (device stopped)
    for the longest take the window allows, and the job only chooses how much of it a run
    uses. */
class Recorder : public juce::AudioIODeviceCallback
{
public:
    /** The longest capture in seconds: the longest hold and tail plus one second. */
    static constexpr double kLongestCaptureSeconds = 12.0 + 10.0 + 1.0;

    Recorder() = default;
    ~Recorder() override = default;

    /** Device thread, every block. */
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numFrames,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    /** Device (re)started: takes the rate and makes the capture buffer for it. A restart also
        counts as a change of the input's channels (`inputLayout`): JACK restarts the device
        whenever a connection to its inputs comes or goes. */
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override {}

    /** Job thread, while `recording` is off: makes the callback fill `channels` (1 or 2) channels
        and at most `frames` frames. Returns the frames granted (fewer when the buffer is
        smaller, 0 when it could not be made). */
    int useCapture(int channels, int frames);
    /** Prepares the capture buffer for `rate` at once (the device is stopped or absent). */
    void prepare(double rate);

    /** The capture buffer; read by the job below a write position it has loaded, under
        `captureLock`. */
    juce::AudioBuffer<float> capture;
    /** Frames captured since the job last reset it; where the next block goes. */
    std::atomic<int> writePos{0};
    /** Capture switched on by the job. */
    std::atomic<bool> recording{false};
    /** Largest absolute input sample since the window last took it. */
    std::atomic<float> peak{0.0f};
    /** The running device's sample rate. */
    std::atomic<double> sampleRate{48000.0};
    /** Counts the changes of the input's channels: every device (re)start and every block whose
        number of inputs differs from the block before. A device hands the callback only the
        inputs that are live (JACK packs the connected ports together), so a capture channel
        may otherwise switch to another input in the middle of a note; the job takes any
        change during a run for a lost input. */
    std::atomic<int> inputLayout{0};
    /** The capture buffer could not be made (out of memory). */
    std::atomic<bool> captureFailed{false};
    /** Held while the buffer is remade and by the job while it reads it (never by the callback). */
    juce::CriticalSection captureLock;

private:
    std::atomic<int> captureChannels{2};
    std::atomic<int> captureFrames{0};
    /** Inputs of the last block since the device started; -1 before its first block. */
    std::atomic<int> lastInputs{-1};
};
} // namespace sv::autosampler
