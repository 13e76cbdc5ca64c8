// errors.hpp: the one error of the device link, its fixed texts and its RPC error data.
// The nine pairing texts cross between devices and are read back by text, so they never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::link {

// The numbers are fixed: the service error continues them at 20 and 21 and the RPC table is
// keyed by them.
enum class LinkErrc : std::uint8_t {
    invalid_code = 0,
    session_not_found = 1,
    bad_signature = 2,
    commitment_mismatch = 3,
    unsupported_protocol = 4,
    self_pairing = 5,
    too_many_attempts = 6,
    rejected = 7,
    confirmation_timeout = 8,
    identity_mismatch = 9,   // detail: where another device answered
    invalid_payload = 10,    // detail: what was wrong
    authentication_failed = 11,
    clock_skew = 12,
    peer_outdated = 13,
    unreachable = 14,
    not_link_service = 15,   // detail: the endpoint
    not_paired = 16,
    store = 17,              // detail: the store's message
    io = 18,                 // detail: the transport's message
    unavailable = 19,
};

std::string_view error_text(LinkErrc kind);

using LinkError = CodedError<LinkErrc>;

// The error of `kind`; `detail` fills the placeholder of the five kinds that have one, as it is.
LinkError link_error(LinkErrc kind, std::string detail = {});
// "invalid link payload: <detail>", the error of every malformed message or argument.
LinkError invalid_payload(std::string detail);

// The pairing error whose text `message` is once surrounding white space is removed; only the
// nine pairing texts (tags 0 to 8) are recognised, exactly and case-sensitively.
std::optional<LinkErrc> from_pairing_message(std::string_view message);

// The error of the link operations that take the user's arguments: a link error (0 to 19) or
// one of two argument refusals.
enum class LinkServiceErrc : std::uint8_t {
    link = 0,                    // a LinkError, shown with its own text
    save_dir_not_absolute = 20,  // "save directory is not an absolute path for the target device"
    invalid_argument = 21,       // "invalid {}" with the argument's name
};

class LinkServiceError {
public:
    LinkServiceError(LinkError error) : kind_(LinkServiceErrc::link), link_(std::move(error)) {}
    static LinkServiceError save_dir_not_absolute();
    static LinkServiceError invalid_argument(std::string name);

    LinkServiceErrc kind() const noexcept { return kind_; }
    // The numeric tag: the link error's 0 to 19, or 20 and 21.
    std::uint8_t tag() const noexcept;
    const std::optional<LinkError>& link() const noexcept { return link_; }
    const std::string& argument() const noexcept { return argument_; }
    std::string display() const;

private:
    LinkServiceError(LinkServiceErrc kind, std::string argument) : kind_(kind), argument_(std::move(argument)) {}

    LinkServiceErrc kind_;
    std::optional<LinkError> link_;
    std::string argument_;
};

// Which reasons an error carries depends on what the method was doing.
enum class LinkRpcContext {
    pairing,  // pairing begin, finish and approve, and the manual probe of an address
    peer,     // operations on one linked device: remove, rename, dispatch, control credential
    plain,    // pairing code, stop pairing, the discovery switch, refresh
};

// The structured data of the JSON-RPC error the agent answers for `error`; never a revision.
protocol::RpcErrorData to_rpc_data(const LinkServiceError& error, LinkRpcContext context);

}  // namespace quorvale::link
