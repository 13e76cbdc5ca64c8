// methods_test.cpp: the gateway's remote-task methods against a scripted cloud: the refusals of a
// dispatch before anything is sent, the dispatch body and the projected answer, and the command's
// cloud request, its 404 rule and the command ids that make a retry reach the cloud only while the
// cloud has not taken the command.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "task_rig.hpp"

namespace quorvale::agent::remote {
namespace {

using protocol::RemoteCommandAction;
using protocol::RemoteTaskStatus;
using task_rig::remote_task;
using task_rig::RemoteRig;

protocol::CloudDevice meth_roster_device(std::string id, std::optional<protocol::PathStyle> style,
                                    std::optional<std::string> platform) {
    protocol::CloudDevice device;
    // Built before the next line moves the id away. The row id differs from the device id, so
    // looking a device up by the wrong one would not find it.
    device.id = "row-" + id;
    device.device_id = std::move(id);
    device.path_style = style;
    device.platform = std::move(platform);
    return device;
}

// Each test gets a fresh fixture, with its own scripted cloud, state and device list.
class RemoteGatewayMethods : public ::testing::Test {
protected:
    RemoteGatewayMethods() {
        // The four devices cover the ways a path style is found: stated outright, derived from the
        // platform "macOS", derived from " Win32 " despite the blanks and the unknown style, and
        // not found at all for "plan9".
        rig.hub.publish(protocol::AgentEvent::cloud_devices_changed(
            {meth_roster_device("win", protocol::PathStyle::windows, std::nullopt),
             meth_roster_device("mac", std::nullopt, "macOS"),
             meth_roster_device("win32", protocol::PathStyle::unknown, " Win32 "),
             meth_roster_device("odd", std::nullopt, "plan9")}));
        methods = make_gateway_remote_with(rig.steps, rig.context);
    }

    protocol::RemoteDispatchParams dispatch_params(std::string to, std::string url, std::optional<std::string> file,
                                                   std::optional<std::string> dir) {
        return protocol::RemoteDispatchParams{
            .to_device = std::move(to), .url = std::move(url), .file_name = std::move(file), .save_dir = std::move(dir)};
    }
    Result<json::value, RemoteError> dispatch(protocol::RemoteDispatchParams params) {
        return rig.run(methods->dispatch(std::move(params)));
    }
    // A command id of nullopt or of blanks asks the method to make one up; the tests that check
    // retries pass a fixed id.
    Result<void, RemoteError> command(std::string task, RemoteCommandAction action, std::optional<std::string> id,
                                      bool delete_files = false) {
        return rig.run(methods->command(protocol::RemoteCommandParams{
            .task_id = std::move(task), .action = action, .command_id = std::move(id), .delete_files = delete_files}));
    }

    // Declared before the methods, so it is built before them and destroyed after them; they are
    // made from its steps and context.
    RemoteRig rig;
    std::shared_ptr<ports::RemoteTasks> methods;
};

// Each refusal names the field at fault, so that the caller can point at the input to correct.
TEST_F(RemoteGatewayMethods, DispatchRefusalsComeBeforeAnyRequest) {
    struct Row {
        protocol::RemoteDispatchParams params;
        const char* field;
        // Set for the refused folders and empty for the device and the url.
        std::optional<protocol::ErrorReason> reason;
        const char* message;
    };
    const auto unavailable = protocol::ErrorReason::save_dir_unavailable;
    // The folder is judged by the target's path style and not by this machine's: "/home/u" is
    // absolute on POSIX but refused for Windows, and "C:\Downloads" is refused for the Mac. The
    // win32 row shows that the style derived from the platform is enforced as well.
    const Row rows[] = {
        {dispatch_params(task_rig::kOwnDevice, "https://x/a", {}, {}), "toDevice", std::nullopt,
         "cannot dispatch a download to this device"},
        {dispatch_params("win", " \t ", {}, {}), "url", std::nullopt, "url is empty"},
        {dispatch_params("win", "https://x/a", {}, " Downloads "), "saveDir", unavailable,
         "saveDir must be an absolute Windows path on the target device"},
        {dispatch_params("win", "https://x/a", {}, "/home/u"), "saveDir", unavailable,
         "saveDir must be an absolute Windows path on the target device"},
        {dispatch_params("mac", "https://x/a", {}, "C:\\Downloads"), "saveDir", unavailable,
         "saveDir must be an absolute Posix path on the target device"},
        {dispatch_params("win32", "https://x/a", {}, "Downloads"), "saveDir", unavailable,
         "saveDir must be an absolute Windows path on the target device"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        auto refused = dispatch(row.params);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, RemoteError::Kind::invalid_argument);
        EXPECT_EQ(refused.error().field, row.field);
        EXPECT_EQ(refused.error().reason, row.reason);
        EXPECT_EQ(refused.error().text, row.message);
    }
    // Counts requests to all paths, so a refusal that came after some other call to the cloud
    // would fail here.
    EXPECT_EQ(rig.server.request_count(), 0u);
}

// The scripted cloud echoes parts of the request as the task, which lets one test check the body
// sent, the answer returned and the list that results.
TEST_F(RemoteGatewayMethods, DispatchSendsTheBodyAndProjectsTheAnswer) {
    rig.server.on("/api/v1/tasks/dispatch", [](const auto& request, auto& connection) {
        auto body = json::parse(request.body).as_object();
        // The id depends on the target alone, so two dispatches to "win" are answered with the
        // same id, rt-win.
        auto task = json::object{{"id", "rt-" + std::string(body["toDevice"].as_string())},
                                 {"fromDevice", body["deviceId"]},
                                 {"toDevice", body["toDevice"]},
                                 {"url", body["url"]},
                                 {"status", "pending"}};
        // The cloud may answer the task bare, without the "task" wrapper.
        const bool bare = body["toDevice"].as_string() == "odd";
        connection.answer(200, json::serialize(bare ? json::value(task) : json::value(json::object{{"task", task}})));
    });
    struct Row {
        protocol::RemoteDispatchParams params;
        // Compared as text, so the order of the members counts. The url goes out with its blanks,
        // the file name and the folder are trimmed, and either of them becomes null when nothing
        // is left, as "   " does.
        const char* body;
    };
    const Row rows[] = {
        {dispatch_params("win", "  https://x/a  ", "   ", " C:\\Downloads "),
         R"({"deviceId":"dev-here","toDevice":"win","url":"  https://x/a  ","fileName":null,"saveDir":"C:\\Downloads"})"},
        {dispatch_params("win", "https://x/b", " b.iso ", "\\\\server\\share"),
         R"({"deviceId":"dev-here","toDevice":"win","url":"https://x/b","fileName":"b.iso","saveDir":"\\\\server\\share"})"},
        {dispatch_params("mac", "https://x/c", {}, "/Users/u/Downloads"),
         R"({"deviceId":"dev-here","toDevice":"mac","url":"https://x/c","fileName":null,"saveDir":"/Users/u/Downloads"})"},
        // No path style known: anything passes; an unknown device likewise.
        {dispatch_params("odd", "https://x/d", {}, "Downloads"),
         R"({"deviceId":"dev-here","toDevice":"odd","url":"https://x/d","fileName":null,"saveDir":"Downloads"})"},
        {dispatch_params("gone", "https://x/e", {}, "  "),
         R"({"deviceId":"dev-here","toDevice":"gone","url":"https://x/e","fileName":null,"saveDir":null})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto sent = dispatch(row.params);
        ASSERT_TRUE(sent.ok()) << sent.error().display();
        const auto requests = rig.requests_to("/api/v1/tasks/dispatch");
        ASSERT_FALSE(requests.empty());
        // Takes the last request because the earlier rows went to the same path.
        EXPECT_EQ(requests.back().body, row.body);
        // The "odd" answer came without the wrapper, yet the result has the "task" member as in
        // the other rows.
        EXPECT_EQ(sent.value().at("task").at("id").as_string(), "rt-" + row.params.to_device);
    }
    // The same id answered again replaces the listed task rather than adding one.
    ASSERT_TRUE(dispatch(dispatch_params("win", "https://x/again", {}, {})).ok());
    // Six dispatches give four ids, because three of them went to "win". Its task keeps the first
    // place it got and takes over the latest url.
    const std::vector<std::string> ids = {"rt-win", "rt-mac", "rt-odd", "rt-gone"};
    EXPECT_EQ(rig.task_ids(), ids);
    EXPECT_EQ(rig.published_ids(), ids);
    EXPECT_EQ(rig.state().remote_tasks.front().url, "https://x/again");
}

// The status is 200, but the task has no id and cannot be read. The failure is reported as a json
// error, and no half-read task enters the list.
TEST_F(RemoteGatewayMethods, UnreadableDispatchAnswerIsAResponseError) {
    rig.server.serve("/api/v1/tasks/dispatch", 200, R"({"task":{"status":"pending"}})");
    auto sent = dispatch(dispatch_params("win", "https://x/a", {}, {}));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, RemoteError::Kind::json);
    EXPECT_TRUE(rig.task_ids().empty());
}

// Sends the same command id three times: the cloud fails the first, accepts the second, and never
// sees the third.
TEST_F(RemoteGatewayMethods, LocalCancelIsRememberedOnlyOnceTheCloudTookIt) {
    rig.seed({remote_task("rt-1", RemoteTaskStatus::downloading)});
    rig.script->bound["rt-1"] = "loc-1";
    std::atomic<int> answers{0};
    rig.server.on("/api/v1/tasks/rt-1/command", [&](const auto&, auto& connection) {
        // Only the first request fails; those after it are accepted.
        if (answers++ == 0) {
            connection.answer(502, R"({"code":"bad_gateway","message":"try later"})");
        } else {
            connection.answer(200, "{}");
        }
    });
    auto first = command("rt-1", RemoteCommandAction::cancel, "cmd-7");
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind, RemoteError::Kind::cloud);
    // Had the id been remembered here, the retry would be taken for a repeat and the cloud would
    // never learn of the cancel.
    EXPECT_FALSE(rig.record().recent_command_ids.contains("cmd-7"));

    ASSERT_TRUE(command("rt-1", RemoteCommandAction::cancel, "cmd-7").ok());
    // Succeeds without a request, because the id is now remembered. That is why three calls leave
    // two requests below.
    ASSERT_TRUE(command("rt-1", RemoteCommandAction::cancel, "cmd-7").ok());
    const auto sent = rig.requests_to("/api/v1/tasks/rt-1/command");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, R"({"action":"cancel","commandId":"cmd-7","deleteFiles":false})");
    EXPECT_TRUE(rig.record().recent_command_ids.contains("cmd-7"));
    // The engine saw the cancel the first time; the retry found no binding left to cancel.
    const auto steps = rig.log->taken();
    // The engine's part is not undone when the cloud fails, so the retry has to cope with a
    // download that is already gone.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "daemon daemon.task.delete loc-1 keepFiles"), 1);
}

// Where a command goes depends on the task's target device, on the action and on whether the
// task's state is known.
TEST_F(RemoteGatewayMethods, CommandRoutesByTaskAndDevice) {
    rig.seed({remote_task("here", RemoteTaskStatus::downloading), remote_task("there", RemoteTaskStatus::paused, "win"),
              remote_task("odd", RemoteTaskStatus::unknown)});
    rig.script->bound["here"] = "loc-h";
    rig.server.serve("/api/v1/tasks/there/command", 200, "{}");
    // The cloud no longer knows this task. For a delete that is as good as done, so the 404 must
    // not be passed on as an error.
    rig.server.serve("/api/v1/tasks/here/command", 404, R"({"code":"task_not_found","message":"gone"})");

    // A pause of this device's download goes to the engine only.
    ASSERT_TRUE(command("here", RemoteCommandAction::pause, "p-1").ok());
    EXPECT_TRUE(rig.requests_to("/api/v1/tasks/here/command").empty());
    // Another device's task: the cloud only, with a fresh command id when none was given.
    ASSERT_TRUE(command("there", RemoteCommandAction::resume, "  ", true).ok());
    const auto there = rig.requests_to("/api/v1/tasks/there/command");
    ASSERT_EQ(there.size(), 1u);
    const auto body = json::parse(there[0].body).as_object();
    EXPECT_EQ(body.at("action").as_string(), "resume");
    EXPECT_EQ(body.at("deleteFiles").as_bool(), true);
    // The blank id was replaced by a UUID in text form: 32 hex digits and 4 hyphens make 36
    // characters.
    EXPECT_EQ(body.at("commandId").as_string().size(), 36u);
    // delete answered 404 by the cloud still succeeds and leaves the list.
    ASSERT_TRUE(command("here", RemoteCommandAction::delete_, "d-1", true).ok());
    EXPECT_EQ(rig.task_ids(), (std::vector<std::string>{"there", "odd"}));
    EXPECT_EQ(rig.published_ids(), (std::vector<std::string>{"there", "odd"}));
    // The order matters: the binding is looked up first, the daemon deletes next, and only then is
    // the binding dropped and the cancel reported. The task on "win" leaves no step here, since
    // the engine has no part in it.
    EXPECT_EQ(rig.log->taken(), (std::vector<std::string>{"lookup here", "daemon daemon.task.pause loc-h keepFiles",
                                                          "lookup here", "daemon daemon.task.delete loc-h deleteFiles",
                                                          "unbind here", "report here canceled"}));

    // An id that is not in the list is refused here and not passed to the cloud for an answer.
    auto missing = command("nowhere", RemoteCommandAction::pause, "m-1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, RemoteError::Kind::not_found);
    // The task is listed, but its status is unknown, which gives an error kind of its own.
    auto unknown = command("odd", RemoteCommandAction::pause, "u-1");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind, RemoteError::Kind::uncontrollable);
    // The two requests are the resume of "there" and the delete of "here". The local pause and
    // both refusals sent nothing.
    EXPECT_EQ(rig.server.request_count(), 2u);
}

}  // namespace
}  // namespace quorvale::agent::remote
