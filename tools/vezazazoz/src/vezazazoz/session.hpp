// session.hpp: the protocol of one daemon link, apart from its transport: the challenge-response,
// the hello, the snapshot and table pages, shutdown, and the "daemon.*" calls.
// Nothing but the two authentication methods is served before the peer has proven the token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vezazazoz/engine.hpp"
#include "vezazazoz/scenario.hpp"

namespace quorvale::vezazazoz {

// What the transport does with one incoming frame.
struct SessionReply {
    std::optional<std::string> frame;        // the text frame to send back; none: no answer at all
    // A kept page's text the frame goes on with, then a closing '}': sent as it is, not copied.
    std::shared_ptr<const std::string> frame_rest;
    std::chrono::milliseconds delay{0};      // how long to hold the frame back
    bool start_events = false;               // deliver the engine's events from now on
    bool arm_drop = false;                   // drop the link, without a close frame, after the scenario's delay
    std::optional<std::uint16_t> close_code; // close the link after the frame
    bool shutdown = false;                   // the daemon exits once the frame is sent
    bool binary_after = false;               // a binary frame follows the frame
    std::optional<std::string> then_send;    // a further text frame follows the frame
    bool stop_reading = false;               // read nothing more on this link, send no more events

    // The frame's whole text; empty when there is none.
    std::string frame_text() const;
};

class Session {
public:
    static constexpr std::string_view kServiceName = "vezazazoz";
    static constexpr std::string_view kServiceVersion = "0.6.3";
    // Close code of a link whose peer failed to prove the token.
    static constexpr std::uint16_t kPolicyViolation = 1008;

    Session(Engine& engine, Scenario& scenario, std::string token);

    SessionReply handle(std::string_view frame);

    bool authenticated() const noexcept { return auth_ == Auth::proven; }

private:
    enum class Auth { fresh, challenged, proven, refused };

    CallResult challenge(const std::optional<boost::json::value>& params);
    CallResult prove(const std::optional<boost::json::value>& params, SessionReply& reply);
    CallResult hello(const std::optional<boost::json::value>& params, SessionReply& reply);
    // Leaves the whole answer to request `id` in `page` and gives a null value: a page's answer is
    // written straight from the table.
    CallResult table_page(const std::optional<boost::json::value>& params, const protocol::RequestId& id,
                          std::optional<PageAnswerText>& page);

    Engine& engine_;
    Scenario& scenario_;
    std::string token_;
    std::string instance_id_;
    Auth auth_ = Auth::fresh;
    std::string client_nonce_;
    std::string server_nonce_;
};

}  // namespace quorvale::vezazazoz
