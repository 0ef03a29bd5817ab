#include "sampling/BackgroundJob.h"

#include "sampling/SelfSampler.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace sv::sampling
{
namespace
{
std::mutex& listMutex()
{
    static std::mutex m;
    return m;
}

std::vector<BackgroundJob*>& jobList()
{
    static std::vector<BackgroundJob*> jobs;
    return jobs;
}

std::atomic<int>& processorCount()
{
    static std::atomic<int> count { 0 };
    return count;
}
} // namespace

BackgroundJob::BackgroundJob(const juce::String& title, bool hasCancelButton, int cancellingTimeOutMs)
    : juce::ThreadWithProgressWindow(title, true, hasCancelButton, cancellingTimeOutMs, "Cancelar")
{
    addListener(this);
    const std::lock_guard<std::mutex> lock(listMutex());
    jobList().push_back(this);
}

BackgroundJob::~BackgroundJob()
{
    {
        const std::lock_guard<std::mutex> lock(listMutex());
        auto& jobs = jobList();
        jobs.erase(std::remove(jobs.begin(), jobs.end(), this), jobs.end());
    }
    // Normally long gone; otherwise it is told to stop and waited for, never killed. Its steps
    // look at the flag often, so the wait is short.
    signalThreadShouldExit();
    waitForThreadToExit(-1);
    removeListener(this);
}

void BackgroundJob::start()
{
    launchThread();
}

void BackgroundJob::exitSignalSent()
{
    cancelFlag.store(true);
}

void BackgroundJob::run()
{
    try
    {
        finished.store(work());
    }
    catch (const std::bad_alloc&)
    {
        outOfMemory();
        finished.store(!cancelFlag.load());
    }
    catch (const std::length_error&)
    {
        outOfMemory();
        finished.store(!cancelFlag.load());
    }
}

bool BackgroundJob::runAside(const std::function<void()>& step, const std::function<void()>& poll)
{
    std::atomic<bool> done { false };
    std::atomic<bool> memory { true };
    auto guarded = [&] {
        try
        {
            step();
        }
        catch (const std::bad_alloc&)
        {
            memory.store(false);
        }
        catch (const std::length_error&)
        {
            memory.store(false);
        }
        done.store(true);
    };
    std::thread worker;
    try
    {
        worker = std::thread(guarded);
    }
    catch (const std::system_error&)
    {
        guarded(); // no thread to be had: the step runs here, without progress
        return memory.load();
    }
    while (!done.load())
    {
        if (poll)
            poll();
        wait(100);
    }
    worker.join();
    return memory.load();
}

//==============================================================================
void processorCreated()
{
    ++processorCount();
}

void processorDestroyed()
{
    if (--processorCount() <= 0)
        stopAllJobs();
}

void stopAllJobs()
{
    std::vector<BackgroundJob*> jobs;
    {
        // Held while waiting, so that no job is deleted meanwhile; job threads never take it.
        const std::lock_guard<std::mutex> lock(listMutex());
        jobs = jobList();
        for (auto* job : jobs)
            job->signalThreadShouldExit();
        for (auto* job : jobs)
            job->waitForThreadToExit(-1);
    }
    // The windows and their timers go too, so no callback of a job runs after this. Off the
    // message thread they are left to their own completion, which shows nothing for a job that
    // was stopped.
    if (juce::MessageManager::existsAndIsCurrentThread())
        for (auto* job : jobs)
            delete job; // only the message thread deletes jobs, so each is still alive
}

int jobCount()
{
    const std::lock_guard<std::mutex> lock(listMutex());
    return static_cast<int>(jobList().size());
}
} // namespace sv::sampling
