// state_tables.cpp: how each agent event, daemon event and engine message changes the tables.
// Rows are found through an index rebuilt lazily after the list was replaced or shrank; appends extend it.
#include "event_hub/state_tables.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorvale::agent::event_hub {

namespace {

namespace task_status = protocol::task_status;

// Decides whether runtime data may still show activity: settle_runtime leaves such a task's entry
// alone, while the sample and segment rules switch off active flags for every other status.
bool is_running(std::int32_t status) {
    return status == task_status::kDownloading || status == task_status::kPreparing;
}

void mark_segments_inactive(protocol::TaskRuntimeDto& entry) {
    for (auto& segment : entry.segments) segment.active = false;
}

// The engine reports a task it removed as failed with this message.
bool is_deleted_report(std::int32_t status, const std::string& error_message) {
    // Both halves must match. An error with any other text is an ordinary failure and keeps its
    // row, while this pair makes apply_task_progress remove the task; classify_engine in the
    // coalescer tests status and message in the same way.
    return status == task_status::kError && error_message == "deleted";
}

// An identity that no row carries changes nothing, and the whole list is walked, so every row with
// that identity is switched off.
void disable_plugin(std::vector<protocol::PluginDto>& plugins, const std::string& identity,
                    const std::string& reason) {
    for (auto& plugin : plugins) {
        if (plugin.identity != identity) continue;
        plugin.enabled = false;
        plugin.disabled_reason = reason;
    }
}

// Payload types that change no table. The last branch of apply_daemon asserts on this list, so a
// new payload type fails to compile until it is given a rule or added here.
template <typename T>
constexpr bool kIgnored = std::is_same_v<T, protocol::TaskActivityDto> || std::is_same_v<T, protocol::TaskNoticeDto> ||
                          std::is_same_v<T, protocol::PluginViewFrameDto> ||
                          std::is_same_v<T, protocol::DaemonEvent::PluginViewClosed> ||
                          std::is_same_v<T, protocol::DaemonEvent::PluginToast>;

// The snapshot that `event` replaces the daemon's with, if it is such an event.
protocol::DaemonSnapshot* replacing_snapshot(protocol::AgentEvent& event) {
    using Kind = protocol::AgentEventKind;
    // A whole snapshot can arrive as an agent event of its own or as the payload of a daemon
    // event. Both forms are looked for, since take_event copies the row lists of a form it does
    // not recognise. The double dereference goes through the pointer and then the Box.
    if (auto* replaced = event.get_if<Kind::daemon_snapshot_replaced>()) return &**replaced;
    if (auto* daemon = event.get_if<Kind::daemon>()) {
        if (auto* replaced = std::get_if<protocol::Box<protocol::DaemonSnapshot>>(&daemon->payload)) {
            return &**replaced;
        }
    }
    return nullptr;
}

}  // namespace

// The index starts unbuilt, so the first lookup builds it over whatever rows `initial` brought.
AgentStateTables::AgentStateTables(protocol::AgentSnapshot initial) : state_(std::move(initial)) {}

// ---- Task rows ----

void AgentStateTables::refresh_index() {
    const auto& tasks = state_.daemon.tasks;
    // Every lookup passes here, so the usual case has to be this cheap comparison of the built
    // flag, storage address and length.
    if (index_current()) return;
    index_.rows.clear();
    index_.rows.reserve(tasks.size());
    index_.statuses.clear();
    index_.statuses.reserve(tasks.size());
    // With duplicate ids the first row is the one found, as a front-to-back search would.
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // emplace keeps an existing key. Ids a, b, a give rows a=0 and b=1, while the status
        // column still gets three entries, because statuses[i] must belong to tasks[i].
        index_.rows.emplace(tasks[i].task_id, i);
        index_.statuses.push_back(tasks[i].status);
    }
    index_.data = tasks.data();
    index_.size = tasks.size();
    index_.built = true;
}

// Looks the id up in the index, then checks the hit against the row itself. The pointer is good
// until the row list next grows, shrinks or is replaced.
protocol::TaskDto* AgentStateTables::find_row(std::string_view task_id) {
    auto& tasks = state_.daemon.tasks;
    for (int attempt = 0; attempt < 2; ++attempt) {
        refresh_index();
        const auto found = index_.rows.find(std::string(task_id));
        // A miss is believed without a check of the list, which is why code that swaps the list
        // must reset index_.built itself and not count on the address and length having changed.
        if (found == index_.rows.end()) return nullptr;
        if (found->second < tasks.size() && tasks[found->second].task_id == task_id) return &tasks[found->second];
        // The list was replaced by one with the same storage and length: build afresh once.
        index_.built = false;
    }
    return nullptr;
}

const protocol::TaskDto* AgentStateTables::find_task(std::string_view task_id) {
    return find_row(task_id);
}

// A known id is overwritten in place and keeps its position in the table; an unknown one goes to
// the end.
void AgentStateTables::upsert_task(const protocol::TaskDto& task) {
    auto& tasks = state_.daemon.tasks;
    if (auto* row = find_row(task.task_id)) {
        *row = task;
        // rows_with_status reads this column instead of the rows while the index is current, so a
        // row's status must not change without it.
        index_.statuses[static_cast<std::size_t>(row - tasks.data())] = task.status;
        return;
    }
    // find_row left the index valid for the list as it was; extend it for the appended row.
    tasks.push_back(task);
    // The row is already in the list, so its position is size - 1: appended to three rows, it gets
    // position 3.
    index_.rows.emplace(task.task_id, tasks.size() - 1);
    index_.statuses.push_back(task.status);
    // push_back may have moved the rows to new storage. Without taking the address and length
    // again, the next lookup would see a stale tag and rebuild the whole index for each appended
    // task.
    index_.data = tasks.data();
    index_.size = tasks.size();
}

void AgentStateTables::replace_tasks(std::vector<protocol::TaskDto> tasks) {
    state_.daemon.tasks = std::move(tasks);
    // The new list can have the old one's address and length, which the tag cannot tell apart, so
    // the index is dropped outright.
    index_.built = false;
}

void AgentStateTables::remove_task(const std::string& task_id) {
    // Erasing shifts the rows behind the gap, so the stored positions are void once something was
    // erased. With no match the list is untouched and the index stays.
    if (std::erase_if(state_.daemon.tasks, [&](const auto& row) { return row.task_id == task_id; }) > 0) {
        index_.built = false;
    }
    // Runs even when no row matched, so a runtime entry cannot outlast a deletion.
    state_.daemon.task_runtime.erase(task_id);
}

void AgentStateTables::remove_tasks(const std::vector<std::string>& task_ids) {
    // The set holds views into task_ids, which outlives it. It lets one pass over the table serve
    // the whole batch: 500 ids cost one walk of the rows, not 500.
    const std::unordered_set<std::string_view> gone(task_ids.begin(), task_ids.end());
    if (std::erase_if(state_.daemon.tasks, [&](const auto& row) { return gone.contains(row.task_id); }) > 0) {
        index_.built = false;
    }
    for (const auto& id : task_ids) state_.daemon.task_runtime.erase(id);
}

// Brings a task's runtime entry in line with a new status. A running task keeps it as it is, a
// completed one loses it, and with any other status the entry stays, with its segments, but shows
// no transfers, peers or active segments.
void AgentStateTables::settle_runtime(const std::string& task_id, std::int32_t status) {
    if (is_running(status)) return;
    auto& runtime = state_.daemon.task_runtime;
    if (status == task_status::kCompleted) {
        runtime.erase(task_id);
        return;
    }
    const auto entry = runtime.find(task_id);
    // No entry is created here: a task without runtime data stays without it.
    if (entry == runtime.end()) return;
    entry->second.active_transfers = 0;
    entry->second.connected_peers = 0;
    mark_segments_inactive(entry->second);
}

void AgentStateTables::apply_runtime_sample(const protocol::TaskRuntimeDto& sample) {
    auto& runtime = state_.daemon.task_runtime;
    const auto stored = runtime.find(sample.task_id);
    // Samples can arrive out of order; a numbered entry only takes newer samples.
    if (stored != runtime.end() && stored->second.sample_sequence != 0 &&
        sample.sample_sequence <= stored->second.sample_sequence) {
        // With 7 stored, samples 5 and 7 are dropped and 8 is taken. An unnumbered sample,
        // sequence 0, is dropped too once a numbered one is stored; while the stored entry is at
        // 0, any sample passes.
        return;
    }
    const auto* row = find_row(sample.task_id);
    // Completion erased the runtime entry in settle_runtime; without this check a late sample
    // would bring it back. A sample for a task with no row is dropped as well.
    if (row == nullptr || row->status == task_status::kCompleted) return;

    protocol::TaskRuntimeDto entry = sample;
    // A sample without segments would wipe the known ones, so they are carried over. This comes
    // before the status check below so that carried segments are marked inactive as well.
    if (entry.segments.empty() && stored != runtime.end()) entry.segments = stored->second.segments;
    // A sample can arrive after its task has stopped. Its figures are kept, but it must not make
    // the task look as if it were still transferring.
    if (!is_running(row->status)) {
        entry.active_transfers = 0;
        mark_segments_inactive(entry);
    }
    runtime.insert_or_assign(sample.task_id, std::move(entry));
}

void AgentStateTables::apply_task_progress(const protocol::WsServerMsg::TaskProgress& progress) {
    // Tested before anything else, as the report would otherwise be stored in the row as a plain
    // failure.
    if (is_deleted_report(progress.status, progress.error_message)) {
        remove_task(progress.task_id);
        return;
    }
    // Done before the row lookup, so the runtime entry is settled even when the task has no row.
    settle_runtime(progress.task_id, progress.status);
    auto* row = find_row(progress.task_id);
    if (row == nullptr) return;
    row->status = progress.status;
    // The row is written directly here, not through upsert_task, so the status column has to be
    // brought along by hand.
    index_.statuses[static_cast<std::size_t>(row - state_.daemon.tasks.data())] = progress.status;
    row->downloaded_bytes = progress.downloaded_bytes;
    row->total_bytes = progress.total_bytes;
    // Copied even when empty, unlike the name, directory and URL below: an empty message clears
    // the error of an earlier failure.
    row->error_message = progress.error_message;
    row->uploaded_bytes = progress.uploaded_bytes;
    row->seeding_status = progress.seeding_status;
    row->seeding_message = progress.seeding_message;
    row->seeding_time_secs = progress.seeding_time_secs;
    // Progress samples leave these empty when they did not change.
    if (!progress.file_name.empty()) row->file_name = progress.file_name;
    if (!progress.save_dir.empty()) row->save_dir = progress.save_dir;
    if (!progress.url.empty()) row->url = progress.url;
}

void AgentStateTables::apply_segment_progress(const protocol::WsServerMsg::SegmentProgress& progress) {
    const auto* row = find_row(progress.task_id);
    // Must come before the map access below, which creates a missing entry: an unknown or
    // completed task would otherwise gain a runtime entry.
    if (row == nullptr || row->status == task_status::kCompleted) return;
    const bool running = is_running(row->status);
    auto& entry = state_.daemon.task_runtime[progress.task_id];
    // A numbered runtime sample already carries better segment data than this message.
    if (entry.sample_sequence != 0) return;
    entry.total_bytes = progress.total_bytes;
    entry.segments.clear();
    entry.segments.reserve(progress.segments.size());
    for (const auto& segment : progress.segments) {
        // The message's `active` is not read. For a running task the flag is left unset, meaning
        // not known; for a stopped one it is plainly false.
        entry.segments.push_back({.index = segment.index,
                                  .start_byte = segment.start_byte,
                                  .end_byte = segment.end_byte,
                                  .downloaded_bytes = segment.downloaded_bytes,
                                  .active = running ? std::nullopt : std::optional<bool>(false)});
    }
}

// ---- Agent events ----

void AgentStateTables::apply_session(const std::optional<protocol::AgentSessionDto>& session) {
    state_.session = session;
    // Signing in changes the session alone; devices, remote tasks and the cloud connection have
    // events of their own.
    if (session) return;
    // Signed out: nothing of the account may stay visible. The notification preferences stay.
    state_.cloud_devices.clear();
    state_.remote_tasks.clear();
    state_.cloud_connection = protocol::CloudConnectionDto{};
    // The fields are reset one by one, not by assigning a fresh record, because the preferences
    // that must survive live in the same record.
    auto& notify = state_.cloud_notify;
    notify.overview.reset();
    notify.recent_deliveries.clear();
    notify.recent_next_cursor.reset();
    notify.last_error_reason.reset();
    notify.updated_at_unix_ms.reset();
    notify.loading = false;
}

void AgentStateTables::apply_cloud_connection(const protocol::CloudConnectionDto& connection) {
    state_.cloud_connection = connection;
    // Any state but connected marks this machine's own entry offline and leaves the other devices
    // as last reported. Reconnecting does not set the flag back; in these tables that takes a new
    // device list.
    if (connection.state == protocol::CloudConnectionState::connected) return;
    for (auto& device : state_.cloud_devices) {
        if (device.is_current) device.is_online = false;
    }
}

void count_table_rows(protocol::DaemonSnapshot& snapshot, std::size_t tasks, std::size_t positions) {
    // Zero means there were no rows to count, so a total already in the snapshot stands. With
    // 100000 tasks and 0 positions, task_total becomes 100000 and queue_total keeps its value.
    if (tasks != 0) snapshot.task_total = tasks;
    if (positions != 0) snapshot.queue_total = positions;
}

void AgentStateTables::take_event(protocol::AgentEvent& event) {
    // Points into `event`, so changes made through it below are changes to the event the caller
    // goes on to use.
    auto* incoming = replacing_snapshot(event);
    if (incoming == nullptr) {
        apply_event(event);
        return;
    }
    // A table of a hundred thousand rows is loaded on every link-up: copying it here only for the
    // broadcast to drop it would double the work and, for a moment, the memory.
    std::vector<protocol::TaskDto> tasks;
    std::vector<protocol::QueuePositionDto> positions;
    // The lists leave the event before apply_event copies the snapshot, so that copy is made with
    // both lists empty.
    tasks.swap(incoming->tasks);
    positions.swap(incoming->queue_positions);
    apply_event(event);
    // The order matters on both sides: after apply_event, so the computed totals go into the event
    // and not into the tables, and before the moves below, while the lists still have their sizes.
    count_table_rows(*incoming, tasks.size(), positions.size());
    state_.daemon.tasks = std::move(tasks);
    state_.daemon.queue_positions = std::move(positions);
    // The row list changed once more after apply_event, so the index must not be taken as built.
    index_.built = false;
}

// Each case dereferences get_if for the kind it has just matched. Most cases replace one record
// whole; the daemon, session and cloud connection cases have rules of their own.
void AgentStateTables::apply_event(const protocol::AgentEvent& event) {
    using Kind = protocol::AgentEventKind;
    switch (event.kind()) {
        case Kind::daemon: apply_daemon(*event.get_if<Kind::daemon>()); break;
        case Kind::daemon_snapshot_replaced:
            state_.daemon = **event.get_if<Kind::daemon_snapshot_replaced>();
            index_.built = false;
            break;
        case Kind::daemon_connection_changed:
            state_.daemon_connected = *event.get_if<Kind::daemon_connection_changed>();
            // Runtime samples describe live transfers; without a link they are stale.
            if (!state_.daemon_connected) state_.daemon.task_runtime.clear();
            break;
        case Kind::session_changed: apply_session(*event.get_if<Kind::session_changed>()); break;
        case Kind::sync_changed: state_.sync = *event.get_if<Kind::sync_changed>(); break;
        case Kind::cloud_connection_changed:
            apply_cloud_connection(*event.get_if<Kind::cloud_connection_changed>());
            break;
        case Kind::preferences_changed: state_.preferences = *event.get_if<Kind::preferences_changed>(); break;
        case Kind::gateway_changed: state_.gateway = *event.get_if<Kind::gateway_changed>(); break;
        case Kind::cloud_devices_changed: state_.cloud_devices = *event.get_if<Kind::cloud_devices_changed>(); break;
        case Kind::linked_devices_changed:
            state_.linked_devices = *event.get_if<Kind::linked_devices_changed>();
            break;
        case Kind::link_pairing_requests_changed:
            state_.link_pairing_requests = *event.get_if<Kind::link_pairing_requests_changed>();
            break;
        case Kind::link_discovered_changed:
            state_.link_discovered = *event.get_if<Kind::link_discovered_changed>();
            break;
        case Kind::remote_tasks_changed: state_.remote_tasks = *event.get_if<Kind::remote_tasks_changed>(); break;
        case Kind::pending_captures_changed:
            state_.pending_captures = *event.get_if<Kind::pending_captures_changed>();
            break;
        case Kind::shell_changed: state_.shell = *event.get_if<Kind::shell_changed>(); break;
        case Kind::power_changed: state_.power = *event.get_if<Kind::power_changed>(); break;
        case Kind::update_changed: state_.update = *event.get_if<Kind::update_changed>(); break;
        case Kind::cloud_notify_changed: state_.cloud_notify = *event.get_if<Kind::cloud_notify_changed>(); break;
        // These three leave the tables alone. In particular session_revoked does not sign out
        // here: the session and account data go when session_changed arrives without a session.
        case Kind::capture_tasks_started:
        case Kind::capture_tasks_resumed:
        case Kind::session_revoked: break;
    }
}

// ---- Daemon events ----

void AgentStateTables::apply_daemon(const protocol::DaemonEvent& event) {
    auto& daemon = state_.daemon;
    // `if constexpr` compiles one branch per payload type, so a payload is handled by the first
    // type that matches and by no other.
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, protocol::TaskRuntimeDto>) {
                apply_runtime_sample(payload);
            } else if constexpr (std::is_same_v<T, protocol::Box<protocol::DaemonSnapshot>>) {
                daemon = *payload;
                // Assigning the snapshot can reuse the old storage, and with an equal row count
                // the index tag would still look valid.
                index_.built = false;
            } else if constexpr (std::is_same_v<T, protocol::DaemonEvent::TablesReloading>) {
                // The two tables reload separately. A table that is named is emptied and the
                // announced total stands in for its rows; the other keeps its contents. Runtime
                // entries are not touched.
                if (payload.tasks) {
                    replace_tasks({});
                    daemon.task_total = payload.tasks;
                }
                if (payload.queue) {
                    daemon.queue_positions.clear();
                    daemon.queue_total = payload.queue;
                }
            } else if constexpr (std::is_same_v<T, protocol::WsServerMsg>) {
                apply_engine(payload);
            } else if constexpr (std::is_same_v<T, protocol::TaskDto>) {
                upsert_task(payload);
                // A full row can bring a status change just as a progress report can, so the
                // runtime entry follows it here too.
                settle_runtime(payload.task_id, payload.status);
            } else if constexpr (std::is_same_v<T, std::vector<protocol::TaskDto>>) {
                // A list of tasks adds and updates rows but removes none; rows it does not mention
                // stay. The engine's TasksSnapshot is the message that replaces the table.
                for (const auto& task : payload) {
                    upsert_task(task);
                    settle_runtime(task.task_id, task.status);
                }
            } else if constexpr (std::is_same_v<T, protocol::DaemonEvent::TaskDeleted>) {
                remove_task(payload.task_id);
            } else if constexpr (std::is_same_v<T, protocol::DaemonEvent::TasksDeleted>) {
                remove_tasks(payload.task_ids);
            } else if constexpr (std::is_same_v<T, std::vector<protocol::QueueDto>>) {
                daemon.queues = payload;
            } else if constexpr (std::is_same_v<T, std::vector<protocol::GroupDto>>) {
                daemon.groups = payload;
            } else if constexpr (std::is_same_v<T, protocol::DaemonConfigSnapshot>) {
                daemon.config = payload;
            } else if constexpr (std::is_same_v<T, protocol::DaemonEvent::RssChanged>) {
                // Sets the revision to the daemon's own number, whereas RssItemsChanged below
                // counts up from whatever is stored.
                daemon.rss_item_revisions.insert_or_assign(payload.source_id, payload.item_revision);
            } else if constexpr (std::is_same_v<T, std::vector<protocol::PluginDto>>) {
                daemon.plugins = payload;
            } else if constexpr (std::is_same_v<T, std::vector<protocol::ComponentStatusDto>>) {
                daemon.components = payload;
            } else if constexpr (std::is_same_v<T, std::vector<protocol::WebhookDeliveryDto>>) {
                daemon.webhook_deliveries = payload;
            } else if constexpr (std::is_same_v<T, protocol::DaemonEvent::WebhooksCleared>) {
                daemon.webhook_deliveries.clear();
            } else if constexpr (std::is_same_v<T, protocol::DaemonRuntimeStatsDto>) {
                daemon.runtime_stats = payload;
            } else if constexpr (std::is_same_v<T, protocol::SelectionRequestDto>) {
                // A request sent again replaces the waiting one and moves to the end, so a request
                // id appears once in the list.
                std::erase_if(daemon.pending_selections,
                              [&](const auto& pending) { return pending.request_id == payload.request_id; });
                daemon.pending_selections.push_back(payload);
            } else if constexpr (std::is_same_v<T, protocol::DaemonEvent::SelectionResolved>) {
                std::erase_if(daemon.pending_selections,
                              [&](const auto& pending) { return pending.request_id == payload.request_id; });
            } else {
                // Reached for payload types without a branch above. The condition depends on T, so
                // it fails to compile just for a type that is missing from kIgnored.
                static_assert(kIgnored<T>, "every daemon event needs a rule");
            }
        },
        event.payload);
}

void AgentStateTables::apply_engine(const protocol::WsServerMsg& message) {
    using Msg = protocol::WsServerMsg;
    auto& daemon = state_.daemon;
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, Msg::TaskProgress>) {
                apply_task_progress(payload);
            } else if constexpr (std::is_same_v<T, Msg::TasksSnapshot>) {
                replace_tasks(payload.tasks);
                // The rows are now in the table, so a total announced by an earlier reload or
                // snapshot no longer applies. The queue positions below follow the same rule.
                daemon.task_total.reset();
            } else if constexpr (std::is_same_v<T, Msg::SegmentProgress>) {
                apply_segment_progress(payload);
            } else if constexpr (std::is_same_v<T, Msg::TaskMetaProbed>) {
                if (auto* row = find_row(payload.task_id)) {
                    // An empty name leaves the known one in place, while the size is overwritten
                    // in every case.
                    if (!payload.file_name.empty()) row->file_name = payload.file_name;
                    row->total_bytes = payload.total_bytes;
                }
            } else if constexpr (std::is_same_v<T, Msg::TaskQueueChanged>) {
                if (auto* row = find_row(payload.task_id)) row->queue_id = payload.queue_id;
            } else if constexpr (std::is_same_v<T, Msg::TaskRouteChanged>) {
                if (auto* row = find_row(payload.task_id)) row->auto_route = payload.route;
            } else if constexpr (std::is_same_v<T, Msg::QueuesChanged>) {
                daemon.queues = payload.queues;
            } else if constexpr (std::is_same_v<T, Msg::GroupsChanged>) {
                daemon.groups = payload.groups;
            } else if constexpr (std::is_same_v<T, Msg::WebhookDeliveriesChanged>) {
                daemon.webhook_deliveries = payload.deliveries;
            } else if constexpr (std::is_same_v<T, Msg::QueuePositionsChanged>) {
                daemon.queue_positions = payload.positions;
                daemon.queue_total.reset();
            } else if constexpr (std::is_same_v<T, Msg::QueueOrderChanged>) {
                // Patches the stored order in place and leaves queue_total as it was, since a
                // patch does not bring the full list.
                protocol::QueuePositionDto::apply_order_change(daemon.queue_positions, payload.removed, payload.added);
            } else if constexpr (std::is_same_v<T, Msg::FileMissingChanged>) {
                for (const auto& update : payload.updates) {
                    if (auto* row = find_row(update.task_id)) row->file_missing = update.missing;
                }
            } else if constexpr (std::is_same_v<T, Msg::PriorityTaskChanged>) {
                // The list ends up with at most one id; an empty id means no task has priority.
                daemon.priority.clear();
                if (!payload.priority_task_id.empty()) daemon.priority.push_back(payload.priority_task_id);
            } else if constexpr (std::is_same_v<T, Msg::PluginAutoDisabled>) {
                disable_plugin(daemon.plugins, payload.identity, payload.reason);
            } else if constexpr (std::is_same_v<T, Msg::RssSourcesChanged>) {
                daemon.rss_sources = payload.sources;
            } else if constexpr (std::is_same_v<T, Msg::RssItemsChanged>) {
                auto& revision = daemon.rss_item_revisions[payload.source_id];
                // A source not seen before starts at 0, so its first change gives 1. At the
                // maximum the count stays put, because wrapping to 0 would make the newest
                // revision look like the oldest.
                if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
            }
            // Every other engine message leaves the tables as they are.
        },
        message.message);
}

}  // namespace quorvale::agent::event_hub
