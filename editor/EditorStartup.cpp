/*
 * Turns environment variables into start-up actions that load a file into one section when the
 * editor opens. `startupFile` screens each path. `parseFmHook` splits the FM value into a path and
 * a performance index. `runStartupHooks` loads the organ preset and the sample at once, and hands
 * the piano, synth and FM loads to timers. Each timer runs its load and then switches an open
 * editor to that section's panel. The sample also gets a timer, but only for the panel switch.
 */
#include "editor/EditorStartup.h"

#include "editor/OrvelEditor.h"
#include "plugin/PluginProcessor.h"

#include <climits>
#include <filesystem>
#include <system_error>

std::optional<juce::File> startupFile(const juce::String& value)
{
    if (value.isEmpty() || !juce::File::isAbsolutePath(value))
        return std::nullopt;
    const juce::File file(value);
    std::error_code error;
    // The error_code overload of `is_regular_file` does not throw. A missing path or a failed
    // query yields false or sets `error`, and both lead to `std::nullopt`.
    const auto path = std::filesystem::path(file.getFullPathName().toStdString());
    if (!std::filesystem::is_regular_file(path, error) || error)
        return std::nullopt;
    return file;
}

FmHook parseFmHook(const juce::String& value)
{
    FmHook hook;
    // With no "#", the whole value is the path and `index` keeps its default of -1. With "#" and
    // nothing readable after it, the index is 0.
    const int hash = value.indexOfChar('#');
    if (hash < 0)
    {
        hook.path = value;
        return hook;
    }
    hook.path = value.substring(0, hash);
    auto p = value.substring(hash + 1).getCharPointer();
    // The same six blanks `isspace` accepts in the C locale, so the value is read the way `atoi`
    // would read it.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }
    long long magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        magnitude = magnitude * 10 + static_cast<int>(*p - '0');
        // The magnitude stops at INT_MAX + 1 so a long digit string cannot overflow `long long`,
        // and so that a negative value lands exactly on INT_MIN. For example, "#-99999999999"
        // gives INT_MIN, while "#99999999999" gives INT_MAX after `jlimit`.
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
            magnitude = static_cast<long long>(INT_MAX) + 1;
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    hook.index = static_cast<int>(juce::jlimit<long long>(INT_MIN, INT_MAX, signedValue));
    return hook;
}

namespace
{
juce::String environment(const char* name)
{
    return juce::SystemStats::getEnvironmentVariable(name, {});
}
} // namespace

void OrvelEditor::runStartupHooks()
{
    // A settings file the library had to move aside is told about in the first editor opened.
    processorRef.showSettingsNotice();

    // Delayed actions check both references first: a closed editor is not switched, and an
    // instance the host has destroyed meanwhile is not touched at all.
    const juce::WeakReference<OrvelProcessor> owner(&processorRef);
    const juce::WeakReference<OrvelEditor> self(this);
    // Schedules `load` and then the panel switch after `delayMs`. A null `load` only switches the
    // panel.
    const auto later = [owner, self](int delayMs, std::function<void(OrvelProcessor&)> load, int panel)
    {
        juce::Timer::callAfterDelay(delayMs,
                                    [owner, self, load = std::move(load), panel]
                                    {
                                        auto* p = owner.get();
                                        if (p == nullptr)
                                            return;
                                        // The load needs only the processor, so it still runs when
                                        // the editor has been closed. Only the panel switch is
                                        // skipped.
                                        if (load)
                                            load(*p);
                                        if (auto* editor = self.get())
                                            editor->setPanel(panel);
                                    });
    };

    if (const auto file = startupFile(environment("SV_ORGAN_PRESET")))
        processorRef.loadOrganPreset(*file);

    if (const auto file = startupFile(environment("SV_SAMPLE")))
    {
        processorRef.loadSample(*file);
        // The sample is already loading. The timer only switches the panel to samples (2) after
        // 500 ms.
        later(500, nullptr, 2);
    }

    if (const auto file = startupFile(environment("SV_PIANO_PRESET")))
        later(3000, [f = *file](OrvelProcessor& p) { p.loadPianoPreset(f); }, 0);

    if (const auto file = startupFile(environment("SV_SYNTH_PRESET")))
        later(3000, [f = *file](OrvelProcessor& p) { p.loadSynthPreset(f, -1); }, 3);

    if (const auto value = environment("SV_FM"); value.isNotEmpty())
    {
        // A value like "path#" or "#3" still reaches `startupFile`, which rejects an empty or
        // relative path, so nothing is scheduled.
        const auto hook = parseFmHook(value);
        if (const auto file = startupFile(hook.path))
            later(1000, [f = *file, index = hook.index](OrvelProcessor& p) { p.loadFmPerformance(f, index); }, 4);
    }
}
