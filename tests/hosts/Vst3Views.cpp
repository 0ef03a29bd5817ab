// The plug-in's editors hosted through the VST3 interfaces themselves (see Vst3Views.h): the
// host loads the bundle's binary, makes each instance's component and controller, connects
// them and shows the controller's view in an X window of its own, with a plug frame that hands
// out the instance's own run loop.

#include "Vst3Views.h"

#include "XScreen.h"
#include "tests/support/Vst3Module.h"

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace
{
using namespace Steinberg;
using sv::test::vst3::answer;
using sv::test::vst3::HostApplication;
using sv::test::vst3::Module;

int failures = 0;

void fail(const std::string& what)
{
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
}

/** Counts the edits each parameter gets from the controller. */
class ComponentHandler : public Vst::IComponentHandler
{
public:
    tresult PLUGIN_API beginEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++edits[id];
        return kResultOk;
    }
    tresult PLUGIN_API endEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent(int32) override { return kResultOk; }
    tresult PLUGIN_API queryInterface(const TUID asked, void** obj) override
    {
        return answer(this, asked, Vst::IComponentHandler_iid, obj);
    }
    SV_VST3_HOST_OBJECT_REFS

    int editsOf(Vst::ParamID id)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return edits[id];
    }

private:
    std::mutex mutex;
    std::map<Vst::ParamID, int> edits;
};

/** One instance's run loop, as Carla gives each instance: the file descriptors its handlers
    watch, served when the host calls serve(). Once the host has freed it with its instance,
    any call is a fault of the plug-in (the object stays, so the call is seen, not undefined). */
class RunLoop : public Linux::IRunLoop
{
public:
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (freed)
            ++callsAfterFree;
        else if (handler != nullptr)
            watched.push_back({ handler, fd });
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (freed)
            ++callsAfterFree;
        watched.erase(std::remove_if(watched.begin(), watched.end(), [&](const Watch& w) { return w.handler == handler; }),
                      watched.end());
        return kResultTrue;
    }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (freed)
            ++callsAfterFree;
        else
            timers.insert(handler);
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (freed)
            ++callsAfterFree;
        timers.erase(handler);
        return kResultTrue;
    }
    tresult PLUGIN_API queryInterface(const TUID asked, void** obj) override
    {
        return answer(this, asked, Linux::IRunLoop_iid, obj);
    }
    SV_VST3_HOST_OBJECT_REFS

    /** Calls the handler of every watched descriptor that can be read now, and every timer. */
    void serve()
    {
        std::vector<Watch> now;
        std::vector<Linux::ITimerHandler*> ticking;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            now = watched;
            ticking.assign(timers.begin(), timers.end());
        }
        std::vector<pollfd> fds;
        for (const auto& w : now)
            fds.push_back({ w.fd, POLLIN, 0 });
        if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0)
            for (size_t i = 0; i < fds.size(); ++i)
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && isWatched(now[i]))
                    now[i].handler->onFDIsSet(now[i].fd);
        for (auto* timer : ticking)
            timer->onTimer();
    }

    /** The host frees the loop with its instance. */
    void free()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        freed = true;
    }

    int handlers()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(watched.size() + timers.size());
    }

    int callsAfterFree = 0;

private:
    struct Watch
    {
        Linux::IEventHandler* handler;
        Linux::FileDescriptor fd;
    };

    /** Still watched: an earlier handler of this round may have unregistered it. */
    bool isWatched(const Watch& w)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(watched.begin(), watched.end(),
                           [&](const Watch& o) { return o.handler == w.handler && o.fd == w.fd; });
    }

    std::mutex mutex;
    std::vector<Watch> watched;
    std::set<Linux::ITimerHandler*> timers;
    bool freed = false;
};

/** The frame of one instance's view: it resizes the view as asked and hands out the
    instance's run loop. */
class PlugFrame : public IPlugFrame
{
public:
    explicit PlugFrame(RunLoop& loopIn) : loop(loopIn) {}

    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* size) override
    {
        return view != nullptr && size != nullptr ? view->onSize(size) : kInvalidArgument;
    }
    tresult PLUGIN_API queryInterface(const TUID asked, void** obj) override
    {
        if (sv::test::vst3::sameId(asked, Linux::IRunLoop_iid))
        {
            loop.addRef();
            *obj = static_cast<Linux::IRunLoop*>(&loop);
            return kResultOk;
        }
        return answer(this, asked, IPlugFrame_iid, obj);
    }
    SV_VST3_HOST_OBJECT_REFS

private:
    RunLoop& loop;
};

/** How a host detaches a view. */
enum class Detach
{
    removedFirst, ///< removed(), then setFrame(nullptr)
    frameFirst,   ///< setFrame(nullptr), then removed(), as Carla does
};

/** One instance: its component and controller, connected, its run loop and frame, and its
    view in a window of the host's own once shown. */
class Instance
{
public:
    Instance(Module& module, HostApplication& host)
    {
        component = module.create<Vst::IComponent>(module.componentId, Vst::IComponent_iid);
        if (component == nullptr)
        {
            fail("the factory made no component");
            return;
        }
        component->initialize(&host);
        TUID controllerId {};
        if (component->getControllerClassId(controllerId) == kResultOk)
            controller = module.create<Vst::IEditController>(controllerId, Vst::IEditController_iid);
        if (controller == nullptr)
        {
            fail("the factory made no edit controller");
            return;
        }
        controller->initialize(&host);
        component->queryInterface(Vst::IConnectionPoint_iid, reinterpret_cast<void**>(&componentPoint));
        controller->queryInterface(Vst::IConnectionPoint_iid, reinterpret_cast<void**>(&controllerPoint));
        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->connect(controllerPoint);
            controllerPoint->connect(componentPoint);
        }
        controller->setComponentHandler(&handler);
        view = controller->createView(Vst::ViewType::kEditor);
        if (view == nullptr)
            fail("the controller made no view");
    }

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    /** Attaches the view to a window of the host's at (x, y). */
    bool show(XScreen& screen, int atX, int atY)
    {
        if (view == nullptr || view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue)
            return false;
        // A view that was removed has no size until it is attached again: its window keeps the
        // size it had.
        ViewRect size {};
        if (view->getSize(&size) == kResultTrue && size.getWidth() > 0 && size.getHeight() > 0)
        {
            width = size.getWidth();
            height = size.getHeight();
        }
        x = atX;
        y = atY;
        window = screen.openWindow(x, y, width, height);
        view->setFrame(&frame);
        attached = view->attached(reinterpret_cast<void*>(window), kPlatformTypeX11EmbedWindowID) == kResultTrue;
        return attached;
    }

    /** Detaches the view (if it was shown) in the given order and closes its window, as a host
        hides an editor. */
    void hide(XScreen& screen, Detach order)
    {
        if (view != nullptr && attached && order == Detach::frameFirst)
        {
            view->setFrame(nullptr);
            view->removed();
        }
        else if (view != nullptr && attached)
        {
            view->removed();
            view->setFrame(nullptr);
        }
        attached = false;
        if (window != 0)
            screen.closeWindow(window);
        window = 0;
    }

    /** Hides the view and releases it, frees the run loop, and ends the component and the
        controller. */
    void remove(XScreen& screen, Detach order)
    {
        hide(screen, order);
        if (view != nullptr)
            view->release();
        view = nullptr;
        loop.free();
        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->disconnect(controllerPoint);
            controllerPoint->disconnect(componentPoint);
        }
        for (auto* point : { componentPoint, controllerPoint })
            if (point != nullptr)
                point->release();
        componentPoint = controllerPoint = nullptr;
        if (controller != nullptr)
        {
            controller->setComponentHandler(nullptr);
            controller->terminate();
            controller->release();
            controller = nullptr;
        }
        if (component != nullptr)
        {
            component->terminate();
            component->release();
            component = nullptr;
        }
    }

    Vst::IComponent* component = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IConnectionPoint* componentPoint = nullptr;
    Vst::IConnectionPoint* controllerPoint = nullptr;
    IPlugView* view = nullptr;
    ComponentHandler handler;
    RunLoop loop;
    PlugFrame frame { loop };
    unsigned long window = 0;
    bool attached = false;
    int x = 0, y = 0;
    int width = 1, height = 1; ///< the window's size, the view's when it last had one
};
} // namespace

int checkViewsWithRunLoopsOfTheirOwn(const std::string& bundlePath, std::uint32_t organOnId)
{
    failures = 0;
    XScreen screen;
    if (!screen.isOpen())
    {
        fail("no X display to show the editors on (run the host under xvfb-run)");
        return failures;
    }
    Module module(bundlePath);
    if (!module.isOpen())
    {
        fail("the bundle's binary did not load: " + bundlePath);
        return failures;
    }
    HostApplication host;
    std::vector<Instance*> live; // the instances whose run loops the host serves

    // The host's main loop: every live instance's run loop in turn, until `done` holds; the
    // deadline only bounds a failure.
    const auto serveUntil = [&](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            for (auto* instance : live)
                instance->loop.serve();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    const auto serveFor = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        serveUntil([&] { return std::chrono::steady_clock::now() >= end; });
    };

    // Points in the editor's own pixels: the organ tab's pilot light, and a point of the
    // library button that an editor at the top left does not cover.
    constexpr int pilotX = 333, buttonY = 26, visibleX = 960;
    const auto show = [&](Instance& instance, int x, int y, int pointX) {
        live.push_back(&instance);
        if (!instance.show(screen, x, y))
            return false;
        // The plug-in's window inside the host's: two levels below the root.
        return serveUntil([&] { return screen.depthAt(x + pointX, y + buttonY) >= 2; });
    };
    const auto remove = [&](Instance& instance, Detach order, const char* name) {
        live.erase(std::remove(live.begin(), live.end(), &instance), live.end());
        instance.remove(screen, order);
        if (instance.loop.handlers() != 0)
            fail(std::string("the ") + name + " instance's view left its handler with the run loop its host freed");
        std::printf("views: the %s instance is removed (%s)\n", name,
                    order == Detach::frameFirst ? "setFrame(nullptr), then removed()" : "removed(), then setFrame(nullptr)");
    };
    const auto answers = [&](Instance& instance) {
        const int before = instance.handler.editsOf(organOnId);
        screen.click(instance.x + pilotX, instance.y + buttonY);
        return serveUntil([&] { return instance.handler.editsOf(organOnId) > before; });
    };
    // Painted: the editor's area on the screen shows more than a few colours (a window the
    // plug-in never drew stays black).
    const auto painted = [&](const Instance& instance) {
        serveFor(300);
        const auto picture = screen.capture(1280, 1024);
        std::set<std::uint32_t> colours;
        for (int y = instance.y; y < std::min(picture.height, instance.y + instance.height); y += 3)
            for (int x = instance.x; x < std::min(picture.width, instance.x + instance.width); x += 3)
                colours.insert(picture.argb[static_cast<size_t>(y * picture.width + x)]);
        return colours.size() > 8;
    };
    const auto check = [&](bool ok, const std::string& what) {
        if (!ok)
            fail(what);
        return ok;
    };

    auto first = std::make_unique<Instance>(module, host);
    auto second = std::make_unique<Instance>(module, host);
    if (!check(show(*second, 0, 0, pilotX) && show(*first, 180, 264, visibleX), "the first two editors did not appear"))
        return failures;
    serveFor(300);
    check(answers(*second), "the second editor did not answer a click while both instances were there");

    remove(*first, Detach::frameFirst, "first");
    check(answers(*second), "the second editor did not answer a click after the first instance was removed");
    check(painted(*second), "the second editor is not drawn after the first instance was removed");

    // The host hides the second editor and shows it again.
    second->hide(screen, Detach::frameFirst);
    if (check(second->show(screen, 0, 0) && serveUntil([&] { return screen.depthAt(pilotX, buttonY) >= 2; }),
              "the second editor did not appear again after it was hidden"))
    {
        check(answers(*second), "the second editor did not answer a click after it was hidden and shown again");
        check(painted(*second), "the second editor is not drawn after it was hidden and shown again");
    }

    auto third = std::make_unique<Instance>(module, host);
    if (check(show(*third, 180, 264, visibleX), "a third editor did not appear after the first instance was removed"))
    {
        check(answers(*third), "the third editor did not answer a click");
        check(painted(*third), "the third editor is not drawn");
    }

    remove(*second, Detach::removedFirst, "second");
    check(answers(*third), "the third editor did not answer a click after the second instance was removed");

    // A fourth instance whose view is made but never shown, then the host quits with the third
    // editor shown: it tears the instances down on another thread while its main thread, which
    // served the editors, waits for that thread.
    auto fourth = std::make_unique<Instance>(module, host);
    serveFor(100);
    live.clear();
    auto quit = std::async(std::launch::async, [&] {
        third->remove(screen, Detach::frameFirst);
        fourth->remove(screen, Detach::frameFirst);
    });
    if (quit.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        fail("the host's quit did not return: the instances' teardown waits for the main thread");
        std::fflush(stdout);
        std::_Exit(1);
    }
    std::printf("views: the host quit with the third editor shown and the fourth instance's view never shown\n");

    for (const auto* instance : { first.get(), second.get(), third.get(), fourth.get() })
        if (instance->loop.callsAfterFree > 0)
            fail("the plug-in called a run loop its host had freed with its instance");
    return failures;
}
