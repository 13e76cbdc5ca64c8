// handshake.cpp: opening a daemon link: token, socket, mutual challenge-response, hello, snapshot
// and the first table load. No log lines here but the refused daemon proof; the connection task
// decides what each failure means.
#include "daemon_client/handshake.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "async/blocking.hpp"
#include "async/task.hpp"
#include "base/constant_time.hpp"
#include "base/huge_pages.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "daemon_client/call_records.hpp"
#include "daemon_client/task_tables.hpp"
#include "daemon_client/tokens_ahead.hpp"
#include "daemon_client/wire.hpp"
#include "protocol/digest.hpp"
#include "protocol/hello.hpp"
#include "protocol/rpc.hpp"
#include "lifecycle/version.hpp"

namespace quorvale::agent::daemon_client {

using protocol::RpcErrorCode;
using Kind = DaemonConnectError::Kind;

std::string DaemonConnectError::probe_text() const {
    switch (kind) {
        case Kind::Rejected: return protocol::debug_name(data.code);
        case Kind::NotRunning: return "daemon unreachable";
        case Kind::TokenUnavailable: return "daemon not ready";
        case Kind::Failed: return text;
        case Kind::ProtocolIncompatible: return "daemon unreachable";
        case Kind::LegacyPeer: return "legacy daemon";
    }
    return text;
}

namespace {

struct FileRead {
    std::string text;
    std::error_code error;
};

// The whole file read with the system's calls, so that every failure (a folder in place of the
// file included) comes back as the system's error; ENOENT is a missing file.
FileRead read_whole_file(const std::filesystem::path& path) {
    FileRead read;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        read.error = std::error_code(errno, std::generic_category());
        return read;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            read.error = std::error_code(errno, std::generic_category());
            break;
        }
        if (n == 0) break;
        read.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return read;
}

json::value single_member(std::string_view name, std::string value) {
    json::object object;
    object.emplace(name, std::move(value));
    return object;
}

json::value client_hello() {
    json::object hello;
    hello.emplace("clientName", lifecycle::kAgentName);
    hello.emplace("clientVersion", lifecycle::kAgentVersion);
    hello.emplace("minProtocolVersion", protocol::kProtocolVersion);
    hello.emplace("maxProtocolVersion", protocol::kProtocolVersion);
    hello.emplace("requestedRole", "daemon");
    hello.emplace("capabilities", json::array());
    return hello;
}

}  // namespace

net::awaitable<Result<std::string, DaemonConnectError>> load_token(TokenSource source) {
    if (const auto* value = std::get_if<std::string>(&source.source)) co_return *value;
    const auto path = std::get<std::filesystem::path>(source.source);
    // Named before the await: g++ 12 destroys a closure created in a co_await operand twice.
    auto job = [path] { return read_whole_file(path); };
    auto read = co_await async::run_blocking(std::move(job));
    if (read.error == std::errc::no_such_file_or_directory) co_return Err(DaemonConnectError::of(Kind::TokenUnavailable));
    if (read.error) {
        co_return Err(DaemonConnectError::failed("could not read " + path.string() + ": " + read.error.message()));
    }
    if (!text::is_valid_utf8(read.text)) {
        co_return Err(DaemonConnectError::failed("could not read " + path.string() +
                                                 ": stream did not contain valid UTF-8"));
    }
    const auto token = text::trim_white_space(read.text);
    if (token.empty()) co_return Err(DaemonConnectError::of(Kind::TokenUnavailable));
    co_return std::string(token);
}

net::awaitable<Result<std::unique_ptr<LinkSocket>, DaemonConnectError>> open_socket(LinkConnector& connector,
                                                                                    std::string url) {
    auto opened = co_await connector.open(std::move(url));
    if (opened.ok()) co_return std::move(opened).value();
    const auto& error = opened.error();
    switch (error.kind) {
        case OpenError::Kind::not_running: co_return Err(DaemonConnectError::of(Kind::NotRunning));
        case OpenError::Kind::legacy: co_return Err(DaemonConnectError::of(Kind::LegacyPeer));
        case OpenError::Kind::invalid_url: co_return Err(DaemonConnectError::rejected(RpcErrorCode::invalid_argument));
        case OpenError::Kind::failed: co_return Err(DaemonConnectError::failed(error.text));
    }
    co_return Err(DaemonConnectError::failed(error.text));
}

namespace {

constexpr std::int64_t kPageRequestId = 5;

std::string page_request_text(const protocol::TablePageParams& params) {
    return request_text(protocol::RequestId(kPageRequestId), protocol::kTaskPageMethod, params.to_value());
}

// Sends a table page request (with the id every page of the first load carries).
net::awaitable<Result<void, DaemonConnectError>> send_page_request(LinkSocket& socket,
                                                                   const protocol::TablePageParams& params) {
    auto sent = co_await socket.write_text(page_request_text(params));
    if (!sent.ok()) co_return Err(DaemonConnectError::failed(sent.error()));
    co_return Result<void, DaemonConnectError>{};
}

// The page requests of the first load that the link writes by itself as each answer arrives
// (LinkSocket::set_auto_reply), so that the engine makes the next page while this side still reads
// the last: from the cursor the answer's text names, the same section, and after the last page of
// tasks the first page of the queue. Only a guess from the text: the load checks every request so
// written against the page it followed. Shared by the link's reader and the load's task.
class PageChain {
public:
    struct Sent {
        protocol::TablePageParams params;
        async::Clock::time_point at;
    };

    // Follows the answer to a request of `section`; `after` is what the load asks for once that
    // section has no more pages.
    PageChain(async::Clock& clock, protocol::TableSection section, std::optional<protocol::TablePageParams> after)
        : clock_(clock), section_(section), after_(std::move(after)) {}

    // On the link's reader: the request that follows `text`, or nothing.
    std::optional<std::string> reply(std::string_view text) {
        if (!may_be_page_answer(text)) return std::nullopt;
        std::lock_guard lock(mutex_);
        if (!section_) return std::nullopt;
        std::optional<protocol::TablePageParams> next;
        if (auto cursor = guess_next_cursor(text)) {
            next = protocol::TablePageParams{.section = *section_, .cursor = std::move(cursor), .limit = std::nullopt};
        } else {
            next = std::exchange(after_, std::nullopt);
        }
        if (!next) {
            section_.reset();
            return std::nullopt;
        }
        section_ = next->section;
        auto request = page_request_text(*next);
        sent_.push_back(Sent{std::move(*next), clock_.now()});
        return request;
    }

    // The oldest request written and not yet taken.
    std::optional<Sent> take() {
        std::lock_guard lock(mutex_);
        if (sent_.empty()) return std::nullopt;
        auto sent = std::move(sent_.front());
        sent_.pop_front();
        return sent;
    }

    // Writes no more requests; one already given to the link still leaves.
    void stop() {
        std::lock_guard lock(mutex_);
        section_.reset();
    }

private:
    async::Clock& clock_;
    std::mutex mutex_;
    std::optional<protocol::TableSection> section_;  // of the last request; none once the chain ends
    std::optional<protocol::TablePageParams> after_;
    std::deque<Sent> sent_;
};

// The link's auto replies as one load's chain of pages, disarmed when this goes.
class ChainedPages {
public:
    explicit ChainedPages(LinkSocket& socket) : socket_(socket) {}
    ~ChainedPages() { disarm(); }
    ChainedPages(const ChainedPages&) = delete;
    ChainedPages& operator=(const ChainedPages&) = delete;

    void arm(async::Clock& clock, protocol::TableSection section, std::optional<protocol::TablePageParams> after) {
        disarm();
        chain_ = std::make_shared<PageChain>(clock, section, std::move(after));
        socket_.set_auto_reply([chain = chain_](std::string_view text) { return chain->reply(text); });
    }
    void disarm() {
        if (!chain_) return;
        socket_.set_auto_reply({});
        chain_->stop();
    }
    PageChain* chain() { return chain_.get(); }

private:
    LinkSocket& socket_;
    std::shared_ptr<PageChain> chain_;
};

// What the link wrote by itself while an answer was read: how many replies, and the first error.
struct Replies {
    std::size_t written = 0;
    std::optional<std::string> error;

    void count(const LinkMessage& message) {
        if (!message.replied) return;
        ++written;
        if (message.reply_error && !error) error = message.reply_error;
    }
};

// Keeps `message` in `events` when it is an event frame: true then, false for any other text.
Result<bool, DaemonConnectError> keep_event(const LinkMessage& message, EventBuffer& events) {
    auto notification = protocol::RpcNotification::from_text(message.text);
    if (!notification.ok() || notification->method != protocol::kEventMethod) return false;
    if (!notification->params) return Err(DaemonConnectError::rejected(RpcErrorCode::protocol_incompatible));
    auto frame = protocol::EventFrame::deserialize(*notification->params);
    if (!frame.ok()) return Err(DaemonConnectError::rejected(RpcErrorCode::protocol_incompatible));
    if (events.size() >= kHandshakeBacklogLimit) return Err(DaemonConnectError::failed("handshake event backlog"));
    events.push_back(std::move(frame).value());
    return true;
}

// The reading until the answer to request `id`. With `page` given, an answer carrying a table page
// is read straight into it from the text (with the token room `spare`, when given; its rows onto
// `rows`, when given), and the value given back is null. With `replies` given, the link's auto
// replies to the texts read are counted. With `ahead` given, the link is read through it.
net::awaitable<Result<json::value, DaemonConnectError>> read_answer(LinkSocket& socket, std::int64_t id,
                                                                    EventBuffer& events,
                                                                    std::optional<protocol::TablePage>* page,
                                                                    std::vector<protocol::Token>* spare,
                                                                    Replies* replies,
                                                                    const protocol::PageRows* rows = nullptr,
                                                                    TokensAhead* ahead = nullptr) {
    for (;;) {
        // Named before they are moved: g++ 12 destroys some temporaries of a co_await operand twice.
        AheadMessage next;
        if (ahead) {
            auto read = co_await ahead->read();
            next = std::move(read);
        } else {
            auto read = co_await socket.read();
            next.message = std::move(read);
        }
        const LinkMessage& message = next.message;
        if (replies) replies->count(message);
        if (page) {
            auto& tokens = next.tokens;
            auto read = page_answer(message, id, spare, rows, tokens ? &*tokens : nullptr);
            if (tokens) ahead->give_back(std::move(tokens->tape.tokens));
            if (read) {
                *page = std::move(read);
                co_return json::value();
            }
        }
        switch (message.kind) {
            case LinkMessage::Kind::end:
            case LinkMessage::Kind::close:
                co_return Err(DaemonConnectError::failed("daemon socket closed"));
            case LinkMessage::Kind::error:
                co_return Err(DaemonConnectError::failed(message.text));
            case LinkMessage::Kind::binary:
            case LinkMessage::Kind::ping:
            case LinkMessage::Kind::pong:
                continue;
            case LinkMessage::Kind::text:
                break;
        }

        auto event = keep_event(message, events);
        if (!event.ok()) co_return Err(std::move(event).error());
        if (event.value()) continue;

        auto response = protocol::RpcResponse::deserialize(message.text);
        if (!response.ok()) co_return Err(DaemonConnectError::failed(response.error().display()));
        if (response->is_success()) {
            auto& success = std::get<protocol::RpcSuccessResponse>(response->value);
            if (success.id == protocol::RequestId(id)) co_return std::move(success.result);
            continue;
        }
        auto& failure = std::get<protocol::RpcFailureResponse>(response->value);
        if (!failure.id || *failure.id != protocol::RequestId(id)) continue;
        if (failure.error.data) co_return Err(DaemonConnectError::rejected(*failure.error.data));
        co_return Err(DaemonConnectError::rejected(failure.error.code == protocol::kMethodNotFoundCode
                                                       ? RpcErrorCode::unsupported
                                                       : RpcErrorCode::internal));
    }
}

}  // namespace

net::awaitable<Result<json::value, DaemonConnectError>> pump_handshake_events(LinkSocket& socket,
                                                                              std::string_view method,
                                                                              std::optional<json::value> params,
                                                                              std::int64_t id, EventBuffer& events) {
    std::string request = request_text(protocol::RequestId(id), method, params);
    auto sent = co_await socket.write_text(std::move(request));
    if (!sent.ok()) co_return Err(DaemonConnectError::failed(sent.error()));
    co_return co_await read_answer(socket, id, events, nullptr, nullptr, nullptr);
}

net::awaitable<Result<std::string, DaemonConnectError>> authenticate(LinkSocket& socket, std::string token,
                                                                     EventBuffer& events) {
    const std::string client_nonce = Uuid::new_v4().simple() + Uuid::new_v4().simple();
    std::optional<json::value> challenge = single_member("clientNonce", client_nonce);
    auto challenged = co_await pump_handshake_events(socket, "system.auth.challenge", std::move(challenge), 1, events);
    if (!challenged.ok()) {
        const auto& error = challenged.error();
        if (error.kind == Kind::Rejected &&
            (error.data.code == RpcErrorCode::unsupported ||
             (error.data.code == RpcErrorCode::invalid_argument && error.data.field == "method"))) {
            // A daemon from before the challenge-response: nothing more is sent to it.
            co_return Err(DaemonConnectError::of(Kind::LegacyPeer));
        }
        co_return Err(std::move(challenged).error());
    }
    auto answer = AuthChallengeResult::from_value(challenged.value());
    if (!answer.ok()) co_return Err(DaemonConnectError::failed(answer.error().display()));

    using protocol::daemon_auth::ProofPurpose;
    using protocol::daemon_auth::proof_digest;
    const auto expected = proof_digest(ProofPurpose::daemon_proof, token, client_nonce, answer->server_nonce);
    if (!expected || !constant_time_equals(*expected, answer->server_proof)) {
        kLog.error("the process on the daemon port could not prove it holds daemon.token; refusing to authenticate");
        co_return Err(DaemonConnectError::rejected(RpcErrorCode::unauthorized));
    }
    const auto agent_proof = proof_digest(ProofPurpose::agent_proof, token, client_nonce, answer->server_nonce);
    auto credential = proof_digest(ProofPurpose::http_credential, token, client_nonce, answer->server_nonce);
    if (!agent_proof || !credential) co_return Err(DaemonConnectError::rejected(RpcErrorCode::unauthorized));

    std::optional<json::value> proof = single_member("clientProof", *agent_proof);
    auto proven = co_await pump_handshake_events(socket, "system.auth.prove", std::move(proof), 2, events);
    if (!proven.ok()) co_return Err(std::move(proven).error());
    co_return std::move(*credential);
}

namespace {

// Steps up to the snapshot, all under one deadline.
net::awaitable<Result<DaemonLink, DaemonConnectError>> open_and_load_snapshot(
    LinkConnector& connector, std::string url, TokenSource token_source,
    async::RwCell<std::optional<DaemonHttpAccess>>& http_access) {
    auto token = co_await load_token(std::move(token_source));
    if (!token.ok()) co_return Err(std::move(token).error());
    auto opened = co_await open_socket(connector, url);
    if (!opened.ok()) co_return Err(std::move(opened).error());

    DaemonLink link;
    link.socket = std::move(opened).value();
    auto credential = co_await authenticate(*link.socket, std::move(token).value(), link.early_events);
    if (!credential.ok()) co_return Err(std::move(credential).error());

    auto base_url = daemon_url::http_base_url(url);
    if (!base_url.ok()) co_return Err(DaemonConnectError::rejected(RpcErrorCode::invalid_argument));
    http_access.replace(DaemonHttpAccess{std::move(base_url).value(), std::move(credential).value()});

    std::optional<json::value> hello_params = client_hello();
    auto hello = co_await pump_handshake_events(*link.socket, protocol::kHelloMethod, std::move(hello_params), 3,
                                                link.early_events);
    if (!hello.ok()) {
        if (hello.error().kind == Kind::Rejected && hello.error().data.code == RpcErrorCode::protocol_incompatible) {
            co_return Err(DaemonConnectError::of(Kind::ProtocolIncompatible));
        }
        co_return Err(std::move(hello).error());
    }
    auto service = protocol::ServiceHello::deserialize(hello.value());
    if (!service.ok() || service->role != protocol::PeerRole::daemon) {
        co_return Err(DaemonConnectError::rejected(RpcErrorCode::protocol_incompatible));
    }
    if (service->protocol_version != protocol::kProtocolVersion) {
        co_return Err(DaemonConnectError::of(Kind::ProtocolIncompatible));
    }

    auto snapshot = co_await pump_handshake_events(*link.socket, "system.snapshot", std::nullopt, 4, link.early_events);
    if (!snapshot.ok()) co_return Err(std::move(snapshot).error());
    auto read = protocol::Snapshot::deserialize(snapshot.value());
    if (!read.ok() || read->body.role() != protocol::PeerRole::daemon) {
        co_return Err(DaemonConnectError::rejected(RpcErrorCode::protocol_incompatible));
    }
    link.snapshot = std::move(read).value();
    co_return link;
}

// An answer of the engine that turns the request down, as against a link that cannot go on.
bool is_refusal(const DaemonConnectError& error) {
    return error.kind == Kind::Rejected && error.data.code != RpcErrorCode::protocol_incompatible;
}

// The answer to the page request in flight, read under the page deadline that began when it was
// sent, with the link's auto replies counted in `replies`; its rows read onto `rows`, when given.
net::awaitable<Result<protocol::TablePage, DaemonConnectError>> read_page(async::Clock& clock, DaemonLink& link,
                                                                          async::Clock::time_point sent_at,
                                                                          std::vector<protocol::Token>& spare,
                                                                          TokensAhead& ahead, Replies& replies,
                                                                          std::optional<protocol::PageRows> rows) {
    std::optional<protocol::TablePage> page;
    auto reading = read_answer(*link.socket, kPageRequestId, link.early_events, &page, &spare, &replies,
                               rows ? &*rows : nullptr, &ahead);
    const auto left = std::max(sent_at + kPageDeadline - clock.now(), async::Clock::duration::zero());
    auto answered = co_await async::with_timeout(clock, left, std::move(reading));
    if (!answered) co_return Err(DaemonConnectError::failed("daemon task page timed out"));
    if (!answered->ok()) co_return Err(std::move(*answered).error());
    if (!page) {
        auto read = protocol::TablePage::deserialize(answered->value());
        if (!read.ok()) co_return Err(DaemonConnectError::rejected(RpcErrorCode::protocol_incompatible));
        page = std::move(read).value();
    }
    co_return std::move(*page);
}

// Pages whose tokens are made on the blocking pool while the load reads the rows of the one before.
constexpr std::size_t kPagesAhead = 3;

// Faults in the room a large table's rows are to fill, on the blocking pool while the pages come:
// on the link's task, those faults took as long as reading the rows. Fresh memory is at times slow
// to come (whole seconds per gigabyte), and the rows, which fill the room from its front, must not
// catch up with the faulting: several jobs take turns at the huge pages from the front on, so
// that the front advances at all their pace together. Each huge page is a job of its own, queued
// behind those already waiting: the tokens of the pages coming never wait for the whole room.
void fault_in_ahead(const async::Executor& executor, TaskTables::Room room) {
    constexpr std::size_t kJobs = 4;
    constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(room.data);
    const auto end = begin + room.bytes;
    for (std::size_t turn = 0; turn < kJobs; ++turn) {
        auto faulting = [begin, end, turn]() -> net::awaitable<void> {
            // The huge pages this job faults: its turn among those the room spans, each cut to the room.
            std::size_t index = 0;
            for (auto at = begin & ~(kStep - 1); at < end; at += kStep, ++index) {
                if (index % kJobs != turn) continue;
                const auto from = std::max(at, begin);
                const auto bytes = std::min(at + kStep, end) - from;
                auto step = [from, bytes] { populate_pages(reinterpret_cast<void*>(from), bytes); };
                co_await async::run_blocking(step);
            }
        };
        async::spawn_detached(executor, faulting);
    }
}

// The first table load: every page with id 5, one in flight at a time, each under its own
// deadline. The link asks for the next page itself as soon as the answer to the last has arrived
// (PageChain); should the page read differently from what its text let the chain guess, the
// answers to what the chain asked are read and dropped, and the right request is sent.
net::awaitable<Result<void, DaemonConnectError>> load_tables(async::Clock& clock, DaemonLink& link) {
    auto& daemon = *std::get<protocol::Box<protocol::DaemonSnapshot>>(link.snapshot.body.snapshot);
    const bool tasks_wanted = daemon.task_total.has_value();
    const bool queue_wanted = daemon.queue_total.has_value();
    if (!tasks_wanted && !queue_wanted) co_return Result<void, DaemonConnectError>{};

    auto load = TaskTables::start(link.snapshot.epoch, link.snapshot.sequence, tasks_wanted, queue_wanted);
    std::vector<protocol::Token> spare;
    TokensAhead ahead(*link.socket, kPagesAhead);
    ChainedPages chained(*link.socket);
    auto executor = co_await net::this_coro::executor;
    auto next = load.next_page_request();
    bool chain_sent = false;  // whether the chain wrote the request in flight
    async::Clock::time_point sent_at{};
    while (next) {
        if (!chain_sent) {
            // Armed before the request leaves, so that its answer is followed at once.
            chained.arm(clock, next->section, load.request_after(std::nullopt));
            sent_at = clock.now();
            auto sent = co_await send_page_request(*link.socket, *next);
            if (!sent.ok()) co_return Err(std::move(sent).error());
        }
        Replies replies;
        auto page = co_await read_page(clock, link, sent_at, spare, ahead, replies, load.page_rows());
        if (!page.ok()) co_return Err(std::move(page).error());
        if (replies.error) co_return Err(DaemonConnectError::failed(*replies.error));
        auto applied = load.apply_page(std::move(page).value());
        if (!applied.ok()) {
            co_return Err(DaemonConnectError::failed("daemon task paging failed: " +
                                                     std::string(table_load_error_name(applied.error()))));
        }
        if (auto room = load.take_new_room()) fault_in_ahead(executor, *room);
        next = load.next_page_request();
        auto guessed = replies.written == 1 ? chained.chain()->take() : std::nullopt;
        chain_sent = guessed && next && guessed->params == *next;
        if (chain_sent) {
            sent_at = guessed->at;
            continue;
        }
        // A guess the page did not bear out: the answers to what the chain asked, pages or
        // refusals, are not this load's.
        chained.disarm();
        for (std::size_t unread = replies.written; unread > 0; --unread) {
            Replies more;
            auto dropped =
                co_await read_page(clock, link, guessed ? guessed->at : clock.now(), spare, ahead, more, std::nullopt);
            if (!dropped.ok() && !is_refusal(dropped.error())) co_return Err(std::move(dropped).error());
            unread += more.written;
        }
    }
    // What was read ahead of the last page is the link's: its events are kept for it as those read
    // while the load waited; any other answer was not the load's; an end the link gives again.
    auto rest = co_await ahead.rest();
    for (auto& message : rest) {
        if (message.kind != LinkMessage::Kind::text) continue;
        auto event = keep_event(message, link.early_events);
        if (!event.ok()) co_return Err(std::move(event).error());
    }
    auto rows = std::move(load).take_page();
    if (rows.tasks) replace_tasks(daemon, std::move(*rows.tasks));
    if (rows.queue) set_queue_rows(daemon, std::move(*rows.queue));
    co_return Result<void, DaemonConnectError>{};
}

}  // namespace

net::awaitable<Result<DaemonLink, DaemonConnectError>> handshake(
    LinkConnector& connector, async::Clock& clock, std::string url, TokenSource token,
    async::RwCell<std::optional<DaemonHttpAccess>>& http_access) {
    auto steps = open_and_load_snapshot(connector, url, std::move(token), http_access);
    auto opened = co_await async::with_timeout(clock, kHandshakeDeadline, std::move(steps));
    Result<DaemonLink, DaemonConnectError> outcome =
        opened ? std::move(*opened)
               : Result<DaemonLink, DaemonConnectError>(
                     Err(DaemonConnectError::failed("handshake with " + url + " timed out after 30s")));
    if (outcome.ok()) {
        auto loaded = co_await load_tables(clock, outcome.value());
        if (!loaded.ok()) outcome = Err(std::move(loaded).error());
    }
    if (!outcome.ok()) http_access.replace(std::nullopt);
    co_return outcome;
}

}  // namespace quorvale::agent::daemon_client
