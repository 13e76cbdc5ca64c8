// first_load.cpp: the first load of the daemon's task and queue tables on a new link, page by
// page, each page asked for by the link itself as soon as the answer to the last has arrived.
#include "daemon_client/first_load.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "async/task.hpp"
#include "base/huge_pages.hpp"
#include "daemon_client/call_records.hpp"
#include "daemon_client/link_answers.hpp"
#include "daemon_client/task_tables.hpp"
#include "daemon_client/tokens_ahead.hpp"
#include "daemon_client/wire.hpp"

namespace quorvale::agent::daemon_client {

namespace {

using protocol::RpcErrorCode;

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

// An answer of the engine that turns the request down, as against a link that cannot go on.
bool is_refusal(const DaemonConnectError& error) {
    return error.kind == DaemonConnectError::Kind::Rejected && error.data.code != RpcErrorCode::protocol_incompatible;
}

// The answer to the page request in flight, read under the page deadline that began when it was
// sent, with the link's auto replies counted in `replies`; its rows read onto `rows`, when given.
net::awaitable<Result<protocol::TablePage, DaemonConnectError>> read_page(async::Clock& clock, DaemonLink& link,
                                                                          async::Clock::time_point sent_at,
                                                                          std::vector<protocol::Token>& spare,
                                                                          TokensAhead& ahead, Replies& replies,
                                                                          std::optional<protocol::PageRows> rows) {
    PageReading page{.ahead = ahead, .spare = spare, .replies = replies, .rows = rows ? &*rows : nullptr};
    auto reading = read_answer(*link.socket, kPageRequestId, link.early_events, &page);
    const auto left = std::max(sent_at + kPageDeadline - clock.now(), async::Clock::duration::zero());
    auto answered = co_await async::with_timeout(clock, left, std::move(reading));
    if (!answered) co_return Err(DaemonConnectError::failed("daemon task page timed out"));
    if (!answered->ok()) co_return Err(std::move(*answered).error());
    if (!page.page) {
        auto read = protocol::TablePage::deserialize(answered->value());
        if (!read.ok()) co_return Err(DaemonConnectError::rejected(RpcErrorCode::protocol_incompatible));
        page.page = std::move(read).value();
    }
    co_return std::move(*page.page);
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

}  // namespace

// The first table load: every page with id 5, one in flight at a time, each under its own
// deadline. The link asks for the next page itself as soon as the answer to the last has arrived
// (PageChain); should the page read differently from what its text let the chain guess, the
// answers to what the chain asked are read and dropped, and the right request is sent.
net::awaitable<Result<void, DaemonConnectError>> load_first_tables(async::Clock& clock, DaemonLink& link) {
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

}  // namespace quorvale::agent::daemon_client
