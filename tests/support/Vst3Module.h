#pragma once

// A built VST3 bundle loaded the way hosts load it, through the VST3 interfaces alone (the
// SDK's pluginterfaces headers), with the few host objects a plug-in asks for. Header only:
// the test hosts and the real-time tests share it.

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsthostapplication.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

namespace sv::test::vst3
{
inline bool sameId(const Steinberg::TUID a, const Steinberg::TUID b)
{
    return std::memcmp(a, b, sizeof(Steinberg::TUID)) == 0;
}

/** queryInterface of a host object that offers one interface, `own`, besides FUnknown. */
template <typename Interface>
Steinberg::tresult answer(Interface* self, const Steinberg::TUID asked, const Steinberg::TUID own, void** obj)
{
    if (sameId(asked, own) || sameId(asked, Steinberg::FUnknown_iid))
    {
        self->addRef();
        *obj = self;
        return Steinberg::kResultOk;
    }
    *obj = nullptr;
    return Steinberg::kNoInterface;
}

/** The reference counting of a host object, which the host owns and keeps for as long as the
    plug-in may use it: the plug-in's references only count. */
#define SV_VST3_HOST_OBJECT_REFS                                                                                       \
    Steinberg::uint32 PLUGIN_API addRef() override { return ++refs; }                                                  \
    Steinberg::uint32 PLUGIN_API release() override { return --refs; }                                                 \
    std::atomic<Steinberg::uint32> refs { 1 };

class HostApplication : public Steinberg::Vst::IHostApplication
{
public:
    Steinberg::tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override
    {
        const char* text = "sv test host";
        for (size_t i = 0; i <= std::strlen(text); ++i)
            name[i] = static_cast<Steinberg::Vst::TChar>(text[i]);
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API createInstance(Steinberg::TUID, Steinberg::TUID, void** obj) override
    {
        *obj = nullptr;
        return Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID asked, void** obj) override
    {
        return answer(this, asked, Steinberg::Vst::IHostApplication_iid, obj);
    }
    SV_VST3_HOST_OBJECT_REFS
};

/** The bundle's binary (the .so in Contents/ARCH-linux), entered with ModuleEntry, and its factory
    with the class ID of its audio component. */
class Module
{
public:
    explicit Module(const std::string& bundlePath)
    {
        std::error_code error;
        for (const auto& folder : std::filesystem::directory_iterator(std::filesystem::path(bundlePath) / "Contents", error))
            if (folder.path().filename().string().find("-linux") != std::string::npos)
                for (const auto& file : std::filesystem::directory_iterator(folder.path(), error))
                    if (file.path().extension() == ".so")
                        handle = dlopen(file.path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        using Entry = bool (*)(void*);
        using GetFactory = Steinberg::IPluginFactory* (*)();
        auto entry = reinterpret_cast<Entry>(dlsym(handle, "ModuleEntry"));
        exit = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit"));
        auto getFactory = reinterpret_cast<GetFactory>(dlsym(handle, "GetPluginFactory"));
        if (entry == nullptr || exit == nullptr || getFactory == nullptr || !entry(handle))
        {
            exit = nullptr;
            return;
        }
        factory = getFactory();
        for (Steinberg::int32 i = 0; factory != nullptr && i < factory->countClasses(); ++i)
        {
            Steinberg::PClassInfo info {};
            if (factory->getClassInfo(i, &info) == Steinberg::kResultOk
                && std::strcmp(info.category, kVstAudioEffectClass) == 0)
            {
                std::memcpy(componentId, info.cid, sizeof(Steinberg::TUID));
                found = true;
            }
        }
    }

    /** The library stays loaded: the plug-in's threads may still be ending. */
    ~Module()
    {
        if (factory != nullptr)
            factory->release();
        if (exit != nullptr)
            exit();
    }

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    /** Whether the binary loaded and its factory offers an audio component. */
    bool isOpen() const { return found; }

    /** A new instance of the component's class asking for interface `iid`, or null. */
    template <typename Interface>
    Interface* create(const Steinberg::TUID classId, const Steinberg::TUID iid)
    {
        void* made = nullptr;
        if (factory == nullptr || factory->createInstance(classId, iid, &made) != Steinberg::kResultOk)
            return nullptr;
        return static_cast<Interface*>(made);
    }

    Steinberg::IPluginFactory* factory = nullptr;
    Steinberg::TUID componentId {};

private:
    void* handle = nullptr;
    bool (*exit)() = nullptr;
    bool found = false;
};
} // namespace sv::test::vst3
