// calls_test.cpp: the typed engine calls over the daemon client and the gateway-settings migration,
// on the fake daemon: what each puts on the wire and how each reads the answer.
#include "daemon_client/client.hpp"

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "daemon_client/client_engine.hpp"
#include "daemon_client/engine_calls.hpp"
#include "daemon_client/wire.hpp"
#include "protocol/capture_request.hpp"
#include "fake_daemon.hpp"

namespace quorvale::agent::daemon_client {
namespace {

using namespace ::testing;
using namespace fakes;
using protocol::RpcErrorCode;
using Reply = std::optional<Result<json::value, protocol::RpcErrorObject>>;

// Gives each test a client already connected to a fake daemon that looks up its replies by method
// name. A reply set with answer() serves every later call of that method until it is replaced.
class CallsTest : public Test {
protected:
    void SetUp() override {
        // The handler is installed before start() so that it is in place from the first request
        // on. It takes the mutex because requests may arrive on another thread than the one that
        // sets the answers.
        h.daemon->set_handler([this](const FakeDaemon::Request& request) -> Reply {
            std::lock_guard lock(mutex);
            auto found = answers.find(request.method);
            // A method without an entry gets no reply at all, not an error, and its request stays
            // pending. The thirty-second test depends on this.
            if (found == answers.end()) return std::nullopt;
            return found->second;
        });
        h.start();
        // Both waits must succeed before a test makes a call. A fatal failure here makes gtest
        // skip the test body, so no test runs on a link that is still down.
        ASSERT_TRUE(h.next_is(&DaemonLinkEvent::is_connected));
        ASSERT_TRUE(h.wait_connected());
    }

    void answer(std::string method, Result<json::value, protocol::RpcErrorObject> reply) {
        std::lock_guard lock(mutex);
        // insert_or_assign lets a test change the reply of a method midway, where emplace would
        // keep the first one.
        answers.insert_or_assign(std::move(method), std::move(reply));
    }
    template <typename T>
    T run(net::awaitable<T> body) {
        // Blocks the test thread until the coroutine has finished. value() unwraps only the join;
        // the Result of the call itself is still inside T. A call whose method has no answer may
        // block here.
        return h.spawn(std::move(body)).join_blocking().value();
    }
    // The last frame the client wrote.
    std::string last_frame() { return h.daemon->current()->frames().back(); }
    // The client as the subsystems reach it.
    EngineClient& engine() { return h.engine(); }

    // The mutex and the answers are declared before the harness because members are destroyed in
    // reverse order: the harness goes first, so its handler cannot outlive what it reads.
    std::mutex mutex;
    std::map<std::string, Result<json::value, protocol::RpcErrorObject>> answers;
    ClientHarness h;
};

TEST_F(CallsTest, ParamsAreLeftOutWhenAbsentAndSentWhenEmpty) {
    answer("daemon.x", json::value(nullptr));
    EXPECT_TRUE(run(h.client->call_value("daemon.x", std::nullopt)).ok());
    // The first call after connecting carries id 10 and the next one 11, which lets the tests
    // compare whole frames as text. A null result counts as success.
    EXPECT_EQ(last_frame(), R"({"jsonrpc":"2.0","id":10,"method":"daemon.x"})");
    EXPECT_TRUE(run(h.client->call_value("daemon.x", json::object())).ok());
    EXPECT_EQ(last_frame(), R"({"jsonrpc":"2.0","id":11,"method":"daemon.x","params":{}})");
}

TEST_F(CallsTest, ADaemonErrorWithoutDataIsKeptWholeOrReducedToInternal) {
    answer("daemon.x", Err(protocol::RpcErrorObject{.code = -32601, .message = "Method not found", .data = {}}));
    // call_and_decode hands over the daemon's error object with its code and message intact.
    auto whole = run(call_and_decode<json::value>(engine(), "daemon.x"));
    EXPECT_EQ(whole.error().code, -32601);
    EXPECT_EQ(whole.error().message, "Method not found");
    // call_reduced returns only the structured data of an error. This one has none, so the caller
    // gets internal and not retryable, and the -32601 is lost.
    auto reduced = run(call_reduced<json::value>(engine(), "daemon.x"));
    EXPECT_EQ(reduced.error(), (protocol::RpcErrorData{.code = RpcErrorCode::internal, .retryable = false}));
}

TEST_F(CallsTest, CreateTaskWritesTheRequestWithItsNullsAndOnlyThePresentOuterMembers) {
    answer("daemon.task.create", parse(R"({"taskId":"t1","extra":1})"));
    protocol::TaskCreationCall call;
    call.request.url = "https://example.invalid/file";
    // A negative segment count is a value like any other here and must arrive as -2, neither
    // clamped nor left out.
    call.request.segments = -2;
    auto created = run(create_task(engine(), call));
    ASSERT_TRUE(created.ok());
    // The result is handed back as the daemon's JSON value, so the unknown member "extra" is still
    // there.
    EXPECT_EQ(created.value(), parse(R"({"taskId":"t1","extra":1})"));
    // Comparing the whole text fixes the member order too. Inside "request", unset optional
    // members are written as null and unset strings as "". Outside it, the unset blob id, size,
    // name and category route are left out, but "unattended" is written even when false.
    EXPECT_EQ(last_frame(),
              R"({"jsonrpc":"2.0","id":10,"method":"daemon.task.create","params":{"request":{)"
              R"("url":"https://example.invalid/file","fileName":"","saveDir":"","segments":-2,"cookies":"",)"
              R"("referrer":"","proxyUrl":"","userAgent":"","queueId":"","checksum":"","ignoreTlsErrors":false,)"
              R"("headers":null,"torrentB64":null,"method":null,"body":null,"audioUrl":null,"startPaused":false,)"
              R"("httpUser":"","httpPassword":"","saveSiteAuth":false},"unattended":false}})");

    call.torrent_blob_id = "blob";
    call.unattended = true;
    call.hint_file_size = 9;
    call.name_hint = "n";
    // A default-constructed route still counts as present, so categoryRoute must be sent.
    call.category_route = protocol::CategoryRoute{};
    ASSERT_TRUE(run(create_task(engine(), call)).ok());
    const auto params = parse(last_frame()).at("params").as_object();
    std::vector<std::string> names;
    // The JSON object keeps its members in the order they were parsed, so the names collected here
    // show the order on the wire, and ElementsAre checks that order.
    for (const auto& member : params) names.emplace_back(member.key());
    EXPECT_THAT(names, ElementsAre("request", "torrentBlobId", "unattended", "hintFileSize", "nameHint", "categoryRoute"));
}

TEST_F(CallsTest, GetTaskSendsTheIdAndReadsTheTask) {
    answer("daemon.task.get", task("t9").to_value());
    auto got = run(get_task(engine(), "t9"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->task_id, "t9");
    EXPECT_EQ(parse(last_frame()).at("params"), parse(R"({"taskId":"t9"})"));

    // A result of the wrong type is reported like a daemon error without data: internal and not
    // retryable.
    answer("daemon.task.get", json::value("not a task"));
    EXPECT_EQ(run(get_task(engine(), "t9")).error(),
              (protocol::RpcErrorData{.code = RpcErrorCode::internal, .retryable = false}));
}

TEST_F(CallsTest, GroupAndPreviewResultsAreReadByTheirRules) {
    struct Row {
        std::string name;
        std::string method;
        std::string result;
        bool accepted;
    };
    // Unknown members are ignored, but a required one must be there with the right type. A preview
    // may also come as an array read by position, name first and then source, so ["n"] is refused
    // for want of the source.
    const std::vector<Row> rows = {
        {"group id with an unknown member", "daemon.group.create", R"({"groupId":"g","x":1})", true},
        {"group id as a number", "daemon.group.create", R"({"groupId":5})", false},
        {"no group id", "daemon.group.create", R"({})", false},
        {"preview with name and source only", "daemon.group.resolvePreview", R"({"name":"n","sourceUrl":"s"})", true},
        {"preview as two strings", "daemon.group.resolvePreview", R"(["n","s"])", true},
        {"preview as one string", "daemon.group.resolvePreview", R"(["n"])", false},
        {"preview without a name", "daemon.group.resolvePreview", R"({"sourceUrl":"s"})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        answer(row.method, parse(row.result));
        bool ok = false;
        std::optional<protocol::RpcErrorObject> error;
        if (row.method == "daemon.group.create") {
            auto created = run(create_group(engine(), protocol::CreateGroupRequest{}));
            ok = created.ok();
            if (ok) {
                EXPECT_EQ(created->group_id, "g");
            }
            if (!ok) error = created.error();
        } else {
            auto preview = run(resolve_preview(engine(), protocol::ResolvePreviewRequest{}));
            ok = preview.ok();
            if (ok) {
                // Members the daemon left out of an accepted preview take their defaults, here an
                // empty error and no items. This holds for the object form and for the array form.
                EXPECT_EQ(preview->error, "");
                EXPECT_TRUE(preview->items.empty());
            } else {
                error = preview.error();
            }
        }
        EXPECT_EQ(ok, row.accepted);
        if (error) {
            // Every refused row gives the same fixed error, whichever member was missing or wrong.
            EXPECT_EQ(*error, invalid_result_error());
        }
    }
    EXPECT_EQ(invalid_result_error().message, "invalid daemon result");
}

TEST_F(CallsTest, SaveSiteAuthSendsTheLoginInOrderAndReadsTheEntry) {
    answer("daemon.siteAuth.save", parse(R"({"site":"s","user":"u","extra":true})"));
    auto saved = run(save_site_auth(engine(), "s", "u", ""));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved.value(), (SiteAuthEntryDto{"s", "u"}));
    // An empty password is sent as "" and not dropped, with the login in the order site, user,
    // pass.
    EXPECT_THAT(last_frame(), HasSubstr(R"("params":{"site":"s","user":"u","pass":""})"));

    // A missing or null user is refused. The array form is stricter than the object form: a third
    // element is an error, while the object above was accepted with its extra member.
    for (const auto* result : {R"({"site":"s"})", R"({"site":"s","user":null})", R"(["s","u","x"])"}) {
        SCOPED_TRACE(result);
        answer("daemon.siteAuth.save", parse(result));
        EXPECT_EQ(run(save_site_auth(engine(), "s", "u", "p")).error(), invalid_result_error());
    }
    answer("daemon.siteAuth.save", parse(R"(["s","u"])"));
    EXPECT_TRUE(run(save_site_auth(engine(), "s", "u", "p")).ok());
}

// A call that asks for its result as text gets every member pair the engine wrote, a repeat
// included, while the same answer to an ordinary call reaches it parsed, with the last value; a
// refusal stays the engine's error object.
TEST_F(CallsTest, AResultAskedForAsTextKeepsEveryMemberPair) {
    // The pushed result has a space after the first comma and the returned text has none. The text
    // is therefore compact JSON, not the daemon's bytes as they came, and only the member pairs
    // and their order are kept.
    h.daemon->push_raw_result("daemon.siteAuth.save", R"({"site":"s", "user":"u","user":"v"})");
    EXPECT_EQ(run(h.client->call_text("daemon.siteAuth.save", json::object())).value(), R"({"site":"s","user":"u","user":"v"})");
    h.daemon->push_raw_result("daemon.siteAuth.save", R"({"site":"s","user":"u","user":"v"})");
    // The typed read refuses the repeated "user" instead of picking one, so the same answer that
    // call_value accepts with the last value is an invalid result here.
    EXPECT_EQ(run(save_site_auth(engine(), "s", "u", "p")).error(), invalid_result_error());
    h.daemon->push_raw_result("daemon.siteAuth.save", R"({"site":"s","user":"u","user":"v"})");
    EXPECT_EQ(json::serialize(run(h.client->call_value("daemon.siteAuth.save", json::object())).value()),
              R"({"site":"s","user":"v"})");
    // Repeats survive inside nested values as well, including one whose first value is null.
    h.daemon->push_raw_result("daemon.x", R"([1,{"a":null,"a":2}])");
    EXPECT_EQ(run(engine().call_text("daemon.x", std::nullopt)).value(), R"([1,{"a":null,"a":2}])");

    const protocol::RpcErrorObject refusal{.code = protocol::kDomainErrorCode, .message = "no", .data = std::nullopt};
    answer("daemon.siteAuth.save", Err(refusal));
    EXPECT_EQ(run(h.client->call_text("daemon.siteAuth.save", json::object())).error(), refusal);
}

TEST_F(CallsTest, PatchConfigSendsTheValuesInNameOrderAndPassesARefusalOn) {
    answer("daemon.config.patch", parse(R"({"revision":4})"));
    // The values are given with max_concurrent_tasks first but go out sorted by name, so
    // bt_enabled leads in the frame. Each value is sent as a string, even a number or a boolean.
    auto patched = run(patch_config(engine(), 3, {{"max_concurrent_tasks", "4"}, {"bt_enabled", "true"}}));
    ASSERT_TRUE(patched.ok());
    EXPECT_THAT(last_frame(),
                HasSubstr(R"("params":{"expectedRevision":3,"values":{"bt_enabled":"true","max_concurrent_tasks":"4"}})"));

    // Revision 0 and an empty set of values are both written out. Neither is treated as absent.
    ASSERT_TRUE(run(patch_config(engine(), 0, {})).ok());
    EXPECT_THAT(last_frame(), HasSubstr(R"("params":{"expectedRevision":0,"values":{}})"));

    auto conflict = domain_error(RpcErrorCode::conflict);
    // The error is compared as a whole, so the revision 9 set here must come back to the caller
    // together with the conflict code.
    conflict.data->revision = 9;
    answer("daemon.config.patch", Err(conflict));
    EXPECT_EQ(run(patch_config(engine(), 3, {})).error(), conflict);
}

TEST_F(CallsTest, DiagnosticsProbeEncodesItsListAndNamesFailuresByCode) {
    answer("daemon.diagnostics.probe", parse(R"({"storage":[],"components":[]})"));
    EXPECT_TRUE(run(diagnostics_probe(engine(), h.clock, std::nullopt)).ok());
    // Without a list the frame has no params at all, while an empty list below is sent as
    // "extraDirs":[]. The two must stay distinct on the wire.
    EXPECT_EQ(last_frame(), R"({"jsonrpc":"2.0","id":10,"method":"daemon.diagnostics.probe"})");
    EXPECT_TRUE(run(diagnostics_probe(engine(), h.clock, std::vector<protocol::ExtraDirDto>{})).ok());
    EXPECT_THAT(last_frame(), HasSubstr(R"("params":{"extraDirs":[]})"));
    ASSERT_TRUE(run(diagnostics_probe(engine(), h.clock, std::vector<protocol::ExtraDirDto>{
                        {protocol::DirectoryRole::category, "Music", "/m"}, {protocol::DirectoryRole::queue, "Q", "/q"}}))
                    .ok());
    EXPECT_THAT(last_frame(), HasSubstr(R"("params":{"extraDirs":[{"role":"category","label":"Music","path":"/m"},)"
                                        R"({"role":"queue","label":"Q","path":"/q"}]})"));

    answer("daemon.diagnostics.probe", Err(domain_error(RpcErrorCode::conflict)));
    // This call's failures are plain strings that hold only the name of the error code. An error
    // without data and a result without "components" both become "Internal", as the next two
    // checks show.
    EXPECT_EQ(run(diagnostics_probe(engine(), h.clock, std::nullopt)).error(), "Conflict");
    answer("daemon.diagnostics.probe", Err(method_not_found()));
    EXPECT_EQ(run(diagnostics_probe(engine(), h.clock, std::nullopt)).error(), "Internal");
    answer("daemon.diagnostics.probe", parse(R"({"storage":[]})"));
    EXPECT_EQ(run(diagnostics_probe(engine(), h.clock, std::nullopt)).error(), "Internal");
}

TEST_F(CallsTest, ADiagnosticsProbeWithoutAnswerGivesUpAfterThirtySeconds) {
    auto probe = h.spawn(diagnostics_probe(engine(), h.clock, std::nullopt));
    // No answer is set for the probe, so the fake daemon holds the request. Seeing it held proves
    // that it went out.
    ASSERT_TRUE(eventually([&] { return h.daemon->held().size() == 1; }));
    // The clock may move only once the timeout is armed. If it advanced earlier, the deadline
    // would be set at 60 seconds instead of 30, and the probe would still be waiting after the
    // single step below.
    ASSERT_TRUE(eventually([&] { return h.clock.next_deadline() == h.clock.now() + 30s; }));
    h.clock.advance(30s);
    EXPECT_EQ(probe.join_blocking().value().error(), "no response within 30s");
}

TEST_F(CallsTest, EgressPlanSendsUrlFirstAndRendersFailuresInFull) {
    answer("daemon.egress.plan", parse(R"({"url":"https://u.invalid/x"})"));
    auto plan = run(egress_plan(engine(), "https://u.invalid/x", false));
    ASSERT_TRUE(plan.ok());
    // An answer with only a URL is enough: missing headers read as none and a missing proxy as no
    // proxy.
    EXPECT_TRUE(plan->headers.empty());
    EXPECT_FALSE(plan->proxy.has_value());
    EXPECT_THAT(last_frame(), HasSubstr(R"("params":{"url":"https://u.invalid/x","verifiedPayload":false})"));

    // The URL is the member that cannot be missing, so an empty object fails. This call renders
    // its failures with every field spelled out, absent ones as None.
    answer("daemon.egress.plan", parse(R"({})"));
    EXPECT_EQ(run(egress_plan(engine(), "u", true)).error(),
              "RpcErrorData { code: Internal, retryable: false, field: None, revision: None, reason: None }");
    // With a field and a revision set, the same rendering wraps them in Some, and only the text
    // value is quoted: Some("url") but Some(42).
    auto conflict = domain_error(RpcErrorCode::conflict, false, "url");
    conflict.data->revision = 42;
    answer("daemon.egress.plan", Err(conflict));
    EXPECT_EQ(run(egress_plan(engine(), "u", true)).error(),
              "RpcErrorData { code: Conflict, retryable: false, field: Some(\"url\"), revision: Some(42), reason: None }");
}

// An agent state store in memory, counting what the migration did.
class MemoryStore final : public AgentStateStore {
public:
    // Empty until a migration has been applied. This value is what tells a later import that
    // nothing is left to do.
    std::optional<std::uint64_t> revision;
    // The port and LAN values start out different from zero and false where possible because the
    // export does not carry them. The test can then see that the import leaves them alone.
    protocol::GatewayStatusDto gateway{.port = 4567, .port_editable = false, .lan_enabled = true, .lan_active = true};
    std::string user_token = "old";
    // When set, applying the migration fails with this error, which lets a test stop the import
    // between the export and the acknowledgement.
    std::optional<Error> persist_error;
    int persisted = 0;

    net::awaitable<std::optional<std::uint64_t>> gateway_migration_revision() override { co_return revision; }
    net::awaitable<Result<void, Error>> apply_gateway_migration(
        const GatewayMigrationExport& values,
        const std::function<void(const protocol::GatewayStatusDto&)>& after_persist) override {
        gateway.takeover_enabled = values.takeover_enabled;
        gateway.jsonrpc_enabled = values.jsonrpc_enabled;
        gateway.api_enabled = values.api_enabled;
        gateway.mcp_enabled = values.mcp_enabled;
        gateway.cors_enabled = values.cors_enabled;
        gateway.user_token_configured = values.user_token_configured;
        user_token = values.user_token;
        revision = values.revision;
        // A failure returns before the count and the callback, so the import hears of a new status
        // only after a successful persist.
        if (persist_error) co_return Err(*persist_error);
        ++persisted;
        // The callback gets the complete status, with the store's own port and LAN values beside
        // the imported ones.
        after_persist(gateway);
        co_return Result<void, Error>{};
    }
};

class RecordingHub final : public EventHub {
public:
    // Keeps the events in the order published. There is no lock, so the tests read the list only
    // after the import has returned.
    void publish(protocol::AgentEvent event) override { events.push_back(std::move(event)); }
    std::vector<protocol::AgentEvent> events;
};

// The first five flags alternate between true and false, so two neighbours read in each other's
// place would show up. The last member, "more", is unknown and must be ignored.
constexpr std::string_view kExport =
    R"({"revision":7,"takeoverEnabled":true,"jsonrpcEnabled":false,"apiEnabled":true,"mcpEnabled":false,)"
    R"("corsEnabled":true,"userTokenConfigured":true,"userToken":"tok","more":1})";

TEST_F(CallsTest, TheGatewayMigrationIsPersistedPublishedAndAcknowledgedOnce) {
    answer("daemon.migration.gatewayExport", parse(kExport));
    answer("daemon.migration.gatewayAck", json::value(nullptr));
    MemoryStore store;
    RecordingHub hub;
    ASSERT_TRUE(run(import_gateway_settings(engine(), store, hub)).ok());

    EXPECT_EQ(store.persisted, 1);
    EXPECT_EQ(store.revision, std::optional<std::uint64_t>(7));
    EXPECT_EQ(store.user_token, "tok");
    // The six imported members come from the export, while the port and the LAN values are those
    // the store started with. The published event must carry this same merged status.
    const protocol::GatewayStatusDto expected{.takeover_enabled = true, .jsonrpc_enabled = false, .api_enabled = true,
                                              .mcp_enabled = false, .cors_enabled = true, .user_token_configured = true,
                                              .port = 4567, .port_editable = false, .lan_enabled = true,
                                              .lan_active = true};
    EXPECT_EQ(store.gateway, expected);
    ASSERT_EQ(hub.events.size(), 1u);
    EXPECT_EQ(hub.events[0], protocol::AgentEvent::gateway_changed(expected));
    // The acknowledgement is the last frame and names the revision just stored, 7, so it was sent
    // after the export was read.
    EXPECT_THAT(last_frame(), HasSubstr(R"("method":"daemon.migration.gatewayAck","params":{"revision":7}})"));

    // Done once: a second run asks the daemon nothing.
    const auto requests = h.daemon->requests().size();
    // The stored revision ends the second run before any request, so neither the request count nor
    // the number of events grows.
    ASSERT_TRUE(run(import_gateway_settings(engine(), store, hub)).ok());
    EXPECT_EQ(h.daemon->requests().size(), requests);
    EXPECT_EQ(hub.events.size(), 1u);
}

TEST_F(CallsTest, TheGatewayMigrationOutcomes) {
    struct Row {
        std::string name;
        Result<json::value, protocol::RpcErrorObject> exported;
        std::optional<RpcErrorCode> failure;  // none: success
        bool stored;
    };
    // A not_found with data means there is nothing to take over and counts as success, but no
    // revision is stored. A missing export method has no data to say so and is reduced to
    // internal, which is a failure. An export without userToken is refused as a whole.
    const std::vector<Row> rows = {
        {"nothing to export", Err(domain_error(RpcErrorCode::not_found)), std::nullopt, false},
        {"no export method", Err(method_not_found()), RpcErrorCode::internal, false},
        {"export without userToken",
         parse(R"({"revision":7,"takeoverEnabled":true,"jsonrpcEnabled":false,"apiEnabled":true,"mcpEnabled":false,)"
               R"("corsEnabled":true,"userTokenConfigured":true})"),
         RpcErrorCode::internal, false},
        {"daemon unavailable", Err(daemon_unavailable_error()), RpcErrorCode::unavailable, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        answer("daemon.migration.gatewayExport", row.exported);
        // A fresh store for each row matters, since a revision left by an earlier row would make
        // the import return without asking the daemon.
        MemoryStore store;
        RecordingHub hub;
        auto outcome = run(import_gateway_settings(engine(), store, hub));
        EXPECT_EQ(outcome.ok(), !row.failure.has_value());
        if (row.failure) {
            ASSERT_TRUE(outcome.error().is_daemon());
            EXPECT_EQ(outcome.error().daemon_data()->code, *row.failure);
        }
        EXPECT_EQ(store.revision.has_value(), row.stored);
        // Nothing is published in any row, not even in the successful one, because no settings
        // changed.
        EXPECT_TRUE(hub.events.empty());
    }
}

TEST_F(CallsTest, AFailedPersistSendsNoAcknowledgement) {
    answer("daemon.migration.gatewayExport", parse(kExport));
    MemoryStore store;
    store.persist_error = Error(MessageError("agent state I/O failed: disk full"));
    RecordingHub hub;
    auto outcome = run(import_gateway_settings(engine(), store, hub));
    ASSERT_FALSE(outcome.ok());
    // The error keeps its origin: a store failure is a state error shown with the store's own
    // text, without the prefix that daemon failures get.
    EXPECT_TRUE(outcome.error().is_state());
    EXPECT_EQ(outcome.error().display(), "agent state I/O failed: disk full");
    EXPECT_TRUE(hub.events.empty());
    // All requests are searched, not just the last frame, so an acknowledgement sent at any point
    // would be found. Sending one would tell the daemon that settings were taken over which were
    // never persisted.
    for (const auto& request : h.daemon->requests()) EXPECT_NE(request.method, "daemon.migration.gatewayAck");
}

TEST_F(CallsTest, AFailedAcknowledgementLeavesTheSettingsTakenOver) {
    answer("daemon.migration.gatewayExport", parse(kExport));
    answer("daemon.migration.gatewayAck", Err(domain_error(RpcErrorCode::unavailable, true)));
    MemoryStore store;
    RecordingHub hub;
    auto outcome = run(import_gateway_settings(engine(), store, hub));
    ASSERT_FALSE(outcome.ok());
    // The retryable flag set by the daemon reaches the caller, who can tell from it that another
    // attempt is worthwhile.
    EXPECT_TRUE(outcome.error().daemon_data()->retryable);
    EXPECT_EQ(outcome.error().display(),
              "daemon migration RPC failed: RpcErrorData { code: Unavailable, retryable: true, field: None, revision: "
              "None, reason: None }");
    // The settings are stored before the acknowledgement is sent, so its failure does not undo
    // them and the import reports an error with the revision already in place.
    EXPECT_EQ(store.revision, std::optional<std::uint64_t>(7));
    // The retry finds the migration done and acknowledges nothing more.
    const auto requests = h.daemon->requests().size();
    EXPECT_TRUE(run(import_gateway_settings(engine(), store, hub)).ok());
    EXPECT_EQ(h.daemon->requests().size(), requests);
}

// The typed plugin list fails as a whole when one record does not read.
TEST_F(CallsTest, PluginListIsReadAsTypedRecords) {
    // A record with all the members this test relies on. The second list below adds one that has
    // only an identity, and the good record beside it does not save the list.
    const std::string plugin =
        R"({"identity":"p","name":"P","version":"1","enabled":true,"devMode":false,"disabledReason":"",)"
        R"("settings":[],"settingsValues":{}})";
    answer("daemon.plugin.list", parse("[" + plugin + "]"));
    auto listed = run(plugin_list(engine(), "daemon.plugin.list"));
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).identity, "p");
    // An enabled plugin with an empty disabledReason counts as loaded.
    EXPECT_TRUE(listed->at(0).loaded());

    answer("daemon.plugin.list", parse("[" + plugin + R"(,{"identity":"q"}])"));
    EXPECT_EQ(run(plugin_list(engine(), "daemon.plugin.list")).error(),
              (protocol::RpcErrorData{.code = RpcErrorCode::internal, .retryable = false}));
}

// A plugin view frame that does not read ends the link like any event that does not decode.
TEST(DaemonWire, AnUnreadableViewFrameDropsTheLink) {
    // Wraps one op in a complete event frame, so the two frames differ in that op alone. The
    // closing text ends the ops array and then the five objects around it: data, inner event,
    // outer event, params and the frame.
    const auto frame_with = [](std::string_view op) {
        return std::string(R"({"jsonrpc":"2.0","method":"service.event","params":{"epoch":"e","sequence":1,)"
                           R"("event":{"service":"daemon","event":{"type":"pluginViewFrame","data":{"session":"s",)"
                           R"("seq":1,"ops":[)") +
               std::string(op) + "]}}}}}";
    };
    LinkState state;
    log::ScopedCapture capture;
    // An empty "order" is valid, so this frame decodes and nothing is logged. Only its absence in
    // the second frame is an error.
    const Received read = receive_loop(LinkMessage::text_frame(frame_with(R"({"op":"children","id":"x","order":[]})")), state);
    ASSERT_TRUE(std::holds_alternative<protocol::EventFrame>(read));
    EXPECT_EQ(capture.count("daemon link dropped: undecodable event frame"), 0u);

    // Both frames carry sequence 1 through the same state, so LinkLost alone would not show why
    // the link ended. The log record checked below ties it to the missing member.
    const Received dropped = receive_loop(LinkMessage::text_frame(frame_with(R"({"op":"children","id":"x"})")), state);
    EXPECT_TRUE(std::holds_alternative<LinkLost>(dropped));
    // Requiring exactly one record here also keeps the loop below from passing without having
    // compared anything.
    ASSERT_EQ(capture.count("daemon link dropped: undecodable event frame"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "daemon link dropped: undecodable event frame") {
            EXPECT_EQ(record.field("error"), "missing field `order`");
        }
    }
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
