#include "sampling/FileDialogs.h"

#include <atomic>

namespace sv::dialogs
{
namespace
{
std::atomic<bool> nativeDialogs{ true };
} // namespace

juce::File startingPoint(const juce::File& wanted, bool keepName)
{
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    if (wanted == juce::File())
        return home;
    if (wanted.isDirectory())
        return wanted;
    if (wanted.getParentDirectory().isDirectory() && (keepName || wanted.existsAsFile()))
        return wanted;
    return keepName && wanted.getFileName().isNotEmpty() ? home.getChildFile(wanted.getFileName()) : home;
}

std::unique_ptr<juce::FileChooser> makeChooser(const juce::String& title, const juce::File& start,
                                               const juce::String& patterns, bool keepName)
{
    // JUCE falls back to its own dialog when neither zenity nor kdialog is installed. Both run
    // without a shell (the arguments go to exec as they are).
    return std::make_unique<juce::FileChooser>(title, startingPoint(start, keepName), patterns,
                                               nativeDialogs.load());
}

void allowNative(bool allowed)
{
    nativeDialogs.store(allowed);
}

bool nativeAllowed()
{
    return nativeDialogs.load();
}
} // namespace sv::dialogs
