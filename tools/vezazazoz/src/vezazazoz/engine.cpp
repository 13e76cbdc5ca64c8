// engine.cpp: the stand-in daemon's in-memory download engine: its construction, clock and events.
// One mutex guards every table; it is held only while a call or a tick runs, never across a wait.
// The class is written in several files, one concern each: engine_tables.cpp (snapshot, table
// pages, self-description, log exports), engine_tasks.cpp (tasks and groups), engine_config.cpp
// (configuration, site logins, plugin views, migrations), engine_transfers.cpp (the simulated
// transfers) and engine_files.cpp (files on disk, task edits, the HTTP side's credentials and blobs).
#include "vezazazoz/engine.hpp"

#include <chrono>
#include <ctime>

#include "base/random.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/task_notice.hpp"
#include "vezazazoz/components.hpp"
#include "vezazazoz/engine_support.hpp"
#include "vezazazoz/plugins.hpp"
#include "vezazazoz/rss.hpp"

namespace quorvale::vezazazoz {

using protocol::RpcErrorCode;
namespace status = protocol::task_status;

// The outer code is the same for every domain error; callers tell them apart by the typed code in
// the data. The field names the offending parameter, where there is one.
protocol::RpcErrorObject domain_error(RpcErrorCode code, std::string message, std::optional<std::string> field,
                                      bool retryable) {
    protocol::RpcErrorObject error;
    error.code = protocol::kDomainErrorCode;
    error.message = std::move(message);
    error.data = protocol::RpcErrorData{.code = code, .retryable = retryable, .field = std::move(field)};
    return error;
}

// Members are initialized in the order the class declares them. components_ therefore reads
// options_, already filled, and not the parameter it was moved from. Only the sending half of the
// broadcast is kept; receivers come from subscribe(). The exports are copied, so acknowledging one
// need not alter the scenario.
Engine::Engine(async::Clock& clock, Scenario& scenario, EngineOptions options)
    : clock_(clock),
      scenario_(scenario),
      options_(std::move(options)),
      events_(async::broadcast<EventText>(scenario.event_capacity).first),
      epoch_(Uuid::new_v4().hyphenated()),
      gateway_export_(scenario.gateway_export),
      link_export_(scenario.link_export),
      plugins_(std::make_shared<PluginStore>()),
      rss_(std::make_shared<RssTable>()),
      components_(std::make_shared<ComponentStore>(options_.data_dir)),
      page_ahead_([this](const protocol::TablePageParams& params) { return write_page_ahead(params); }) {
    // Configuration values are kept as text, numbers included; max_concurrent() parses this one at
    // each use.
    config_values_["default_save_dir"] = options_.save_dir.string();
    config_values_["max_concurrent_tasks"] = "5";
    // Paused, so a large seeded table stays still while it is paged.
    Lock lock(mutex_);
    for (std::uint64_t i = 0; i < scenario.seed_tasks; ++i) {
        add_task(lock, NewTask{.url = "https://seed.invalid/file-" + std::to_string(i), .start_paused = true});
    }
}

async::BroadcastReceiver<EventText> Engine::subscribe() { return events_.subscribe(); }

// epoch() and sequence() lock separately, so an event may fall between two such calls and the pair
// need not belong together.
std::string Engine::epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

std::uint64_t Engine::sequence() const {
    std::lock_guard lock(mutex_);
    return sequence_;
}

std::string Engine::timestamp() const {
    const auto now = clock_.system_now();
    // The count is split into whole seconds and a remainder: 1700000000123 gives 1700000000 and
    // 123, written as 2023-11-14T22:13:20.123Z.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

// A missing, unreadable or below-one setting counts as 5. Others are capped by the scenario: "20"
// under a transfer limit of 8 gives 8. It reads the configuration without locking, so the caller
// must hold mutex_.
std::int32_t Engine::max_concurrent() const {
    const auto it = config_values_.find("max_concurrent_tasks");
    if (it == config_values_.end()) return 5;
    const auto parsed = parse_i64(it->second);
    if (!parsed || *parsed < 1) return 5;
    return static_cast<std::int32_t>(std::min<std::int64_t>(*parsed, scenario_.transfer_limit));
}

void Engine::tables_changed() {
    // The stamp is atomic because pages written ahead are checked against it without the lock. The
    // kept pages need the lock, which the caller holds.
    page_stamp_.fetch_add(1, std::memory_order_release);
    kept_pages_.clear();
}

// A single moving task is enough to say no. The unnamed parameter is there to make callers prove
// they hold the lock.
bool Engine::can_page_ahead(const Lock&) const {
    return moving_.empty() && !scenario_.stall_cursors.armed() && !scenario_.quoted_cursors.armed();
}

void Engine::emit(const Lock&, json::value event) {
    // The new epoch starts its count again: the sequence is reset here and raised below, so its
    // first event normally carries sequence 1 and previous 0.
    if (scenario_.change_epoch.fire()) {
        epoch_ = Uuid::new_v4().hyphenated();
        sequence_ = 0;
    }
    // A skip goes from 7 to 9 and sends previous 8, so a client whose last event was 7 can see
    // that one is missing.
    sequence_ += scenario_.skip_sequence.fire() ? 2 : 1;
    // Needed even for events that touch no table row, because written pages carry the epoch and
    // sequence they were made with.
    tables_changed();

    namespace w = protocol::json_writer;
    // The frame is written once and shared by pointer, so more links do not mean more serializing.
    auto text = std::make_shared<std::string>();
    text->reserve(256);
    *text += R"({"jsonrpc":"2.0","method":"service.event","params":{"epoch":)";
    w::string(*text, epoch_);
    *text += ",\"sequence\":";
    w::u64(*text, sequence_);
    *text += ",\"previous\":";
    w::u64(*text, sequence_ - 1);
    *text += R"(,"event":{"service":"daemon","event":)";
    w::value(*text, event);
    *text += "}}}";
    // Sent while the lock is still held, so frames enter the broadcast in sequence order.
    events_.send(std::move(text));
}

// Takes the lock itself. Code that already holds mutex_ must call emit() instead, or it would
// deadlock.
void Engine::publish(json::value event) {
    Lock lock(mutex_);
    emit(lock, std::move(event));
}

void Engine::emit_task_changed(const Lock& held, const Task& task) {
    emit(held, daemon_event("taskChanged", task.dto.to_value()));
    // A task's change can change the engine's load, which clients follow through the stats.
    if (!scenario_.report_load) return;
    // Only a change of the two counts is worth an event: a task that merely progresses, with 2
    // active and 1 pending before and after, sends no stats. The comparison is with the last pair
    // sent, which starts at 0 and 0.
    auto stats = runtime_stats();
    const std::pair<std::uint64_t, std::uint64_t> load{stats.at("activeTasks").to_number<std::uint64_t>(),
                                                       stats.at("pendingTasks").to_number<std::uint64_t>()};
    if (load == sent_load_) return;
    sent_load_ = load;
    emit(held, daemon_event("runtimeStatsChanged", std::move(stats)));
}

// The task pointers are read during this call only, under the caller's lock. Empty lists are sent
// as empty arrays.
void Engine::emit_queue_change(const Lock& held, std::vector<std::string> removed, std::vector<const Task*> added) {
    auto message = engine_message("queueOrderChanged");
    json::array removed_ids;
    for (auto& id : removed) removed_ids.emplace_back(std::move(id));
    json::array added_rows;
    for (const Task* task : added) {
        added_rows.push_back(protocol::QueueOrderEntryDto{task->dto.task_id, task->order}.to_value());
    }
    message.emplace("removed", std::move(removed_ids));
    message.emplace("added", std::move(added_rows));
    emit(held, daemon_event("engine", std::move(message)));
}

// Rows follow the order of groups_. It does not lock, so the caller must hold mutex_.
json::value Engine::groups_value() const {
    json::array list;
    for (const auto& group : groups_) {
        json::object row;
        row.emplace("groupId", group.group_id);
        row.emplace("name", group.name);
        row.emplace("sourceUrl", group.source_url);
        row.emplace("saveDir", group.save_dir);
        row.emplace("createdAt", group.created_at);
        list.push_back(std::move(row));
    }
    return list;
}

void Engine::emit_task_notice(const Lock& held, const Task& task, std::string_view event) {
    // A scripted burst: "queue.started" notices, then the completion notice many times.
    if (event == "task.completed" && scenario_.notice_burst) {
        // With queue_started 2 and repeat 3, five separate events go out, each with its own
        // sequence and delivery id. A repeat of 0 sends no completion notice at all.
        for (std::uint64_t i = 0; i < scenario_.notice_burst->queue_started; ++i) emit_one_notice(held, task, "queue.started");
        for (std::uint64_t i = 0; i < scenario_.notice_burst->repeat; ++i) emit_one_notice(held, task, event);
        return;
    }
    emit_one_notice(held, task, event);
}

void Engine::emit_one_notice(const Lock& held, const Task& task, std::string_view event) {
    protocol::TaskNoticeDto notice;
    notice.delivery_id = Uuid::new_v4().hyphenated();
    notice.event = std::string(event);
    // Read straight from the system clock, not through clock_ as timestamp() does, so a
    // substituted clock does not affect it.
    notice.timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    notice.queue_id = task.dto.queue_id;
    notice.queue_name = task.dto.queue_id;
    notice.task = protocol::TaskNoticeTaskDto{.id = task.dto.task_id,
                                              .file_name = task.dto.file_name,
                                              .url = task.dto.url,
                                              .save_dir = task.dto.save_dir,
                                              .total_bytes = task.dto.total_bytes,
                                              .status = task.dto.status,
                                              .error_message = task.dto.error_message};
    emit(held, daemon_event("taskNotice", notice.to_value()));
}

void Engine::emit_groups(const Lock& held) { emit(held, daemon_event("groupsChanged", groups_value())); }

// The time is read once, so every task in a tick is moved on to the same instant.
void Engine::tick() {
    const auto now = clock_.now();
    Lock lock(mutex_);
    std::size_t running = 0;
    // Counts the tasks already active before any is advanced. at() relies on moving_ naming only
    // tasks still in the table.
    for (const auto number : moving_) running += is_active(tasks_.at(number).dto.status) ? 1 : 0;
    // Advancing changes the set; the tasks are visited in creation order, as the table holds them.
    const std::vector<std::uint64_t> numbers(moving_.begin(), moving_.end());
    // The count is passed by reference, so advance() can account for a start or finish before the
    // next task is looked at. Creation order lets older tasks come first.
    for (const auto number : numbers) advance(lock, tasks_.at(number), now, running);
}

}  // namespace quorvale::vezazazoz
