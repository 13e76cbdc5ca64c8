// Opening and revealing a task's file through /rpc of the running agent: the opener is the one the
// agent finds on its PATH (here a stand-in that writes down its arguments), and a file name from
// the engine that would leave the task's folder never reaches it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::WsTestClient;
namespace json = boost::json;
namespace fs = std::filesystem;

class TaskOpenProcess : public ::testing::Test {
protected:
    void SetUp() override {
        downloads_ = work_.path() / "Downloads";
        fs::create_directories(downloads_);
        test_files::write_file(downloads_ / "movie.mkv", "x");
        test_files::write_file(work_.path() / "outside.txt", "x");
        // Writes its arguments, one a line, to the file QV_OPENED names, in one rename.
        test_files::write_file(bin_.path() / "xdg-open",
                               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QV_OPENED.tmp\"\nmv \"$QV_OPENED.tmp\" \"$QV_OPENED\"\n");
        fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);

        agent_ = std::make_unique<TrayAgent>(
            dirs_, TrayAgentOptions{
                       .env = {{"PATH", bin_.path().string() + ":/usr/bin:/bin"}, {"QV_OPENED", opened_path().string()}},
                       .capabilities = {}});
        client_ = agent_->client.get();
    }
    void TearDown() override { agent_.reset(); }

    fs::path opened_path() const { return work_.path() / "opened.txt"; }
    std::string opener_record() const { return fs::exists(opened_path()) ? read_file(opened_path().string()) : std::string(); }

    // A task the engine keeps with this save folder and file name, created through capture.
    std::string create_task(std::int64_t id, const std::string& file_name) {
        const auto reply = client_->call(
            id, "agent.capture.submit",
            json::object{{"request", json::object{{"url", "https://downloads.example/" + std::to_string(id)},
                                                   {"filename", file_name},
                                                   {"saveDir", downloads_.string()}}},
                         {"silent", true}});
        if (!reply.is_object() || !reply.as_object().contains("result")) return {};
        return std::string(reply.at("result").at("taskIds").at(0).as_string());
    }

    AgentDirs dirs_;
    TempDir work_;
    TempDir bin_;
    fs::path downloads_;
    std::unique_ptr<TrayAgent> agent_;
    WsTestClient* client_ = nullptr;
};

TEST_F(TaskOpenProcess, OpenAndRevealReachTheOpenerOnThePath) {
    ASSERT_TRUE(client_ && eventually([&] { return engine_linked(*client_); })) << dirs_.log();
    const std::string task_id = create_task(10, "movie.mkv");
    ASSERT_FALSE(task_id.empty()) << dirs_.log();

    const auto opened = client_->call(11, "agent.platform.openTask", json::object{{"taskId", task_id}});
    ASSERT_TRUE(opened.as_object().contains("result")) << json::serialize(opened);
    ASSERT_TRUE(eventually([&] { return !opener_record().empty(); }));
    EXPECT_EQ(opener_record(), (downloads_ / "movie.mkv").string() + "\n");

    fs::remove(opened_path());
    const auto revealed = client_->call(12, "agent.platform.revealTask", json::object{{"taskId", task_id}});
    ASSERT_TRUE(revealed.as_object().contains("result")) << json::serialize(revealed);
    ASSERT_TRUE(eventually([&] { return !opener_record().empty(); }));
    // This desktop cannot select the file: its folder opens.
    EXPECT_EQ(opener_record(), downloads_.string() + "\n");
}

TEST_F(TaskOpenProcess, FileNamesLeavingTheTaskFolderAreNotOpened) {
    ASSERT_TRUE(client_ && eventually([&] { return engine_linked(*client_); })) << dirs_.log();
    const std::string escaping[] = {"../outside.txt", (work_.path() / "outside.txt").string()};
    std::int64_t id = 20;
    for (const auto& name : escaping) {
        SCOPED_TRACE(name);
        const std::string task_id = create_task(id++, name);
        ASSERT_FALSE(task_id.empty()) << dirs_.log();
        for (const char* method : {"agent.platform.openTask", "agent.platform.revealTask"}) {
            const auto reply = client_->call(id++, method, json::object{{"taskId", task_id}});
            ASSERT_TRUE(reply.as_object().contains("error")) << method << " " << json::serialize(reply);
            EXPECT_EQ(reply.at("error").at("data").at("code"), json::value("notFound")) << json::serialize(reply);
        }
    }
    EXPECT_EQ(opener_record(), "");
    // A good name afterwards still opens, so nothing above was merely slow to start.
    const std::string task_id = create_task(id++, "movie.mkv");
    ASSERT_FALSE(task_id.empty());
    const auto opened = client_->call(id++, "agent.platform.openTask", json::object{{"taskId", task_id}});
    ASSERT_TRUE(opened.as_object().contains("result")) << json::serialize(opened);
    ASSERT_TRUE(eventually([&] { return !opener_record().empty(); }));
    EXPECT_EQ(opener_record(), (downloads_ / "movie.mkv").string() + "\n");
}

}  // namespace
}  // namespace quorvale::e2e
