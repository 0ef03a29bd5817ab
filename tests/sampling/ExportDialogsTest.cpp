// Both Sonvara Pro exports driven through their dialogs in a real window: options, the
// framework's own save dialog, the question before replacing a file, the progress window and
// the result, with pictures of each window.

#include "tests/sampling/MessagePump.h"
#include "tests/sampling/PipeTarget.h"
#include "tests/sampling/PsndReadBack.h"

#include "formats/svm/SvmLibrary.h"
#include "plugin/PluginProcessor.h"
#include "sampling/BackgroundJob.h"
#include "sampling/ExportDialogs.h"
#include "sampling/FileDialogs.h"
#include "sampling/PsndExport.h"
#include "sampling/RevealFolder.h"
#include "sampling/SelfSampleExport.h"

#include <gtest/gtest.h>

#include <cmath>
#include "tests/plugin/TestHome.h"

using namespace sv::test;

namespace
{
// Passes the literal through juce::String::fromUTF8 so that the escaped non-ASCII bytes in these
// tests are read as UTF-8 and compare equal to the texts the windows show.
juce::String utf8(const char* s)
{
    return juce::String::fromUTF8(s);
}

// Returns the current modal AlertWindow only when its name equals title, and null otherwise, so
// pumpUntil waits for one particular window rather than any alert. While the options window is up,
// asking for the progress title gives null.
juce::AlertWindow* modalAlertTitled(const juce::String& title)
{
    auto* w = modal<juce::AlertWindow>();
    return w != nullptr && w->getName() == title ? w : nullptr;
}

// ASSERT_NE inside a void helper aborts only this helper, not the calling test. The button's text
// goes into the failure message so a missing label can be seen.
void click(juce::Component& parent, const juce::String& text)
{
    auto* button = findButton(parent, text);
    ASSERT_NE(button, nullptr) << text;
    button->triggerClick();
}

// Each test gets its own window runtime and a list of the folders the exports asked to reveal.
// SetUp installs the recording hook and turns native dialogs off. TearDown clears the hook and
// turns native dialogs back on.
class ExportDialogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The hook records each folder instead of opening it, so a test can count reveals: one
        // after a finished export, none after a stop.
        sv::setRevealFolderHook([this](const juce::File& f) { revealed.add(f); });
        sv::dialogs::allowNative(false); // these tests drive JUCE's own save dialog
    }
    void TearDown() override
    {
        sv::setRevealFolderHook({});
        sv::dialogs::allowNative(true);
    }

    // As a fixture member it exists before SetUp and is destroyed after TearDown, so every window
    // these tests open lives inside it.
    WindowRuntime gui;
    juce::Array<juce::File> revealed;
};
} // namespace

// A file already named "Mi organo.psnd" and holding "viejo" proves two things: the replace
// question comes before any write, and the export then overwrites that file.
TEST_F(ExportDialogsTest, OrganExportAsksBeforeReplacingAndReports)
{
    auto processor = std::make_unique<OrvelProcessor>();
    const auto folder = sv::exportui::sonvaraProFolder();
    const auto existing = folder.getChildFile("Mi organo.psnd");
    ASSERT_TRUE(existing.replaceWithText("viejo"));

    // Nothing is pumped before the options window is read, so the call must leave that window
    // modal by the time it returns.
    sv::selfsample::exportToSonvara(*processor, sv::selfsample::Source::organ);
    auto* options = modalAlertTitled("Exportar a Sonvara Pro (.psnd)");
    ASSERT_NE(options, nullptr);
    // The organ options offer range, step, rotary and trim menus but no layers menu, and the range
    // starts at its first entry.
    for (const char* name : { "range", "step", "rotary", "trim" })
        EXPECT_NE(options->getComboBoxComponent(name), nullptr) << name;
    EXPECT_EQ(options->getComboBoxComponent("layers"), nullptr);
    EXPECT_EQ(options->getComboBoxComponent("range")->getSelectedItemIndex(), 0);
    snapshot(*options, "selfsample-options");
    // 61 keys sampled every fourth note gives notes 0, 4, …, 60 of the range, which is 16 notes:
    // the zone count checked at the end.
    options->getComboBoxComponent("range")->setSelectedItemIndex(1); // 61 keys
    options->getComboBoxComponent("step")->setSelectedItemIndex(2);  // every 4: 16 notes
    click(*options, utf8("Continuar\xe2\x80\xa6"));

    ASSERT_TRUE(pumpUntil([] { return modal<juce::FileChooserDialogBox>() != nullptr; }));
    auto* dialog = modal<juce::FileChooserDialogBox>();
    auto* browser = findChild<juce::FileBrowserComponent>(*dialog);
    ASSERT_NE(browser, nullptr);
    // The save dialog proposes the instrument's own name in the export folder, not the file that
    // already exists.
    EXPECT_EQ(browser->getSelectedFile(0), folder.getChildFile(utf8("\xc3\x93rgano.psnd")));
    snapshot(*dialog, "selfsample-save");
    browser->setFileName("Mi organo"); // no extension: ".psnd" is added, then the file exists
    // Result 1 accepts the dialog, as its confirm button would.
    dialog->exitModalState(1);

    // Waiting for a Reemplazar button, not just any alert, tells the replace question apart from
    // the other AlertWindows in this flow.
    ASSERT_TRUE(pumpUntil([] { return modal<juce::AlertWindow>() != nullptr && findButton(*modal<juce::AlertWindow>(), "Reemplazar") != nullptr; }));
    auto* question = modal<juce::AlertWindow>();
    EXPECT_EQ(sv::exportui::replaceQuestion(existing), utf8("Ya existe \xc2\xabMi organo.psnd\xc2\xbb. \xc2\xbfQuieres reemplazarlo?"));
    snapshot(*question, "selfsample-replace");
    EXPECT_EQ(existing.loadFileAsString(), "viejo"); // nothing replaced before the answer
    click(*question, "Reemplazar");

    // The progress window appears only after the answer, and the wait below also needs jobCount()
    // to be 0. That means the job has finished, not merely put up its result window.
    ASSERT_TRUE(pumpUntil([] { return modalAlertTitled(utf8("Muestreando y exportando a Sonvara Pro\xe2\x80\xa6")) != nullptr; }));
    snapshot(*modal<juce::AlertWindow>(), "selfsample-progress");
    ASSERT_TRUE(pumpUntil([] { return sv::sampling::jobCount() == 0 && modalAlertTitled("Exportado para Sonvara Pro") != nullptr; }));
    auto* result = modal<juce::AlertWindow>();
    snapshot(*result, "selfsample-result");
    // Exactly one reveal, and of the export folder rather than of the written file.
    ASSERT_EQ(revealed.size(), 1);
    EXPECT_EQ(revealed[0], folder);
    // The replaced path now holds a valid file with 16 zones. Its stored name is the instrument's,
    // not the typed file name.
    const auto file = readPsnd(existing);
    ASSERT_TRUE(file.valid);
    EXPECT_EQ(file.zones, 16u);
    EXPECT_EQ(file.name, "\xc3\x93rgano");
    // Closing the result and pumping 50 ms lets the window go before teardown. Deleting the file
    // keeps the shared export folder from affecting later tests that name files there.
    result->exitModalState(0);
    pumpFor(50);
    existing.deleteFile();
}

// With an FM source and no library loaded, the export only shows a box asking for one. jobCount()
// stays 0, so nothing is sampled.
TEST_F(ExportDialogsTest, FmExportWithoutALibraryOnlyAsksForOne)
{
    auto processor = std::make_unique<OrvelProcessor>();
    sv::selfsample::exportToSonvara(*processor, sv::selfsample::Source::fm);
    auto* box = modalAlertTitled("Sonvara Pro");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(sv::sampling::jobCount(), 0);
    box->exitModalState(0);
    pumpFor(50);
}

TEST_F(ExportDialogsTest, SampleLibraryExportThroughItsDialogs)
{
    // The library has two strokes of 24000 frames each, which is 0.5 s at the 48000 Hz passed to
    // write. Each is a sine of 0.03·(s+1) rad per frame that decays with a 3000-frame time
    // constant. Their roots are 48 and 60.
    const auto temp = testTemporaryFolder().getNonexistentChildFile("sv-dialogs", "", false);
    ASSERT_TRUE(temp.createDirectory());
    std::vector<sv::svm::Stroke> strokes(2);
    for (size_t s = 0; s < strokes.size(); ++s)
    {
        strokes[s].audio.setSize(1, 24000);
        for (int i = 0; i < 24000; ++i)
            strokes[s].audio.setSample(0, i, static_cast<float>(0.4 * std::exp(-i / 3000.0) * std::sin(i * 0.03 * (s + 1))));
        strokes[s].root = 48 + 12 * static_cast<int>(s);
    }
    juce::String error;
    const auto source = temp.getChildFile("Coro.svm");
    ASSERT_TRUE(sv::svm::write(source, "Coro", "prueba", 48000.0, strokes, error)) << error;
    const auto target = sv::exportui::sonvaraProFolder().getChildFile("Coro.psnd");
    // Removing the target first keeps the replace question out of this flow.
    target.deleteFile();

    // The last argument, 0.5, comes back as zone 0's release time below. The wait requires both no
    // running job and the options window on screen.
    sv::psndui::startExport(source, false, 0.01f, 0.5f);
    ASSERT_TRUE(pumpUntil([] { return sv::sampling::jobCount() == 0 && modalAlertTitled("Exportar a Sonvara Pro (.psnd)") != nullptr; }));
    auto* options = modal<juce::AlertWindow>();
    auto* trim = options->getComboBoxComponent("trim");
    ASSERT_NE(trim, nullptr);
    // The trim menu has three entries, and the third, the no-trim choice, is picked so the samples
    // are written untrimmed.
    EXPECT_EQ(trim->getNumItems(), 3);
    EXPECT_TRUE(trim->getItemText(2).startsWith(utf8("Sin recorte \xc2\xb7 ")));
    snapshot(*options, "psnd-options");
    trim->setSelectedItemIndex(2);
    click(*options, utf8("Continuar\xe2\x80\xa6"));

    ASSERT_TRUE(pumpUntil([] { return modal<juce::FileChooserDialogBox>() != nullptr; }));
    auto* dialog = modal<juce::FileChooserDialogBox>();
    auto* browser = findChild<juce::FileBrowserComponent>(*dialog);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->getSelectedFile(0), target);
    dialog->exitModalState(1);

    ASSERT_TRUE(pumpUntil([] { return sv::sampling::jobCount() == 0 && modalAlertTitled("Exportado para Sonvara Pro") != nullptr; }));
    snapshot(*modal<juce::AlertWindow>(), "psnd-result");
    ASSERT_EQ(revealed.size(), 1);
    const auto file = readPsnd(target);
    ASSERT_TRUE(file.valid);
    // Each of the two strokes becomes one zone.
    EXPECT_EQ(file.zones, 2u);
    EXPECT_NEAR(file.zoneList[0].releaseSeconds, 0.5f, 1e-6f);
    modal<juce::AlertWindow>()->exitModalState(0);
    pumpFor(50);
    target.deleteFile();
    temp.deleteRecursively();
}

// Sampling 88 notes held 8 s each lasts far longer than the test. It is cancelled from the
// progress window after 300 ms of rendering.
TEST_F(ExportDialogsTest, CancellingTheSelfSamplerWritesAndShowsNothing)
{
    auto state = std::make_shared<sv::selfsample::State>();
    state->source = sv::selfsample::Source::organ;
    state->instrumentName = "Largo";
    sv::selfsample::planOrgan(*state);
    state->plan.step = 1;         // 88 notes
    state->plan.holdSeconds = 8.0; // far longer than the test waits
    const auto target = sv::exportui::sonvaraProFolder().getChildFile("Largo.psnd");
    target.deleteFile();
    state->target = target;
    // The weak_ptr watches the state without owning it, so its expiry proves the job released its
    // shared_ptr.
    std::weak_ptr<sv::selfsample::State> watch = state;
    // The state is moved into the job, which leaves the weak pointer as the test's only handle to
    // it.
    sv::selfsample::startJob(std::move(state));

    const auto title = utf8("Muestreando y exportando a Sonvara Pro\xe2\x80\xa6");
    ASSERT_TRUE(pumpUntil([&] { return modalAlertTitled(title) != nullptr; }));
    pumpFor(300); // rendering
    click(*modal<juce::AlertWindow>(), "Cancelar");
    ASSERT_TRUE(pumpUntil([] { return sv::sampling::jobCount() == 0; }));
    pumpFor(100);
    EXPECT_EQ(modal<juce::AlertWindow>(), nullptr); // no message
    EXPECT_TRUE(watch.expired());                   // the job let go of the state
    EXPECT_FALSE(target.exists());
    EXPECT_TRUE(revealed.isEmpty());
}

// The three cases are Cancelar on the sampler, and the last processor going away during either
// job. Each case ends with the old target intact and no ".part" file.
TEST_F(ExportDialogsTest, AStopDuringTheWriteLeavesTheOldFileAndShowsNothing)
{
    // The write goes into a pipe that the test reads only until the job is asked to stop, so
    // the stop certainly comes while the file is being written; the job must see it there.
    enum class Job
    {
        selfSampler,
        libraryExport
    };
    enum class Stop
    {
        cancelButton,
        lastInstanceGoes
    };
    struct Case
    {
        const char* name;
        Job job;
        Stop stop;
    } cases[] = {
        { "self-sampler, Cancelar", Job::selfSampler, Stop::cancelButton },
        { "self-sampler, last instance unloaded", Job::selfSampler, Stop::lastInstanceGoes },
        { "library export, last instance unloaded", Job::libraryExport, Stop::lastInstanceGoes },
    };
    const auto target = sv::exportui::sonvaraProFolder().getChildFile("Parado.psnd");
    // The jobs write into this sibling ".part" file, and that is the path where the pipe stands.
    // Once stopped, the target must still read "viejo".
    const auto part = target.getSiblingFile("Parado.psnd.part");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(target.replaceWithText("viejo"));
        // Each case makes its own processor, the only one alive. Resetting it is therefore the
        // last instance leaving, which stops the job.
        auto processor = std::make_unique<OrvelProcessor>();

        sv::sampling::BackgroundJob* job = nullptr;
        const sv::psnd::Result* written = nullptr;
        // It is typed void so it can hold either kind of state, and it keeps `written` pointing at
        // live memory after the job deletes itself.
        std::shared_ptr<void> keep; // the job's state, read after the job is gone
        if (c.job == Job::selfSampler)
        {
            auto state = std::make_shared<sv::selfsample::State>();
            state->source = sv::selfsample::Source::organ;
            state->instrumentName = "Parado";
            sv::selfsample::planOrgan(*state);
            state->plan.lowNote = 36;
            state->plan.highNote = 96;
            state->plan.loop = false; // 21 whole takes: about 7 MB
            state->trimDb = 0.0;
            state->target = target;
            written = &state->written;
            keep = state;
            job = new sv::selfsample::Job(std::move(state));
        }
        else
        {
            auto state = std::make_shared<sv::psndui::State>();
            state->sound = std::make_unique<sv::nsmp::SampleSound>();
            auto& stroke = state->sound->strokes.emplace_back();
            // Resampled to 48 kHz, 4,000,000 frames become about 4,000,000 × 48000 / 44100 ≈ 4.35
            // million frames. At 2 bytes each that is about 8.7 MB.
            stroke.frames = 4000000; // about 8.7 MB at 48 kHz
            stroke.channels = 1;
            stroke.sampleRate = 44100.0;
            stroke.data.resize(4000000);
            for (size_t i = 0; i < stroke.data.size(); ++i)
                stroke.data[i] = static_cast<int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i)));
            state->sound->zones.emplace_back();
            state->trimDb = 0.0;
            state->target = target;
            written = &state->written;
            keep = state;
            job = new sv::psndui::ExportJob(std::move(state));
        }
        // The count is copied out before the pipe's scope ends and the pipe is destroyed.
        uint64_t bytesRead = 0;
        {
            PipeTarget pipe(part.getFullPathName().toStdString(), [job] { return job->cancelRequested(); });
            ASSERT_TRUE(pipe.ready());
            job->start();
            ASSERT_TRUE(pumpUntil([&] { return pipe.writing(); }));
            if (c.stop == Stop::cancelButton)
            {
                auto* window = modalAlertTitled(utf8("Muestreando y exportando a Sonvara Pro\xe2\x80\xa6"));
                ASSERT_NE(window, nullptr);
                pumpFor(300); // the window shows the file being written (the writer waits on the pipe)
                snapshot(*window, "selfsample-writing");
                click(*window, "Cancelar");
                // Cancelling ends the job asynchronously, so the test pumps. Resetting the
                // processor below waits for its jobs, so jobCount() is checked at once.
                ASSERT_TRUE(pumpUntil([] { return sv::sampling::jobCount() == 0; }));
            }
            else
            {
                processor.reset(); // the last instance: its jobs are stopped and waited for
                EXPECT_EQ(sv::sampling::jobCount(), 0);
            }
            EXPECT_TRUE(pumpUntil([&] { return pipe.finished(); }));
            bytesRead = pipe.bytesRead();
        }
        // The writer saw the stop: it went no further than about one chunk past what the pipe
        // held, far short of the whole file.
        EXPECT_EQ(written->error, sv::psnd::kCancelled);
        // 2,500,000 bytes is well under the roughly 7 MB and 8.7 MB full files.
        EXPECT_LT(bytesRead, 2500000u);
        pumpFor(100);
        EXPECT_EQ(modal<juce::AlertWindow>(), nullptr); // no message
        EXPECT_TRUE(revealed.isEmpty());
        EXPECT_EQ(target.loadFileAsString(), "viejo");
        EXPECT_FALSE(part.exists());
    }
    target.deleteFile();
}

TEST_F(ExportDialogsTest, MessageBoxIconsStandWholeBesideTheTitle)
{
    // The overwrite question (a warning) and a result box (information): each icon is drawn
    // whole inside the window, in the column left of the text, clear of the title.
    const auto existing = sv::exportui::sonvaraProFolder().getChildFile("Icono.psnd");
    // For each box, the test finds the icon by its hue in a snapshot and checks the icon's
    // bounding box against margins.
    const struct
    {
        const char* name;
        std::function<void()> show;
        std::function<bool(juce::Colour)> isIcon; // the icon's hue, which no text or button has
    } boxes[] = {
        { "replace-question", [&] { sv::exportui::confirmReplace(existing, {}); },
          [](juce::Colour c) { return c.getRed() > c.getBlue() + 60 && c.getRed() > c.getGreen() + 30; } },
        { "result-message",
          [] { sv::exportui::showMessage(juce::MessageBoxIconType::InfoIcon, "Exportado para Sonvara Pro", "Guardado."); },
          [](juce::Colour c) { return c.getGreen() > c.getRed() + 60 && c.getBlue() > c.getRed() + 60; } },
    };
    for (const auto& box : boxes)
    {
        SCOPED_TRACE(box.name);
        box.show();
        ASSERT_TRUE(pumpUntil([] { return modal<juce::AlertWindow>() != nullptr; }));
        auto* window = modal<juce::AlertWindow>();
        snapshot(*window, juce::String("alert-") + box.name);
        const auto image = window->createComponentSnapshot(window->getLocalBounds(), true, 1.0f);

        // Above the buttons: where the icon's pixels lie.
        int buttonsTop = image.getHeight();
        // buttonsTop starts at the image height, so if there were no buttons the whole image would
        // be scanned. Otherwise it is the top of the highest button.
        for (auto* child : window->getChildren())
            if (dynamic_cast<juce::Button*>(child) != nullptr)
                buttonsTop = juce::jmin(buttonsTop, child->getY());
        juce::Rectangle<int> icon;
        int pixels = 0;
        for (int y = 0; y < buttonsTop; ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (box.isIcon(image.getPixelAt(x, y)))
                {
                    // The first match starts a 1×1 rectangle and later matches grow it by union.
                    // Pixels at (10,12) and (40,50) give x 10, y 12, width 31, height 39.
                    icon = pixels++ == 0 ? juce::Rectangle<int>(x, y, 1, 1) : icon.getUnion({ x, y, 1, 1 });
                }
        // At least 300 matching pixels are needed, so a few stray coloured pixels do not pass for
        // an icon. The icon must also sit at least 8 px from the top and left, end by x 80, be at
        // least 30 px tall and end above the buttons.
        ASSERT_GT(pixels, 300) << "no icon drawn";
        EXPECT_GE(icon.getY(), 8) << "the icon is cut off at the top";
        EXPECT_GE(icon.getX(), 8) << "the icon is cut off at the left";
        EXPECT_LE(icon.getRight(), 80) << "the icon runs into the text column";
        EXPECT_GE(icon.getHeight(), 30);
        EXPECT_LT(icon.getBottom(), buttonsTop);
        window->exitModalState(0);
        pumpFor(50);
    }
}
