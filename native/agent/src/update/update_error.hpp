// update_error.hpp: the error of every update operation, with its display text and how a /rpc
// client sees it. The client gets only the error data, never the text.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/rpc_error.hpp"
#include "protocol/update_status.hpp"

namespace quorvale::agent::update {

struct UpdateError {
    enum class Kind {
        unknown_channel,     // detail: the channel as asked (trimmed)
        request,             // detail: the HTTP client's error
        client_unavailable,  // detail: why the client could not be built
        status,              // status: the HTTP status code
        invalid_response,    // detail: what was wrong with the answer
        no_update,
        in_app_unavailable,  // reason: why the update must be installed by hand
    };
    Kind kind = Kind::invalid_response;
    std::string detail;
    std::uint16_t status = 0;
    protocol::ManualUpdateReason reason = protocol::ManualUpdateReason::unsupported;

    static UpdateError unknown_channel(std::string channel) { return {Kind::unknown_channel, std::move(channel)}; }
    static UpdateError request(std::string error) { return {Kind::request, std::move(error)}; }
    static UpdateError client_unavailable(std::string error) { return {Kind::client_unavailable, std::move(error)}; }
    static UpdateError http_status(std::uint16_t code) { return {.kind = Kind::status, .status = code}; }
    static UpdateError invalid_response(std::string message) { return {Kind::invalid_response, std::move(message)}; }
    static UpdateError no_update() { return {.kind = Kind::no_update}; }
    static UpdateError in_app_unavailable(protocol::ManualUpdateReason why) {
        return {.kind = Kind::in_app_unavailable, .reason = why};
    }

    std::string display() const;
    // {code, retryable, field}: never a revision, a reason or the text.
    protocol::RpcErrorData rpc_data() const;
    // What a failed check from a client leaves in the status: the network for the failures of the
    // exchange with the site, unknown for the rest.
    protocol::UpdateFailureKind failure_kind() const;

    bool operator==(const UpdateError&) const = default;
};

// "ManagedPackage", "NotWritable", ...: the reason as error texts name it.
std::string_view display_name(protocol::ManualUpdateReason reason);

}  // namespace quorvale::agent::update
