// The stand-alone program's application: JUCE's stock StandaloneFilterApp, but it checks that
// a display can be opened and what its settings file holds before any window is made, and it
// saves the instrument's state whatever makes it quit.

#include <juce_core/system/juce_TargetPlatform.h>
#include <juce_audio_plugin_client/utility/juce_CheckSettingMacros.h>

#include <juce_audio_plugin_client/utility/juce_IncludeSystemHeaders.h>
#include <juce_audio_plugin_client/utility/juce_IncludeModuleHeaders.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "plugin/PluginProcessor.h"
#include "plugin/StandaloneSettings.h"

#include <cstdio>
#include <cstdlib>

#if JUCE_LINUX || JUCE_BSD
 #include <dlfcn.h>
#endif

namespace
{
/** Whether the windows can be shown: on Linux, whether the X display JUCE will open (DISPLAY,
    else ":0.0") opens, through the libX11 JUCE loads. Without one JUCE's window system fails
    on its first window. Elsewhere always. */
bool displayAvailable(juce::String& name)
{
#if JUCE_LINUX || JUCE_BSD
    const char* display = std::getenv("DISPLAY");
    name = display != nullptr && *display != '\0' ? display : ":0.0";
    void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (x11 == nullptr)
        return false;
    using OpenDisplay = void* (*) (const char*);
    using CloseDisplay = int (*)(void*);
    const auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    const auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    bool opened = false;
    if (open != nullptr && close != nullptr)
    {
        if (void* connection = open(name.toRawUTF8()))
        {
            opened = true;
            close(connection);
        }
    }
    dlclose(x11);
    return opened;
#else
    juce::ignoreUnused(name);
    return true;
#endif
}

class OrvelStandaloneApp final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return juce::CharPointer_UTF8(JucePlugin_Name); }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}

    void initialise(const juce::String&) override
    {
        if (juce::String display; ! displayAvailable(display))
        {
            const auto message = getApplicationName()
                               + juce::String::fromUTF8(" necesita una pantalla gráfica y no pudo abrir «") + display
                               + juce::String::fromUTF8("». Inícialo desde una sesión de escritorio, o indica en "
                                                        "DISPLAY una pantalla X que funcione.\n");
            std::fputs(message.toRawUTF8(), stderr);
            setApplicationReturnValue(1);
            quit();
            return;
        }

        auto start = sv::standalone::openSettings(sv::standalone::settingsOptions(getApplicationName()));
        settings = std::move(start.settings);
        mainWindow = std::make_unique<juce::StandaloneFilterWindow>(
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
            settings.get(), false);
        mainWindow->setVisible(true);

        // Said once, in the status line, once the editor has shown the start's own state.
        if (start.notice.isNotEmpty())
            if (auto* processor = dynamic_cast<OrvelProcessor*>(mainWindow->getAudioProcessor()))
                processor->showNotice(start.notice);
    }

    void shutdown() override
    {
        // A quit by a signal (SIGINT, or SIGTERM when the session ends) comes straight here:
        // the state is kept as the window's close button keeps it.
        if (mainWindow != nullptr)
            mainWindow->pluginHolder->savePluginState();
        mainWindow = nullptr;
        if (auto* file = dynamic_cast<juce::PropertiesFile*>(settings.get()))
            file->saveIfNeeded();
        settings = nullptr;
    }

    void systemRequestedQuit() override
    {
        if (mainWindow != nullptr)
            mainWindow->pluginHolder->savePluginState();

        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay(100, [] {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
        }
        else
        {
            quit();
        }
    }

private:
    std::unique_ptr<juce::PropertySet> settings;
    std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new OrvelStandaloneApp();
}
