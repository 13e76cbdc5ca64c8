// paging.cpp: the agent snapshot for gateway clients and the task and queue table pages, with
// the system.snapshot and system.taskPage methods.
// The page cut selects the rows by a partial selection and copies only the rows it returns.
#include "gateway/paging.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <vector>

#include "gateway/methods.hpp"
#include "ports/rpc_error.hpp"

namespace quorvale::agent::gateway::paging {

namespace {

using protocol::DaemonSnapshot;
using protocol::TablePage;
using protocol::TablePageParams;
using protocol::TableSection;

// The table may be in any order: the page is the smallest ids above the cursor. As the cursor is
// compared and not looked up, paging goes on even when the task it names has since gone.
void cut_tasks(const std::vector<protocol::TaskDto>& tasks, const std::optional<std::string>& cursor,
               std::uint32_t limit, TablePage& page) {
    // Counts the whole table, not the rows left after the cursor.
    page.total = tasks.size();
    // Holds pointers into the caller's table, which must not change until the rows are copied
    // below; table_page holds the hub's lock for that time.
    std::vector<const protocol::TaskDto*> candidates;
    candidates.reserve(tasks.size());
    for (const auto& task : tasks) {
        // std::string_view compares bytes as unsigned values, shorter first on a common prefix.
        if (!cursor || std::string_view(task.task_id) > std::string_view(*cursor)) candidates.push_back(&task);
    }
    const auto by_id = [](const protocol::TaskDto* a, const protocol::TaskDto* b) {
        return std::string_view(a->task_id) < std::string_view(b->task_id);
    };
    // Decided before the list is cut, since the sizes no longer tell afterwards.
    const bool more = candidates.size() > limit;
    if (more) {
        // Moves the limit smallest ids to the front without sorting the rest. With ids d, a, c, b
        // and limit 2, a and b end up in front. The limit must be at least 1, which
        // effective_limit sees to, or limit - 1 would wrap.
        std::nth_element(candidates.begin(), candidates.begin() + (limit - 1), candidates.end(), by_id);
        candidates.resize(limit);
    }
    // The partial selection leaves the front part unordered, and the last row must hold the
    // largest id to serve as the cursor.
    std::sort(candidates.begin(), candidates.end(), by_id);
    page.tasks.reserve(candidates.size());
    for (const auto* task : candidates) page.tasks.push_back(*task);
    if (more && !page.tasks.empty()) page.next_cursor = page.tasks.back().task_id;
}

// Expects rows already sorted by ascending order, as the binary search needs; unlike cut_tasks it
// does not sort.
void cut_queue(const std::vector<protocol::QueuePositionDto>& rows, std::optional<std::int64_t> after,
               std::uint32_t limit, TablePage& page) {
    page.total = rows.size();
    auto start = rows.begin();
    if (after) {
        // Finds the first row whose order is above the cursor. A cursor past the last row gives an
        // empty page with no next cursor.
        start = std::upper_bound(rows.begin(), rows.end(), *after,
                                 [](std::int64_t value, const protocol::QueuePositionDto& row) {
                                     return value < row.order;
                                 });
    }
    const auto remaining = static_cast<std::size_t>(rows.end() - start);
    // A page can exceed the limit because of the step below: for orders 1, 2, 2, 2, 3 and limit 2,
    // the end moves from the second row to the fourth, the cursor is "2", and the next page starts
    // at 3.
    auto end = start + static_cast<std::ptrdiff_t>(std::min<std::size_t>(limit, remaining));
    // Rows of one order stay on one page, so a cursor by order never skips any of them.
    while (end != start && end != rows.end() && end->order == (end - 1)->order) ++end;
    for (auto it = start; it != end; ++it) page.queue.push_back(protocol::QueueOrderEntryDto{it->task_id, it->order});
    if (end != start && end != rows.end()) page.next_cursor = std::to_string((end - 1)->order);
}

std::uint64_t ttl_left(std::int64_t expires_at_unix_ms, std::int64_t now_unix_ms) {
    std::int64_t left = 0;
    // Two times far apart can overflow the difference. It then becomes the largest value when the
    // expiry is later, else 0. Ordinary case: expiry 5000 at time 3000 leaves 2000, at time 6000
    // it leaves 0.
    if (__builtin_sub_overflow(expires_at_unix_ms, now_unix_ms, &left)) {
        left = expires_at_unix_ms > now_unix_ms ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    return left < 0 ? 0 : static_cast<std::uint64_t>(left);
}

}  // namespace

DaemonSnapshot clone_without_tables(const DaemonSnapshot& snapshot) { return event_hub::without_table_rows(snapshot); }

std::int64_t wall_clock_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 counts as 0.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

protocol::Snapshot snapshot_for_rpc(const event_hub::EventHub& hub, std::int64_t now_unix_ms) {
    // Allocated before the lock is taken, to keep the locked part short.
    auto agent = std::make_unique<protocol::AgentSnapshot>();
    protocol::Snapshot out;
    {
        auto guard = hub.lock();
        // A reference into the hub's own state, valid only while the guard lives; everything
        // needed later is copied inside this block.
        const protocol::AgentSnapshot& view = guard.tables().view();
        // Member by member, so the two large tables are never copied under the lock.
        agent->daemon = clone_without_tables(view.daemon);
        agent->daemon_connected = view.daemon_connected;
        agent->session = view.session;
        agent->sync = view.sync;
        agent->cloud_connection = view.cloud_connection;
        agent->preferences = view.preferences;
        agent->gateway = view.gateway;
        agent->cloud_devices = view.cloud_devices;
        agent->linked_devices = view.linked_devices;
        agent->remote_tasks = view.remote_tasks;
        agent->pending_captures = view.pending_captures;
        agent->link_pairing_requests = view.link_pairing_requests;
        agent->link_discovered = view.link_discovered;
        agent->shell = view.shell;
        agent->power = view.power;
        agent->update = view.update;
        agent->cloud_notify = view.cloud_notify;
        // Read under the same guard as the copies, so the numbers belong to exactly this state.
        out.epoch = guard.epoch();
        out.sequence = guard.sequence();
    }
    // Works on this call's own copies after the lock is released; the hub's requests keep their
    // values.
    for (auto& request : agent->link_pairing_requests) {
        request.ttl_ms = ttl_left(request.expires_at_unix_ms, now_unix_ms);
    }
    out.body.snapshot = protocol::Box<protocol::AgentSnapshot>(std::move(*agent));
    return out;
}

// An absent limit becomes the default, one above the maximum is lowered to it, and 0 becomes 1, so
// a page can always advance.
std::uint32_t effective_limit(std::optional<std::uint32_t> requested) noexcept {
    const std::uint32_t limit = std::min(requested.value_or(kDefaultPageLimit), kMaxPageLimit);
    return limit == 0 ? 1 : limit;
}

std::optional<std::int64_t> parse_queue_cursor(std::string_view text) noexcept {
    std::string_view digits = text;
    bool negative = false;
    // One sign is taken off by hand because std::from_chars refuses a leading plus: "+7" reads as
    // 7, while "+-7" fails the digit test below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed with its sign so that the smallest value still fits.
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto* first = signed_text.data();
    const auto* last = first + signed_text.size();
    auto [end, error] = std::from_chars(first, last, value);
    // Digits alone do not guarantee a fit: 9223372036854775808 is out of range and gives no
    // cursor.
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// Takes no lock itself, so the caller must keep the snapshot unchanged meanwhile. Only the queue
// section can fail, since any string is a valid task cursor.
Result<TablePage, CursorError> cut_table_page(const DaemonSnapshot& daemon, const TablePageParams& params) {
    TablePage page;
    page.section = params.section;
    const std::uint32_t limit = effective_limit(params.limit);
    if (params.section == TableSection::tasks) {
        cut_tasks(daemon.tasks, params.cursor, limit, page);
        return page;
    }
    std::optional<std::int64_t> after;
    if (params.cursor) {
        after = parse_queue_cursor(*params.cursor);
        // An unreadable cursor is an error; going on without one would silently restart at the
        // first page.
        if (!after) return Err(CursorError{});
    }
    cut_queue(daemon.queue_positions, after, limit, page);
    return page;
}

Result<TablePage, CursorError> table_page(const event_hub::EventHub& hub, const TablePageParams& params) {
    // Held until the return, so that the rows, the epoch and the sequence describe one state.
    auto guard = hub.lock();
    auto page = cut_table_page(guard.tables().daemon(), params);
    if (!page) return page;
    page->epoch = guard.epoch();
    page->sequence = guard.sequence();
    return page;
}

}  // namespace quorvale::agent::gateway::paging

namespace quorvale::agent::gateway {

namespace {

net::awaitable<RpcOutcome> handle_snapshot(MethodCall& call) {
    if (!call.services.hub) co_return Err(service_unavailable());
    auto snapshot = paging::snapshot_for_rpc(*call.services.hub, paging::wall_clock_unix_ms());
    co_return snapshot.to_value();
}

net::awaitable<RpcOutcome> handle_task_page(MethodCall& call) {
    auto params = call.read_params<protocol::TablePageParams>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.hub) co_return Err(service_unavailable());
    auto page = paging::table_page(*call.services.hub, *params);
    if (!page) {
        protocol::RpcErrorData error;
        error.code = protocol::RpcErrorCode::invalid_argument;
        // The one failure table_page can report is a bad queue cursor, so the field is fixed.
        error.field = "cursor";
        co_return Err(std::move(error));
    }
    co_return page->to_value();
}

constexpr MethodEntry kPagingMethods[] = {
    {"system.snapshot", &handle_snapshot},
    {"system.taskPage", &handle_task_page},
};

}  // namespace

std::span<const MethodEntry> paging_methods() { return kPagingMethods; }

}  // namespace quorvale::agent::gateway
