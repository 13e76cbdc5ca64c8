// messages.hpp: the plain JSON bodies of the three pairing exchanges and their replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace quorvale::link::pairing {

inline constexpr std::int64_t kProtocolVersion = 2;
inline constexpr std::uint32_t kControlVersion = 1;

inline constexpr std::string_view kHelloPath = "/api/v1/link/pair/hello";
inline constexpr std::string_view kRevealPath = "/api/v1/link/pair/reveal";
inline constexpr std::string_view kConfirmPath = "/api/v1/link/pair/confirm";

struct HelloRequest {
    std::int64_t protocol_version = kProtocolVersion;
    std::string code;
    std::string initiator_id_pub;  // base64
    std::string initiator_commit;  // base64
    std::string initiator_sig;     // base64
    std::string name;
    std::optional<std::string> platform;
    std::optional<std::string> app_version;
    std::vector<std::string> initiator_addrs;
    bool request_control = false;

    // Platform and version are written as "" when absent; requestControl only when true.
    boost::json::value to_json() const;
    // What a pairing route reads; the error is the reader's text.
    static Result<HelloRequest, std::string> from_json(const boost::json::value& value);
};

struct HelloReply {
    std::string session_id;
    std::string responder_eph_pub;
    std::string responder_nonce;
    std::string responder_id_pub;
    std::string name;
    std::string platform;
    std::string app_version;

    boost::json::value to_json() const;
};

struct RevealRequest {
    std::string session_id;
    std::string initiator_eph_pub;
    std::string initiator_nonce;

    boost::json::value to_json() const;
    static Result<RevealRequest, std::string> from_json(const boost::json::value& value);
};

struct RevealReply {
    std::string responder_sig;
    boost::json::value to_json() const;
};

struct ConfirmRequest {
    std::string session_id;
    bool confirm = false;

    boost::json::value to_json() const;
    static Result<ConfirmRequest, std::string> from_json(const boost::json::value& value);
};

enum class ConfirmOutcome { paired, cancelled, rejected, timeout };

// {success: true, paired, reason} with reason null, "rejected" or "timeout".
boost::json::value confirm_reply(ConfirmOutcome outcome);

}  // namespace quorvale::link::pairing
