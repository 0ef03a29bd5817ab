#pragma once

#include <lv2/urid/urid.h>

#include <string>
#include <vector>

namespace sv::test
{
/** A host's URI <-> URID table; URIDs start at 1 (0 means "no URID"). A host that maps every URI
    it sends itself before the first block leaves the audio thread only lookups. */
struct UridTable
{
    std::vector<std::string> uris;

    LV2_URID map(const char* uri)
    {
        for (size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri)
                return static_cast<LV2_URID>(i + 1);
        uris.emplace_back(uri);
        return static_cast<LV2_URID>(uris.size());
    }

    const char* unmap(LV2_URID urid) const
    {
        return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
    }
};
} // namespace sv::test
