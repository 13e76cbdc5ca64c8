// request_records.hpp: the request bodies the API declares itself. Each is read from the request
// text in one pass (request_reader.hpp): unknown members skipped, a repeated member refused, the
// positional array form accepted, every error with its line and column.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace quorvale::api {

using protocol::field;
using protocol::or_default;
using protocol::record;

// Describes each request body as a plain struct plus a json_record table that ties JSON names to
// members. The table drives the codec: a field without or_default must be present, while one
// marked or_default may be left out. The order of the fields in the table, not of the struct's
// members, decides the positional array form, so reordering a table changes what such clients
// mean. The structs check types only; whether a value makes sense is left to the code that
// receives the record.
struct RenameTaskRequest {
    std::string file_name;
    bool operator==(const RenameTaskRequest&) const = default;
    QUORVALE_JSON_CODEC(RenameTaskRequest);
    static constexpr auto json_record() {
        return record("RenameTaskRequest", field("fileName", &RenameTaskRequest::file_name));
    }
};

struct ChangeTaskUrlRequest {
    std::string url;
    bool operator==(const ChangeTaskUrlRequest&) const = default;
    QUORVALE_JSON_CODEC(ChangeTaskUrlRequest);
    static constexpr auto json_record() { return record("ChangeTaskUrlRequest", field("url", &ChangeTaskUrlRequest::url)); }
};

// All three texts must be present, though each may be empty as far as this record is concerned.
struct SiteAuthSaveRequest {
    std::string site;
    std::string user;
    std::string pass;
    bool operator==(const SiteAuthSaveRequest&) const = default;
    QUORVALE_JSON_CODEC(SiteAuthSaveRequest);
    static constexpr auto json_record() {
        using R = SiteAuthSaveRequest;
        return record("SiteAuthSaveRequest", field("site", &R::site), field("user", &R::user), field("pass", &R::pass));
    }
};

// action is free text here, so an unknown action still reads and has to be dealt with by the
// receiver. guid may be left out, which leaves it empty.
struct RssItemActionRequest {
    std::string action;
    std::string guid;
    bool operator==(const RssItemActionRequest&) const = default;
    QUORVALE_JSON_CODEC(RssItemActionRequest);
    static constexpr auto json_record() {
        using R = RssItemActionRequest;
        return record("RssItemActionRequest", field("action", &R::action), field("guid", &R::guid, or_default));
    }
};

// Only url has to be given, so {"url":"u"} is a complete body.
struct RssValidateRequest {
    // This is the one text member in these records that starts with a value of its own rather than
    // empty; keep it in step with the or_default mark in the table.
    std::string provider_id = "rss";
    std::string provider_config;
    std::string url;
    std::string cookies;
    std::string user_agent;
    std::string proxy_url;
    bool operator==(const RssValidateRequest&) const = default;
    QUORVALE_JSON_CODEC(RssValidateRequest);
    static constexpr auto json_record() {
        using R = RssValidateRequest;
        return record("RssValidateRequest", field("providerId", &R::provider_id, or_default),
                      field("providerConfig", &R::provider_config, or_default), field("url", &R::url),
                      field("cookies", &R::cookies, or_default), field("userAgent", &R::user_agent, or_default),
                      field("proxyUrl", &R::proxy_url, or_default));
    }
};

struct SetPluginEnabledRequest {
    // The initial value only covers a record built in code. A JSON body has to state enabled, so
    // an empty object is refused instead of being taken as false.
    bool enabled = false;
    bool operator==(const SetPluginEnabledRequest&) const = default;
    QUORVALE_JSON_CODEC(SetPluginEnabledRequest);
    static constexpr auto json_record() {
        return record("SetPluginEnabledRequest", field("enabled", &SetPluginEnabledRequest::enabled));
    }
};

struct InstallPluginDevRequest {
    std::string dir_path;
    bool operator==(const InstallPluginDevRequest&) const = default;
    QUORVALE_JSON_CODEC(InstallPluginDevRequest);
    static constexpr auto json_record() {
        return record("InstallPluginDevRequest", field("dirPath", &InstallPluginDevRequest::dir_path));
    }
};

// One record serves every action, so just action is required. Which of the other texts an action
// needs cannot be seen from the record: a left-out one and one sent as "" both arrive empty.
struct PluginAuthRequest {
    std::string identity;
    std::string action;
    std::string site;
    std::string auth_ref;
    std::string session_id;
    std::string input;
    bool operator==(const PluginAuthRequest&) const = default;
    QUORVALE_JSON_CODEC(PluginAuthRequest);
    static constexpr auto json_record() {
        using R = PluginAuthRequest;
        return record("PluginAuthRequest", field("identity", &R::identity, or_default), field("action", &R::action),
                      field("site", &R::site, or_default), field("authRef", &R::auth_ref, or_default),
                      field("sessionId", &R::session_id, or_default), field("input", &R::input, or_default));
    }
};

struct MarketInstallRequest {
    std::string plugin_id;
    // Being optional, a version that was not named stays distinct from an empty text.
    std::optional<std::string> version;
    bool operator==(const MarketInstallRequest&) const = default;
    QUORVALE_JSON_CODEC(MarketInstallRequest);
    static constexpr auto json_record() {
        using R = MarketInstallRequest;
        return record("MarketInstallRequest", field("pluginId", &R::plugin_id), field("version", &R::version, or_default));
    }
};

// Members are grouped differently here than in the table below, so read positions from the table:
// protocolVersion is element 0, code element 1 and requestControl element 9. Required are code,
// initiatorIdPub, initiatorSig and name.
struct LinkPairHelloRequest {
    std::string code;
    std::string initiator_id_pub;
    std::string initiator_sig;
    std::string name;
    std::string platform;
    std::string app_version;
    std::string initiator_commit;
    std::vector<std::string> initiator_addrs;
    bool request_control = false;
    // A hello that leaves out protocolVersion still reads and carries 0, so the receiver can tell
    // it from one that states a higher number.
    std::uint32_t protocol_version = 0;
    bool operator==(const LinkPairHelloRequest&) const = default;
    QUORVALE_JSON_CODEC(LinkPairHelloRequest);
    static constexpr auto json_record() {
        using R = LinkPairHelloRequest;
        // The initiator's order, which its positional array form follows.
        return record("LinkPairHelloRequest", field("protocolVersion", &R::protocol_version, or_default),
                      field("code", &R::code), field("initiatorIdPub", &R::initiator_id_pub),
                      field("initiatorCommit", &R::initiator_commit, or_default),
                      field("initiatorSig", &R::initiator_sig), field("name", &R::name),
                      field("platform", &R::platform, or_default), field("appVersion", &R::app_version, or_default),
                      field("initiatorAddrs", &R::initiator_addrs, or_default),
                      field("requestControl", &R::request_control, or_default));
    }
};

// All three members are required; sessionId is what ties this step to its hello, since nothing
// else in the record does.
struct LinkPairRevealRequest {
    std::string session_id;
    std::string initiator_eph_pub;
    std::string initiator_nonce;
    bool operator==(const LinkPairRevealRequest&) const = default;
    QUORVALE_JSON_CODEC(LinkPairRevealRequest);
    static constexpr auto json_record() {
        using R = LinkPairRevealRequest;
        return record("LinkPairRevealRequest", field("sessionId", &R::session_id),
                      field("initiatorEphPub", &R::initiator_eph_pub), field("initiatorNonce", &R::initiator_nonce));
    }
};

// The struct lists confirm first but the table lists sessionId first, so the array form is
// ["s1",true] and not [true,"s1"].
struct LinkPairConfirmRequest {
    bool confirm = false;
    std::string session_id;
    bool operator==(const LinkPairConfirmRequest&) const = default;
    QUORVALE_JSON_CODEC(LinkPairConfirmRequest);
    static constexpr auto json_record() {
        using R = LinkPairConfirmRequest;
        return record("LinkPairConfirmRequest", field("sessionId", &R::session_id), field("confirm", &R::confirm));
    }
};

// Both members are required. A record built in code starts with accept false, so approval has to
// be set explicitly.
struct LinkPairApproveRequest {
    std::string session_id;
    bool accept = false;
    bool operator==(const LinkPairApproveRequest&) const = default;
    QUORVALE_JSON_CODEC(LinkPairApproveRequest);
    static constexpr auto json_record() {
        using R = LinkPairApproveRequest;
        return record("LinkPairApproveRequest", field("sessionId", &R::session_id), field("accept", &R::accept));
    }
};

// The action is held as text, so the record accepts any word and the receiver decides which ones
// it knows.
struct LinkDiscoveryRequest {
    std::string action;
    bool operator==(const LinkDiscoveryRequest&) const = default;
    QUORVALE_JSON_CODEC(LinkDiscoveryRequest);
    static constexpr auto json_record() { return record("LinkDiscoveryRequest", field("action", &LinkDiscoveryRequest::action)); }
};

struct LinkProbeRequest {
    std::string host;
    // Sixteen bits hold 0 to 65535, so 70000 has no place here. Zero does fit and is not excluded
    // by the record.
    std::uint16_t port = 0;
    bool operator==(const LinkProbeRequest&) const = default;
    QUORVALE_JSON_CODEC(LinkProbeRequest);
    static constexpr auto json_record() {
        return record("LinkProbeRequest", field("host", &LinkProbeRequest::host), field("port", &LinkProbeRequest::port));
    }
};

// Holds the same address pair as a probe plus the pairing code, and gives none of the three a
// default, so an omitted port is an error and not port 0.
struct LinkPairBeginRequest {
    std::string host;
    std::uint16_t port = 0;
    std::string code;
    bool operator==(const LinkPairBeginRequest&) const = default;
    QUORVALE_JSON_CODEC(LinkPairBeginRequest);
    static constexpr auto json_record() {
        using R = LinkPairBeginRequest;
        return record("LinkPairBeginRequest", field("host", &R::host), field("port", &R::port), field("code", &R::code));
    }
};

// Refers to the pairing by token, where the approve and confirm records use a session id; the two
// names are not interchangeable in a body. accept must be sent even to decline.
struct LinkPairFinishRequest {
    std::string token;
    bool accept = false;
    bool operator==(const LinkPairFinishRequest&) const = default;
    QUORVALE_JSON_CODEC(LinkPairFinishRequest);
    static constexpr auto json_record() {
        using R = LinkPairFinishRequest;
        return record("LinkPairFinishRequest", field("token", &R::token), field("accept", &R::accept));
    }
};

// Only url is required, so {"url":"u"} reads with both other members unset.
struct LinkDeviceTaskRequest {
    std::string url;
    // The optional keeps "not given" apart from an empty text, so the receiver can tell whether
    // the client named a directory at all; file_name works the same way.
    std::optional<std::string> save_dir;
    std::optional<std::string> file_name;
    bool operator==(const LinkDeviceTaskRequest&) const = default;
    QUORVALE_JSON_CODEC(LinkDeviceTaskRequest);
    static constexpr auto json_record() {
        using R = LinkDeviceTaskRequest;
        return record("LinkDeviceTaskRequest", field("url", &R::url), field("saveDir", &R::save_dir, or_default),
                      field("fileName", &R::file_name, or_default));
    }
};

}  // namespace quorvale::api
