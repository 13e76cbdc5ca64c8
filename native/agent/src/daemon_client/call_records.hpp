// call_records.hpp: the records that only the daemon client's typed calls write or read.
// Declared with the protocol's member tables, so they read and write like every other record.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "protocol/record.hpp"
#include "server/host_records.hpp"
#include "server/request_records.hpp"

namespace quorvale::agent::daemon_client {

// The params of "daemon.siteAuth.save" and the saved login it answers (never with the password):
// the management API declares them, as its clients send and read the same records.
using api::SiteAuthEntryDto;
using api::SiteAuthSaveRequest;

// The params of "daemon.config.patch"; `values` is written in ascending order of its names.
struct ConfigPatchParams {
    std::uint64_t expected_revision = 0;
    std::map<std::string, std::string> values;

    bool operator==(const ConfigPatchParams&) const = default;
    QUORVALE_JSON_CODEC(ConfigPatchParams);

    static constexpr auto json_record() {
        using R = ConfigPatchParams;
        return protocol::record("ConfigPatchParams", protocol::field("expectedRevision", &R::expected_revision),
                                protocol::field("values", &R::values));
    }
};

// The result of "system.auth.challenge"; members it does not know are refused.
struct AuthChallengeResult {
    std::string server_nonce;
    std::string server_proof;

    bool operator==(const AuthChallengeResult&) const = default;
    QUORVALE_JSON_CODEC(AuthChallengeResult);

    static constexpr auto json_record() {
        using R = AuthChallengeResult;
        return protocol::strict_record("AuthChallengeResult", protocol::field("serverNonce", &R::server_nonce),
                                       protocol::field("serverProof", &R::server_proof));
    }
};

}  // namespace quorvale::agent::daemon_client
