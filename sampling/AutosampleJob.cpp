/*
 * Runs on its own thread, drives a MIDI sound module note by note, records each note through a
 * shared Recorder and writes one .svm library per program. runJob reads the device rate and input
 * layout, claims the capture buffer, then runs either a probe, which reports level and stereo, or
 * the full sampling loop. Every take goes through record, which watches for a stalled input,
 * changed channels and digital silence, and ends the tail once it falls quiet. recordChecked and
 * checkStillSounds replay notes to tell a real note end from a lost module. Status text and the
 * saved-file list are shared with other threads under stateLock.
 */
#include "sampling/AutosampleJob.h"

#include "formats/io/FileUtils.h"
#include "sampling/MidiList.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>

namespace sv::autosampler
{
namespace
{
juce::String text(const char* utf8)
{
    return juce::String::fromUTF8(utf8);
}

// All waits and deadlines in the job are measured on this high-resolution counter, never on
// wall-clock time.
double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

/** Seconds a take may run past its hold and longest tail before the job takes the audio input
    for stopped: a position that crawls on far slower than the device's rate. */
constexpr double kTakeGraceSeconds = 10.0;
} // namespace

// A sink without an output device drops the message.
void MidiOutputSink::send(const juce::MidiMessage& message)
{
    if (output != nullptr)
        output->sendMessageNow(message);
}

Job::Job(Recorder* recorderToUse, std::unique_ptr<MidiSink> sink, Settings settingsToUse, bool probeMode)
    : juce::Thread("Muestreador"), recorder(recorderToUse), output(std::move(sink)),
      settings(std::move(settingsToUse)), probe(probeMode)
{
}

Job::~Job()
{
    signalThreadShouldExit();
    // No time-out: a thread that missed one would be killed mid-write. Every step of the run
    // sees the request within 50 ms.
    waitForThreadToExit(-1);
}

// Returns a copy taken under the lock, so a reader on another thread never sees a half-written
// string.
juce::String Job::getStatus() const
{
    const juce::ScopedLock lock(stateLock);
    return status;
}

std::vector<juce::File> Job::getSavedFiles() const
{
    const juce::ScopedLock lock(stateLock);
    return savedFiles;
}

void Job::setStatus(const juce::String& newStatus)
{
    // The new text is copied first and swapped in under the lock. The lock is thus held only for
    // the swap, and the old text is released after it. The hook runs outside the lock and receives
    // the new text.
    auto copy = newStatus;
    {
        const juce::ScopedLock lock(stateLock);
        status.swapWith(copy);
    }
    if (hooks.statusChanged)
        hooks.statusChanged(newStatus);
}

// Turns the fault found during the last take into a message, appends what was kept, and silences
// the module. stalled and none share one text, so a call with no fault reads as a stalled input.
void Job::reportInputFault()
{
    juce::String message;
    switch (inputFault)
    {
        case InputFault::dead:
            message = text("La entrada de audio se quedó en silencio digital durante la toma: el módulo se apagó o se "
                           "desconectó (o se cerró en JACK). Revisa la conexión y vuelve a empezar.");
            break;
        case InputFault::channels:
            message = text("La entrada de audio cambió de canales durante la grabación: se desconectó una salida del "
                           "módulo (o el módulo se cerró en JACK). Revisa las conexiones y vuelve a empezar.");
            break;
        case InputFault::cut:
            message = "La nota " + noteName(faultNote)
                    + text(" se cortó en seco mientras sonaba y al repetirla no acabó igual: el módulo se apagó, se "
                           "desconectó o se bajó su volumen durante la toma. Revisa la conexión y vuelve a empezar.");
            break;
        case InputFault::silenced:
            message = "La nota " + noteName(faultNote)
                    + text(", que ya se había grabado, no suena al repetirla: el módulo se apagó, se desconectó o se "
                           "bajó su volumen durante la grabación. Revisa la conexión y vuelve a empezar.");
            break;
        case InputFault::stalled:
        case InputFault::none:
            message = text("La entrada de audio dejó de grabar durante la toma: revisa la interfaz de audio (o el "
                           "servidor JACK) y vuelve a empezar.");
            break;
    }
    setStatus(message + " " + keptText());
    allOff();
}

juce::String Job::keptText() const
{
    const auto files = getSavedFiles();
    if (files.empty())
        return text("No se ha guardado nada.");
    // "a", "a y b", "a, b y c", "a, b, c y 4 más".
    const auto list = [](const juce::StringArray& items) {
        constexpr int shown = 3;
        // With five names, 5 > 4 gives "a, b, c y 2 más". With exactly four names, all are listed
        // as "a, b, c y d".
        if (items.size() > shown + 1)
        {
            juce::StringArray first;
            for (int i = 0; i < shown; ++i)
                first.add(items[i]);
            return first.joinIntoString(", ") + text(" y ") + juce::String(items.size() - shown) + text(" más");
        }
        if (items.size() < 2)
            return items.joinIntoString({});
        juce::StringArray head(items);
        head.remove(head.size() - 1);
        return head.joinIntoString(", ") + " y " + items[items.size() - 1];
    };
    juce::StringArray names;
    for (const auto& file : files)
        names.add(file.getFileName());
    juce::StringArray missing;
    // The programs from voiceIndex onward were not saved: the one being recorded when the run
    // stopped, and all after it. Once the loop has finished, voiceIndex equals voices.size(), so
    // the list is empty. The min stops any larger index from listing anything.
    for (size_t v = std::min(voiceIndex, voices.size()); v < voices.size(); ++v)
        missing.add(juce::String(voices[v]));

    auto kept = (names.size() == 1 ? text("Se ha guardado ") : text("Se han guardado ")) + list(names);
    if (missing.size() == 1)
        kept << text("; no se ha guardado el programa ") << missing[0];
    else if (missing.size() > 1)
        kept << text("; no se han guardado los programas ") << list(missing);
    return kept + ".";
}

juce::String Job::withKept(const juce::String& message) const
{
    // The list of kept files is added only when at least one file was saved.
    return getSavedFiles().empty() ? message : message + " " + keptText();
}

juce::String Job::folderProblem() const
{
    // An empty cause means the folder can take writes.
    const auto cause = sv::io::folderWriteProblem(sv::io::pathFromUtf8(settings.folder.getFullPathName().toStdString()));
    if (cause.empty())
        return {};
    return text("No se puede escribir en ") + settings.folder.getFullPathName() + juce::String::fromUTF8(cause.c_str());
}

bool Job::pause(double milliseconds, int stepMs)
{
    // Checks for a stop every stepMs and returns false as soon as one comes. For example,
    // pause(700, 5) notices a stop within about 5 ms. It also returns false when the stop arrives
    // during the final step.
    const double end = nowMs() + milliseconds;
    while (nowMs() < end)
    {
        if (threadShouldExit())
            return false;
        juce::Thread::sleep(stepMs);
    }
    return !threadShouldExit();
}

int Job::statusNibble() const
{
    // MIDI channels 1 to 16 map to status nibbles 0 to 15. Out-of-range values clamp: 0 gives 0,
    // and 20 gives 15.
    return std::clamp(settings.channel, 1, 16) - 1;
}

void Job::send(const juce::MidiMessage& message)
{
    if (output != nullptr)
        output->send(message);
}

void Job::selectProgram(int program)
{
    const int nibble = statusNibble();
    // Sends bank select MSB (controller 0), then LSB (controller 32), then the program change.
    // Programs are counted from 1 in the settings and sent from 0, so program 1 goes out as 0, and
    // 129 wraps to 0 through the mask.
    send(juce::MidiMessage(0xb0 | nibble, 0, settings.msb & 0x7f));
    send(juce::MidiMessage(0xb0 | nibble, 32, settings.lsb & 0x7f));
    send(juce::MidiMessage(0xc0 | nibble, (program - 1) & 0x7f));
    // Leaves the module time to load the voice before any note. A stop requested during this pause
    // is caught by the caller's next check.
    pause(700, 5);
}

bool Job::sendDry()
{
    std::vector<juce::MidiMessage> messages;
    juce::String error;
    // A list that cannot be parsed, or is empty, is skipped without an error. The return value
    // then only reports whether a stop came.
    if (!parseMidiList(settings.preMidi, settings.channel, messages, error) || messages.empty())
        return !threadShouldExit();
    // A stop ends the list where it is: the rest would otherwise leave in one burst, too much
    // for a MIDI cable or a module taking large system-exclusive dumps.
    for (const auto& message : messages)
    {
        if (threadShouldExit())
            return false;
        send(message);
        if (!pause(20, 5))
            return false;
    }
    // The 150 ms gap before the first note lets the module finish taking the list.
    return pause(150, 5);
}

void Job::allOff()
{
    const int nibble = statusNibble();
    // Sends All Notes Off (controller 123), then All Sound Off (controller 120), on the job's
    // channel.
    send(juce::MidiMessage(0xb0 | nibble, 123, 0));
    send(juce::MidiMessage(0xb0 | nibble, 120, 0));
}

void Job::run()
{
    try
    {
        runJob();
    }
    catch (const std::bad_alloc&)
    {
        // The capture is switched off first, so the audio side stops writing even if building the
        // message fails. allOff gets its own handler because a second allocation failure would
        // otherwise propagate out of run.
        recorder->recording.exchange(false);
        setStatus(withKept(text("No hay memoria suficiente para la grabación.")));
        try
        {
            allOff();
        }
        catch (const std::bad_alloc&)
        {
        }
    }
}

void Job::runJob()
{
    // The rate and layout are read once. layoutAtStart is the reference every later channel-change
    // check compares against.
    sr = recorder->sampleRate.load();
    layoutAtStart = recorder->inputLayout.load();
    // Example: hold 1.0 and tail 3.0 give 1.5 + 3.0 = 4.5 s. The capture asks for one second more:
    // 5.5 s at 48 kHz is 264000 frames.
    const double takeSeconds = std::max(1.5, settings.hold) + settings.tail;
    // Recording is switched off, and 30 ms allowed to pass, before captureFailed is read and the
    // capture resized. A failed capture is thrown as bad_alloc, so run reports it as a lack of
    // memory.
    recorder->recording.exchange(false);
    juce::Thread::sleep(30);
    if (recorder->captureFailed.load())
        throw std::bad_alloc();
    captureChannels = settings.mono ? 1 : 2;
    // Every later bound uses the length returned here, not the length requested.
    captureLength = recorder->useCapture(captureChannels, static_cast<int>((takeSeconds + 1.0) * sr));

    if (probe)
        runProbe();
    else
        runSampling();
}

void Job::runProbe()
{
    // A probe checks one voice only, so it selects just the first listed program.
    if (settings.changeProgram)
    {
        const auto programs = parsePrograms(settings.programs);
        if (!programs.empty())
        {
            selectProgram(programs.front());
            setStatus("Voz " + juce::String(programs.front()) + " (MSB " + juce::String(settings.msb) + ", LSB "
                      + juce::String(settings.lsb) + juce::String::fromUTF8(")…"));
        }
    }
    if (!sendDry())
    {
        progress.store(1.0);
        return allOff();
    }
    // loudestCheck can set inputFault, so the fault is tested before its result is read.
    const auto check = loudestCheck();
    if (inputFault != InputFault::none)
        return reportInputFault();
    progress.store(1.0);
    if (check.silent)
        setStatus(text("No llega sonido. Revisa la salida MIDI, el canal, el cable a la interfaz y las entradas "
                       "elegidas."));
    else
        setStatus(levelAdvice(check) + "\n" + stereoReport(check.take));
    allOff();
}

void Job::runSampling()
{
    const auto notes = sampledNotes(settings.lowNote, settings.highNote, settings.step);
    const auto velocities = velocityLayers(settings.layers);
    // voices holds program numbers. The single 0 used without program change means no program is
    // selected before the notes.
    voices.clear();
    if (settings.changeProgram)
    {
        voices = parsePrograms(settings.programs);
        if (voices.empty())
        {
            setStatus(text("No hay programas que muestrear."));
            return;
        }
    }
    else
    {
        voices.push_back(0);
    }
    // Before the first note: a folder that cannot take the libraries would otherwise fail only
    // once the whole voice is recorded.
    if (const auto problem = folderProblem(); problem.isNotEmpty())
    {
        setStatus(problem);
        return;
    }

    // Example: 2 programs × 30 notes × 4 layers = 240 takes. Each recorded take, kept or silent,
    // advances progress by 1/240.
    const double total = static_cast<double>(voices.size()) * static_cast<double>(notes.size())
                       * static_cast<double>(velocities.size());
    double done = 0.0;

    for (voiceIndex = 0; voiceIndex < voices.size(); ++voiceIndex)
    {
        const int program = voices[voiceIndex];
        if (threadShouldExit())
        {
            progress.store(1.0);
            return;
        }
        if (program > 0)
            selectProgram(program);
        if (!sendDry())
        {
            progress.store(1.0);
            return allOff();
        }
        // Each voice gets its own level check after its program and dry list. A program that is
        // too loud therefore stops the run before any of its notes are recorded.
        const auto check = loudestCheck();
        if (inputFault != InputFault::none)
            return reportInputFault();
        if (threadShouldExit())
        {
            progress.store(1.0);
            return;
        }
        // A peak of 0.95 is about −0.45 dB, so anything louder counts as too close to clipping.
        if (!check.silent && (check.clipped || check.peak > 0.95f))
        {
            setStatus(levelAdvice(check)
                      + (getSavedFiles().empty()
                             ? text("\nNo se ha grabado nada: baja la ganancia y vuelve a pulsar «Muestrear».")
                             : text("\nBaja la ganancia y vuelve a pulsar «Muestrear». ") + keptText()));
            allOff();
            return;
        }

        std::vector<sv::svm::Stroke> strokes;
        for (size_t i = 0; i < notes.size() && !threadShouldExit(); ++i)
        {
            for (size_t v = 0; v < velocities.size() && !threadShouldExit(); ++v)
            {
                const int note = notes[i];
                const int velocity = velocities[v];
                auto line = "Grabando " + noteName(note) + juce::String::fromUTF8(" · velocidad ") + juce::String(velocity);
                if (program > 0)
                    line << juce::String::fromUTF8(" · programa ") << program;
                setStatus(line);

                // A stop that came while the last take was cleaned up plays no further note.
                if (threadShouldExit())
                    break;
                const auto take = recordChecked(note, velocity);
                if (inputFault != InputFault::none)
                    return reportInputFault();
                if (threadShouldExit())
                    break;
                // The loop search of a long take is the longest step here: it also sees a stop.
                const auto result =
                    sv::autosample::process(take, settings.loops, 0.9, -1, [this] { return threadShouldExit(); });
                if (threadShouldExit())
                    break;
                done += 1.0;
                progress.store(done / total);

                if (result.silent)
                {
                    // Only the very first take of a voice, with no strokes kept yet, decides that
                    // no sound arrives. It decides this only when that first layer is velocity 64
                    // or higher, so a quiet low layer that records silence is not mistaken for a
                    // missing input.
                    if (i == 0 && v == 0 && strokes.empty() && velocities.front() >= 64)
                    {
                        setStatus(withKept(text("No llega sonido por la entrada elegida. Revisa que el módulo suene, "
                                                "el cable a la interfaz, las entradas y la ganancia (prueba con "
                                                "«Probar»).")));
                        allOff();
                        return;
                    }
                    // For a later silent take, the last kept stroke is replayed. If that stroke is
                    // now silent too, checkStillSounds flags the module as lost. Otherwise the
                    // silent take is simply skipped.
                    if (!strokes.empty())
                        checkStillSounds(strokes.back().root, strokes.back().velocity);
                    if (inputFault != InputFault::none)
                        return reportInputFault();
                    continue;
                }
                if (result.clipped)
                {
                    setStatus(withKept("Recorta en " + noteName(note) + " a velocidad " + juce::String(velocity)
                                       + text(". Detenido para no guardar tomas saturadas: baja la ganancia y vuelve "
                                              "a empezar.")));
                    allOff();
                    return;
                }

                sv::svm::Stroke stroke;
                stroke.audio = result.audio;
                stroke.loop = result.loop;
                stroke.loopStart = result.loopStart;
                stroke.loopEnd = result.loopEnd;
                stroke.root = note;
                stroke.velocity = velocity;
                // Velocity ranges meet halfway between layers. With layers 40, 80 and 127, layer
                // 40 covers 1–60, layer 80 covers 61–103, and layer 127 covers 104–127.
                stroke.velLow = v == 0 ? 1 : (velocities[v - 1] + velocity) / 2 + 1;
                stroke.velHigh = v + 1 == velocities.size() ? 127 : (velocity + velocities[v + 1]) / 2;
                strokes.push_back(std::move(stroke));
            }
        }
        allOff();
        // A stop between notes breaks out of both loops. The strokes of this voice are then
        // dropped, not written.
        if (threadShouldExit())
        {
            setStatus(text("Detenido. ") + keptText());
            return;
        }

        // Key ranges are assigned only now, once every stroke of the voice is known.
        fillGaps(strokes);
        auto libraryName = settings.name;
        // Program numbers are padded to three digits only when several programs are sampled, for
        // example "Piano 005".
        if (program > 0 && voices.size() > 1)
            libraryName << " " << juce::String(program).paddedLeft('0', 3);
        const auto legal = juce::File::createLegalFileName(libraryName);
        // A name in use gets the first free "name (2).svm", "name (3).svm", ... (JUCE's own
        // numbering leaves out the blank before the bracket).
        auto target = settings.folder.getChildFile(legal + ".svm");
        // If "Piano.svm" exists, the next tries are "Piano (2).svm", then "Piano (3).svm". After
        // 99999 tries, JUCE's own numbering takes over.
        for (int n = 2; target.exists() && n < 100000; ++n)
            target = settings.folder.getChildFile(legal + " (" + juce::String(n) + ").svm");
        if (target.exists())
            target = settings.folder.getNonexistentChildFile(legal, ".svm", true);
        // The folder is made only when a library is about to be written, so a run that stops
        // earlier leaves no empty folder behind.
        if (!settings.folder.isDirectory())
            settings.folder.createDirectory();

        juce::String error;
        // Called during writing: the hook runs first, then a stop request makes the write give up.
        const auto stopWriting = [this] {
            if (hooks.writeStep)
                hooks.writeStep();
            return threadShouldExit();
        };
        if (!sv::svm::write(target, libraryName, text("Muestreado por el usuario con Sonvara Orvel"), sr, strokes, error,
                            stopWriting))
        {
            // A stop while writing leaves nothing of this voice on disk.
            setStatus(threadShouldExit() ? text("Detenido. ") + keptText() : withKept(error));
            return;
        }
        {
            const juce::ScopedLock lock(stateLock);
            // A file joins the list only after a successful write. keptText and withKept read this
            // list.
            savedFiles.push_back(target);
        }
        const auto size = std::max<juce::int64>(0, target.getSize());
        // Sizes are shown in decimal megabytes with one decimal, so 2500000 bytes reads "2.5 MB".
        setStatus("Guardado: " + target.getFileName() + " (" + juce::String(static_cast<double>(size) / 1000000.0, 1)
                  + " MB, " + juce::String(static_cast<int>(strokes.size())) + " muestras)");
    }
    progress.store(1.0);
}

sv::autosample::Take Job::recordChecked(int note, int velocity)
{
    LostInputWatch::Ends ends;
    auto take = record(note, velocity, ends);
    // A take with no doubtful ends, or one already stopped or faulty, is returned as it is,
    // without a replay.
    if (inputFault != InputFault::none || threadShouldExit() || !ends.any())
        return take;
    // The note went to exact zero while held, from above the smallest values of a digital
    // output: its own end or a cut. Played again, a module that is still there ends it again
    // after as long a sound; one that went away, or came back, does not.
    setStatus("Repitiendo " + noteName(note) + text(" · velocidad ") + juce::String(velocity)
              + text(" para comprobar cómo acaba"));
    LostInputWatch::Ends again;
    record(note, velocity, again);
    if (inputFault != InputFault::none || threadShouldExit())
        return {};
    // The replay's ends must match the first take's. If they differ, the first end is taken for a
    // cut and the take is discarded.
    if (!again.sameAs(ends, sr))
    {
        inputFault = InputFault::cut;
        faultNote = note;
        return {};
    }
    return take;
}

void Job::checkStillSounds(int note, int velocity)
{
    setStatus("Repitiendo " + noteName(note) + text(" · velocidad ") + juce::String(velocity)
              + text(" para comprobar que el módulo sigue sonando"));
    const auto take = recordChecked(note, velocity);
    // A fault, or a stop, met meanwhile speaks for itself.
    if (inputFault == InputFault::none && !threadShouldExit() && sv::autosample::process(take, false, 0.9, -1).silent)
    {
        // The module is flagged as silenced only when the replay itself ran without fault or stop
        // and still came out silent.
        inputFault = InputFault::silenced;
        faultNote = note;
    }
}

sv::autosample::Take Job::record(int note, int velocity, LostInputWatch::Ends& ends)
{
    auto& r = *recorder;
    ends = {};
    // The write position is reset before recording is switched on, so the take starts at the
    // buffer's first frame.
    r.writePos.exchange(0);
    r.recording.exchange(true);

    // The input counts as stopped once the write position stands still for kInputStallMs while
    // the capture buffer still has room: the device or the audio server went away.
    int lastPosition = 0;
    double lastAdvance = nowMs();
    const auto inputHasStopped = [&] {
        const int position = r.writePos.load();
        // A position at the end of the capture counts as moving: a full buffer stands still on
        // purpose, which is not a stall.
        if (position != lastPosition || position >= captureLength - 1)
        {
            lastPosition = position;
            lastAdvance = nowMs();
            return false;
        }
        return nowMs() - lastAdvance > kInputStallMs;
    };

    // An 80 ms pre-roll comes before the note-on, 3840 frames at 48 kHz. It also gives the noise
    // sample measured later.
    const int pre = static_cast<int>(0.08 * sr);
    // The input counts as dead once it turns to exact digital zero in a way no note explains.
    LostInputWatch watch(sr, pre, noiseFloor);
    const auto inputIsDead = [&](int end) {
        const juce::ScopedLock lock(r.captureLock);
        return watch.scan(r.capture, captureChannels, std::min(end, captureLength));
    };

    // Any change of the input's channels since the run began: a capture channel may now hold
    // another input, or none.
    const auto inputHasChanged = [&] { return r.inputLayout.load() != layoutAtStart; };

    const double preStart = nowMs();
    // Waits at most 2 s for the pre-roll. If the pre-roll never fills, the note is still played
    // and the checks during the hold take over.
    while (r.writePos.load() < pre && !threadShouldExit() && nowMs() - preStart < 2000.0 && !inputHasChanged())
        juce::Thread::sleep(2);
    if (inputHasChanged())
    {
        inputFault = InputFault::channels;
        r.recording.exchange(false);
        return {};
    }

    const int nibble = statusNibble();
    send(juce::MidiMessage(0x90 | nibble, note & 0x7f, std::clamp(velocity, 0, 127)));
    const double noteOnTime = nowMs();
    // The hold is cut to whole milliseconds: 1.2345 s gives 1234 ms.
    const double holdEnd = noteOnTime + std::floor(settings.hold * 1000.0);
    while (nowMs() < holdEnd && !threadShouldExit())
    {
        if (inputHasChanged())
        {
            inputFault = InputFault::channels;
            break;
        }
        if (inputHasStopped())
        {
            inputFault = InputFault::stalled;
            break;
        }
        if (inputIsDead(r.writePos.load()))
        {
            inputFault = InputFault::dead;
            break;
        }
        juce::Thread::sleep(5);
    }

    const int off = r.writePos.load();
    // The watch learns where the hold ended before note-off is sent.
    watch.noteReleased(off);
    // Note-off is sent even after a fault, so the module is not left holding the note.
    send(juce::MidiMessage(0x80 | nibble, note & 0x7f, 0));
    if (inputFault != InputFault::none)
    {
        r.recording.exchange(false);
        return {};
    }

    // The tail ends once the last 50 ms fall below a threshold taken from the note itself and
    // the noise before it.
    double threshold = 0.0;
    int length = 0;
    {
        const juce::ScopedLock lock(r.captureLock);
        length = std::min(captureLength, r.capture.getNumSamples());
        const int channels = std::min(captureChannels, r.capture.getNumChannels());
        // The peak comes from the held part only, and at least one frame is read.
        const int held = std::min(std::max(off, 1), length);
        float peak = 0.0f;
        if (off > 0 && held > 0)
            for (int c = 0; c < channels; ++c)
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax(r.capture.getReadPointer(c), held);
                peak = std::max({peak, range.getEnd(), -range.getStart()});
            }
        // Noise is measured over the pre-roll minus its last 10 ms. At 48 kHz that is 3840 − 480 =
        // 3360 frames, further bounded by the capture length and by the note-off position.
        int noiseFrames = pre - static_cast<int>(0.01 * sr);
        if (noiseFrames < 2)
            noiseFrames = 1;
        noiseFrames = std::min({noiseFrames, length, std::max(off, 1)});
        double sum = 0.0;
        if (off > 0 && channels > 0 && noiseFrames > 0)
        {
            for (int c = 0; c < channels; ++c)
            {
                const float* data = r.capture.getReadPointer(c);
                for (int i = 0; i < noiseFrames; ++i)
                    sum += static_cast<double>(data[i]) * data[i];
            }
            sum /= static_cast<double>(channels) * noiseFrames;
        }
        // The threshold is the larger of 0.1% of the peak (60 dB down) and twice the noise RMS.
        // Example: a peak of 0.5 gives 0.0005 and a noise RMS of 0.001 gives 0.002, so the
        // threshold is 0.002.
        threshold = std::max(0.001 * peak, 2.0 * std::sqrt(sum));
    }

    // At 48 kHz, maxTail with a 3 s tail is 144000 frames, window is 2400 frames, and minTail is
    // 7200 frames.
    const int maxTail = static_cast<int>(settings.tail * sr);
    const int window = static_cast<int>(0.05 * sr);
    const int minTail = static_cast<int>(0.15 * sr);
    // Example: hold 2 s and tail 4 s put the deadline 16 s after note-on.
    const double deadline = noteOnTime + (settings.hold + settings.tail + kTakeGraceSeconds) * 1000.0;
    int quiet = 0;
    int w = off;
    while (true)
    {
        if (threadShouldExit())
            break;
        juce::Thread::sleep(50);
        w = r.writePos.load();
        if (w - off >= maxTail || w >= length - 1)
            break;
        if (inputHasChanged())
        {
            inputFault = InputFault::channels;
            break;
        }
        if (inputHasStopped() || nowMs() > deadline)
        {
            inputFault = InputFault::stalled;
            break;
        }
        if (inputIsDead(w))
        {
            inputFault = InputFault::dead;
            break;
        }
        double rms = 0.0;
        {
            const juce::ScopedLock lock(r.captureLock);
            const int channels = std::min(captureChannels, r.capture.getNumChannels());
            const int end = std::min(w, r.capture.getNumSamples());
            const int count = std::min(end, window);
            if (count > 0 && channels > 0)
            {
                double sum = 0.0;
                for (int c = 0; c < channels; ++c)
                {
                    const float* data = r.capture.getReadPointer(c);
                    for (int i = end - count; i < end; ++i)
                        sum += static_cast<double>(data[i]) * data[i];
                }
                rms = std::sqrt(sum / (static_cast<double>(channels) * count));
            }
        }
        // The tail ends after two quiet polls in a row, about 100 ms, and only once more than 150
        // ms have passed since note-off. A louder poll resets the count.
        if (rms < threshold && w - off > minTail)
        {
            if (quiet >= 1)
                break;
            ++quiet;
        }
        else
        {
            quiet = 0;
        }
    }

    r.recording.exchange(false);
    // The position is read again after recording stops, so the take includes every frame written
    // up to that moment.
    w = r.writePos.load();
    if (inputFault == InputFault::none && inputHasChanged())
        inputFault = InputFault::channels;
    // The final checks cover the whole take. sideWentSilent compares against the channels that
    // sounded in earlier takes.
    if (inputFault == InputFault::none && (inputIsDead(w) || watch.sideWentSilent(soundingChannels)))
        inputFault = InputFault::dead;
    if (inputFault != InputFault::none)
        return {};
    ends = watch.doubtfulEnds();
    soundingChannels |= watch.soundingChannels();
    // The noise floor comes from the first clean take only and is passed to every later take's
    // watch.
    if (!noiseFloor.has_value())
        noiseFloor = watch.noiseFloor();

    sv::autosample::Take take;
    {
        const juce::ScopedLock lock(r.captureLock);
        const int channels = std::min(captureChannels, r.capture.getNumChannels());
        const int frames = std::min(std::max(w, 1), r.capture.getNumSamples());
        take.audio.setSize(channels, frames);
        // Raw copies: what holds data is known from the write position, not from the capture
        // buffer's cleared flag.
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::copy(take.audio.getWritePointer(c), r.capture.getReadPointer(c), frames);
    }
    take.noteOff = off;
    // The note-on mark is placed at the pre-roll length, the position the wait before the note
    // aimed for.
    take.noteOn = pre;
    take.sampleRate = sr;
    // A 120 ms gap separates one take from the next.
    pause(120, 5);
    return take;
}

Job::LevelCheck Job::loudestCheck()
{
    LevelCheck check;
    const int velocity = velocityLayers(settings.layers).back();
    const double savedHold = settings.hold;
    // record reads settings.hold, so the check runs with a 1.2 s hold and restores the user's
    // value afterwards.
    settings.hold = 1.2;
    // Checks the lowest note, middle C and the highest note. Middle C is skipped when it lies
    // outside the range.
    for (const int note : {settings.lowNote, 60, settings.highNote})
    {
        if (threadShouldExit())
            break;
        if (note < settings.lowNote || note > settings.highNote)
            continue;
        setStatus("Comprobando el nivel: " + noteName(note) + " a velocidad " + juce::String(velocity)
                  + juce::String::fromUTF8("…"));
        auto take = recordChecked(note, velocity);
        if (inputFault != InputFault::none)
            break;
        const auto result = sv::autosample::process(take, false, 0.9, -1);
        if (result.silent)
            continue;
        // While nothing has been heard, the first audible take is taken as the loudest. After
        // that, only a higher peak replaces it. Noise and clipping are gathered over every audible
        // take.
        if (check.silent || result.peak > check.peak)
        {
            check.peak = result.peak;
            check.note = note;
            check.take = std::move(take);
        }
        check.noise = std::max(check.noise, result.noise);
        check.clipped = check.clipped || result.clipped;
        check.silent = false;
    }
    settings.hold = savedHold;
    return check;
}

juce::String Job::decibelText(double level)
{
    // Example: a level of 0.5 gives −6.0 dB. A level of zero or below reads −120.0 dB.
    const double db = level > 0.0 ? std::max(-120.0, 20.0 * std::log10(level)) : -120.0;
    return juce::String(db, 1) + " dB";
}

juce::String Job::levelAdvice(const LevelCheck& check) const
{
    juce::String advice;
    if (settings.changeProgram)
    {
        const auto programs = parsePrograms(settings.programs);
        if (!programs.empty())
            advice << "Voz " << programs.front() << ". ";
    }
    advice << "Pico " << decibelText(check.peak) << " (" << noteName(check.note) << " a velocidad "
           << velocityLayers(settings.layers).back()
           << juce::String::fromUTF8(", lo más fuerte que se grabará) · ruido de fondo ") << decibelText(check.noise)
           << ". ";
    // The limits 0.95 and 0.25 are about −0.4 dB and −12 dB.
    if (check.clipped || check.peak > 0.95f)
        advice << "Recorta: baja la ganancia de la entrada.";
    else if (check.peak < 0.25f)
        advice << juce::String::fromUTF8("Nivel bajo: sube la ganancia (ideal: pico entre −6 y −1 dB).");
    else
        advice << "Nivel correcto.";
    return advice;
}

juce::String Job::stereoReport(const sv::autosample::Take& take)
{
    if (take.audio.getNumChannels() < 2)
        return text("Grabando en mono (una sola entrada elegida).");
    // The held part of the note, kept inside the take even when its marks are not.
    const int frames = take.audio.getNumSamples();
    const int from = std::clamp(take.noteOn, 0, frames);
    // Clamped to the take, and always at least one frame long, so a note-off before or at note-on
    // still measures the first held frame.
    const int to = std::clamp(std::max(take.noteOff, take.noteOn + 1), from, frames);
    const float* left = take.audio.getReadPointer(0);
    const float* right = take.audio.getReadPointer(1);
    double ll = 0.0, rr = 0.0, lr = 0.0, diff = 0.0;
    for (int i = from; i < to; ++i)
    {
        const double l = left[i], r = right[i];
        ll += l * l;
        rr += r * r;
        lr += l * r;
        diff += (l - r) * (l - r);
    }
    const double n = std::max(1, to - from);
    const double rmsL = std::sqrt(ll / n);
    const double rmsR = std::sqrt(rr / n);
    // Normalised correlation: 1 means the sides match up to a gain, and 0 is used when either side
    // is silent.
    const double likeness = ll > 0.0 && rr > 0.0 ? lr / std::sqrt(ll * rr) : 0.0;

    juce::String report;
    report << "Entrada izquierda " << decibelText(rmsL) << juce::String::fromUTF8(" · derecha ") << decibelText(rmsR)
           << juce::String::fromUTF8(" · parecido ") << juce::String(likeness, 3) << ". ";
    // A side below 5% of the other, about 26 dB down, counts as receiving nothing.
    if (0.05 * rmsL > rmsR)
        report << text("Solo llega sonido a la entrada izquierda: revisa el cable de la salida R del módulo y la "
                       "entrada derecha.");
    else if (0.05 * rmsR > rmsL)
        report << text("Solo llega sonido a la entrada derecha: revisa el cable de la salida L del módulo y la "
                       "entrada izquierda.");
    else if (likeness > 0.999 && diff < ll * 0.000001 + 1e-12)
        report << text("Las dos entradas reciben la misma señal: llega en mono. Si la voz es estéreo, revisa que el "
                       "módulo tenga conectadas las dos salidas (L/MONO y R) o que la interfaz no esté sumando las "
                       "entradas.");
    else if (likeness > 0.995)
        report << text("Casi mono: la voz es muy centrada (prueba con una voz con chorus o un piano estéreo).");
    else
        report << text("Llega en estéreo.");
    return report;
}

void Job::fillGaps(std::vector<sv::svm::Stroke>& strokes)
{
    // Strokes are grouped by velLow, one group per velocity layer. Within a layer, key ranges
    // split at the midpoint between roots: roots 48 and 60 give 0–54 and 55–127. The outer ends
    // stretch to 0 and 127, and stable_sort keeps recording order for equal roots.
    std::map<int, std::vector<size_t>> layers;
    for (size_t i = 0; i < strokes.size(); ++i)
        layers[strokes[i].velLow].push_back(i);
    for (auto& [velLow, members] : layers)
    {
        std::stable_sort(members.begin(), members.end(),
                         [&](size_t a, size_t b) { return strokes[a].root < strokes[b].root; });
        strokes[members.front()].low = 0;
        strokes[members.back()].high = 127;
        for (size_t k = 0; k + 1 < members.size(); ++k)
        {
            auto& a = strokes[members[k]];
            auto& b = strokes[members[k + 1]];
            a.high = (a.root + b.root) / 2;
            b.low = a.high + 1;
        }
    }
}
} // namespace sv::autosampler
