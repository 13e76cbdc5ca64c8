// task_tables.cpp: the bookkeeping of loading the daemon's task and queue tables page by page.
// A page is either taken whole or refused whole; a refused page never leaves rows behind.
#include "daemon_client/task_tables.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "base/huge_pages.hpp"
#include "protocol/task.hpp"

namespace quorvale::agent::daemon_client {

std::string_view table_load_error_name(TableLoadError error) {
    switch (error) {
        case TableLoadError::EpochChanged: return "EpochChanged";
        case TableLoadError::UnexpectedSection: return "UnexpectedSection";
        case TableLoadError::Stalled: return "Stalled";
    }
    return "UnexpectedSection";
}

namespace {

// The most rows made room for ahead from a page's announced total: the total is the engine's word,
// and a list is never given more room than a large table of real rows needs.
constexpr std::uint64_t kMostRowsAhead = 1u << 18;

// Takes the page's rows onto the end of the load's list, after those already read onto it since
// `applied` rows came with earlier pages. With the first page's rows, the list gets room for the
// whole table as announced, so later pages never make it move its rows; the room still empty is
// given back, for its pages to be faulted in ahead of the rows.
template <typename Row>
std::optional<TaskTables::Room> append_rows(std::vector<Row>& rows, std::size_t applied, std::vector<Row> page,
                                            std::uint64_t total) {
    if (rows.empty()) {
        rows = std::move(page);
    } else {
        rows.insert(rows.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    }
    if (applied != 0 || rows.empty()) return std::nullopt;
    const auto wanted = static_cast<std::size_t>(std::min(total, kMostRowsAhead));
    if (wanted <= rows.size()) return std::nullopt;
    rows.reserve(wanted);
    // The rows of a large table fill tens of megabytes while the pages come: in small pages,
    // faulting that room in took as long as reading the rows.
    prefer_huge_pages(rows.data(), rows.capacity() * sizeof(Row));
    return TaskTables::Room{.data = rows.data() + rows.size(), .bytes = (rows.capacity() - rows.size()) * sizeof(Row)};
}

}  // namespace

TaskTables TaskTables::start(std::string epoch, std::uint64_t sequence, bool tasks_wanted, bool queue_wanted) {
    TaskTables load;
    load.epoch_ = std::move(epoch);
    load.sequence_ = sequence;
    load.tasks_wanted_ = tasks_wanted;
    load.tasks_done_ = !tasks_wanted;
    load.queue_wanted_ = queue_wanted;
    load.queue_done_ = !queue_wanted;
    return load;
}

std::optional<protocol::TablePageParams> TaskTables::next_page_request() {
    std::optional<Outstanding> next;
    if (tasks_wanted_ && !tasks_done_) {
        next = Outstanding{protocol::TableSection::tasks, task_cursor_};
    } else if (queue_wanted_ && !queue_done_) {
        next = Outstanding{protocol::TableSection::queue, queue_cursor_};
    }
    outstanding_ = next;
    if (!next) return std::nullopt;
    // No limit: the daemon chooses the page size.
    return protocol::TablePageParams{.section = next->section, .cursor = next->cursor, .limit = std::nullopt};
}

std::optional<protocol::TablePageParams> TaskTables::request_after(const std::optional<std::string>& next_cursor) const {
    if (!outstanding_) return std::nullopt;
    const auto section = outstanding_->section;
    if (next_cursor) return protocol::TablePageParams{.section = section, .cursor = next_cursor, .limit = std::nullopt};
    if (section == protocol::TableSection::tasks && queue_wanted_ && !queue_done_) {
        return protocol::TablePageParams{.section = protocol::TableSection::queue, .cursor = queue_cursor_,
                                         .limit = std::nullopt};
    }
    return std::nullopt;
}

protocol::PageRows TaskTables::page_rows() {
    protocol::PageRows rows{&tasks_, &queue_};
    rows.cut_to(applied_);
    return rows;
}

Result<void, TableLoadError> TaskTables::apply_page(protocol::TablePage page) {
    // Whatever happens to the page, the rows read for it that it does not bring in go.
    protocol::PageRows{&tasks_, &queue_}.cut_to(
        {page.section == protocol::TableSection::tasks ? tasks_.size() : applied_.tasks,
         page.section == protocol::TableSection::queue ? queue_.size() : applied_.queue});
    const auto refuse = [this](TableLoadError error) -> Result<void, TableLoadError> {
        protocol::PageRows{&tasks_, &queue_}.cut_to(applied_);
        return Err(error);
    };
    if (page.epoch != epoch_) return refuse(TableLoadError::EpochChanged);
    auto request = std::exchange(outstanding_, std::nullopt);
    if (!request || page.section != request->section) return refuse(TableLoadError::UnexpectedSection);
    // A next cursor that this load already asked for (the one just sent, or any earlier one of
    // the section) would page in a circle for ever: the load stops, and the link is reloaded.
    auto& asked = request->section == protocol::TableSection::tasks ? task_cursors_asked_ : queue_cursors_asked_;
    if (request->cursor) asked.insert(*request->cursor);
    if (page.next_cursor && asked.contains(*page.next_cursor)) return refuse(TableLoadError::Stalled);
    const bool done = !page.next_cursor.has_value();
    if (request->section == protocol::TableSection::tasks) {
        new_room_ = append_rows(tasks_, applied_.tasks, std::move(page.tasks), page.total);
        applied_.tasks = tasks_.size();
        tasks_done_ = done;
        task_cursor_ = std::move(page.next_cursor);
    } else {
        new_room_ = append_rows(queue_, applied_.queue, std::move(page.queue), page.total);
        applied_.queue = queue_.size();
        queue_done_ = done;
        queue_cursor_ = std::move(page.next_cursor);
    }
    return {};
}

TaskTables::Rows TaskTables::take_page() && {
    Rows rows;
    rows.events = std::move(events_);
    if (tasks_wanted_) rows.tasks = std::move(tasks_);
    if (queue_wanted_) rows.queue = std::move(queue_);
    return rows;
}

void replace_tasks(protocol::DaemonSnapshot& snapshot, std::vector<protocol::TaskDto> rows) {
    snapshot.tasks = std::move(rows);
    snapshot.task_total.reset();

    // Only the tasks that have a runtime entry matter, and there are few of those: the lookup is
    // built for them alone, not for the whole table.
    std::map<std::string_view, std::int32_t> status_by_id;
    if (!snapshot.task_runtime.empty()) {
        for (const auto& task : snapshot.tasks) {
            if (snapshot.task_runtime.contains(task.task_id)) status_by_id.emplace(task.task_id, task.status);
        }
    }

    for (auto it = snapshot.task_runtime.begin(); it != snapshot.task_runtime.end();) {
        const auto found = status_by_id.find(it->first);
        if (found == status_by_id.end() || found->second == protocol::task_status::kCompleted) {
            it = snapshot.task_runtime.erase(it);
            continue;
        }
        const auto status = found->second;
        if (status != protocol::task_status::kDownloading && status != protocol::task_status::kPreparing) {
            auto& sample = it->second;
            sample.active_transfers = 0;
            sample.connected_peers = 0;
            for (auto& segment : sample.segments) segment.active = false;
        }
        ++it;
    }
}

void set_queue_rows(protocol::DaemonSnapshot& snapshot, std::vector<protocol::QueueOrderEntryDto> rows) {
    const auto before = [](const auto& a, const auto& b) {
        if (a.order != b.order) return a.order < b.order;
        return a.task_id < b.task_id;  // byte order; a prefix sorts first
    };
    // The engine pages its queue in this order already; a sort of rows in order still moves them all.
    if (!std::is_sorted(rows.begin(), rows.end(), before)) std::stable_sort(rows.begin(), rows.end(), before);
    std::vector<protocol::QueuePositionDto> positions;
    positions.reserve(rows.size());
    // Written once from front to back, right now: for a large queue, a fault per huge page and not
    // one per small page.
    prefer_huge_pages(positions.data(), positions.capacity() * sizeof(protocol::QueuePositionDto));
    std::int32_t position = 0;
    for (auto& row : rows) {
        if (position < std::numeric_limits<std::int32_t>::max()) ++position;
        positions.push_back(protocol::QueuePositionDto{
            .task_id = std::move(row.task_id), .position = position, .order = row.order});
    }
    snapshot.queue_positions = std::move(positions);
    snapshot.queue_total.reset();
}

protocol::DaemonSnapshot empty_daemon_snapshot() { return protocol::DaemonSnapshot{}; }

protocol::EventFrame frame_from_daemon_event(std::string epoch, std::uint64_t sequence, protocol::DaemonEvent event) {
    protocol::EventFrame frame;
    frame.epoch = std::move(epoch);
    frame.sequence = sequence;
    frame.previous = std::nullopt;
    frame.event = protocol::ServiceEvent{std::move(event)};
    return frame;
}

}  // namespace quorvale::agent::daemon_client
