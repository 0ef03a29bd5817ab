#pragma once

#include "formats/organ/OrganParams.h"

#include <optional>
#include <string>

namespace sv::organ
{
/** The two organ layers of a Nord organ preset (.ns4o). */
struct OrganPreset
{
    std::string name;       ///< always empty: the file holds no name
    bool useLayerA = true;  ///< layer A is the one to apply: A is on, or B is not
    bool layerBOn = false;
    OrganParams layerA;
    OrganParams layerB;
};

/** Reads an organ preset from the whole file's bytes. On failure returns nothing and sets
    `error`; leaves `error` alone on success. Never reads past `size`. */
std::optional<OrganPreset> parseNs4o(const unsigned char* data, std::size_t size, std::string& error);
} // namespace sv::organ
