// hello.hpp: the session hello of every JSON-RPC WebSocket link ("system.hello").
// The client states the protocol versions it speaks, the service the one it speaks: 17.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/record.hpp"
#include "protocol/rpc.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::protocol {

inline constexpr std::uint32_t kProtocolVersion = 17;
inline constexpr std::string_view kHelloMethod = "system.hello";

// The kind of service a peer is; also the tag of the snapshot body and of the service event.
enum class PeerRole { daemon, agent };

constexpr auto json_enum(PeerRole) { return enumeration<PeerRole>("PeerRole", {"daemon", "agent"}); }

std::string_view wire_name(PeerRole role);

struct ClientHello {
    std::string client_name;
    std::string client_version;
    std::uint32_t min_protocol_version = 0;
    std::uint32_t max_protocol_version = 0;
    PeerRole requested_role = PeerRole::agent;
    std::vector<std::string> capabilities;

    bool operator==(const ClientHello&) const = default;
    QUORVALE_JSON_CODEC(ClientHello);

    static constexpr auto json_record() {
        using R = ClientHello;
        return record("ClientHello",
                      field("clientName", &R::client_name),
                      field("clientVersion", &R::client_version),
                      field("minProtocolVersion", &R::min_protocol_version),
                      field("maxProtocolVersion", &R::max_protocol_version),
                      field("requestedRole", &R::requested_role),
                      field("capabilities", &R::capabilities, or_default));
    }

    // The acceptance check a service applies to the first request of a session: the accepted
    // hello, or the error data to reject it with (never retryable).
    [[nodiscard]] static Result<ClientHello, RpcErrorData> deserialize(const RpcRequest& request);
};

struct ServiceHello {
    PeerRole role = PeerRole::agent;
    std::string service_name;
    std::string service_version;
    std::uint32_t protocol_version = kProtocolVersion;
    std::string instance_id;
    std::vector<std::string> capabilities;

    bool operator==(const ServiceHello&) const = default;
    QUORVALE_JSON_CODEC(ServiceHello);

    static constexpr auto json_record() {
        using R = ServiceHello;
        return record("ServiceHello",
                      field("role", &R::role),
                      field("serviceName", &R::service_name),
                      field("serviceVersion", &R::service_version),
                      field("protocolVersion", &R::protocol_version),
                      field("instanceId", &R::instance_id),
                      field("capabilities", &R::capabilities));
    }

    // The hello result of a service; the caller checks role and protocol version itself.
    [[nodiscard]] static Result<ServiceHello, ReadError> deserialize(const json::value& value) {
        return from_value(value);
    }
};

}  // namespace quorvale::protocol
