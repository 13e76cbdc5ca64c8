// update_error.cpp: texts and the /rpc mapping of the update errors.
#include "update/update_error.hpp"

#include <fmt/format.h>

namespace quorvale::agent::update {

// Turns an UpdateError into its three outward forms: a text, the data an RPC client receives, and
// the failure kind for the update status. `kind` alone picks the case in each of them, and the
// other fields only fill in the text. The three switches group the kinds differently, so a new
// kind needs its own decision in each. The names of the manual-update reasons are used inside the
// error text.
std::string_view display_name(protocol::ManualUpdateReason reason) {
    using R = protocol::ManualUpdateReason;
    switch (reason) {
        case R::managed_package: return "ManagedPackage";
        case R::not_writable: return "NotWritable";
        case R::no_asset: return "NoAsset";
        case R::elevation_unavailable: return "ElevationUnavailable";
        case R::read_only_location: return "ReadOnlyLocation";
        case R::unofficial_build: return "UnofficialBuild";
        case R::unsupported: return "Unsupported";
        case R::unknown: break;
    }
    return "Unknown";
}

std::string UpdateError::display() const {
    switch (kind) {
        case Kind::unknown_channel: return fmt::format("unknown update channel: {}", detail);
        case Kind::request: return fmt::format("update API request failed: {}", detail);
        case Kind::client_unavailable: return fmt::format("update HTTP client unavailable: {}", detail);
        case Kind::status: return fmt::format("update API returned status {}", status);
        case Kind::invalid_response: return fmt::format("update API response is invalid: {}", detail);
        case Kind::no_update: return "no update available";
        case Kind::in_app_unavailable: return fmt::format("in-app update unavailable: {}", display_name(reason));
    }
    // Reached only if `kind` holds a value outside its enumerators, since every case above
    // returns.
    return "update failed";
}

protocol::RpcErrorData UpdateError::rpc_data() const {
    using protocol::RpcErrorCode;
    switch (kind) {
        case Kind::unknown_channel:
            return {.code = RpcErrorCode::invalid_argument, .retryable = false, .field = "channel"};
        case Kind::request:
        // The only two kinds a client is told to retry: the same request may succeed later.
        case Kind::status: return {.code = RpcErrorCode::unavailable, .retryable = true};
        case Kind::client_unavailable:
        case Kind::invalid_response: return {.code = RpcErrorCode::internal, .retryable = false};
        case Kind::no_update: return {.code = RpcErrorCode::conflict, .retryable = false};
        case Kind::in_app_unavailable: return {.code = RpcErrorCode::unsupported, .retryable = false};
    }
    return {};
}

protocol::UpdateFailureKind UpdateError::failure_kind() const {
    switch (kind) {
        case Kind::request:
        // Counts as a network failure here, although rpc_data() reports it as internal and not
        // retryable.
        case Kind::client_unavailable:
        case Kind::status: return protocol::UpdateFailureKind::network;
        default: return protocol::UpdateFailureKind::unknown;
    }
}

}  // namespace quorvale::agent::update
