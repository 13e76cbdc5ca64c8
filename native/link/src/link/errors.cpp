// errors.cpp: the texts of the link errors and their RPC error data, one table each.
#include "link/errors.hpp"

#include <array>

#include "base/text.hpp"

namespace quorvale::link {

namespace {

// Gives link errors their display texts and RPC error data from two tables indexed by the error's
// number. link_error looks for the placeholder in a text to decide whether a detail is kept,
// from_pairing_message goes back from a text to its number, and to_rpc_data finds its row through
// LinkServiceError::tag, which puts link errors and argument refusals in one range of numbers. The
// order of the entries carries the meaning, so the tables and the enums must change together.
constexpr std::array<std::string_view, 20> kTexts = {
    "pairing code invalid or expired",
    "pairing session not found or expired",
    "peer identity signature verification failed",
    "pairing commitment does not match the revealed values",
    "unsupported link pairing protocol version; update both devices to the same Quorvale release",
    "cannot pair a device with itself (both ends share the same link identity)",
    "too many failed pairing attempts, try again later",
    "pairing rejected on the peer device",
    "timed out waiting for confirmation on the peer device",
    "peer identity mismatch at {}",
    "invalid link payload: {}",
    "link authentication failed",
    "link request timestamp is outside the allowed clock skew",
    "peer link protocol is outdated; update Quorvale on both devices",
    "peer unreachable",
    "endpoint is not a Quorvale service: {}",
    "peer is not paired",
    "link store error: {}",
    "link io error: {}",
    "device link not available on this host",
};

// Bounds the search in from_pairing_message to entries 0 to 8, so a later text such as "peer
// unreachable" is not taken for a pairing error.
constexpr std::size_t kPairingErrors = 9;

using protocol::ErrorReason;
using protocol::RpcErrorCode;

// One row of the RPC table. The reason may differ by context; `none` leaves it out.
struct RpcRow {
    RpcErrorCode code;
    bool retryable;
    // One reason for each LinkRpcContext; to_rpc_data copies just the one that fits the call.
    std::optional<ErrorReason> pairing;
    std::optional<ErrorReason> peer;
    std::optional<ErrorReason> plain;
};

// Builds the row of an error whose reason does not depend on the context.
constexpr RpcRow same(RpcErrorCode code, bool retryable, std::optional<ErrorReason> reason) {
    return {code, retryable, reason, reason, reason};
}

// Rows 0 to 19 follow LinkErrc, row 20 is save_dir_not_absolute and row 21 invalid_argument.
// Leaving out a row still compiles: the later ones move up and the last is value-initialised, so
// errors would silently get the wrong data.
constexpr std::array<RpcRow, 22> kRpcRows = {
    same(RpcErrorCode::invalid_argument, false, ErrorReason::pairing_code_invalid),
    same(RpcErrorCode::not_found, false, ErrorReason::pairing_session_expired),
    same(RpcErrorCode::invalid_argument, false, ErrorReason::pairing_signature_invalid),
    same(RpcErrorCode::invalid_argument, false, ErrorReason::pairing_signature_invalid),
    same(RpcErrorCode::conflict, false, ErrorReason::pairing_version_mismatch),
    same(RpcErrorCode::invalid_argument, false, ErrorReason::pairing_self),
    same(RpcErrorCode::unavailable, true, ErrorReason::pairing_throttled),
    same(RpcErrorCode::conflict, false, ErrorReason::pairing_rejected),
    same(RpcErrorCode::timeout, false, ErrorReason::pairing_timeout),
    RpcRow{RpcErrorCode::conflict, false, ErrorReason::pairing_signature_invalid, ErrorReason::peer_offline,
           ErrorReason::peer_offline},
    // A malformed payload is this side's or the peer's fault, not the caller's argument.
    same(RpcErrorCode::internal, false, std::nullopt),
    same(RpcErrorCode::unauthorized, false, ErrorReason::peer_not_paired),
    same(RpcErrorCode::unauthorized, false, ErrorReason::peer_clock_skew),
    same(RpcErrorCode::conflict, false, ErrorReason::peer_outdated),
    RpcRow{RpcErrorCode::unavailable, true, ErrorReason::pairing_peer_unreachable, ErrorReason::peer_offline,
           std::nullopt},
    same(RpcErrorCode::invalid_argument, false, ErrorReason::pairing_not_quorvale),
    same(RpcErrorCode::not_found, false, ErrorReason::peer_not_paired),
    same(RpcErrorCode::internal, false, std::nullopt),
    RpcRow{RpcErrorCode::unavailable, true, ErrorReason::pairing_peer_unreachable, ErrorReason::peer_offline,
           std::nullopt},
    same(RpcErrorCode::unavailable, true, ErrorReason::link_unavailable),
    same(RpcErrorCode::invalid_argument, false, ErrorReason::save_dir_unavailable),
    same(RpcErrorCode::invalid_argument, false, std::nullopt),
};

// The text itself is the only mark of a kind with a detail, so adding or removing "{}" in the
// table changes what link_error keeps.
bool has_detail(LinkErrc kind) { return error_text(kind).find("{}") != std::string_view::npos; }

}  // namespace

std::string_view error_text(LinkErrc kind) {
    const auto index = static_cast<std::size_t>(kind);
    // A number beyond the table gives an empty text, which has_detail then reads as having no
    // placeholder.
    return index < kTexts.size() ? kTexts[index] : std::string_view();
}

LinkError link_error(LinkErrc kind, std::string detail) {
    // A detail passed for a kind without a placeholder is dropped: not_paired with "x" gives the
    // plain not_paired error.
    if (!has_detail(kind)) return LinkError(kind);
    return LinkError(kind, {std::move(detail)});
}

LinkError invalid_payload(std::string detail) { return link_error(LinkErrc::invalid_payload, std::move(detail)); }

std::optional<LinkErrc> from_pairing_message(std::string_view message) {
    const std::string_view trimmed = text::trim_white_space(message);
    for (std::size_t i = 0; i < kPairingErrors; ++i) {
        // The index is the enum value: "pairing rejected on the peer device" is entry 7 and
        // returns LinkErrc::rejected.
        if (kTexts[i] == trimmed) return static_cast<LinkErrc>(i);
    }
    return std::nullopt;
}

LinkServiceError LinkServiceError::save_dir_not_absolute() {
    return LinkServiceError(LinkServiceErrc::save_dir_not_absolute, {});
}

LinkServiceError LinkServiceError::invalid_argument(std::string name) {
    return LinkServiceError(LinkServiceErrc::invalid_argument, std::move(name));
}

std::uint8_t LinkServiceError::tag() const noexcept {
    // Only the constructor that takes a LinkError sets the kind to link, and it fills link_ as
    // well, so the dereference holds. not_paired gives 16 here, while the two refusals return
    // their own 20 or 21.
    if (kind_ == LinkServiceErrc::link) return static_cast<std::uint8_t>(link_->kind());
    return static_cast<std::uint8_t>(kind_);
}

std::string LinkServiceError::display() const {
    switch (kind_) {
        case LinkServiceErrc::link: return link_->display();
        case LinkServiceErrc::save_dir_not_absolute: return "save directory is not an absolute path for the target device";
        case LinkServiceErrc::invalid_argument: return "invalid " + argument_;
    }
    // Reached only if kind_ holds none of the enumerators.
    return {};
}

protocol::RpcErrorData to_rpc_data(const LinkServiceError& error, LinkRpcContext context) {
    // at() throws for a tag above 21 instead of reading past the table.
    const RpcRow& row = kRpcRows.at(error.tag());
    protocol::RpcErrorData data;
    data.code = row.code;
    data.retryable = row.retryable;
    // For unreachable, pairing yields pairing_peer_unreachable, peer yields peer_offline, and
    // plain leaves the reason out.
    switch (context) {
        case LinkRpcContext::pairing: data.reason = row.pairing; break;
        case LinkRpcContext::peer: data.reason = row.peer; break;
        case LinkRpcContext::plain: data.reason = row.plain; break;
    }
    // Only the argument refusals name a field, in the JSON spelling; a bad file name arrives here
    // as "fileName".
    if (error.kind() == LinkServiceErrc::save_dir_not_absolute) data.field = "saveDir";
    if (error.kind() == LinkServiceErrc::invalid_argument) data.field = error.argument();
    return data;
}

}  // namespace quorvale::link
