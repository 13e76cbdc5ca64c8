// actions_test.cpp: the bridge actions over a scripted daemon: what each sends, what the extension
// gets back, and the follow-ups (task windows, agent events) of a plugin call.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../support/fake_engine.hpp"
#include "../test_runtime.hpp"
#include "base/log_capture.hpp"
#include "nmh/actions.hpp"
#include "nmh/dispatch.hpp"

namespace quorvale::agent::nmh {
namespace {

using agent::testing::FakeEngine;
using protocol::RpcErrorCode;
using protocol::RpcErrorObject;
using BridgeDaemonReply = Result<json::value, RpcErrorObject>;

// Builds a refusal as the daemon sends one: the outer code is the general domain error and the
// specific reason sits in `data.code`. Both parts matter to the tests. A `not_found` refusal with
// the default message reaches the extension as "NotFound", while a refused plugin call passes on
// the message text itself.
RpcErrorObject bridge_refusal(RpcErrorCode code, std::string message = "refused") {
    return RpcErrorObject{.code = protocol::kDomainErrorCode,
                          .message = std::move(message),
                          .data = protocol::RpcErrorData{.code = code}};
}

// Records what it is asked to open; the answer is set by the test.
class RecordingOpener final : public ports::PlatformActions {
public:
    // Succeeds without recording, so an action that went through here instead of `open_task` would
    // show up as an empty `calls` list.
    Result<void, platform::PlatformError> open_path(const std::filesystem::path&, bool) override { return {}; }
    // The folder and the name are joined before recording, so the rows can compare one string:
    // "/dl" and "a.iso" become "open /dl/a.iso".
    Result<void, platform::PlatformError> open_task(const std::filesystem::path& dir, std::string_view name) override {
        return note("open " + (dir / name).string());
    }
    Result<void, platform::PlatformError> reveal_task(const std::filesystem::path& dir, std::string_view name) override {
        return note("reveal " + (dir / name).string());
    }
    Result<std::vector<std::uint8_t>, platform::PlatformError> file_icon(const std::optional<std::string>&,
                                                                         std::string_view, std::uint32_t) override {
        return std::vector<std::uint8_t>{};
    }
    ports::PlatformIntegrationStatus integration_status() override { return {}; }
    Result<void, platform::PlatformError> set_autostart(bool) override { return {}; }
    Result<void, platform::PlatformError> set_file_association(bool) override { return {}; }
    Result<void, platform::PlatformError> set_url_protocol(std::string_view, bool) override { return {}; }

    std::mutex mutex;
    std::vector<std::string> calls;
    // While this is set, opening and revealing a task both fail with it; the other calls still
    // succeed.
    std::optional<platform::PlatformError> failure;

private:
    // Records the call before it looks at `failure`, so a failed attempt is listed too. The lock
    // covers both steps because the call may run on a runtime thread.
    Result<void, platform::PlatformError> note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        if (failure) return Err(*failure);
        return {};
    }
};

// A rule source that answers one fixed object and counts its requests.
class FixedRules final : public nmh::browser_bridge::SniffRuleSource {
public:
    // The body has no suspension point, so the lock is not held across one. `answer` is a member
    // and is therefore copied out, which lets a single setup serve many requests.
    boost::asio::awaitable<json::object> serve_request(SniffHave have, bool force) override {
        std::lock_guard lock(mutex);
        asked.emplace_back(have, force);
        co_return answer;
    }
    std::mutex mutex;
    // One entry for each request, in order, so a test can check both how often the source was
    // asked and which `force` value arrived.
    std::vector<std::pair<SniffHave, bool>> asked;
    json::object answer;
};

// Runs one request through the bridge's own reader, dispatcher and writer, with fakes at the
// edges. A test queues daemon replies with `script`, calls `send`, compares the reply text, then
// looks at what the fakes gathered: daemon lines, opener calls, rule requests, window ids and
// published events. GoogleTest builds a new fixture for each test, but within a test these records
// add up over all the requests unless they are cleared or drained.
class BridgeActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The event hub is real, while the daemon, the pending captures and the outcomes are null.
        // The tests of this fixture therefore keep to actions that do not park or look up
        // captures.
        capture = std::make_shared<capture::CaptureService>(event_hub::EventHub(event_hub::AgentStateTables{}),
                                                                      nullptr, nullptr, nullptr);
        // Stands in for the code that opens task windows: it keeps the ids in the order they
        // arrive, under the fixture's mutex.
        capture->set_task_windows([this](std::string id) {
            std::lock_guard lock(mutex);
            windows.push_back(std::move(id));
        });
        // Subscribed before the first request is sent, so that `published` can see the events that
        // request causes. It is an optional because the hub does not exist until `capture` has
        // been built above.
        events.emplace(capture->hub.subscribe());
    }

    // Built anew for each request, so a change to a member between two requests takes effect. The
    // sniff rules test relies on this when it sets `rules` to null halfway through.
    BridgeContext context() {
        return BridgeContext{.daemon = daemon,
                             .capture = capture,
                             .task_events = task_events::TaskEventHub::create(),
                             .platform = opener,
                             .sniff_rules = rules};
    }
    // Queues a reply for one method. It has to be called before the request that uses it;
    // otherwise the daemon falls back to its default empty object.
    void script(const std::string& method, BridgeDaemonReply reply) { daemon->push_reply_for(method, std::move(reply)); }
    // The reply written as the extension reads it.
    std::string send(std::string request) {
        auto message = read_pipe_message(request);
        // An EXPECT, since GoogleTest's ASSERT macros cannot be used in a function that returns a
        // value. Requests must be readable as messages here; wrong or missing action fields are
        // found later, by `dispatch`, and come back as ordinary replies.
        EXPECT_TRUE(message.ok()) << request;
        auto reply = agent::testing::run(*runtime, dispatch(std::move(message).value(), context()));
        return write_pipe_reply(reply);
    }
    // Each line is the method, a space and the serialized parameters, with "-" for a call that has
    // none, as in "daemon.plugin.list -". Lines pile up over the whole test.
    std::vector<std::string> daemon_lines() { return daemon->call_lines(); }
    // Drains the subscription without waiting, so each call returns just the events since the one
    // before. That is what lets a table of rows compare its events row by row.
    std::vector<std::string> published() {
        std::vector<std::string> out;
        for (;;) {
            auto frame = events->try_recv();
            if (!frame.ok()) break;
            std::string text;
            // `std::get` throws if the frame holds another kind of event, so an unexpected kind
            // fails the test instead of being skipped.
            std::get<protocol::AgentEvent>(frame.value()->event.event).write_json(text);
            out.push_back(std::move(text));
        }
        return out;
    }

    std::mutex mutex;
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    // Answers what no test scripted with an empty object.
    std::shared_ptr<FakeEngine> daemon = std::make_shared<FakeEngine>(json::value(json::object()));
    std::shared_ptr<capture::CaptureService> capture;
    std::optional<event_hub::EventReceiver> events;
    std::vector<std::string> windows;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<FixedRules> rules = std::make_shared<FixedRules>();
};

// The status is the caller's choice despite the name: 3 counts as completed for the open actions,
// while 1 is answered with "task is not completed". The folder and the name give the path
// /dl/a.iso that the rows expect.
json::value finished_task(std::int32_t status) {
    protocol::TaskDto task{};
    task.task_id = "t1";
    task.file_name = "a.iso";
    task.save_dir = "/dl";
    task.status = status;
    return task.to_value();
}

// Both actions fetch the task first and reach the opener just when it is completed. The rows cover
// each way out before that point, and the end of the test covers a failure of the opener itself.
TEST_F(BridgeActionsTest, OpenAndRevealFollowTheTaskAndTheOpener) {
    struct Row {
        std::string request;
        std::optional<BridgeDaemonReply> task;  // none: the daemon is not asked
        std::string reply;
        std::vector<std::string> opened;
    };
    // The second row shows that an unknown request member is ignored. The refused row answers with
    // the name of the code, not the text "refused", and a daemon result that is not a task is
    // reported as "Internal".
    const std::vector<Row> rows = {
        {R"({"action":"open_file","msg_id":1,"taskId":"t1"})", finished_task(3),
         R"({"success":true,"message":"ok","msg_id":1})", {"open /dl/a.iso"}},
        {R"({"action":"reveal_file","msg_id":2,"taskId":"t1","extra":true})", finished_task(3),
         R"({"success":true,"message":"ok","msg_id":2})", {"reveal /dl/a.iso"}},
        {R"({"action":"open_file","msg_id":3,"taskId":"t1"})", finished_task(1),
         R"({"success":false,"message":"task is not completed","msg_id":3})", {}},
        {R"({"action":"reveal_file","msg_id":4,"taskId":"gone"})", Err(bridge_refusal(RpcErrorCode::not_found)),
         R"({"success":false,"message":"NotFound","msg_id":4})", {}},
        {R"({"action":"open_file","msg_id":5,"taskId":"t1"})", json::value("not a task"),
         R"({"success":false,"message":"Internal","msg_id":5})", {}},
        {R"({"action":"open_file","msg_id":6})", std::nullopt,
         R"({"success":false,"message":"missing field `taskId`","msg_id":6})", {}},
    };
    for (const auto& row : rows) {
        // The row without a task must not queue a reply: its request is turned down before the
        // daemon is asked, and a leftover reply could be taken by a later request.
        if (row.task) script("daemon.task.get", *row.task);
        // The opener lives as long as the test, so its list is emptied to make each row's
        // comparison stand alone.
        opener->calls.clear();
        EXPECT_EQ(send(row.request), row.reply);
        EXPECT_EQ(opener->calls, row.opened) << row.request;
    }
    // Six rows but five calls: the request without `taskId` adds none.
    EXPECT_EQ(daemon_lines().size(), 5u);

    // A task name that would leave its folder never reaches the disk: the opener says why.
    opener->failure = platform::path_not_found("/dl/a.iso");
    script("daemon.task.get", finished_task(3));
    // The task is completed, so the failure can come from the opener alone. Its message is passed
    // on to the extension as it stands.
    EXPECT_EQ(send(R"({"action":"open_file","msg_id":7,"taskId":"t1"})"),
              R"({"success":false,"message":"path not found: /dl/a.iso","msg_id":7})");
}

// A window and an event follow when the created and resumed ids together come to exactly one. With
// ["1","2"] created, or "1" created and "2" resumed, the call still succeeds but neither happens.
TEST_F(BridgeActionsTest, APluginCallReportsItsValueAndOpensAWindowForOneTask) {
    struct Row {
        std::string result;
        std::string reply;
        std::vector<std::string> windows;
        std::vector<std::string> events;
    };
    // `value` must be present, yet null is a valid value and is handed back as null. An id list
    // may be absent but not null: `"createdTaskIds":null` makes the whole result invalid, as does
    // a result that is not an object. An invalid result opens no window even when it names one
    // task.
    const std::vector<Row> rows = {
        {R"({"value":5,"createdTaskIds":["12"]})", R"({"success":true,"message":"ok","msg_id":1,"data":{"value":5}})",
         {"12"}, {R"({"type":"captureTasksStarted","data":["12"]})"}},
        {R"({"value":{"a":1},"resumedTaskIds":["7"]})", R"({"success":true,"message":"ok","msg_id":1,"data":{"value":{"a":1}}})",
         {"7"}, {R"({"type":"captureTasksResumed","data":["7"]})"}},
        {R"({"value":null,"createdTaskIds":["1","2"]})", R"({"success":true,"message":"ok","msg_id":1,"data":{"value":null}})", {}, {}},
        {R"({"value":1,"createdTaskIds":["1"],"resumedTaskIds":["2"]})", R"({"success":true,"message":"ok","msg_id":1,"data":{"value":1}})", {}, {}},
        {R"({"createdTaskIds":["1"]})", R"({"success":false,"message":"invalid daemon result","msg_id":1})", {}, {}},
        {R"({"value":1,"createdTaskIds":null})", R"({"success":false,"message":"invalid daemon result","msg_id":1})", {}, {}},
        {R"(7)", R"({"success":false,"message":"invalid daemon result","msg_id":1})", {}, {}},
    };
    for (const auto& row : rows) {
        script("daemon.plugin.pageInvoke", json::parse(row.result));
        // Window ids have to be cleared by hand, whereas the events are drained by `published` at
        // the end of each row.
        windows.clear();
        EXPECT_EQ(send(R"({"action":"plugin_invoke","msg_id":1,"identity":"p","name":"f","pageUrl":"https://x/"})"), row.reply)
            << row.result;
        EXPECT_EQ(windows, row.windows) << row.result;
        EXPECT_EQ(published(), row.events) << row.result;
    }
    // Here the daemon's own text reaches the extension, so the plugin's reason is not reduced to a
    // code name.
    script("daemon.plugin.pageInvoke", Err(bridge_refusal(RpcErrorCode::conflict, "plugin is busy")));
    // The members are sent in another order and with `args`, to show below that the daemon's
    // parameters keep one fixed order.
    EXPECT_EQ(send(R"({"action":"plugin_invoke","msg_id":2,"pageUrl":"https://x/","name":"f","identity":"p","args":[1]})"),
              R"({"success":false,"message":"plugin is busy","msg_id":2})");
    // Without pageUrl, or with a name that is not text, the daemon is never asked.
    EXPECT_EQ(send(R"({"action":"plugin_invoke","msg_id":3,"identity":"p","name":"f"})"),
              R"({"success":false,"message":"missing field `pageUrl`","msg_id":3})");
    // Position 1 is right after the opening brace, so the failure flag must be the first member.
    // The wording of the type error is left open.
    EXPECT_EQ(send(R"({"action":"plugin_invoke","msg_id":4,"identity":"p","name":5,"pageUrl":"u"})").find(R"("success":false)"),
              1u);
    const auto lines = daemon_lines();
    // Seven rows and the conflict make eight calls; the two malformed requests add none. An
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(lines.size(), rows.size() + 1);
    // `args` that the extension leaves out are still sent, as null.
    EXPECT_EQ(lines[0], R"(daemon.plugin.pageInvoke {"identity":"p","name":"f","args":null,"pageUrl":"https://x/"})");
    EXPECT_EQ(lines.back(), R"(daemon.plugin.pageInvoke {"identity":"p","name":"f","args":[1],"pageUrl":"https://x/"})");
}

// A daemon that does not support plugins is a normal case: the reply succeeds with
// `pluginsSupported` false, no resolvers and empty sequences. Another refusal, such as
// `unavailable`, makes the whole action fail.
TEST_F(BridgeActionsTest, CapabilitiesWithoutPluginSupportAskNothingFurther) {
    script("daemon.plugin.list", Err(bridge_refusal(RpcErrorCode::unsupported)));
    EXPECT_EQ(send(R"({"action":"capabilities","msg_id":9,"anything":1})"),
              R"({"success":true,"message":"ok","msg_id":9,"data":{"protocol":2,"actions":["ping","download",)"
              R"("batch_download","tasks","task_op","open_file","reveal_file","capabilities","capture_status",)"
              R"("sniff_rules","page_scripts","page_script_source","plugin_invoke"],"pluginsSupported":false,)"
              R"("resolvers":[],"pluginRulesSequence":0,"pluginRulesEpoch":null,"pageScriptsSequence":null,)"
              R"("pageScriptsEpoch":null}})");
    // A single line proves that neither the sniff rules nor the page scripts were asked for after
    // the refusal.
    EXPECT_EQ(daemon_lines(), std::vector<std::string>{"daemon.plugin.list -"});
    script("daemon.plugin.list", Err(bridge_refusal(RpcErrorCode::unavailable)));
    EXPECT_EQ(send(R"({"action":"capabilities","msg_id":10})"), R"({"success":false,"message":"Unavailable","msg_id":10})");
}

// With plugin support, the reply is put together from three daemon calls. The plugin list supplies
// the resolvers, and the two others each supply a sequence and an epoch. A failure of the page
// scripts leaves their two members null and does not fail the reply.
TEST_F(BridgeActionsTest, CapabilitiesListResolversAndTheSequencesOfBothPluginSets) {
    // The first plugin is disabled, so it is answered with `loaded` false although its
    // `loadStatus` says "loaded". The second has no resolver URLs and is missing from `resolvers`.
    script("daemon.plugin.list",
           json::parse(R"([{"identity":"a","name":"A","version":"1","enabled":false,"devMode":false,"disabledReason":"",)"
                       R"("settings":[],"settingsValues":{},"loadStatus":"loaded","resolverUrls":["https://r/1","https://r/2"]},)"
                       R"({"identity":"b","name":"B","version":"1","enabled":true,"devMode":false,"disabledReason":"",)"
                       R"("settings":[],"settingsValues":{},"resolverUrls":[]}])"));
    // An empty epoch for the sniff rules is reported as null, unlike the page scripts epoch at the
    // end of this test, which stays empty text.
    script("daemon.plugin.sniffRules", json::parse(R"({"sequence":7,"epoch":"","pack":{"rules":[]}})"));
    // One script lacks sha256: the list counts as unavailable here, while page_scripts relays it.
    const std::string scripts =
        R"({"sequence":3,"epoch":"","scripts":[{"identity":"a","pluginName":"A","pluginVersion":"1","id":"s",)"
        R"("title":"t","matches":["*://*/*"],"runAt":"document_idle","world":"isolated","bytes":4}]})";
    script("daemon.plugin.pageScripts", json::parse(scripts));
    // Must exist before the request is sent, or the warning checked below would not be captured.
    log::ScopedCapture log;
    const std::string reply = send(R"({"action":"capabilities","msg_id":1})");
    EXPECT_NE(reply.find(R"("pluginsSupported":true,"resolvers":[{"identity":"a","name":"A","enabled":false,"loaded":false,)"
                         R"("urls":["https://r/1","https://r/2"]}],"pluginRulesSequence":7,"pluginRulesEpoch":null,)"
                         R"("pageScriptsSequence":null,"pageScriptsEpoch":null)"),
              std::string::npos)
        << reply;
    // Adds one for each record that matches both the text and the code, so a repeated warning
    // fails the test as surely as a missing one.
    int warned = 0;
    for (const auto& record : log.records()) {
        warned += record.message == "plugin page scripts unavailable" && record.field("code") == "Internal";
    }
    EXPECT_EQ(warned, 1);
    // Queued again because the request above used up the first copy. The reply is compared with
    // the same text, so the incomplete script must come through with its members and order
    // unchanged.
    script("daemon.plugin.pageScripts", json::parse(scripts));
    EXPECT_EQ(send(R"({"action":"page_scripts","msg_id":2})"),
              R"({"success":true,"message":"ok","msg_id":2,"data":)" + scripts + "}");

    // A well-formed list with an empty epoch reports it as empty text.
    script("daemon.plugin.list", json::value(json::array()));
    // This list has no `scripts` member at all and still counts as well formed, so its sequence is
    // reported.
    script("daemon.plugin.pageScripts", json::parse(R"({"sequence":4,"epoch":""})"));
    EXPECT_NE(send(R"({"action":"capabilities","msg_id":3})").find(R"("pageScriptsSequence":4,"pageScriptsEpoch":"")"),
              std::string::npos);
}

TEST_F(BridgeActionsTest, PageScriptSourceStopsAtTheReplyBudget) {
    // A JSON string of exactly the budget, quotes included, is sent; one byte more is not.
    const std::string fits(kReplyBudget - 2, 'x');
    script("daemon.plugin.pageScriptSource", json::value(fits));
    const std::string sent = send(R"({"action":"page_script_source","msg_id":1,"identity":"p","id":"s"})");
    // The expected size is the envelope plus the text. This works because a run of "x" needs no
    // escaping, so the text takes the same number of bytes in the reply.
    EXPECT_EQ(sent.size(), std::string(R"({"success":true,"message":"ok","msg_id":1,"data":""})").size() + fits.size());
    // With its quotes this string is `kReplyBudget` + 1 bytes long. It is refused whole, not cut.
    script("daemon.plugin.pageScriptSource", json::value(fits + "x"));
    EXPECT_EQ(send(R"({"action":"page_script_source","msg_id":2,"identity":"p","id":"s"})"),
              R"({"success":false,"message":"page script too large","msg_id":2})");
    EXPECT_EQ(send(R"({"action":"page_script_source","msg_id":3,"identity":"p"})"),
              R"({"success":false,"message":"missing field `id`","msg_id":3})");
    // The first call of the test, checked for the parameters and their order.
    EXPECT_EQ(daemon_lines().front(), R"(daemon.plugin.pageScriptSource {"identity":"p","id":"s"})");
}

// The plugin pack is left out only when both its sequence and its epoch match what the extension
// holds. The sequence and epoch are reported either way, and the other documents come from the
// rule source.
TEST_F(BridgeActionsTest, SniffRulesSendOnlyWhatTheExtensionLacks) {
    // These four members open each full reply; the plugin members and `deferred` are added after
    // them.
    rules->answer = json::parse(R"({"official":{"sequence":12},"community":null,"revocations":null,"status":{"refreshing":false}})").as_object();
    struct Row {
        std::string have;  // members of the request
        std::string pack;  // the daemon's plugin pack, or "" for none
        std::string tail;  // plugin, pluginSequence, pluginEpoch, deferred as answered
    };
    const std::string pack_e5 = R"({"sequence":5,"epoch":"E","pack":{"p":1}})";
    // Against sequence 5 and epoch "E", holding 5 and "E" gets null, while 4 and "E" gets the
    // pack. Holding 9 and "F" also gets it, since a higher number under another epoch means
    // nothing. A missing epoch does not match "E" but does match an empty one, which is reported
    // as null. `have` may also be an array, where the fourth entry is the plugin sequence and the
    // fifth its epoch.
    const std::vector<Row> rows = {
        {R"("have":{"plugin":5,"pluginEpoch":"E"})", pack_e5, R"("plugin":null,"pluginSequence":5,"pluginEpoch":"E","deferred":[])"},
        {R"("have":{"plugin":4,"pluginEpoch":"E"})", pack_e5, R"("plugin":{"p":1},"pluginSequence":5,"pluginEpoch":"E","deferred":[])"},
        {R"("have":{"plugin":9,"pluginEpoch":"F"})", pack_e5, R"("plugin":{"p":1},"pluginSequence":5,"pluginEpoch":"E","deferred":[])"},
        {R"("have":{"plugin":5})", pack_e5, R"("plugin":{"p":1},"pluginSequence":5,"pluginEpoch":"E","deferred":[])"},
        {R"("have":{"plugin":5})", R"({"sequence":5,"epoch":"","pack":{"p":1}})", R"("plugin":null,"pluginSequence":5,"pluginEpoch":null,"deferred":[])"},
        {R"("have":[null,null,null,4,"E"])", pack_e5, R"("plugin":{"p":1},"pluginSequence":5,"pluginEpoch":"E","deferred":[])"},
        {R"("force":true)", "", R"("plugin":null,"pluginSequence":null,"pluginEpoch":null,"deferred":[])"},
    };
    for (const auto& row : rows) {
        // An empty pack stands for a daemon without plugin support. The action still succeeds,
        // with the plugin members null.
        if (row.pack.empty()) {
            script("daemon.plugin.sniffRules", Err(bridge_refusal(RpcErrorCode::unsupported)));
        } else {
            script("daemon.plugin.sniffRules", json::parse(row.pack));
        }
        EXPECT_EQ(send(R"({"action":"sniff_rules","msg_id":1,)" + row.have + "}"),
                  R"({"success":true,"message":"ok","msg_id":1,"data":{"official":{"sequence":12},"community":null,)"
                  R"("revocations":null,"status":{"refreshing":false},)" + row.tail + "}}")
            << row.have;
    }
    // The last row sent `"force":true`, and the flag must reach the rule source.
    EXPECT_TRUE(rules->asked.back().second);
    // One request to the source per row: it is asked even when the plugin pack is up to date.
    EXPECT_EQ(rules->asked.size(), rows.size());

    // Plugin rules only: the signed documents are not asked for.
    script("daemon.plugin.sniffRules", json::parse(pack_e5));
    // All four members of the source are null although `answer` holds an official document.
    // Without `have`, the plugin pack is sent.
    EXPECT_EQ(send(R"({"action":"sniff_rules","msg_id":2,"pluginOnly":true})"),
              R"({"success":true,"message":"ok","msg_id":2,"data":{"official":null,"community":null,"revocations":null,)"
              R"("status":null,"plugin":{"p":1},"pluginSequence":5,"pluginEpoch":"E","deferred":[]}})");
    EXPECT_EQ(rules->asked.size(), rows.size());

    // A null `have`, an array one entry short, a `force` that is text and a negative sequence are
    // each refused. Position 0 means that the reply itself starts as a failure.
    for (const std::string bad : {R"("have":null)", R"("have":[1,2,3,4])", R"("force":"yes")", R"("have":{"official":-1})"}) {
        EXPECT_EQ(send(R"({"action":"sniff_rules","msg_id":3,)" + bad + "}").find(R"({"success":false,"message":")"), 0u) << bad;
    }
    EXPECT_NE(send(R"({"action":"sniff_rules","msg_id":3,"have":null})").find("struct Have"), std::string::npos);

    // A bridge without a rule source does not know the action, whatever the payload.
    rules = nullptr;
    // `"have":7` would be a bad payload, so the "unknown action" answer shows that the missing
    // source is noticed before the payload is read.
    EXPECT_EQ(send(R"({"action":"sniff_rules","msg_id":4,"have":7})"),
              R"({"success":false,"message":"unknown action: sniff_rules","msg_id":4})");
}

// Documents are taken in the order revocations, official, community, plugin while their serialized
// sizes still fit 921,600 bytes. One that does not fit is set to null and named in the result.
TEST(BridgeReplyBudget, DocumentsPastTheBudgetWaitInWalkOrder) {
    // Makes a value whose serialized form has exactly `size` bytes, the two quotes included.
    // `size` must be at least 2, as the subtraction is unsigned; 2 gives the empty string.
    auto document = [](std::size_t size) { return json::value(std::string(size - 2, 'd')); };
    struct Row {
        std::vector<std::pair<std::string, std::size_t>> members;
        std::vector<std::string> deferred;
    };
    // In the first row 10,000 + 500,000 fits, and another 500,000 would make 1,010,000, so
    // community waits. In the second, official and community fill the budget to the byte, and even
    // a 2-byte plugin waits. In the third, the oversized official is passed over without using up
    // budget, so the small community is kept. The last two rows sit on either side of the limit.
    const std::vector<Row> rows = {
        {{{"revocations", 10'000}, {"official", 500'000}, {"community", 500'000}}, {"community"}},
        {{{"official", 500'000}, {"community", 421'600}, {"plugin", 2}}, {"plugin"}},
        // One document alone past the budget would make the frame one a browser drops.
        {{{"official", 2'000'000}, {"community", 10}}, {"official"}},
        {{{"plugin", 921'600}}, {}},
        {{{"plugin", 921'601}}, {"plugin"}},
    };
    for (const auto& row : rows) {
        // All four members exist from the start; those a row does not fill stay null and must not
        // be listed as deferred.
        json::object answer{{"official", nullptr}, {"community", nullptr}, {"revocations", nullptr}, {"plugin", nullptr}};
        for (const auto& [name, size] : row.members) answer[name] = document(size);
        EXPECT_EQ(apply_reply_budget(answer), row.deferred);
        for (const auto& name : row.deferred) EXPECT_TRUE(answer.at(name).is_null()) << name;
    }
}

// Speeds are looked up by task id, and a task without an entry gets 0 even though it is running.
TEST(BridgeTaskSpeeds, EachEntryTakesItsTasksDownloadSpeed) {
    protocol::TaskDto running{};
    running.task_id = "r";
    running.status = 1;
    protocol::TaskDto other = running;
    other.task_id = "o";
    const api::SpeedMap speeds{{"r", api::TaskSpeeds{.download = 512, .upload = 9}}};
    const PipeReply reply = task_list_reply({running, other}, 1, speeds);
    ASSERT_TRUE(reply.tasks);
    const auto& entries = *reply.tasks;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(reply.message) << "a whole list carries no message";
    // The download figure is used, not the upload figure of 9.
    EXPECT_EQ(entries[0].speed, 512u);
    EXPECT_EQ(entries[1].speed, 0u);
}

}  // namespace
}  // namespace quorvale::agent::nmh
