// libFuzzer target for the autosampler's pre-record MIDI list. The first byte picks the channel
// (-8..247, so channels outside 1..16 are met too), the rest is the text. Whatever the text,
// nothing but well-formed channel and system-exclusive messages may come out: no stray status
// byte may reach the sound module, and the list stays within its cap.
#include "sampling/MidiList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int channel = static_cast<int>(data[0]) - 8;
    const auto* text = reinterpret_cast<const char*>(data + 1);
    const auto length = static_cast<int>(size - 1);
    if (! juce::CharPointer_UTF8::isValidString(text, length))
        return 0;

    std::vector<juce::MidiMessage> messages;
    juce::String error;
    auto fault = sv::autosampler::MidiListFault::notUnderstood;
    const bool ok =
        sv::autosampler::parseMidiList(juce::String::fromUTF8(text, length), channel, messages, error, &fault);
    if (! ok && error.isEmpty())
        __builtin_trap(); // a refusal names its entry
    if (! ok && fault == sv::autosampler::MidiListFault::messageTooLong && ! error.startsWith("F0"))
        __builtin_trap(); // only a system-exclusive entry can be too long
    if (! ok && fault == sv::autosampler::MidiListFault::tooManyMessages
        && static_cast<int>(messages.size()) != sv::autosampler::kMaxListMessages)
        __builtin_trap(); // the list is refused only once it is full
    if (! ok && sv::autosampler::shortEntry(error).length() > 41)
        __builtin_trap(); // the status line shows at most the start of an entry
    if (static_cast<int>(messages.size()) > sv::autosampler::kMaxListMessages)
        __builtin_trap();

    const int nibble = channel < 1 ? 0 : (channel > 16 ? 15 : channel - 1);
    for (const auto& m : messages)
    {
        const auto* raw = m.getRawData();
        const int n = m.getRawDataSize();
        if (n < 2)
            __builtin_trap();
        if (raw[0] == 0xf0)
        {
            if (n < 3 || raw[n - 1] != 0xf7 || n > sv::autosampler::kMaxSysExBytes)
                __builtin_trap();
            for (int i = 1; i + 1 < n; ++i)
                if (raw[i] > 0x7f)
                    __builtin_trap();
        }
        else
        {
            const bool control = raw[0] == (0xb0 | nibble) && n == 3;
            const bool program = raw[0] == (0xc0 | nibble) && n == 2;
            if (! (control || program))
                __builtin_trap();
            for (int i = 1; i < n; ++i)
                if (raw[i] > 0x7f)
                    __builtin_trap();
        }
    }
    return 0;
}
