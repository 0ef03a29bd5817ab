#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace sv::test
{
/** A home folder of the host's own for the plug-ins it loads: made under TMPDIR, named by HOME
    and the XDG folders, removed when the host ends. The instrument's settings and library, the
    folders it adds on a first start and the framework's desktop queries (gsettings and its
    dconf files) then stay in it, whatever home the host was started with. Make it first thing
    in main(), before any thread starts, so no getenv races with it. */
class HostHome
{
public:
    HostHome()
    {
        // A caller that prepared a home for the plug-ins to start in (a throw-away one, as
        // hostile_settings.sh makes) names it with SV_HOST_HOME_GIVEN; that one is used as it is.
        if (const char* given = std::getenv("SV_HOST_HOME_GIVEN"); given != nullptr && *given != '\0')
        {
            ready = setenv("HOME", given, 1) == 0;
            return;
        }
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp")
                            + "/sv-host-home-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
        {
            std::perror("no temporary home folder");
            return;
        }
        folder = pattern;
        ready = setenv("HOME", folder.c_str(), 1) == 0;
        for (const auto& [variable, child] : { std::pair { "XDG_CONFIG_HOME", ".config" },
                                               std::pair { "XDG_CACHE_HOME", ".cache" },
                                               std::pair { "XDG_DATA_HOME", ".local/share" },
                                               std::pair { "XDG_STATE_HOME", ".local/state" } })
            ready = setenv(variable, (folder / child).c_str(), 1) == 0 && ready;
    }

    ~HostHome()
    {
        std::error_code ignored;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ignored);
    }

    HostHome(const HostHome&) = delete;
    HostHome& operator=(const HostHome&) = delete;

    /** False when the folder could not be made: the host should not run the plug-ins then. */
    bool made() const { return ready; }

private:
    std::filesystem::path folder;
    bool ready = false;
};
} // namespace sv::test
