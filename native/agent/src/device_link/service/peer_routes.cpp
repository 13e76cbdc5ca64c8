// peer_routes.cpp: the sealed peer routes on this agent's side and the task sink behind the
// download route.
#include "device_link/service/peer_routes.hpp"

#include <boost/json.hpp>

#include "base/log.hpp"
#include "daemon_client/engine_calls.hpp"
#include "device_link/service/log_target.hpp"
#include "base/text.hpp"
#include "link/dispatch/rules.hpp"
#include "link/hello.hpp"
#include "device_link/service/host_errors.hpp"
#include "link/transport/address.hpp"
#include "protocol/capture_request.hpp"
#include "server/link_peer_routes.hpp"

namespace quorvale::agent::device_link::service {

namespace json = boost::json;

namespace {

namespace sealed = quorvale::link::sealed;


// Answers the requests that other devices send to this agent: three pairing steps, and three
// sealed routes for a download, device information and unpairing. Each handler takes the engine
// current at that moment, fails with an internal error if there is none, converts the request to
// the engine's form and maps engine failures to host errors. Sealed headers and bodies reach the
// engine unopened, so they are checked there. For a download the engine calls back into a sink
// that creates the daemon task and keeps the daemon's own error for the route's answer.
link::sealed::SealedRequestHeaders sealed_headers_of(const api::LinkSealedHeaders& headers) {
    const auto lookup = [&headers](std::string_view name) -> std::optional<std::string_view> {
        const std::optional<std::string>* value = nullptr;
        if (name == sealed::kDeviceHeader) value = &headers.device;
        else if (name == sealed::kTsHeader) value = &headers.ts;
        else if (name == sealed::kNonceHeader) value = &headers.nonce;
        else if (name == sealed::kTagHeader) value = &headers.tag;
        else if (name == sealed::kEncHeader) value = &headers.enc;
        // A name outside these five and a header the request did not carry give the same result,
        // none. The view returned below points into `headers`, which has to outlive its use.
        if (value == nullptr || !*value) return std::nullopt;
        return std::string_view(**value);
    };
    // The route already refused a request without a device or a tag; an empty record stays
    // refused by the engine's own syntactic checks.
    return sealed::read_sealed_headers(lookup).value_or(link::sealed::SealedRequestHeaders{});
}

api::LinkSealedAnswer sealed_answer(std::string sealed_body) {
    return api::LinkSealedAnswer{.response = api::api_server::sealed_reply(std::move(sealed_body))};
}

boost::asio::ip::address asio_address(const api::http::IpAddress& address) {
    // An IPv4 address sits in the first four bytes of the array; without this branch it would be
    // read as a sixteen-byte IPv6 address.
    if (address.is_v4()) {
        return boost::asio::ip::address_v4(
            boost::asio::ip::address_v4::bytes_type{address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
    }
    return boost::asio::ip::address_v6(address.bytes);
}

// Pairing failures go through the general table of link errors: an invalid code, for instance,
// becomes a bad request with its own text.
api::ApiHostError pairing_error(link::LinkError error) {
    return service::host_error_of(link::LinkServiceError(std::move(error)));
}

// The daemon behind the engine's step for a received download: the directory the task may ask
// for, and once more without it when the daemon refused it. The daemon's own failure is kept for
// the route's answer.
class EngineTaskSink final : public link::LinkTaskSink {
public:
    // Keeps a reference, so the given sink must outlive this object.
    explicit EngineTaskSink(PeerTaskSink& sink) : sink_(sink) {}

    net::awaitable<Result<std::string, link::LinkError>> create_task(link::LinkTaskRequest task) override {
        // A directory that fails the checks is dropped and the task still goes ahead. The empty
        // string sent in its place leaves the choice to the daemon's default directory.
        const std::optional<std::string> save_dir = task.save_dir ? normalize_save_dir(*task.save_dir) : std::nullopt;
        const std::string file_name = task.file_name.value_or("");
        auto created = co_await sink_.create_task(task_request_value(task.url, file_name, save_dir.value_or("")));
        // One retry at most, and only if a directory was really sent. Without the save_dir test
        // the daemon would get the same request twice.
        if (!created.ok() && save_dir && retry_without_directory(created.error())) {
            kLog.warn("link task rejected with the requested directory; retrying with the default directory",
                                {{"error", created.error().display()}});
            created = co_await sink_.create_task(task_request_value(task.url, file_name, ""));
        }
        if (!created.ok()) co_return failed(std::move(created).error());
        co_return std::move(created).value();
    }

    // Set only when creating the task failed. It holds the daemon's error with its kind, which the
    // link error given to the engine cannot carry.
    std::optional<api::ApiHostError> failure;

private:
    Result<std::string, link::LinkError> failed(api::ApiHostError error) {
        // The text is taken before the error is moved into `failure`; the engine then sees an io
        // error with that same text.
        std::string text = error.display();
        failure = std::move(error);
        return Err(link::link_error(link::LinkErrc::io, std::move(text)));
    }

    PeerTaskSink& sink_;
};

}  // namespace

// Gets the new task's id out of the daemon's reply. A taskId that is the string "7f" gives 7f; a
// taskId that is the number 7, a missing one, or a reply that is not an object gives an internal
// error. An RPC error from the daemon is converted and not read any further.
Result<std::string, api::ApiHostError> created_task_id(const Result<json::value, protocol::RpcErrorObject>& reply) {
    if (!reply.ok()) return Err(api::ApiHostError::from_daemon(reply.error()));
    const json::value& value = reply.value();
    // The object test comes first because as_object throws on a value of another type.
    const json::value* id = value.is_object() ? value.as_object().if_contains("taskId") : nullptr;
    if (id == nullptr || !id->is_string()) return Err(api::ApiHostError::internal("daemon returned no taskId"));
    return std::string(id->as_string());
}

net::awaitable<Result<std::string, api::ApiHostError>> DaemonTaskSink::create_task(protocol::CreateTaskRequest request) {
    // Held as a named local so that it stays alive in the coroutine frame until the daemon has
    // replied.
    const protocol::TaskCreationCall call{.request = std::move(request)};
    auto reply = co_await daemon_client::create_task(*daemon_, call);
    co_return created_task_id(reply);
}

// Decides whether a directory named by the sending device may be passed to the daemon; none means
// it is ignored. It works on the text alone and does not look at the disk. " /srv/in " gives
// "/srv/in", "srv/in" gives none because it is not absolute, and "/srv/a..b" passes because only a
// whole component of two dots is refused.
std::optional<std::string> normalize_save_dir(std::string_view received) {
    const std::string_view dir = text::trim_white_space(received);
    if (dir.empty() || dir.front() != '/') return std::nullopt;
    // A NUL inside the path would cut it short for C functions that take it, so the path checked
    // here and the one opened could differ.
    if (dir.find('\0') != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    // Walks the components, with the backslash counting as a separator too. For "/a/.." the starts
    // are 0, 1 and 3, and the last piece is the refused "..". Without a further separator `end` is
    // the size, so the next start is one past it and the loop ends.
    while (start <= dir.size()) {
        const std::size_t end = std::min(dir.find_first_of("/\\", start), dir.size());
        if (dir.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    // A second separator at the start is refused, as in "//host/share"; the size test lets a plain
    // "/" through without reading past its end.
    if (dir.size() > 1 && (dir[1] == '/' || dir[1] == '\\')) return std::nullopt;
    return std::string(dir);
}

protocol::CreateTaskRequest task_request_value(const std::string& url, const std::string& file_name,
                                               const std::string& save_dir) {
    return protocol::CreateTaskRequest::plain(url, file_name, save_dir);
}

// Decides by the kind alone and does not read the text, so a reworded daemon message changes
// nothing here.
bool retry_without_directory(const api::ApiHostError& error) noexcept {
    return error.kind() == api::ApiHostError::Kind::BadRequest;
}

// The fields are tried in a fixed order: the reason, the bad request text, then the link error.
// With a clock skew reason and a link error both set, the answer is ClockSkew. A rejection with
// none of them is answered as unauthorized.
api::ApiHostError host_error_of(const sealed::SealedRejection& rejection) {
    const auto refusal = [](std::string_view reason) {
        if (reason == sealed::kReasonNotPaired) return api::ApiHostError::link_unauthorized(api::LinkRejectReason::NotPaired);
        if (reason == sealed::kReasonClockSkew) return api::ApiHostError::link_unauthorized(api::LinkRejectReason::ClockSkew);
        // A reason not listed above is answered as plain Unauthorized, so a new one needs its own
        // line to reach the peer.
        return api::ApiHostError::link_unauthorized(api::LinkRejectReason::Unauthorized);
    };
    if (rejection.reason) return refusal(*rejection.reason);
    if (rejection.bad_request) return api::ApiHostError::bad_request(*rejection.bad_request);
    if (rejection.error) {
        // These three kinds are caught before the general table because it would answer them
        // without a LinkRejectReason, and the peer could not tell a clock skew from a missing
        // pairing.
        switch (rejection.error->kind()) {
            case link::LinkErrc::authentication_failed: return refusal(sealed::kReasonUnauthorized);
            case link::LinkErrc::clock_skew: return refusal(sealed::kReasonClockSkew);
            case link::LinkErrc::not_paired: return refusal(sealed::kReasonNotPaired);
            default: return service::host_error_of(link::LinkServiceError(*rejection.error));
        }
    }
    return refusal(sealed::kReasonUnauthorized);
}

api::HostResult<api::LinkPairAnswer> PeerRoutes::pair_hello(api::LinkPairHelloRequest request, api::http::IpAddress client) {
    // Taken once per request, so the whole call works with one engine even if the source changes
    // during a wait.
    auto manager = engine_ ? engine_() : nullptr;
    if (!manager) co_return Err(api::ApiHostError::internal(std::string(kLinkNotSupported)));
    link::pairing::HelloRequest hello{.protocol_version = request.protocol_version,
                                        .code = std::move(request.code),
                                        .initiator_id_pub = std::move(request.initiator_id_pub),
                                        .initiator_commit = std::move(request.initiator_commit),
                                        .initiator_sig = std::move(request.initiator_sig),
                                        .name = std::move(request.name),
                                        .platform = std::move(request.platform),
                                        .app_version = std::move(request.app_version),
                                        .initiator_addrs = std::move(request.initiator_addrs),
                                        .request_control = request.request_control};
    // The address the request came from is passed separately from initiator_addrs, which the
    // initiator filled in itself.
    auto reply = co_await manager->respond_hello(std::move(hello), asio_address(client));
    if (!reply.ok()) co_return Err(pairing_error(std::move(reply).error()));
    co_return api::LinkPairAnswer{.value = reply.value().to_json()};
}

api::HostResult<api::LinkPairAnswer> PeerRoutes::pair_reveal(api::LinkPairRevealRequest request) {
    auto manager = engine_ ? engine_() : nullptr;
    if (!manager) co_return Err(api::ApiHostError::internal(std::string(kLinkNotSupported)));
    // Only session_id ties this step to the hello before it; the handler itself keeps nothing
    // between the steps.
    link::pairing::RevealRequest reveal{.session_id = std::move(request.session_id),
                                          .initiator_eph_pub = std::move(request.initiator_eph_pub),
                                          .initiator_nonce = std::move(request.initiator_nonce)};
    auto reply = co_await manager->respond_reveal(std::move(reveal));
    if (!reply.ok()) co_return Err(pairing_error(std::move(reply).error()));
    co_return api::LinkPairAnswer{.value = reply.value().to_json()};
}

api::HostResult<api::LinkPairAnswer> PeerRoutes::pair_confirm(api::LinkPairConfirmRequest request, api::http::ClientGone gone) {
    auto manager = engine_ ? engine_() : nullptr;
    if (!manager) co_return Err(api::ApiHostError::internal(std::string(kLinkNotSupported)));
    link::pairing::ConfirmRequest confirm{.session_id = std::move(request.session_id), .confirm = request.confirm};
    auto outcome = co_await manager->respond_confirm(std::move(confirm), std::move(gone));
    if (!outcome.ok()) co_return Err(pairing_error(std::move(outcome).error()));
    link::ConfirmAnswer answer = std::move(outcome).value();
    api::LinkPairAnswer reply{.value = link::pairing::confirm_reply(answer.outcome)};
    // Without a peer there is nothing to store, so the outcome is answered with no follow-up step.
    if (!answer.peer) co_return reply;
    // Sits where the outcome is known but the answer has not gone out and the peer is not stored,
    // so a test can end the process exactly there.
    confirm_stop_point();
    // The initiator stores its side when the answer reaches it; this side follows once the answer
    // went out, so a kill before that leaves neither side paired instead of only this one.
    reply.after_sent = [manager, peer = std::move(*answer.peer)]() mutable -> net::awaitable<void> {
        // Copied before `peer` is moved into the store call, because the log line below still
        // needs it.
        const std::string fingerprint = peer.fingerprint;
        auto stored = co_await manager->store_confirmed_peer(std::move(peer));
        // The answer has already gone out by now, so a failure can no longer be reported to the
        // initiator and is only logged.
        if (!stored.ok()) {
            kLog.error("the paired device could not be stored after its confirmation was answered",
                                 {{"fingerprint", fingerprint}, {"error", stored.error().display()}});
        }
    };
    co_return reply;
}

api::HostResult<api::LinkSealedAnswer> PeerRoutes::receive_task(api::LinkSealedHeaders headers, std::string body) {
    auto manager = engine_ ? engine_() : nullptr;
    if (!manager) co_return Err(api::ApiHostError::internal(std::string(kLinkNotSupported)));
    // The engine opens the request, checks the payload and answers the new task's id sealed.
    EngineTaskSink sink(*sink_);
    // `sink` lives in this coroutine's frame, so the engine may use it only until this await ends.
    auto answered = co_await manager->receive_task(sealed_headers_of(headers), std::move(body), sink);
    if (!answered.ok()) {
        // The daemon's own error goes first. If the daemon called the request bad, the client gets
        // a bad request, while the engine's rejection could show it only as an io error, which the
        // general table makes internal.
        if (sink.failure) co_return Err(std::move(*sink.failure));
        co_return Err(host_error_of(answered.error()));
    }
    co_return sealed_answer(std::move(answered).value());
}

api::HostResult<api::LinkSealedAnswer> PeerRoutes::answer_peer_info(api::LinkSealedHeaders headers, std::string body) {
    auto manager = engine_ ? engine_() : nullptr;
    if (!manager) co_return Err(api::ApiHostError::internal(std::string(kLinkNotSupported)));
    // The engine opens the request before anything of the roster is read; this side's hello is
    // made from the requester's record as it was: the addresses offered back lead towards where
    // the requester was last reached directly.
    auto meta = meta_;
    // The engine and `meta` are captured by value and not through `this`, so the callback does not
    // depend on this object when the engine runs it.
    auto own = [manager, meta](const link::LinkedPeer& before) -> net::awaitable<link::LinkHello> {
        std::optional<link::transport::PeerAddress> hint;
        for (const auto& candidate : before.candidates) {
            // Only the first direct candidate is tried: if its address does not parse, the hint
            // stays empty and later direct ones are not read.
            if (candidate.kind != protocol::LinkRouteKind::direct) continue;
            if (auto parsed = link::transport::parse_address(candidate.address); parsed.ok()) hint = std::move(parsed).value();
            break;
        }
        const link::LinkProfile profile = manager->local_profile();
        // Awaited by name before the record is built: g++ 12 destroys temporaries of a braced record
        // that holds a co_await twice.
        auto offering = manager->local_lan_addresses(std::move(hint));
        auto offered = co_await std::move(offering);
        // Without a `meta_` function an empty hello stands in. Only default_save_dir is used from
        // it; the names and addresses come from the engine.
        link::LinkHello extra = meta ? meta() : link::LinkHello{};
        co_return link::LinkHello{.addrs = std::move(offered),
                                    .name = profile.name,
                                    .platform = profile.platform,
                                    .app_version = profile.app_version,
                                    .cloud_device_id = profile.cloud_device_id,
                                    .default_save_dir = std::move(extra.default_save_dir),
                                    .path_style = std::string("posix")};
    };
    auto answered = co_await manager->respond_info(sealed_headers_of(headers), std::move(body), std::move(own));
    if (!answered.ok()) co_return Err(host_error_of(answered.error()));
    // Linked devices are published only when the engine reports a change, and before the answer is
    // returned. state_ is held weakly, so if the service state has gone the publishing is skipped
    // and the peer still gets its answer.
    if (answered.value().changed) {
        if (auto state = state_.lock()) co_await state->publish_linked_devices();
    }
    co_return sealed_answer(std::move(answered.value().sealed));
}

api::HostResult<api::LinkSealedAnswer> PeerRoutes::receive_unpair(api::LinkSealedHeaders headers, std::string body) {
    auto manager = engine_ ? engine_() : nullptr;
    if (!manager) co_return Err(api::ApiHostError::internal(std::string(kLinkNotSupported)));
    // The engine revokes the record once, reports the revocation and refreshes presence.
    auto answered = co_await manager->handle_peer_unpair(sealed_headers_of(headers), std::move(body));
    // Nothing is published here, unlike in answer_peer_info, because the engine reports the
    // revocation itself.
    if (!answered.ok()) co_return Err(host_error_of(answered.error()));
    co_return sealed_answer(std::move(answered).value());
}

}  // namespace quorvale::agent::device_link::service
