// group_test.cpp: agent.capture.createGroup: the item and path rules, the completed group request,
// the one-creation-at-a-time permit under concurrent calls, and the worker that outlives its caller.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <boost/json/parse.hpp>

#include "async/task.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/group_rpc.hpp"
#include "gateway_test_support.hpp"

namespace quorvale::agent::gateway::testing {
namespace {

// A bare member without outer braces: create() puts it inside the request object, and a test can
// append further members after a comma.
constexpr const char* kItems = R"("items":[{"resolverItem":"r1","fileName":"a.bin","relPath":"dir/sub","size":5}])";

// Drives createGroup through dispatch() with a fake engine but a real capture queue, outcome table
// and event hub. Tests judge a call by four traces: the engine calls, what is still parked, the
// recorded outcome and the published events.
class GroupTest : public ::testing::Test {
protected:
    GroupTest() {
        // Numbers go up only on success, so the first group made is g-1 even after failed tries.
        // The handler reads the fixture's fields at call time, so a test can flip fail_creation_
        // between calls.
        daemon_->on("daemon.group.create", [this](const std::optional<json::value>&) -> Result<json::value, RpcErrorData> {
            if (fail_creation_) return Err(error_data(RpcErrorCode::unavailable, true));
            return json::value(json::object{{"groupId", "g-" + std::to_string(++groups_)}});
        });
        daemon_->on("daemon.siteAuth.save", [](const auto&) -> Result<json::value, RpcErrorData> {
            return json::value(json::object{{"ok", true}});
        });
        // The services share the fixture's objects, so tests can inspect and script what
        // dispatch() uses.
        services_.daemon = daemon_;
        services_.hub.emplace(event_hub::AgentStateTables{});
        services_.captures = captures_;
        services_.capture_outcomes = outcomes_;
        context_ = context_for(ClientPrincipal{ClientPrincipal::AgentToken{}}, true);
    }

    // Puts the capture straight into the queue, without a capture host, under an id the test
    // chooses. The id goes into both the capture and its dto, which have to agree.
    void park(std::string id, protocol::DownloadRequest download) {
        agent::capture::PendingCapture capture;
        capture.transaction_id = id;
        capture.dto.transaction_id = id;
        capture.download = std::move(download);
        ASSERT_TRUE(run(*runtime_, captures_->push(std::move(capture))).ok());
    }

    // The headers are picked to collide with form input: a User-Agent, a Referer that the form can
    // override, and a lower-case authorization that must give way to credentials typed into the
    // form.
    void park_plain(std::string id = "tx-1") {
        protocol::DownloadRequest download;
        download.url = "https://example.com/list";
        download.cookies = "c=1";
        download.referrer = "https://example.com/";
        download.headers = protocol::HeaderMap{{"User-Agent", "browser"}, {"Referer", "https://a/"}, {"authorization", "x"}};
        park(std::move(id), std::move(download));
    }

    // Pastes the parts in as raw JSON, so group is a list of members without braces while context
    // is a complete object. The id is not escaped and must be plain text.
    protocol::RpcRequest create(const std::string& id, const std::string& group = kItems,
                                const std::string& context = R"({"url":"u"})") {
        return request("agent.capture.createGroup",
                       json::parse(R"({"transactionId":")" + id + R"(","request":{)" + group + R"(},"context":)" + context + "}"));
    }

    // Blocks the test thread until the outcome is there, so it suits calls that are not held by
    // the engine.
    RpcOutcome call(protocol::RpcRequest rpc) { return run(*runtime_, dispatch(std::move(rpc), services_, context_)); }

    // Starts the call on the runtime and returns at once, which lets a test act while the engine
    // holds the creation. The request is moved into the closure because it must outlive this
    // function.
    async::JoinHandle<RpcOutcome> spawn_call(protocol::RpcRequest rpc) {
        return async::spawn(runtime_->executor(),
                            [this, rpc = std::move(rpc)]() mutable { return dispatch(std::move(rpc), services_, context_); });
    }

    std::size_t pending() { return run(*runtime_, captures_->list()).size(); }
    // The hub's sequence number serves as the count of published events; it is 0 while nothing has
    // been published.
    std::uint64_t published() { return services_.hub->lock().sequence(); }

    int groups_ = 0;
    bool fail_creation_ = false;
    GatewayServices services_;
    GatewayCallContext context_;
    std::shared_ptr<FakeEngine> daemon_ = std::make_shared<FakeEngine>();
    std::shared_ptr<agent::capture::PendingCaptures> captures_ = std::make_shared<agent::capture::PendingCaptures>();
    std::shared_ptr<agent::capture::CaptureOutcomes> outcomes_ = std::make_shared<agent::capture::CaptureOutcomes>();
    // Declared last so that it is destroyed first, while the services and fakes its coroutines
    // refer to still exist.
    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
};

TEST(SafeRelativePath, Rules) {
    struct Case {
        const char* text;
        bool safe;
    };
    // The near misses mark the borders: "C:x" is refused as a drive but "1:x" passes, since a
    // digit is no drive letter. A backslash separates parts just as a slash does. "\xC2\x85" is
    // the UTF-8 form of a control character and is refused, while accented letters pass.
    const Case cases[] = {
        {"a/b", true},       {"a\\b", true},      {"name.bin", true},  {"", false},
        {"C:x", false},      {"c:/x", false},     {"/abs", false},     {"a//b", false},
        {"a/", false},       {".", false},        {"a/./b", false},    {"a/../b", false},
        {"..", false},       {"a\tb", false},     {"a\x7f", false},    {"a\xC2\x85z", false},
        {"\xC3\xA9t\xC3\xA9", true}, {"1:x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(capture::is_safe_relative_path(c.text), c.safe);
    }
}

TEST_F(GroupTest, BrokenItemsAndNonGetCapturesAreRefusedUntouched) {
    park_plain();
    protocol::DownloadRequest post;
    post.url = "https://example.com/form";
    // Mixed case, so a check that looked only for the exact text "POST" would let this capture
    // through.
    post.method = "pOsT";
    park("tx-post", post);
    protocol::DownloadRequest audio;
    audio.url = "https://example.com/v";
    // A separate audio address makes this capture unfit for a group even though its method is left
    // at the default.
    audio.audio_url = "https://example.com/a";
    park("tx-audio", audio);

    struct Case {
        const char* name;
        std::string id;
        std::string group;
    };
    // The first eight cases pair a good capture with bad items; the last two pair good items with
    // an unfit capture, so each refusal has a single cause.
    const Case cases[] = {
        {"no items", "tx-1", R"("items":[])"},
        {"blank resolver item", "tx-1", R"("items":[{"resolverItem":" ","fileName":"a"}])"},
        {"slash in file name", "tx-1", R"("items":[{"resolverItem":"r","fileName":"a/b"}])"},
        {"file name ..", "tx-1", R"("items":[{"resolverItem":"r","fileName":".."}])"},
        {"drive in rel path", "tx-1", R"("items":[{"resolverItem":"r","fileName":"a","relPath":"C:x"}])"},
        {"absolute rel path", "tx-1", R"("items":[{"resolverItem":"r","fileName":"a","relPath":"/etc"}])"},
        {"doubled slash", "tx-1", R"("items":[{"resolverItem":"r","fileName":"a","relPath":"a//b"}])"},
        {"parent part", "tx-1", R"("items":[{"resolverItem":"r","fileName":"a","relPath":"a/../../b"}])"},
        {"post capture", "tx-post", kItems},
        {"audio capture", "tx-audio", kItems},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = call(create(c.id, c.group));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::invalid_argument));
    }
    // Refusal comes before any engine call, and all three captures stay parked, so the user can
    // still decide on them.
    EXPECT_TRUE(daemon_->calls().empty());
    EXPECT_EQ(pending(), 3u);
}

TEST_F(GroupTest, TheGroupRequestTakesTheCaptureAndTheFormsCredentials) {
    park_plain();
    // The blank referrer counts as not given, so the capture's own referrer is expected below. The
    // form's "referer" header differs in case from the captured one and still replaces it.
    auto outcome = call(create("tx-1",
                               std::string(kItems) + R"(,"userAgent":"mine","extraHeaders":{"referer":"https://b/"},)"
                                                     R"("referrer":" ","groupName":"G","segments":4)",
                               R"({"url":"u","httpUser":"u","httpPassword":"p","saveSiteAuth":true})"));
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    EXPECT_EQ(json::serialize(outcome.value()), R"({"groupId":"g-1"})");

    const auto calls = daemon_->calls();
    // Exactly two calls, with the creation first: the login is saved only once the group exists.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "daemon.group.create");
    const auto& group = calls[0].params->as_object();
    EXPECT_EQ(group.at("sourceUrl"), "https://example.com/list");
    EXPECT_EQ(group.at("cookies"), "c=1");
    EXPECT_EQ(group.at("referrer"), "https://example.com/");
    EXPECT_EQ(group.at("groupName"), "G");
    EXPECT_EQ(group.at("segments"), 4);
    // "dTpw" is Base64 for "u:p", the form's user and password. It replaces the captured
    // authorization header, and the captured User-Agent does not appear among the extra headers.
    EXPECT_EQ(json::serialize(group.at("extraHeaders")), R"({"Authorization":"Basic dTpw","referer":"https://b/"})");
    EXPECT_EQ(calls[1].method, "daemon.siteAuth.save");
    // The site is the address of the parked capture, not the "u" that the context gives as its
    // url.
    EXPECT_EQ(json::serialize(*calls[1].params), R"({"site":"https://example.com/list","user":"u","pass":"p"})");

    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(outcomes_->lookup("tx-1"), agent::capture::CaptureOutcome::created);
    EXPECT_EQ(published(), 1u);
}

TEST_F(GroupTest, FailedCredentialSaveStillRetiresTheCapture) {
    park_plain();
    // Replaces the handler set by the fixture's constructor, for this test only.
    daemon_->on("daemon.siteAuth.save", [](const auto&) -> Result<json::value, RpcErrorData> {
        return Err(error_data(RpcErrorCode::conflict));
    });
    log::ScopedCapture logs;
    auto outcome = call(create("tx-1", kItems, R"({"url":"u","httpUser":"u","httpPassword":"p","saveSiteAuth":true})"));
    // The group already exists when the save fails, so reporting an error would invite a retry and
    // a second group. The failure shows only in the log.
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    EXPECT_EQ(json::serialize(outcome.value()), R"({"groupId":"g-1"})");
    EXPECT_EQ(daemon_->calls_of("daemon.siteAuth.save").size(), 1u);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(outcomes_->lookup("tx-1"), agent::capture::CaptureOutcome::created);
    EXPECT_EQ(published(), 1u);
    // The checks in the loop run only for a matching record, so without this flag a missing
    // warning would pass unnoticed.
    bool warned = false;
    for (const auto& record : logs.records()) {
        if (record.message != "could not save site authentication after capture group creation") continue;
        warned = true;
        EXPECT_EQ(record.level, log::Level::warn);
        EXPECT_EQ(record.target, "quorvale_agent::capture");
        EXPECT_EQ(record.field("error"), error_data(RpcErrorCode::conflict).debug_text());
    }
    EXPECT_TRUE(warned);
}

// The engine's answer is the saved login; one that does not read as it, a repeated member
// included, is "invalid daemon result", warned about with that error, and the group still stands.
TEST_F(GroupTest, AnUnreadableCredentialAnswerIsWarnedAsAnInvalidResult) {
    // In turn: a repeated member, a missing user, and a string where an object is expected.
    const char* answers[] = {R"({"site":"s","user":"u","user":"v"})", R"({"site":"s"})", R"("saved")"};
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        // The same id can be parked again each round because the previous round retired its
        // capture.
        park_plain();
        // Given as raw text because a parsed JSON object cannot hold the same key twice, so the
        // repeated member would be lost.
        daemon_->on_text("daemon.siteAuth.save", answer);
        log::ScopedCapture logs;
        auto outcome = call(create("tx-1", kItems, R"({"url":"u","httpUser":"u","httpPassword":"p","saveSiteAuth":true})"));
        ASSERT_TRUE(outcome.ok()) << text_of(outcome);
        EXPECT_EQ(pending(), 0u);
        std::vector<std::string> warned;
        for (const auto& record : logs.records()) {
            if (record.message == "could not save site authentication after capture group creation") {
                warned.push_back(record.field("error"));
            }
        }
        // Comparing the whole list also proves that the warning came exactly once.
        EXPECT_EQ(warned, std::vector<std::string>{"invalid daemon result"});
    }
    // The counter-check: a readable answer gives no warning, so the warnings above come from the
    // answers and not from saving as such.
    daemon_->on_text("daemon.siteAuth.save", R"({"site":"s","user":"u"})");
    park_plain();
    log::ScopedCapture logs;
    ASSERT_TRUE(call(create("tx-1", kItems, R"({"url":"u","httpUser":"u","httpPassword":"p","saveSiteAuth":true})")).ok());
    EXPECT_EQ(logs.count("could not save site authentication after capture group creation"), 0u);
}

TEST_F(GroupTest, ConcurrentCreationsGiveOneConflict) {
    park_plain();
    daemon_->hold("daemon.group.create");
    auto first = spawn_call(create("tx-1"));
    // Waits until the first call has reached the engine and so holds the permit. Without this the
    // second call could win the race and be the one that is held.
    ASSERT_TRUE(eventually([&] { return !daemon_->calls_of("daemon.group.create").empty(); }));

    auto second = call(create("tx-1"));
    ASSERT_FALSE(second.ok());
    // The second caller is turned away at once instead of queuing, and the error is marked
    // retryable because the permit is only taken for a while.
    EXPECT_EQ(second.error(), error_data(RpcErrorCode::conflict, true));
    // Declining the same capture is refused as well; otherwise it could be removed while its group
    // is being made.
    auto resolve = call(request("agent.capture.resolve", json::parse(R"({"transactionId":"tx-1","accepted":false})")));
    ASSERT_FALSE(resolve.ok());
    EXPECT_EQ(resolve.error(), error_data(RpcErrorCode::conflict, true));
    EXPECT_EQ(pending(), 1u);

    daemon_->release();
    auto joined = first.join_blocking();
    // Two layers: the join result says whether the task ran to its end, and the value inside it is
    // the outcome of the call.
    ASSERT_TRUE(joined.ok());
    ASSERT_TRUE(joined.value().ok()) << text_of(joined.value());
    EXPECT_EQ(json::serialize(joined.value().value()), R"({"groupId":"g-1"})");
    EXPECT_EQ(daemon_->calls_of("daemon.group.create").size(), 1u);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(published(), 1u);
}

TEST_F(GroupTest, DaemonFailureKeepsTheCaptureForAnotherTry) {
    park_plain();
    fail_creation_ = true;
    auto failed = call(create("tx-1"));
    ASSERT_FALSE(failed.ok());
    // The engine's error reaches the caller unchanged, including its retryable flag.
    EXPECT_EQ(failed.error(), error_data(RpcErrorCode::unavailable, true));
    EXPECT_EQ(pending(), 1u);
    // No outcome is recorded on failure, since that would mark the capture as settled while it is
    // still parked.
    EXPECT_FALSE(outcomes_->lookup("tx-1"));

    fail_creation_ = false;
    // Success here also shows that the failed try gave back its permit.
    auto retried = call(create("tx-1"));
    ASSERT_TRUE(retried.ok()) << text_of(retried);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(GroupTest, CaptureGoneWhileTheGroupWasCreated) {
    park_plain();
    daemon_->hold("daemon.group.create");
    // Asks for the login to be saved, so that the missing save call at the end means something.
    auto first = spawn_call(create("tx-1", kItems, R"({"url":"u","httpUser":"u","saveSiteAuth":true})"));
    ASSERT_TRUE(eventually([&] { return !daemon_->calls_of("daemon.group.create").empty(); }));
    {
        // The scope matters: the queue lock has to be let go before the engine is released,
        // because the worker needs it to look for the capture.
        auto queue = run(*runtime_, captures_->lock());
        queue.entries().clear();
    }
    daemon_->release();
    auto joined = first.join_blocking();
    ASSERT_TRUE(joined.ok());
    ASSERT_FALSE(joined.value().ok());
    // The engine did make the group, but with the capture gone the call reports not_found, records
    // no outcome, publishes nothing and saves no login.
    EXPECT_EQ(joined.value().error(), error_data(RpcErrorCode::not_found));
    EXPECT_FALSE(outcomes_->lookup("tx-1"));
    EXPECT_EQ(published(), 0u);
    EXPECT_TRUE(daemon_->calls_of("daemon.siteAuth.save").empty());
}

TEST_F(GroupTest, TheWorkerFinishesWhenTheCallerGoesAway) {
    park_plain();
    daemon_->hold("daemon.group.create");
    auto first = spawn_call(create("tx-1"));
    ASSERT_TRUE(eventually([&] { return !daemon_->calls_of("daemon.group.create").empty(); }));
    // Cancels only the caller's task while the engine still holds the creation; the failed join
    // below confirms that the caller ended without an outcome.
    first.abort();
    auto joined = first.join_blocking();
    EXPECT_FALSE(joined.ok());
    daemon_->release();
    // Polls because no handle to the worker is left to join. An empty queue shows that it carried
    // on to the end on its own.
    EXPECT_TRUE(eventually([&] { return pending() == 0; }));
    EXPECT_EQ(outcomes_->lookup("tx-1"), agent::capture::CaptureOutcome::created);
    // The permit went back with the worker: a new capture of the same id can be created again.
    daemon_->hold("");
    park_plain();
    EXPECT_TRUE(call(create("tx-1")).ok());
}

}  // namespace
}  // namespace quorvale::agent::gateway::testing
