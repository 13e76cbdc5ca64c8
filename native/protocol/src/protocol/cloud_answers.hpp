// cloud_answers.hpp: what the cloud answers to sign-in, token refresh and profile calls, and the
// body of every failed cloud call. Readers only: the agent passes on what it keeps of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/agent_status.hpp"
#include "protocol/cloud_records.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// A successful sign-in step or token refresh. The tokens and the lifetime go to the stored
// credentials; `user` and `device` become the session record.
struct AuthResponse {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;  // seconds; may be anything the cloud sends, negative included
    CloudUser user;
    CloudDevice device;

    bool operator==(const AuthResponse&) const = default;
    QUORVALE_JSON_CODEC(AuthResponse);

    // The session record of this answer; the answer keeps its tokens for the caller.
    [[nodiscard]] AgentSessionDto to_session() const;

    static constexpr auto json_record() {
        using R = AuthResponse;
        return record("AuthResponse",
                      field("accessToken", &R::access_token),
                      field("refreshToken", &R::refresh_token),
                      field("expiresIn", &R::expires_in),
                      field("user", &R::user),
                      field("device", &R::device));
    }
};

// The body of a cloud answer that is not a success. Both members may be null or left out of the
// object; the positional form holds exactly the two. Read it with from_json over the whole body,
// so text after the object fails.
struct CloudErrorBody {
    std::optional<std::string> code;  // mapped to an error reason by the cloud client
    std::optional<std::string> message;

    bool operator==(const CloudErrorBody&) const = default;
    QUORVALE_JSON_CODEC(CloudErrorBody);

    static constexpr auto json_record() {
        using R = CloudErrorBody;
        return record("CloudErrorBody", field("code", &R::code), field("message", &R::message));
    }
};

// The answer of the profile calls: the account's members at the top level of an object. It has
// no positional form.
struct CloudProfile : CloudUser {
    bool operator==(const CloudProfile&) const = default;
    QUORVALE_JSON_CODEC(CloudProfile);

    static constexpr auto json_record() { return CloudUser::members_as("CloudProfile").only_objects(); }
};

}  // namespace quorvale::protocol
