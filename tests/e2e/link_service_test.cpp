// The agent's link service as a user's files and clients see it: the identity written on the
// first start, the stored linked devices in the snapshot, an unreadable seed, and that no seed
// or link secret ever reaches the log.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
using agent::gateway::testing::WsTestClient;

// The same key goes to the server in link_service_agent and to the clients through bearer(), so
// both sides have to use this one constant.
constexpr const char* kLinkServiceKey = "link-service-key-1234";

// Reads the file afresh on each call and hands back a copy, so a caller sees what was on disk at
// that moment. A text that is not JSON, or whose top value is not an object, throws and fails the
// test.
json::object link_service_state_file(const AgentDirs& dirs) {
    return json::parse(read_file((dirs.agent_dir() / "agent-state.json").string())).as_object();
}

// Replaces the whole file, so callers read the state first, change one member and write everything
// back. They do so only between an agent's stop and the next start.
void link_service_write_state(const AgentDirs& dirs, const json::object& state) {
    test_files::write_file(dirs.agent_dir() / "agent-state.json", json::serialize(state));
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
// regular file's 0100600 becomes 0600. A path that cannot be read gives 0, which matches none of
// the modes expected here.
unsigned link_service_mode(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The server agent on `dirs` until "device link ready" or "could not start" was logged.
std::unique_ptr<ServerProcess> link_service_agent(const AgentDirs& dirs, std::map<std::string, std::string> extra = {}) {
    // emplace does not overwrite, so a test that passes its own token in `extra` keeps it.
    extra.emplace("QUORVALE_TOKEN", kLinkServiceKey);
    auto agent = std::make_unique<ServerProcess>(dirs, extra);
    // Each wait reads what has come meanwhile; neither line is known to come first.
    eventually([&] {
        // The waits are short and alternate, so a failed start is noticed without first sitting
        // out a long wait for the ready line.
        return agent->process->wait_for_stderr("device link ready", std::chrono::milliseconds(100)) ||
               agent->process->wait_for_stderr("device link could not start", std::chrono::milliseconds(100));
    });
    // The agent is returned whichever line came, and also when neither did, because the result of
    // the wait is not checked here. Callers therefore check the port and the log themselves.
    return agent;
}

// Waits for the exit as well as sending the signal, so that the state file can be read or
// rewritten afterwards without the agent still writing to it. An exit code other than 0 fails the
// test but lets it go on.
void link_service_stop(ServerProcess& agent) {
    agent.process->signal(SIGTERM);
    EXPECT_EQ(agent.process->wait_exit(kStartLimit), 0) << agent.process->stderr_text();
}

// A stored peer as an earlier pairing left it.
json::object link_service_peer(const std::string& fingerprint, std::int64_t last_seen, const std::string& secret_b64) {
    // Peers built here differ in fingerprint, name, last_seen and secret only; the public key and
    // the candidates are the same for all. The candidates are stored as a string that holds JSON,
    // not as a nested array.
    return json::object{{"fingerprint", fingerprint},
                        {"identityPubB64", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="},
                        {"name", "Peer " + fingerprint.substr(0, 4)},
                        {"platform", "linux"},
                        {"linkSecretB64", secret_b64},
                        {"candidatesJson", R"([{"kind":"Direct","address":"192.168.5.9:17800"}])"},
                        {"pairedAt", 100},
                        {"lastSeenAt", last_seen}};
}

// Sixty-four copies of one hex digit, the same length as the fingerprint the ready line is matched
// against.
std::string link_service_fingerprint(char digit) { return std::string(64, digit); }

// Secrets that must never be logged; each distinct so that a find points at its source.
const std::vector<std::string> kLinkServiceSecrets = {"c2RshlN9KD0hGAQmOA1axORbuX4giC4gFFDsqNNmrc==",
                                                      "c2VjcmV0LW9mLXRoZS1zZWNvbmQtbGlua2VkLXBlZXI=",
                                                      "c2VjcmV0LW9mLXRoZS10aGlyZC1saW5rZWQtcGVlci0=",
                                                      "c2VjcmV0LW9mLXRoZS1mb3VydGgtbGlua2VkLXBlZXI="};

// Five entries, three of which the snapshot is expected to show. The list order differs from the
// expected order, so a snapshot that merely copied the list would fail.
json::array link_service_mixed_peers() {
    json::object revoked = link_service_peer(link_service_fingerprint('a'), 5, kLinkServiceSecrets[0]);
    revoked["revoked"] = true;
    // Has the highest last-seen value, 500, so it would head the snapshot if an entry with an
    // empty secret were let through.
    json::object no_secret = link_service_peer(link_service_fingerprint('b'), 500, "");
    json::object windows = link_service_peer(link_service_fingerprint('c'), 5, kLinkServiceSecrets[1]);
    // The capital letter is deliberate: the snapshot test expects this spelling not to be taken as
    // a path style.
    windows["pathStyle"] = "Windows";
    windows["customName"] = "Office PC";
    json::object newest = link_service_peer(link_service_fingerprint('d'), 9, kLinkServiceSecrets[2]);
    newest["grantsControl"] = true;
    newest["unknownMember"] = "kept";
    // The bare number stands between two good entries, so reading must go on past an element that
    // is not an object to reach the newest peer.
    return json::array{revoked, no_secret, windows, json::value(42), newest};
}

// Searches depth first in document order and returns the first match, so a key nested in an
// earlier member wins over the same key in a later one. The pointer leads into `value`, which must
// outlive it; null means the key occurs nowhere.
const json::value* link_service_find(const json::value& value, std::string_view key) {
    if (value.is_object()) {
        for (const auto& member : value.as_object()) {
            if (member.key() == key) return &member.value();
            if (const auto* found = link_service_find(member.value(), key)) return found;
        }
    } else if (value.is_array()) {
        for (const auto& element : value.as_array()) {
            if (const auto* found = link_service_find(element, key)) return found;
        }
    }
    return nullptr;
}

TEST(LinkService, FirstStartWritesAPrivateIdentityAndTellsWhetherTheLanCanReachIt) {
    AgentDirs dirs;
    {
        auto agent = link_service_agent(dirs);
        ASSERT_NE(agent->port, 0) << agent->process->stderr_text();
        const std::string log = agent->process->stderr_text();
        // The dot does not match a line break, so all three parts must stand on one log line in
        // this order.
        static const std::regex ready(R"(device link ready.*fingerprint=([0-9a-f]{64}).*lan_reachable=false)");
        EXPECT_TRUE(std::regex_search(log, ready)) << log;
        link_service_stop(*agent);
    }
    const json::value identity = link_service_state_file(dirs).at("linkIdentity");
    ASSERT_TRUE(identity.is_string());
    const std::string seed_text(identity.as_string());
    // Padded base64 turns every three bytes or part of them into four characters: 32 bytes make 11
    // groups, hence 44.
    EXPECT_EQ(seed_text.size(), 44u);
    // One byte more than a seed needs, so that 44 characters without padding, which decode to 33
    // bytes, are caught by the length check below.
    unsigned char seed[33];
    std::size_t length = 0;
    // sodium_init gives 1 when the library was already initialised, so only a negative result is a
    // failure.
    ASSERT_EQ(sodium_init() < 0, false);
    // With no end pointer given, decoding fails if any text is left over, so the whole string has
    // to be valid base64.
    EXPECT_EQ(sodium_base642bin(seed, sizeof seed, seed_text.data(), seed_text.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(link_service_mode(dirs.agent_dir() / "agent-state.json"), 0600u);
    EXPECT_EQ(link_service_mode(dirs.agent_dir()), 0700u);

    // Left readable by someone else meanwhile: the next start makes both private again.
    std::filesystem::permissions(dirs.agent_dir() / "agent-state.json", std::filesystem::perms(0644));
    std::filesystem::permissions(dirs.agent_dir(), std::filesystem::perms(0755));
    // The spaces and the empty entry after the comma must not keep the one address from counting;
    // the first start, without this variable, reported false.
    auto advertised = link_service_agent(dirs, {{"QUORVALE_LINK_ADVERTISE_ADDR", " 192.168.77.1 , "}});
    EXPECT_NE(advertised->process->stderr_text().find("lan_reachable=true"), std::string::npos)
        << advertised->process->stderr_text();
    link_service_stop(*advertised);
    EXPECT_EQ(link_service_state_file(dirs).at("linkIdentity"), identity) << "the seed is kept";
    EXPECT_EQ(link_service_mode(dirs.agent_dir() / "agent-state.json"), 0600u);
    EXPECT_EQ(link_service_mode(dirs.agent_dir()), 0700u);
}

TEST(LinkService, TheSnapshotShowsTheReadableStoredPeersNewestFirst) {
    AgentDirs dirs;
    {
        // This start only creates the state file with a valid identity, to which the peers are
        // then added.
        auto first = link_service_agent(dirs);
        ASSERT_NE(first->port, 0) << first->process->stderr_text();
        link_service_stop(*first);
    }
    json::object state = link_service_state_file(dirs);
    const json::array stored = link_service_mixed_peers();
    state["linkedDevices"] = stored;
    link_service_write_state(dirs, state);

    auto agent = link_service_agent(dirs, {{"QUORVALE_LOG", "debug"}});
    ASSERT_NE(agent->port, 0) << agent->process->stderr_text();
    // The helper also returns after a failed link start, so the ready line is required here before
    // the snapshot is judged.
    ASSERT_NE(agent->process->stderr_text().find("device link ready"), std::string::npos) << agent->process->stderr_text();
    WsTestClient client(agent->port, bearer(kLinkServiceKey));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    const json::value snapshot = client.call(2, "system.snapshot");
    const json::value* devices = link_service_find(snapshot, "linkedDevices");
    ASSERT_NE(devices, nullptr) << json::serialize(snapshot);
    ASSERT_TRUE(devices->is_array());
    std::vector<std::string> order;
    for (const auto& device : devices->as_array()) order.emplace_back(device.at("fingerprint").as_string());
    // The peer last seen at 9 comes first, then the two tied at 5 with 'a' before 'c'. The entry
    // without a secret and the number are absent, while the revoked peer is still listed.
    EXPECT_EQ(order, (std::vector<std::string>{link_service_fingerprint('d'), link_service_fingerprint('a'),
                                               link_service_fingerprint('c')}))
        << json::serialize(*devices);
    // A wrong count has already failed above without ending the test, so this guard keeps the
    // indexes below in range.
    if (order.size() == 3) {
        const auto& list = devices->as_array();
        EXPECT_EQ(list[0].at("grantsControl"), true);
        EXPECT_EQ(list[1].at("revoked"), true);
        // The stored entries have no such member; the agent adds it.
        EXPECT_EQ(list[1].at("online"), false);
        // The custom name takes the place of the stored "Peer cccc".
        EXPECT_EQ(list[2].at("name"), "Office PC");
        EXPECT_EQ(list[2].at("customName"), "Office PC");
        EXPECT_FALSE(list[2].as_object().contains("pathStyle") && !list[2].at("pathStyle").is_null())
            << "only the exact texts name a path style";
        EXPECT_EQ(list[2].at("lastSeenAt"), 5);
    }
    link_service_stop(*agent);

    // Compares the entire array, so the entries the snapshot left out and the unknown member must
    // still be in the file after a full run.
    EXPECT_EQ(link_service_state_file(dirs).at("linkedDevices"), json::value(stored)) << "the stored list is left as it was";
    const std::string seed(link_service_state_file(dirs).at("linkIdentity").as_string());
    const std::string& logged = agent->process->stderr_text();
    EXPECT_EQ(logged.find(seed), std::string::npos) << "the identity seed was logged";
    for (const auto& secret : kLinkServiceSecrets) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << "a link secret was logged: " << secret;
    }
}

TEST(LinkService, NoSeedOrLinkSecretReachesTheDebugLog) {
    AgentDirs dirs;
    {
        auto first = link_service_agent(dirs);
        ASSERT_NE(first->port, 0) << first->process->stderr_text();
        link_service_stop(*first);
    }
    json::object state = link_service_state_file(dirs);
    state["linkedDevices"] = link_service_mixed_peers();
    link_service_write_state(dirs, state);
    const std::string seed(state.at("linkIdentity").as_string());

    // The tray agent writes agent.log; everything at debug goes there.
    auto env = dirs.env();
    env["QUORVALE_LOG"] = "debug";
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    ASSERT_TRUE(eventually([&] { return dirs.log().find("device link ready") != std::string::npos; })) << dirs.log();
    auto client = dirs.client_after_hello();
    ASSERT_NE(client, nullptr);
    // The reply is not looked at; the call makes the agent handle the stored peers while it logs
    // at debug.
    client->call(2, "system.snapshot");
    client.reset();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << agent.stderr_text();

    // Joins the log file and stderr, so a secret written to either one is found.
    const std::string logged = dirs.log() + agent.stderr_text();
    // Without this, the searches below would also pass on a log that held no debug lines at all.
    EXPECT_NE(logged.find("DEBUG"), std::string::npos) << "the run logged at debug";
    EXPECT_EQ(logged.find(seed), std::string::npos) << "the identity seed was logged";
    for (const auto& secret : kLinkServiceSecrets) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << "a link secret was logged: " << secret;
    }
}

TEST(LinkService, AnUnreadableSeedLeavesTheLinkOffAndTheFileAlone) {
    AgentDirs dirs;
    {
        auto first = link_service_agent(dirs);
        ASSERT_NE(first->port, 0) << first->process->stderr_text();
        link_service_stop(*first);
    }
    json::object state = link_service_state_file(dirs);
    // An object stands where the first start writes a string, so the value is present but of the
    // wrong type.
    const json::value unreadable = json::object{{"secretB64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="}};
    state["linkIdentity"] = unreadable;
    link_service_write_state(dirs, state);

    auto agent = link_service_agent(dirs);
    // The link's failure must not take the gateway down: the agent still listens, and a client can
    // connect below.
    ASSERT_NE(agent->port, 0) << agent->process->stderr_text();
    const std::string log = agent->process->stderr_text();
    EXPECT_NE(log.find("device link could not start"), std::string::npos) << log;
    EXPECT_NE(log.find("the stored link identity seed is present but unreadable"), std::string::npos) << log;
    EXPECT_EQ(log.find("device link ready"), std::string::npos) << log;
    // Another writer of the state file must not replace the value either.
    WsTestClient client(agent->port, bearer(kLinkServiceKey));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    link_service_stop(*agent);
    // Read after the exit, so a replacement written at the start, during the client's visit or
    // while stopping would show.
    EXPECT_EQ(link_service_state_file(dirs).at("linkIdentity"), unreadable);
}

}  // namespace
}  // namespace quorvale::e2e
