// What another device of the account may make this agent download: the agent against the
// stand-in cloud and the stand-in engine (which writes each finished file). A file name that
// would be hidden or holds control characters, and an address no capture would take (another
// scheme, control characters, past the length every capture entry keeps to), never reach the
// engine: the cloud is told why the task failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "remote_rig.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The status and error the cloud holds for remote task `id`; empty when it has none.
std::pair<std::string, std::string> dispatch_rules_cloud_task(const RemoteCloud& cloud, const std::string& id) {
    const auto task = cloud.task(id);
    if (task.empty()) return {};
    const auto& error = task.at("error");
    return {std::string(task.at("status").as_string()), error.is_string() ? std::string(error.as_string()) : ""};
}

// The agent against the stand-in cloud and an engine that finishes each download in 0.3 s, signed
// in, with its task stream open.
class RemoteDispatchRules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.ready()) << rig.log();
        agent = rig.agent.get();
        device_id = rig.device_id;
    }

    RemoteRig rig{{.transfer_ms = 300}};
    const RemoteCloud& cloud = rig.cloud;
    TrayAgent* agent = nullptr;
    std::string device_id;
};

TEST_F(RemoteDispatchRules, HiddenNamesAndAddressesNoCaptureTakesAreReportedFailedAndNeverDownloaded) {
    const fs::path home = agent->dirs.agent_data.path();

    struct Row {
        std::string url;
        std::string file_name;
        const char* reason;  // in the failure the cloud is told; empty when accepted
    };
    const std::vector<Row> rows = {
        // Accepted beside the others, so the engine is seen writing what it is given.
        {"https://downloads.example/plain.bin", "plain.bin", ""},
        {"https://downloads.example/rc", ".bashrc", "not a plain file name"},
        {"https://downloads.example/rc", ".ssh", "not a plain file name"},
        {"https://downloads.example/bell", std::string("ring\x07.bin"), "not a plain file name"},
        {"file:///etc/passwd", "", "not a download link"},
        {"FILE:///etc/passwd", "passwd.txt", "not a download link"},
        {"javascript:alert(1)", "", "not a download link"},
        {"https://downloads.example/a\0b.bin"s, "", "control characters"},
        {"https://downloads.example/a\r\nX-Evil: 1", "", "control characters"},
        {"https://downloads.example/" + std::string(69'996, 'a'), "", "longer than 65536 bytes"},
    };
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        json::object fields{{"toDevice", device_id}, {"url", row.url}, {"saveDir", home.string()}};
        if (!row.file_name.empty()) fields["fileName"] = row.file_name;
        const auto dispatched = cloud.dispatch(fields);
        ASSERT_TRUE(dispatched.is_object()) << row.url.substr(0, 60);
        ids.emplace_back(dispatched.at("task").at("id").as_string());
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].url.substr(0, 60) + " " + rows[i].file_name);
        const std::string wanted = *rows[i].reason == '\0' ? "completed" : "failed";
        std::pair<std::string, std::string> seen;
        ASSERT_TRUE(eventually([&] { return (seen = dispatch_rules_cloud_task(cloud, ids[i])).first == wanted; }, 30s))
            << seen.first << " " << seen.second << "\n" << agent->dirs.log();
        if (*rows[i].reason != '\0') {
            EXPECT_NE(seen.second.find(rows[i].reason), std::string::npos) << seen.second;
        }
    }

    EXPECT_TRUE(fs::exists(home / "plain.bin"));
    for (const char* hidden : {".bashrc", ".ssh"}) EXPECT_FALSE(fs::exists(home / hidden)) << hidden;
    // The engine was handed none of the refused addresses.
    const std::string tasks = json::serialize(agent->result("daemon.task.list"));
    EXPECT_NE(tasks.find("plain.bin"), std::string::npos) << tasks.substr(0, 400);
    for (const char* never : {"passwd", "X-Evil", "a\\u0000b", "javascript", "aaaaaaaaaaaaaaaa", "/rc", "/bell"}) {
        EXPECT_EQ(tasks.find(never), std::string::npos) << never;
    }
    for (const auto& entry : fs::directory_iterator(home)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find_first_of(std::string("\0\r\n\x07", 4)), std::string::npos) << name;
    }
}

// Names that read as another name or type than they have: a reversed run ("invoice<RLO>fdp.exe"
// shows as "invoiceexe.pdf"), a dot or slash that only looks like one. Such a file name is refused
// as a hidden one is; such a folder is not made, and the download goes to the default folder.
TEST_F(RemoteDispatchRules, NamesAndFoldersThatSpoofTheirTypeAreRefused) {
    const fs::path home = agent->dirs.agent_data.path();

    const std::vector<std::string> marks = {
        "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",  // U+202A-U+202E
        "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9",                  // U+2066-U+2069
        "\xEF\xBC\x8E", "\xE2\x80\xA4",                                                    // fullwidth dot, one-dot leader
        "\xE2\x88\x95", "\xE2\x81\x84", "\xEF\xBC\x8F", "\xE2\xA7\xB8", "\xEF\xBC\xBC",   // slashes
    };
    struct Dispatch {
        std::string id;
        std::string mark;
        bool folder;
    };
    std::vector<Dispatch> sent;
    int serial = 0;
    for (const auto& mark : marks) {
        for (const bool folder : {false, true}) {
            ++serial;
            const std::string url = "https://downloads.example/spoof-" + std::to_string(serial) + ".bin";
            json::object fields{{"toDevice", device_id}, {"url", url}};
            if (folder) {
                fields["saveDir"] = (home / ("Docs" + mark + "fdp.exe")).string();
                fields["fileName"] = "spoof-" + std::to_string(serial) + ".bin";
            } else {
                fields["saveDir"] = home.string();
                fields["fileName"] = "invoice" + mark + "fdp.exe";
            }
            const auto dispatched = cloud.dispatch(fields);
            ASSERT_TRUE(dispatched.is_object());
            sent.push_back({std::string(dispatched.at("task").at("id").as_string()), mark, folder});
        }
    }
    for (const auto& one : sent) {
        SCOPED_TRACE((one.folder ? "folder with " : "file name with ") + json::serialize(json::value(one.mark)));
        // A refused name fails the task; a refused folder only sends the download elsewhere.
        const std::string wanted = one.folder ? "completed" : "failed";
        std::pair<std::string, std::string> seen;
        ASSERT_TRUE(eventually([&] { return (seen = dispatch_rules_cloud_task(cloud, one.id)).first == wanted; }, 30s))
            << seen.first << " " << seen.second << "\n" << agent->dirs.log();
        if (!one.folder) EXPECT_NE(seen.second.find("not a plain file name"), std::string::npos) << seen.second;
    }
    // Nothing of either kind reached the disk under its name.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        const std::string name = entry.path().filename().string();
        for (const auto& mark : marks) EXPECT_EQ(name.find(mark), std::string::npos) << entry.path();
    }
    const std::string tasks = json::serialize(agent->result("daemon.task.list"));
    EXPECT_EQ(tasks.find("fdp.exe"), std::string::npos) << tasks.substr(0, 400);
}

// More dispatches to this device than the remote list it keeps can hold (here by its bytes: each
// address is some 60 KB long, so some seventeen fit): each is accepted and downloaded, or reported
// failed with the reason, and none stays pending.
TEST_F(RemoteDispatchRules, DispatchesPastTheListBoundAreAcceptedOrReportedFailedNeverLeftPending) {

    std::vector<std::string> ids;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "big-" + std::to_string(i) + ".bin";
        json::object fields{{"toDevice", device_id},
                            {"url", "https://downloads.example/" + name + "?pad=" + std::string(60'000, 'p')},
                            {"fileName", name}};
        const auto dispatched = cloud.dispatch(fields);
        ASSERT_TRUE(dispatched.is_object());
        ids.emplace_back(dispatched.at("task").at("id").as_string());
    }
    std::size_t completed = 0;
    std::size_t refused = 0;
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        std::pair<std::string, std::string> seen;
        ASSERT_TRUE(eventually([&] {
            seen = dispatch_rules_cloud_task(cloud, id);
            return seen.first == "completed" || seen.first == "failed";
        }, 60s)) << "still " << seen.first << "\n" << text_end(agent->dirs.log(), 3000);
        if (seen.first == "completed") {
            ++completed;
        } else {
            ++refused;
            EXPECT_NE(seen.second.find("dispatch the task again once some have finished"), std::string::npos) << seen.second;
        }
    }
    EXPECT_GE(completed, 10u);
    EXPECT_GE(refused, 1u) << "the list holds all of them: the test no longer reaches the bound";
}

}  // namespace
}  // namespace quorvale::e2e
