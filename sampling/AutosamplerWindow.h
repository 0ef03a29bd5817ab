#pragma once

#include "sampling/AutosampleJob.h"
#include "sampling/AutosamplerSettings.h"
#include "sampling/MidiList.h"
#include "sampling/Recorder.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace sv::autosampler
{
/** Called on the message thread once for each library file a run wrote, in the order written,
    after the run's thread has ended. */
using OnSaved = std::function<void(const juce::File&)>;

/** What the window uses of the system, replaceable by stand-ins: the audio device types its
    device manager offers, the MIDI outputs and the settings file. Empty members mean the
    system's own. */
struct Seams
{
    /** Adds device types to the window's device manager before it would make the system's own;
        when it adds any, those are the only types offered. */
    std::function<void(juce::AudioDeviceManager&)> addDeviceTypes;
    /** The MIDI outputs to list. */
    std::function<juce::Array<juce::MidiDeviceInfo>()> listMidiOutputs;
    /** Opens a listed MIDI output; null when it cannot be opened. */
    std::function<std::unique_ptr<MidiSink>(const juce::MidiDeviceInfo&)> openMidiOutput;
    /** The settings file to use. */
    juce::File settingsFile;
};

/** Everything the autosampler window shows and holds: the setup controls, its own audio input
    device with the recorder, the settings file, the run buttons, meter, progress and status,
    and the recording job while one runs. Message thread only. */
class Content : public juce::Component, public juce::Timer
{
public:
    using Template = sv::autosampler::Template;

    /** Builds every control from the settings file, opens the MIDI output list and the audio
        input device, and starts the 20 Hz timer. */
    explicit Content(OnSaved onSaved, Seams seams = {});
    /** Stops a running job (it ends within moments, leaving nothing of an unfinished voice on
        disk, and hands nothing back), closes the audio device and saves the settings as last
        gathered. */
    ~Content() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    /** Copies the controls into the settings. */
    void gather();
    /** Writes the settings to the file (without gathering first). */
    void save();
    /** Enables the setup controls while no run exists, "Detener" while one does. */
    void updateEnabled();
    /** Rebuilds the estimate line from the controls. */
    void updateEstimate();
    /** Starts a run: the probe ("Probar") or the sampling ("Muestrear"). */
    void begin(bool probe);
    /** "Detener": signals the run to stop; it ends within moments and hands nothing back. */
    void stop();
    /** Opens the chosen input device and rebuilds the "Entradas" list. */
    void openDevice();
    /** Switches the device manager to the audio system chosen in its list, lists that
        system's input devices and opens the chosen one. */
    void chooseSystem();
    /** Makes the chosen "Entradas" entry the device's active inputs. */
    void applyInputs();
    /** "Cambiar…": the folder chooser. */
    void pickFolder();

    /** The user templates kept in the settings file, read afresh. */
    std::vector<Template> userTemplates() const;
    /** Stores the user templates, saving the file when they changed; false when that save
        failed. */
    bool storeUserTemplates(const std::vector<Template>& templates);
    /** Changes the user templates as the settings file holds them now, in one locked step
        against other windows (which may have saved templates of their own meanwhile); false
        when the file could not be saved (it keeps what it held). */
    bool changeUserTemplates(const std::function<void(std::vector<Template>&)>& change);
    /** Saves `messages` as the template `name`: replaces the text of a template of exactly that
        name, else adds one at the end; false when it could not be saved. */
    bool addUserTemplate(const juce::String& name, const juce::String& messages);
    /** "Plantillas ▾": the templates menu. */
    void showTemplates();
    /** The name prompt for saving the current text as a template. */
    void saveTemplate();
    /** Acts on an item id of the templates menu, against the user list it was built from. */
    void templateChosen(int id, const std::vector<Template>& listed);

private:
    friend struct ContentProbe;

    void setUpCaption(juce::Label& label, const char* text);
    void chooseMidiOutput();
    void chooseInputDevice(const juce::StringArray& names);
    /** Selects the device manager's current audio system in its list and fills the input
        device list with that system's devices. */
    void fillDevices();
    void finishRun();

    OnSaved onSaved;
    Seams seams;
    std::unique_ptr<juce::PropertiesFile> props;
    Settings settings;
    juce::AudioDeviceManager deviceManager;
    Recorder recorder;
    bool recorderRegistered = false;
    std::unique_ptr<Job> job;
    bool stopping = false;
    juce::Array<juce::MidiDeviceInfo> midiOutputs;
    std::unique_ptr<juce::FileChooser> chooser;
    double runProgress = 0.0;
    float meterLevel = 0.0f;
    juce::Rectangle<int> meterBounds;

    juce::Label midiOutCaption, channelCaption, deviceCaption, inputsCaption, voiceCaption, msbCaption, lsbCaption,
        programsCaption, nameCaption, notesCaption, toCaption, stepCaption, layersCaption, holdCaption, tailCaption,
        preMidiCaption, folderCaption;
    juce::ComboBox midiOutList, channelList, systemList, deviceList, inputsList, lowNoteList, highNoteList, stepList, layersList;
    juce::ToggleButton voiceSwitch, loopSwitch;
    juce::TextEditor msbField, lsbField, programsField, nameField, preMidiField;
    juce::TextButton templatesButton, changeFolderButton, probeButton, sampleButton, stopButton;
    juce::Slider holdSlider, tailSlider;
    juce::Label folderLabel, estimateLabel, statusLabel, noticeLabel;
    juce::ProgressBar progressBar{runProgress};
    juce::TooltipWindow tooltips{this};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Content)
};
} // namespace sv::autosampler

/** The autosampler's floating window, "Muestreador — Sonvara Orvel": a native title bar with
    only a close button, not resizable, centred and shown at once. Its close button deletes it
    asynchronously on the message thread. The library menu keeps a SafePointer to it and
    deletes it when the editor goes. */
class AutosamplerWindow : public juce::DocumentWindow
{
public:
    /** Builds and shows the window; `onSaved` receives every library a run writes. */
    explicit AutosamplerWindow(sv::autosampler::OnSaved onSaved, sv::autosampler::Seams seams = {});
    ~AutosamplerWindow() override;

    void closeButtonPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AutosamplerWindow)
};
