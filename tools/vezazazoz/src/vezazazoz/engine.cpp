// engine.cpp: the stand-in daemon's in-memory download engine.
// One mutex guards every table; it is held only while a call or a tick runs, never across a wait.
#include "vezazazoz/engine.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>

#include "base/random.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/task_notice.hpp"
#include "vezazazoz/components.hpp"
#include "vezazazoz/plugins.hpp"
#include "vezazazoz/rss.hpp"
#include "vezazazoz/task_files.hpp"

namespace quorvale::vezazazoz {

using protocol::RpcErrorCode;
namespace status = protocol::task_status;

protocol::RpcErrorObject domain_error(RpcErrorCode code, std::string message, std::optional<std::string> field,
                                      bool retryable) {
    protocol::RpcErrorObject error;
    error.code = protocol::kDomainErrorCode;
    error.message = std::move(message);
    error.data = protocol::RpcErrorData{.code = code, .retryable = retryable, .field = std::move(field)};
    return error;
}

namespace {

constexpr std::uint32_t kMaxPageSize = 5000;

json::value empty_object() { return json::object(); }

// The host of a URL in lower case, without user information, port or brackets; empty when none.
std::string host_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        rest = rest.substr(1, rest.find(']') == std::string_view::npos ? rest.size() - 1 : rest.find(']') - 1);
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        rest = rest.substr(0, colon);
    }
    std::string host(rest);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host;
}

std::string lower_ascii_text(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Hosts under the reserved top-level name "invalid" never resolve: the simulated transfer fails.
bool is_unresolvable(std::string_view host) {
    return host == "invalid" || (host.size() > 8 && host.substr(host.size() - 8) == ".invalid");
}

// The last path segment of a URL, or empty.
std::string name_from_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    auto rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash);
    return std::string(rest.substr(rest.rfind('/') + 1));
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

json::object engine_message(std::string_view type) {
    json::object message;
    message.emplace("type", type);
    return message;
}

json::value daemon_event(std::string_view type, json::value data) {
    json::object event;
    event.emplace("type", type);
    event.emplace("data", std::move(data));
    return event;
}

protocol::RpcErrorObject task_not_found(std::string_view task_id) {
    return domain_error(RpcErrorCode::not_found, "no task " + std::string(task_id), "taskId");
}

protocol::RpcErrorObject group_not_found(std::string_view group_id) {
    return domain_error(RpcErrorCode::not_found, "no group " + std::string(group_id), "groupId");
}

bool is_active(std::int32_t task_status) {
    return task_status == status::kDownloading || task_status == status::kPreparing;
}

bool is_moving(std::int32_t task_status) { return task_status == status::kPending || is_active(task_status); }

}  // namespace

Engine::Engine(async::Clock& clock, Scenario& scenario, EngineOptions options)
    : clock_(clock),
      scenario_(scenario),
      options_(std::move(options)),
      events_(async::broadcast<EventText>(kEventCapacity).first),
      epoch_(Uuid::new_v4().hyphenated()),
      gateway_export_(scenario.gateway_export),
      link_export_(scenario.link_export),
      plugins_(std::make_shared<PluginStore>()),
      rss_(std::make_shared<RssTable>()),
      components_(std::make_shared<ComponentStore>(options_.data_dir)) {
    config_values_["default_save_dir"] = options_.save_dir.string();
    config_values_["max_concurrent_tasks"] = "5";
    // Paused, so a large seeded table stays still while it is paged.
    Lock lock(mutex_);
    for (std::uint64_t i = 0; i < scenario.seed_tasks; ++i) {
        add_task(lock, NewTask{.url = "https://seed.invalid/file-" + std::to_string(i), .start_paused = true});
    }
}

async::BroadcastReceiver<EventText> Engine::subscribe() { return events_.subscribe(); }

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

std::int32_t Engine::max_concurrent() const {
    const auto it = config_values_.find("max_concurrent_tasks");
    if (it == config_values_.end()) return 5;
    const auto parsed = parse_i64(it->second);
    if (!parsed || *parsed < 1) return 5;
    return static_cast<std::int32_t>(std::min<std::int64_t>(*parsed, 1024));
}

// -------------------------------------------------------------------------------------------------
// Events

void Engine::emit(const Lock&, json::value event) {
    if (scenario_.change_epoch.fire()) {
        epoch_ = Uuid::new_v4().hyphenated();
        sequence_ = 0;
    }
    sequence_ += scenario_.skip_sequence.fire() ? 2 : 1;

    namespace w = protocol::json_writer;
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
    events_.send(std::move(text));
}

void Engine::publish(json::value event) {
    Lock lock(mutex_);
    emit(lock, std::move(event));
}

void Engine::emit_task_changed(const Lock& held, const Task& task) {
    emit(held, daemon_event("taskChanged", task.dto.to_value()));
    // A task's change can change the engine's load, which clients follow through the stats.
    if (!scenario_.report_load) return;
    auto stats = runtime_stats();
    const std::pair<std::uint64_t, std::uint64_t> load{stats.at("activeTasks").to_number<std::uint64_t>(),
                                                       stats.at("pendingTasks").to_number<std::uint64_t>()};
    if (load == sent_load_) return;
    sent_load_ = load;
    emit(held, daemon_event("runtimeStatsChanged", std::move(stats)));
}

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

// -------------------------------------------------------------------------------------------------
// Snapshot and table pages

json::value Engine::runtime_stats() const {
    std::uint32_t active = 0;
    std::uint32_t pending = 0;
    std::int64_t download_bps = 0;
    const auto transfer_ms = std::max<std::int64_t>(scenario_.transfer_time.count(), 1);
    for (const auto& [number, task] : tasks_) {
        if (is_active(task.dto.status)) ++active;
        if (task.dto.status == status::kPending) ++pending;
        if (task.dto.status == status::kDownloading) download_bps += task.dto.total_bytes * 1000 / transfer_ms;
    }
    json::object stats;
    stats.emplace("activeTasks", active);
    stats.emplace("pendingTasks", pending);
    stats.emplace("totalDownloadBps", download_bps);
    stats.emplace("totalUploadBps", 0);
    struct statvfs disk {};
    if (::statvfs(options_.data_dir.empty() ? "." : options_.data_dir.c_str(), &disk) == 0) {
        stats.emplace("diskFreeBytes", static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize);
    } else {
        stats.emplace("diskFreeBytes", nullptr);
    }
    const auto save_dir = config_values_.find("default_save_dir");
    stats.emplace("saveDir", save_dir != config_values_.end() ? save_dir->second : options_.save_dir.string());
    stats.emplace("retryPendingTasks", 0);
    return stats;
}

json::value Engine::config() {
    std::lock_guard lock(mutex_);
    return config_value();
}

json::value Engine::describe() {
    std::lock_guard lock(mutex_);
    json::object out;
    out.emplace("service", json::object{{"serviceVersion", std::string(kEngineVersion)}});
    out.emplace("tasks", static_cast<std::uint64_t>(tasks_.size()));
    // The snapshot's one queue.
    out.emplace("queues", std::uint64_t{1});
    out.emplace("configRevision", config_revision_);
    out.emplace("logDir", (options_.data_dir / "logs").string());
    return out;
}

// The log export holds members the agent must mask by name before the document leaves the machine,
// and text its log rules must clean.
std::string Engine::prepare_log_export() {
    std::lock_guard lock(mutex_);
    const std::string id = "log-" + Uuid::new_v4().simple();
    json::object settings;
    settings.emplace("proxy_password", "engine-proxy-secret");
    settings.emplace("rpcToken", "engine-rpc-token-value");
    settings.emplace("webhook.endpoints", json::array{"https://hooks.example/engine-hook-secret"});
    settings.emplace("webhook.endpoints2", json::array{"https://hooks.example/kept"});
    settings.emplace("downloadDir", "/home/engineuser/Downloads");
    json::object document;
    document.emplace("engine", "vezazazoz");
    document.emplace("tasks", static_cast<std::uint64_t>(tasks_.size()));
    document.emplace("settings", std::move(settings));
    document.emplace("sessions", json::array{json::object{{"name", "tracker"}, {"Set-Cookie", "sid=engine-cookie-secret"}}});
    document.emplace("recent", "GET https://engineuser:engine-url-secret@tracker.example/announce?passkey=engine-pass-secret");
    std::string text;
    protocol::json_writer::value(text, document);
    log_exports_.emplace(id, std::move(text));
    return id;
}

std::optional<std::string> Engine::log_export_document(std::string_view export_id) {
    std::lock_guard lock(mutex_);
    auto found = log_exports_.find(export_id);
    if (found == log_exports_.end()) return std::nullopt;
    return found->second;
}

json::value Engine::config_value() const {
    json::object values;
    for (const auto& [name, value] : config_values_) values.emplace(name, value);
    json::object config;
    config.emplace("revision", config_revision_);
    config.emplace("values", std::move(values));
    return config;
}

json::value Engine::snapshot() {
    std::lock_guard lock(mutex_);
    const std::uint64_t queue_rows = queue_index_.size();

    json::object queue;
    queue.emplace("queueId", kDefaultQueueId);
    queue.emplace("name", "Default");
    queue.emplace("speedLimitKbps", 0);
    queue.emplace("uploadLimitKbps", 0);
    queue.emplace("maxConcurrent", max_concurrent());
    queue.emplace("defaultSaveDir", options_.save_dir.string());
    queue.emplace("position", 0);
    queue.emplace("defaultSegments", 8);
    queue.emplace("defaultUserAgent", "");
    queue.emplace("isRunning", true);
    queue.emplace("scheduleEnabled", false);
    queue.emplace("scheduleStart", "");
    queue.emplace("scheduleStop", "");
    queue.emplace("scheduleDays", 127);

    json::object snapshot;
    snapshot.emplace("taskRuntime", json::object());
    snapshot.emplace("tasks", json::array());
    // The tables travel by pages: the totals announce them.
    snapshot.emplace("taskTotal", static_cast<std::uint64_t>(tasks_.size()));
    snapshot.emplace("queueTotal", queue_rows);
    snapshot.emplace("queues", json::array{std::move(queue)});
    snapshot.emplace("queuePositions", json::array());
    snapshot.emplace("groups", groups_value());
    snapshot.emplace("config", config_value());
    snapshot.emplace("rssSources", rss_->sources_value());
    snapshot.emplace("rssItemRevisions", rss_->revisions_value());
    snapshot.emplace("plugins", json::array());
    snapshot.emplace("components", json::array());
    snapshot.emplace("webhookDeliveries", json::array());
    snapshot.emplace("priority", json::array());
    snapshot.emplace("runtimeStats", runtime_stats());
    snapshot.emplace("pendingSelections", json::array());

    json::object body;
    body.emplace("role", "daemon");
    body.emplace("snapshot", std::move(snapshot));
    json::object result;
    result.emplace("epoch", epoch_);
    result.emplace("sequence", sequence_);
    result.emplace("body", std::move(body));
    return result;
}

CallResult Engine::task_page(const protocol::TablePageParams& params) {
    auto page = table_page(params);
    if (!page) return Err(std::move(page).error());
    return page->to_value();
}

Result<protocol::TablePage, protocol::RpcErrorObject> Engine::table_page(const protocol::TablePageParams& params) {
    std::lock_guard lock(mutex_);
    const std::uint32_t limit =
        params.limit && *params.limit > 0 ? std::min(*params.limit, kMaxPageSize) : options_.page_size;
    const auto bad_cursor = [] { return Err(domain_error(RpcErrorCode::invalid_argument, "unknown cursor", "cursor")); };

    protocol::TablePage page;
    page.epoch = epoch_;
    page.sequence = sequence_;
    page.section = params.section;

    if (params.section == protocol::TableSection::tasks) {
        // Cursor "t<n>": the page goes on after the task with creation number n.
        std::uint64_t after = 0;
        if (params.cursor) {
            if (params.cursor->empty() || params.cursor->front() != 't') return bad_cursor();
            const auto number = parse_u64(std::string_view(*params.cursor).substr(1));
            if (!number) return bad_cursor();
            after = *number;
        }
        page.total = tasks_.size();
        page.tasks.reserve(std::min<std::size_t>(limit, tasks_.size()));
        auto it = tasks_.upper_bound(after);
        std::uint64_t last = after;
        for (; it != tasks_.end() && page.tasks.size() < limit; ++it) {
            page.tasks.push_back(it->second.dto);
            last = it->first;
        }
        if (it != tasks_.end()) page.next_cursor = "t" + std::to_string(last);
    } else {
        // Cursor "q<order>:<taskId>": the page goes on after that row of the queue order.
        auto it = queue_index_.begin();
        if (params.cursor) {
            const std::string_view cursor = *params.cursor;
            const auto colon = cursor.find(':');
            if (cursor.empty() || cursor.front() != 'q' || colon == std::string_view::npos) return bad_cursor();
            const auto order = parse_i64(cursor.substr(1, colon - 1));
            if (!order) return bad_cursor();
            it = queue_index_.upper_bound(std::make_pair(*order, std::string(cursor.substr(colon + 1))));
        }
        page.total = queue_index_.size();
        page.queue.reserve(std::min<std::size_t>(limit, queue_index_.size()));
        const std::pair<std::int64_t, std::string>* last = nullptr;
        for (; it != queue_index_.end() && page.queue.size() < limit; ++it) {
            page.queue.push_back(protocol::QueueOrderEntryDto{it->second, it->first});
            last = &*it;
        }
        if (it != queue_index_.end() && last) page.next_cursor = "q" + std::to_string(last->first) + ":" + last->second;
    }

    if (scenario_.stall_cursors.armed()) {
        // A page asked for with a cursor hands the same cursor back; a first page names a cursor
        // even when it is the last, so that the next request can be stalled.
        if (params.cursor) {
            if (scenario_.stall_cursors.fire()) page.next_cursor = params.cursor;
        } else if (!page.next_cursor) {
            page.next_cursor = params.section == protocol::TableSection::tasks ? "t0" : "q0:";
        }
    }
    return page;
}

// -------------------------------------------------------------------------------------------------
// Tasks

Engine::Task* Engine::find_task(std::string_view task_id) {
    const auto it = task_numbers_.find(task_id);
    if (it == task_numbers_.end()) return nullptr;
    return &tasks_.at(it->second);
}

Engine::Task& Engine::add_task(const Lock&, const NewTask& request) {
    Task task;
    task.dto.task_id = Uuid::new_v4().hyphenated();
    task.dto.url = request.url;
    task.dto.file_name = !request.file_name.empty() ? request.file_name
                         : !request.name_hint.empty() ? request.name_hint
                                                   : name_from_url(request.url);
    if (task.dto.file_name.empty()) task.dto.file_name = "download";
    if (!request.save_dir.empty()) {
        task.dto.save_dir = request.save_dir;
    } else {
        const auto configured = config_values_.find("default_save_dir");
        task.dto.save_dir = configured != config_values_.end() && !configured->second.empty()
                                ? configured->second
                                : options_.save_dir.string();
    }
    task.dto.status = request.start_paused ? status::kPaused : status::kPending;
    task.dto.total_bytes = request.size_hint > 0 ? request.size_hint : 0;
    task.dto.created_at = timestamp();
    task.dto.proxy_url = request.proxy_url;
    task.dto.queue_id = request.queue_id.empty() ? std::string(kDefaultQueueId) : request.queue_id;
    task.dto.checksum = request.checksum;
    task.dto.ignore_tls_errors = request.ignore_tls_errors;
    task.dto.referrer = request.referrer;
    task.dto.group_id = request.group_id;
    task.order = next_order_++;
    task.dto.queue_order = static_cast<std::int32_t>(std::min<std::int64_t>(task.order, INT32_MAX));
    task.host = host_of(request.url);

    const auto number = next_task_number_++;
    task.number = number;
    task_numbers_.emplace(task.dto.task_id, number);
    Task& added = tasks_.emplace(number, std::move(task)).first->second;
    if (is_moving(added.dto.status)) moving_.insert(number);
    enqueue(added);
    return added;
}

void Engine::enqueue(Task& task) {
    task.in_queue = true;
    queue_index_.emplace(task.order, task.dto.task_id);
}

void Engine::dequeue(Task& task) {
    task.in_queue = false;
    queue_index_.erase(std::make_pair(task.order, task.dto.task_id));
}

CallResult Engine::create_task(const NewTask& request) {
    if (!request.queue_id.empty() && request.queue_id != kDefaultQueueId) {
        return Err(domain_error(RpcErrorCode::not_found, "no queue " + request.queue_id, "queueId"));
    }
    Lock lock(mutex_);
    const Task& task = add_task(lock, request);
    emit_task_changed(lock, task);
    emit_queue_change(lock, {}, {&task});
    json::object result;
    result.emplace("taskId", task.dto.task_id);
    return json::value(std::move(result));
}

CallResult Engine::get_task(std::string_view task_id) {
    std::lock_guard lock(mutex_);
    const Task* task = find_task(task_id);
    if (!task) return Err(task_not_found(task_id));
    return task->dto.to_value();
}

json::value Engine::list_tasks() {
    std::lock_guard lock(mutex_);
    json::array list;
    for (const auto& [number, task] : tasks_) list.push_back(task.dto.to_value());
    return list;
}

void Engine::set_status(Task& task, std::int32_t value) {
    task.dto.status = value;
    if (is_moving(value)) {
        moving_.insert(task.number);
    } else {
        moving_.erase(task.number);
    }
}

void Engine::set_paused(const Lock& held, Task& task) {
    set_status(task, status::kPaused);
    task.downloading_since.reset();
    emit_task_changed(held, task);
}

CallResult Engine::pause_task(std::string_view task_id) {
    Lock lock(mutex_);
    Task* task = find_task(task_id);
    if (!task) return Err(task_not_found(task_id));
    if (task->dto.status == status::kCompleted || task->dto.status == status::kError) {
        return Err(domain_error(RpcErrorCode::conflict, "only a queued or running task can be paused"));
    }
    if (task->dto.status != status::kPaused) set_paused(lock, *task);
    return empty_object();
}

CallResult Engine::resume(const Lock& held, Task& task) {
    if (task.dto.status == status::kCompleted) {
        return Err(domain_error(RpcErrorCode::conflict, "the task is already completed"));
    }
    if (task.dto.status != status::kPaused && task.dto.status != status::kError) return empty_object();
    set_status(task, status::kPending);
    task.dto.error_message.clear();
    emit_task_changed(held, task);
    if (!task.in_queue) {
        enqueue(task);
        emit_queue_change(held, {}, {&task});
    }
    return empty_object();
}

CallResult Engine::resume_task(std::string_view task_id) {
    Lock lock(mutex_);
    Task* task = find_task(task_id);
    if (!task) return Err(task_not_found(task_id));
    return resume(lock, *task);
}

void Engine::remove_task(const Lock&, const std::string& task_id) {
    const auto it = task_numbers_.find(task_id);
    if (it == task_numbers_.end()) return;
    const auto task = tasks_.find(it->second);
    if (task->second.in_queue) dequeue(task->second);
    moving_.erase(task->first);
    tasks_.erase(task);
    task_numbers_.erase(it);
}

CallResult Engine::delete_task(std::string_view task_id, bool delete_files) {
    Lock lock(mutex_);
    Task* task = find_task(task_id);
    if (!task) return Err(task_not_found(task_id));
    if (delete_files && task->dto.status == status::kCompleted && task_files::plain_file_name(task->dto.file_name)) {
        std::error_code ignored;  // a file the user already removed is no failure
        std::filesystem::remove(std::filesystem::path(task->dto.save_dir) / task->dto.file_name, ignored);
    }
    const std::string id = task->dto.task_id;
    const bool was_queued = task->in_queue;
    remove_task(lock, id);
    json::object data;
    data.emplace("taskId", id);
    emit(lock, daemon_event("taskDeleted", std::move(data)));
    if (was_queued) emit_queue_change(lock, {id}, {});
    return empty_object();
}

json::value Engine::pause_all() {
    Lock lock(mutex_);
    for (auto& [number, task] : tasks_) {
        if (task.dto.status == status::kPending || is_active(task.dto.status)) set_paused(lock, task);
    }
    return empty_object();
}

json::value Engine::resume_all() {
    Lock lock(mutex_);
    for (auto& [number, task] : tasks_) {
        if (task.dto.status == status::kPaused) (void)resume(lock, task);
    }
    return empty_object();
}

// -------------------------------------------------------------------------------------------------
// Groups

CallResult Engine::create_group(const NewGroup& request) {
    if (request.items.empty()) {
        return Err(domain_error(RpcErrorCode::invalid_argument, "a group needs at least one item", "items"));
    }
    if (!request.queue_id.empty() && request.queue_id != kDefaultQueueId) {
        return Err(domain_error(RpcErrorCode::not_found, "no queue " + request.queue_id, "queueId"));
    }
    Lock lock(mutex_);
    Group group;
    group.group_id = Uuid::new_v4().hyphenated();
    group.name = !request.name.empty() ? request.name : host_of(request.source_url);
    group.source_url = request.source_url;
    group.save_dir = !request.save_dir.empty() ? request.save_dir : options_.save_dir.string();
    group.created_at = timestamp();
    groups_.push_back(group);
    emit_groups(lock);

    std::vector<const Task*> added;
    for (const auto& item : request.items) {
        NewTask task;
        task.url = request.source_url;
        task.file_name = item.file_name;
        const auto sub_dir = std::filesystem::path(item.rel_path).parent_path();
        task.save_dir = (std::filesystem::path(group.save_dir) / sub_dir).lexically_normal().string();
        if (!task.save_dir.empty() && task.save_dir.back() == '/' && task.save_dir.size() > 1) task.save_dir.pop_back();
        task.queue_id = request.queue_id;
        task.group_id = group.group_id;
        task.start_paused = request.start_paused;
        task.size_hint = item.size;
        const Task& created = add_task(lock, task);
        emit_task_changed(lock, created);
        added.push_back(&created);
    }
    emit_queue_change(lock, {}, std::move(added));
    json::object result;
    result.emplace("groupId", group.group_id);
    return json::value(std::move(result));
}

CallResult Engine::pause_group(std::string_view group_id) {
    Lock lock(mutex_);
    if (std::none_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.group_id == group_id; })) {
        return Err(group_not_found(group_id));
    }
    for (auto& [number, task] : tasks_) {
        if (task.dto.group_id == group_id && (task.dto.status == status::kPending || is_active(task.dto.status))) {
            set_paused(lock, task);
        }
    }
    return empty_object();
}

CallResult Engine::resume_group(std::string_view group_id) {
    Lock lock(mutex_);
    if (std::none_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.group_id == group_id; })) {
        return Err(group_not_found(group_id));
    }
    for (auto& [number, task] : tasks_) {
        if (task.dto.group_id == group_id && task.dto.status == status::kPaused) (void)resume(lock, task);
    }
    return empty_object();
}

CallResult Engine::delete_group(std::string_view group_id, bool) {
    Lock lock(mutex_);
    const auto group = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.group_id == group_id; });
    if (group == groups_.end()) return Err(group_not_found(group_id));
    std::vector<std::string> deleted;
    std::vector<std::string> dequeued;
    for (const auto& [number, task] : tasks_) {
        if (task.dto.group_id != group_id) continue;
        deleted.push_back(task.dto.task_id);
        if (task.in_queue) dequeued.push_back(task.dto.task_id);
    }
    for (const auto& id : deleted) remove_task(lock, id);
    groups_.erase(group);
    if (!deleted.empty()) {
        json::array ids;
        for (const auto& id : deleted) ids.emplace_back(id);
        json::object data;
        data.emplace("taskIds", std::move(ids));
        emit(lock, daemon_event("tasksDeleted", std::move(data)));
    }
    if (!dequeued.empty()) emit_queue_change(lock, std::move(dequeued), {});
    emit_groups(lock);
    return empty_object();
}

// -------------------------------------------------------------------------------------------------
// Configuration, site logins, migrations

CallResult Engine::patch_config(std::uint64_t expected_revision, const std::map<std::string, std::string>& values) {
    Lock lock(mutex_);
    if (scenario_.config_conflicts.fire()) {
        // Another writer got in first; the caller learns the new revision only from the refusal.
        ++config_revision_;
        auto error = domain_error(RpcErrorCode::conflict, "the configuration was changed by another writer",
                                  "expectedRevision");
        error.data->revision = config_revision_;
        return Err(std::move(error));
    }
    if (expected_revision != config_revision_) {
        auto error = domain_error(RpcErrorCode::conflict,
                                  "the configuration has changed since revision " + std::to_string(expected_revision),
                                  "expectedRevision");
        error.data->revision = config_revision_;
        return Err(std::move(error));
    }
    for (const auto& [name, value] : values) config_values_[name] = value;
    ++config_revision_;
    auto current = config_value();
    emit(lock, daemon_event("configChanged", current));
    return current;
}

json::value Engine::save_site_auth(const std::string& site, const std::string& user, const std::string& password) {
    std::lock_guard lock(mutex_);
    site_logins_[site] = {user, password};
    json::object entry;
    entry.emplace("site", site);
    entry.emplace("user", user);
    return entry;
}

json::value Engine::open_plugin_view(const std::string& identity, const std::string& view_id) {
    Lock lock(mutex_);
    const std::string session = identity + "/" + view_id + "/" + std::to_string(++view_sessions_);
    json::object root;
    root.emplace("id", "root");
    root.emplace("k", "stack");
    json::object replace;
    replace.emplace("op", "replace");
    replace.emplace("id", "root");
    replace.emplace("node", std::move(root));
    json::object row;
    row.emplace("id", "r1");
    json::object rows;
    rows.emplace("id", "table");
    rows.emplace("upsert", json::array{std::move(row)});
    rows.emplace("op", "rows");
    json::object frame;
    frame.emplace("session", session);
    frame.emplace("seq", 1);
    frame.emplace("ops", json::array{std::move(replace), std::move(rows)});
    emit(lock, daemon_event("pluginViewFrame", std::move(frame)));
    json::object result;
    result.emplace("session", session);
    return result;
}

json::value Engine::list_site_auth() {
    std::lock_guard lock(mutex_);
    json::array list;
    for (const auto& [site, login] : site_logins_) {
        json::object entry;
        entry.emplace("site", site);
        entry.emplace("user", login.first);
        list.push_back(std::move(entry));
    }
    return list;
}

CallResult Engine::migration_export(MigrationKind kind) {
    std::lock_guard lock(mutex_);
    const auto& offered = kind == MigrationKind::gateway ? gateway_export_ : link_export_;
    if (!offered) return Err(domain_error(RpcErrorCode::not_found, "nothing to export"));
    return *offered;
}

CallResult Engine::migration_ack(MigrationKind kind, std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    auto& offered = kind == MigrationKind::gateway ? gateway_export_ : link_export_;
    if (!offered) return Err(domain_error(RpcErrorCode::not_found, "nothing to acknowledge"));
    const auto* current = offered->as_object().if_contains("revision");
    std::uint64_t offered_revision = 0;
    if (current) {
        boost::system::error_code ec;
        const auto number = current->to_number<std::uint64_t>(ec);
        if (!ec) offered_revision = number;
    }
    if (revision != offered_revision) {
        auto error = domain_error(RpcErrorCode::conflict, "the export has another revision", "revision");
        error.data->revision = offered_revision;
        return Err(std::move(error));
    }
    offered.reset();
    return empty_object();
}

// -------------------------------------------------------------------------------------------------
// Simulated transfers

void Engine::progress(const Lock& held, Task& task) {
    const auto transfer_ms = std::max<std::int64_t>(scenario_.transfer_time.count(), 1);
    auto message = engine_message("taskProgress");
    message.emplace("taskId", task.dto.task_id);
    message.emplace("status", task.dto.status);
    message.emplace("downloadedBytes", task.dto.downloaded_bytes);
    message.emplace("totalBytes", task.dto.total_bytes);
    message.emplace("speed", task.dto.status == status::kDownloading ? task.dto.total_bytes * 1000 / transfer_ms : 0);
    message.emplace("uploadSpeed", 0);
    message.emplace("fileName", task.dto.file_name);
    message.emplace("saveDir", task.dto.save_dir);
    message.emplace("url", task.dto.url);
    message.emplace("errorMessage", task.dto.error_message);
    message.emplace("uploadedBytes", 0);
    message.emplace("seedingStatus", 0);
    message.emplace("seedingMessage", "");
    message.emplace("seedingTimeSecs", 0);
    emit(held, daemon_event("engine", std::move(message)));
}

void Engine::advance(const Lock& held, Task& task, async::Clock::time_point now, std::size_t& running) {
    switch (task.dto.status) {
        case status::kPending:
            if (!task.in_queue || running >= static_cast<std::size_t>(max_concurrent())) return;
            ++running;
            set_status(task, status::kPreparing);
            emit_task_changed(held, task);
            return;
        case status::kPreparing: {
            if (is_unresolvable(task.host)) {
                --running;
                set_status(task, status::kError);
                task.dto.error_message = "could not resolve host " + task.host;
                dequeue(task);
                emit_task_changed(held, task);
                emit_queue_change(held, {task.dto.task_id}, {});
                emit_task_notice(held, task, "task.failed");
                return;
            }
            if (task.dto.total_bytes <= 0) task.dto.total_bytes = options_.default_size;
            auto probed = engine_message("taskMetaProbed");
            probed.emplace("taskId", task.dto.task_id);
            probed.emplace("fileName", task.dto.file_name);
            probed.emplace("totalBytes", task.dto.total_bytes);
            emit(held, daemon_event("engine", std::move(probed)));
            // A resumed transfer goes on from the bytes it already has.
            const double done = static_cast<double>(task.dto.downloaded_bytes) / static_cast<double>(task.dto.total_bytes);
            task.downloading_since =
                now - std::chrono::duration_cast<async::Clock::duration>(scenario_.transfer_time * done);
            set_status(task, status::kDownloading);
            emit_task_changed(held, task);
            return;
        }
        case status::kDownloading: {
            // Reported only: the transfer itself runs on, so the status is set back directly.
            for (std::uint32_t i = 0; i < scenario_.stalls_per_tick; ++i) {
                task.dto.status = status::kPaused;
                emit_task_changed(held, task);
                task.dto.status = status::kDownloading;
                emit_task_changed(held, task);
            }
            const auto elapsed = now - task.downloading_since.value_or(now);
            const auto transfer = std::chrono::duration_cast<async::Clock::duration>(scenario_.transfer_time);
            if (elapsed >= transfer) {
                --running;
                if (auto failure = leave_finished_file(task)) {
                    set_status(task, status::kError);
                    task.dto.error_message = std::move(*failure);
                    dequeue(task);
                    task.downloading_since.reset();
                    emit_task_changed(held, task);
                    emit_queue_change(held, {task.dto.task_id}, {});
                    emit_task_notice(held, task, "task.failed");
                    return;
                }
                task.dto.downloaded_bytes = task.dto.total_bytes;
                set_status(task, status::kCompleted);
                task.dto.completed_at = timestamp();
                dequeue(task);
                task.downloading_since.reset();
                progress(held, task);
                emit_task_changed(held, task);
                emit_queue_change(held, {task.dto.task_id}, {});
                emit_task_notice(held, task, "task.completed");
                return;
            }
            const double fraction = static_cast<double>(elapsed.count()) / static_cast<double>(transfer.count());
            task.dto.downloaded_bytes = static_cast<std::int64_t>(static_cast<double>(task.dto.total_bytes) * fraction);
            for (std::uint32_t round = 0; round < scenario_.progress_rounds; ++round) progress(held, task);
            return;
        }
        default:
            return;
    }
}

void Engine::accept_http_credential(std::string credential) {
    Lock lock(mutex_);
    http_credentials_.push_back(std::move(credential));
}

bool Engine::http_credential_known(std::string_view credential) const {
    Lock lock(mutex_);
    return !credential.empty() &&
           std::find(http_credentials_.begin(), http_credentials_.end(), credential) != http_credentials_.end();
}

std::string Engine::store_blob(std::string bytes) {
    Lock lock(mutex_);
    std::string id = Uuid::new_v4().simple();
    blobs_.emplace(id, std::move(bytes));
    return id;
}

bool Engine::has_blob(std::string_view blob_id) const {
    Lock lock(mutex_);
    return blobs_.find(blob_id) != blobs_.end();
}

std::optional<std::string> Engine::blob(std::string_view blob_id) const {
    Lock lock(mutex_);
    auto found = blobs_.find(blob_id);
    if (found == blobs_.end()) return std::nullopt;
    return found->second;
}

std::size_t Engine::blob_count() const {
    std::lock_guard lock(mutex_);
    return blobs_.size();
}

Result<std::filesystem::path, RpcErrorCode> Engine::finished_file(std::string_view task_id) {
    std::lock_guard lock(mutex_);
    const Task* task = find_task(task_id);
    if (!task) return Err(RpcErrorCode::not_found);
    if (task->dto.status != status::kCompleted) return Err(RpcErrorCode::conflict);
    return std::filesystem::path(task->dto.save_dir) / task->dto.file_name;
}

std::optional<std::string> Engine::leave_finished_file(Task& task) {
    // A name that is not one plain component would land outside the save directory, and a relative
    // folder would depend on where this process happens to run: no file for either.
    const std::filesystem::path dir(task.dto.save_dir);
    if (!task_files::plain_file_name(task.dto.file_name) || !dir.is_absolute()) return std::nullopt;
    task.dto.file_name = task_files::free_file_name(dir, task.dto.file_name);
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(task.dto.total_bytes, 0));
    if (auto error = task_files::write_finished_file(dir, task.dto.file_name, size)) {
        return "could not write " + (dir / task.dto.file_name).string() + ": " + error.message();
    }
    return std::nullopt;
}

// -------------------------------------------------------------------------------------------------
// Task edits

namespace {

// The edit errors carry the short message the agent maps to its own status.
protocol::RpcErrorObject edit_error(RpcErrorCode code, std::string_view message, std::string_view field) {
    return domain_error(code, std::string(message), std::string(field));
}

std::string_view scheme_of(std::string_view url) {
    const auto end = url.find("://");
    return end == std::string_view::npos ? std::string_view() : url.substr(0, end);
}

}  // namespace

CallResult Engine::rename_task(std::string_view task_id, const std::string& file_name) {
    Lock lock(mutex_);
    Task* task = find_task(task_id);
    if (!task) return Err(edit_error(RpcErrorCode::not_found, "not-found", "taskId"));
    if (!task_files::plain_file_name(file_name) || file_name.size() > 255) {
        return Err(edit_error(RpcErrorCode::invalid_argument, "invalid-name", "fileName"));
    }
    if (is_active(task->dto.status)) return Err(edit_error(RpcErrorCode::conflict, "task-active", "taskId"));
    if (file_name == task->dto.file_name) return empty_object();
    const std::filesystem::path dir(task->dto.save_dir);
    std::error_code error;
    if (std::filesystem::exists(dir / file_name, error)) {
        return Err(edit_error(RpcErrorCode::conflict, "target-exists", "fileName"));
    }
    for (const auto& [number, other] : tasks_) {
        if (&other != task && other.dto.save_dir == task->dto.save_dir && other.dto.file_name == file_name) {
            return Err(edit_error(RpcErrorCode::conflict, "target-exists", "fileName"));
        }
    }
    if (task->dto.status == status::kCompleted && task_files::plain_file_name(task->dto.file_name)) {
        std::filesystem::rename(dir / task->dto.file_name, dir / file_name, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            return Err(domain_error(RpcErrorCode::internal, "could not rename the file: " + error.message()));
        }
    }
    task->dto.file_name = file_name;
    emit_task_changed(lock, *task);
    return empty_object();
}

CallResult Engine::change_task_url(std::string_view task_id, const std::string& url) {
    Lock lock(mutex_);
    Task* task = find_task(task_id);
    if (!task) return Err(edit_error(RpcErrorCode::not_found, "not-found", "taskId"));
    const std::string scheme = lower_ascii_text(scheme_of(url));
    if (scheme.empty() || host_of(url).empty()) return Err(edit_error(RpcErrorCode::invalid_argument, "invalid-url", "url"));
    if (scheme != "http" && scheme != "https" && scheme != "ftp") {
        return Err(edit_error(RpcErrorCode::conflict, "protocol-unsupported", "url"));
    }
    // A transfer goes on over the same protocol family: web to web, FTP to FTP.
    const std::string old_scheme = lower_ascii_text(scheme_of(task->dto.url));
    if ((old_scheme == "ftp") != (scheme == "ftp")) return Err(edit_error(RpcErrorCode::conflict, "protocol-mismatch", "url"));
    if (task->dto.status == status::kCompleted) return Err(edit_error(RpcErrorCode::conflict, "task-completed", "taskId"));
    if (is_active(task->dto.status)) return Err(edit_error(RpcErrorCode::conflict, "task-active", "taskId"));
    task->dto.url = url;
    task->host = host_of(url);
    emit_task_changed(lock, *task);
    return empty_object();
}

CallResult Engine::verify_task(std::string_view task_id) {
    std::filesystem::path path;
    std::int64_t expected = 0;
    std::string id;
    {
        std::lock_guard lock(mutex_);
        const Task* task = find_task(task_id);
        if (!task) return Err(task_not_found(task_id));
        if (task->dto.status != status::kCompleted) {
            return Err(domain_error(RpcErrorCode::conflict, "only a completed task can be verified", "taskId"));
        }
        path = std::filesystem::path(task->dto.save_dir) / task->dto.file_name;
        expected = task->dto.total_bytes;
        id = task->dto.task_id;
    }
    std::error_code error;
    const bool present = std::filesystem::is_regular_file(path, error);
    const auto size = present ? std::filesystem::file_size(path, error) : 0;
    json::object result;
    result.emplace("taskId", id);
    result.emplace("ok", present && !error && size == static_cast<std::uint64_t>(std::max<std::int64_t>(expected, 0)));
    result.emplace("fileMissing", !present);
    result.emplace("expectedBytes", expected);
    result.emplace("actualBytes", present && !error ? size : 0);
    return json::value(std::move(result));
}

CallResult Engine::get_site_auth(const std::string& site) {
    std::lock_guard lock(mutex_);
    const auto found = site_logins_.find(site);
    if (found == site_logins_.end()) return json::value(nullptr);
    json::object entry;
    entry.emplace("site", site);
    entry.emplace("user", found->second.first);
    entry.emplace("pass", found->second.second);
    return json::value(std::move(entry));
}

CallResult Engine::delete_site_auth(const std::string& site) {
    std::lock_guard lock(mutex_);
    if (site_logins_.erase(site) == 0) return Err(domain_error(RpcErrorCode::not_found, "no login for " + site, "site"));
    return empty_object();
}

void Engine::tick() {
    const auto now = clock_.now();
    Lock lock(mutex_);
    std::size_t running = 0;
    for (const auto number : moving_) running += is_active(tasks_.at(number).dto.status) ? 1 : 0;
    // Advancing changes the set; the tasks are visited in creation order, as the table holds them.
    const std::vector<std::uint64_t> numbers(moving_.begin(), moving_.end());
    for (const auto number : numbers) advance(lock, tasks_.at(number), now, running);
}

}  // namespace quorvale::vezazazoz
