#pragma once

namespace sv::organ
{
/** Name of an organ model number (OrganParams::model): 0 "B3", 1 "Vox", 2 "Farfisa",
    3 "Pipe 1", 4 "Pipe 2", 5 "B3 Bass"; "B3" for any other number. Used by the library's menu
    sections and the editor's organ description. Any thread. */
const char* organModelName(int model) noexcept;
} // namespace sv::organ
