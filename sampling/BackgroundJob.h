#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>

namespace sv::sampling
{
/** A job with a progress window whose thread ends on its own terms. The framework's window
    stops its thread with a timeout after Cancel (and whenever another window becomes modal over
    it) and kills it when the timeout passes; a job built on this class never gets there: the
    exit signal raises its own cancel flag, which every long step it runs — on its thread or on
    threads it starts — checks often, so the thread ends well inside the timeout.

    Every job is listed process-wide while it exists, so that the last processor to go can stop
    and join the jobs still running (`stopAllJobs`): no job thread may run once the plug-in's
    code is unloaded. Those waits, and the one in the destructor, have no timeout of their own
    (a thread is never killed); they are short because every long step of a job — loading,
    converting, rendering a block, cleaning a take, estimating, writing a chunk of the file —
    looks at the flag again after a small amount of work. Running out of memory anywhere in `work` ends the job with a message
    instead of ending the host.

    The Cancel button reads "Cancelar". Message thread: construction, `start`,
    `threadComplete`, deletion. */
class BackgroundJob : public juce::ThreadWithProgressWindow, private juce::Thread::Listener
{
public:
    BackgroundJob(const juce::String& title, bool hasCancelButton, int cancellingTimeOutMs);
    ~BackgroundJob() override;

    /** Starts the thread and shows the window (`launchThread`). */
    void start();

    /** True once the job has been asked to stop (Cancel, or the last processor going). Any
        thread. */
    bool cancelRequested() const noexcept { return cancelFlag.load(); }
    /** The flag long steps poll; it becomes true when the job is asked to stop. */
    const std::atomic<bool>* cancelFlagPointer() const noexcept { return &cancelFlag; }
    /** The same flag for readers that take a non-const pointer; they only read it. */
    std::atomic<bool>* cancelFlagPointer() noexcept { return &cancelFlag; }

    /** True when `work` returned because the job was asked to stop (or did not run at all):
        then nothing is shown. A job whose work ran to its end reports it, even when the stop
        came during its last, uninterruptible step. Message thread, in `threadComplete`. */
    bool abandoned() const noexcept { return !finished.load(); }

protected:
    /** The job's work, on its thread. Returns false when it stopped because it was asked to;
        true when it ran to its end (also when that end is a failure it reports). */
    virtual bool work() = 0;
    /** Called on the job thread when `work` ran out of memory. */
    virtual void outOfMemory() = 0;

    /** Runs `step` on a thread of its own and waits for it, waking every 0.1 s to call `poll`
        (progress and status). The step must watch `cancelFlagPointer()` itself; it is always
        joined before this returns. Returns false when the step ran out of memory. Job
        thread. */
    bool runAside(const std::function<void()>& step, const std::function<void()>& poll);

private:
    void run() final;
    void exitSignalSent() override;

    std::atomic<bool> cancelFlag { false };
    std::atomic<bool> finished { false };
};

/** Counts the live processors: the constructor calls `processorCreated`, the destructor
    `processorDestroyed`; when the last one goes, every job still listed is asked to stop and
    joined, and on the message thread its window is deleted. Any thread. */
void processorCreated();
void processorDestroyed();

/** Asks every listed job to stop and waits for their threads; on the message thread also
    deletes them. Any thread. */
void stopAllJobs();

/** Number of jobs that exist now. Any thread. */
int jobCount();
} // namespace sv::sampling
