// Jobs with progress windows: the last processor stops and joins them, and running out of
// memory ends a job with a message rather than the host.

#include "tests/sampling/MessagePump.h"

#include "plugin/PluginProcessor.h"
#include "sampling/BackgroundJob.h"
#include "sampling/SelfSampler.h"

#include <gtest/gtest.h>

#include <new>

namespace
{
struct Seen
{
    std::atomic<bool> started { false }, deleted { false }, completed { false }, memory { false };
    bool abandoned = false;
};

class TestJob final : public sv::sampling::BackgroundJob
{
public:
    TestJob(Seen& s, bool throwBadAlloc) : BackgroundJob("Prueba", true, 10000), seen(s), oom(throwBadAlloc) {}
    ~TestJob() override { seen.deleted = true; }

private:
    bool work() override
    {
        seen.started = true;
        if (oom)
            throw std::bad_alloc();
        // A long step on a thread of its own, watching the job's flag.
        runAside(
            [this] {
                while (!cancelRequested())
                    juce::Thread::sleep(1);
            },
            {});
        return !cancelRequested();
    }
    void outOfMemory() override { seen.memory = true; }
    void threadComplete(bool) override
    {
        seen.completed = true;
        seen.abandoned = abandoned();
        delete this;
    }

    Seen& seen;
    bool oom;
};
} // namespace

TEST(BackgroundJobTest, TheLastProcessorStopsAndDeletesRunningJobs)
{
    sv::test::WindowRuntime gui;
    auto processor = std::make_unique<OrvelProcessor>();
    Seen seen;
    (new TestJob(seen, false))->start();
    ASSERT_TRUE(sv::test::pumpUntil([&] { return seen.started.load(); }));
    EXPECT_EQ(sv::sampling::jobCount(), 1);

    // Another processor coming and going leaves the job alone.
    std::make_unique<OrvelProcessor>().reset();
    EXPECT_FALSE(seen.deleted);
    EXPECT_EQ(sv::sampling::jobCount(), 1);

    processor.reset();
    EXPECT_TRUE(seen.deleted);
    EXPECT_FALSE(seen.completed); // stopped: no callback runs afterwards
    EXPECT_EQ(sv::sampling::jobCount(), 0);
}

TEST(BackgroundJobTest, CancelEndsTheJobQuietly)
{
    sv::test::WindowRuntime gui;
    Seen seen;
    auto* job = new TestJob(seen, false);
    job->start();
    ASSERT_TRUE(sv::test::pumpUntil([&] { return seen.started.load(); }));
    // What the window's Cancel button does: the window leaves its modal state.
    auto* window = sv::test::modal<juce::AlertWindow>();
    ASSERT_NE(window, nullptr);
    window->exitModalState(0);
    ASSERT_TRUE(sv::test::pumpUntil([&] { return seen.completed.load(); }));
    EXPECT_TRUE(seen.abandoned);
    EXPECT_TRUE(seen.deleted);
}

TEST(BackgroundJobTest, RunningOutOfMemoryIsReportedNotFatal)
{
    sv::test::WindowRuntime gui;
    Seen seen;
    (new TestJob(seen, true))->start();
    ASSERT_TRUE(sv::test::pumpUntil([&] { return seen.completed.load(); }));
    EXPECT_TRUE(seen.memory);
    EXPECT_FALSE(seen.abandoned);
}
