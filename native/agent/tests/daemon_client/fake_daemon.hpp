// fake_daemon.hpp: an in-process daemon at the transport seam, a recording supervisor, and a
// harness that runs a DaemonClient against them on a manual clock.
// The fake daemon answers the handshake by the real rules (proofs included) and holds every
// other call until the test answers it, unless a handler answers it at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "async/clock.hpp"
#include "async/notify.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "daemon_client/client.hpp"
#include "daemon_client/client_engine.hpp"
#include "daemon_client/link_socket.hpp"
#include "protocol/digest.hpp"
#include "protocol/hello.hpp"
#include "protocol/rpc.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/table_page.hpp"

namespace quorvale::agent::daemon_client::fakes {

using namespace std::chrono_literals;
namespace json = boost::json;

// Waits in real time until `ready` holds: the client runs on the runtime's workers.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = 5000ms) {
    // The limit runs on the steady clock, so a test that moves the manual clock neither shortens
    // nor lengthens this wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last check catches a condition that came true during the final sleep. With a zero limit
    // the loop is skipped and this is the single check.
    return ready();
}

// Malformed text makes json::parse throw, so a typo in a test's JSON shows up as an exception
// rather than as a null value.
inline json::value parse(std::string_view text) { return json::parse(text); }

// The two ends of one fake link: what the client will read, and what it wrote.
struct LinkPipe {
    // Guards the queue, the callbacks, the written frames and the flags, which client workers and
    // the test thread both touch. Code holding it must not call on_ready, the auto reply or the
    // daemon, since each of them may lock it again.
    std::mutex mutex;
    std::deque<LinkMessage> incoming;
    std::function<void()> on_ready;
    LinkSocket::AutoReply auto_reply;
    std::size_t auto_replies = 0;  // texts the link wrote by itself
    async::Notify readable;
    std::vector<std::string> written;
    bool closed = false;
    // Makes writes fail while incoming messages can still be read, which is how a half-broken link
    // looks to the client.
    bool write_fails = false;

    void push(LinkMessage message) {
        // The callback is copied under the lock and run after it is released: it may call try_read
        // on this same thread, and locking the mutex twice would deadlock.
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(message));
            callback = on_ready;
        }
        // The message is queued before the signal, so a reader woken here finds it on its next
        // try_read.
        readable.notify_one();
        if (callback) callback();
    }
    void push_text(std::string text) { push(LinkMessage::text_frame(std::move(text))); }
    std::vector<std::string> frames() {
        std::lock_guard lock(mutex);
        return written;
    }
    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }
};

// The script the fake daemon follows. It is read without a lock on whichever thread writes to the
// link, so set it before the client starts or while no request can be in flight.
struct Behaviour {
    // Keys both proofs of the handshake. ClientHarness::start gives the client this same token, so
    // a test that wants another one sets it before calling start.
    std::string token = "daemon-secret";
    // With any value but ok no pipe is made, so opens() goes up while links() stays as it was.
    enum class Open { ok, not_running, legacy, failed, hang } open = Open::ok;
    // wrong_proof signs the daemon's proof with another key; the two last values are error answers
    // to the challenge call itself.
    enum class Challenge { normal, wrong_proof, method_not_found, invalid_method } challenge = Challenge::normal;
    std::optional<protocol::RpcErrorObject> hello_error;
    protocol::PeerRole hello_role = protocol::PeerRole::daemon;
    std::uint32_t protocol_version = protocol::kProtocolVersion;
    // When false, the hello is recorded but neither answered nor held, so the client is left
    // waiting for it.
    bool answer_hello = true;
    std::optional<protocol::RpcErrorObject> shutdown_error;
    std::optional<protocol::RpcErrorObject> snapshot_error;
    bool prove_unknown = false;
    std::string epoch = "epoch-1";
    std::uint64_t sequence = 5;
    std::vector<protocol::TaskDto> tasks;
    std::vector<protocol::QueueOrderEntryDto> queue;
    // True puts just the count in the snapshot, and the rows have to be fetched through
    // system.taskPage; false puts the rows in the snapshot itself.
    bool announce_task_total = true;
    // False leaves the queue total unset. Unlike the tasks, the queue rows are not put in the
    // snapshot instead.
    bool announce_queue_total = true;
    std::size_t page_size = 2;
    // A page asked for with a cursor names that same cursor as the next one, so a client that
    // simply follows cursors would make no progress.
    bool stall_cursor = false;
    // Cursors carry a quote, which the page's text writes escaped.
    bool quoted_cursors = false;
    // Once a page is answered, the link can no longer write.
    bool writes_fail_after_a_page = false;
    // Page requests after the first link's handshake are held for the test to answer.
    bool hold_reload_pages = false;
    // Notifications sent just before the snapshot answer, on every link.
    std::vector<std::string> events_before_snapshot;
    // Notifications sent just after each page of the first load, in turn (the n-th after the n-th).
    std::vector<std::string> events_after_pages;
};

inline protocol::TaskDto task(std::string id, std::int32_t status = protocol::task_status::kPaused) {
    protocol::TaskDto dto;
    dto.task_id = std::move(id);
    // Built from dto.task_id because id has already been moved from.
    dto.url = "https://example.invalid/" + dto.task_id;
    dto.status = status;
    return dto;
}

inline std::string success_text(std::int64_t id, json::value result) {
    std::string out;
    protocol::RpcSuccessResponse{.jsonrpc = "2.0", .id = id, .result = std::move(result)}.write_json(out);
    return out;
}

inline std::string failure_text(std::optional<protocol::RequestId> id, protocol::RpcErrorObject error) {
    std::string out;
    protocol::RpcFailureResponse{.jsonrpc = "2.0", .id = std::move(id), .error = std::move(error)}.write_json(out);
    return out;
}

// The outer code is the same for every domain error; the code inside data tells them apart. The
// invalid_method challenge, for instance, is invalid_argument with the field "method".
inline protocol::RpcErrorObject domain_error(protocol::RpcErrorCode code, bool retryable = false,
                                             std::optional<std::string> field = std::nullopt) {
    return protocol::RpcErrorObject{.code = protocol::kDomainErrorCode,
                                    .message = "refused",
                                    .data = protocol::RpcErrorData{.code = code, .retryable = retryable, .field = field}};
}

inline protocol::RpcErrorObject method_not_found() {
    return protocol::RpcErrorObject{.code = protocol::kMethodNotFoundCode, .message = "Method not found", .data = {}};
}

// A "service.event" notification of a daemon event given as JSON text ({"type":...,"data":...}).
inline std::string event_text(std::string_view epoch, std::uint64_t sequence, std::string_view daemon_event,
                              std::optional<std::uint64_t> previous = std::nullopt) {
    // The parts are joined without escaping, so the epoch must need none and the event must
    // already be JSON text. This also lets a test send an event that the typed writers would not
    // produce.
    std::string params = "{\"epoch\":\"" + std::string(epoch) + "\",\"sequence\":" + std::to_string(sequence);
    // Without a previous sequence the member is left out altogether, not written as null.
    if (previous) params += ",\"previous\":" + std::to_string(*previous);
    params += ",\"event\":{\"service\":\"daemon\",\"event\":" + std::string(daemon_event) + "}}";
    return "{\"jsonrpc\":\"2.0\",\"method\":\"service.event\",\"params\":" + params + "}";
}

// A small daemon event that passes through unchanged.
inline std::string task_deleted(std::string_view id) {
    return "{\"type\":\"taskDeleted\",\"data\":{\"taskId\":\"" + std::string(id) + "\"}}";
}

// Must be owned by a shared_ptr, because open calls shared_from_this to give each link a share.
// Calls are handled synchronously: a link's write runs handle, which queues the answer on the same
// pipe before the write returns.
class FakeDaemon : public LinkConnector, public std::enable_shared_from_this<FakeDaemon> {
public:
    // The link is an index into pipes_, kept with the id so that answer can reply on the
    // connection the call came from, even after a reconnect.
    struct Request {
        std::size_t link = 0;
        std::int64_t id = 0;
        std::string method;
        std::optional<json::value> params;
    };
    // Answers a call at once: a result value, an error object, or nothing to hold it.
    using Handler = std::function<std::optional<Result<json::value, protocol::RpcErrorObject>>(const Request&)>;

    Behaviour behaviour;

    // Replaces any earlier handler. It is asked just for calls that handle does not settle itself,
    // so a hello or a snapshot request does not reach it.
    void set_handler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // The next call of `method` is answered with `result_text` as written (a repeated member, say),
    // before any handler is asked.
    void push_raw_result(const std::string& method, std::string result_text) {
        // Texts queue up per method and each call uses up one, oldest first. One queued for a
        // method that handle answers itself, such as system.snapshot, stays unused.
        std::lock_guard lock(mutex_);
        raw_results_[method].push_back(std::move(result_text));
    }

    // LinkConnector
    net::awaitable<Result<std::unique_ptr<LinkSocket>, OpenError>> open(std::string url) override;
    // The host and port are ignored. The outcome is refused until set_probe_refused(false), and
    // each probe is counted either way.
    net::awaitable<ProbeOutcome> probe_tcp(std::string, std::uint16_t) override {
        ++probes_;
        co_return probe_refused_.load() ? ProbeOutcome::refused : ProbeOutcome::other;
    }

    void handle(const std::shared_ptr<LinkPipe>& pipe, std::size_t link, const std::string& text);

    // Counts every attempt, including those that end in an error or hang.
    std::size_t opens() const { return opens_.load(); }
    std::size_t links() {
        std::lock_guard lock(mutex_);
        return pipes_.size();
    }
    std::shared_ptr<LinkPipe> pipe(std::size_t index) {
        std::lock_guard lock(mutex_);
        return index < pipes_.size() ? pipes_[index] : nullptr;
    }
    // The newest link, which the client may already have closed; null before the first successful
    // open.
    std::shared_ptr<LinkPipe> current() {
        std::lock_guard lock(mutex_);
        return pipes_.empty() ? nullptr : pipes_.back();
    }
    // The calls held for the test to answer (other than handshake methods), in arrival order.
    std::vector<Request> held() {
        // Answering a call does not remove it from this list, so the position of a held call stays
        // the same for the whole test.
        std::lock_guard lock(mutex_);
        return held_;
    }
    void answer(const Request& request, Result<json::value, protocol::RpcErrorObject> reply) {
        // The this-> is needed: the local variable's name already hides the method inside its own
        // initializer.
        auto pipe = this->pipe(request.link);
        pipe->push_text(reply.ok() ? success_text(request.id, reply.value())
                                   : failure_text(protocol::RequestId(request.id), reply.error()));
    }
    // Includes the handshake calls. Each is recorded before it is answered, so a test that sees
    // the effect of an answer also finds its request here.
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void set_probe_refused(bool refused) { probe_refused_ = refused; }
    std::size_t probes() const { return probes_.load(); }

    // The snapshot "system.snapshot" answers.
    json::value snapshot_value() const {
        // With three tasks and the total announced, task_total is 3 and the task list stays empty;
        // otherwise the three rows are sent and task_total stays unset.
        protocol::DaemonSnapshot snapshot;
        if (behaviour.announce_task_total) {
            snapshot.task_total = behaviour.tasks.size();
        } else {
            snapshot.tasks = behaviour.tasks;
        }
        if (behaviour.announce_queue_total) snapshot.queue_total = behaviour.queue.size();
        protocol::Snapshot whole{.epoch = behaviour.epoch, .sequence = behaviour.sequence,
                                 .body = protocol::SnapshotBody{protocol::Box<protocol::DaemonSnapshot>(snapshot)}};
        return whole.to_value();
    }

private:
    Result<json::value, protocol::RpcErrorObject> page(const protocol::TablePageParams& params) const;

    // Released before anything is pushed to a pipe or a handler is run: a push can wake the client
    // on this thread, and its next write comes back through handle to this mutex.
    mutable std::mutex mutex_;
    // Links are appended and not removed, so an index stays valid after its link closes.
    std::vector<std::shared_ptr<LinkPipe>> pipes_;
    std::vector<Request> held_;
    std::vector<Request> requests_;
    Handler handler_;
    std::map<std::string, std::deque<std::string>> raw_results_;
    std::map<std::size_t, std::pair<std::string, std::string>> nonces_;  // by link
    std::atomic<std::size_t> opens_{0};
    std::atomic<std::size_t> probes_{0};
    std::atomic<bool> probe_refused_{true};
    std::atomic<std::size_t> pages_answered_{0};  // of the first load (id 5), on any link
};

// The client's end of a LinkPipe. The pipe is shared with the daemon, so a test can inspect the
// frames and the closed flag after the client has dropped the link.
class FakeLink final : public LinkSocket {
public:
    FakeLink(std::shared_ptr<FakeDaemon> daemon, std::shared_ptr<LinkPipe> pipe, std::size_t index)
        : daemon_(std::move(daemon)), pipe_(std::move(pipe)), index_(index) {}

    net::awaitable<LinkMessage> read() override {
        for (;;) {
            // Tried again after each wake, since a direct try_read may have taken the message in
            // between.
            if (auto message = try_read()) co_return std::move(*message);
            co_await pipe_->readable.notified();
        }
    }
    std::optional<LinkMessage> try_read() override {
        std::optional<LinkMessage> message;
        LinkSocket::AutoReply reply;
        {
            std::lock_guard lock(pipe_->mutex);
            if (pipe_->incoming.empty()) return std::nullopt;
            message = std::move(pipe_->incoming.front());
            // The end of a link stays: every later read sees it again.
            if (message->kind == LinkMessage::Kind::end || message->kind == LinkMessage::Kind::error ||
                message->kind == LinkMessage::Kind::close) {
                return message;
            }
            pipe_->incoming.pop_front();
            // The reply function is copied here and run after the lock is released, because write
            // locks the same mutex.
            if (message->kind == LinkMessage::Kind::text) reply = pipe_->auto_reply;
        }
        // As the socket does: the reply is written before the text it answers is handed out.
        if (reply) {
            // An empty result means the text needs no reply, and the message is handed out
            // unmarked.
            if (auto text = reply(message->text)) {
                {
                    std::lock_guard lock(pipe_->mutex);
                    // Counted before the write is tried, so a reply that fails to go out is
                    // counted too.
                    ++pipe_->auto_replies;
                }
                message->replied = true;
                // write runs the daemon's handling to its end, so the answer to this reply is
                // normally queued before the caller sees the message. A failed write does not lose
                // the message: it is still returned, with replied set and the error beside it.
                if (!write(std::move(*text))) message->reply_error = "Broken pipe";
            }
        }
        return message;
    }
    void set_auto_reply(AutoReply reply) override {
        std::lock_guard lock(pipe_->mutex);
        pipe_->auto_reply = std::move(reply);
    }
    void set_on_ready(std::function<void()> on_ready) override {
        // Messages queued before the callback was set raised no call, so one is made now; without
        // it a reader that waits for the callback could miss them. It runs outside the lock
        // because it may call try_read.
        bool pending = false;
        {
            std::lock_guard lock(pipe_->mutex);
            pipe_->on_ready = std::move(on_ready);
            pending = !pipe_->incoming.empty();
        }
        if (pending) pipe_->on_ready();
    }
    net::awaitable<Result<void, std::string>> write_text(std::string text) override {
        if (!write(std::move(text))) co_return Err(std::string("Broken pipe"));
        co_return Result<void, std::string>{};
    }
    net::awaitable<void> close() override {
        // Sets the flag and nothing more: queued messages stay readable, no end message is added,
        // and later writes fail.
        std::lock_guard lock(pipe_->mutex);
        pipe_->closed = true;
        co_return;
    }

private:
    // A refused text is neither recorded nor handled, so frames() lists just what the daemon
    // received. The lock ends before handle runs, because handle pushes its answers to this same
    // pipe.
    bool write(std::string text) {
        {
            std::lock_guard lock(pipe_->mutex);
            if (pipe_->write_fails || pipe_->closed) return false;
            pipe_->written.push_back(text);
        }
        daemon_->handle(pipe_, index_, text);
        return true;
    }

    std::shared_ptr<FakeDaemon> daemon_;
    std::shared_ptr<LinkPipe> pipe_;
    std::size_t index_;
};

inline net::awaitable<Result<std::unique_ptr<LinkSocket>, OpenError>> FakeDaemon::open(std::string) {
    ++opens_;
    switch (behaviour.open) {
        case Behaviour::Open::not_running: co_return Err(OpenError{OpenError::Kind::not_running, {}});
        case Behaviour::Open::legacy: co_return Err(OpenError{OpenError::Kind::legacy, {}});
        case Behaviour::Open::failed: co_return Err(OpenError{OpenError::Kind::failed, "connection reset by peer"});
        case Behaviour::Open::hang: {
            // Nothing else can reach this local Notify, so the open stays suspended until the
            // client gives up on it.
            async::Notify never;
            co_await never.notified();
            co_return Err(OpenError{OpenError::Kind::failed, "unreachable"});
        }
        case Behaviour::Open::ok: break;
    }
    auto pipe = std::make_shared<LinkPipe>();
    std::size_t index = 0;
    {
        // The index is read and the pipe appended under one lock, so two opens at once cannot get
        // the same number.
        std::lock_guard lock(mutex_);
        index = pipes_.size();
        pipes_.push_back(pipe);
    }
    co_return std::unique_ptr<LinkSocket>(std::make_unique<FakeLink>(shared_from_this(), pipe, index));
}

// Serves one page. With five tasks and a page size of 2, no cursor gives rows 0 and 1 and "t:2",
// then "t:2" gives rows 2 and 3 and "t:4", and "t:4" gives row 4 with no cursor.
inline Result<json::value, protocol::RpcErrorObject> FakeDaemon::page(const protocol::TablePageParams& params) const {
    const bool tasks = params.section == protocol::TableSection::tasks;
    const std::size_t total = tasks ? behaviour.tasks.size() : behaviour.queue.size();
    // The row number is read after the colon, so the quoted form of a cursor parses the same way.
    // A cursor with no number there makes stoul throw.
    const std::size_t start = params.cursor ? std::stoul(params.cursor->substr(params.cursor->find(':') + 1)) : 0;
    // Capped at the total, so a start beyond the last row gives an empty page.
    const std::size_t end = std::min(total, start + behaviour.page_size);
    protocol::TablePage page{.epoch = behaviour.epoch, .sequence = behaviour.sequence, .section = params.section,
                             .total = total};
    for (std::size_t i = start; i < end; ++i) {
        if (tasks) {
            page.tasks.push_back(behaviour.tasks[i]);
        } else {
            page.queue.push_back(behaviour.queue[i]);
        }
    }
    if (end < total) {
        page.next_cursor = std::string(tasks ? "t" : "q") + (behaviour.quoted_cursors ? "\":" : ":") + std::to_string(end);
    }
    // Applied last, so it also overrides the missing cursor of a final page. The first page has no
    // cursor in its request and keeps its normal one.
    if (behaviour.stall_cursor && params.cursor) page.next_cursor = params.cursor;
    return page.to_value();
}

// Answers one client frame. The handshake, snapshot, page and shutdown methods are settled first;
// other calls go to a raw result, then the handler, and are held if neither answers.
inline void FakeDaemon::handle(const std::shared_ptr<LinkPipe>& pipe, std::size_t link, const std::string& text) {
    auto request = protocol::RpcRequest::from_json(text);
    if (!request.ok()) {
        ADD_FAILURE() << "the client wrote a frame that is no request: " << text;
        return;
    }
    // Request ids must be integers; any other kind makes std::get throw.
    const auto id = std::get<std::int64_t>(request->id.value);
    Request record{link, id, request->method, request->params};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(record);
    }
    const auto& method = request->method;
    using protocol::daemon_auth::ProofPurpose;
    using protocol::daemon_auth::proof_digest;

    if (method == "system.auth.challenge") {
        if (behaviour.challenge == Behaviour::Challenge::method_not_found) {
            pipe->push_text(failure_text(protocol::RequestId(id), method_not_found()));
            return;
        }
        if (behaviour.challenge == Behaviour::Challenge::invalid_method) {
            pipe->push_text(failure_text(protocol::RequestId(id),
                                         domain_error(protocol::RpcErrorCode::invalid_argument, false, "method")));
            return;
        }
        const std::string client_nonce(request->params->at("clientNonce").as_string());
        const std::string server_nonce = "0123456789abcdef0123456789abcdef";
        {
            std::lock_guard lock(mutex_);
            // Kept by link, so the proof on one connection is checked against its own nonces and
            // not those of another.
            nonces_[link] = {client_nonce, server_nonce};
        }
        // The wrong key is used for the daemon's proof alone; the prove step below still checks
        // the client with the real token.
        const std::string key = behaviour.challenge == Behaviour::Challenge::wrong_proof ? "another-token" : behaviour.token;
        json::object result;
        result.emplace("serverNonce", server_nonce);
        result.emplace("serverProof", *proof_digest(ProofPurpose::daemon_proof, key, client_nonce, server_nonce));
        pipe->push_text(success_text(id, std::move(result)));
        return;
    }
    if (method == "system.auth.prove") {
        if (behaviour.prove_unknown) {
            pipe->push_text(failure_text(protocol::RequestId(id), method_not_found()));
            return;
        }
        std::pair<std::string, std::string> nonces;
        {
            std::lock_guard lock(mutex_);
            nonces = nonces_[link];
        }
        const auto expected = proof_digest(ProofPurpose::agent_proof, behaviour.token, nonces.first, nonces.second);
        // A client that used another token or another link's nonces fails here and gets
        // unauthorized.
        if (std::string(request->params->at("clientProof").as_string()) != *expected) {
            pipe->push_text(failure_text(protocol::RequestId(id), domain_error(protocol::RpcErrorCode::unauthorized)));
            return;
        }
        pipe->push_text(success_text(id, json::object()));
        return;
    }
    if (method == "system.hello") {
        if (!behaviour.answer_hello) return;
        if (behaviour.hello_error) {
            pipe->push_text(failure_text(protocol::RequestId(id), *behaviour.hello_error));
            return;
        }
        protocol::ServiceHello hello{.role = behaviour.hello_role, .service_name = "vezazazoz",
                                     .service_version = "0.6.3", .protocol_version = behaviour.protocol_version,
                                     .instance_id = "instance", .capabilities = {}};
        pipe->push_text(success_text(id, hello.to_value()));
        return;
    }
    if (method == "system.snapshot") {
        // These share the pipe with the answer, so the client reads them first. They are sent even
        // when the snapshot itself is refused.
        for (const auto& event : behaviour.events_before_snapshot) pipe->push_text(event);
        if (behaviour.snapshot_error) {
            pipe->push_text(failure_text(protocol::RequestId(id), *behaviour.snapshot_error));
            return;
        }
        pipe->push_text(success_text(id, snapshot_value()));
        return;
    }
    // A held reload page skips this branch and falls through to the raw results, the handler and
    // then held_. The test is on the id, so a change in how the client numbers its calls would
    // break it.
    if (method == "system.taskPage" && !(behaviour.hold_reload_pages && id != 5)) {
        auto params = protocol::TablePageParams::from_value(*request->params);
        auto reply = page(params.value());
        pipe->push_text(success_text(id, reply.value()));
        if (id == 5) {
            // The value before the increment picks the event: the first page takes entry 0, the
            // second entry 1, and pages past the end of the list get none. The count spans links,
            // so a reconnect does not replay the events.
            const std::size_t answered = pages_answered_++;
            if (answered < behaviour.events_after_pages.size()) pipe->push_text(behaviour.events_after_pages[answered]);
        }
        // Set after the page and its event are queued: the client can still read both, and its
        // next write is the one that fails.
        if (behaviour.writes_fail_after_a_page) {
            std::lock_guard lock(pipe->mutex);
            pipe->write_fails = true;
        }
        return;
    }
    if (method == "system.shutdown") {
        if (behaviour.shutdown_error) {
            pipe->push_text(failure_text(protocol::RequestId(id), *behaviour.shutdown_error));
        } else {
            // Success is a null result. The link stays open, so a test that wants it to end pushes
            // the end itself.
            pipe->push_text(success_text(id, nullptr));
        }
        return;
    }
    Handler handler;
    std::optional<std::string> raw;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs without the lock; a handler may then call held(), requests() or
        // answer(), which take it.
        handler = handler_;
        if (auto found = raw_results_.find(method); found != raw_results_.end() && !found->second.empty()) {
            raw = std::move(found->second.front());
            found->second.pop_front();
        }
    }
    if (raw) {
        // Spliced in unparsed, so a repeated member reaches the client as written; going through
        // json::value would collapse it.
        pipe->push_text(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + *raw + "}");
        return;
    }
    if (handler) {
        if (auto reply = handler(record)) {
            pipe->push_text(reply->ok() ? success_text(id, reply->value())
                                        : failure_text(protocol::RequestId(id), reply->error()));
            return;
        }
    }
    // Nothing is sent, so the client's call stays pending until the test passes this record to
    // answer.
    std::lock_guard lock(mutex_);
    held_.push_back(record);
}

// Stands in for process control. The switches are atomic because the test sets them while the
// client reads them on a worker.
class FakeSupervisor final : public SupervisorPort {
public:
    std::atomic<bool> running{false};
    std::atomic<std::uint32_t> quick{0};
    std::atomic<bool> no_launch_switch{false};
    // How many launches answer true before the answers turn false.
    std::atomic<int> launches_answering_true{0};
    std::atomic<int> spawns{0};

    // Answers of system tools by program name; a missing entry fails like a missing program.
    void set_output(std::string program, Result<std::string, Error> output) {
        std::lock_guard lock(mutex_);
        outputs_.insert_or_assign(std::move(program), std::move(output));
    }
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }

    net::awaitable<bool> daemon_running() override { co_return running.load(); }
    std::uint32_t quick_exits() const override { return quick.load(); }
    void reset_quick_exits() override { quick = 0; }
    bool no_launch() const override { return no_launch_switch.load(); }
    net::awaitable<bool> spawn_daemon(std::optional<std::uint64_t>&, std::uint64_t& launch_count) override {
        // Counted before the check, so refused launches count as well. With
        // launches_answering_true at 2, the first two calls return true and raise launch_count,
        // and the third returns false. The running flag is left for the test to set.
        ++spawns;
        if (launches_answering_true.load() <= 0) co_return false;
        --launches_answering_true;
        ++launch_count;
        co_return true;
    }
    net::awaitable<Result<std::string, Error>> run_command_output(std::string_view program,
                                                                  std::vector<std::string> args) override {
        co_return record(program, args);
    }
    net::awaitable<Result<bool, Error>> run_command_status(std::string_view program,
                                                           std::vector<std::string> args) override {
        auto output = record(program, args);
        // Success means that an output was set for the program; its text is dropped and the status
        // is true.
        if (!output.ok()) co_return Err(std::move(output).error());
        co_return true;
    }

private:
    Result<std::string, Error> record(std::string_view program, const std::vector<std::string>& args) {
        std::lock_guard lock(mutex_);
        std::string line(program);
        for (const auto& arg : args) line += " " + arg;
        // Logged before the lookup, so a missing program shows up in commands() too. Answers go by
        // program name alone, whatever the arguments.
        commands_.push_back(line);
        auto found = outputs_.find(std::string(program));
        if (found == outputs_.end()) return Err(Error::message(std::string(program) + ": not found"));
        return found->second;
    }

    std::mutex mutex_;
    std::map<std::string, Result<std::string, Error>> outputs_;
    std::vector<std::string> commands_;
};

// A DaemonClient on a runtime of its own, a manual clock, the fake daemon and supervisor.
class ClientHarness {
public:
    ClientHarness() {
        auto created = async::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        runtime = std::move(created).value();
    }
    // The receiver and the engine go before the client they came from, and the runtime is shut
    // down last, so the client is destroyed while its executor still exists.
    ~ClientHarness() {
        events.reset();
        engine_.reset();
        client.reset();
        runtime->shutdown();
    }

    void start(std::string url = "ws://127.0.0.1:17801/rpc") {
        // The URL is passed as configured and the directories do not exist, so the test does not
        // depend on an endpoint or token file of the machine.
        auto paths = DaemonPaths::create(url, "/nonexistent/daemon.token", "/nonexistent");
        paths.token = TokenSource::value(daemon->behaviour.token);
        start_with(std::move(paths));
    }
    void start_with(DaemonPaths paths) {
        // The client gets a plain pointer to the clock, so the harness must outlive it. The
        // supervisor and daemon are shared, and the test keeps its own hold on them.
        auto started = DaemonClient::start(runtime->executor(),
                                           DaemonClient::Dependencies{.paths = std::move(paths),
                                                                      .supervisor = supervisor,
                                                                      .shutdown = shutdown,
                                                                      .clock = &clock,
                                                                      .connector = daemon});
        // ASSERT_TRUE leaves just this function. After a failed start the test body goes on with
        // client and events still empty.
        ASSERT_TRUE(started.ok()) << started.error().display();
        client.emplace(std::move(started).value());
        events = client->take_link_events();
    }

    // The next item of the daemon event queue, waiting a little real time for it.
    std::optional<DaemonLinkEvent> next_event(std::chrono::milliseconds limit = 5000ms) {
        std::optional<DaemonLinkEvent> item;
        eventually(
            [&] {
                auto received = events->try_recv();
                // The wait stops at the first item received, so one call takes at most one event
                // off the queue.
                if (received.ok()) item.emplace(std::move(received).value());
                return item.has_value();
            },
            limit);
        return item;
    }
    // Whether the next item comes in time and is of the kind asked, e.g. &DaemonLinkEvent::is_connected.
    bool next_is(bool (DaemonLinkEvent::*kind)() const noexcept, std::chrono::milliseconds limit = 5000ms) {
        // The item is used up even when it is of another kind. A test that needs its contents
        // calls next_event instead.
        auto item = next_event(limit);
        return item && ((*item).*kind)();
    }
    // True when the queue stays empty for a short while.
    bool no_event_for(std::chrono::milliseconds quiet = 50ms) {
        // Sleeps in real time, since the manual clock does not make the workers run. Nothing is
        // taken off the queue.
        std::this_thread::sleep_for(quiet);
        return events->size() == 0;
    }

    bool wait_connected() { return eventually([&] { return client->connected(); }); }
    // The client as the subsystems reach it, through the engine client interface; made at the first
    // ask, over whichever client the test started (a test may start its own).
    EngineClient& engine() {
        // Needs a started client, and stays bound to it: later calls return the same engine.
        if (!engine_) engine_.emplace(*client);
        return *engine_;
    }

    // Runs `body` as a task of the runtime.
    template <typename T>
    async::JoinHandle<T> spawn(net::awaitable<T> body) {
        return async::spawn(runtime->executor(), std::move(body));
    }

    // Waits until the connection task sleeps until exactly `delay` from now.
    bool sleeping_for(async::Clock::duration delay) {
        // Both times come from the manual clock, so they can be compared exactly. Call this before
        // advancing the clock, so that the sleep is already registered when time moves.
        return eventually([&] { return clock.next_deadline() == clock.now() + delay; });
    }

    // Declared first and so destroyed last, after the members that may still refer to its
    // executor.
    std::unique_ptr<async::Runtime> runtime;
    async::ManualClock clock;
    async::ShutdownToken shutdown;
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    std::shared_ptr<FakeSupervisor> supervisor = std::make_shared<FakeSupervisor>();
    std::optional<DaemonClient> client;
    std::optional<async::Receiver<DaemonLinkEvent>> events;

private:
    std::optional<DaemonClientEngine> engine_;
};

}  // namespace quorvale::agent::daemon_client::fakes
