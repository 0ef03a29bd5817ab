#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** The file a start-up variable names: only an absolute path to an existing regular file
    counts (a relative path would depend on the host's working folder; a FIFO or device could
    block the reader). Any thread. */
std::optional<juce::File> startupFile(const juce::String& value);

/** A Yamaha library and performance as the variable `SV_FM` gives them: the text before the
    first "#" is the path; the text after it is read like `atoi` (optional blanks and sign, then
    digits; none gives 0), saturating at the int limits; no "#" gives -1. */
struct FmHook
{
    juce::String path;
    int index = -1;
};
FmHook parseFmHook(const juce::String& value);
