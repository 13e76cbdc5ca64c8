// device_meta_test.cpp: the facts the device metadata report sends: the body's members and order,
// and where the download folder comes from.
#include "device_meta/device_meta.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <boost/json/serialize.hpp>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::device_meta {
namespace {

class DeviceMetaEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        auto found = values.find(std::string(name));
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> passwd_home() const override { return passwd; }
    std::map<std::string, std::string> values;
    std::optional<std::string> passwd;
};

TEST(DeviceMetaReport, BodyMembersInOrderWithNullForNoFolder) {
    DeviceMetaReport report{.account_id = "u-1", .default_save_dir = "/srv/dl", .app_version = "0.6.3", .path_style = "posix"};
    EXPECT_EQ(json::serialize(report_body(report)), R"({"defaultSaveDir":"/srv/dl","pathStyle":"posix","appVersion":"0.6.3"})");
    report.default_save_dir.reset();
    EXPECT_EQ(json::serialize(report_body(report)), R"({"defaultSaveDir":null,"pathStyle":"posix","appVersion":"0.6.3"})");
}

TEST(DeviceMetaReport, EngineFolderTrimmedElseTheUserFolder) {
    const auto user = [] { return std::optional<std::string>("/home/u/Downloads"); };
    const auto none = [] { return std::optional<std::string>(); };
    EXPECT_EQ(default_save_dir("  /srv/dl  ", user), "/srv/dl");
    EXPECT_EQ(default_save_dir("\u3000/srv/dl\t", user), "/srv/dl") << "Unicode white space";
    EXPECT_EQ(default_save_dir(" \t ", user), "/home/u/Downloads");
    EXPECT_EQ(default_save_dir(std::nullopt, user), "/home/u/Downloads");
    EXPECT_EQ(default_save_dir(std::nullopt, none), std::nullopt);
}

TEST(DeviceMetaReport, UserDownloadFolderFromUserDirs) {
    test_files::TempDir home;
    const auto config = home.path() / ".config";
    std::filesystem::create_directories(config);
    struct Row {
        const char* name;
        std::string file;  // empty: no user-dirs.dirs
        std::optional<std::string> expected;
    };
    const std::string h = home.path().string();
    const std::vector<Row> rows = {
        {"home-relative", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", h + "/Fetched"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl/\"\n", "/data/dl"},
        {"set to the home folder: unset", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", h + "/Downloads"},
        {"unquoted: malformed", "XDG_DOWNLOAD_DIR=$HOME/x\n", h + "/Downloads"},
        {"no file", "", h + "/Downloads"},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(config / "user-dirs.dirs");
        if (!row.file.empty()) std::ofstream(config / "user-dirs.dirs") << row.file;
        DeviceMetaEnvironment env;
        env.values["HOME"] = h;
        EXPECT_EQ(user_download_dir(env), row.expected) << row.name;
    }
    DeviceMetaEnvironment homeless;
    EXPECT_EQ(user_download_dir(homeless), std::nullopt);
    homeless.passwd = "/home/p";
    EXPECT_EQ(user_download_dir(homeless), std::optional<std::string>("/home/p/Downloads"));
}

}  // namespace
}  // namespace quorvale::agent::device_meta
