// device_identity_test.cpp: which legacy device identities are adopted, and how the legacy
// settings file is read.
#include <gtest/gtest.h>

#include "base/testing/temp_files.hpp"
#include "services/device_identity.hpp"

namespace quorvale::agent::services::device_identity {
namespace {

TEST(DeviceIdentityTest, UuidTextForms) {
    struct Case {
        std::string_view text;
        bool uuid;
    };
    // The accepted forms are hyphenated, 32 plain hex digits, braced and with the urn:uuid:
    // prefix. Among the refused ones, the text with a hyphen at its end still has 36 characters
    // and four hyphens, so the position of the hyphens has to be checked, not just their number.
    // The others lack a digit, lack the closing brace or contain a z.
    for (const Case& c : {Case{"6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c", true}, Case{"6f1c2a3b0d4e4f5a8b6c7d8e9f0a1b2c", true},
                          Case{"{6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c}", true},
                          Case{"urn:uuid:6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c", true},
                          Case{"6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2", false}, Case{"6f1c2a3b0d4e-4f5a-8b6c-7d8e9f0a1b2c-", false},
                          Case{"{6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c", false},
                          Case{"6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1bzc", false}, Case{"not-a-uuid", false}, Case{"", false}}) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(is_uuid_text(c.text), c.uuid);
    }
}

TEST(DeviceIdentityTest, AcceptedIdIsTrimmedAndLowerCasedAndTheNameCleaned) {
    // Control characters are removed from the name before its ends count as trimmed: \x01 and \x7f
    // go, the blank after \x7f stays, and the result is "Office PC".
    auto accepted = accept_legacy_identity(" \t6F1C2A3B-0D4E-4F5A-8B6C-7D8E9F0A1B2C\n", std::string("\x01Office\x7f PC "));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->device_id, "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c");
    EXPECT_EQ(accepted->device_name, "Office PC");
    // The id decides: if it is no UUID or is missing, the identity is refused even though the name
    // is good.
    EXPECT_FALSE(accept_legacy_identity(std::string("laptop"), std::string("Office")));
    EXPECT_FALSE(accept_legacy_identity(std::nullopt, std::string("Office")));
    auto blank_name = accept_legacy_identity(std::string("6f1c2a3b0d4e4f5a8b6c7d8e9f0a1b2c"), std::string(" \n"));
    ASSERT_TRUE(blank_name);
    // A name with nothing left after trimming does not refuse the identity; it is reported as
    // absent, not as an empty string.
    EXPECT_FALSE(blank_name->device_name.has_value());
}

TEST(DeviceIdentityTest, SettingsFileMembers) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        std::optional<std::string> id;
    };
    // The member with the "flutter." prefix wins as soon as it is present. When it holds a number,
    // the valid bare key beside it is not used as a fallback. Unreadable content gives no
    // identity, just like a missing file.
    const std::vector<Case> cases = {
        {"prefixed member first", R"({"flutter.cloud_device_id":"6f1c2a3b0d4e4f5a8b6c7d8e9f0a1b2c","cloud_device_id":"x"})",
         "6f1c2a3b0d4e4f5a8b6c7d8e9f0a1b2c"},
        {"bare key", R"({"cloud_device_id":"6F1C2A3B0D4E4F5A8B6C7D8E9F0A1B2C"})", "6f1c2a3b0d4e4f5a8b6c7d8e9f0a1b2c"},
        {"prefixed member not a string hides the bare key", R"({"flutter.cloud_device_id":5,"cloud_device_id":"6f1c2a3b0d4e4f5a8b6c7d8e9f0a1b2c"})",
         std::nullopt},
        {"not a UUID", R"({"cloud_device_id":"abc"})", std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"not an object", "[]", std::nullopt},
        {"missing file", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_files::TempDir dir;
        if (c.content) test_files::write_file(dir.path() / "settings.json", c.content);
        auto found = read_legacy_settings(dir.path());
        ASSERT_EQ(found.has_value(), c.id.has_value());
        if (found) {
            EXPECT_EQ(found->device_id, *c.id);
        }
    }
}

TEST(DeviceIdentityTest, MissingToolsGiveNoAnswer) {
    // An empty PATH leaves no directory to find the tools in, so both readers must answer with
    // nothing.
    MapEnvironment env{{"PATH", ""}};
    EXPECT_FALSE(read_legacy_default(kLegacyIdKey, platform::system_process_runner(), env));
    EXPECT_FALSE(read_scutil_name("ComputerName", platform::system_process_runner(), env));
}

// Tools found on PATH: their trimmed output counts only after a successful exit.
TEST(DeviceIdentityTest, ToolsOnThePathAnswerWithTheirTrimmedOutput) {
    test_files::TempDir bin;
    // Writes a small shell script under the tool's name and makes it executable, so that the
    // lookup on PATH finds it in place of the system tool.
    const auto script = [&](const char* name, const char* body) {
        const auto path = bin.path() / name;
        test_files::write_file(path, std::string("#!/bin/sh\n") + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    };
    // The script prints its own arguments with blanks around them, so one comparison checks the
    // argument order and the trimming.
    script("defaults", R"(printf '  %s|%s|%s \n' "$1" "$2" "$3")");
    // This one prints a usable name but exits with 1, which shows that the output of a failed tool
    // is discarded.
    script("scutil", "echo Studio; exit 1");
    MapEnvironment env{{"PATH", bin.path().string()}};
    EXPECT_EQ(read_legacy_default(kLegacyNameKey, platform::system_process_runner(), env),
              "read|com.quorvale.app|flutter.cloud_device_name");
    EXPECT_FALSE(read_scutil_name("ComputerName", platform::system_process_runner(), env));
}

}  // namespace
}  // namespace quorvale::agent::services::device_identity
