// task_tables.hpp: the bookkeeping of loading the daemon's task and queue tables page by page.
// No input or output here: the handshake and the event consumer run the exchange and ask this
// what to request next and whether a page fits.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "protocol/daemon_snapshot.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/table_page.hpp"
#include "protocol/tape_reuse.hpp"

namespace quorvale::agent::daemon_client {

enum class TableLoadError {
    EpochChanged,       // the page carries another epoch than the load
    UnexpectedSection,  // nothing is outstanding, or the page answers the other section
    Stalled,            // the page's next cursor is one this load already requested (a cycle)
};

// The refusal's name, as logged.
std::string_view table_load_error_name(TableLoadError error);

class TaskTables {
public:
    // A load of the wanted sections of the history `epoch` at `sequence`.
    static TaskTables start(std::string epoch, std::uint64_t sequence, bool tasks_wanted, bool queue_wanted);

    // The next page to ask for: the tasks table first, then the queue; nothing once both are done.
    std::optional<protocol::TablePageParams> next_page_request();
    // The request next_page_request() will give once a page of the outstanding request naming
    // `next_cursor` is applied; lets the next page be asked for while this one is still being read.
    std::optional<protocol::TablePageParams> request_after(const std::optional<std::string>& next_cursor) const;
    // The lists the answer to the outstanding request may be read onto, so that no page's rows
    // are moved again: rows read there since the last page applied are dropped first.
    protocol::PageRows page_rows();
    // Checks the page against the outstanding request and appends its rows: those read onto
    // page_rows() since the last page applied, then any the page itself carries. A refused page's
    // rows are taken off again, as are rows read onto the section not asked for.
    [[nodiscard]] Result<void, TableLoadError> apply_page(protocol::TablePage page);

    struct Rows {
        std::vector<protocol::EventFrame> events;
        std::optional<std::vector<protocol::TaskDto>> tasks;              // absent when not wanted
        std::optional<std::vector<protocol::QueueOrderEntryDto>> queue;  // absent when not wanted
    };
    // Hands out the rows and ends the load.
    Rows take_page() &&;

    // The room the last applied page made for the rows its table is still to send, once: the
    // first page of a large table makes room for all of them. Nothing when no page made room.
    struct Room {
        void* data = nullptr;
        std::size_t bytes = 0;
    };
    std::optional<Room> take_new_room() { return std::exchange(new_room_, std::nullopt); }

    const std::string& epoch() const noexcept { return epoch_; }
    std::uint64_t sequence() const noexcept { return sequence_; }

private:
    struct Outstanding {
        protocol::TableSection section;
        std::optional<std::string> cursor;
    };

    std::string epoch_;
    // Each accepted page's rows are moved onto one list as it comes, and the list is made room for
    // once from the table's announced size: rows kept page by page and joined at the end would
    // fill a second table's worth of fresh memory in one go after the last page.
    std::vector<protocol::TaskDto> tasks_;
    std::optional<std::string> task_cursor_;
    bool tasks_wanted_ = false;
    bool tasks_done_ = true;
    std::vector<protocol::QueueOrderEntryDto> queue_;
    std::optional<std::string> queue_cursor_;
    bool queue_wanted_ = false;
    bool queue_done_ = true;
    // The cursors requested so far in each section, to tell a cycle of cursors.
    std::set<std::string> task_cursors_asked_;
    std::set<std::string> queue_cursors_asked_;
    // How many rows of each list came with pages applied; the rest were read onto it since.
    protocol::PageRows::Lengths applied_;
    std::vector<protocol::EventFrame> events_;
    std::optional<Room> new_room_;
    std::optional<Outstanding> outstanding_;
    std::uint64_t sequence_ = 0;
};

// The task list becomes `rows`; runtime samples of tasks that are gone or finished are dropped and
// those of tasks no longer transferring are marked idle. `taskTotal` becomes absent.
void replace_tasks(protocol::DaemonSnapshot& snapshot, std::vector<protocol::TaskDto> rows);
// The queue positions become `rows` sorted by order (then task id) and numbered from 1.
// `queueTotal` becomes absent.
void set_queue_rows(protocol::DaemonSnapshot& snapshot, std::vector<protocol::QueueOrderEntryDto> rows);
// The empty daemon snapshot every mirror starts from.
protocol::DaemonSnapshot empty_daemon_snapshot();
// A frame of the daemon source carrying `event`, stamped with `epoch` and `sequence`, no previous.
protocol::EventFrame frame_from_daemon_event(std::string epoch, std::uint64_t sequence, protocol::DaemonEvent event);

}  // namespace quorvale::agent::daemon_client
