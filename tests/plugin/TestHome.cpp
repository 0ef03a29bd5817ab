/*
 * Registers a googletest environment that, before the first test, makes a private temporary folder
 * for testTemporaryFolder and, unless kKeepHomeVariable is set, a fresh folder exported as HOME;
 * after the last test both are removed.
 */
#include "tests/plugin/TestHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace
{
class TemporaryHome : public ::testing::Environment
{
public:
    void SetUp() override
    {
        std::string scratch = (std::filesystem::temp_directory_path() / "sv-plugin-tests-tmp-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so the string's own buffer is passed.
        ASSERT_NE(mkdtemp(scratch.data()), nullptr);
        temporaryFolder() = scratch;
        // With the variable set, HOME keeps its inherited value and home stays empty, so TearDown
        // leaves it alone.
        if (std::getenv(kKeepHomeVariable) != nullptr)
            return;
        std::string pattern = (std::filesystem::temp_directory_path() / "sv-plugin-tests-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home = pattern;
        // Set before any test runs and before any thread starts, so no getenv races with it.
        ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    }

    void TearDown() override
    {
        std::error_code ignored;
        if (!temporaryFolder().empty())
            std::filesystem::remove_all(temporaryFolder(), ignored);
        if (!home.empty())
            std::filesystem::remove_all(home, ignored);
    }

    static std::string& temporaryFolder()
    {
        static std::string folder;
        return folder;
    }

private:
    std::string home;
};

// Registered during static initialisation, so SetUp runs before any test; googletest owns the
// object.
[[maybe_unused]] const auto* const temporaryHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);
} // namespace

juce::File testTemporaryFolder()
{
    return juce::File(TemporaryHome::temporaryFolder());
}
