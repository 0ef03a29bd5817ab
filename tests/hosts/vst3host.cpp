// A small headless VST3 host on JUCE's own VST3 hosting. It links none of the instrument's
// code: it loads the built .vst3 bundle as any host does, sets parameters by their VST3 IDs,
// plays a chord in blocks of varying length and checks the sound (finite, never past full
// scale, not silent). It then moves the state through the VST3 interface into a fresh
// instance, which must report the same state and parameter values and play the chord
// (without any parameter set by hand) audibly, also after states damaged in the wrapper's own
// data. It reads the program list from the component, and races state restores on its thread
// against the plug-in's own message thread. The plug-in runs in a home folder of the host's own
// (HostHome.h), never the user's.
//
// With --editors (an X display is needed: run it under xvfb-run) it checks editors instead:
// instances show theirs in windows on the screen and are removed one by one; the editor that
// stays must still answer clicks made through the X server and keep its open menu (see
// checkEditorsOutliveOtherInstances). With --run-loops it shows editors through the VST3
// interfaces themselves, each instance with a run loop of its own, as Carla does (Vst3Views.h).
//
// usage: sv_vst3_host BUNDLE.vst3 [--set PARAMETER_ID=NORMALISED_VALUE]... [--seconds S]
//        sv_vst3_host BUNDLE.vst3 --editors [--screenshots FOLDER]
//        sv_vst3_host BUNDLE.vst3 --run-loops
// PARAMETER_ID is the plug-in's string parameter ID; the host turns it into the VST3 ID the
// way JUCE-built plug-ins derive it. Exit code 0 when every check passes.

#include "HostHome.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include "Vst3Views.h"
#include "XScreen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages); // the framework's own (Linux)
}

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int maxBlockLength = 512;
/** Block lengths the host cycles through, all within the length it prepared the plug-in for. */
constexpr std::array<int, 5> blockLengths { 256, 100, 512, 37, 1 };
/** Below this RMS (about -60 dBFS) the chord counts as silence. */
constexpr double silenceRms = 1.0e-3;

int failures = 0;

void fail(const juce::String& what)
{
    std::printf("FAIL: %s\n", what.toRawUTF8());
    ++failures;
}

struct Setting
{
    juce::String parameterId;
    float normalisedValue = 0.0f;
};

struct NoteEvent
{
    int frame;
    juce::MidiMessage message;
};

/** The VST3 ID a JUCE-built plug-in gives the parameter with this string ID: its hash with
    the top bit cleared. */
juce::String vst3ParameterId(const juce::String& parameterId)
{
    const auto hash = static_cast<juce::uint32>(parameterId.hashCode()) & 0x7fffffffu;
    return juce::String(static_cast<juce::int64>(hash));
}

juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& instance, const juce::String& parameterId)
{
    const auto wanted = vst3ParameterId(parameterId);
    for (auto* p : instance.getParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(p))
            if (hosted->getParameterID() == wanted)
                return p;
    return nullptr;
}

/** A C major chord: the notes start one after another inside blocks and end together. */
std::vector<NoteEvent> chord(int releaseFrame)
{
    std::vector<NoteEvent> notes;
    const std::array<int, 3> keys { 60, 64, 67 };
    for (size_t i = 0; i < keys.size(); ++i)
        notes.push_back({ static_cast<int>(13 + i * 2400), juce::MidiMessage::noteOn(1, keys[i], juce::uint8(100)) });
    for (const auto key : keys)
        notes.push_back({ releaseFrame, juce::MidiMessage::noteOff(1, key, juce::uint8(64)) });
    return notes;
}

/** Renders `frames` frames of `notes`, cycling block lengths; one vector per output channel. */
std::vector<std::vector<float>> render(juce::AudioPluginInstance& instance, const std::vector<NoteEvent>& notes,
                                       int frames)
{
    const int channels = std::max(instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    std::vector<std::vector<float>> out(static_cast<size_t>(instance.getTotalNumOutputChannels()),
                                        std::vector<float>(static_cast<size_t>(frames), 0.0f));
    juce::AudioBuffer<float> buffer(channels, maxBlockLength);
    juce::MidiBuffer midi;
    size_t nextNote = 0;
    size_t blockIndex = 0;
    for (int position = 0; position < frames;)
    {
        const int n = std::min(blockLengths[blockIndex++ % blockLengths.size()], frames - position);
        buffer.setSize(channels, n, false, false, true);
        buffer.clear();
        midi.clear();
        for (; nextNote < notes.size() && notes[nextNote].frame < position + n; ++nextNote)
            midi.addEvent(notes[nextNote].message, notes[nextNote].frame - position);

        instance.processBlock(buffer, midi);

        for (size_t c = 0; c < out.size(); ++c)
            std::copy(buffer.getReadPointer(static_cast<int>(c)), buffer.getReadPointer(static_cast<int>(c)) + n,
                      out[c].begin() + position);
        position += n;
    }
    return out;
}

/** Finite and within full scale everywhere; audible while the chord is held. */
void checkAudio(const std::vector<std::vector<float>>& sound, int heldFrom, int heldTo, const char* label)
{
    if (sound.empty())
    {
        fail(juce::String(label) + ": no output channel");
        return;
    }
    double peak = 0.0;
    double heldSquares = 0.0;
    long heldCount = 0;
    for (const auto& channel : sound)
    {
        for (size_t i = 0; i < channel.size(); ++i)
        {
            const float x = channel[i];
            if (! std::isfinite(x))
            {
                fail(juce::String(label) + ": non-finite sample at frame " + juce::String(static_cast<int>(i)));
                return;
            }
            peak = std::max(peak, static_cast<double>(std::abs(x)));
            if (static_cast<int>(i) >= heldFrom && static_cast<int>(i) < heldTo)
            {
                heldSquares += static_cast<double>(x) * x;
                ++heldCount;
            }
        }
    }
    const double heldRms = heldCount > 0 ? std::sqrt(heldSquares / static_cast<double>(heldCount)) : 0.0;
    std::printf("%s: peak %.4f, RMS while held %.5f\n", label, peak, heldRms);
    if (peak > 1.0)
        fail(juce::String(label) + ": the output passes full scale");
    if (heldRms < silenceRms)
        fail(juce::String(label) + ": the chord is silent");
}

/** The plug-in's program list as a VST3 host (and the SDK's validator) reads it: one program,
    and it has a name. JUCE's hosting shows no list for a single program, so this asks the
    component's IUnitInfo itself. */
void checkProgramList(juce::AudioPluginInstance& instance)
{
    struct ComponentOf : juce::ExtensionsVisitor
    {
        void visitVST3Client(const VST3Client& client) override
        {
            component = static_cast<Steinberg::FUnknown*>(client.getIComponentPtr());
        }
        Steinberg::FUnknown* component = nullptr;
    } visitor;
    instance.getExtensions(visitor);
    auto* component = visitor.component;
    const Steinberg::TUID unitInfoId = INLINE_UID(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);
    void* found = nullptr;
    if (component == nullptr || component->queryInterface(unitInfoId, &found) != Steinberg::kResultOk
        || found == nullptr)
    {
        fail("the component offers no IUnitInfo");
        return;
    }
    auto* units = static_cast<Steinberg::Vst::IUnitInfo*>(found);
    Steinberg::Vst::ProgramListInfo list {};
    if (units->getProgramListCount() != 1 || units->getProgramListInfo(0, list) != Steinberg::kResultOk)
        fail("expected one program list");
    else if (list.programCount != 1)
        fail("expected one program, found " + juce::String(list.programCount));
    else
    {
        Steinberg::Vst::String128 name {};
        if (units->getProgramName(list.id, 0, name) != Steinberg::kResultOk)
            fail("the program has no name");
        else
        {
            const auto text = juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(name)));
            std::printf("program: %s\n", text.toRawUTF8());
            if (text != "Predeterminado")
                fail("the program is named \"" + text + "\", not Predeterminado");
        }
    }
    units->release();
}

std::unique_ptr<juce::AudioPluginInstance> load(juce::AudioPluginFormatManager& formats,
                                                const juce::PluginDescription& description)
{
    juce::String error;
    auto instance = formats.createPluginInstance(description, sampleRate, maxBlockLength, error);
    if (instance == nullptr)
    {
        fail("the plug-in did not load: " + error);
        return nullptr;
    }
    instance->enableAllBuses();
    instance->setRateAndBufferSizeDetails(sampleRate, maxBlockLength);
    instance->prepareToPlay(sampleRate, maxBlockLength);
    return instance;
}

/** The IComponent data of a VST3 host state: what the plug-in's wrapper saved. Empty when
    there is none. */
juce::MemoryBlock componentData(const juce::MemoryBlock& hostState)
{
    const auto head = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize()));
    const auto* component = head != nullptr ? head->getChildByName("IComponent") : nullptr;
    juce::MemoryBlock data;
    if (component == nullptr || ! data.fromBase64Encoding(component->getAllSubText()))
        return {};
    return data;
}

/** The plug-in's own state block inside a VST3 host state: the IComponent data, from its
    "VC2!" frame on. Empty when there is none. */
juce::MemoryBlock pluginBlock(const juce::MemoryBlock& hostState)
{
    const auto data = componentData(hostState);
    const auto* bytes = static_cast<const char*>(data.getData());
    for (size_t i = 0; i + 4 <= data.getSize(); ++i)
        if (std::memcmp(bytes + i, "VC2!", 4) == 0)
            return juce::MemoryBlock(bytes + i, data.getSize() - i);
    return {};
}

/** A host state whose IComponent data is `block`. */
juce::MemoryBlock hostStateOf(const juce::MemoryBlock& block)
{
    juce::XmlElement head("VST3PluginState");
    head.createNewChildElement("IComponent")->addTextElement(block.toBase64Encoding());
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary(head, state);
    return state;
}

/** The saved value of parameter `id` in the plug-in's state XML; NaN when it is not there. */
double savedParameter(const juce::XmlElement& xml, const juce::String& id)
{
    for (const auto* child : xml.getChildWithTagNameIterator("PARAM"))
        if (child->getStringAttribute("id") == id)
            return child->getDoubleAttribute("value");
    return std::nan("");
}

/** Whether the instance's saved state, taken now, carries `reverb` as its reverb setting. */
bool savesReverb(juce::AudioPluginInstance& instance, double reverb)
{
    juce::MemoryBlock again;
    instance.getStateInformation(again);
    const auto saved = pluginBlock(again);
    const auto savedXml = juce::AudioProcessor::getXmlFromBinary(saved.getData(), static_cast<int>(saved.getSize()));
    return savedXml != nullptr && !(std::abs(savedParameter(*savedXml, "reverb") - reverb) > 1.0e-6);
}

/** The host restores and saves the state on its thread while the plug-in's own message thread
    runs its timer, which hands finished loads to the engines. Every restore names files that
    exist but do not read as sounds, so restores start loads while earlier ones end. The number
    of restores is fixed, and what is checked does not depend on how the threads interleave:
    the plug-in survives (and is destroyed while its timer runs), and each save right after a
    restore carries the restored parameters. */
void raceRestores(juce::AudioPluginInstance& instance, const juce::MemoryBlock& hostState)
{
    const auto block = pluginBlock(hostState);
    const auto base = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    if (base == nullptr)
    {
        fail("no plug-in state inside the host's state");
        return;
    }
    const juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    folder.createDirectory();
    juce::Array<juce::File> files;
    for (const char* name : { "A.npno", "B.npno", "A.nsmp4", "B.nsmp4" })
    {
        files.add(folder.getChildFile(name));
        files.getLast().replaceWithText("not a sound");
    }

    constexpr int kRestores = 400;
    int wrongSaves = 0;
    for (int i = 0; i < kRestores; ++i)
    {
        const double reverb = (i % 10) / 10.0;
        juce::XmlElement xml(*base);
        xml.setAttribute("piano", files[i % 2].getFullPathName());
        xml.setAttribute("sample", files[2 + (i / 2) % 2].getFullPathName());
        xml.setAttribute("synthSample", files[2 + (i + 1) % 2].getFullPathName());
        for (auto* child : xml.getChildWithTagNameIterator("PARAM"))
            if (child->getStringAttribute("id") == "reverb")
                child->setAttribute("value", reverb);
        juce::MemoryBlock restored;
        juce::AudioProcessor::copyXmlToBinary(xml, restored);
        const auto state = hostStateOf(restored);
        instance.setStateInformation(state.getData(), static_cast<int>(state.getSize()));

        if (! savesReverb(instance, reverb))
            ++wrongSaves;
    }
    std::printf("restore race: %d restores on the host's thread\n", kRestores);
    if (wrongSaves > 0)
        fail(juce::String(wrongSaves) + " saves right after a restore lost its parameters");
    folder.deleteRecursively();
}

/** A saved state damaged where the framework's VST3 wrapper keeps its own data: after the
    plug-in's block the wrapper appends eight zero bytes, its private data, that data's size in
    eight little-endian bytes and the mark "JUCEPrivateData". Each damaged copy claims a size
    the state cannot hold; restoring it must neither crash nor lose the plug-in's own block,
    which here carries a reverb setting of its own, and the instance must still play. */
void checkDamagedStates(juce::AudioPluginInstance& instance, const juce::MemoryBlock& hostState,
                        const std::vector<NoteEvent>& notes, int frames, int heldFrom, int heldTo)
{
    static constexpr char mark[] = "JUCEPrivateData";
    constexpr size_t markBytes = sizeof(mark) - 1;
    const auto data = componentData(hostState);
    const auto* bytes = static_cast<const char*>(data.getData());
    const size_t size = data.getSize();
    if (size < markBytes + 16 || std::memcmp(bytes + size - markBytes, mark, markBytes) != 0)
    {
        fail("the saved state ends without the wrapper's private data");
        return;
    }
    juce::uint64 privateBytes = 0;
    std::memcpy(&privateBytes, bytes + size - markBytes - 8, 8);
    privateBytes = juce::ByteOrder::swapIfBigEndian(privateBytes);
    const auto block = pluginBlock(hostState);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    if (privateBytes > size - markBytes - 16 || xml == nullptr)
    {
        fail("the saved state's private data does not fit it");
        return;
    }
    const size_t tailStart = size - markBytes - 16 - static_cast<size_t>(privateBytes);
    const size_t blockStart = size - block.getSize();

    constexpr double reverb = 0.37;
    for (auto* child : xml->getChildWithTagNameIterator("PARAM"))
        if (child->getStringAttribute("id") == "reverb")
            child->setAttribute("value", reverb);
    juce::MemoryBlock changed;
    juce::AudioProcessor::copyXmlToBinary(*xml, changed);

    const std::vector<juce::uint64> claims { 2147483647u, size, size - markBytes - 15, 0x8000000000000000u,
                                             ~juce::uint64 { 0 } };
    int lost = 0;
    for (const auto claim : claims)
    {
        juce::MemoryBlock damaged(bytes, blockStart);
        damaged.append(changed.getData(), changed.getSize());
        damaged.append(bytes + tailStart, size - tailStart);
        const auto field = juce::ByteOrder::swapIfBigEndian(claim);
        std::memcpy(static_cast<char*>(damaged.getData()) + damaged.getSize() - markBytes - 8, &field, 8);

        // First the undamaged state, so that the reverb can only come from the damaged one.
        instance.setStateInformation(hostState.getData(), static_cast<int>(hostState.getSize()));
        const auto state = [&] {
            juce::XmlElement head("VST3PluginState");
            head.createNewChildElement("IComponent")->addTextElement(damaged.toBase64Encoding());
            juce::MemoryBlock out;
            juce::AudioProcessor::copyXmlToBinary(head, out);
            return out;
        }();
        instance.setStateInformation(state.getData(), static_cast<int>(state.getSize()));

        if (! savesReverb(instance, reverb))
            ++lost;
    }
    std::printf("damaged states: %d restored\n", static_cast<int>(claims.size()));
    if (lost > 0)
        fail(juce::String(lost) + " damaged states lost the plug-in's own settings");
    checkAudio(render(instance, notes, frames), heldFrom, heldTo, "after damaged states");
}

/** Runs the host's message loop, which also serves the plug-in's file descriptors through the
    run loop the host hands its editors, until `done` holds; `timeoutMs` only bounds a failure.
    Returns whether `done` held. */
template <typename Predicate>
bool pumpUntil(Predicate done, int timeoutMs = 10000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    }
    return true;
}

/** Runs the host's message loop for `ms` milliseconds. */
void pumpFor(int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(ms);
    pumpUntil([end] { return juce::Time::getMillisecondCounter() >= end; }, ms + 1000);
}

/** The screen as a PNG named `name` in `folder` (nothing when the folder is empty). */
void screenshot(XScreen& screen, const juce::File& folder, const juce::String& name)
{
    if (folder == juce::File())
        return;
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    if (display == nullptr)
        return;
    const auto picture = screen.capture(display->totalArea.getWidth(), display->totalArea.getHeight());
    juce::Image image(juce::Image::RGB, std::max(1, picture.width), std::max(1, picture.height), true);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            image.setPixelAt(x, y, juce::Colour(picture.argb[static_cast<size_t>(y * picture.width + x)]));
    folder.createDirectory();
    const auto file = folder.getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out))
        std::printf("screenshot: %s\n", file.getFullPathName().toRawUTF8());
}

/** One instance with its editor in a window on the screen. */
struct ShownInstance
{
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    /** Closes the editor, then deletes the instance, as a host removes a plug-in. */
    void remove()
    {
        editor.reset();
        instance.reset();
    }
};

/** Instances with their editors open in windows of their own, as a host shows them. JUCE's
    hosting hands every view the same run loop, one object polled by the host's message loop,
    as Ardour does. Removing one instance must leave the other editors as they were: each keeps
    answering clicks, and a menu it has open stays open (and closes when clicked beside, as any
    menu does); the removed editor's own menu goes with it. Every click goes through the X
    server to whatever window is under the pointer; an editor that answers a click on its organ
    tab's pilot light changes `organOn`, which the host sees. The second editor stays at the top
    left; the first, and later a third, open over its lower right part. */
void checkEditorsOutliveOtherInstances(juce::AudioPluginFormatManager& formats,
                                       const juce::PluginDescription& description, const juce::File& screenshots)
{
    XScreen screen;
    if (!screen.isOpen())
    {
        fail("no X display to show the editors on (run the host under xvfb-run)");
        return;
    }

    // The editors open at 1100 x 760; the points clicked, in the editor's own pixels.
    constexpr int editorWidth = 1100, editorHeight = 760;
    const juce::Point<int> organPilot { 333, 26 }, libraryButton { 927, 26 }, footer { 550, 750 };
    // A point of the other editors' library button that the second editor does not cover.
    const juce::Point<int> visibleLibraryButton { 960, 26 };

    const auto show = [&](juce::Point<int> at) {
        ShownInstance shown;
        shown.instance = load(formats, description);
        if (shown.instance == nullptr)
            return shown;
        shown.editor.reset(shown.instance->createEditorIfNeeded());
        if (shown.editor == nullptr)
        {
            fail("the plug-in opened no editor");
            return shown;
        }
        shown.editor->setTopLeftPosition(at);
        shown.editor->addToDesktop(0);
        shown.editor->setVisible(true);
        return shown;
    };
    const auto clickOn = [&](const ShownInstance& shown, juce::Point<int> p) {
        const auto at = shown.editor->getScreenPosition() + p;
        screen.click(at.x, at.y);
    };
    // The plug-in's window is embedded two levels below the host's top-level window.
    const auto isShown = [&](const ShownInstance& shown, juce::Point<int> p) {
        const auto at = shown.editor->getScreenPosition() + p;
        return pumpUntil([&] {
            return shown.editor->getWidth() == editorWidth && shown.editor->getHeight() == editorHeight
                && screen.depthAt(at.x, at.y) >= 3;
        });
    };
    const auto windowsBecome = [&](int count) {
        return pumpUntil([&] { return screen.mappedTopLevelWindows() == count; });
    };

    auto second = show({ 0, 0 });
    auto first = show({ 180, 264 });
    if (first.editor == nullptr || second.editor == nullptr)
        return;
    if (!isShown(second, organPilot) || !isShown(first, visibleLibraryButton))
    {
        fail("the editors did not appear at " + juce::String(editorWidth) + " x " + juce::String(editorHeight));
        return;
    }
    auto* organOn = findParameter(*second.instance, "organOn");
    if (organOn == nullptr)
    {
        fail("no parameter organOn");
        return;
    }
    pumpFor(300); // the editors paint
    const float organAtStart = organOn->getValue();
    float organNow = organAtStart;
    const auto pilotAnswers = [&] {
        clickOn(second, organPilot);
        const bool answered = pumpUntil([&] { return organOn->getValue() != organNow; });
        organNow = organOn->getValue();
        return answered;
    };
    if (!pilotAnswers())
    {
        fail("the second editor did not answer a click while both instances were there");
        return;
    }

    // The first instance goes while its own menu is open: the menu goes with it.
    const int twoEditors = screen.mappedTopLevelWindows();
    clickOn(first, visibleLibraryButton);
    if (!windowsBecome(twoEditors + 1))
        fail("the first editor's library menu did not open");
    pumpFor(300);
    screenshot(screen, screenshots, "vst3-first-editor-menu");
    first.remove();
    if (!windowsBecome(twoEditors - 1))
        fail("the removed instance left a window on the screen");
    std::printf("editors: the first instance is removed\n");
    if (!pilotAnswers())
        fail("the second editor did not answer a click after the first instance was removed");

    // A third instance comes and goes while the second editor has its menu open.
    auto third = show({ 180, 264 });
    if (third.editor == nullptr || !isShown(third, visibleLibraryButton))
    {
        fail("a third instance's editor did not appear");
        return;
    }
    pumpFor(300);
    clickOn(second, libraryButton);
    if (!windowsBecome(twoEditors + 1))
        fail("the second editor's library menu did not open");
    pumpFor(300);
    screenshot(screen, screenshots, "vst3-second-editor-menu-over-third-editor");
    third.remove();
    pumpUntil([&] { return screen.mappedTopLevelWindows() < twoEditors + 1; });
    pumpFor(300);
    std::printf("editors: the third instance is removed\n");
    if (screen.mappedTopLevelWindows() != twoEditors)
        fail("removing the third instance closed the second editor's menu");
    clickOn(second, footer);
    if (!windowsBecome(twoEditors - 1))
        fail("the second editor's menu stayed open after a click beside it, once the third instance was removed");
    if (!pilotAnswers())
        fail("the second editor did not answer a click after the third instance was removed");
    pumpFor(300);
    screenshot(screen, screenshots, "vst3-editor-after-other-instances-removed");
    std::printf("editors: three clicks on the second editor's pilot light turned organOn from %.0f to %.0f\n",
                static_cast<double>(organAtStart), static_cast<double>(organNow));

    second.remove();
    pumpFor(100);
}

int run(const juce::File& bundle, const std::vector<Setting>& settings, double seconds, bool editors,
        const juce::File& screenshots)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::AudioPluginFormat* vst3 = nullptr;
    for (auto* f : formats.getFormats())
        if (f->getName() == "VST3")
            vst3 = f;
    if (vst3 == nullptr)
    {
        fail("this JUCE build hosts no VST3");
        return 1;
    }

    juce::OwnedArray<juce::PluginDescription> types;
    vst3->findAllTypesForFile(types, bundle.getFullPathName());
    if (types.size() != 1)
    {
        fail("expected one plug-in in " + bundle.getFullPathName() + ", found " + juce::String(types.size()));
        return 1;
    }
    const auto& description = *types[0];
    std::printf("found %s by %s, %s, %d outputs\n", description.name.toRawUTF8(),
                description.manufacturerName.toRawUTF8(), description.isInstrument ? "instrument" : "effect",
                description.numOutputChannels);
    if (! description.isInstrument)
        fail("the plug-in does not present itself as an instrument");

    if (editors)
    {
        checkEditorsOutliveOtherInstances(formats, description, screenshots);
        return failures == 0 ? 0 : 1;
    }

    const int frames = static_cast<int>(seconds * sampleRate);
    const int releaseFrame = frames * 3 / 4;
    const auto notes = chord(releaseFrame);
    // Measured from the last note-on (plus a short attack) to the release.
    const int heldFrom = notes[2].frame + static_cast<int>(0.05 * sampleRate);

    juce::MemoryBlock saved;
    std::vector<float> savedValues;
    {
        auto first = load(formats, description);
        if (first == nullptr)
            return 1;
        std::printf("%d parameters\n", first->getParameters().size());
        checkProgramList(*first);
        for (const auto& s : settings)
        {
            auto* parameter = findParameter(*first, s.parameterId);
            if (parameter == nullptr)
            {
                fail("no parameter with ID " + s.parameterId);
                continue;
            }
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost(s.normalisedValue);
            parameter->endChangeGesture();
        }
        checkAudio(render(*first, notes, frames), heldFrom, releaseFrame, "first instance");
        first->releaseResources();

        first->getStateInformation(saved);
        for (auto* p : first->getParameters())
            savedValues.push_back(p->getValue());
        for (const auto& s : settings)
            if (auto* parameter = findParameter(*first, s.parameterId))
                if (std::abs(parameter->getValue() - s.normalisedValue) > 1.0e-4f)
                    fail("parameter " + s.parameterId + " did not take its value");
    }
    std::printf("state: %d bytes\n", static_cast<int>(saved.getSize()));
    if (saved.isEmpty())
        fail("the plug-in saved an empty state");

    {
        auto second = load(formats, description);
        if (second == nullptr)
            return 1;
        second->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
        juce::MemoryBlock again;
        second->getStateInformation(again);
        if (again != saved)
            fail("a fresh instance given the state saves a different one");

        const auto& parameters = second->getParameters();
        if (static_cast<size_t>(parameters.size()) != savedValues.size())
            fail("a fresh instance has a different number of parameters");
        else
            for (int i = 0; i < parameters.size(); ++i)
                if (std::abs(parameters[i]->getValue() - savedValues[static_cast<size_t>(i)]) > 1.0e-5f)
                    fail("parameter \"" + parameters[i]->getName(64) + "\" is "
                         + juce::String(parameters[i]->getValue()) + " after the state, was "
                         + juce::String(savedValues[static_cast<size_t>(i)]));

        checkAudio(render(*second, notes, frames), heldFrom, releaseFrame, "restored instance");
        checkDamagedStates(*second, saved, notes, frames, heldFrom, releaseFrame);
        second->releaseResources();
    }

    {
        auto racing = load(formats, description);
        if (racing == nullptr)
            return 1;
        raceRestores(*racing, saved);
    }
    return failures == 0 ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    const sv::test::HostHome home;
    if (!home.made())
        return 1;
    if (argc < 2)
    {
        std::fprintf(stderr,
                     "usage: %s BUNDLE.vst3 [--set PARAMETER_ID=NORMALISED_VALUE]... [--seconds S]\n"
                     "       %s BUNDLE.vst3 --editors [--screenshots FOLDER]\n"
                     "       %s BUNDLE.vst3 --run-loops\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    std::vector<Setting> settings;
    double seconds = 1.0;
    bool editors = false;
    bool runLoops = false;
    juce::File screenshots;
    for (int i = 2; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        if (arg == "--set" && i + 1 < argc)
        {
            const juce::String setting(argv[++i]);
            if (! setting.containsChar('='))
            {
                std::fprintf(stderr, "--set wants PARAMETER_ID=VALUE, got %s\n", setting.toRawUTF8());
                return 2;
            }
            settings.push_back({ setting.upToLastOccurrenceOf("=", false, false),
                                 setting.fromLastOccurrenceOf("=", false, false).getFloatValue() });
        }
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = juce::String(argv[++i]).getDoubleValue();
        else if (arg == "--editors")
            editors = true;
        else if (arg == "--run-loops")
            runLoops = true;
        else if (arg == "--screenshots" && i + 1 < argc)
            screenshots = juce::File::getCurrentWorkingDirectory().getChildFile(argv[++i]);
        else
        {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    if (runLoops)
    {
        // The plug-in's own message loop only: the host's framework stays out of it.
        const auto organOnId = static_cast<std::uint32_t>(vst3ParameterId("organOn").getLargeIntValue());
        const int viewFailures = checkViewsWithRunLoopsOfTheirOwn(bundle.getFullPathName().toStdString(), organOnId);
        std::printf("%s\n", viewFailures == 0 ? "vst3 host: all checks passed" : "vst3 host: checks failed");
        return viewFailures == 0 ? 0 : 1;
    }

    int result = 1;
    {
        // The message manager lives on this thread: VST3 wants state calls made there.
        juce::ScopedJuceInitialiser_GUI juce;
        if (const auto chosen = juce::SystemStats::getEnvironmentVariable("SV_SCREENSHOT_DIR", {}); chosen.isNotEmpty())
            screenshots = juce::File::getCurrentWorkingDirectory().getChildFile(chosen);
        result = run(bundle, settings, seconds, editors, screenshots);
    }
    std::printf("%s\n", result == 0 ? "vst3 host: all checks passed" : "vst3 host: checks failed");
    return result;
}
