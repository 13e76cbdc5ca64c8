// engine_tables.cpp: the snapshot, the table pages and the self-description the agent reads.
#include "vezazazoz/engine.hpp"

#include <sys/statvfs.h>
#include <algorithm>
#include <future>
#include <span>
#include <system_error>

#include "base/random.hpp"
#include "protocol/codec.hpp"
#include "protocol/json_writer.hpp"
#include "vezazazoz/engine_support.hpp"
#include "vezazazoz/rss.hpp"

namespace quorvale::vezazazoz {

using protocol::RpcErrorCode;
namespace status = protocol::task_status;

json::value Engine::runtime_stats() const {
    std::uint32_t active = 0;
    std::uint32_t pending = 0;
    std::int64_t download_bps = 0;
    const auto transfer_ms = std::max<std::int64_t>(scenario_.transfer_time.count(), 1);
    // Only pending and active tasks count, and those are the moving ones: a large table of tasks
    // at rest is not walked for every snapshot.
    for (const auto number : moving_) {
        const auto& task = tasks_.at(number);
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
    Lock lock(mutex_);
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
    // Whoever reads the snapshot asks for the first page of tasks next.
    if (!tasks_.empty() && can_page_ahead(lock)) {
        page_ahead_.prepare(
            protocol::TablePageParams{.section = protocol::TableSection::tasks, .cursor = std::nullopt, .limit = std::nullopt});
    }
    return result;
}

CallResult Engine::task_page(const protocol::TablePageParams& params) {
    auto page = table_page(params);
    if (!page) return Err(std::move(page).error());
    return page->to_value();
}

Result<protocol::TablePage, protocol::RpcErrorObject> Engine::table_page(const protocol::TablePageParams& asked) {
    Lock lock(mutex_);
    auto slice = page_slice(lock, asked);
    if (!slice) return Err(std::move(slice).error());
    auto page = std::move(slice->head);
    page.tasks.reserve(slice->tasks.size());
    for (const auto* row : slice->tasks) page.tasks.push_back(*row);
    page.queue.reserve(slice->queue.size());
    for (const auto* row : slice->queue) page.queue.push_back(protocol::QueueOrderEntryDto{row->second, row->first});
    return page;
}

std::string PageAnswerText::joined() const {
    std::string text;
    text.reserve(head.size() + result->size() + 1);
    text += head;
    text += *result;
    text.push_back('}');
    return text;
}

Result<PageAnswerText, protocol::RpcErrorObject> Engine::page_answer_text(const protocol::TablePageParams& params,
                                                                           const protocol::RequestId& id) {
    // A page written ahead answers while the tables are as they were, which its stamp tells
    // without the lock; the pages after it go on being written.
    auto page = page_ahead_.take(params);
    if (!page || page->stamp != page_stamp_.load(std::memory_order_acquire)) {
        Lock lock(mutex_);
        auto written = write_page(lock, params);
        if (!written) return Err(std::move(written).error());
        page = std::move(written).value();
        const bool guess = can_page_ahead(lock);
        lock.unlock();
        if (guess) {
            if (auto next = page_after(params, page->next_cursor)) page_ahead_.prepare(std::move(*next));
        }
    }
    PageAnswerText answer;
    auto& head = answer.head;
    head += R"({"jsonrpc":)";
    protocol::json_writer::string(head, protocol::kJsonRpcVersion);
    protocol::write_json_field(head, "id", id);
    head += R"(,"result":)";
    answer.result = std::move(page->result);
    return answer;
}

std::optional<PreparedPage> Engine::write_page_ahead(const protocol::TablePageParams& params) {
    Lock lock(mutex_);
    if (!can_page_ahead(lock)) return std::nullopt;
    auto page = write_page(lock, params);
    if (!page) return std::nullopt;
    return std::move(page).value();
}

namespace {

// What tells one page request from another.
std::string page_key(const protocol::TablePageParams& params) {
    std::string key(protocol::wire_name(params.section));
    key += params.cursor ? '+' : '-';
    key += params.cursor.value_or("");
    key += '\n';
    if (params.limit) key += std::to_string(*params.limit);
    return key;
}

// The rows `rows` as the elements of a list, comma separated.
void write_rows(std::string& out, std::span<const protocol::TaskDto* const> rows, bool first) {
    for (const auto* row : rows) {
        if (!first) out.push_back(',');
        first = false;
        protocol::write_json(out, *row);
    }
}

// As write_rows, a large page's second half written on a thread of its own meanwhile: the first
// reading of a large table waits on this writer. The rows are only read, under the lock the writer
// holds until both halves are done.
void write_task_rows(std::string& out, std::span<const protocol::TaskDto* const> rows) {
    if (rows.size() < Engine::kRowsWrittenApart) return write_rows(out, rows, true);
    const auto half = rows.size() / 2;
    std::future<std::string> back;
    try {
        back = std::async(std::launch::async, [rest = rows.subspan(half)] {
            std::string text;
            text.reserve(rest.size() * 512);
            write_rows(text, rest, false);
            return text;
        });
    } catch (const std::system_error&) {
        return write_rows(out, rows, true);  // no thread to be had: one after the other
    }
    write_rows(out, rows.first(half), true);
    out += back.get();
}

}  // namespace

Result<PreparedPage, protocol::RpcErrorObject> Engine::write_page(const Lock& held,
                                                                  const protocol::TablePageParams& params) {
    if (!can_page_ahead(held)) return write_new_page(held, params);
    auto key = page_key(params);
    if (const auto kept = kept_pages_.find(key); kept != kept_pages_.end()) return kept->second;
    auto written = write_new_page(held, params);
    if (written.ok()) kept_pages_.emplace(std::move(key), written.value());
    return written;
}

Result<PreparedPage, protocol::RpcErrorObject> Engine::write_new_page(const Lock& held,
                                                                      const protocol::TablePageParams& params) {
    auto slice = page_slice(held, params);
    if (!slice) return Err(std::move(slice).error());
    const auto& head = slice->head;
    // The members as the page record writes them, so the text is the one the record would give.
    std::string out;
    out.reserve(256 + slice->tasks.size() * 512 + slice->queue.size() * 64);
    out.push_back('{');
    protocol::write_json_field(out, "epoch", head.epoch);
    protocol::write_json_field(out, "sequence", head.sequence);
    protocol::write_json_field(out, "section", head.section);
    protocol::write_json_field(out, "total", head.total);
    if (!slice->tasks.empty()) {
        protocol::json_writer::field_name(out, "tasks");
        out.push_back('[');
        write_task_rows(out, slice->tasks);
        out.push_back(']');
    }
    if (!slice->queue.empty()) {
        protocol::json_writer::field_name(out, "queue");
        out.push_back('[');
        protocol::QueueOrderEntryDto entry;  // one row's room, reused for every row
        for (std::size_t i = 0; i < slice->queue.size(); ++i) {
            if (i != 0) out.push_back(',');
            entry.task_id = slice->queue[i]->second;
            entry.order = slice->queue[i]->first;
            protocol::write_json(out, entry);
        }
        out.push_back(']');
    }
    if (head.next_cursor) protocol::write_json_field(out, "nextCursor", *head.next_cursor);
    out.push_back('}');
    return PreparedPage{.params = params, .stamp = page_stamp_.load(std::memory_order_relaxed),
                        .result = std::make_shared<const std::string>(std::move(out)), .next_cursor = head.next_cursor};
}

Result<Engine::PageSlice, protocol::RpcErrorObject> Engine::page_slice(const Lock&,
                                                                      const protocol::TablePageParams& asked) {
    // A quoted cursor reads as the plain one it was made from.
    protocol::TablePageParams params = asked;
    if (params.cursor && params.cursor->size() > 1 && (*params.cursor)[1] == '"') params.cursor->erase(1, 1);
    const std::uint32_t limit =
        params.limit && *params.limit > 0 ? std::min(*params.limit, kMaxPageSize) : options_.page_size;
    const auto bad_cursor = [] { return Err(domain_error(RpcErrorCode::invalid_argument, "unknown cursor", "cursor")); };

    PageSlice slice;
    auto& page = slice.head;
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
        slice.tasks.reserve(std::min<std::size_t>(limit, tasks_.size()));
        auto it = tasks_.upper_bound(after);
        std::uint64_t last = after;
        for (; it != tasks_.end() && slice.tasks.size() < limit; ++it) {
            slice.tasks.push_back(&it->second.dto);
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
        slice.queue.reserve(std::min<std::size_t>(limit, queue_index_.size()));
        for (; it != queue_index_.end() && slice.queue.size() < limit; ++it) slice.queue.push_back(&*it);
        if (it != queue_index_.end() && !slice.queue.empty()) {
            const auto* last = slice.queue.back();
            page.next_cursor = "q" + std::to_string(last->first) + ":" + last->second;
        }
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
    if (page.next_cursor && page.next_cursor->size() > 1 && scenario_.quoted_cursors.fire()) {
        page.next_cursor->insert(1, 1, '"');
    }
    return slice;
}

}  // namespace quorvale::vezazazoz
