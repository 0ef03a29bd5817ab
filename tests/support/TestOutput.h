#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace sv::test
{
/** The folder under the build tree that every test writes into (the build system names it).
    The test programs make it their temporary folder (TMPDIR) before any test starts, so
    scratch files, temporary homes and temporary files stay inside the build folder too. */
inline std::filesystem::path outputPath()
{
    return std::filesystem::path(SV_TEST_OUTPUT_DIR);
}

/** Where screenshots go: the folder SV_SCREENSHOT_DIR names, or "editor-screenshots" in the
    test output folder. Made when missing. */
inline std::filesystem::path screenshotPath()
{
    const char* chosen = std::getenv("SV_SCREENSHOT_DIR");
    const auto folder = chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen)
                                                             : outputPath() / "editor-screenshots";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}
} // namespace sv::test
