// The rule service against local HTTP sources on 127.0.0.1: refresh outcomes per document, the
// back-off ladder on a manual clock, entity tags, rollback refusal, forced reruns and the cache.
#include <gtest/gtest.h>

#include <future>

#include <boost/json/serialize.hpp>

#include "../support/http_source_server.hpp"
#include "../support/rule_signing.hpp"
#include "../test_runtime.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "sniff_rules/service.hpp"

namespace quorvale::agent::sniff_rules {
namespace {

namespace json = boost::json;
namespace rules = quorvale::testing::rules;
using namespace std::chrono_literals;
using quorvale::testing::HttpSourceServer;

// Runs the rule service against a local HTTP server, a temporary cache folder and a clock that
// moves only when told to. A request goes through the service's coroutine on a real runtime and
// returns the JSON answer, while a snapshot exposes the state per document, such as failures and
// due time. A forced request returns after its refresh has finished; one without force may answer
// while a refresh is still running, so tests settle before they count requests. Building a second
// service on the same folder drops what was held in memory but keeps the cache files.
RuleKeyring service_test_keyring() {
    const auto release = rules::test_release_key();
    const auto revocation = rules::test_revocation_key();
    return RuleKeyring{.pack_keys = {RuleKey{release.key_id, release.public_key}},
                       .revocation_keys = {RuleKey{revocation.key_id, revocation.public_key}}};
}

std::string official_document(std::uint64_t sequence) {
    return rules::signed_document(rules::pack_payload("official", sequence), rules::test_release_key());
}
std::string community_document(std::uint64_t sequence) {
    return rules::signed_document(rules::pack_payload("community", sequence), rules::test_release_key());
}
// Revocations are signed with their own key, unlike the two packs, so both lists of the keyring
// are used.
std::string revocations_document(std::uint64_t sequence) {
    return rules::signed_document(rules::revocations_payload(sequence), rules::test_revocation_key());
}

// Hands the requested address back as the plan and leaves the other fields at their defaults.
class SniffDirectPlanner final : public egress::EgressPlanner {
public:
    boost::asio::awaitable<Result<protocol::EgressPlanDto, std::string>> plan(egress::EgressRequest request) override {
        co_return protocol::EgressPlanDto{.url = std::move(request.url)};
    }
};

class SniffRuleServiceTest : public ::testing::Test {
protected:
    void SetUp() override { service_ = make_service({server_.base_url("a/"), server_.base_url("b/")}); }

    // The limit applies to connecting and to the whole request alike. A new service shares the
    // folder, server and clock with the one it replaces.
    std::shared_ptr<SniffRuleService> make_service(std::vector<std::string> sources, std::chrono::seconds limit = 5s) {
        auto factory = http_client::make_factory([limit] {
            http_client::ClientBuilder builder;
            builder.connect_timeout = limit;
            builder.request_timeout = limit;
            builder.user_agent = "quorvale-agent/0.1.0";
            return builder;
        });
        // The engine's plan for a local source: the address itself, without a proxy.
        auto planner = std::make_shared<SniffDirectPlanner>();
        // The service receives the address of the clock, so the fixture's clock must outlive it
        // and later changes to the clock are seen at once.
        return SniffRuleService::create(
            SniffRuleConfig{.dir = cache_dir(),
                            .sources = std::move(sources),
                            .keyring = service_test_keyring(),
                            .planner = egress::make_plan_source([planner] { return planner; }),
                            .clients = std::make_shared<egress::EgressClientCell>(std::move(factory)),
                            .clock = &clock_});
    }

    // Left uncreated here, so tests can check whether the service itself makes the folder.
    std::filesystem::path cache_dir() const { return temp_.path() / "sniff-rules"; }

    // The folder carries its trailing slash: "a/" becomes /a/official.json. The three numbers are
    // the sequences to offer.
    void serve(const std::string& folder, std::uint64_t official, std::uint64_t community, std::uint64_t revocations) {
        server_.set(fmt::format("/{}official.json", folder), {.body = official_document(official)});
        server_.set(fmt::format("/{}community.json", folder), {.body = community_document(community)});
        server_.set(fmt::format("/{}revocations.json", folder), {.body = revocations_document(revocations)});
    }

    json::object request(SniffHave have = {}, bool force = false) {
        // Blocks the calling thread until the coroutine ends, so a forced request made while the
        // server is held needs a thread of its own.
        return testing::run(*runtime_, service_->serve_request(std::move(have), force));
    }
    SniffRuleService::Snapshot snapshot() { return testing::run(*runtime_, service_->snapshot()); }
    // Waits for a refresh that a request without force started.
    void settle() {
        // A failed ASSERT_TRUE leaves this helper only; the calling test carries on.
        ASSERT_TRUE(testing::eventually([&] { return !snapshot().refreshing; }));
    }

    // A null member means that the service sent no document, which becomes nullopt. A missing
    // member makes at() throw, so a misspelt name cannot pass for an absent document.
    static std::optional<std::uint64_t> sequence_in(const json::object& answer, std::string_view member) {
        const auto& value = answer.at(member);
        if (value.is_null()) return std::nullopt;
        return value.at("sequence").to_number<std::uint64_t>();
    }

    std::string state_file() const { return test_files::read_file(cache_dir() / "state.json"); }

    // Destruction runs from the bottom up, so the fixture lets go of the service before the
    // runtime, clock, server and folder that it uses.
    test_files::TempDir temp_;
    HttpSourceServer server_;
    async::ManualClock clock_;
    std::unique_ptr<async::Runtime> runtime_ = testing::make_runtime();
    std::shared_ptr<SniffRuleService> service_;
};

TEST_F(SniffRuleServiceTest, ASecondSourceServesWhatTheFirstLacks) {
    clock_.set_system_time(std::chrono::system_clock::time_point(1'800'000'000s));
    // The folder a/ stays empty, so the first source answers 404 for each document and the second
    // one has to deliver.
    serve("b/", 3, 4, 5);
    const auto answer = request({}, true);

    EXPECT_EQ(sequence_in(answer, "official"), 3u);
    EXPECT_EQ(sequence_in(answer, "community"), 4u);
    EXPECT_EQ(sequence_in(answer, "revocations"), 5u);
    EXPECT_EQ(json::serialize(answer.at("status")),
              R"({"lastFetchUnix":1800000000,"lastAttemptUnix":1800000000,"lastError":null,)"
              R"("errors":{"official":null,"community":null,"revocations":null},"refreshing":false})");
    EXPECT_EQ(test_files::read_file(cache_dir() / "official.json"), official_document(3));
    EXPECT_EQ(test_files::read_file(cache_dir() / "revocations.json"), revocations_document(5));
    EXPECT_EQ(state_file(), R"({"lastAttemptUnix":1800000000,"lastFetchUnix":1800000000})");
    // No temporary file may be left beside the finished document.
    EXPECT_FALSE(std::filesystem::exists(cache_dir() / "official.json.tmp"));
    for (const auto& slot : snapshot().slots) {
        EXPECT_EQ(slot.failures, 0u);
        // A success makes the document due again six hours later.
        EXPECT_EQ(slot.due, clock_.now() + 6h);
    }
    const auto requests = server_.requests();
    // Three documents, each asked for at two sources. The order is per document: both sources for
    // the official pack come first.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].path, "/a/official.json");
    EXPECT_EQ(requests[1].path, "/b/official.json");
    EXPECT_EQ(requests[1].headers.at("user-agent"), "quorvale-agent/0.1.0");
}

TEST_F(SniffRuleServiceTest, FailuresBackOffFromHalfAnHourToSixHours) {
    clock_.set_system_time(std::chrono::system_clock::time_point(1'700'000'000s));
    const auto first = request({}, true);
    EXPECT_EQ(json::serialize(first.at("status").at("errors")),
              R"({"official":"http error: status 404","community":"http error: status 404","revocations":"http error: status 404"})");
    EXPECT_EQ(first.at("status").at("lastError"),
              "official.json: http error: status 404; community.json: http error: status 404; "
              "revocations.json: http error: status 404");
    // The attempt is recorded although nothing was fetched, and the fetch time stays null.
    EXPECT_EQ(state_file(), R"({"lastAttemptUnix":1700000000,"lastFetchUnix":null})");

    // The wait doubles from 30 minutes and is capped: after 4 hours the next step would be 8, so 6
    // is used from then on.
    const std::chrono::seconds ladder[] = {30min, 1h, 2h, 4h, 6h, 6h};
    // Run 0 only checks the state left by the forced request above. Later runs step to one second
    // before the due time, then onto it, so the boundary is tested from both sides.
    for (std::size_t run = 0; run < std::size(ladder); ++run) {
        if (run > 0) {
            // Not due yet: a request starts nothing.
            clock_.advance(ladder[run - 1] - 1s);
            const auto before = server_.request_count();
            EXPECT_FALSE(request().at("status").at("refreshing").as_bool());
            EXPECT_EQ(server_.request_count(), before);
            clock_.advance(1s);
            request();
            settle();
            // All three documents failed at the same clock time, so they come due together and ask
            // both sources again.
            EXPECT_EQ(server_.request_count(), before + 6);
        }
        for (const auto& slot : snapshot().slots) {
            EXPECT_EQ(slot.failures, run + 1);
            EXPECT_EQ(slot.due, clock_.now() + ladder[run]) << "after failure " << run + 1;
        }
    }
}

TEST_F(SniffRuleServiceTest, AnOlderDocumentIsRefusedAndTheHeldOneStays) {
    // With a single source, no second answer can stand in for the refused one.
    service_ = make_service({server_.base_url("a/")});
    serve("a/", 7, 1, 1);
    request({}, true);
    serve("a/", 5, 1, 1);
    const auto answer = request({}, true);
    EXPECT_EQ(sequence_in(answer, "official"), 7u);
    EXPECT_EQ(answer.at("status").at("errors").at("official"), "Rollback: have sequence 7, got 5");
    // Equal sequences count as success.
    EXPECT_TRUE(answer.at("status").at("errors").at("community").is_null());
    EXPECT_EQ(test_files::read_file(cache_dir() / "official.json"), official_document(7));
    // The download worked, but a refused rollback still counts as a failure and starts the
    // back-off for this document.
    EXPECT_EQ(snapshot().slots[0].failures, 1u);
}

TEST_F(SniffRuleServiceTest, EntityTagsMakeUnchangedDocumentsCheap) {
    serve("a/", 2, 2, 2);
    server_.set("/a/official.json", {.headers = {{"ETag", "\"v2\""}}, .body = official_document(2)});
    // A control character may not appear in a header value, so this tag cannot be sent back.
    server_.set("/a/revocations.json", {.headers = {{"ETag", "bad\x01tag"}}, .body = revocations_document(2)});
    request({}, true);

    server_.set("/a/official.json", {.status = 304});
    server_.set("/a/community.json", {.status = 304});
    server_.set("/a/revocations.json", {.status = 304});
    server_.set("/b/community.json", {.status = 304});
    server_.set("/b/revocations.json", {.status = 304});
    const auto answer = request({}, true);
    const auto requests = server_.requests();
    // The first pass makes 3 requests, as the first source serves everything. In the second, the
    // official pack needs 1, while the other two documents ask both sources: 3 + 1 + 2 + 2 = 8.
    ASSERT_EQ(requests.size(), 8u);
    // Only a tag that could be sent back is kept; a 304 without a tag sent is a failure.
    EXPECT_EQ(requests[3].path, "/a/official.json");
    EXPECT_EQ(requests[3].headers.at("if-none-match"), "\"v2\"");
    EXPECT_EQ(requests[4].headers.count("if-none-match"), 0u);
    EXPECT_EQ(requests[6].headers.count("if-none-match"), 0u);
    EXPECT_EQ(json::serialize(answer.at("status").at("errors")),
              R"({"official":null,"community":"http error: status 304","revocations":"http error: status 304"})");
    // The failed refresh leaves the held document in place, and it is still served.
    EXPECT_EQ(sequence_in(answer, "community"), 2u);
}

TEST_F(SniffRuleServiceTest, OversizedAndUnsignedAnswersFailWithoutBeingKept) {
    // One byte over the envelope limit here, and exactly on it for the revocations below. The
    // first is refused for its size; the second gets as far as the JSON parser and fails there for
    // lack of content.
    server_.set("/a/official.json", {.body = std::string(kMaxEnvelopeBytes + 1, ' ')});
    // The signature is good, but the pack names itself official, so it must not be taken for the
    // community one.
    server_.set("/a/community.json", {.body = official_document(3)});
    server_.set("/a/revocations.json", {.body = std::string(kMaxEnvelopeBytes, ' ')});
    service_ = make_service({server_.base_url("a/")});
    const auto answer = request({}, true);
    EXPECT_EQ(json::serialize(answer.at("status").at("errors")),
              R"({"official":"document too large","community":"invalid payload: packId does not match document kind",)"
              R"("revocations":"invalid envelope: EOF while parsing a value at line 1 column 1048576"})");
    EXPECT_FALSE(std::filesystem::exists(cache_dir() / "community.json"));

    // An empty source list is an error of its own, not a refresh that quietly succeeds.
    service_ = make_service({});
    const auto unsourced = request({}, true);
    EXPECT_EQ(unsourced.at("status").at("errors").at("official"), "http error: no sources configured");
}

TEST_F(SniffRuleServiceTest, ASourceThatNeverAnswersFailsAtTheClientsTimeLimit) {
    // With the default limit, each request to the held server would take five seconds instead of
    // one.
    service_ = make_service({server_.base_url("a/")}, 1s);
    server_.hold();
    const auto answer = request({}, true);
    // Comes before the checks, so a failed assertion cannot return with the server still held.
    server_.release();
    const auto& error = answer.at("status").at("errors").at("official");
    ASSERT_TRUE(error.is_string());
    // Compares only the start, because libcurl follows this text with details such as the elapsed
    // time.
    EXPECT_TRUE(std::string_view(error.as_string()).starts_with("http error: Timeout was reached")) << error;
    EXPECT_FALSE(answer.at("status").at("refreshing").as_bool());
}

TEST_F(SniffRuleServiceTest, AForcedRequestDuringARefreshRunsItOnceMore) {
    serve("a/", 1, 1, 1);
    server_.hold();
    const auto first = request();
    EXPECT_TRUE(first.at("status").at("refreshing").as_bool());
    // One request at the server proves that the first run is under way and stuck there.
    ASSERT_TRUE(testing::eventually([&] { return server_.request_count() == 1; }));

    // Runs on a second thread, because the forced request cannot return until the server is
    // released below.
    auto forced = std::async(std::launch::async, [&] { return request({}, true); });
    // Waits until the forced request has been noted. Releasing earlier could let the first run
    // finish before it, and then no rerun during a refresh would be tested.
    ASSERT_TRUE(testing::eventually([&] { return snapshot().rerun; }));
    server_.release();
    const auto answer = forced.get();
    EXPECT_FALSE(answer.at("status").at("refreshing").as_bool());
    EXPECT_EQ(sequence_in(answer, "official"), 1u);
    // Three requests for the run in progress and three for the rerun; the first source answers
    // them all, so the second is never asked.
    EXPECT_EQ(server_.request_count(), 6u);
}

TEST_F(SniffRuleServiceTest, TheExtensionGetsOnlyWhatItLacks) {
    serve("a/", 4, 5, 6);
    request({}, true);
    const auto same = request(SniffHave{.official = 4, .community = 5, .revocations = 6});
    EXPECT_TRUE(same.at("official").is_null());
    EXPECT_TRUE(same.at("community").is_null());
    EXPECT_TRUE(same.at("revocations").is_null());
    // Official 3 is behind the held 4 and gets the document. Community 9 is ahead of the held 5
    // and revocations are equal, so both get null.
    const auto older = request(SniffHave{.official = 3, .community = 9, .revocations = 6});
    // The answer carries the bare payload, without the envelope or its signatures.
    EXPECT_EQ(json::serialize(older.at("official")), rules::pack_payload("official", 4));
    EXPECT_TRUE(older.at("community").is_null());
    EXPECT_TRUE(older.at("revocations").is_null());
}

// ---- The cache, read once on the first request ----

class SniffRuleCacheTest : public SniffRuleServiceTest {
protected:
    // Creates the folder first, since the fixture leaves it absent. The files must be in place
    // before a service gets its first request, because it does not look at the cache again.
    void write_cache(std::string_view name, const std::string& bytes) {
        std::filesystem::create_directories(cache_dir());
        test_files::write_file(cache_dir() / name, bytes);
    }
    // Writes one time as both last attempt and last fetch. The doubled braces are fmt's escape for
    // literal ones, and the extra member checks that unknown entries in the state are tolerated.
    void cache_all(std::uint64_t fetched_unix) {
        write_cache("official.json", official_document(1));
        write_cache("community.json", community_document(1));
        write_cache("revocations.json", revocations_document(1));
        write_cache("state.json", fmt::format(R"({{"lastAttemptUnix":{0},"lastFetchUnix":{0},"other":[1]}})", fetched_unix));
    }
};

TEST_F(SniffRuleCacheTest, AFirstRequestWithoutCacheStartsARefreshAndLogsNothing) {
    log::ScopedCapture logs;
    // Holding the server keeps the refresh unfinished while the answer and the absent folder are
    // checked.
    server_.hold();
    const auto answer = request();
    EXPECT_TRUE(answer.at("official").is_null());
    EXPECT_TRUE(answer.at("status").at("lastFetchUnix").is_null());
    EXPECT_TRUE(answer.at("status").at("refreshing").as_bool());
    EXPECT_FALSE(std::filesystem::exists(cache_dir()));
    server_.release();
    settle();
    // A cache that does not exist yet is normal and must not be logged. The server has no
    // documents either, so the failed downloads must stay silent under this target too.
    for (const auto& record : logs.records()) EXPECT_NE(record.target, "quorvale_agent::sniff_rules") << record.message;
}

TEST_F(SniffRuleCacheTest, FreshCacheIsServedWithoutRequestsUntilSixHoursPassed) {
    clock_.set_system_time(std::chrono::system_clock::time_point(1'800'000'000s));
    cache_all(1'800'000'000 - 2 * 3'600);
    const auto answer = request();
    EXPECT_EQ(sequence_in(answer, "official"), 1u);
    EXPECT_EQ(sequence_in(answer, "revocations"), 1u);
    EXPECT_EQ(answer.at("status").at("lastFetchUnix"), 1'800'000'000 - 7'200);
    EXPECT_FALSE(answer.at("status").at("refreshing").as_bool());
    EXPECT_EQ(server_.request_count(), 0u);
    // The stored fetch is 2 hours old, so 4 of the 6 hours remain. The due time is rebuilt from
    // the state file, not counted from the start of the service.
    for (const auto& slot : snapshot().slots) EXPECT_EQ(slot.due, clock_.now() + 4h);

    // Lands exactly on the due time, which already counts as due.
    clock_.advance(4h);
    serve("a/", 2, 2, 2);
    server_.hold();
    EXPECT_TRUE(request().at("status").at("refreshing").as_bool());
    server_.release();
    settle();
    EXPECT_EQ(sequence_in(request(), "official"), 2u);
}

TEST_F(SniffRuleCacheTest, StaleOrIncompleteCacheRefreshesOnlyWhatIsDue) {
    clock_.set_system_time(std::chrono::system_clock::time_point(1'800'000'000s));
    // One hour old, so the two remaining files are still fresh and only the removed one is due.
    cache_all(1'800'000'000 - 3'600);
    std::filesystem::remove(cache_dir() / "community.json");
    serve("a/", 2, 2, 2);
    request();
    settle();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/a/community.json");

    // A new service is needed for the changed files to be read. At 7 hours their age is past the
    // six-hour limit, so all three are due.
    service_ = make_service({server_.base_url("a/")});
    cache_all(1'800'000'000 - 7 * 3'600);
    request();
    settle();
    // One request from the first service plus three from the second.
    EXPECT_EQ(server_.request_count(), 4u);
}

TEST_F(SniffRuleCacheTest, InvalidFilesAreDeletedAndACorruptStateMakesEverythingDue) {
    clock_.set_system_time(std::chrono::system_clock::time_point(1'800'000'000s));
    cache_all(1'800'000'000);
    // Correctly signed but stored under the wrong name, so the cache is held to the same kind
    // check as a download.
    write_cache("community.json", rules::signed_document(rules::pack_payload("official", 9), rules::test_release_key()));
    // One bad member spoils the whole state: the valid fetch time of 1 is dropped as well, and the
    // answer reports null.
    write_cache("state.json", R"({"lastAttemptUnix":"yesterday","lastFetchUnix":1})");
    log::ScopedCapture logs;
    server_.hold();
    const auto answer = request();
    EXPECT_TRUE(answer.at("community").is_null());
    // Being due does not discard a valid file; it is served while the refresh runs.
    EXPECT_EQ(sequence_in(answer, "official"), 1u);
    EXPECT_FALSE(std::filesystem::exists(cache_dir() / "community.json"));
    EXPECT_TRUE(answer.at("status").at("refreshing").as_bool());
    EXPECT_TRUE(answer.at("status").at("lastFetchUnix").is_null());

    std::vector<std::string> seen;
    for (const auto& record : logs.records()) {
        if (record.target != "quorvale_agent::sniff_rules") continue;
        // Joins message, file and error with single spaces. The state record has no file name,
        // which is why two spaces stand in its expected text.
        seen.push_back(fmt::format("{} {} {}", record.message, record.field("file"), record.field("error")));
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "discarding invalid sniff rule cache community.json invalid payload: packId does not match document kind");
    EXPECT_TRUE(seen[1].starts_with("ignoring corrupt sniff rule state file  invalid type: string \"yesterday\"")) << seen[1];
    server_.release();
    settle();
    // Neither source has anything to offer, so the three due documents make two requests each.
    EXPECT_EQ(server_.request_count(), 6u);
}

TEST_F(SniffRuleCacheTest, WriteFailuresKeepTheHeldDocumentAndAreLogged) {
    serve("a/", 1, 1, 1);
    request({}, true);
    // The cache folder replaced by a file: nothing can be written below it.
    std::filesystem::remove_all(cache_dir());
    // A plain file where the folder should be makes writes fail regardless of the user's
    // permissions.
    test_files::write_file(cache_dir(), "not a folder");
    serve("a/", 2, 1, 1);
    log::ScopedCapture logs;
    const auto answer = request({}, true);
    // Version 2 was downloaded and verified but could not be stored, so version 1 stays the held
    // one and the error is reported for that document.
    EXPECT_EQ(sequence_in(answer, "official"), 1u);
    const auto& error = answer.at("status").at("errors").at("official");
    ASSERT_TRUE(error.is_string());
    EXPECT_TRUE(std::string_view(error.as_string()).starts_with("io error: ")) << error;
    // An equal sequence still succeeds here, although nothing can be written.
    EXPECT_TRUE(answer.at("status").at("errors").at("community").is_null());
    // Failing to save the state is logged once and does not show up as an error of a document.
    EXPECT_EQ(logs.count("could not persist sniff rule state"), 1u);
}

TEST_F(SniffRuleCacheTest, AnUnreadableCacheFileIsLoggedAndLeftAlone) {
    // A folder in place of the file makes reading fail with something other than a missing file.
    std::filesystem::create_directories(cache_dir() / "official.json");
    log::ScopedCapture logs;
    server_.hold();
    const auto answer = request();
    EXPECT_TRUE(answer.at("official").is_null());
    EXPECT_EQ(logs.count("could not read sniff rule cache"), 1u);
    // Unlike a file with invalid content, one that cannot be read is not deleted.
    EXPECT_TRUE(std::filesystem::is_directory(cache_dir() / "official.json"));
    server_.release();
    settle();
}

TEST(SniffRuleDefaults, BuiltInSourcesKeysAndClientSettings) {
    test_files::TempDir temp;
    // Passes no planner, as only the configuration is inspected and no request is made.
    const auto service = default_sources(temp.path() / "sniff-rules", MapEnvironment{}, nullptr);
    const auto& config = service->config();
    ASSERT_EQ(config.sources.size(), 2u);
    EXPECT_TRUE(config.sources[0].starts_with("https://") && config.sources[0].ends_with("main/dist/"));
    EXPECT_TRUE(config.sources[1].starts_with("https://") && config.sources[1].ends_with("@main/dist/"));
    ASSERT_EQ(config.keyring.pack_keys.size(), 1u);
    EXPECT_EQ(config.keyring.pack_keys[0].key_id, "release-2026-1");
    ASSERT_EQ(config.keyring.revocation_keys.size(), 1u);
    EXPECT_EQ(config.keyring.revocation_keys[0].key_id, "revocation-2026-1");
    // The test key shares its id with the built-in one, so the ids alone would not show test keys
    // in the defaults; the key bytes must differ.
    EXPECT_NE(config.keyring.pack_keys[0].public_key, rules::test_release_key().public_key);
    ASSERT_NE(config.clients, nullptr);
    // Fetches the current factory and calls it, which yields the settings without opening a
    // connection.
    const auto builder = (*config.clients->factory())();
    EXPECT_EQ(builder.user_agent, "quorvale-agent/0.1.0");
    EXPECT_EQ(builder.request_timeout, std::chrono::milliseconds(15'000));
    EXPECT_EQ(config.dir, temp.path() / "sniff-rules");
    // Building the service must not touch the disk.
    EXPECT_FALSE(std::filesystem::exists(config.dir));
}

}  // namespace
}  // namespace quorvale::agent::sniff_rules
