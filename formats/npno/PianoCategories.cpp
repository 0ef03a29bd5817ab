/*
 * Gives the fixed English name of each known category number through one switch; every unlisted
 * number, 8 through 13 included, reads "Other".
 */
#include "formats/npno/PianoCategories.h"

namespace sv::npno
{
const char* pianoCategoryName(int category) noexcept
{
    switch (category)
    {
        case 1: return "Electric Grand";
        case 2: return "Electric";
        case 3: return "Electric Reed";
        case 4: return "Clav";
        case 5: return "Grand";
        case 6: return "Upright";
        case 7: return "Harpsichord";
        case 14: return "Digital";
        case 15: return "Misc";
        case 16: return "Mallets";
        default: return "Other";
    }
}
} // namespace sv::npno
