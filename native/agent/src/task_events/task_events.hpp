// task_events.hpp: the life of each download (started, paused, removed, completed, failed) derived
// from the event hub, as a small broadcast, with the current speeds of the active tasks.
// Lock order: the event hub's mutex first, then the task-event state's; neither across a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/broadcast.hpp"
#include "async/task.hpp"
#include "protocol/task.hpp"
#include "event_hub/event_hub.hpp"
#include "server/task_event.hpp"

namespace quorvale::agent::task_events {

// Values a consumer that falls further behind loses, oldest first.
inline constexpr std::size_t kTaskEventCapacity = 256;

using api::SpeedMap;
using api::TaskEvent;
using api::TaskEventKind;
using api::TaskSpeeds;

using StatusMap = std::unordered_map<std::string, std::int32_t>;

struct TaskEventState {
    StatusMap statuses;
    SpeedMap speeds;
};

// Records `status` for the task and gives the transition it makes, if it is one worth telling.
std::optional<TaskEvent> record_status(StatusMap& statuses, const std::string& task_id, std::int32_t status);

// Applies one task record: forgets the speeds of an inactive task, then records its status
// (except for a task the daemon reports as deleted).
std::optional<TaskEvent> apply_task(TaskEventState& state, const protocol::TaskDto& task);

// Aligns the tables with a complete task list: vanished tasks are forgotten (unfinished ones with
// a Removed event), new ones recorded silently; known tasks keep the status recorded earlier.
std::vector<TaskEvent> reconcile(TaskEventState& state, const std::vector<protocol::TaskDto>& tasks);

// Broadcasts the events in order; nobody listening drops them silently.
void send(async::BroadcastSender<TaskEvent>& sender, std::vector<TaskEvent> events);

// TaskEventHub: a cheap, copyable handle over the tables and the broadcast of one fan-out.
class TaskEventHub {
public:
    // A hub with empty tables and no fan-out of its own; start() is the normal way to get one.
    static TaskEventHub create();

    // The events sent after this call.
    async::BroadcastReceiver<TaskEvent> subscribe() const { return shared_->sender.subscribe(); }

    // Runs `read` on the tables under the state mutex; keep it short and never wait in it.
    template <typename F>
    auto with_state(F read) const {
        std::lock_guard lock(shared_->mutex);
        return read(static_cast<const TaskEventState&>(shared_->state));
    }
    SpeedMap speeds() const {
        return with_state([](const TaskEventState& state) { return state.speeds; });
    }
    std::optional<std::int32_t> status_of(const std::string& task_id) const;

private:
    friend TaskEventHub start(const async::Executor& executor, event_hub::EventHub hub);
    friend boost::asio::awaitable<void> fan_out(event_hub::EventReceiver receiver, event_hub::EventHub hub,
                                                TaskEventHub events, std::uint64_t start_sequence);

    struct Shared {
        explicit Shared(async::BroadcastSender<TaskEvent> sender) : sender(std::move(sender)) {}
        mutable std::mutex mutex;
        TaskEventState state;
        async::BroadcastSender<TaskEvent> sender;
    };
    explicit TaskEventHub(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
};

// A task-event hub over `hub`: subscribes to the event hub, seeds the statuses from its snapshot
// without events and spawns the fan-out task, which runs until the runtime ends. Its tables follow
// the hub from then on, whether anyone reads them yet or not.
TaskEventHub start(const async::Executor& executor, event_hub::EventHub hub);

// The fan-out task: turns every frame after `start_sequence` into task events.
boost::asio::awaitable<void> fan_out(event_hub::EventReceiver receiver, event_hub::EventHub hub, TaskEventHub events,
                                     std::uint64_t start_sequence);

}  // namespace quorvale::agent::task_events
