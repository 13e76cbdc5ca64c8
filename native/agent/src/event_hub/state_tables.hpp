// state_tables.hpp: everything the agent's clients may see: the mirrored daemon tables and the agent's records.
// Lives inside the event hub; changed only by apply_event, always under the hub mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/agent_event.hpp"
#include "protocol/agent_snapshot.hpp"
#include "protocol/daemon_event.hpp"
#include "protocol/daemon_snapshot.hpp"
#include "protocol/engine_message.hpp"
#include "protocol/task.hpp"

namespace quorvale::agent::event_hub {

// A snapshot that leaves out its task and queue rows reports how many there are instead; rows it
// still carries are counted as they stand. Called before the rows are taken out.
void count_table_rows(protocol::DaemonSnapshot& snapshot, std::size_t tasks, std::size_t positions);

class AgentStateTables {
public:
    AgentStateTables() = default;
    // Tables holding `initial` (the runtime derives it from the persisted agent state).
    explicit AgentStateTables(protocol::AgentSnapshot initial);

    // The one way the tables change. Never fails and never waits.
    void apply_event(const protocol::AgentEvent& event);
    // The same change, taking from `event` what its broadcast form leaves out instead of copying
    // it: the row lists of a replaced snapshot move into the tables, and the event states them
    // by their number, as the broadcast does.
    void take_event(protocol::AgentEvent& event);

    // Everything the tables hold, in the form clients receive it.
    const protocol::AgentSnapshot& view() const noexcept { return state_; }
    const protocol::DaemonSnapshot& daemon() const noexcept { return state_.daemon; }

    // The task row with this id, through the task index; null when there is none.
    const protocol::TaskDto* find_task(std::string_view task_id);

    // Copies of the rows whose status `wanted` accepts, in table order. Clients poll for the few
    // active rows among thousands every second: while the index is current its status column is
    // read, so only the kept rows are touched.
    template <typename Wanted>
    std::vector<protocol::TaskDto> rows_with_status(Wanted wanted) const {
        const auto& tasks = state_.daemon.tasks;
        std::vector<protocol::TaskDto> kept;
        if (index_current()) {
            for (std::size_t i = 0; i < index_.statuses.size(); ++i) {
                if (wanted(index_.statuses[i])) kept.push_back(tasks[i]);
            }
            return kept;
        }
        for (const auto& task : tasks) {
            if (wanted(task.status)) kept.push_back(task);
        }
        return kept;
    }

private:
    void apply_daemon(const protocol::DaemonEvent& event);
    void apply_engine(const protocol::WsServerMsg& message);

    protocol::TaskDto* find_row(std::string_view task_id);
    void upsert_task(const protocol::TaskDto& task);
    void remove_task(const std::string& task_id);
    void remove_tasks(const std::vector<std::string>& task_ids);
    void settle_runtime(const std::string& task_id, std::int32_t status);
    void apply_runtime_sample(const protocol::TaskRuntimeDto& sample);
    void apply_task_progress(const protocol::WsServerMsg::TaskProgress& progress);
    void apply_segment_progress(const protocol::WsServerMsg::SegmentProgress& progress);
    void apply_session(const std::optional<protocol::AgentSessionDto>& session);
    void apply_cloud_connection(const protocol::CloudConnectionDto& connection);
    void replace_tasks(std::vector<protocol::TaskDto> tasks);

    // Task id to row position and each row's status, valid for the row list it was built for:
    // the list's storage and length are its tag, so a replaced or shrunk list is noticed and the
    // index rebuilt. Every change of a row's status writes the status column too.
    struct TaskIndex {
        std::unordered_map<std::string, std::size_t> rows;
        std::vector<std::int32_t> statuses;
        const protocol::TaskDto* data = nullptr;
        std::size_t size = 0;
        bool built = false;
    };
    void refresh_index();
    bool index_current() const noexcept {
        return index_.built && index_.data == state_.daemon.tasks.data() && index_.size == state_.daemon.tasks.size();
    }

    protocol::AgentSnapshot state_;
    TaskIndex index_;
};

}  // namespace quorvale::agent::event_hub
