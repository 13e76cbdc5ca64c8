// device_identity_test.cpp: which legacy device identities are adopted, and how the legacy
// settings file is read.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "device_identity/device_identity.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::device_identity {
namespace {

TEST(DeviceIdentityTest, UuidTextForms) {
    struct Case {
        std::string_view text;
        bool uuid;
    };
    // Accepted are the hyphenated form, 32 bare digits, braces, and the urn:uuid: prefix. The
    // second refused text has the right 36 characters and four hyphens, but in the wrong places,
    // so counting them is not enough; the others are a digit short, lack a closing brace, contain
    // a z, or are no UUID at all.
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
    // The blanks around the id go and its letters are lowered. In the name the control characters
    // 0x01 and 0x7f and the trailing space are removed, while the space between the words stays.
    auto accepted = accept_legacy_identity(" \t6F1C2A3B-0D4E-4F5A-8B6C-7D8E9F0A1B2C\n", std::string("\x01Office\x7f PC "));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->device_id, "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c");
    EXPECT_EQ(accepted->device_name, "Office PC");
    // The id decides: without a valid one a good name is not adopted either.
    EXPECT_FALSE(accept_legacy_identity(std::string("laptop"), std::string("Office")));
    EXPECT_FALSE(accept_legacy_identity(std::nullopt, std::string("Office")));
    // A name that is blank after trimming counts as no name and does not cost the identity.
    auto blank_name = accept_legacy_identity(std::string("6f1c2a3b0d4e4f5a8b6c7d8e9f0a1b2c"), std::string(" \n"));
    ASSERT_TRUE(blank_name);
    EXPECT_FALSE(blank_name->device_name.has_value());
}

TEST(DeviceIdentityTest, SettingsFileMembers) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        // Empty when the settings must yield no identity at all.
        std::optional<std::string> id;
    };
    // The prefixed member is looked at first and settles the matter by being present: with the
    // number 5 in it, the valid id under the bare key is not used. Broken JSON, a wrong top-level
    // type and a missing file all end as no identity, not as an error.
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
        // Stops here when only one of the two has a value, so the id below is read only when both
        // do.
        ASSERT_EQ(found.has_value(), c.id.has_value());
        if (found) {
            EXPECT_EQ(found->device_id, *c.id);
        }
    }
}

// A directory on PATH with fake system tools in it.
struct FakeTools {
    test_files::TempDir bin;
    // The initializer reads the path of bin, so bin must stay declared above env. PATH holds this
    // one directory, which keeps the real system tools from being found.
    MapEnvironment env{{"PATH", bin.path().string()}};

    void add(const char* name, const std::string& body) const {
        const auto path = bin.path() / name;
        test_files::write_file(path, "#!/bin/sh\n" + body + "\n");
        // The file needs the execute bit to be run as a tool; owner_all includes it.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
};

// Only the tools are fake: the real process runner starts them, so exit codes, signals and output
// pass through the operating system.
std::optional<std::string> read_default(async::Runtime& runtime, std::string_view key, const Environment& env) {
    return testing::run(runtime, read_legacy_default(std::string(key), platform::system_process_runner(), env));
}

TEST(DeviceIdentityTest, MissingToolsGiveNoAnswer) {
    auto runtime = testing::make_runtime();
    // With an empty PATH neither tool can be found, and that reads as no answer.
    MapEnvironment env{{"PATH", ""}};
    EXPECT_FALSE(read_default(*runtime, kLegacyIdKey, env));
    EXPECT_FALSE(read_scutil_name("ComputerName", platform::system_process_runner(), env));
}

// Only a successful run with printable text answers, trimmed; what goes to standard error never counts.
TEST(DeviceIdentityTest, LegacyDefaultIsTheTrimmedOutputOfASuccessfulRun) {
    auto runtime = testing::make_runtime();
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> expected;
    };
    // The fake tool prints its arguments to show the command line: read, the domain, then the key.
    // A value printed before an exit by signal is not used, since the run did not succeed, and
    // octal 377 is the byte 0xFF, which cannot occur in UTF-8.
    const std::vector<Case> cases = {
        {"value with a trailing line feed", "echo 'Studio Mac'; echo noise >&2", "Studio Mac"},
        {"the arguments, in order", R"(printf ' %s|%s|%s\n' "$1" "$2" "$3")", "read|com.quorvale.app|flutter.cloud_device_name"},
        {"only blanks", "printf ' \t\n\n'", std::nullopt},
        {"unknown key", "echo 'The domain/default pair does not exist' >&2; exit 1", std::nullopt},
        {"output that is not UTF-8", "printf 'Studio\\377\\n'", std::nullopt},
        {"killed by a signal", "echo value; kill -9 $$", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        tools.add("defaults", c.body);
        EXPECT_EQ(read_default(*runtime, kLegacyNameKey, tools.env), c.expected);
    }
}

TEST(DeviceIdentityTest, AHangingDefaultsToolIsKilledAtItsLimit) {
    auto runtime = testing::make_runtime();
    FakeTools tools;
    const auto pid_file = tools.bin.path() / "pid";
    // The shell writes its own process id and then turns into sleep through exec, which keeps that
    // id, so the file names the very process that hangs. The word "late" is printed before the
    // hang and must not be taken for an answer.
    tools.add("defaults", "echo $$ > '" + pid_file.string() + "'; echo late; exec sleep 60");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_default(*runtime, kLegacyIdKey, tools.env));
    // The read waited out the whole limit; a shorter time would mean the tool had failed early and
    // had not been killed for hanging.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kCommandLimit);
    const auto pid = static_cast<pid_t>(std::stol(test_files::read_file(pid_file)));
    // Killed and reaped before the read gave up, so the process is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    // Signal 0 sends nothing and only asks whether the process exists. A killed process that
    // nobody had waited for would still be found, so ESRCH shows it was reaped as well.
    EXPECT_EQ(errno, ESRCH);
}

// The settings file wins and the user defaults are not asked; without it, the two defaults
// reads give the identity, and each source is named in the log.
TEST(DeviceIdentityTest, LegacyIdentityComesFromTheSettingsFileFirstThenTheUserDefaults) {
    auto runtime = testing::make_runtime();
    FakeTools tools;
    const auto asked = tools.bin.path() / "asked";
    // Each run appends the key it was asked for to a file, which lets the test see which reads
    // took place and in what order. Keys ending in _id get an upper-case UUID, any other key gets
    // the name.
    tools.add("defaults", "echo \"$3\" >> '" + asked.string() +
                              "'\ncase $3 in *_id) echo 6F1C2A3B-0D4E-4F5A-8B6C-7D8E9F0A1B2C;; *) echo 'Old Mac';; esac");
    test_files::TempDir engine_dir;
    log::ScopedCapture capture;
    auto find = [&](bool read_defaults) {
        return testing::run(*runtime, find_legacy_identity(engine_dir.path(), read_defaults,
                                                           platform::system_process_runner(), tools.env));
    };

    // No settings file exists yet, so this falls through to the user defaults.
    auto from_defaults = find(true);
    ASSERT_TRUE(from_defaults);
    EXPECT_EQ(from_defaults->device_id, "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c");
    EXPECT_EQ(from_defaults->device_name, "Old Mac");
    // One read for the id, then one for the name.
    EXPECT_EQ(test_files::read_file(asked), "flutter.cloud_device_id\nflutter.cloud_device_name\n");
    EXPECT_EQ(capture.count("found Flutter-era cloud device identity in NSUserDefaults"), 1u);
    EXPECT_FALSE(find(false)) << "the server agent never asks the user defaults";

    test_files::write_file(engine_dir.path() / "settings.json", R"({"cloud_device_id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"})");
    auto from_file = find(true);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->device_id, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
    // The record has not grown since the first search, so neither the search with defaults turned
    // off nor the one that found the file ran the tool.
    EXPECT_EQ(test_files::read_file(asked), "flutter.cloud_device_id\nflutter.cloud_device_name\n");
    const auto records = capture.records();
    // The whole message is compared because the one logged for the user defaults begins with the
    // same words.
    const auto lookup = std::find_if(records.begin(), records.end(), [](const log::CapturedRecord& r) {
        return r.message == "found Flutter-era cloud device identity";
    });
    ASSERT_NE(lookup, records.end());
    EXPECT_EQ(lookup->target, "quorvale_agent::device_identity");
    EXPECT_EQ(lookup->field("source"), (engine_dir.path() / "settings.json").string());
}

}  // namespace
}  // namespace quorvale::agent::device_identity
