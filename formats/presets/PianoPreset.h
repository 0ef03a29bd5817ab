#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sv::npno
{
/** The two piano layers of a Nord piano preset (.ns4n). */
struct PianoPreset
{
    struct Layer
    {
        bool on = false;
        int model = 0;          ///< piano type code 0..7 (see pianoLayerTypeName)
        uint32_t pianoId = 0;   ///< identifier of the piano library
        std::string pianoName;  ///< name of pianoId in kPianoNames; empty when not listed
        int touch = 1;          ///< 0, 1 or 2
        bool softRelease = false;
        bool stringRes = false;
        float volumeDb = 0.0f;
        int octave = 0;         ///< -2..2
    };

    std::array<Layer, 2> layers; ///< 0 = layer A, 1 = layer B
};

/** One row of the piano name table. */
struct PianoName
{
    uint64_t id;
    const char* name;
};

/** Piano library identifiers and names, ascending by identifier. */
extern const std::array<PianoName, 295> kPianoNames;

/** The name listed for a piano identifier, or empty. */
std::string pianoNameFor(uint32_t id);

/** Reads a piano preset from the whole file's bytes. On failure returns nothing and sets
    `error` to the Spanish message; leaves `error` alone on success. */
std::optional<PianoPreset> parseNs4n(const unsigned char* data, std::size_t length, std::string& error);

/** "Grand", "Upright", "Electric", "Clav", "Digital", "Misc"; "Piano" for other codes. */
const char* pianoLayerTypeName(int type);
} // namespace sv::npno
