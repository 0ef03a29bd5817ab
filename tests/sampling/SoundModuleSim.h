#pragma once

#include "sampling/AutosampleJob.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sv::test
{
/** A software stand-in for an external sound module and the audio interface it is wired to.
    It answers note-ons with a decaying stereo tone (left a sine, right the same note a little
    quieter and out of phase) and note-offs with a 30 ms release, and plays its audio into an
    audio callback from its own thread, paced like a real device at 48 kHz in 256-frame blocks
    (a late block is caught up at once). Every MIDI message it receives is logged. */
class SoundModuleSim
{
public:
    static constexpr double kRate = 48000.0;
    static constexpr int kBlock = 256;

    explicit SoundModuleSim(int inputs = 2) : numInputs(inputs) {}
    ~SoundModuleSim() { stop(); }

    /** Loudness of a full-velocity note, full scale 1. */
    float level = 0.5f;
    /** When false the module ignores notes (a cable that is not plugged in). */
    std::atomic<bool> answers{true};
    /** When true no more blocks are delivered (a device that stalls). */
    std::atomic<bool> stalled{false};
    /** When true note-offs are ignored: a held note keeps sounding until all sound off. */
    std::atomic<bool> ignoresNoteOff{false};
    /** Seconds in which a held note falls by half, and the time constant of the release
        (0: the sound stops at the note-off). A note whose level falls below 1e-6 ends in exact
        zero, as on a module with a digital output. Set before start. */
    double heldHalfLifeSeconds = 1.0;
    double releaseSeconds = 0.03;
    /** A sounding note ends in exact zero once its level falls below this (1e-6: a digital
        output's own end; higher: a sample that ends before its decay is done). Set before
        start. */
    double endBelow = 1.0e-6;
    /** Below this level a held note decays with `residueHalfLifeSeconds` instead (a faint
        reverb residue that rings on); 0: no residue. Set before start. */
    double residueLevel = 0.0;
    double residueHalfLifeSeconds = 0.5;
    /** Level of a noise floor under everything the module plays (0: none, exact digital
        silence between notes). Set before start. */
    float noiseLevel = 0.0f;
    /** The module quits `quitAfterSeconds` of audio after it receives the first message for
        which `quitsOn` is true (a soft synth killed behind a JACK connection): from then on the
        input is exact zero, noise floor included, and no message is heard. Set before start. */
    std::function<bool(const juce::MidiMessage&)> quitsOn;
    double quitAfterSeconds = 0.0;

    /** Notes above this one are not played (a voice with a limited range). Set before start. */
    int highestNote = 127;
    /** One note that sounds at `loudNoteLevel` instead of `level` (-1: none). Set before start. */
    int loudNote = -1;
    float loudNoteLevel = 1.5f;
    /** Device inputs the callback receives, by index, when `allInputs` is false; the module's
        left output is on even inputs, its right on odd ones. Set before start. */
    std::vector<int> activeInputs;
    bool allInputs = true;

    /** `afterBlocks` blocks from now, the module's outputs that feed the device inputs in
        `inputs` (bit i for input i) are disconnected as in JACK: for `zeroBlocks` blocks those inputs read exact zero, then the
        device restarts (stopped, about to start) and hands the callback only the inputs still
        connected, packed together; with none left the callback is no longer called. With
        `zeroBlocks` < 0 it never restarts (a digital input whose sides go dead). Any thread. */
    void disconnect(unsigned inputs, int zeroBlocks, int afterBlocks = 0);

    /** Starts delivering blocks to `callback` (aboutToStart is the caller's business). */
    void start(juce::AudioIODeviceCallback* callback);
    /** Stops the block thread; no call to the callback follows. */
    void stop();

    /** Takes one MIDI message as the module's MIDI input. Any thread. */
    void receive(const juce::MidiMessage& message);
    /** Every byte received so far, in order. */
    std::vector<juce::uint8> receivedBytes() const;

    /** A MIDI sink that feeds this module; `onSend`, when set, runs after each message. */
    std::unique_ptr<sv::autosampler::MidiSink> makeSink(std::function<void(const juce::MidiMessage&)> onSend = {});

private:
    void renderBlock(float* left, float* right, int frames);
    void runBlocks(juce::AudioIODeviceCallback* callback);

    const int numInputs;
    mutable std::mutex lock;
    std::vector<juce::uint8> bytes;
    std::vector<juce::MidiMessage> pending;
    std::atomic<bool> running{false};
    std::atomic<unsigned> disconnectInputs{0};
    std::atomic<int> disconnectZeroBlocks{0};
    std::atomic<int> disconnectAfterBlocks{0};
    std::thread thread;

    // Voice state, touched by the block thread only.
    bool sounding = false;
    bool released = false;
    double phase = 0.0;
    double increment = 0.0;
    double amplitude = 0.0;
    long long quitCountdown = -1; // frames until the module quits, -1 while no quit is due
    bool quit = false;
    juce::uint32 noiseState = 12345;
};

/** An audio device type named `typeName` offering stand-in devices with `inputs` inputs each,
    fed by a module. */
std::unique_ptr<juce::AudioIODeviceType> makeSimDeviceType(SoundModuleSim& module, juce::StringArray deviceNames,
                                                            int inputs, const juce::String& typeName = "Simulada");
} // namespace sv::test
