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
        if (home.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

private:
    std::string home;
};

[[maybe_unused]] const auto* const temporaryHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);
} // namespace
