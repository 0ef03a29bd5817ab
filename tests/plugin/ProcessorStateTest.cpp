// The saved state: the block a fresh processor writes, a round trip between two instances,
// blocks that must change nothing, values and paths that are dropped, and a piano that moved.
// Loads are driven headlessly: the test waits for the loading flags to drop and plays the
// timer's part by calling timerCallback.

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "tests/fixtures/NpnoWriter.h"
#include "tests/fixtures/NsmpWriter.h"
#include "tests/fixtures/YsfcWriter.h"
#include "tests/plugin/ProcessorProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace sv::test;

namespace juce
{
// Declared here so the ticker test can run queued messages one at a time on the current thread.
// With true it returns false instead of waiting when nothing is queued, and the caller then sleeps
// briefly and tries again.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages); // the framework's own (Linux)
}

namespace
{
constexpr juce::uint32 kMagic = 0x21324356; // "VC2!"

// The root's attributes in the order a fresh save writes them. The first test checks them by
// index: 6 and 7 are the two synth layer fields, and 9 is fmIndex.
const char* const kAttributes[] = { "piano",       "organPreset", "pianoPreset",   "sample", "synthPreset",
                                    "synthSample", "synthLayer",  "synthLayersOn", "fmFile", "fmIndex" };

// Returns a new block holding the processor's current saved state, so a test can compare or
// reframe it.
juce::MemoryBlock saveOf(OrvelProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

/** The XML text of a block as getStateInformation frames it. */
std::string textOf(const juce::MemoryBlock& block)
{
    // A frame has 8 header bytes (magic and length) and a trailing zero, so anything shorter than
    // 9 bytes holds no text.
    if (block.getSize() < 9)
        return {};
    // Skips the 8-byte header and drops the final zero byte. For example, a 20-byte block gives
    // the 11 characters from offset 8 to 18.
    return std::string(static_cast<const char*>(block.getData()) + 8, block.getSize() - 9);
}

/** `text` framed as getStateInformation frames it. */
juce::MemoryBlock frameOf(const std::string& text)
{
    // Builds the same layout the first test checks: magic, text length, text, then one zero byte.
    // The length is written from text.size(), so a caller can frame any string, including one that
    // is not XML.
    juce::MemoryBlock block;
    {
        // false starts writing at the block's beginning instead of appending. The inner scope ends
        // the stream before the block is returned, so the block holds exactly what was written.
        juce::MemoryOutputStream out(block, false);
        out.writeInt(static_cast<int>(kMagic));
        out.writeInt(static_cast<int>(text.size()));
        out.write(text.data(), text.size());
        out.writeByte(0);
    }
    return block;
}

void restore(OrvelProcessor& processor, const juce::MemoryBlock& block)
{
    // Passes the block's own size, so the restore sees exactly the framed bytes.
    processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

/** Replaces the first `from` in `text` by `to`. */
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Only the first match is replaced. A missing `from` records a failure in the running test and
    // returns the text unchanged, so later expectations still run.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

/** The saved text with the attribute `name` set to `value` (already escaped). */
std::string withAttribute(const std::string& text, const std::string& name, const std::string& value)
{
    // The leading space keeps a name from matching the tail of a longer one, as "synthLayer"
    // inside "synthLayersOn" would. The quote after '=' keeps "synthLayer" from matching
    // "synthLayersOn=".
    const auto start = text.find(" " + name + "=\"");
    EXPECT_NE(start, std::string::npos) << name;
    if (start == std::string::npos)
        return text;
    // The value starts after the space, the name, '=' and the opening quote, that is name.size() +
    // 3 characters past start. For "piano" it starts 8 characters in.
    const auto valueStart = start + name.size() + 3;
    const auto valueEnd = text.find('"', valueStart);
    // Keeps everything up to the opening quote and everything from the closing quote on, so only
    // the characters between the quotes change.
    return text.substr(0, valueStart) + value + text.substr(valueEnd);
}

/** The saved text with the PARAM of `id` given the value text `value`. */
std::string withParameter(const std::string& text, const std::string& id, const std::string& value)
{
    // Depends on the save writing id before value, with exactly one space between them, inside
    // each PARAM element.
    const auto start = text.find("<PARAM id=\"" + id + "\" value=\"");
    EXPECT_NE(start, std::string::npos) << id;
    if (start == std::string::npos)
        return text;
    // `<PARAM id="` is 11 characters and `" value="` is 9. The value therefore begins id.size() +
    // 20 characters after start.
    const auto valueStart = start + id.size() + 20;
    const auto valueEnd = text.find('"', valueStart);
    return text.substr(0, valueStart) + value + text.substr(valueEnd);
}

float valueOf(OrvelProcessor& processor, const juce::String& id)
{
    // The raw parameter value is in the parameter's own units, such as decibels or semitones, not
    // the 0 to 1 host value.
    return processor.apvts.getRawParameterValue(id)->load();
}

void setValue(OrvelProcessor& processor, const juce::String& id, float value)
{
    auto* parameter = processor.apvts.getParameter(id);
    // setValueNotifyingHost takes a normalised value, so the real value is first mapped into 0 to
    // 1 through the parameter's range.
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

juce::String statusOf(OrvelProcessor& processor)
{
    // Copies the status under statusLock, the lock the processor's own code is expected to hold
    // when it writes these fields, so the copy is not read mid-write.
    const juce::ScopedLock lock(processor.statusLock);
    return processor.statusText;
}

juce::String pianoPathOf(OrvelProcessor& processor)
{
    // Read under the same lock as the status, for the same reason.
    const juce::ScopedLock lock(processor.statusLock);
    return processor.pianoPath;
}

template <typename Predicate>
bool waitUntil(Predicate done, double seconds = 60.0)
{
    // The deadline is fixed once at the start. The predicate is polled every millisecond until it
    // holds, returning true, or until the deadline passes, returning false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool anyLoading(OrvelProcessor& processor)
{
    // True while any of the three background loads still runs. The FM library is not among them,
    // so openFm is not waited for here.
    return processor.pianoLoading || processor.sampleLoading || processor.synthSampleLoading;
}

/** Lets every running load end and hands the results over, as the timer does. */
bool settle(OrvelProcessor& processor)
{
    // Calls the timer three times whether or not the wait succeeded. It returns only whether the
    // loads ended, and callers assert that.
    const bool ended = waitUntil([&] { return !anyLoading(processor); });
    for (int i = 0; i < 3; ++i)
        processor.timerCallback();
    return ended;
}

/** Waits until the library has completed more than `before` scans and none runs. */
bool waitForScan(const PianoLibrary& library, int before)
{
    // Both conditions are needed. The count can rise before the scan thread has fully stopped, and
    // a stopped thread alone does not prove that a new scan finished.
    return waitUntil([&] { return library.completedScans() > before && !library.isThreadRunning(); });
}

/** A Nord piano preset whose layer A plays "Baby Upright XL". */
std::vector<unsigned char> pianoPresetBytes()
{
    // Seventy zero bytes with a fixed header and the listed bytes set. Every byte not set stays
    // zero.
    std::vector<unsigned char> bytes(70, 0);
    const char magic[] = "CBIN\0\0\0\0ns4n";
    // The literal holds embedded zero bytes, so exactly 12 bytes are copied by count; a string
    // copy would stop at the first zero.
    std::copy(magic, magic + 12, bytes.begin());
    bytes[49] = 0x20 | 0x03;
    bytes[50] = 0xF8;
    bytes[62] = 0x0F;
    bytes[63] = 0x10;
    bytes[65] = 0x10;
    bytes[66] = 0x58;
    bytes[67] = 0x35;
    bytes[68] = 0xB0 | 0x08 | 0x04 | 0x01;
    return bytes;
}

/** A Yamaha library of two FM performances, "Uno" and "Dos", both playable. */
YsfcWriter twoPerformances()
{
    // Each performance holds one FM part copied from testFmPerformance's first part. Both the
    // performance and the part are renamed, so index 0 is "Uno" and index 1 is "Dos".
    YsfcWriter library;
    for (const char* name : { "Uno", "Dos" })
    {
        YsfcPerformance performance;
        performance.name = name;
        auto part = testFmPerformance().fmParts.front();
        part.name = name;
        performance.parts.push_back(YsfcPart::fmPart(part));
        library.performances.push_back(performance);
    }
    return library;
}

class ProcessorStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test gets its own folder under the home directory, named after the test.
        // getNonexistentSibling picks a fresh name if an earlier run left that folder behind.
        folder = juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                     .getChildFile("state")
                     .getChildFile(::testing::UnitTest::GetInstance()->current_test_info()->name())
                     .getNonexistentSibling();
        // Asserting here stops the test before any file helper writes into a folder that does not
        // exist.
        ASSERT_TRUE(folder.createDirectory());
    }

    juce::File piano(const juce::String& relative)
    {
        // Creates the parent folders first, so a relative path such as "Pianos/Grand.npno" can be
        // written into the fresh test folder.
        const auto file = folder.getChildFile(relative);
        file.getParentDirectory().createDirectory();
        // Writes a default piano from makeNpnoPiano with no arguments. A failed write is recorded,
        // but the file handle is still returned.
        EXPECT_TRUE(writeNpnoFile(file.getFullPathName().toStdString(), makeNpnoPiano({})));
        return file;
    }

    juce::File sample(const juce::String& relative)
    {
        const auto file = folder.getChildFile(relative);
        file.getParentDirectory().createDirectory();
        // Every sample written this way holds the same sine sound, so two files differ only by
        // name and place.
        EXPECT_TRUE(writeNsmp(file.getFullPathName().toStdString(), sineNsmp("Prueba")));
        return file;
    }

    juce::File bytesFile(const juce::String& relative, const std::vector<unsigned char>& bytes)
    {
        const auto file = folder.getChildFile(relative);
        file.getParentDirectory().createDirectory();
        // Writes the raw bytes as given. Tests use this for presets and for files that are
        // deliberately not valid pianos or samples.
        EXPECT_TRUE(file.replaceWithData(bytes.data(), bytes.size()));
        return file;
    }

    // Keeps the framework's message system alive for the whole test, since the processors rely on
    // it for their timer and messages.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    juce::File folder;
};
} // namespace

TEST_F(ProcessorStateTest, AFreshProcessorSavesEmptyChoicesAndEveryParameter)
{
    OrvelProcessor processor;
    const auto block = saveOf(processor);
    // At least one character of text beyond the 8-byte header and the trailing zero.
    ASSERT_GT(block.getSize(), 9u);
    const auto* bytes = static_cast<const char*>(block.getData());
    // The header is little-endian: the magic comes first, then the text length. The length
    // excludes the header's 8 bytes and the final zero, hence size minus 9.
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes), kMagic);
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const auto text = textOf(block);
    // The declaration and the root sit on one line separated by a single space, and piano is the
    // root's first attribute with an empty value.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <SonvarexOrvel piano=\"\" ", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);

    const auto xml = juce::parseXML(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("SonvarexOrvel"));
    // A fresh processor writes exactly these ten attributes. The two synth layer fields start at
    // "0", fmIndex at "-1", and every path or name is empty.
    ASSERT_EQ(xml->getNumAttributes(), 10);
    for (int i = 0; i < 10; ++i)
    {
        SCOPED_TRACE(kAttributes[i]);
        EXPECT_EQ(xml->getAttributeName(i), kAttributes[i]);
        const auto value = xml->getAttributeValue(i);
        if (i == 6 || i == 7)
            EXPECT_EQ(value, "0");
        else if (i == 9)
            EXPECT_EQ(value, "-1");
        else
            EXPECT_TRUE(value.isEmpty());
    }

    // One PARAM child per processor parameter, each carrying an id and a value.
    EXPECT_EQ(xml->getNumChildElements(), processor.getParameters().size());
    juce::StringArray ids;
    for (const auto* child : xml->getChildIterator())
    {
        EXPECT_TRUE(child->hasTagName("PARAM"));
        EXPECT_TRUE(child->hasAttribute("value"));
        ids.add(child->getStringAttribute("id"));
    }
    for (auto* parameter : processor.getParameters())
        EXPECT_TRUE(ids.contains(dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter)->paramID));
}

TEST_F(ProcessorStateTest, ASecondInstanceComesBackWithTheSameParametersAndFiles)
{
    const auto pianoFile = piano("Pianos/Grand.npno");
    const auto sampleFile = sample("Samples/Cuerdas.nsmp4");
    const auto synthSampleFile = sample("Samples/Coro.nsmp4");
    const auto pianoPreset = bytesFile("Presets/Balada.ns4n", pianoPresetBytes());
    const auto organPreset = bytesFile("Presets/Jazz.ns4o", { 1, 2, 3 });
    const auto synthPreset = bytesFile("Presets/Pad.ns4y", { 1, 2, 3 });
    const auto yamaha = folder.getChildFile("Yamaha/Biblioteca.X8L");
    yamaha.getParentDirectory().createDirectory();
    ASSERT_TRUE(twoPerformances().write(yamaha.getFullPathName().toStdString()));

    OrvelProcessor first;
    // Parameters of several kinds get non-default values: a level, a choice, a fraction and a
    // signed step. A restore that kept any default would then show.
    setValue(first, id::pianoVolume, -6.0f);
    setValue(first, id::organModel, 2.0f);
    setValue(first, id::reverb, 0.37f);
    setValue(first, id::transpose, -3.0f);
    first.loadPiano(pianoFile);
    first.loadSample(sampleFile);
    first.loadSynthSample(synthSampleFile);
    // Index 1 selects the "Dos" performance of the library written above.
    ASSERT_TRUE(first.openFm(yamaha, 1));
    ASSERT_TRUE(settle(first));
    first.describePianoPreset(pianoPreset); // after the piano: its load clears the preset texts
    // These fields are set directly instead of through a load, so they are saved exactly as given.
    first.organPresetPath = organPreset.getFullPathName();
    first.organPresetName = organPreset.getFileNameWithoutExtension();
    first.synthPresetFile = synthPreset;
    first.synthLayer = 1;
    first.synthLayersOn = 3;
    setValue(first, id::samplesOn, 0.0f); // a sample is set while its layer is off
    const auto block = saveOf(first);

    OrvelProcessor second;
    // Restoring into a separate instance shows that everything needed comes from the block, not
    // from state shared with the first instance.
    restore(second, block);
    // The parameters and the recorded choices come back at once; the sounds follow.
    for (auto* parameter : first.getParameters())
    {
        const auto& id = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter)->paramID;
        SCOPED_TRACE(id);
        // Compares the raw values, so a rounding in the save or the restore would show up as a
        // difference.
        EXPECT_EQ(valueOf(second, id), valueOf(first, id));
    }
    EXPECT_EQ(second.synthLayer, 1);
    EXPECT_EQ(second.synthLayersOn, 3);
    EXPECT_EQ(second.synthPresetFile, synthPreset);
    EXPECT_EQ(second.organPresetPath, organPreset.getFullPathName());
    EXPECT_EQ(second.organPresetName, "Jazz");
    EXPECT_EQ(second.pianoPresetPath, pianoPreset.getFullPathName());
    // The FM choice is back before settle, since it is checked before any load is allowed to
    // finish.
    EXPECT_EQ(second.fmChoice().index, 1);
    EXPECT_EQ(second.fmChoice().file, yamaha.getFullPathName());

    // Only now are the three background loads allowed to finish and their results handed over.
    ASSERT_TRUE(settle(second));
    EXPECT_NE(second.currentPiano(), nullptr);
    EXPECT_NE(second.currentSample(), nullptr);
    EXPECT_NE(second.currentSynthSample(), nullptr);
    EXPECT_EQ(valueOf(second, id::samplesOn), 0.0f) << "the saved switch wins over the sample load";
    EXPECT_TRUE(statusOf(second).isEmpty()) << statusOf(second);
    // Saving the second instance reproduces the first instance's text exactly, so nothing was lost
    // or reordered by the round trip.
    EXPECT_EQ(textOf(saveOf(second)), textOf(block));
}

TEST_F(ProcessorStateTest, BlocksThatCannotBeUsedChangeNothing)
{
    // A good state, different from the target's own in every way a restore could show.
    OrvelProcessor source;
    setValue(source, id::pianoVolume, -12.0f);
    setValue(source, id::organModel, 4.0f);
    // The good state differs from the target in synthLayer, in two parameters and in a piano path
    // under a folder that does not exist. A partial restore from a bad block would show in the
    // target's saved text.
    auto good = withAttribute(textOf(saveOf(source)), "synthLayer", "2");
    good = withAttribute(good, "piano", folder.getChildFile("Nowhere/Lost.npno").getFullPathName().toStdString());
    // Extra content is spliced just before the closing root tag, so it lands inside the root
    // element.
    const auto rootEnd = good.rfind("</SonvarexOrvel>");
    ASSERT_NE(rootEnd, std::string::npos);
    // Returns the good text with `extra` placed just inside the root.
    const auto insideRoot = [&](const std::string& extra) { return good.substr(0, rootEnd) + extra + good.substr(rootEnd); };

    std::string deep;
    // Forty nested levels for the depth case, and 5000 empty elements for the element-count case.
    for (int i = 0; i < 40; ++i)
        deep += "<a>";
    for (int i = 0; i < 40; ++i)
        deep += "</a>";
    std::string crowd;
    for (int i = 0; i < 5000; ++i)
        crowd += "<x/>";

    const auto goodBlock = frameOf(good);
    // Overwrites only the 4-byte length field and keeps the good text. Only the header's claim
    // changes.
    auto withLength = [&](int32_t length) {
        auto block = goodBlock;
        std::memcpy(static_cast<char*>(block.getData()) + 4, &length, 4);
        return block;
    };
    auto eightBytes = goodBlock;
    // Cut to the 8 header bytes, with no text and no trailing zero.
    eightBytes.setSize(8);
    auto otherMagic = goodBlock;
    // Changes one byte of the magic and keeps everything else good.
    static_cast<char*>(otherMagic.getData())[2] = '1';

    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        { "nothing", juce::MemoryBlock() },
        { "only the header", eightBytes },
        { "length 0", withLength(0) },
        { "negative length", withLength(-5) },
        { "length 0xfffffff0", withLength(static_cast<int32_t>(0xfffffff0u)) },
        { "other magic", otherMagic },
        { "text that is not XML", frameOf("SonvarexOrvel pianoVolume=-12") },
        { "text starting with 0", frameOf(std::string(1, '\0') + good) },
        { "cut short", frameOf(good.substr(0, good.size() / 2)) },
        { "root of another type", frameOf(replaced(replaced(good, "<SonvarexOrvel ", "<Otro "), "</SonvarexOrvel>", "</Otro>")) },
        { "nested too deep", frameOf(insideRoot(deep)) },
        { "too many elements", frameOf(insideRoot(crowd)) },
        { "too large", frameOf(replaced(good, "<SonvarexOrvel ", "<SonvarexOrvel junk=\"" + std::string(1100000, 'x') + "\" ")) },
        { "invalid UTF-8", frameOf(replaced(good, "<SonvarexOrvel ", "<SonvarexOrvel junk=\"\xC3\x28\" ")) },
        { "document type", frameOf(replaced(good, "?> ", "?><!DOCTYPE SonvarexOrvel [<!ENTITY e \"x\">]> ")) },
        { "comment", frameOf(insideRoot("<!-- nota -->")) },
        { "character data", frameOf(insideRoot("texto")) },
        { "two roots", frameOf(good + good.substr(good.find("<SonvarexOrvel"))) },
        { "tag left open", frameOf(replaced(good, "</SonvarexOrvel>", "")) },
    };

    // The target starts from its own non-default values, so any change a refused block made would
    // show in `before`.
    OrvelProcessor target;
    setValue(target, id::pianoVolume, -3.0f);
    target.synthLayer = 1;
    const auto before = textOf(saveOf(target));
    for (const auto& [name, block] : cases)
    {
        SCOPED_TRACE(name);
        target.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        // Every case must be refused, reported as refused, leave the saved text unchanged, set no
        // status and start no load.
        EXPECT_TRUE(target.refusedLastState()) << "the refusal is not reported to the wrapper";
        EXPECT_TRUE(textOf(saveOf(target)) == before) << "the state changed";
        EXPECT_TRUE(statusOf(target).isEmpty());
        EXPECT_FALSE(anyLoading(target));
    }
    // A null pointer with a non-zero size must also be refused without being read.
    target.setStateInformation(nullptr, 100);
    EXPECT_TRUE(target.refusedLastState());
    EXPECT_TRUE(textOf(saveOf(target)) == before);

    // The good block itself does change it, and is reported as taken.
    restore(target, goodBlock);
    EXPECT_FALSE(target.refusedLastState());
    EXPECT_EQ(valueOf(target, id::pianoVolume), -12.0f);
    EXPECT_EQ(target.synthLayer, 2);
}

// The LV2 wrapper stores the state as the framework's base64 text (the byte count, a '.', then
// six bits a digit) and decodes it before restoring. A state comes back byte for byte, also
// with line breaks in its digits; a text whose count does not match its digits is refused and
// the block it was decoded into is left as it was.
TEST_F(ProcessorStateTest, StateTextsDecodeOnlyWhenTheirByteCountMatches)
{
    OrvelProcessor processor;
    const auto state = saveOf(processor);
    // Sizes 0 to 4 cover a partial last group of three bytes as well as a full one, and the whole
    // state checks a realistic block.
    for (const size_t size : { size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), state.getSize() })
    {
        SCOPED_TRACE(size);
        const juce::MemoryBlock part(state.getData(), size);
        juce::MemoryBlock decoded;
        EXPECT_TRUE(decoded.fromBase64Encoding(part.toBase64Encoding()));
        EXPECT_TRUE(decoded == part);
    }
    const auto text = state.toBase64Encoding();
    juce::String wrapped;
    // Breaks the digits into 76-character lines, each followed by a newline. Decoding must still
    // give the same bytes.
    for (int i = 0; i < text.length(); i += 76)
        wrapped << text.substring(i, i + 76) << "\n";
    juce::MemoryBlock unwrapped;
    EXPECT_TRUE(unwrapped.fromBase64Encoding(wrapped));
    EXPECT_TRUE(unwrapped == state);

    // true keeps the '.' in `digits`, so each damaged text below is just a count placed before
    // ".digits".
    const auto digits = text.fromFirstOccurrenceOf(".", true, false);
    const auto size = static_cast<juce::int64>(state.getSize());
    const std::pair<const char*, juce::String> damaged[] = {
        { "negative", "-1" + digits },
        { "2^32 - 1", "4294967295" + digits },
        { "2^31", "2147483648" + digits },
        { "past 64 bits", "123456789012345678901234567890" + digits },
        { "one byte more", juce::String(size + 1) + digits },
        { "one byte less", juce::String(size - 1) + digits },
        { "digits cut", juce::String(size) + digits.dropLastCharacters(digits.length() / 2) },
        { "a sign", "+" + juce::String(size) + digits },
        { "no count", digits },
        { "no dot", juce::String(size) + digits.substring(1) },
    };
    // Every damaged text must fail, and the block it decodes into must keep these 4 bytes.
    const juce::MemoryBlock kept("kept", 4);
    for (const auto& [name, damagedText] : damaged)
    {
        SCOPED_TRACE(name);
        auto block = kept;
        EXPECT_FALSE(block.fromBase64Encoding(damagedText));
        EXPECT_TRUE(block == kept);
    }
}

TEST_F(ProcessorStateTest, UnusableValuesAndPathsAreDropped)
{
    const auto realSample = sample("Samples/Real.NSMP4"); // an extension in capitals is still its kind
    const auto notASample = bytesFile("Samples/Voz.wav", { 1, 2, 3, 4 });
    const auto folderNamedLikeASample = folder.getChildFile("Samples/Carpeta.nsmp4");
    ASSERT_TRUE(folderNamedLikeASample.createDirectory());
    const auto pipe = folder.getChildFile("Samples/Tubo.svm");
    // A named pipe in the samples folder. Opening it for reading would block until a writer
    // appeared, so the test can finish only if the restore never opens it.
    ASSERT_EQ(mkfifo(pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto organPreset = folder.getChildFile("Presets/Gone.ns4o"); // missing, but absolute

    OrvelProcessor processor;
    setValue(processor, id::pianoVolume, -3.0f);
    setValue(processor, id::reverb, 0.25f);
    // Read before the restore so the clamped values can be compared with each range's ends.
    const auto tuneRange = processor.apvts.getParameter(id::tune)->getNormalisableRange();
    const auto volumeRange = processor.apvts.getParameter(id::volume)->getNormalisableRange();

    auto text = textOf(saveOf(processor));
    // nan and inf are not finite. "-1e999" overflows to minus infinity when parsed, so all three
    // must be ignored, leaving the old values in place.
    text = withParameter(text, "pianoVolume", "nan");
    text = withParameter(text, "reverb", "inf");
    text = withParameter(text, "treble", "-1e999");
    // 1e300 and -1e30 are finite but far outside their ranges, so they are clamped to the range's
    // end and start.
    text = withParameter(text, "tune", "1e300");
    text = withParameter(text, "volume", "-1e30");
    text = withParameter(text, "organModel", "3");
    // Out of range, 7 comes back as 2 and 255 as 7. fmIndex gets a value one below the smallest
    // 32-bit int.
    text = withAttribute(text, "synthLayer", "7");
    text = withAttribute(text, "synthLayersOn", "255");
    text = withAttribute(text, "fmIndex", "-2147483649");
    // A relative path, a path starting with "~", a named pipe, a missing absolute path and a bare
    // file name each test a different way a saved path is handled.
    text = withAttribute(text, "piano", "Pianos/Relativo.npno");
    text = withAttribute(text, "pianoPreset", "~/Balada.ns4n");
    text = withAttribute(text, "sample", realSample.getFullPathName().toStdString());
    text = withAttribute(text, "synthSample", pipe.getFullPathName().toStdString());
    text = withAttribute(text, "organPreset", organPreset.getFullPathName().toStdString());
    text = withAttribute(text, "synthPreset", "Pad.ns4y");
    // Recorded before the restore because treble's default is not known here.
    const auto trebleBefore = valueOf(processor, id::treble);
    restore(processor, frameOf(text));

    EXPECT_EQ(valueOf(processor, id::pianoVolume), -3.0f) << "a value that is not a number is dropped";
    EXPECT_EQ(valueOf(processor, id::reverb), 0.25f);
    EXPECT_EQ(valueOf(processor, id::treble), trebleBefore);
    EXPECT_EQ(valueOf(processor, id::tune), tuneRange.end) << "a finite value is held to its range";
    EXPECT_EQ(valueOf(processor, id::volume), volumeRange.start);
    EXPECT_EQ(valueOf(processor, id::organModel), 3.0f);
    for (auto* parameter : processor.getParameters())
        EXPECT_TRUE(std::isfinite(parameter->getValue()));
    EXPECT_EQ(processor.synthLayer, 2);
    EXPECT_EQ(processor.synthLayersOn, 7);
    // The bare file name "Pad.ns4y" is dropped, leaving an empty File.
    EXPECT_EQ(processor.synthPresetFile, juce::File());
    EXPECT_EQ(processor.organPresetPath, organPreset.getFullPathName()) << "kept, though the file is gone";
    // The missing organ preset keeps its path, but no name is given.
    EXPECT_TRUE(processor.organPresetName.isEmpty());

    // Only the real sample loads; the pipe is never opened, the relative piano never looked for.
    EXPECT_FALSE(processor.pianoLoading);
    EXPECT_FALSE(processor.synthSampleLoading);
    // The real sample is the only load, so settle waits for it alone.
    ASSERT_TRUE(settle(processor));
    EXPECT_EQ(processor.samplePath, realSample.getFullPathName());
    EXPECT_TRUE(processor.synthSamplePath.isEmpty());
    EXPECT_TRUE(pianoPathOf(processor).isEmpty());
    EXPECT_TRUE(statusOf(processor).isEmpty()) << statusOf(processor);

    // A folder or a file of another kind at the sample's place: nothing loads.
    for (const auto& file : { folderNamedLikeASample, notASample })
    {
        SCOPED_TRACE(file.getFullPathName());
        restore(processor, frameOf(withAttribute(text, "sample", file.getFullPathName().toStdString())));
        EXPECT_FALSE(processor.sampleLoading);
        EXPECT_EQ(processor.samplePath, realSample.getFullPathName());
    }
}

TEST_F(ProcessorStateTest, TheInstalledPianoIsNotReadAgain)
{
    const auto pianoFile = piano("Pianos/Grand.npno");
    const auto preset = bytesFile("Presets/Balada.ns4n", pianoPresetBytes());
    OrvelProcessor processor;
    processor.loadPiano(pianoFile);
    ASSERT_TRUE(settle(processor));
    ASSERT_EQ(pianoPathOf(processor), pianoFile.getFullPathName());
    // The pointer lets the test see later that the same piano object stayed installed, not a
    // reloaded copy.
    const auto* installed = processor.currentPiano();

    // The same name in capitals, in the same folder as the installed piano.
    const auto otherCase = pianoFile.getParentDirectory().getChildFile("GRAND.NPNO");
    auto text = withAttribute(textOf(saveOf(processor)), "piano", otherCase.getFullPathName().toStdString());
    text = withAttribute(text, "pianoPreset", preset.getFullPathName().toStdString());
    // Runs first with no file under the capitalised name, then with a copy there. Neither run may
    // read a piano again or change the installed piano's path.
    for (const bool otherCaseExists : { false, true })
    {
        SCOPED_TRACE(otherCaseExists ? "a file under the other name too" : "no file under the other name");
        if (otherCaseExists)
        {
            ASSERT_TRUE(pianoFile.copyFileTo(otherCase));
        }
        restore(processor, frameOf(text));
        EXPECT_FALSE(processor.pianoLoading);
        ASSERT_TRUE(settle(processor));
        EXPECT_EQ(processor.currentPiano(), installed);
        EXPECT_EQ(pianoPathOf(processor), pianoFile.getFullPathName());
        EXPECT_TRUE(statusOf(processor).isEmpty()) << statusOf(processor);
    }
    // The preset is described here because both the piano and the preset file exist.
    EXPECT_EQ(processor.pianoPresetPath, preset.getFullPathName()) << "the preset is described when both files exist";
}

TEST_F(ProcessorStateTest, AnEmptyPianoLoadsNothingAndSaysNothing)
{
    const auto preset = bytesFile("Presets/Balada.ns4n", pianoPresetBytes());
    OrvelProcessor processor;
    // The piano stays empty while a real preset is named, so the preset has no piano to be
    // described against.
    const auto text = withAttribute(textOf(saveOf(processor)), "pianoPreset", preset.getFullPathName().toStdString());
    restore(processor, frameOf(text));
    EXPECT_FALSE(processor.pianoLoading);
    EXPECT_TRUE(processor.pianoPresetPath.isEmpty());
    EXPECT_TRUE(statusOf(processor).isEmpty());
}

TEST_F(ProcessorStateTest, APianoThatMovedIsFoundInTheLibraryByItsName)
{
    const auto moved = piano("Biblioteca/Sala/MOVIDO.npno");
    const auto preset = bytesFile("Presets/Balada.ns4n", pianoPresetBytes());
    OrvelProcessor processor;
    // Taken before addFolder, so waitForScan waits for the scan of the new folder, not an earlier
    // one.
    const int scans = processor.library.completedScans();
    ASSERT_TRUE(processor.library.addFolder(folder.getChildFile("Biblioteca")));
    ASSERT_TRUE(waitForScan(processor.library, scans));

    auto text = textOf(saveOf(processor));
    // The saved path names a missing folder and a lowercase file name. The piano is found as
    // "MOVIDO.npno" in the library, so the name is matched without regard to case.
    text = withAttribute(text, "piano", folder.getChildFile("Antes/movido.npno").getFullPathName().toStdString());
    text = withAttribute(text, "pianoPreset", preset.getFullPathName().toStdString());
    restore(processor, frameOf(text));
    ASSERT_TRUE(settle(processor));
    EXPECT_EQ(pianoPathOf(processor), moved.getFullPathName());
    EXPECT_TRUE(processor.pianoPresetPath.isEmpty()) << "the preset's texts need the piano at its saved place";
    EXPECT_TRUE(statusOf(processor).isEmpty());

    // A piano that the library does not hold is reported.
    restore(processor, frameOf(withAttribute(text, "piano", folder.getChildFile("Antes/Perdido.npno").getFullPathName().toStdString())));
    EXPECT_FALSE(processor.pianoLoading);
    EXPECT_EQ(statusOf(processor), juce::String::fromUTF8("No se encuentra Perdido.npno. Añade su carpeta en Biblioteca."));
    EXPECT_EQ(pianoPathOf(processor), moved.getFullPathName());
    // Removes the folder from the library's list before the test ends.
    ASSERT_TRUE(processor.library.removeFolder(folder.getChildFile("Biblioteca")));
}

TEST_F(ProcessorStateTest, APianoMissingBeforeTheFirstScanEndsIsLookedUpWhenItEnds)
{
    // A library folder big enough that its scan is still running when the processor is made.
    const auto library = folder.getChildFile("Biblioteca");
    // Three thousand filler files make scanning the library folder slow enough to be stopped
    // before it completes.
    for (int i = 0; i < 3000; ++i)
        ASSERT_TRUE(library.getChildFile("Relleno").getChildFile("f" + juce::String(i) + ".txt").create());
    const auto moved = piano("Biblioteca/Sala/Tardio.npno");
    {
        // A separate library adds the folder and stops its own scan. The processor made next finds
        // the folder in its library's list, which this test relies on.
        PianoLibrary settings;
        ASSERT_TRUE(settings.addFolder(library));
        settings.stopScan();
    }

    std::unique_ptr<OrvelProcessor> processor;
    // Up to five tries: each scan is stopped at once, and an instance is kept only if no scan has
    // completed yet.
    for (int attempt = 0; attempt < 5 && processor == nullptr; ++attempt)
    {
        processor = std::make_unique<OrvelProcessor>();
        processor->library.stopScan();
        if (processor->library.completedScans() > 0)
            processor.reset(); // the scan won the race; try again
    }
    if (processor == nullptr)
        GTEST_SKIP() << "the library's first scan always ended before it could be stopped";

    // An absolute path to a file that does not exist, whose name matches the piano in the library.
    const auto text = withAttribute(textOf(saveOf(*processor)), "piano", "/Antes/Tardio.npno");
    restore(*processor, frameOf(text));
    EXPECT_FALSE(processor->pianoLoading);
    // With no completed scan, a missing piano gives no status and starts no load.
    EXPECT_TRUE(statusOf(*processor).isEmpty()) << "no verdict before the library has listed its folders";

    processor->library.restartScan();
    // Waits for the first scan to complete, then runs the library's pending messages until the
    // processor starts the piano load or already has its path.
    ASSERT_TRUE(waitForScan(processor->library, 0));
    ASSERT_TRUE(waitUntil([&] {
        processor->library.dispatchPendingMessages();
        return processor->pianoLoading.load() || pianoPathOf(*processor).isNotEmpty();
    }));
    ASSERT_TRUE(settle(*processor));
    EXPECT_EQ(pianoPathOf(*processor), moved.getFullPathName());
    EXPECT_TRUE(statusOf(*processor).isEmpty());
    ASSERT_TRUE(processor->library.removeFolder(library));
}

TEST_F(ProcessorStateTest, AnotherPerformanceOfTheOpenYamahaLibraryIsChosenWithoutReadingItAgain)
{
    const auto yamaha = folder.getChildFile("Biblioteca.x8l");
    ASSERT_TRUE(twoPerformances().write(yamaha.getFullPathName().toStdString()));
    OrvelProcessor processor;
    ASSERT_TRUE(processor.openFm(yamaha, 0));
    const auto text = textOf(saveOf(processor));

    // Were the library read again, this would fail.
    ASSERT_TRUE(yamaha.replaceWithText("ya no es una biblioteca"));
    restore(processor, frameOf(withAttribute(text, "fmIndex", "1")));
    EXPECT_EQ(processor.fmChoice().index, 1);
    EXPECT_TRUE(statusOf(processor).isEmpty()) << statusOf(processor);
}

// Hosts save, restore and destroy the plug-in on their own thread while JUCE's message thread
// runs the timer. A restore made there must leave the loader threads, the paths and the
// preset texts to the message thread; its save must still name what it restored.
TEST_F(ProcessorStateTest, ARestoreOnAnotherThreadLeavesTheLoadsToTheMessageThread)
{
    const auto pianoFile = piano("Pianos/Grand.npno");
    const auto sampleFile = sample("Samples/Cuerdas.nsmp4");
    const auto organPreset = bytesFile("Presets/Jazz.ns4o", { 1, 2, 3 });
    OrvelProcessor processor;
    auto text = withAttribute(textOf(saveOf(processor)), "piano", pianoFile.getFullPathName().toStdString());
    text = withAttribute(text, "sample", sampleFile.getFullPathName().toStdString());
    text = withAttribute(text, "organPreset", organPreset.getFullPathName().toStdString());
    text = withAttribute(text, "synthLayer", "2");
    // The switch is turned off in the restored state, and reverb gets a value that can be checked
    // at once.
    text = withParameter(text, id::samplesOn.toStdString(), "0.0");
    text = withParameter(text, id::reverb.toStdString(), "0.25");

    juce::MemoryBlock savedThere;
    // The restore and a save both run on a thread that is not the message thread, before any timer
    // tick.
    std::thread host([&] {
        restore(processor, frameOf(text));
        processor.getStateInformation(savedThere);
    });
    host.join();

    // The parameters are set at once; nothing was loaded on the host's thread.
    EXPECT_FLOAT_EQ(valueOf(processor, id::reverb), 0.25f);
    EXPECT_FALSE(anyLoading(processor));
    // Until the timer runs, the organ preset is not visible in the snapshot, though the save
    // already names it.
    EXPECT_TRUE(processor.snapshot().organPresetPath.isEmpty());
    EXPECT_EQ(textOf(savedThere), text) << "a save before the message thread's turn names the restored choices";
    EXPECT_EQ(textOf(saveOf(processor)), text);

    // One tick hands over the restored choices: the organ preset's name and the synth layer
    // appear, and the loads start.
    processor.timerCallback(); // the message thread's turn
    EXPECT_EQ(processor.snapshot().organPresetName, "Jazz");
    EXPECT_EQ(processor.synthLayer, 2);
    ASSERT_TRUE(settle(processor));
    EXPECT_NE(processor.currentPiano(), nullptr);
    EXPECT_NE(processor.currentSample(), nullptr);
    EXPECT_EQ(valueOf(processor, id::samplesOn), 0.0f) << "the restored switch wins over the sample load";
    EXPECT_EQ(textOf(saveOf(processor)), text);
}

// The stress a host makes: restores and saves on its thread, alternating between sounds that
// load, sounds that fail and nothing, while the message thread ticks. The number of restores is
// fixed and the outcome does not depend on how the two threads interleave.
TEST_F(ProcessorStateTest, RestoresOnAnotherThreadRaceTheHandOffsSafely)
{
    const auto pianoFile = piano("Pianos/Grand.npno");
    const auto badPiano = bytesFile("Pianos/Roto.npno", { 1, 2, 3 });
    const auto sampleA = sample("Samples/A.nsmp4");
    const auto sampleB = sample("Samples/B.nsmp4");
    const auto badSample = bytesFile("Samples/Roto.nsmp4", { 4, 5, 6 });
    const auto synthPreset = bytesFile("Presets/Pad.ns4y", { 1, 2, 3 });
    OrvelProcessor processor;

    const auto empty = textOf(saveOf(processor));
    // Builds a framed state from the empty save with the given piano, samples and layer. Each
    // state names the same synth preset.
    const auto stateWith = [&](const juce::File& pianoChoice, const juce::File& sampleChoice,
                               const juce::File& synthSampleChoice, int layer) {
        auto text = withAttribute(empty, "piano", pianoChoice.getFullPathName().toStdString());
        text = withAttribute(text, "sample", sampleChoice.getFullPathName().toStdString());
        text = withAttribute(text, "synthSample", synthSampleChoice.getFullPathName().toStdString());
        text = withAttribute(text, "synthPreset", synthPreset.getFullPathName().toStdString());
        return frameOf(withAttribute(text, "synthLayer", std::to_string(layer)));
    };
    // The four states cycle through good files, broken files and an empty piano, so the hand-offs
    // meet loads that succeed, fail or have nothing to do.
    const std::vector<juce::MemoryBlock> states {
        stateWith(pianoFile, sampleA, sampleB, 0),
        stateWith(badPiano, badSample, badSample, 1),
        stateWith(juce::File(), sampleB, sampleA, 2),
        stateWith(pianoFile, badSample, sampleA, 1),
    };
    // Restored after all the cycled states, so the final outcome depends only on this block.
    const auto last = stateWith(pianoFile, sampleB, sampleA, 2);

    constexpr int kRestores = 120;
    std::atomic<bool> hostDone { false };
    std::thread host([&] {
        for (int i = 0; i < kRestores; ++i)
        {
            // With 120 restores and four states, each state is restored 30 times.
            restore(processor, states[static_cast<size_t>(i) % states.size()]);
            saveOf(processor);
        }
        restore(processor, last);
        hostDone = true;
    });
    // The main thread plays the message thread's part: it ticks and reads snapshots until the host
    // finishes.
    while (!hostDone)
    {
        processor.timerCallback();
        processor.snapshot();
        std::this_thread::yield();
    }
    host.join();

    // One more tick after the host ends, so the last restore is handed over even if the loop
    // stopped before taking it.
    processor.timerCallback();
    ASSERT_TRUE(settle(processor));
    EXPECT_EQ(textOf(saveOf(processor)), textOf(last));
    EXPECT_EQ(pianoPathOf(processor), pianoFile.getFullPathName());
    ASSERT_NE(processor.currentSample(), nullptr);
    EXPECT_EQ(processor.snapshot().samplePath, sampleB.getFullPathName());
    EXPECT_EQ(processor.snapshot().synthSamplePath, sampleA.getFullPathName());
}

// A host may destroy the plug-in on its own thread while JUCE's message thread runs the timer:
// the destructor waits for a running tick, and no tick reaches the processor afterwards.
TEST_F(ProcessorStateTest, AProcessorDestroyedOnAnotherThreadWhileTheTimerRunsEndsCleanly)
{
    const auto sampleFile = sample("Samples/Cuerdas.nsmp4");
    // Four instances, each restored and destroyed in turn on the host thread while the message
    // loop runs.
    constexpr int kInstances = 4;
    std::vector<std::unique_ptr<OrvelProcessor>> processors;
    std::vector<juce::MemoryBlock> states;
    for (int i = 0; i < kInstances; ++i)
    {
        processors.push_back(std::make_unique<OrvelProcessor>());
        states.push_back(frameOf(withAttribute(textOf(saveOf(*processors.back())), "sample",
                                               sampleFile.getFullPathName().toStdString())));
    }

    std::atomic<int> handedOff { 0 };
    std::thread host([&] {
        for (int i = 0; i < kInstances; ++i)
        {
            auto& processor = *processors[static_cast<size_t>(i)];
            restore(processor, states[static_cast<size_t>(i)]);
            // The message thread's timer takes the restore and installs the sample; the
            // instance then goes while the timer keeps ticking.
            if (waitUntil([&] { return processor.snapshot().samplePath.isNotEmpty(); }))
                ++handedOff;
            processors[static_cast<size_t>(i)].reset();
        }
        // Stopping the loop lets runDispatchLoop return on the main thread so the host can be
        // joined.
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    // The main thread becomes the message thread here, running timers and messages until the host
    // stops the loop.
    juce::MessageManager::getInstance()->runDispatchLoop();
    host.join();
    EXPECT_EQ(handedOff.load(), kInstances);
}

// The timer object of a processor destroyed off the message thread is deleted on the message
// thread: by the next messages the loop runs, or, when the loop never runs again, with the
// messages the framework drops at shutdown. (Run under LeakSanitizer, a lost one is a leak.)
TEST(ProcessorTicker, OneDetachedOffTheMessageThreadIsDeletedThere)
{
    // Counted before any processor is made, so tickers left by earlier tests do not affect the
    // comparisons.
    const int before = ProcessorProbe::tickersAlive();
    const auto destroyElsewhere = [](std::unique_ptr<OrvelProcessor>& processor) {
        std::thread host([&] { processor.reset(); });
        host.join();
    };
    {
        const juce::ScopedJuceInitialiser_GUI gui;
        auto processor = std::make_unique<OrvelProcessor>();
        EXPECT_EQ(ProcessorProbe::tickersAlive(), before + 1);
        destroyElsewhere(processor);
        // Destroying the processor on another thread leaves its ticker alive until the message
        // thread runs.
        EXPECT_EQ(ProcessorProbe::tickersAlive(), before + 1) << "deleted before the message thread ran";
        // Messages run in order: once this one has run, so has the one that deletes the ticker.
        bool reached = false;
        // Posted after the deletion message, so once it has run, the deletion has run too.
        juce::MessageManager::callAsync([&] { reached = true; });
        while (!reached)
            if (!juce::dispatchNextMessageOnSystemQueue(true))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(ProcessorProbe::tickersAlive(), before);
    }
    {
        const juce::ScopedJuceInitialiser_GUI gui;
        auto processor = std::make_unique<OrvelProcessor>();
        // No messages are run here. The ticker must be deleted when the initialiser's scope ends
        // and the framework drops its remaining messages.
        destroyElsewhere(processor);
    }
    EXPECT_EQ(ProcessorProbe::tickersAlive(), before);
}
