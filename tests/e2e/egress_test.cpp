// The signed rule documents fetched along the engine's egress plan, over the real agent and the
// stand-in engine: through the plan's proxy (a local proxy that answers itself and never connects
// out), from a plugin's rewritten address first with its headers, and over the system default
// network when the engine cannot plan. A route that names a local file is never read.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <boost/json/parse.hpp>

#include "tray_agent.hpp"
#include "relay_exchange.hpp"
#include "support/http_source_server.hpp"
#include "support/rule_signing.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace rules = quorvale::testing::rules;
using quorvale::testing::HttpSourceServer;

constexpr const char* kEgressForced = R"({"action":"sniff_rules","msg_id":1,"force":true})";

// The three signed documents under `prefix` (a path, or an absolute URL for a proxy), with
// sequences starting at `first`.
void egress_serve_documents(HttpSourceServer& server, const std::string& prefix, std::uint64_t first) {
    const auto release = rules::test_release_key();
    server.set(prefix + "official.json", {.body = rules::signed_document(rules::pack_payload("official", first), release)});
    server.set(prefix + "community.json",
               {.body = rules::signed_document(rules::pack_payload("community", first + 1), release)});
    server.set(prefix + "revocations.json",
               {.body = rules::signed_document(rules::revocations_payload(first + 2), rules::test_revocation_key())});
}

std::optional<std::int64_t> egress_sequence(const json::value& data, std::string_view member) {
    const auto& document = data.at(member);
    if (!document.is_object()) return std::nullopt;
    return document.at("sequence").to_number<std::int64_t>();
}

// One desktop agent with the stand-in engine answering plans as `egress_plan` (JSON)
// scripts, and the rule documents' only source at `origin`.
class EgressProcess : public ::testing::Test {
protected:
    void start(const std::string& egress_plan) {
        std::map<std::string, std::string> env{{"HOME", home_.path().string()},
                                               {"QUORVALE_TEST_SNIFF_RULE_SOURCES", origin_.base_url("rules/")}};
        // Whatever proxy the machine running the tests names, the system default here is direct.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            env[name] = "";
        }
        // The bridge is a desktop agent's; the client keeps the agent without a tray from quitting.
        agent_ = std::make_unique<TrayAgent>(
            dirs_, TrayAgentOptions{.engine_scenario = R"({"egressPlan":)" + egress_plan + "}", .env = std::move(env)});
        ASSERT_NE(agent_->client, nullptr) << dirs_.log();
        ASSERT_TRUE(eventually([&] { return fs::exists(bridge_socket_path(home_.path())); })) << dirs_.log();
        // The bridge answers before the engine link is up; plans are asked only once it is.
        ASSERT_TRUE(eventually([&] {
            return through_relay(home_.path(), work_.path(), {R"({"action":"tasks","msg_id":9})"}).find("\"success\":true") !=
                   std::string::npos;
        })) << dirs_.log();
    }
    void TearDown() override { agent_.reset(); }
    // Whether the agent's log comes to hold `text`.
    bool logged(const std::string& text) const {
        return eventually([&] { return dirs_.log().find(text) != std::string::npos; });
    }
    // The data of the forced request's reply, or null.
    json::value forced_refresh() {
        const auto replies = reply_bodies(through_relay(home_.path(), work_.path(), {kEgressForced}));
        if (replies.size() != 1) return nullptr;
        auto reply = json::parse(replies[0]);
        if (!reply.at("success").as_bool()) return nullptr;
        return reply.at("data");
    }
    std::string engine_notes() const {
        return read_file((dirs_.agent_dir() / "logs" / "vezazazoz.stderr.log").string());
    }

    TempDir home_;
    TempDir work_;
    AgentDirs dirs_;
    HttpSourceServer origin_;
    std::unique_ptr<TrayAgent> agent_;
};

TEST_F(EgressProcess, RuleDocumentsGoThroughThePlannedProxy) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the agent of this build fetches rule documents only from its built-in sources";
#endif
    HttpSourceServer proxy;
    egress_serve_documents(proxy, origin_.base_url("rules/"), 7);
    // host:port without a scheme is an HTTP proxy.
    const std::string base = proxy.base_url();
    const std::string address = base.substr(7, base.size() - 8);
    start(fmt::format(R"({{"proxy":{{"url":"{}","noProxy":""}}}})", address));
    const auto data = forced_refresh();
    ASSERT_TRUE(data.is_object()) << dirs_.log();
    EXPECT_EQ(egress_sequence(data, "official"), 7);
    EXPECT_EQ(egress_sequence(data, "community"), 8);
    EXPECT_EQ(egress_sequence(data, "revocations"), 9);
    EXPECT_EQ(origin_.request_count(), 0u);
    ASSERT_EQ(proxy.request_count(), 3u);
    EXPECT_EQ(proxy.requests()[0].path, origin_.base_url("rules/official.json"));
    EXPECT_EQ(proxy.requests()[0].headers.at("user-agent"), "quorvale-agent/0.1.0");
    const std::string notes = engine_notes();
    for (const char* name : {"official.json", "community.json", "revocations.json"}) {
        EXPECT_NE(notes.find("egress plan for " + origin_.base_url("rules/") + name + " verifiedPayload=true"), std::string::npos)
            << notes;
    }
    // The registration check is logged after the point where the start named missing services.
    ASSERT_TRUE(logged("NMH ")) << dirs_.log();
    const std::string log = dirs_.log();
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const bool placeholder = line.find("service not built into this agent") != std::string::npos &&
                                 line.find("egress plan") != std::string::npos;
        EXPECT_FALSE(placeholder) << line;
    }
    EXPECT_EQ(log.find("egress plan unavailable"), std::string::npos) << log;
}

TEST_F(EgressProcess, APluginsAddressIsTriedFirstWithItsHeaders) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the agent of this build fetches rule documents only from its built-in sources";
#endif
    HttpSourceServer mirror;
    egress_serve_documents(mirror, "/m/", 21);
    egress_serve_documents(origin_, "/rules/", 3);
    start(fmt::format(R"({{"plugin":{{"id":"mirror-plugin","base":"{}","headers":{{"x-b":"two","x-a":"one"}}}}}})",
                      mirror.base_url("m/")));
    const auto data = forced_refresh();
    ASSERT_TRUE(data.is_object()) << dirs_.log();
    EXPECT_EQ(egress_sequence(data, "official"), 21);
    EXPECT_EQ(egress_sequence(data, "revocations"), 23);
    EXPECT_EQ(origin_.request_count(), 0u);
    ASSERT_EQ(mirror.request_count(), 3u);
    EXPECT_EQ(mirror.requests()[0].path, "/m/official.json");
    EXPECT_EQ(mirror.requests()[0].headers.at("x-a"), "one");
    EXPECT_EQ(mirror.requests()[0].headers.at("x-b"), "two");
    ASSERT_TRUE(logged("host download rewritten by plugin")) << dirs_.log();
    const std::string& log = dirs_.log();
    EXPECT_NE(log.find("mirror-plugin", log.find("host download rewritten by plugin")), std::string::npos) << log;
}

TEST_F(EgressProcess, AFileRouteIsNeverReadAndTheRequestedAddressFollows) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the agent of this build fetches rule documents only from its built-in sources";
#endif
    // Newer documents in a local folder that a plugin route points at: taking them would mean the
    // agent read a local file on the engine's word.
    const fs::path local = work_.path() / "local";
    fs::create_directories(local);
    const auto release = rules::test_release_key();
    test_files::write_file(local / "official.json", rules::signed_document(rules::pack_payload("official", 50), release));
    egress_serve_documents(origin_, "/rules/", 4);
    start(fmt::format(R"({{"plugin":{{"id":"file-plugin","base":"file://{}/"}}}})", local.string()));
    const auto data = forced_refresh();
    ASSERT_TRUE(data.is_object()) << dirs_.log();
    EXPECT_EQ(egress_sequence(data, "official"), 4);
    EXPECT_EQ(origin_.request_count(), 3u);
}

TEST_F(EgressProcess, WithoutAPlanTheSystemDefaultNetworkIsUsedAndTheFailureLogged) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the agent of this build fetches rule documents only from its built-in sources";
#endif
    egress_serve_documents(origin_, "/rules/", 11);
    start(R"({"error":"planner offline"})");
    const auto data = forced_refresh();
    ASSERT_TRUE(data.is_object()) << dirs_.log();
    EXPECT_EQ(egress_sequence(data, "official"), 11);
    EXPECT_EQ(origin_.request_count(), 3u);
    ASSERT_TRUE(logged("egress plan unavailable; using the system default network")) << dirs_.log();
    const std::string& log = dirs_.log();
    // The daemon client renders the engine's refusal by its error data.
    EXPECT_NE(log.find("error=RpcErrorData { code: Unavailable", log.find("egress plan unavailable")), std::string::npos)
        << log;
}

}  // namespace
}  // namespace quorvale::e2e
