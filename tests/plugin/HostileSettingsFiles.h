#pragma once

#include "plugin/SettingsFileCheck.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

/** Settings files that every reader must set aside whole, without hanging, and go on from its
    defaults: what is no regular file, and what JUCE's properties file would take minutes to
    read. Shared by the tests of every settings file's loading seam. */
namespace sv::test
{
enum class HostileKind
{
    fifo,     ///< a FIFO with no writer
    zeroLink, ///< a link to /dev/zero: endless, and of size 0
    folder,   ///< a folder holding a file
    text      ///< a regular file holding `text`
};

struct HostileSettings
{
    const char* what;
    HostileKind kind;
    std::string text;
};

/** A properties file whose root holds `body`. */
inline std::string propertiesWith(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>" + body + "</PROPERTIES>\n";
}

/** `count` keys k0, k1, … each with a short value. */
inline std::string manyKeys(int count)
{
    std::string body;
    for (int i = 0; i < count; ++i)
        body += "<VALUE name=\"k" + std::to_string(i) + "\" val=\"1\"/>";
    return propertiesWith(body);
}

/** One key carrying `count` distinct attribute names. */
inline std::string manyAttributeNames(int count)
{
    std::string body = "<VALUE name=\"k\"";
    for (int i = 0; i < count; ++i)
        body += " a" + std::to_string(i) + "=\"\"";
    return propertiesWith(body + "/>");
}

/** One key holding `count` templates as its element. */
inline std::string manyTemplates(int count)
{
    std::string body = "<VALUE name=\"templates\"><TEMPLATES>";
    for (int i = 0; i < count; ++i)
        body += "<TEMPLATE name=\"" + std::to_string(i) + "\" messages=\"PC 1\"/>";
    return propertiesWith(body + "</TEMPLATES></VALUE>");
}

/** The table every seam runs. The texts are each one of the kinds the testers timed: 40,000
    keys took seconds per reading and 200,000 attribute names seconds more. */
inline std::vector<HostileSettings> hostileSettingsFiles()
{
    // One key whose value fills the file to one byte over the limit.
    const auto cap = static_cast<std::size_t>(settings::kMaxSettingsFileBytes);
    const auto frame = propertiesWith("<VALUE name=\"k\" val=\"\"/>").size();
    const auto overCap = propertiesWith("<VALUE name=\"k\" val=\"" + std::string(cap + 1 - frame, 'x') + "\"/>");
    return {
        { "a FIFO", HostileKind::fifo, {} },
        { "a link to /dev/zero", HostileKind::zeroLink, {} },
        { "a folder", HostileKind::folder, {} },
        { "40,000 keys", HostileKind::text, manyKeys(40000) },
        { "one key more than allowed", HostileKind::text, manyKeys(settings::kMaxSettingsKeys + 1) },
        { "200,000 distinct attribute names", HostileKind::text, manyAttributeNames(200000) },
        { "a key name of 100,000 bytes",
          HostileKind::text, propertiesWith("<VALUE name=\"" + std::string(100000, 'k') + "\" val=\"1\"/>") },
        { "one byte over the size limit", HostileKind::text, overCap },
        { "50,000 templates", HostileKind::text, manyTemplates(50000) },
    };
}

/** Makes `file` the hostile thing `c` describes. */
inline bool makeHostile(const juce::File& file, const HostileSettings& c)
{
    const auto path = file.getFullPathName().toStdString();
    switch (c.kind)
    {
        case HostileKind::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
        case HostileKind::zeroLink: return ::symlink("/dev/zero", path.c_str()) == 0;
        case HostileKind::folder:
            return file.createDirectory() && file.getChildFile("dentro.txt").replaceWithText("dentro");
        case HostileKind::text: return file.replaceWithData(c.text.data(), c.text.size());
    }
    return false;
}

/** Whether `aside` is the hostile thing `c` describes, whole. */
inline bool isHostileWhole(const juce::File& aside, const HostileSettings& c)
{
    const auto path = aside.getFullPathName().toStdString();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    switch (c.kind)
    {
        case HostileKind::fifo: return S_ISFIFO(info.st_mode);
        case HostileKind::zeroLink:
        {
            char target[64] {};
            return S_ISLNK(info.st_mode) && ::readlink(path.c_str(), target, sizeof(target) - 1) == 9
                && std::string(target) == "/dev/zero";
        }
        case HostileKind::folder:
            return S_ISDIR(info.st_mode) && aside.getChildFile("dentro.txt").loadFileAsString() == "dentro";
        case HostileKind::text:
        {
            juce::MemoryBlock bytes;
            return S_ISREG(info.st_mode) && aside.loadFileAsData(bytes)
                && bytes.getSize() == c.text.size() && std::memcmp(bytes.getData(), c.text.data(), c.text.size()) == 0;
        }
    }
    return false;
}

/** While it lives, gives every reader that opens the FIFO at `path` a settings file holding
    `document` and then its end. A reader that opens the FIFO blocking is thus always let go, so
    a test of one can never hang; and it reads `document`, so the test sees that it did. A
    reader that opens without blocking and refuses the FIFO reads nothing. */
class FifoFeeder
{
public:
    FifoFeeder(const juce::File& fifo, std::string documentText)
        : path(fifo.getFullPathName().toStdString()), document(std::move(documentText)),
          feeder([this] { run(); })
    {
    }

    ~FifoFeeder()
    {
        stop = true;
        feeder.join();
    }

    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;

private:
    void run()
    {
        // A reader that refuses the FIFO may close it between our open and write.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        while (! stop)
        {
            // Succeeds only while a reader has the FIFO open (or waits in its open). Once the
            // FIFO is set aside the path may name the settings file saved afresh: left alone.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
            {
                struct stat info {};
                if (::fstat(writer, &info) == 0 && S_ISFIFO(info.st_mode))
                {
                    [[maybe_unused]] const auto written = ::write(writer, document.data(), document.size());
                }
                ::close(writer);
            }
            std::this_thread::yield();
        }
    }

    const std::string path;
    const std::string document;
    std::atomic<bool> stop { false };
    std::thread feeder;
};
} // namespace sv::test
