#pragma once

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"

#include <memory>
#include <vector>

/** Reaches inside an OrvelProcessor for tests and benchmarks (the processor names this struct
    its friend), and drives it as a host does. Every function runs on the test's thread, which
    is the message thread and, inside `render`, the audio thread. */
struct ProcessorProbe
{
    OrvelProcessor& p;

    /** Timer objects of processors alive in this process, detached ones included. */
    static int tickersAlive() { return OrvelProcessor::tickersAlive(); }

    sv::PianoEngine& piano() { return p.pianoEngine; }
    sv::nsmp::SampleEngine& samples() { return p.sampleEngine; }
    sv::synth::SynthEngine& synth() { return p.synthEngine; }
    sv::fmx::FmxEngine& fm() { return p.fmEngine; }
    sv::organ::OrganEngine& organ() { return p.organEngine; }
    sv::organ::Rotary& rotary() { return p.rotary; }
    bool organKeyDown(int key) const { return p.organKeyDown[static_cast<size_t>(key)]; }
    bool organPedalHeld(int key) const { return p.organPedalHeld[static_cast<size_t>(key)]; }
    bool organPedalDown() const { return p.organPedalDown; }
    const juce::dsp::Reverb::Parameters& reverb() const { return p.reverbUnit.getParameters(); }
    float outputGain() const { return p.outputGain.getCurrentValue(); }
    int scratchCapacity() const { return p.scratch.capacity; }
    double sampleRate() const { return p.currentSampleRate; }
    /** Makes the global chain and the rotary compute every stage on every sample, silence or
        not, neutral or not, as they did before they learned to rest. */
    void computeWholeChain()
    {
        p.skipQuietChain = false;
        p.rotary.skipQuiet = false;
    }
    /** Runs the global chain alone over `n` samples of both channels in place, after reading
        the parameters as a block does. */
    void chain(float* left, float* right, int n)
    {
        p.applyBlockSettings();
        p.applyGlobalChain(left, right, n);
    }
    /** True when the reverb and the limiter hold no tail and the shelves no state. */
    bool chainAtRest() const
    {
        return p.reverbUnit.isAtRest() && p.limiter.isAtRest() && p.shelves.isAtRest();
    }

    /** Makes the processor forget what it keeps between blocks to spare work (the layers known
        to be silent, the parameter values the synth patch and organ setting were made from), so
        that its next block reads and counts everything afresh. */
    void forgetSparedWork()
    {
        p.forgetSilentLayers();
        p.synthRawKnown = false;
        p.organRawKnown = false;
        p.blockRawKnown = false;
        p.parametersKnown = false;
    }

    /** Installs a performance's FM parts as the Yamaha opening will: tables first, then the
        engine under the lock. */
    void installFm(const sv::ysfc::Performance& performance)
    {
        sv::fmx::FmxEngine::prepareTables(performance);
        const juce::SpinLock::ScopedLockType lock(p.engineLock);
        p.fmEngine.setPerformance(&performance);
    }

    /** Sets a parameter to `value` in its own range, as the host or the editor does. */
    void set(const juce::String& paramId, float value)
    {
        auto* parameter = p.apvts.getParameter(paramId);
        jassert(parameter != nullptr);
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    }

    /** Tells the processor the host's layout and prepares it. */
    void prepare(double sampleRate, int maxBlock, int channels = 2)
    {
        p.setPlayConfigDetails(0, channels, sampleRate, maxBlock);
        p.prepareToPlay(sampleRate, maxBlock);
    }
};

/** A one-part FM performance whose operators all sound: enough for the FM layer to play. */
inline sv::ysfc::Performance testFmPerformance()
{
    sv::ysfc::Performance performance;
    performance.name = "Prueba";
    sv::ysfc::FmPart part;
    part.name = "FM";
    for (auto& op : part.ops)
    {
        op.outputLevel = 99;
        op.time1 = 99;
        op.time4 = 60;
    }
    performance.fmParts.push_back(part);
    return performance;
}
