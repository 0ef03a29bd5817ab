#pragma once

#include "tests/fixtures/PianoSoundBuilder.h"
#include "tests/plugin/ProcessorProbe.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <memory>
#include <vector>

namespace sv::test
{
/** A looped sine piano over every key: sounds as long as a key is held. */
inline std::unique_ptr<sv::PianoSound> testPiano()
{
    PianoSoundBuilder builder(1);
    TestStroke stroke;
    stroke.zone = builder.addZone(60, 0, 127);
    stroke.samples = sineSamples(44100, 441.0 / 44100.0, 12000);
    stroke.loopStart = 1000;
    stroke.loopEnd = 44000;
    builder.addStroke(stroke);
    return builder.build();
}

/** A looped sine sample over every key and velocity. */
inline std::unique_ptr<sv::nsmp::SampleSound> testSample()
{
    auto sound = std::make_unique<sv::nsmp::SampleSound>();
    sound->name = "Prueba";
    sv::nsmp::SampleSound::Stroke stroke;
    stroke.frames = 48000;
    stroke.channels = 1;
    stroke.sampleRate = 48000.0;
    stroke.data.resize(48000);
    for (int i = 0; i < 48000; ++i)
        stroke.data[static_cast<size_t>(i)] =
            static_cast<int16_t>(12000.0 * std::sin(2.0 * 3.141592653589793 * 480.0 * i / 48000.0));
    stroke.loop = true;
    stroke.loopStart = 0;
    stroke.loopEnd = 48000;
    sound->strokes.push_back(std::move(stroke));
    sound->zones.push_back({});
    return sound;
}

/** One stereo block rendered by the processor with the given MIDI; returns the buffer. */
inline juce::AudioBuffer<float> renderBlock(OrvelProcessor& processor, int numSamples, juce::MidiBuffer midi = {},
                                            int channels = 2)
{
    juce::AudioBuffer<float> buffer(channels, numSamples);
    buffer.clear();
    processor.processBlock(buffer, midi);
    return buffer;
}

inline float peakOf(const juce::AudioBuffer<float>& buffer, int start = 0, int end = -1)
{
    if (end < 0)
        end = buffer.getNumSamples();
    float peak = 0.0f;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = start; i < end; ++i)
            peak = std::max(peak, std::abs(buffer.getSample(c, i)));
    return peak;
}

/** Index of the first sample that is not exactly zero on any channel, or the length. */
inline int firstSound(const juce::AudioBuffer<float>& buffer)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            if (buffer.getSample(c, i) != 0.0f)
                return i;
    return buffer.getNumSamples();
}

inline bool allFinite(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (!std::isfinite(buffer.getSample(c, i)))
                return false;
    return true;
}

inline juce::MidiBuffer midiOf(std::initializer_list<std::pair<juce::MidiMessage, int>> events)
{
    juce::MidiBuffer midi;
    for (const auto& [message, position] : events)
        midi.addEvent(message, position);
    return midi;
}

/** The section switches by panel index: 0 piano, 1 organ, 2 samples, 3 synth, 4 FM. */
inline const juce::String& switchId(int panel)
{
    static const juce::String ids[] = { id::pianoOn, id::organOn, id::samplesOn, id::synthOn, id::fmOn };
    return ids[panel];
}

/** Turns exactly one section on. */
inline void soloSection(ProcessorProbe& probe, int panel)
{
    for (int i = 0; i < 5; ++i)
        probe.set(switchId(i), i == panel ? 1.0f : 0.0f);
}
} // namespace sv::test
