// The signed sniff-rule documents as the browser extension gets them through the relay: fetched
// from a local signed source on the first forced request, then, after a restart, served from the
// agent's cache folder without asking the source again.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <boost/json/parse.hpp>

#include "agent_dirs.hpp"
#include "relay_exchange.hpp"
#include "support/http_source_server.hpp"
#include "support/rule_signing.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace rules = quorvale::testing::rules;

// The data of the one reply to `body`, or null when the relay did not bring back a successful one.
json::value bridge_data(const fs::path& home, const fs::path& work, const std::string& body) {
    const auto replies = reply_bodies(through_relay(home, work, {body}));
    if (replies.size() != 1) return nullptr;
    auto reply = json::parse(replies[0]);
    if (!reply.at("success").as_bool()) return nullptr;
    return reply.at("data");
}

std::optional<std::int64_t> sequence_of(const json::value& data, std::string_view member) {
    const auto& document = data.at(member);
    if (!document.is_object()) return std::nullopt;
    return document.at("sequence").to_number<std::int64_t>();
}

TEST(SniffRulesProcess, ServedFromASignedSourceThenFromTheCacheAfterARestart) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the agent of this build fetches rule documents only from its built-in sources";
#endif
    quorvale::testing::HttpSourceServer source;
    const auto release = rules::test_release_key();
    const std::string official = rules::signed_document(rules::pack_payload("official", 3, R"([{"id":"mp4"}])"), release);
    source.set("/rules/official.json", {.headers = {{"ETag", "\"o3\""}}, .body = official});
    source.set("/rules/community.json", {.body = rules::signed_document(rules::pack_payload("community", 4), release)});
    source.set("/rules/revocations.json",
               {.body = rules::signed_document(rules::revocations_payload(5), rules::test_revocation_key())});

    TempDir home;
    TempDir work;
    AgentDirs dirs;
    auto env = dirs.env();
    env["HOME"] = home.path().string();
    env["QUORVALE_TEST_SNIFF_RULE_SOURCES"] = source.base_url("rules/");
    const auto start = [&] { return std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::vector<std::string>{}, env); };

    auto agent = start();
    ASSERT_TRUE(eventually([&] { return fs::exists(bridge_socket_path(home.path())); })) << dirs.log();
    const auto fetched = bridge_data(home.path(), work.path(), R"({"action":"sniff_rules","msg_id":1,"force":true})");
    ASSERT_TRUE(fetched.is_object()) << dirs.log();
    EXPECT_EQ(sequence_of(fetched, "official"), 3);
    EXPECT_EQ(fetched.at("official").at("rules"), json::parse(R"([{"id":"mp4"}])"));
    EXPECT_EQ(sequence_of(fetched, "community"), 4);
    EXPECT_EQ(sequence_of(fetched, "revocations"), 5);
    const auto& status = fetched.at("status");
    EXPECT_TRUE(status.at("lastError").is_null()) << status;
    EXPECT_FALSE(status.at("refreshing").as_bool());
    ASSERT_TRUE(status.at("lastFetchUnix").is_number());
    EXPECT_EQ(source.request_count(), 3u);
    EXPECT_EQ(source.requests()[0].headers.at("user-agent"), "quorvale-agent/0.1.0");
    const fs::path cache = dirs.agent_dir() / "sniff-rules";
    EXPECT_EQ(read_file((cache / "official.json").string()), official);
    EXPECT_EQ(test_files::names_in(cache),
              (std::vector<std::string>{"community.json", "official.json", "revocations.json", "state.json"}));

    agent->signal(SIGTERM);
    ASSERT_TRUE(agent->wait_exit(kStartLimit));
    agent = start();
    ASSERT_TRUE(eventually([&] { return fs::exists(bridge_socket_path(home.path())); })) << dirs.log();
    const auto cached =
        bridge_data(home.path(), work.path(), R"({"action":"sniff_rules","msg_id":2,"have":{"official":3}})");
    ASSERT_TRUE(cached.is_object()) << dirs.log();
    EXPECT_TRUE(cached.at("official").is_null());
    EXPECT_EQ(sequence_of(cached, "community"), 4);
    EXPECT_EQ(sequence_of(cached, "revocations"), 5);
    EXPECT_EQ(cached.at("status").at("lastFetchUnix"), status.at("lastFetchUnix"));
    EXPECT_FALSE(cached.at("status").at("refreshing").as_bool());
    EXPECT_EQ(source.request_count(), 3u);
    agent->signal(SIGTERM);
    agent->wait_exit(kStartLimit);
}

}  // namespace
}  // namespace quorvale::e2e
