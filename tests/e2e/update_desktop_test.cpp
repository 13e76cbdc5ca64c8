// The desktop agent's update road against a stand-in update site and the stand-ins of the macOS
// tools (codesign, hdiutil, ditto, open): the app bundle's signing team is read, the disk image
// offered, downloaded, mounted, copied, verified and swapped in, and the app started again; a new
// app that does not confirm its start gives way to the previous one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::WsTestClient;

#ifdef QUORVALE_TEST_HOOKS
#define UPDATE_DESKTOP_NEEDS_HOOKS() (void)0
#else
#define UPDATE_DESKTOP_NEEDS_HOOKS() GTEST_SKIP() << "the agent of this build has no tool stand-ins"
#endif

std::string desktop_update_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void desktop_update_write(const fs::path& path, const std::string& bytes, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

std::string desktop_update_sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

// The stand-ins: codesign reads the team from Contents/team, hdiutil "mounts" a tar.gz image by
// unpacking it, ditto copies, open records what it was asked to start (and starts it when asked).
void desktop_update_tools(const fs::path& tools) {
    desktop_update_write(tools / "codesign",
                         "#!/bin/sh\n"
                         "echo \"codesign $*\" >> \"$(dirname \"$0\")/calls.txt\"\n"
                         "for last; do :; done\n"
                         "if [ \"$1\" = \"--verify\" ]; then [ -f \"$last/Contents/team\" ] && exit 0; echo 'not signed' >&2; exit 1; fi\n"
                         "echo \"Executable=$last/Contents/MacOS/quorvale-agent\" >&2\n"
                         "if [ -f \"$last/Contents/team\" ]; then echo \"TeamIdentifier=$(cat \"$last/Contents/team\")\" >&2;"
                         " else echo 'TeamIdentifier=not set' >&2; fi\n",
                         0755);
    desktop_update_write(tools / "hdiutil",
                         "#!/bin/sh\n"
                         "echo \"hdiutil $*\" >> \"$(dirname \"$0\")/calls.txt\"\n"
                         "if [ \"$1\" = attach ]; then mount=$6; image=$7; mkdir -p \"$mount\" && tar -xzf \"$image\" -C \"$mount\"; exit $?; fi\n"
                         "for last; do :; done\n"
                         "rm -rf \"$last\"/* && exit 0\n",
                         0755);
    desktop_update_write(tools / "ditto",
                         "#!/bin/sh\n"
                         "echo \"ditto $*\" >> \"$(dirname \"$0\")/calls.txt\"\n"
                         "cp -a \"$1\" \"$2\"\n",
                         0755);
    // An app whose bundle holds Contents/run is started as well.
    desktop_update_write(tools / "open",
                         "#!/bin/sh\n"
                         "echo \"open $*\" >> \"$(dirname \"$0\")/calls.txt\"\n"
                         "if [ -f \"$2/Contents/run\" ]; then \"$2/Contents/MacOS/quorvale-agent\" >/dev/null 2>&1 & fi\n",
                         0755);
}

std::string desktop_update_asset_key() {
    utsname name{};
    ::uname(&name);
    const std::string_view machine(name.machine);
    return machine == "aarch64" || machine == "arm64" ? "macos_dmg_arm64" : "macos_dmg_x64";
}

// A running app (a copy of the agent in a bundle signed by team TEAM1), the new app as a "disk
// image" on a stand-in site, and the agent started from the bundle with the tool stand-ins.
struct DesktopUpdateRig {
    // `new_program`: the file the new bundle's executable is made of (none: a short text);
    // `starts`: whether open starts the new app.
    explicit DesktopUpdateRig(const std::map<std::string, std::string>& extra = {}, const std::string& new_program = {},
                              bool starts = false) {
        desktop_update_tools(tools.path());
        fs::create_directories(program.parent_path());
        fs::copy_file(QUORVALE_AGENT_BINARY, program);
        desktop_update_write(bundle / "Contents" / "team", "TEAM1");

        const fs::path new_bundle = work.path() / "image" / "Quorvale.app";
        desktop_update_write(new_bundle / "Contents" / "team", "TEAM1");
        const fs::path new_executable = new_bundle / "Contents" / "MacOS" / "quorvale-agent";
        desktop_update_write(new_executable, "new app", 0755);
        if (!new_program.empty()) {
            fs::copy_file(new_program, new_executable, fs::copy_options::overwrite_existing);
            ::chmod(new_executable.c_str(), 0755);
        }
        if (starts) desktop_update_write(new_bundle / "Contents" / "run", "");
        const fs::path image = work.path() / "Quorvale-0.7.0.dmg";
        if (std::system(("tar -czf '" + image.string() + "' -C '" + (work.path() / "image").string() + "' Quorvale.app").c_str()) != 0) {
            return;
        }
        const std::string package = desktop_update_read(image);
        const std::string entry = R"({"name":"Quorvale-0.7.0.dmg","size":)" + std::to_string(package.size()) + "}";
        desktop_update_write(site_root.path() / "release-stable.json",
                             R"({"version":"0.7.0","assets":{")" + desktop_update_asset_key() + R"(":)" + entry + "}}");
        desktop_update_write(site_root.path() / "download" / "v0.7.0" / "SHA256SUMS.txt",
                             desktop_update_sha256(package) + "  Quorvale-0.7.0.dmg\n");
        desktop_update_write(site_root.path() / "download" / "v0.7.0" / "Quorvale-0.7.0.dmg", package);
        site = std::make_unique<ChildProcess>(QUORVALE_UPDATE_SITE_BINARY, std::vector<std::string>{site_root.path().string()});
        if (!site->wait_for_stderr("update-site listening on")) return;
        std::smatch match;
        const std::string listening = site->stderr_text();
        if (!std::regex_search(listening, match, std::regex(R"(listening on 127\.0\.0\.1:([0-9]+))"))) return;

        std::map<std::string, std::string> env{
            {"QUORVALE_TEST_UPDATE_SITES", "http://127.0.0.1:" + match[1].str()},
            {"QUORVALE_TEST_PLATFORM_TOOLS", tools.path().string()},
            {"QUORVALE_TEST_CONTAINER_MARKER", (dirs.agent_data.path() / "no-container-marker").string()}};
        for (const auto& [name, value] : extra) env[name] = value;
        tray = std::make_unique<TrayAgent>(dirs, TrayAgentOptions{.env = std::move(env), .program = program.string()});
        agent = tray->process.get();
        client = tray->client.get();
        if (client) client->read_step = std::chrono::seconds(60);
    }
    std::string calls() const { return desktop_update_read(tools.path() / "calls.txt"); }

    TempDir apps;
    TempDir tools;
    TempDir work;
    TempDir site_root;
    fs::path bundle = apps.path() / "Quorvale.app";
    fs::path program = bundle / "Contents" / "MacOS" / "quorvale-agent";
    std::unique_ptr<ChildProcess> site;
    AgentDirs dirs;
    std::unique_ptr<TrayAgent> tray;
    // The app's process and its client, once it was started.
    ChildProcess* agent = nullptr;
    WsTestClient* client = nullptr;
};

TEST(UpdateDesktop, TheAppIsOfferedDownloadedMountedCopiedVerifiedSwappedAndStartedAgain) {
    UPDATE_DESKTOP_NEEDS_HOOKS();
    DesktopUpdateRig rig;
    ASSERT_NE(rig.client, nullptr) << rig.dirs.log();
    auto& client = rig.client;
    auto& agent = *rig.agent;
    auto& dirs = rig.dirs;
    const fs::path& bundle = rig.bundle;

    // Offered: the running app carries a team, so nothing stands in the way.
    const json::value checked = client->call(10, "agent.update.check", json::object{{"channel", "stable"}});
    ASSERT_TRUE(checked.as_object().contains("result")) << json::serialize(checked) << dirs.log();
    const json::value offered = checked.at("result");
    EXPECT_EQ(offered.at("phase"), "available") << json::serialize(offered);
    EXPECT_EQ(offered.at("installKind"), "macosApp");
    EXPECT_TRUE(!offered.as_object().contains("manualReason") || offered.at("manualReason").is_null())
        << json::serialize(offered);
    EXPECT_EQ(offered.at("assetName"), "Quorvale-0.7.0.dmg");

    client->send(R"({"jsonrpc":"2.0","id":11,"method":"agent.update.install","params":{}})");
    const auto exited = agent.wait_exit(std::chrono::seconds(120));
    ASSERT_EQ(exited, std::optional<int>(0)) << dirs.log() << agent.stderr_text();

    // Swapped: the new bundle in place, the old one kept hidden beside it, the app started again.
    EXPECT_EQ(desktop_update_read(bundle / "Contents" / "MacOS" / "quorvale-agent"), "new app");
    const fs::path backup = rig.apps.path() / (".Quorvale.app.old-" + std::to_string(agent.pid()));
    EXPECT_EQ(fs::file_size(backup / "Contents" / "MacOS" / "quorvale-agent"), fs::file_size(QUORVALE_AGENT_BINARY));
    const std::string calls = rig.calls();
    for (const std::string& expected : std::vector<std::string>{
             "codesign -dv --verbose=2 " + bundle.string(), "hdiutil attach -nobrowse -noautoopen -readonly -mountpoint ",
          "ditto ", "codesign --verify --deep --strict ", "hdiutil detach ",
          "open -n " + bundle.string() + " --args --after-update"}) {
        EXPECT_NE(calls.find(expected), std::string::npos) << expected << " in:\n" << calls;
    }
    EXPECT_TRUE(std::regex_search(calls, std::regex("hdiutil detach [^\\n]*\\n(.|\\n)*open -n")))
        << "the image is detached before the app starts again:\n" << calls;
    EXPECT_FALSE(fs::exists(rig.apps.path() / (".quorvale-staging-" + std::to_string(agent.pid()))));
}

// A new app that does not confirm its start (it never starts, or it hangs) is ended, the previous
// bundle comes back under the app's name and the app is started again.
TEST(UpdateDesktop, ANewAppThatDoesNotConfirmItsStartGivesWayToThePreviousOne) {
    UPDATE_DESKTOP_NEEDS_HOOKS();
    const struct {
        const char* what;
        std::string behaviour;  // of the new app's program; empty: it never starts
        bool undone;
    } rows[] = {
        {"never starts", "", true},
        {"hangs", "hang", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DesktopUpdateRig rig({{"QUORVALE_TEST_START_CONFIRM_MS", "2000"}, {"QUORVALE_TEST_NEW_PROGRAM", row.behaviour}},
                             row.behaviour.empty() ? std::string() : std::string(QUORVALE_UPDATE_PROGRAM_BINARY),
                             !row.behaviour.empty());
        ASSERT_NE(rig.client, nullptr) << rig.dirs.log();
        const json::value checked = rig.client->call(10, "agent.update.check", json::object{{"channel", "stable"}});
        ASSERT_TRUE(checked.as_object().contains("result")) << json::serialize(checked) << rig.dirs.log();
        rig.client->send(R"({"jsonrpc":"2.0","id":11,"method":"agent.update.install","params":{}})");
        ASSERT_EQ(rig.agent->wait_exit(std::chrono::seconds(120)), std::optional<int>(0)) << rig.dirs.log();
        const std::string start = "open -n " + rig.bundle.string() + " --args --after-update";

        // The previous bundle is back under the app's name, and the app is started once more.
        EXPECT_TRUE(eventually([&] {
            std::error_code error;
            return fs::file_size(rig.program, error) == fs::file_size(QUORVALE_AGENT_BINARY) && !error;
        }, std::chrono::seconds(60))) << rig.calls() << rig.agent->stderr_text();
        EXPECT_TRUE(eventually([&] {
            const std::string calls = rig.calls();
            const auto first = calls.find(start);
            return first != std::string::npos && calls.find(start, first + 1) != std::string::npos;
        })) << rig.calls();
        EXPECT_FALSE(fs::exists(rig.apps.path() / ".quorvale-app-swap"));
        if (row.behaviour == "hang") {
            std::string hung;
            for (const auto& entry : fs::recursive_directory_iterator(rig.apps.path())) {
                if (entry.path().filename() == "hung.txt") hung = desktop_update_read(entry.path());
            }
            ASSERT_FALSE(hung.empty()) << "the new app never ran";
            // Ended: gone, or a zombie nobody reaps in this container.
            const fs::path stat = "/proc/" + std::to_string(std::stol(hung)) + "/stat";
            EXPECT_TRUE(eventually([&] {
                const std::string text = desktop_update_read(stat);
                const auto close = text.rfind(')');
                return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
            })) << "the hung app was ended";
        }
    }
}

TEST(UpdateDesktop, WithoutASignatureReaderOrATeamTheAppIsNotOffered) {
    UPDATE_DESKTOP_NEEDS_HOOKS();
    const struct {
        const char* what;
        bool tools;
        bool team;
        std::string reason;
    } rows[] = {
        {"no codesign", false, true, "unsupported"},
        {"no team", true, false, "unofficialBuild"},
        {"codesign and a team", true, true, ""},  // the control: the same release is offered
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir apps;
        TempDir tools;
        if (row.tools) desktop_update_tools(tools.path());
        const fs::path bundle = apps.path() / "Quorvale.app";
        const fs::path program = bundle / "Contents" / "MacOS" / "quorvale-agent";
        fs::create_directories(program.parent_path());
        fs::copy_file(QUORVALE_AGENT_BINARY, program);
        if (row.team) desktop_update_write(bundle / "Contents" / "team", "TEAM1");
        TempDir site_root;
        desktop_update_write(site_root.path() / "release-stable.json",
                             R"({"version":"0.7.0","assets":{")" + desktop_update_asset_key() +
                                 R"(":{"name":"Quorvale-0.7.0.dmg","size":10}}})");
        // Listed, so the signature is what decides (an asset no list names is never offered).
        desktop_update_write(site_root.path() / "download" / "v0.7.0" / "SHA256SUMS.txt",
                             std::string(64, '0') + "  Quorvale-0.7.0.dmg\n");
        ChildProcess site(QUORVALE_UPDATE_SITE_BINARY, {site_root.path().string()});
        ASSERT_TRUE(site.wait_for_stderr("update-site listening on"));
        std::smatch match;
        const std::string listening = site.stderr_text();
        ASSERT_TRUE(std::regex_search(listening, match, std::regex(R"(listening on 127\.0\.0\.1:([0-9]+))")));
        AgentDirs dirs;
        auto env = dirs.env();
        env["QUORVALE_TEST_UPDATE_SITES"] = "http://127.0.0.1:" + match[1].str();
        env["QUORVALE_TEST_PLATFORM_TOOLS"] = tools.path().string();
        ChildProcess agent(program.string(), {}, env);
        auto client = dirs.holding_client();
        ASSERT_NE(client, nullptr) << dirs.log();
        const json::value checked = client->call(10, "agent.update.check", json::object{{"channel", "stable"}});
        ASSERT_TRUE(checked.as_object().contains("result")) << json::serialize(checked) << dirs.log();
        const json::value* reason = checked.at("result").as_object().if_contains("manualReason");
        if (row.reason.empty()) {
            EXPECT_TRUE(reason == nullptr || reason->is_null()) << json::serialize(checked);
        } else {
            EXPECT_EQ(reason ? *reason : json::value(), json::value(row.reason)) << json::serialize(checked);
        }
        client.reset();
        agent.signal(SIGTERM);
        agent.wait_exit(kStartLimit);
        site.signal(SIGKILL);
        site.wait_exit();
    }
}

}  // namespace
}  // namespace quorvale::e2e
