#pragma once

namespace sv::npno
{
/** Name of a piano library's category number (the category byte of its identity): "Grand",
    "Electric", "Clav", ...; "Other" for every number without a name of its own. Used for the
    library's menu sections and the editor's description of the loaded piano. Any thread. */
const char* pianoCategoryName(int category) noexcept;
} // namespace sv::npno
