// session.cpp: the protocol of one daemon link, apart from its transport.
// The daemon proves the token first; a peer that then fails its own proof is refused and closed.
#include "vezazazoz/session.hpp"

#include <boost/json/parse.hpp>

#include "base/ascii.hpp"
#include "base/constant_time.hpp"
#include "base/random.hpp"
#include "protocol/digest.hpp"
#include "protocol/hello.hpp"
#include "protocol/rpc.hpp"
#include "vezazazoz/methods.hpp"

namespace quorvale::vezazazoz {

namespace json = boost::json;
using protocol::RpcErrorCode;
using protocol::daemon_auth::ProofPurpose;

namespace {

// Both length bounds are inclusive, and the length is tested before the scan, so an overlong text
// is turned away without being walked.
bool is_nonce(std::string_view text) {
    if (text.size() < protocol::daemon_auth::kMinNonceLength || text.size() > protocol::daemon_auth::kMaxNonceLength) {
        return false;
    }
    for (char c : text) {
        const bool hex = text::is_ascii_hex_digit(c);
        if (!hex) return false;
    }
    return true;
}

// The string member `name` of object params, or the invalidArgument error naming it.
Result<std::string, protocol::RpcErrorObject> string_param(const std::optional<json::value>& params,
                                                          std::string_view name) {
    // if_contains gives a null pointer for a missing member instead of throwing. Absent params,
    // params that are no object, a missing member and a member of another type therefore all reach
    // the one error below.
    const json::value* member = params && params->is_object() ? params->get_object().if_contains(name) : nullptr;
    if (!member || !member->is_string()) {
        return Err(domain_error(RpcErrorCode::invalid_argument, "invalid params: " + std::string(name) + " is required",
                                std::string(name)));
    }
    return std::string(member->get_string());
}

// The id is optional because a frame that did not parse, or whose id could not be read, still gets
// an answer. Both arguments are taken by value and moved into the response.
std::string failure_frame(std::optional<protocol::RequestId> id, protocol::RpcErrorObject error) {
    std::string out;
    protocol::RpcFailureResponse{.jsonrpc = std::string(protocol::kJsonRpcVersion), .id = std::move(id),
                                 .error = std::move(error)}
        .write_json(out);
    return out;
}

// Here the id is required: a success can only follow a request that was read in full.
std::string success_frame(protocol::RequestId id, json::value result) {
    std::string out;
    protocol::RpcSuccessResponse{.jsonrpc = std::string(protocol::kJsonRpcVersion), .id = std::move(id),
                                 .result = std::move(result)}
        .write_json(out);
    return out;
}

protocol::RpcErrorObject invalid_request() {
    return protocol::RpcErrorObject{.code = protocol::kInvalidRequestCode, .message = "Invalid Request", .data = {}};
}

}  // namespace

// With frame_rest set, frame is only the head of the answer and not complete JSON by itself, so a
// caller that wants the text must come through here.
std::string SessionReply::frame_text() const {
    if (!frame) return {};
    if (!frame_rest) return *frame;
    return PageAnswerText{.head = *frame, .result = frame_rest}.joined();
}

// The engine and the scenario are held by reference and must outlive the session. The instance id
// is drawn anew for each session, so two links report different ones.
Session::Session(Engine& engine, Scenario& scenario, std::string token)
    : engine_(engine), scenario_(scenario), token_(std::move(token)), instance_id_(Uuid::new_v4().hyphenated()) {}

// Parses the frame, checks the envelope, runs the method and turns its outcome into a frame.
// Methods with effects beyond their answer set them as flags on the reply for the transport to
// carry out; the early returns leave those flags at their defaults.
SessionReply Session::handle(std::string_view frame) {
    SessionReply reply;
    boost::system::error_code ec;
    const json::value parsed = json::parse(frame, ec);
    if (ec) {
        reply.frame = failure_frame(std::nullopt, protocol::RpcErrorObject{.code = protocol::kParseErrorCode,
                                                                            .message = "Parse error", .data = {}});
        return reply;
    }
    auto request = protocol::RpcRequest::from_value(parsed);
    if (!request || request->jsonrpc != protocol::kJsonRpcVersion) {
        // A malformed request may still carry a usable id. It is echoed when it can be read, so
        // that the peer can match the error to its call; otherwise the error goes out without one.
        std::optional<protocol::RequestId> id;
        if (parsed.is_object()) {
            if (const auto* raw = parsed.get_object().if_contains("id")) {
                if (auto read = protocol::RequestId::deserialize(*raw)) id = std::move(read).value();
            }
        }
        reply.frame = failure_frame(std::move(id), invalid_request());
        return reply;
    }

    const std::string& method = request->method;
    // Returns before the method runs, so an unanswered call has no effect either: a swallowed
    // "system.auth.prove" leaves the link unproven.
    if (scenario_.never_answers(method)) return reply;
    // Only the answer is held back; the method itself still runs now.
    if (scenario_.delays(method)) reply.delay = scenario_.answer_delay;

    // Second way out for a result: table_page puts its finished text here, beside the CallResult
    // that the lambda returns.
    std::optional<PageAnswerText> page;
    // The order of these tests is the access rule. The two authentication methods stand above the
    // check of auth_, and a method placed above it would be served to a peer that has proven
    // nothing.
    CallResult outcome = [&]() -> CallResult {
        if (method == "system.auth.challenge") return challenge(request->params);
        if (method == "system.auth.prove") return prove(request->params, reply);
        // Fresh, challenged and refused links all stop here.
        if (auth_ != Auth::proven) {
            return Err(domain_error(RpcErrorCode::unauthorized, "authenticate with system.auth.challenge first"));
        }
        if (method == protocol::kHelloMethod) return hello(request->params, reply);
        if (method == "system.snapshot") return engine_.snapshot();
        if (method == protocol::kTaskPageMethod) return table_page(request->params, request->id, page);
        if (method == "system.shutdown") {
            reply.shutdown = true;
            return json::value(json::object());
        }
        return call_method(engine_, method, request->params);
    }();

    if (!outcome) {
        reply.frame = failure_frame(request->id, std::move(outcome).error());
    } else if (page) {
        // The outcome holds only a null placeholder in this case, so page must be tested before
        // the plain success branch, or the peer would receive null as its result.
        reply.frame = std::move(page->head);
        reply.frame_rest = std::move(page->result);
    } else {
        reply.frame = success_frame(request->id, std::move(outcome).value());
    }
    if (method.starts_with("daemon.")) {
        // Misbehaviour once the peer serves the link, so it meets the rules of an established link.
        reply.binary_after = scenario_.binary_frame_after_call.fire();
        if (scenario_.foreign_notification_after_call.fire()) {
            reply.then_send = std::string(R"({"jsonrpc":"2.0","method":"service.other","params":{}})");
        }
        reply.stop_reading = scenario_.stop_reading_after_call.fire();
    }
    return reply;
}

CallResult Session::challenge(const std::optional<json::value>& params) {
    // A daemon from before the challenge-response does not know the method at all.
    if (scenario_.challenge_not_found.fire()) return Err(method_not_found());
    // A link gets one challenge. The errors below return before auth_ changes, so a peer that sent
    // a bad nonce may try again on the same link.
    if (auth_ != Auth::fresh) {
        return Err(domain_error(RpcErrorCode::conflict, "this link has already been challenged"));
    }
    auto client_nonce = string_param(params, "clientNonce");
    if (!client_nonce) return Err(std::move(client_nonce).error());
    if (!is_nonce(*client_nonce)) {
        return Err(domain_error(RpcErrorCode::invalid_argument,
                                "invalid params: clientNonce must be 32 to 128 hexadecimal digits", "clientNonce"));
    }
    client_nonce_ = std::move(client_nonce).value();
    // Each version 4 UUID carries 122 random bits, so the joined nonce has 244. It is kept in the
    // session because prove computes its digests over the same pair of nonces.
    server_nonce_ = Uuid::new_v4().simple() + Uuid::new_v4().simple();
    // The altered key still yields a well-formed digest, just not the one a client holding the
    // token computes. Only this proof is affected: prove goes on using token_ itself.
    const std::string key = scenario_.wrong_server_proof.fire() ? token_ + "-not-the-daemon-token" : token_;
    // The purpose keeps the digests over one token and one pair of nonces apart. Without it, a
    // client could return serverProof as its own clientProof without knowing the token.
    const auto proof = protocol::daemon_auth::proof_digest(ProofPurpose::daemon_proof, key, client_nonce_, server_nonce_);
    auth_ = Auth::challenged;

    json::object result;
    result.emplace("serverNonce", server_nonce_);
    result.emplace("serverProof", proof.value_or(""));
    return json::value(std::move(result));
}

CallResult Session::prove(const std::optional<json::value>& params, SessionReply& reply) {
    // Needs the nonces that challenge stored. A missing clientProof leaves the state at
    // challenged, so the peer may send another; a wrong one ends the exchange.
    if (auth_ != Auth::challenged) {
        return Err(domain_error(RpcErrorCode::conflict, "no challenge is outstanding on this link"));
    }
    auto client_proof = string_param(params, "clientProof");
    if (!client_proof) return Err(std::move(client_proof).error());
    const auto expected =
        protocol::daemon_auth::proof_digest(ProofPurpose::agent_proof, token_, client_nonce_, server_nonce_);
    // A digest that could not be computed counts as a mismatch. The comparison takes constant time
    // so that its duration does not tell how much of the proof was right.
    if (!expected || !constant_time_equals(*expected, *client_proof)) {
        // Nothing leads out of refused: challenge demands fresh and prove demands challenged. The
        // error frame still goes out before the close.
        auth_ = Auth::refused;
        reply.close_code = kPolicyViolation;
        return Err(domain_error(RpcErrorCode::unauthorized, "the client proof does not match"));
    }
    auth_ = Auth::proven;
    // The client derives the same credential for the daemon's HTTP endpoints.
    if (auto credential =
            protocol::daemon_auth::proof_digest(ProofPurpose::http_credential, token_, client_nonce_, server_nonce_)) {
        engine_.accept_http_credential(std::move(*credential));
    }
    return json::value(json::object());
}

CallResult Session::hello(const std::optional<json::value>& params, SessionReply& reply) {
    if (!params) return Err(domain_error(RpcErrorCode::invalid_argument, "invalid params: a hello is required", "params"));
    auto client = protocol::ClientHello::from_value(*params);
    if (!client) {
        return Err(domain_error(RpcErrorCode::invalid_argument, "invalid params: " + client.error().display(), "params"));
    }
    // The role is the one the peer expects to find on this side, not the peer's own.
    if (client->requested_role != protocol::PeerRole::daemon) {
        return Err(domain_error(RpcErrorCode::protocol_incompatible, "this service is a daemon"));
    }
    // Tested after the hello has been validated, so a malformed one gets its own error and does
    // not reach this scenario.
    if (scenario_.retryable_hello_refusal.fire()) {
        return Err(domain_error(RpcErrorCode::unavailable, "the engine is still starting", std::nullopt, true));
    }
    // A daemon of another version (scenario) answers with its own version and lets the peer decide.
    const std::uint32_t version = scenario_.protocol_version;
    // The client's range is inclusive at both ends. If the version were 3, a client offering 1 to
    // 2 would be refused because 2 < 3, while one offering 3 to 5 would be accepted.
    if (version == protocol::kProtocolVersion &&
        (client->min_protocol_version > version || client->max_protocol_version < version)) {
        return Err(domain_error(RpcErrorCode::protocol_incompatible,
                                "this daemon speaks protocol " + std::to_string(version)));
    }
    // Set only after every refusal above, so a rejected hello neither starts events nor arms the
    // drop.
    reply.start_events = true;
    reply.arm_drop = scenario_.drop_link.fire();
    protocol::ServiceHello hello{.role = protocol::PeerRole::daemon,
                                 .service_name = std::string(kServiceName),
                                 .service_version = std::string(kServiceVersion),
                                 .protocol_version = version,
                                 .instance_id = instance_id_,
                                 .capabilities = {}};
    return hello.to_value();
}

CallResult Session::table_page(const std::optional<json::value>& params, const protocol::RequestId& id,
                               std::optional<PageAnswerText>& page) {
    // Absent params are read as an empty object, which leaves it to from_value to accept or reject
    // missing members.
    auto read = protocol::TablePageParams::from_value(params ? *params : json::value(json::object()));
    if (!read) {
        return Err(domain_error(RpcErrorCode::invalid_argument, "invalid params: " + read.error().display(), "params"));
    }
    // The request id goes along because the text produced is the whole answer, envelope included,
    // and does not pass through success_frame.
    auto answer = engine_.page_answer_text(read.value(), id);
    if (!answer) return Err(std::move(answer).error());
    page = std::move(answer).value();
    return json::value();
}

}  // namespace quorvale::vezazazoz
