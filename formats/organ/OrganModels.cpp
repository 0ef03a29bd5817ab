/*
 * Turns an organ model number into its display name.
 */
#include "formats/organ/OrganModels.h"

namespace sv::organ
{
const char* organModelName(int model) noexcept
{
    static constexpr const char* names[] = {"B3", "Vox", "Farfisa", "Pipe 1", "Pipe 2", "B3 Bass"};
    // The bound 6 is the table's length.
    return model >= 0 && model < 6 ? names[model] : "B3";
}
} // namespace sv::organ
