// consumer.cpp: following the daemon's event stream on an established link.
// The consumer keeps no tables: it filters, completes table reloads and forwards.
#include "daemon_client/consumer.hpp"

#include <variant>
#include <vector>

#include "daemon_client/handshake.hpp"
#include "daemon_client/task_tables.hpp"
#include "protocol/engine_message.hpp"

namespace quorvale::agent::daemon_client {

namespace {

// Which tables to load and in what form to pass them on. reload_needed() returns one only if tasks
// or queue is true, so reload() has at least one table to fetch. snapshot_replaced selects between
// one completed snapshot frame and separate frames per table.
struct Reload {
    bool tasks = false;
    bool queue = false;
    bool snapshot_replaced = false;
};

// Whether the frame announces a wholesale change that has to be loaded by pages.
std::optional<Reload> reload_needed(const protocol::EventFrame& frame) {
    const auto* daemon = std::get_if<protocol::DaemonEvent>(&frame.event.event);
    if (!daemon) return std::nullopt;
    if (const auto* reloading = std::get_if<protocol::DaemonEvent::TablesReloading>(&daemon->payload)) {
        // An announcement that names neither table leaves nothing to load, so the frame is
        // forwarded unchanged.
        if (!reloading->tasks && !reloading->queue) return std::nullopt;
        return Reload{reloading->tasks.has_value(), reloading->queue.has_value(), false};
    }
    if (const auto* replaced = std::get_if<protocol::Box<protocol::DaemonSnapshot>>(&daemon->payload)) {
        const auto& snapshot = **replaced;
        // Totals mark the tables that have to come by pages. A snapshot without either total is
        // forwarded as it is.
        if (!snapshot.task_total && !snapshot.queue_total) return std::nullopt;
        return Reload{snapshot.task_total.has_value(), snapshot.queue_total.has_value(), true};
    }
    return std::nullopt;
}

// Waits while the queue is full, and gives false when the send fails, which ends the link.
net::awaitable<bool> forward(async::Sender<DaemonLinkEvent>& events, protocol::EventFrame frame) {
    // Named before the await: g++ 12 destroys some temporaries of a co_await operand twice.
    auto item = DaemonLinkEvent::frame(std::move(frame));
    auto sent = co_await events.send(std::move(item));
    co_return sent.ok();
}

// Waits for the answer to page request `id`, keeping events and delivering other answers.
// Gives the page, or nothing when the link must be dropped (already logged).
// The page's rows are read onto `rows`.
net::awaitable<std::optional<protocol::TablePage>> await_page(LinkSocket& link, LinkState& state, std::int64_t id,
                                                              std::vector<protocol::Token>& spare,
                                                              protocol::PageRows rows) {
    // serve() is suspended while this runs, so this loop is the link's only reader and must also
    // handle whatever arrives before the page.
    for (;;) {
        auto message = co_await link.read();
        // The quick path: page_answer() tries to read the wanted page straight from the message. A
        // message it does not take goes on to receive_loop(), and an answer to this id can still
        // be recognised and decoded further down.
        if (auto page = page_answer(message, id, &spare, &rows)) co_return std::move(page);
        auto received = receive_loop(std::move(message), state);
        if (std::holds_alternative<LinkLost>(received)) co_return std::nullopt;
        if (auto* frame = std::get_if<protocol::EventFrame>(&received)) {
            // Nothing empties the backlog during a reload, so without this limit a busy daemon
            // could grow it for as long as the page is awaited.
            if (state.backlog.size() >= kBacklogLimit) {
                kLog.warn("daemon link dropped: table reload event backlog");
                co_return std::nullopt;
            }
            // Kept rather than forwarded, because the consumer must get the loaded tables before
            // the events that follow them. serve() takes these frames up once the reload is done.
            state.backlog.push_back(std::move(*frame));
            continue;
        }
        auto& response = std::get<protocol::RpcResponse>(received);
        const protocol::RequestId wanted(id);
        if (response.is_success() && std::get<0>(response.value).id == wanted) {
            auto page = protocol::TablePage::deserialize(std::get<0>(response.value).result);
            if (!page.ok()) {
                kLog.warn("daemon link dropped: undecodable table page", {{"error", page.error().display()}});
                co_return std::nullopt;
            }
            co_return std::move(page).value();
        }
        if (!response.is_success()) {
            auto& failure = std::get<1>(response.value);
            // An error without an id cannot be matched to this request, so it is passed to
            // deliver_response() and the wait goes on.
            if (failure.id && *failure.id == wanted) {
                kLog.warn("daemon link dropped: table page refused", {{"code", failure.error.code}});
                co_return std::nullopt;
            }
        }
        deliver_response(state.pending, std::move(response));
    }
}

// Loads the announced tables; gives the frames that replace the announcement, or nothing.
net::awaitable<std::optional<std::vector<protocol::EventFrame>>> reload(protocol::EventFrame frame, Reload wanted,
                                                                        LinkSocket& link, LinkState& state,
                                                                        async::Clock& clock) {
    using Frames = std::optional<std::vector<protocol::EventFrame>>;
    auto load = TaskTables::start(frame.epoch, frame.sequence, wanted.tasks, wanted.queue);
    // The token room of the pages' texts, kept from one page to the next.
    std::vector<protocol::Token> spare;
    // One page is in flight at a time: the next request is asked for only after apply_page() has
    // accepted the page before it.
    while (auto params = load.next_page_request()) {
        // This id is not entered in state.pending; await_page() recognises the answer by comparing
        // the id itself.
        const std::int64_t id = state.take_id();
        std::string request = request_text(protocol::RequestId(id), protocol::kTaskPageMethod, params->to_value());
        auto sent = co_await link.write_text(std::move(request));
        if (!sent.ok()) {
            kLog.warn("daemon link dropped: table page request failed", {{"error", sent.error()}});
            co_return Frames{};
        }
        auto answer = await_page(link, state, id, spare, load.page_rows());
        // The deadline applies to each page, not to the whole reload, and events arriving
        // meanwhile do not extend it.
        auto page = co_await async::with_timeout(clock, kPageDeadline, std::move(answer));
        if (!page) {
            kLog.warn("daemon link dropped: table page timed out");
            co_return Frames{};
        }
        // Two levels of optional: an empty outer one is the timeout above, an empty inner one
        // means that await_page() gave up and the link must be dropped.
        if (!*page) co_return Frames{};
        auto applied = load.apply_page(std::move(**page));
        if (!applied.ok()) {
            kLog.warn("daemon link dropped: table reload failed",
                      {{"error", table_load_error_name(applied.error())}});
            co_return Frames{};
        }
    }
    auto rows = std::move(load).take_page();

    std::vector<protocol::EventFrame> frames;
    auto& daemon = std::get<protocol::DaemonEvent>(frame.event.event);
    // The rows are put into the announced snapshot itself, so its other contents are kept and a
    // single frame with the same epoch and sequence goes out.
    if (wanted.snapshot_replaced) {
        auto& snapshot = *std::get<protocol::Box<protocol::DaemonSnapshot>>(daemon.payload);
        if (rows.tasks) replace_tasks(snapshot, std::move(*rows.tasks));
        if (rows.queue) set_queue_rows(snapshot, std::move(*rows.queue));
        frames.push_back(frame_from_daemon_event(frame.epoch, frame.sequence, std::move(daemon)));
        co_return frames;
    }
    // A reload of both tables gives two frames with the same sequence, tasks first. That works
    // because consume_events() forwards them directly; put through its cursor test, the second
    // would be skipped as a repeat.
    if (rows.tasks) {
        protocol::WsServerMsg message{protocol::WsServerMsg::TasksSnapshot{std::move(*rows.tasks)}};
        frames.push_back(frame_from_daemon_event(frame.epoch, frame.sequence, protocol::DaemonEvent{std::move(message)}));
    }
    if (rows.queue) {
        // An empty snapshot serves as a scratch object: set_queue_rows() fills it, and only its
        // queue_positions are sent.
        auto positions = empty_daemon_snapshot();
        set_queue_rows(positions, std::move(*rows.queue));
        protocol::WsServerMsg message{protocol::WsServerMsg::QueuePositionsChanged{std::move(positions.queue_positions)}};
        frames.push_back(frame_from_daemon_event(frame.epoch, frame.sequence, protocol::DaemonEvent{std::move(message)}));
    }
    co_return frames;
}

}  // namespace

net::awaitable<bool> consume_events(protocol::EventFrame frame, LinkSocket& link, LinkState& state,
                                    async::Sender<DaemonLinkEvent>& events, async::Clock& clock) {
    // Sequence numbers compare only within one epoch, so this test has to come before the cursor
    // tests.
    if (frame.epoch != state.epoch) {
        kLog.warn("daemon link dropped: event epoch changed");
        co_return false;
    }
    // Already covered by the snapshot or an earlier frame: skipped, and the link stays up.
    if (frame.sequence <= state.cursor) co_return true;
    // A frame may stand for several sequence numbers. With the cursor at 10, frame 12 passes if
    // previous is 10; without previous it covers from 11, which is a gap. The subtraction cannot
    // wrap, because the sequence is above the cursor and so at least 1.
    const std::uint64_t covers_from = frame.previous ? *frame.previous : frame.sequence - 1;
    if (covers_from > state.cursor) {
        kLog.warn("daemon link dropped: event sequence gap",
                  {{"cursor", state.cursor}, {"covers_from", covers_from}, {"received", frame.sequence}});
        co_return false;
    }
    // Advanced before the reload. If the reload fails the link is dropped, and the next link takes
    // its cursor from a new snapshot.
    state.cursor = frame.sequence;

    // Worked out before the frame is moved away, since both paths below consume it.
    const auto wanted = reload_needed(frame);
    if (!wanted) co_return co_await forward(events, std::move(frame));

    auto replacements = co_await reload(std::move(frame), *wanted, link, state, clock);
    if (!replacements) co_return false;
    for (auto& replacement : *replacements) {
        const bool forwarded = co_await forward(events, std::move(replacement));
        if (!forwarded) co_return false;
    }
    co_return true;
}

}  // namespace quorvale::agent::daemon_client
