#pragma once

#include <filesystem>
#include <string>

namespace sv::io
{
/** Builds a file-system path from UTF-8 bytes; on POSIX the native form is those bytes. */
std::filesystem::path pathFromUtf8(const std::string& text);

/** Moves the file at `from` over `to`, replacing it atomically. Returns 0 on success and -1 on
    any failure; never throws. A failed move leaves `from` in place. */
int renameFile(const std::filesystem::path& from, const std::filesystem::path& to);
} // namespace sv::io
