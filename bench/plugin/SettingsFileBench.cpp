// What one reading of a settings file costs, through the two seams that read one on a thread
// that must not wait: a library instance reading a setting (the host's thread, when it creates
// the plug-in) and each step of the autosampler window (the message thread): opening, a
// templates menu, closing (a reading and a save). The files are the largest and widest the
// check lets through, and hostile ones it sets aside: each step must cost about a tenth of a
// second at most, where JUCE's parser took seconds to minutes on the hostile ones.
#include "plugin/PianoLibrary.h"
#include "plugin/SettingsFileCheck.h"
#include "sampling/AutosamplerSettings.h"
#include "sampling/MidiList.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
/** A fresh HOME of its own, so that the library's settings file is the bench's. */
juce::File benchHome()
{
    static const juce::File home = [] {
        auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                          .getChildFile("sv-settings-bench-" + juce::String(juce::Time::currentTimeMillis()));
        folder.createDirectory();
        setenv("HOME", folder.getFullPathName().toRawUTF8(), 1);
        unsetenv("XDG_CONFIG_HOME");
        return folder;
    }();
    return home;
}

std::string properties(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>" + body + "</PROPERTIES>\n";
}

/** `keys` keys named by 256 bytes that differ only at their end, whose values fill the file
    to `bytes`. */
std::string wideKeys(int keys, std::size_t bytes)
{
    const std::string prefix(sv::settings::kMaxSettingsKeyBytes - 8, 'k');
    const std::size_t valueBytes = bytes / static_cast<std::size_t>(keys) - prefix.size() - 40;
    std::string body;
    for (int i = 0; i < keys; ++i)
    {
        auto number = std::to_string(100000000 + i).substr(1);
        body += "<VALUE name=\"" + prefix + number + "\" val=\"" + std::string(valueBytes, 'v') + "\"/>";
    }
    return properties(body);
}

std::string manyNames(int names, std::size_t fill)
{
    std::string body = "<VALUE name=\"k\"";
    for (int i = 0; i < names; ++i)
        body += " a" + std::to_string(i) + "=\"\"";
    return properties(body + " val=\"" + std::string(fill, 'v') + "\"/>");
}

/** `count` templates whose texts fill the file to about `bytes` (or short ones when that is too
    little). */
std::string manyTemplates(int count, std::size_t bytes)
{
    const std::size_t each = bytes / static_cast<std::size_t>(count);
    const std::size_t textBytes = each > 64 ? each - 60 : 4;
    std::string body = "<VALUE name=\"templates\"><TEMPLATES>";
    for (int i = 0; i < count; ++i)
        body += "<TEMPLATE name=\"Plantilla " + std::to_string(i) + "\" messages=\"" + std::string(textBytes, 'C') + "\"/>";
    return properties(body + "</TEMPLATES></VALUE>");
}

std::string manyKeys(int keys)
{
    std::string body;
    for (int i = 0; i < keys; ++i)
        body += "<VALUE name=\"k" + std::to_string(i) + "\" val=\"1\"/>";
    return properties(body);
}

struct Case
{
    const char* name;
    std::string text; ///< empty: a link to /dev/zero
};

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = [] {
        const auto cap = static_cast<std::size_t>(sv::settings::kMaxSettingsFileBytes);
        return std::vector<Case> {
            { "accepted: most keys, longest names, 4 MB", wideKeys(sv::settings::kMaxSettingsKeys, cap - 4096) },
            { "accepted: most attribute names, 4 MB", manyNames(sv::settings::kMaxAttributeNames - 2, cap - 8192) },
            { "accepted: most nodes, 4 MB of templates", manyTemplates(sv::settings::kMaxSettingsNodes - 8, cap - 4096) },
            { "set aside: 50,000 templates", manyTemplates(50000, cap / 2) },
            { "set aside: 40,000 keys", manyKeys(40000) },
            { "set aside: 200,000 attribute names", manyNames(200000, 0) },
            { "set aside: a link to /dev/zero", {} },
        };
    }();
    return all;
}

/** Puts case `index` at `file`, unless it is already there. */
void place(const juce::File& file, std::size_t index)
{
    const auto& c = cases()[index];
    if (c.text.empty())
    {
        if (! file.isSymbolicLink())
            ::symlink("/dev/zero", file.getFullPathName().toRawUTF8());
        return;
    }
    if (file.getSize() != static_cast<juce::int64>(c.text.size()))
        file.replaceWithData(c.text.data(), c.text.size());
}

/** Removes what a reading set aside beside `file`. */
void clearAside(const juce::File& file)
{
    for (const auto& f : file.getParentDirectory().findChildFiles(juce::File::findFiles, false, "*.damaged;*.ilegible"))
        f.deleteFile();
}

void BM_LibraryInstanceReadsASetting(benchmark::State& state)
{
    benchHome();
    const auto index = static_cast<std::size_t>(state.range(0));
    state.SetLabel(cases()[index].name);
    const auto file = PianoLibrary::settingsFile();
    file.getParentDirectory().createDirectory();
    for (auto _ : state)
    {
        state.PauseTiming();
        place(file, index);
        state.ResumeTiming();
        PianoLibrary library;
        benchmark::DoNotOptimize(library.readSetting("recent"));
        state.PauseTiming();
        clearAside(file);
        state.ResumeTiming();
    }
    file.getParentDirectory().deleteRecursively();
}

/** The autosampler window's three readings of its file, each timed alone: opening (the file
    opened and read), a templates menu (read again) and closing (read again under the lock,
    then saved). */
enum class WindowStep
{
    open,
    templates,
    close
};
constexpr const char* kWindowSteps[] = { "open", "templates menu", "close" };

void BM_AutosamplerWindowStep(benchmark::State& state)
{
    const auto index = static_cast<std::size_t>(state.range(0));
    const auto step = static_cast<WindowStep>(state.range(1));
    state.SetLabel(std::string(kWindowSteps[state.range(1)]) + ", " + cases()[index].name);
    const auto file = benchHome().getChildFile("muestreador").getChildFile("Sonvarex Orvel.muestreador");
    file.getParentDirectory().createDirectory();
    for (auto _ : state)
    {
        state.PauseTiming();
        file.deleteFile();
        place(file, index);
        std::unique_ptr<juce::PropertiesFile> props;
        if (step != WindowStep::open)
        {
            // Opened over a missing file; the case is what a later reading finds.
            file.getSiblingFile("aparte").deleteRecursively();
            file.moveFileTo(file.getSiblingFile("aparte"));
            props = sv::autosampler::openSettingsFile(file);
            file.getSiblingFile("aparte").moveFileTo(file);
        }
        state.ResumeTiming();
        switch (step)
        {
            case WindowStep::open:
                props = sv::autosampler::openSettingsFile(file);
                benchmark::DoNotOptimize(sv::autosampler::readSettings(*props));
                break;
            case WindowStep::templates:
                // As the menu reads its list: the file again, then the templates it holds.
                sv::autosampler::reloadSettingsFile(*props);
                benchmark::DoNotOptimize(sv::autosampler::templatesFromText(props->getValue("templates")));
                break;
            case WindowStep::close: sv::autosampler::writeSettings(*props, sv::autosampler::Settings {}); break;
        }
        state.PauseTiming();
        props.reset();
        clearAside(file);
        state.ResumeTiming();
    }
    file.getParentDirectory().deleteRecursively();
}

void allCases(benchmark::internal::Benchmark* bench)
{
    for (std::size_t i = 0; i < cases().size(); ++i)
        bench->Arg(static_cast<int64_t>(i));
}

void allCasesAndSteps(benchmark::internal::Benchmark* bench)
{
    for (int64_t step = 0; step < 3; ++step)
        for (std::size_t i = 0; i < cases().size(); ++i)
            bench->Args({ static_cast<int64_t>(i), step });
}
} // namespace

BENCHMARK(BM_LibraryInstanceReadsASetting)->Apply(allCases)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutosamplerWindowStep)->Apply(allCasesAndSteps)->Unit(benchmark::kMillisecond);
