#pragma once

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

/** The thread of one kind of sound load. A newer load never waits for the one it replaces:
    that one is asked to stop, and the new thread waits for it to end before it starts reading.
    So the loads of a kind still run one at a time, and a reader that is slow to notice its
    cancel flag never blocks the thread that asked for the new load. All functions are called on
    one thread (the message thread, or the destructor's). */
class LoaderThread
{
public:
    LoaderThread() = default;
    LoaderThread(const LoaderThread&) = delete;
    LoaderThread& operator=(const LoaderThread&) = delete;
    ~LoaderThread() { stop(); }

    /** Asks the running load, if any, to stop; returns at once. */
    void cancel()
    {
        if (run != nullptr)
            run->cancel.store(true);
    }

    /** Cancels the running load and starts `body(cancel)` on a new thread once that load has
        ended; `cancel` is the new load's own flag. False when the system gives no thread: the
        cancelled load is then waited for here, and nothing runs. */
    template <typename Body>
    bool start(Body&& body)
    {
        cancel();
        auto next = std::make_shared<Run>();
        auto previous = std::make_shared<std::thread>(std::move(thread));
        try
        {
            thread = std::thread([previous, next, body = std::forward<Body>(body)]() mutable {
                if (previous->joinable())
                    previous->join();
                body(static_cast<const std::atomic<bool>&>(next->cancel));
                next->done.store(true);
            });
        }
        catch (const std::system_error&)
        {
            if (previous->joinable())
                previous->join();
            run.reset();
            return false;
        }
        run = std::move(next);
        return true;
    }

    /** Joins the thread when that cannot wait for a reader: the caller has seen its load finish
        (a load not cancelled), or its body has returned. True when it joined. */
    bool reap()
    {
        if (! thread.joinable())
            return false;
        if (run != nullptr && run->cancel.load() && ! run->done.load())
            return false;
        thread.join();
        return true;
    }

    /** Whether a thread is there to reap. */
    bool joinable() const { return thread.joinable(); }

    /** Cancels the running load and waits for every thread of the kind (destructor). */
    void stop()
    {
        cancel();
        if (thread.joinable())
            thread.join();
    }

private:
    struct Run
    {
        std::atomic<bool> cancel { false };
        std::atomic<bool> done { false };
    };
    std::thread thread;
    std::shared_ptr<Run> run;
};
