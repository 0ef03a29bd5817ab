#include "tests/support/TestOutput.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace
{
/** Points TMPDIR at a folder inside the test output folder before main() runs, that is before
    any test or thread starts (so no getenv races with it). Both the standard library's and the
    framework's temporary folder follow TMPDIR, and so do child processes. */
[[maybe_unused]] const bool temporaryFolderSet = []
{
    const auto folder = sv::test::outputPath() / "tmp";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return !error && setenv("TMPDIR", folder.c_str(), 1) == 0;
}();
} // namespace
