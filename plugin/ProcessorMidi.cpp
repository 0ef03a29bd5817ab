// What each MIDI message does to the sections. Everything here runs on the audio thread inside
// processBlock while engineLock is held; channels are not told apart.

#include "plugin/PluginProcessor.h"

#include <bitset>

namespace
{
bool isNoteMessage(uint8_t status) noexcept
{
    const int kind = status & 0xF0;
    return kind == 0x80 || kind == 0x90;
}
} // namespace

void OrvelProcessor::handleMidi(const uint8_t* data, int size) noexcept
{
    forgetSilentLayers();
    if (data == nullptr || size < 1)
        return;
    const uint8_t status = data[0];
    const int kind = status & 0xF0;
    const int d1 = size > 1 ? data[1] & 0x7F : 0;
    const int d2 = size > 2 ? data[2] & 0x7F : 0;

    switch (kind)
    {
        case 0x90:
            if (d2 != 0)
                handleNoteOn(d1, d2);
            else
                handleNoteOff(d1);
            break;
        case 0x80:
            handleNoteOff(d1);
            break;
        case 0xB0:
            if (d1 == 64)
                handlePedal(d2 >= 64);
            else if (d1 == 1)
                handleModulation(d2);
            else if (d1 == 120)
                handleAllNotesOff(true);
            else if (d1 == 123)
                handleAllNotesOff(false);
            break;
        case 0xE0:
        {
            const float bend = static_cast<float>((d2 * 128 + d1) - 8192) / 8192.0f;
            fmEngine.pitchBend = bend;
            awmEngine.pitchBend = bend;
            break;
        }
        case 0xD0:
            synthEngine.aftertouch = static_cast<float>(d1) / 127.0f;
            break;
        case 0xA0:
            synthEngine.aftertouch = static_cast<float>(d2) / 127.0f; // the pressure; the key is ignored
            break;
        default:
            break; // program change, system messages
    }

    if (isNoteMessage(status) && size > 2)
        keyboardBridge.toKeyboard.push({ status, static_cast<uint8_t>(d1), static_cast<uint8_t>(d2) });
}

void OrvelProcessor::handleNoteOn(int key, int velocity) noexcept
{
    forgetSilentLayers();
    if (switches.piano)
        pianoEngine.noteOn(key, velocity);
    if (switches.organ && key < 128)
    {
        organKeyDown[static_cast<size_t>(key)] = true;
        organPedalHeld[static_cast<size_t>(key)] = false;
        organEngine.noteOn(key);
    }
    if (switches.samples)
        sampleEngine.noteOn(key, velocity);
    if (switches.synth)
        synthEngine.noteOn(key, velocity);
    if (switches.fm)
    {
        fmEngine.noteOn(key, velocity);
        awmEngine.noteOn(key, velocity);
    }
}

void OrvelProcessor::handleNoteOff(int key) noexcept
{
    forgetSilentLayers();
    // Every section hears the release, so notes started before a switch went off still end.
    pianoEngine.noteOff(key);
    if (key < 128)
    {
        organKeyDown[static_cast<size_t>(key)] = false;
        if (organPedalDown && organEngine.currentParams().pedal)
            organPedalHeld[static_cast<size_t>(key)] = true;
        else
            organKeyRelease(key);
    }
    sampleEngine.noteOff(key);
    synthEngine.noteOff(key);
    fmEngine.noteOff(key);
    awmEngine.noteOff(key);
}

void OrvelProcessor::organKeyRelease(int key) noexcept
{
    organEngine.noteOff(key); // does nothing for a key the organ does not hold
}

void OrvelProcessor::handlePedal(bool down) noexcept
{
    forgetSilentLayers();
    if (down)
    {
        pianoEngine.setSustain(true);
        sampleEngine.setSustain(true);
        synthEngine.setSustain(true);
        fmEngine.setSustain(true);
        awmEngine.setSustain(true);
        organPedalDown = true;
        return;
    }

    pianoEngine.setSustain(false);
    organPedalDown = false;
    for (int key = 0; key < 128; ++key)
    {
        const auto k = static_cast<size_t>(key);
        if (organPedalHeld[k] && !organKeyDown[k])
        {
            organPedalHeld[k] = false;
            organKeyRelease(key);
        }
    }
    sampleEngine.setSustain(false);
    synthEngine.setSustain(false);
    fmEngine.setSustain(false);
    awmEngine.setSustain(false);
}

void OrvelProcessor::handleModulation(int value) noexcept
{
    const float wheel = static_cast<float>(value) / 127.0f;
    synthEngine.modWheel = wheel;
    fmEngine.modWheel = wheel;

    // While the organ plays, the wheel also switches the rotary between slow and fast. The
    // rotary takes the speed at once; the timer tells the host through `rotaryFast`.
    if (switches.organ && rotaryFastParameter != nullptr)
    {
        const int speed = value >= 64 ? 1 : 0;
        if (rotary.speed != speed)
        {
            rotary.speed = speed;
            wheelRotarySpeed = speed;
            wheelRotaryRequest.store(speed, std::memory_order_release);
        }
    }
}

void OrvelProcessor::handleAllNotesOff(bool force) noexcept
{
    pianoEngine.allNotesOff(force);
    sampleEngine.allNotesOff(force);
    synthEngine.allNotesOff(force);
    fmEngine.allNotesOff(force);
    awmEngine.allNotesOff(force);
    resetOrgan();
}

void OrvelProcessor::resetOrgan() noexcept
{
    organEngine.reset();
    organKeyDown.fill(false);
    organPedalHeld.fill(false);
}

//==============================================================================
// MIDI that waits for a later block.

void OrvelProcessor::holdBack(const juce::MidiBuffer& midi) noexcept
{
    for (const auto message : midi)
    {
        if (message.numBytes < 1 || message.numBytes > 3)
            continue; // system exclusive and the like: nothing here acts on them
        ShortMessage m;
        m.status = message.data[0];
        m.data1 = message.numBytes > 1 ? message.data[1] : 0;
        m.data2 = message.numBytes > 2 ? message.data[2] : 0;
        holdBack(m);
    }
}

void OrvelProcessor::holdBack(ShortMessage m) noexcept
{
    if (m.status < 0x80 || m.status >= 0xF0)
        return;
    auto& queue = heldBack;
    if (queue.count < HeldBackMidi::kCapacity)
    {
        queue.messages[static_cast<size_t>(queue.count++)] = m;
        return;
    }
    // Full: what starts sound is dropped, what ends it is kept as a flag.
    queue.overflowed = true;
    const int kind = m.status & 0xF0;
    if (kind == 0x80 || (kind == 0x90 && m.data2 == 0))
        queue.keyUp[static_cast<size_t>(m.data1 & 0x7F)] = true;
    else if (kind == 0xB0 && (m.data1 & 0x7F) == 64 && m.data2 < 64)
        queue.pedalUp = true;
    else if (kind == 0xB0 && ((m.data1 & 0x7F) == 120 || (m.data1 & 0x7F) == 123))
        queue.keyUp.fill(true);
}

void OrvelProcessor::applyWaitingMidi() noexcept
{
    // Releases the on-screen keyboard could not queue; taken before the queue is read, so the
    // notes they end, queued before them, have played when they are applied below.
    // The flag is read before it is taken: nearly every block finds it clear, and a plain read
    // spares the block a locked exchange. One set just after the read is taken next block.
    std::bitset<128> lostReleases;
    const bool anyLost = keyboardBridge.anyReleaseLost.load(std::memory_order_relaxed)
                         && keyboardBridge.anyReleaseLost.exchange(false, std::memory_order_acq_rel);
    if (anyLost)
        for (size_t key = 0; key < lostReleases.size(); ++key)
            lostReleases[key] = keyboardBridge.releaseLost[key].exchange(false, std::memory_order_acq_rel);

    auto& queue = heldBack;
    for (int i = 0; i < queue.count; ++i)
    {
        const auto& m = queue.messages[static_cast<size_t>(i)];
        const uint8_t bytes[3] = { m.status, m.data1, m.data2 };
        handleMidi(bytes, 3);
    }
    queue.count = 0;
    if (queue.overflowed)
    {
        for (int key = 0; key < 128; ++key)
            if (queue.keyUp[static_cast<size_t>(key)])
                handleNoteOff(key);
        if (queue.pedalUp)
            handlePedal(false);
        queue.keyUp.fill(false);
        queue.pedalUp = false;
        queue.overflowed = false;
    }

    // The on-screen keyboard's notes play at the start of the block; they are on the
    // keyboard already, so they are not shown again.
    ShortMessage m;
    while (keyboardBridge.toAudio.pop(m))
    {
        const int kind = m.status & 0xF0;
        if (kind == 0x90 && m.data2 != 0)
            handleNoteOn(m.data1 & 0x7F, m.data2 & 0x7F);
        else
            handleNoteOff(m.data1 & 0x7F);
    }
    if (anyLost)
        for (int key = 0; key < 128; ++key)
            if (lostReleases.test(static_cast<size_t>(key)))
                handleNoteOff(key);
}

//==============================================================================
bool OrvelProcessor::MessageFifo::push(ShortMessage m) noexcept
{
    const auto scope = fifo.write(1);
    if (scope.blockSize1 > 0)
        messages[static_cast<size_t>(scope.startIndex1)] = m;
    else if (scope.blockSize2 > 0)
        messages[static_cast<size_t>(scope.startIndex2)] = m;
    else
        return false;
    return true;
}

bool OrvelProcessor::MessageFifo::pop(ShortMessage& m) noexcept
{
    // An empty queue is left untouched: a read that finds nothing would still store the read
    // position back (a locked exchange), and the audio thread asks every block.
    if (fifo.getNumReady() == 0)
        return false;
    const auto scope = fifo.read(1);
    if (scope.blockSize1 > 0)
        m = messages[static_cast<size_t>(scope.startIndex1)];
    else if (scope.blockSize2 > 0)
        m = messages[static_cast<size_t>(scope.startIndex2)];
    else
        return false;
    return true;
}

void OrvelProcessor::KeyboardBridge::handleNoteOn(juce::MidiKeyboardState*, int channel, int key, float velocity)
{
    if (showingHostNotes)
        return;
    const auto k = static_cast<uint8_t>(key & 0x7F);
    const auto channelBits = static_cast<uint8_t>((channel - 1) & 0x0F);
    // A release that was lost goes first, so that it cannot end this new note; while the queue
    // is still full the note is dropped and the release stays flagged.
    auto& lost = releaseLost[k];
    if (lost.load(std::memory_order_acquire))
    {
        if (! toAudio.push({ static_cast<uint8_t>(0x80 | channelBits), k, 0 }))
            return;
        lost.store(false, std::memory_order_release);
    }
    const int vel = juce::jlimit(1, 127, juce::roundToInt(velocity * 127.0f));
    toAudio.push({ static_cast<uint8_t>(0x90 | channelBits), k, static_cast<uint8_t>(vel) });
}

void OrvelProcessor::KeyboardBridge::handleNoteOff(juce::MidiKeyboardState*, int channel, int key, float)
{
    if (showingHostNotes)
        return;
    const auto k = static_cast<uint8_t>(key & 0x7F);
    if (! toAudio.push({ static_cast<uint8_t>(0x80 | ((channel - 1) & 0x0F)), k, 0 }))
    {
        // The queue is full: the release is kept as a flag, as the held-back MIDI keeps its own.
        releaseLost[k].store(true, std::memory_order_release);
        anyReleaseLost.store(true, std::memory_order_release);
    }
}
