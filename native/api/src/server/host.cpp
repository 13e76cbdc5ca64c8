// host.cpp: the host error's texts, the daemon-error table and the trusted-proxy rule.
#include "server/host.hpp"

namespace quorvale::api {

// Unauthorized shares the final return with any value outside the enumerators, so the function
// yields a text for every input.
std::string_view link_reject_text(LinkRejectReason reason) noexcept {
    switch (reason) {
        case LinkRejectReason::NotPaired: return "notPaired";
        case LinkRejectReason::ClockSkew: return "clockSkew";
        case LinkRejectReason::Unauthorized: break;
    }
    return "unauthorized";
}

HostResult<std::vector<protocol::TaskDto>> LocalApiHost::list_tasks_in(TaskStatusSet statuses) {
    auto listed = co_await list_tasks();
    if (listed.ok()) {
        // erase_if keeps the remaining tasks in their listed order. An empty set removes them all,
        // which is still a success; a failed listing passes through untouched.
        std::erase_if(listed.value(), [&](const protocol::TaskDto& task) { return !statuses.contains(task.status); });
    }
    co_return std::move(listed);
}

// The code in the structured data decides the kind. Only bad_request, conflict and internal carry
// the daemon's message on; for the other kinds it is dropped and display() gives a fixed text.
ApiHostError ApiHostError::from_daemon(const protocol::RpcErrorObject& error) {
    using protocol::RpcErrorCode;
    if (!error.data) return internal(error.message);
    switch (error.data->code) {
        case RpcErrorCode::unauthorized: return unauthorized();
        case RpcErrorCode::invalid_argument: return bad_request(error.message);
        case RpcErrorCode::not_found: return not_found();
        case RpcErrorCode::conflict: return conflict(error.message);
        case RpcErrorCode::unavailable:
        // A timeout is reported just like an unavailable daemon, so callers cannot tell the two
        // apart.
        case RpcErrorCode::timeout: return unavailable();
        case RpcErrorCode::protocol_incompatible:
        case RpcErrorCode::cancelled:
        case RpcErrorCode::unsupported:
        case RpcErrorCode::internal: break;
    }
    return internal(error.message);
}

std::string ApiHostError::display() const {
    switch (kind_) {
        case Kind::NotFound: return "not found";
        case Kind::Unavailable: return "app shutting down";
        case Kind::Unauthorized:
        // Both kinds show the same text; the finer cause of a link refusal is found only through
        // reason().
        case Kind::LinkUnauthorized: return "unauthorized";
        case Kind::BadRequest:
        case Kind::Conflict:
        case Kind::Internal: break;
    }
    return message_;
}

bool trusted_proxy(const http::IpAddress& address, std::span<const http::IpAddress> trusted) noexcept {
    if (address.is_v4()) {
        if (address.bytes[0] == 127) return true;
    } else {
        http::IpAddress loopback6;
        loopback6.family = http::IpAddress::Family::v6;
        // Setting the last of the sixteen bytes to 1 gives ::1, provided the others start as zero.
        loopback6.bytes[15] = 1;
        if (address == loopback6) return true;
    }
    for (const auto& entry : trusted) {
        if (entry == address) return true;
    }
    return false;
}

}  // namespace quorvale::api
