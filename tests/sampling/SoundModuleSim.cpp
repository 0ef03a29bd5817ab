/*
 * Simulates a MIDI sound module feeding an audio interface, and exposes it to JUCE as an audio
 * device type. MIDI messages arrive through `receive` (directly or via a sink) and are queued
 * under `lock`. The thread that `start` launches runs `runBlocks`, which paces blocks against a
 * steady clock, applies requested input disconnects, has `renderBlock` drain the queue and
 * synthesize one voice, and passes the selected inputs to the callback. `SimDevice::open` records
 * the requested input mask, and `start` copies that mask into the module's `activeInputs` before
 * the module's thread starts.
 */
#include "tests/sampling/SoundModuleSim.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sv::test
{
void SoundModuleSim::start(juce::AudioIODeviceCallback* callback)
{
    // Stopping first joins any earlier block thread, because assigning a new thread to a
    // still-joinable `std::thread` would call `std::terminate`.
    stop();
    running = true;
    thread = std::thread([this, callback] { runBlocks(callback); });
}

void SoundModuleSim::stop()
{
    // The block loop checks `running` only between blocks, so `join` waits for the current block
    // to finish and no callback follows the return.
    running = false;
    if (thread.joinable())
        thread.join();
}

void SoundModuleSim::receive(const juce::MidiMessage& message)
{
    const std::lock_guard<std::mutex> guard(lock);
    const auto* data = message.getRawData();
    // `bytes` keeps every message for the whole run, while `pending` is emptied by each rendered
    // block.
    bytes.insert(bytes.end(), data, data + message.getRawDataSize());
    pending.push_back(message);
}

void SoundModuleSim::disconnect(unsigned inputs, int zeroBlocks, int afterBlocks)
{
    disconnectZeroBlocks = zeroBlocks;
    disconnectAfterBlocks = afterBlocks;
    // `disconnectInputs` is stored last because the block thread treats a nonzero value as a
    // complete request and then reads the two block counts.
    disconnectInputs = inputs;
}

std::vector<juce::uint8> SoundModuleSim::receivedBytes() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return bytes;
}

namespace
{
class SimSink : public sv::autosampler::MidiSink
{
public:
    SimSink(SoundModuleSim& m, std::function<void(const juce::MidiMessage&)> after)
        : module(m), onSend(std::move(after))
    {
    }
    void send(const juce::MidiMessage& message) override
    {
        // The message is already queued for the module before `onSend` runs.
        module.receive(message);
        if (onSend)
            onSend(message);
    }

private:
    SoundModuleSim& module;
    std::function<void(const juce::MidiMessage&)> onSend;
};
} // namespace

std::unique_ptr<sv::autosampler::MidiSink> SoundModuleSim::makeSink(std::function<void(const juce::MidiMessage&)> onSend)
{
    return std::make_unique<SimSink>(*this, std::move(onSend));
}

void SoundModuleSim::renderBlock(float* left, float* right, int frames)
{
    std::vector<juce::MidiMessage> events;
    {
        const std::lock_guard<std::mutex> guard(lock);
        // Swapping takes every queued message and leaves `pending` empty, so synthesis runs
        // without holding the lock. Messages that arrive during rendering wait for the next block.
        events.swap(pending);
    }
    for (const auto& m : events)
    {
        if (quit)
            break;
        // Only the first matching message arms the countdown, and it does so even when `answers`
        // is false. For example, 0.5 s gives 24000 frames.
        if (quitCountdown < 0 && quitsOn && quitsOn(m))
            quitCountdown = static_cast<long long>(quitAfterSeconds * kRate);
        if (!answers)
            continue;
        // There is a single voice, so a note-on restarts it from phase 0 and cancels any release.
        // JUCE counts a velocity-0 note-on as a note-off.
        if (m.isNoteOn() && m.getNoteNumber() <= highestNote)
        {
            sounding = true;
            released = false;
            phase = 0.0;
            // Radians per frame: note 69 is 440 Hz, so the step is 2π·440/48000 ≈ 0.0576.
            increment = 2.0 * juce::MathConstants<double>::pi * juce::MidiMessage::getMidiNoteInHertz(m.getNoteNumber())
                      / kRate;
            // For example, velocity 127 at the default level 0.5 gives amplitude 0.5, and velocity
            // 64 gives about 0.25.
            amplitude = (m.getNoteNumber() == loudNote ? loudNoteLevel : level) * m.getVelocity() / 127.0;
        }
        else if (m.isNoteOff() && !ignoresNoteOff)
        {
            // The note number is not checked, so any note-off releases the sounding voice.
            released = true;
        }
        else if (m.isAllSoundOff())
        {
            sounding = false;
        }
    }
    // This is a per-frame factor chosen so the level halves after half-life × rate frames. For 1 s
    // that is 48000 frames, with a factor of about 0.9999856.
    const double heldFactor = std::pow(0.5, 1.0 / (heldHalfLifeSeconds * kRate));
    const double residueFactor = std::pow(0.5, 1.0 / (residueHalfLifeSeconds * kRate));
    // The release is an exponential with time constant `releaseSeconds`: 0.03 s is 1440 frames to
    // fall to 1/e. With 0 the factor is 0, so the note plays one more frame and then ends.
    const double releaseFactor = releaseSeconds > 0.0 ? std::exp(-1.0 / (releaseSeconds * kRate)) : 0.0;
    for (int i = 0; i < frames; ++i)
    {
        // A countdown of N lets exactly N more frames play. With N = 2, frames 0 and 1 sound and
        // frame 2 sets `quit`. Nothing shown here clears `quit`.
        if (quitCountdown >= 0 && quitCountdown-- == 0)
            quit = true;
        if (quit)
        {
            left[i] = right[i] = 0.0f;
            continue;
        }
        float noise = 0.0f;
        if (noiseLevel > 0.0f)
        {
            // This is a 32-bit linear congruential step that relies on unsigned wrap-around.
            noiseState = noiseState * 1664525u + 1013904223u;
            // The top 24 bits divided by 2^23 give 0 up to just under 2, so subtracting 1 yields
            // the range −1 to 1.
            noise = noiseLevel * (static_cast<float>(noiseState >> 8) / 8388608.0f - 1.0f);
        }
        if (!sounding)
        {
            left[i] = right[i] = noise;
            continue;
        }
        left[i] = static_cast<float>(amplitude * std::sin(phase)) + noise;
        right[i] = static_cast<float>(0.8 * amplitude * std::sin(phase + 0.7)) + noise;
        phase += increment;
        // Release takes precedence. Next, `ignoresNoteOff` holds the level constant, so only All
        // Sound Off ends the note. With `residueLevel` 0 the amplitude is never below it, so only
        // `heldFactor` applies.
        amplitude *= released ? releaseFactor
                   : ignoresNoteOff ? 1.0
                   : amplitude < residueLevel ? residueFactor
                                              : heldFactor;
        if (amplitude < endBelow)
            sounding = false;
    }
}

void SoundModuleSim::runBlocks(juce::AudioIODeviceCallback* callback)
{
    std::vector<float> left(kBlock), right(kBlock), zero(kBlock, 0.0f);
    // The input list is fixed when the thread starts, so later edits to `activeInputs` take effect
    // only at the next `start`.
    std::vector<int> inputs = allInputs ? std::vector<int>{} : activeInputs;
    if (allInputs)
        for (int i = 0; i < numInputs; ++i)
            inputs.push_back(i);
    std::vector<const float*> channels(inputs.size());
    const juce::AudioIODeviceCallbackContext context{};
    const auto begin = std::chrono::steady_clock::now();
    long long delivered = 0;
    unsigned pendingDrop = 0; // inputs to disconnect once `dropIn` blocks have passed
    int dropIn = 0;
    unsigned dropped = 0; // the device inputs disconnected (bit i for input i)
    int zeroBlocks = 0;   // blocks they still read zero before the restart, < 0 for ever
    while (running)
    {
        // The deadline is measured from `begin` by the count of delivered blocks, so late blocks
        // run back to back until the count catches up. For example, 3 blocks are due at 16000 µs.
        const auto due = begin + std::chrono::microseconds(delivered * kBlock * 1000000 / static_cast<long long>(kRate));
        if (std::chrono::steady_clock::now() < due)
        {
            std::this_thread::sleep_until(due);
            continue;
        }
        // A stall does not advance `delivered`, so when it ends every missed block is delivered at
        // once.
        if (stalled)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // A new request replaces any drop that has not yet been applied.
        if (const unsigned request = disconnectInputs.exchange(0); request != 0)
        {
            pendingDrop = request;
            dropIn = disconnectAfterBlocks;
        }
        // The post-decrement means `afterBlocks` 0 drops inputs in this same block, while 2 lets
        // two more blocks through untouched.
        if (pendingDrop != 0 && dropIn-- <= 0)
        {
            dropped = pendingDrop;
            pendingDrop = 0;
            zeroBlocks = disconnectZeroBlocks;
        }
        // Inputs numbered 32 and above can never be marked as dropped.
        const auto isDropped = [&dropped](int input) { return input < 32 && ((dropped >> input) & 1u) != 0; };
        // `zeroBlocks` 2 gives two zero-filled blocks and a restart on the third. A negative value
        // never reaches 0 and is never decremented, so the inputs read zero for good.
        if (dropped != 0 && zeroBlocks == 0)
        {
            // The restart removes the dropped inputs and shrinks `channels`, so the callback
            // receives only the remaining channels, packed together.
            callback->audioDeviceStopped();
            inputs.erase(std::remove_if(inputs.begin(), inputs.end(), isDropped), inputs.end());
            channels.resize(inputs.size());
            dropped = 0;
            callback->audioDeviceAboutToStart(nullptr);
        }
        if (zeroBlocks > 0)
            --zeroBlocks;
        renderBlock(left.data(), right.data(), kBlock);
        for (size_t c = 0; c < inputs.size(); ++c)
            channels[c] = isDropped(inputs[c]) ? zero.data() : inputs[c] % 2 == 0 ? left.data() : right.data();
        // Like JACK's device, which calls back only while some port is connected.
        if (!inputs.empty())
            callback->audioDeviceIOCallbackWithContext(channels.data(), static_cast<int>(channels.size()), nullptr, 0,
                                                       kBlock, context);
        // Blocks are counted even when no callback is made, so pacing continues while no input
        // remains.
        ++delivered;
    }
}

namespace
{
class SimDevice : public juce::AudioIODevice
{
public:
    SimDevice(const juce::String& deviceName, const juce::String& type, SoundModuleSim& m, int inputs)
        : juce::AudioIODevice(deviceName, type), module(m), numInputs(inputs)
    {
    }
    ~SimDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override
    {
        juce::StringArray names;
        for (int i = 0; i < numInputs; ++i)
            names.add("Entrada " + juce::String(i + 1));
        return names;
    }
    juce::Array<double> getAvailableSampleRates() override { return {SoundModuleSim::kRate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {SoundModuleSim::kBlock}; }
    int getDefaultBufferSize() override { return SoundModuleSim::kBlock; }
    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger&, double, int) override
    {
        active = inputChannels;
        // Bits at or above the device's input count are cleared, so out-of-range requests are
        // dropped.
        active.setRange(numInputs, 4096, false);
        opened = true;
        return {};
    }
    void close() override
    {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }
    void start(juce::AudioIODeviceCallback* callback) override
    {
        // A null callback, or a second start while already playing, is ignored.
        if (callback == nullptr || playing)
            return;
        // `aboutToStart` is called here because `SoundModuleSim::start` leaves it to the caller.
        callback->audioDeviceAboutToStart(this);
        module.activeInputs.clear();
        for (int i = 0; i < numInputs; ++i)
            if (active[i])
                module.activeInputs.push_back(i);
        module.allInputs = false;
        current = callback;
        playing = true;
        module.start(callback);
    }
    void stop() override
    {
        if (!playing)
            return;
        // Joining the block thread first means `audioDeviceStopped` never overlaps an audio
        // callback.
        module.stop();
        playing = false;
        current->audioDeviceStopped();
        current = nullptr;
    }
    bool isPlaying() override { return playing; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return SoundModuleSim::kBlock; }
    double getCurrentSampleRate() override { return SoundModuleSim::kRate; }
    int getCurrentBitDepth() override { return 24; }
    juce::BigInteger getActiveOutputChannels() const override { return {}; }
    juce::BigInteger getActiveInputChannels() const override { return active; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    SoundModuleSim& module;
    const int numInputs;
    juce::BigInteger active;
    bool opened = false;
    bool playing = false;
    juce::AudioIODeviceCallback* current = nullptr;
};

class SimDeviceType : public juce::AudioIODeviceType
{
public:
    SimDeviceType(SoundModuleSim& m, juce::StringArray deviceNames, int inputs, const juce::String& systemName)
        : juce::AudioIODeviceType(systemName), module(m), names(std::move(deviceNames)), numInputs(inputs)
    {
    }
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool wantInputNames) const override
    {
        return wantInputNames ? names : juce::StringArray();
    }
    // Only the input side has a default device, and only when at least one name exists.
    int getDefaultDeviceIndex(bool forInput) const override { return forInput && !names.isEmpty() ? 0 : -1; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr && asInput ? names.indexOf(device->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    // The output name is ignored. An unknown input name yields nullptr, and otherwise the caller
    // owns the new device.
    juce::AudioIODevice* createDevice(const juce::String&, const juce::String& inputName) override
    {
        if (!names.contains(inputName))
            return nullptr;
        return new SimDevice(inputName, getTypeName(), module, numInputs);
    }

private:
    SoundModuleSim& module;
    juce::StringArray names;
    const int numInputs;
};
} // namespace

std::unique_ptr<juce::AudioIODeviceType> makeSimDeviceType(SoundModuleSim& module, juce::StringArray deviceNames,
                                                            int inputs, const juce::String& typeName)
{
    return std::make_unique<SimDeviceType>(module, std::move(deviceNames), inputs, typeName);
}
} // namespace sv::test
