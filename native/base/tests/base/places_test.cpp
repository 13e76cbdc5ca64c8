// places_test.cpp: the data home and the application folders, new and old.
#include "base/places.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_files.hpp"

namespace quorvale::places {
namespace {

namespace fs = std::filesystem;

// Only an absolute XDG_DATA_HOME counts. A relative or empty value is treated like an unset one
// and gives `.local/share` under the home.
TEST(Places, TheDataHomeIsAnAbsoluteXdgDataHomeElseTheHomesLocalShare) {
    const struct {
        std::optional<std::string> xdg;
        fs::path expected;
    } cases[] = {
        {std::nullopt, "/h/.local/share"},
        {"/data", "/data"},
        {"relative/data", "/h/.local/share"},
        {"", "/h/.local/share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("<unset>"));
        MapEnvironment env;
        // Unset and empty are separate cases, so the variable is set only when the row has a
        // value.
        if (c.xdg) env.set("XDG_DATA_HOME", *c.xdg);
        EXPECT_EQ(data_home("/h", env), c.expected);
    }
}

// The old place serves only while the new folder does not exist: once both do, the new one wins.
TEST(Places, AnApplicationFolderAtTheOldPlaceIsUsedUntilTheNewOneExists) {
    test_files::TempDir home;
    MapEnvironment env;
    const fs::path current = home.path() / ".local" / "share" / "app" / "agent";
    const fs::path old = home.path() / "Library" / "Application Support" / "app" / "agent";
    EXPECT_EQ(application_folder(home.path(), env, "app/agent"), current) << "neither exists";
    // The parent alone must not select the old place; the application folder itself has to exist
    // there.
    fs::create_directories(old.parent_path());
    EXPECT_EQ(application_folder(home.path(), env, "app/agent"), current) << "only the old one's parent exists";
    fs::create_directories(old);
    EXPECT_EQ(application_folder(home.path(), env, "app/agent"), old);
    fs::create_directories(current);
    EXPECT_EQ(application_folder(home.path(), env, "app/agent"), current);
    // Moving the data home changes which folder counts as the new one. Nothing exists under
    // `elsewhere`, so the old folder is used again, although the one under `.local/share` is still
    // there.
    env.set("XDG_DATA_HOME", (home.path() / "elsewhere").string());
    EXPECT_EQ(application_folder(home.path(), env, "app/agent"), old) << "a new data home without the folder";
}

}  // namespace
}  // namespace quorvale::places
