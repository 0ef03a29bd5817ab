#include "plugin/PluginProcessor.h"

#include "editor/OrvelEditor.h"
#include "plugin/Parameters.h"
#include "plugin/StandaloneTexts.h"
#include "sampling/BackgroundJob.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace
{
/** Scratch capacity when a host announces no maximum block size. */
constexpr int kFallbackBlock = 1024;

/** The user's folders that hold Nord libraries by default, below the home folder. */
constexpr const char* kDefaultFolders[] = {
    "Documents/Nord Piano Library", "Music/Nord Piano Library", "Downloads/Nord Piano Library",
    "Documents/Nord Sound Manager Files", "Music/Nord",
};

#if defined(__SSE2__)
/** Flush-to-zero and denormals-are-zero while it lives, the caller's control state put back
    after. Many hosts run their audio threads with both on already: then the control register,
    whose every write is a slow instruction, is neither written nor restored. */
class DenormalsOff
{
public:
    DenormalsOff() noexcept : saved(_mm_getcsr())
    {
        if ((saved & kFlushBits) != kFlushBits)
            _mm_setcsr(saved | kFlushBits);
    }
    ~DenormalsOff()
    {
        if ((saved & kFlushBits) != kFlushBits)
            _mm_setcsr(saved);
    }
    DenormalsOff(const DenormalsOff&) = delete;
    DenormalsOff& operator=(const DenormalsOff&) = delete;

private:
    static constexpr unsigned int kFlushBits = 0x8040; // flush-to-zero | denormals-are-zero
    const unsigned int saved;
};
#else
using DenormalsOff = juce::ScopedNoDenormals;
#endif

double usableRate(double sampleRate) noexcept
{
    return sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
}

/** The synth and FM layers' soft clip: linear up to 0.85, then a tanh knee towards 1. */
inline float softClip(float x) noexcept
{
    constexpr float kKnee = 0.85f; // addSoftClipped's linear path knows it too
    constexpr float kWidth = 1.0f - kKnee;
    const float magnitude = std::abs(x);
    if (magnitude <= kKnee)
        return x;
    const float shaped = kKnee + kWidth * std::tanh((magnitude - kKnee) / kWidth);
    return x < 0.0f ? -shaped : shaped;
}

/** out += clip(in) × gain over n samples. A stretch that stays within the knee (the clip leaves
    it as it is) is added as in × gain, in a loop the compiler runs in vectors. */
void addSoftClipped(float* out, const float* in, float gain, int n) noexcept
{
    // Magnitudes compared as the bits of non-negative floats, whose order is the values' (as
    // signed integers, which SSE2 compares in vectors); a NaN lies above the knee and takes the
    // clip's own path.
    constexpr int32_t knee = std::bit_cast<int32_t>(0.85f);
    int32_t above = 0;
    for (int i = 0; i < n; ++i)
        above |= (std::bit_cast<int32_t>(in[i]) & 0x7fffffff) > knee ? 1 : 0;
    if (above == 0)
    {
        for (int i = 0; i < n; ++i)
            out[i] += in[i] * gain;
        return;
    }
    for (int i = 0; i < n; ++i)
        out[i] += softClip(in[i]) * gain;
}

/** left += l and right += r over n samples: the rotary's output into the mix, in one call where
    the framework's adder took two, each checking its pointers' alignment. Left to the baseline
    build on purpose: an AVX2 clone ran fewer instructions, yet the organ's 32-frame blocks
    took longer with it. */
void addStereo(float* __restrict left, float* __restrict right, const float* __restrict l,
               const float* __restrict r, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        left[i] += l[i];
        right[i] += r[i];
    }
}

/** Whether the AWM layer has a voice or a tail sounding (otherwise its render adds nothing). */
bool awmSounding(const sv::awm::AwmEngine& awm) noexcept
{
    return awm.activeVoices() > 0
        || std::any_of(awm.tails.begin(), awm.tails.end(), [](const auto& t) { return t.active; });
}

std::unique_ptr<float[]> zeroedBuffer(int size)
{
    return std::make_unique<float[]>(static_cast<size_t>(size)); // value-initialised: zeros
}
} // namespace

//==============================================================================
struct OrvelProcessor::Ticker : juce::Timer
{
    explicit Ticker(OrvelProcessor& processor) : owner(&processor) { ++alive; }
    ~Ticker() override { --alive; }

    void timerCallback() override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (owner != nullptr)
            {
                owner->timerCallback();
                return;
            }
            if (!orphaned)
                return; // detached: the message that deletes it is on its way
        }
        delete this; // no message could carry it: this tick is its last
    }

    /** Any thread but the message thread: waits for a running tick to end, after which no tick
        reaches the processor, and hands the ticker to the message thread, which deletes it after
        whatever tick is running there. If the message loop ends before the message runs, the
        framework drops the message when it shuts down (its timer thread has gone by then) and
        the ticker goes with it; if the message cannot be posted at all, the ticker deletes
        itself at its next tick. */
    static void retire(Ticker* ticker)
    {
        ticker->detach();
        const auto posted = std::make_shared<std::atomic<bool>>(false);
        auto last = std::make_shared<LastTick>(ticker, posted);
        if (juce::MessageManager::callAsync([last = std::move(last)] {}))
            posted->store(true); // the ticker lives in the message now
    }

    /** Tickers alive in this process. */
    static inline std::atomic<int> alive { 0 };

private:
    /** Any thread but the message thread: after it no tick reaches the processor. */
    void detach()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        owner = nullptr;
    }

    /** Owns a detached ticker inside the message that deletes it. */
    struct LastTick
    {
        LastTick(Ticker* t, std::shared_ptr<std::atomic<bool>> p) : ticker(t), posted(std::move(p)) {}
        ~LastTick()
        {
            const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
            if (messageManager == nullptr || messageManager->isThisTheMessageThread() || posted->load())
            {
                delete ticker; // after its last tick, or dropped unrun at shutdown
                return;
            }
            const std::lock_guard<std::mutex> lock(ticker->mutex);
            ticker->orphaned = true; // the post failed and the loop may still tick
        }
        Ticker* ticker;
        std::shared_ptr<std::atomic<bool>> posted; ///< set once the message is on its way
    };

    std::mutex mutex;
    OrvelProcessor* owner; ///< under mutex; null once the processor has gone
    bool orphaned = false; ///< under mutex; set when no message will delete the ticker
};

int OrvelProcessor::tickersAlive() noexcept
{
    return Ticker::alive.load();
}

//==============================================================================
OrvelProcessor::OrvelProcessor()
    : juce::AudioProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      apvts(*this, nullptr, "SonvarexOrvel", createLayout())
{
    // First run: the Nord folders that exist join the library.
    if (library.folders().isEmpty())
    {
        const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
        for (const char* relative : kDefaultFolders)
        {
            const auto folder = home.getChildFile(relative);
            if (folder.isDirectory())
                library.addFolder(folder);
        }
    }
    library.restartScan();

    makeParameterValues();
    for (auto* parameter : getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter))
            apvts.addParameterListener(withId->paramID, &parameterWatch);

    keyboardState.addListener(&keyboardBridge);
    if (wrapperType == wrapperType_Standalone)
        standaloneTexts::use();
    else if (wrapperType != wrapperType_Undefined)
        standaloneTexts::install();
    ticker = new Ticker(*this);
    ticker->startTimerHz(30);
    sv::sampling::processorCreated();
}

OrvelProcessor::~OrvelProcessor()
{
    sv::sampling::processorDestroyed(); // the last one stops and joins the export jobs
    // On the message thread no tick can be running. Elsewhere JUCE's stopTimer would not wait
    // for one, so the ticker is detached (waiting for a running tick) and deleted later on the
    // message thread; without a message manager no tick can come at all.
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
        delete ticker;
    else
        Ticker::retire(ticker);
    ticker = nullptr;

    stopLoaders();
    for (auto* parameter : getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter))
            apvts.removeParameterListener(withId->paramID, &parameterWatch);
    keyboardState.removeListener(&keyboardBridge);
    const juce::SpinLock::ScopedLockType lock(engineLock);
    synthEngine.setSample(nullptr);
    pianoEngine.setSound(nullptr);
    sampleEngine.setSound(nullptr);
}

juce::AudioProcessorValueTreeState::ParameterLayout OrvelProcessor::createLayout()
{
    return createParameterLayout();
}

bool OrvelProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
}

juce::AudioProcessorEditor* OrvelProcessor::createEditor()
{
    return new OrvelEditor(*this);
}

//==============================================================================
void OrvelProcessor::prepareToPlay(double sampleRate, int maxBlock)
{
    const double rate = usableRate(sampleRate);
    const int capacity = maxBlock > 0 ? maxBlock : kFallbackBlock;

    // Everything that allocates happens before the lock; the audio thread sees the old
    // buffers or the new ones, never a half-made set.
    Scratch fresh;
    fresh.capacity = capacity;
    for (auto* buffer : { &fresh.sampleL, &fresh.sampleR, &fresh.synthL, &fresh.synthR, &fresh.fmL, &fresh.fmR,
                          &fresh.organ, &fresh.rotaryL, &fresh.rotaryR, &fresh.spareL, &fresh.spareR })
        *buffer = zeroedBuffer(capacity);
    const auto organSetting = organParamsFromState();
    sv::fmx::FmxEngine::buildTables();

    {
        const juce::SpinLock::ScopedLockType lock(engineLock);
        currentSampleRate = rate;

        pianoEngine.prepare(rate);
        sampleEngine.prepare(rate);
        synthEngine.prepare(rate);
        fmEngine.prepare(rate);
        awmEngine.prepare(rate);
        organEngine.setParams(organSetting);
        organEngine.prepare(rate);
        rotary.prepare(rate);

        shelves.prepare(rate);
        updateFilters();
        reverbUnit.prepare(rate);
        reverbUnit.reset();
        limiter.prepare(rate);
        limiter.reset();
        limiter.setThreshold(-1.0f);
        limiter.setRelease(80.0f);

        outputGain.reset(rate, 0.05);
        const float volumeDb = values.volume->load(std::memory_order_relaxed);
        outputGain.setCurrentAndTargetValue(volumeDb > -100.0f ? std::pow(10.0f, volumeDb / 20.0f) : 0.0f);

        std::swap(scratch, fresh);

        organPedalDown = false;
        organKeyDown.fill(false);
        organPedalHeld.fill(false);
        forgetSilentLayers();
        synthRawKnown = false;
        organRawKnown = false;
        blockRawKnown = false;
        parametersKnown = false;
    }
    // `fresh` now holds the previous buffers, freed here outside the lock.
    announceParameterValues();
}

void OrvelProcessor::announceParameterValues()
{
    if (wrapperType != wrapperType_LV2)
        return;
    // Listeners hear the value each parameter already has: the wrapper's records it as changed.
    for (auto* parameter : getParameters())
        parameter->sendValueChangedMessageToListeners(parameter->getValue());
}

//==============================================================================
void OrvelProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const DenormalsOff denormalsOff;
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    buffer.clear();

    const juce::SpinLock::ScopedTryLockType lock(engineLock);
    if (!lock.isLocked() || scratch.capacity == 0)
    {
        // A sound is being installed, or the host has not prepared us yet: this block stays
        // silent and its MIDI waits for the next one.
        holdBack(midi);
        return;
    }

    applyBlockSettings();
    if (organWasOn && !switches.organ)
        resetOrgan();
    organWasOn = switches.organ;

    applyWaitingMidi();

    // The block is rendered in pieces no longer than the scratch buffers; inside a piece every
    // layer is rendered up to each event's position before the event is applied.
    auto event = midi.cbegin();
    const auto lastEvent = midi.cend();
    int position = 0;
    do
    {
        const int length = std::min(scratch.capacity, numSamples - position);
        const bool lastPiece = position + length >= numSamples;
        float* left = numChannels > 0 ? buffer.getWritePointer(0, position) : scratch.spareL.get();
        float* right = numChannels > 1 ? buffer.getWritePointer(1, position) : scratch.spareR.get();
        if (numChannels < 1)
            juce::FloatVectorOperations::clear(left, length);
        if (numChannels < 2)
            juce::FloatVectorOperations::clear(right, length);

        int done = 0;
        for (; event != lastEvent; ++event)
        {
            const auto message = *event;
            int at = std::clamp(message.samplePosition, 0, numSamples) - position;
            if (at >= length && !lastPiece)
                break; // belongs to a later piece
            at = std::clamp(at, done, length);
            if (at > done)
            {
                renderEngine(left + done, right + done, at - done);
                done = at;
            }
            handleMidi(message.data, message.numBytes);
        }
        if (done < length)
            renderEngine(left + done, right + done, length - done);

        applyGlobalChain(left, right, length);
        if (numChannels == 1)
        {
            juce::FloatVectorOperations::add(left, right, length);
            juce::FloatVectorOperations::multiply(left, 0.5f, length);
        }
        position += length;
    } while (position < numSamples);

    activeVoices.store(countActiveVoices(), std::memory_order_relaxed);
}

void OrvelProcessor::renderEngine(float* left, float* right, int n) noexcept
{
    if (n <= 0)
        return;
    using Ops = juce::FloatVectorOperations;

    // Piano: renders straight into the output, which holds nothing else yet in this segment.
    if (switches.piano || (!silent.piano && pianoEngine.activeVoices() > 0))
    {
        pianoEngine.render(left, right, n);
        const float db = values.pianoVolume->load(std::memory_order_relaxed);
        if (std::abs(db) > 0.05f)
        {
            const float gain = levelGain(db);
            Ops::multiply(left, gain, n);
            Ops::multiply(right, gain, n);
        }
    }

    if (switches.samples || (!silent.samples && sampleEngine.activeVoices() > 0))
    {
        float* l = scratch.sampleL.get();
        float* r = scratch.sampleR.get();
        Ops::clear(l, n);
        Ops::clear(r, n);
        if (sampleEngine.getSound() != nullptr)
            sampleEngine.render(l, r, n);
        const float gain = levelGain(values.samplesVolume->load(std::memory_order_relaxed));
        Ops::addWithMultiply(left, l, gain, n);
        Ops::addWithMultiply(right, r, gain, n);
    }

    // The synth and the FM layers, switched on with no note sounding, only keep their LFOs and
    // control grids going: their renders add nothing, so nothing is cleared or mixed in.
    if (switches.synth || (!silent.synth && synthEngine.activeVoiceCount() > 0))
    {
        float* l = scratch.synthL.get();
        float* r = scratch.synthR.get();
        const bool sounding = !silent.synth && synthEngine.isSounding();
        if (sounding)
        {
            Ops::clear(l, n);
            Ops::clear(r, n);
        }
        synthEngine.render(l, r, n);
        if (sounding)
        {
            const float gain = levelGain(values.synthVolume->load(std::memory_order_relaxed));
            addSoftClipped(left, l, gain, n);
            addSoftClipped(right, r, gain, n);
        }
    }

    if (switches.fm || (!silent.fm && fmEngine.activeVoices() > 0) || (!silent.awm && awmEngine.activeVoices() > 0))
    {
        float* l = scratch.fmL.get();
        float* r = scratch.fmR.get();
        // The AWM layer keeps no state between its voices (their LFOs and control steps are
        // their own): with no voice or tail its render adds nothing and changes nothing.
        const bool awmPlays = !silent.awm && awmSounding(awmEngine);
        const bool sounding = (!silent.fm && fmEngine.isSounding()) || awmPlays;
        if (sounding)
        {
            Ops::clear(l, n);
            Ops::clear(r, n);
        }
        fmEngine.render(l, r, n);
        if (awmPlays)
            awmEngine.render(l, r, n);
        if (sounding)
        {
            const float gain = levelGain(values.fmVolume->load(std::memory_order_relaxed));
            addSoftClipped(left, l, gain, n);
            addSoftClipped(right, r, gain, n);
        }
    }

    // Organ through the rotary; its level is inside the organ's own setting.
    if (switches.organ || !organEngine.isSilent())
    {
        float* mono = scratch.organ.get();
        float* l = scratch.rotaryL.get();
        float* r = scratch.rotaryR.get();
        organEngine.render(mono, n);
        rotary.process(mono, l, r, n);
        addStereo(left, right, l, r, n);
    }
}

void OrvelProcessor::applyGlobalChain(float* left, float* right, int n) noexcept
{
    if (n <= 0)
        return;
    // Each stage passes through, untouched, what it would not change: a shelf at 0 dB, a reverb
    // whose wet gains are zero, and any stage at rest given silence (it would have computed
    // silence and stayed at rest); so an idle instrument costs almost nothing here.
    shelves.process(left, right, n, skipQuietChain);
    sv::reverbAndLimit(reverbUnit, outputGain, limiter, left, right, n, skipQuietChain);
}

void OrvelProcessor::updateFilters() noexcept
{
    shelves.setGains(values.bass->load(std::memory_order_relaxed), values.treble->load(std::memory_order_relaxed));
}

int OrvelProcessor::countActiveVoices() noexcept
{
    // A layer known to be silent has no voice; the others are counted, and those found without
    // voices (or tails, where they matter) are known to be silent until the next message.
    const int piano = silent.piano ? 0 : pianoEngine.activeVoices();
    const int samples = silent.samples ? 0 : sampleEngine.activeVoices();
    const int synth = silent.synth ? 0 : synthEngine.activeVoiceCount();
    const int fm = silent.fm ? 0 : fmEngine.activeVoices();
    const int awm = silent.awm ? 0 : awmEngine.activeVoices();
    silent.piano = piano == 0;
    silent.samples = samples == 0;
    silent.synth = synth == 0 && (silent.synth || !synthEngine.isSounding());
    silent.fm = fm == 0 && (silent.fm || !fmEngine.isSounding());
    silent.awm = awm == 0 && (silent.awm || !awmSounding(awmEngine));
    int count = piano + samples + synth + fm + awm;
    if (organEngine.getActiveCount() > 0)
        ++count;
    return count;
}

//==============================================================================
void OrvelProcessor::installPianoSound(std::unique_ptr<sv::PianoSound> sound)
{
    {
        const juce::SpinLock::ScopedLockType lock(engineLock);
        pianoEngine.setSound(sound.get());
        std::swap(pianoSound, sound);
    }
    // `sound` now holds the previous piano, destroyed here outside the lock.
}

void OrvelProcessor::installSampleSound(std::unique_ptr<sv::nsmp::SampleSound> sound)
{
    {
        const juce::SpinLock::ScopedLockType lock(engineLock);
        sampleEngine.setSound(sound.get());
        std::swap(sampleSound, sound);
    }
}

void OrvelProcessor::installSynthSample(std::unique_ptr<sv::nsmp::SampleSound> sound)
{
    {
        const juce::SpinLock::ScopedLockType lock(engineLock);
        synthEngine.setSample(sound.get());
        std::swap(synthSampleSound, sound);
    }
}

//==============================================================================
void OrvelProcessor::timerCallback()
{
    std::optional<Restore> restore;
    {
        const juce::ScopedLock lock(statusLock);
        restore = std::exchange(pendingRestore, std::nullopt);
    }
    if (restore.has_value())
        applyRestore(*restore);

    // The host's notes light up the on-screen keyboard; the flag keeps them from being sent
    // back to the audio thread as the keyboard's own notes.
    keyboardBridge.showingHostNotes = true;
    ShortMessage m;
    while (keyboardBridge.toKeyboard.pop(m))
    {
        const int channel = (m.status & 0x0F) + 1;
        keyboardState.processNextMidiEvent((m.status & 0xF0) == 0x90
                                               ? juce::MidiMessage::noteOn(channel, m.data1, m.data2)
                                               : juce::MidiMessage::noteOff(channel, m.data1));
    }
    keyboardBridge.showingHostNotes = false;

    // The host hears of the rotary speed the wheel chose.
    int wheelSpeed = wheelRotaryRequest.load(std::memory_order_acquire);
    if (wheelSpeed >= 0)
    {
        if (rotaryFastParameter != nullptr && (rotaryFastParameter->getValue() > 0.5f) != (wheelSpeed == 1))
            rotaryFastParameter->setValueNotifyingHost(static_cast<float>(wheelSpeed));
        // Taken only after the parameter holds it; a newer choice of the wheel waits for the
        // next tick.
        wheelRotaryRequest.compare_exchange_strong(wheelSpeed, -1, std::memory_order_acq_rel);
    }

    handOffLoads();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new OrvelProcessor();
}
