// link_params.hpp: the params records of the device-link gateway methods ("agent.link.").
// Read them with read_params<T>; a refusal gives the invalid-argument error and logs nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/params_reader.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// "agent.link.discovery.set": discovery of devices on the local network on or off.
struct LinkDiscoveryParams {
    bool enabled = false;

    static constexpr std::string_view kRejectedParamsLog = "";
    bool operator==(const LinkDiscoveryParams&) const = default;
    QUORVALE_JSON_CODEC(LinkDiscoveryParams);

    static constexpr auto json_record() {
        return record("LinkDiscoveryParams", field("enabled", &LinkDiscoveryParams::enabled));
    }
};

// "agent.link.probe": the peer address to probe.
struct LinkAddressParams {
    std::string address;

    static constexpr std::string_view kRejectedParamsLog = "";
    bool operator==(const LinkAddressParams&) const = default;
    QUORVALE_JSON_CODEC(LinkAddressParams);

    static constexpr auto json_record() {
        return record("LinkAddressParams", field("address", &LinkAddressParams::address));
    }
};

// "agent.link.pairBegin": pair with the peer at `address` using its pairing `code`.
struct LinkPairBeginParams {
    std::string address;
    std::string code;
    bool request_control = false;

    static constexpr std::string_view kRejectedParamsLog = "";
    bool operator==(const LinkPairBeginParams&) const = default;
    QUORVALE_JSON_CODEC(LinkPairBeginParams);

    static constexpr auto json_record() {
        using R = LinkPairBeginParams;
        return record("LinkPairBeginParams",
                      field("address", &R::address),
                      field("code", &R::code),
                      field("requestControl", &R::request_control, or_default));
    }
};

// "agent.link.pairFinish": complete (or drop) the pairing begun under `token`.
struct LinkPairFinishParams {
    std::string token;
    bool accept = false;

    static constexpr std::string_view kRejectedParamsLog = "";
    bool operator==(const LinkPairFinishParams&) const = default;
    QUORVALE_JSON_CODEC(LinkPairFinishParams);

    static constexpr auto json_record() {
        using R = LinkPairFinishParams;
        return record("LinkPairFinishParams", field("token", &R::token), field("accept", &R::accept));
    }
};

// "agent.link.approve": answer the incoming pairing request `session_id`.
struct LinkApproveParams {
    std::string session_id;
    bool accept = false;

    static constexpr std::string_view kRejectedParamsLog = "";
    bool operator==(const LinkApproveParams&) const = default;
    QUORVALE_JSON_CODEC(LinkApproveParams);

    static constexpr auto json_record() {
        using R = LinkApproveParams;
        return record("LinkApproveParams", field("sessionId", &R::session_id), field("accept", &R::accept));
    }
};

// "agent.link.remove" and "agent.link.controlCredential"
struct LinkDeviceParams {
    std::string fingerprint;

    static constexpr std::string_view kRejectedParamsLog = "";
    bool operator==(const LinkDeviceParams&) const = default;
    QUORVALE_JSON_CODEC(LinkDeviceParams);

    static constexpr auto json_record() {
        return record("LinkDeviceParams", field("fingerprint", &LinkDeviceParams::fingerprint));
    }
};

// "agent.link.rename"
struct LinkRenameParams {
    std::string fingerprint;
    std::optional<std::string> name;

    static constexpr std::string_view kRejectedParamsLog = "";
    bool operator==(const LinkRenameParams&) const = default;
    QUORVALE_JSON_CODEC(LinkRenameParams);

    static constexpr auto json_record() {
        using R = LinkRenameParams;
        return record("LinkRenameParams", field("fingerprint", &R::fingerprint), field("name", &R::name, or_default));
    }
};

// "agent.link.dispatch": send the download at `url` to the linked device `fingerprint`.
struct LinkDispatchParams {
    std::string fingerprint;
    std::string url;
    std::optional<std::string> file_name;
    std::optional<std::string> save_dir;

    static constexpr std::string_view kRejectedParamsLog = "";
    bool operator==(const LinkDispatchParams&) const = default;
    QUORVALE_JSON_CODEC(LinkDispatchParams);

    static constexpr auto json_record() {
        using R = LinkDispatchParams;
        return record("LinkDispatchParams",
                      field("fingerprint", &R::fingerprint),
                      field("url", &R::url),
                      field("fileName", &R::file_name, or_default),
                      field("saveDir", &R::save_dir, or_default));
    }
};

// "agent.link.stopPairing": withdraw the pairing code, only when it is exactly `code` if given.
struct LinkStopPairingParams {
    std::optional<std::string> code;

    static constexpr std::string_view kRejectedParamsLog = "";
    bool operator==(const LinkStopPairingParams&) const = default;
    QUORVALE_JSON_CODEC(LinkStopPairingParams);

    static constexpr auto json_record() {
        return record("LinkStopPairingParams", field("code", &LinkStopPairingParams::code, or_default));
    }
};

// Reads the params of a device-link method, as received, into its record: absent and null params
// read as an empty object. Any refusal is invalidArgument with no detail and nothing logged.
template <typename T>
[[nodiscard]] Result<T, RpcErrorData> read_link_params(const std::optional<json::value>& params) {
    auto read = params && !params->is_null() ? T::from_value(*params) : T::from_value(json::value(json::object()));
    if (!read) return Err(invalid_params_error());
    return std::move(read).value();
}

}  // namespace quorvale::protocol
