#include "sampling/RevealFolder.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace sv
{
namespace
{
std::mutex& hookMutex()
{
    static std::mutex m;
    return m;
}

std::function<void(const juce::File&)>& hookSlot()
{
    static std::function<void(const juce::File&)> hook;
    return hook;
}
} // namespace

void setRevealFolderHook(std::function<void(const juce::File&)> hook)
{
    const std::lock_guard<std::mutex> lock(hookMutex());
    hookSlot() = std::move(hook);
}

bool revealFolder(const juce::File& folder)
{
    const juce::File target = folder.isDirectory() ? folder : folder.getParentDirectory();
    {
        const std::lock_guard<std::mutex> lock(hookMutex());
        if (hookSlot())
        {
            hookSlot()(target);
            return true;
        }
    }
    if (!target.isDirectory())
        return false;

    // A ChildProcess started with an argument list is exec'd directly: the path reaches
    // xdg-open as one argument, whatever characters it holds. Started viewers are kept until
    // they have ended, so that asking whether they run reaps them (no zombies are left).
    static std::mutex runningMutex;
    static std::vector<std::unique_ptr<juce::ChildProcess>> running;
    const std::lock_guard<std::mutex> lock(runningMutex);
    running.erase(std::remove_if(running.begin(), running.end(),
                                 [](const auto& p) { return !p->isRunning(); }),
                  running.end());
    auto process = std::make_unique<juce::ChildProcess>();
    if (!process->start(juce::StringArray { "xdg-open", target.getFullPathName() }, 0))
        return false;
    running.push_back(std::move(process));
    return true;
}
} // namespace sv
