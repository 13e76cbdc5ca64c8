// host_records.hpp: the records of the host interface that the shared protocol library does not
// declare: the API's own request records, the site-login, RSS-item and link answers.
// Request records carry their JSON reading rules; the readers live in request_records.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/types.hpp"
#include "protocol/link_records.hpp"
#include "protocol/plugin.hpp"
#include "protocol/record.hpp"
#include "protocol/rss.hpp"

namespace quorvale::api {

using protocol::field;
using protocol::or_default;

// A saved site login without its password.
struct SiteAuthEntryDto {
    std::string site;
    std::string user;
    bool operator==(const SiteAuthEntryDto&) const = default;
    QUORVALE_JSON_CODEC(SiteAuthEntryDto);
    static constexpr auto json_record() {
        using R = SiteAuthEntryDto;
        return protocol::record("SiteAuthEntryDto", field("site", &R::site), field("user", &R::user));
    }
};

// A saved site login with its password.
struct SiteAuthCredentialDto {
    std::string site;
    std::string user;
    std::string pass;
    bool operator==(const SiteAuthCredentialDto&) const = default;
    QUORVALE_JSON_CODEC(SiteAuthCredentialDto);
    static constexpr auto json_record() {
        using R = SiteAuthCredentialDto;
        return protocol::record("SiteAuthCredentialDto", field("site", &R::site), field("user", &R::user),
                                field("pass", &R::pass));
    }
};

// One step of a plugin's authorisation as the daemon answered it; written back to the client
// unchanged, the texts the daemon left out as null.
struct PluginAuthResponse {
    std::string status;
    std::string session_id;
    std::optional<std::string> challenge;
    std::optional<std::string> challenge_type;
    std::string message;
    std::optional<std::string> auth_ref;
    bool operator==(const PluginAuthResponse&) const = default;
    QUORVALE_JSON_CODEC(PluginAuthResponse);
    static constexpr auto json_record() {
        using R = PluginAuthResponse;
        return protocol::record("PluginAuthResponse", field("status", &R::status), field("sessionId", &R::session_id),
                                field("challenge", &R::challenge, protocol::null_if_absent),
                                field("challengeType", &R::challenge_type, protocol::null_if_absent),
                                field("message", &R::message, or_default),
                                field("authRef", &R::auth_ref, protocol::null_if_absent));
    }
};

using protocol::MarketEntryDto;

// RSS items and feed validation results are the protocol's records.
using protocol::RssItemDto;
using protocol::RssValidateResponse;

// The agent's own device-link identity as /ping reports it.
struct LinkIdentity {
    std::string fingerprint;
    std::string name;
    std::uint32_t protocol = 0;
    std::uint32_t control = 0;
    std::string platform;
    bool operator==(const LinkIdentity&) const = default;
};

// ---- Link answers: their members are the link service's; the core only carries them. ----

// The headers of a sealed peer request, as the peer sent them.
struct LinkSealedHeaders {
    std::optional<std::string> device;
    std::optional<std::string> ts;
    std::optional<std::string> nonce;
    std::optional<std::string> tag;
    std::optional<std::string> enc;
};

// A sealed answer to a linked peer: the finished reply.
struct LinkSealedAnswer {
    http::HttpResponse response;
};

// The answer of a pairing step to the peer, written as the link service builds it. `after_sent`
// runs once the whole answer went out to a peer still connected, and only then.
struct LinkPairAnswer {
    boost::json::value value;
    std::function<boost::asio::awaitable<void>()> after_sent = nullptr;
};

struct LinkPairingCode {
    std::string code;
    std::uint64_t ttl_secs = 0;
};

struct LinkPairingBegin {
    std::string token;
    std::string sas;
    boost::json::value peer;
};

struct LinkPairingFinish {
    bool paired = false;
    std::optional<protocol::LinkDeviceInfo> device;
};

}  // namespace quorvale::api
