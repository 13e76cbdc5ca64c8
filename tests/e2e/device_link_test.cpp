// The device link of the running agent: it starts with the agent, announces its identity on
// /ping, and keeps that identity (the seed in agent-state.json) across restarts.
#include <gtest/gtest.h>

#include <sodium.h>

#include <csignal>

#include <boost/json/parse.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

// The fingerprint of the seed stored in agent-state.json: SHA-256 of its Ed25519 public key.
std::string device_link_fingerprint_of_stored_seed(const AgentDirs& dirs) {
    const auto state = boost::json::parse(read_file((dirs.agent_dir() / "agent-state.json").string()));
    const auto& stored = state.at("linkIdentity").as_string();
    unsigned char seed[32];
    std::size_t length = 0;
    // sodium_init returns 1 when the library is already initialised, as on the second run, so only
    // a negative result is a failure. With no end pointer the decoder rejects text left over after
    // the Base64, and the length check catches a seed that decodes cleanly to fewer than 32 bytes.
    if (sodium_init() < 0 ||
        sodium_base642bin(seed, sizeof seed, stored.data(), stored.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof seed) {
        // This text can never equal a 64-digit fingerprint, so the caller's comparison fails and
        // prints what was stored.
        return "unreadable seed: " + std::string(stored);
    }
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_key, seed);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, public_key, sizeof public_key);
    // 32 digest bytes give 64 hex digits, plus one byte for the terminator that sodium_bin2hex
    // writes.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// The /ping answer once it carries the link members (an empty object at the deadline).
boost::json::object device_link_ping(const ServerProcess& agent) {
    boost::json::object body;
    eventually([&] {
        const auto reply = agent.call("GET", "/ping");
        if (reply.status != 200u) return false;
        // The error_code overload turns a body that is not JSON into another try, where the
        // throwing one would raise an exception.
        boost::system::error_code error;
        const auto parsed = boost::json::parse(reply.body, error);
        if (error || !parsed.is_object() || !parsed.as_object().contains("linkFingerprint")) return false;
        body = parsed.as_object();
        return true;
    });
    return body;
}

TEST(DeviceLink, StartsWithTheAgentAndKeepsItsIdentityAcrossRestarts) {
    // Declared outside the loop so that both runs share the same directories; that is how the
    // second agent finds the first one's seed.
    AgentDirs dirs;
    const std::map<std::string, std::string> extra = {{"QUORVALE_TOKEN", "device-link-key-1234"},
                                                      {"QUORVALE_LINK_NAME", "  Study Desk  "}};
    std::string first_fingerprint;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ServerProcess agent(dirs, extra);
        ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
        const auto ping = device_link_ping(agent);
        ASSERT_FALSE(ping.empty()) << agent.process->stderr_text();

        const std::string fingerprint(ping.at("linkFingerprint").as_string());
        EXPECT_EQ(fingerprint.size(), 64u);
        EXPECT_EQ(fingerprint, device_link_fingerprint_of_stored_seed(dirs));
        // Comparing with json::value checks the kind as well as the number, so the string "2"
        // would fail.
        EXPECT_EQ(ping.at("linkProtocol"), boost::json::value(2));
        EXPECT_EQ(ping.at("linkControl"), boost::json::value(1));
        EXPECT_EQ(ping.at("linkName"), boost::json::value("Study Desk"));
        EXPECT_EQ(ping.at("linkPlatform"), boost::json::value("server"));
        if (run == 0) first_fingerprint = fingerprint;
        else EXPECT_EQ(fingerprint, first_fingerprint) << "the stored seed is reused";

        // The log is inspected only after the ready line has arrived, since an answered /ping
        // alone does not prove it was written.
        ASSERT_TRUE(agent.process->wait_for_stderr("device link ready")) << agent.process->stderr_text();
        const std::string& log = agent.process->stderr_text();
        EXPECT_EQ(log.find("device link could not start"), std::string::npos) << log;
        EXPECT_NE(log.find("fingerprint=" + fingerprint), std::string::npos) << log;

        // The first process must be gone before the next run opens the same directories. Exit
        // status 0 also shows that the agent handled SIGTERM instead of being killed by it.
        agent.process->signal(SIGTERM);
        ASSERT_EQ(agent.process->wait_exit(kStartLimit), 0) << agent.process->stderr_text();
    }
}

}  // namespace
}  // namespace quorvale::e2e
