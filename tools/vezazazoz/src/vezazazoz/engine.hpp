// engine.hpp: the stand-in daemon's in-memory download engine: tasks, queue order, groups,
// configuration with revisions, site logins and the legacy migration exports.
// Transfers are simulated by tick() from the clock; nothing touches the network. Every change is
// published as a "service.event" frame stamped with the engine's epoch and sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "async/broadcast.hpp"
#include "async/clock.hpp"
#include "base/result.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/table_page.hpp"
#include "protocol/task.hpp"
#include "vezazazoz/page_ahead.hpp"
#include "vezazazoz/scenario.hpp"

namespace quorvale::vezazazoz {

namespace json = boost::json;

// What a call answers: its result value, or the error object to send back.
using CallResult = Result<json::value, protocol::RpcErrorObject>;

// A domain error (JSON-RPC -32000) with its structured data.
protocol::RpcErrorObject domain_error(protocol::RpcErrorCode code, std::string message,
                                      std::optional<std::string> field = std::nullopt, bool retryable = false);

// One event frame, as the full text of its "service.event" notification, shared by every link.
using EventText = std::shared_ptr<const std::string>;

// What the agent's demo route serves: its attachment name and its length.
inline constexpr std::string_view kDemoFileName = "Quorvale-Demo.bin";
inline constexpr std::int64_t kDemoFileSize = 67'108'864;

// The version the engine names in its self-description.
inline constexpr std::string_view kEngineVersion = "0.6.3-standin";

struct EngineOptions {
    std::filesystem::path data_dir;
    // Where tasks go when neither the request nor the configuration names a directory.
    std::filesystem::path save_dir;
    // Size of a download whose creator gave no size hint.
    std::int64_t default_size = 16 * 1024 * 1024;
    // The agent's demo download: a task of this address has the name and size that route serves.
    std::string demo_url;
    // Rows of a table page when the asker sets no limit: the agent's own table pages use the same.
    std::uint32_t page_size = 2000;
};

// The members of a task creation the engine acts on.
struct NewTask {
    std::string url;
    std::string file_name;
    std::string save_dir;
    std::string queue_id;
    std::string referrer;
    std::string proxy_url;
    std::string checksum;
    std::string name_hint;
    std::string group_id;
    bool ignore_tls_errors = false;
    bool start_paused = false;
    std::int64_t size_hint = 0;
};

struct NewGroupItem {
    std::string file_name;
    std::string rel_path;
    std::int64_t size = 0;
};

struct NewGroup {
    std::string source_url;
    std::string name;
    std::string save_dir;
    std::string queue_id;
    bool start_paused = false;
    std::vector<NewGroupItem> items;
};

enum class MigrationKind { gateway, link };

class PluginStore;
class RssTable;
class ComponentStore;

// A page answer's text in two pieces: `head`, then the page's result text, closed by a '}'. The
// result is the page as written once and kept: each answer sends it as it is, copied into none.
struct PageAnswerText {
    std::string head;
    std::shared_ptr<const std::string> result;

    // The whole text, in one piece.
    std::string joined() const;
};

class Engine {
public:
    static constexpr std::string_view kDefaultQueueId = "default";
    // Pages of at least this many task rows are written in two halves at once.
    static constexpr std::size_t kRowsWrittenApart = 512;

    Engine(async::Clock& clock, Scenario& scenario, EngineOptions options);

    const EngineOptions& options() const noexcept { return options_; }
    const Scenario& scenario() const noexcept { return scenario_; }

    // Event frames from now on, in sequence order. A receiver that falls more than the scenario's
    // event capacity behind learns it lagged.
    async::BroadcastReceiver<EventText> subscribe();

    // The "system.snapshot" result: {epoch, sequence, body: {role: "daemon", snapshot}}. The two
    // tables are announced by their totals and loaded with task_page().
    json::value snapshot();
    // The "system.taskPage" result; cursors are only ever handed back, never to be read by the asker.
    Result<protocol::TablePage, protocol::RpcErrorObject> table_page(const protocol::TablePageParams& params);
    // The same result as a JSON value.
    CallResult task_page(const protocol::TablePageParams& params);
    // The text of the success answer to request `id` carrying that page, written straight from the
    // table: a page of task rows is copied nowhere on its way out. The page its cursor leads to
    // is then written ahead, and the next answer takes it while the tables are as they were.
    Result<PageAnswerText, protocol::RpcErrorObject> page_answer_text(const protocol::TablePageParams& params,
                                                                      const protocol::RequestId& id);

    CallResult create_task(const NewTask& request);
    CallResult get_task(std::string_view task_id);
    // One page of the task table in its order: the tasks after the one whose id is `cursor` (from
    // the first without one; none for a cursor that names no task), at most `limit` of them.
    json::value list_tasks(std::optional<std::string_view> cursor = std::nullopt,
                           std::optional<std::size_t> limit = std::nullopt);
    CallResult pause_task(std::string_view task_id);
    CallResult resume_task(std::string_view task_id);
    CallResult delete_task(std::string_view task_id, bool delete_files);
    json::value pause_all();
    json::value resume_all();

    CallResult create_group(const NewGroup& request);
    CallResult pause_group(std::string_view group_id);
    CallResult resume_group(std::string_view group_id);
    CallResult delete_group(std::string_view group_id, bool delete_files);

    // Applies `values` when `expected_revision` is the current one; else conflict with the revision.
    CallResult patch_config(std::uint64_t expected_revision, const std::map<std::string, std::string>& values);
    json::value config();
    // The engine's self-description: version, table sizes, configuration revision and log folder.
    json::value describe();
    // A new log export: its id, and the document GET /exports/{id} serves for it afterwards.
    std::string prepare_log_export();
    std::optional<std::string> log_export_document(std::string_view export_id);

    json::value save_site_auth(const std::string& site, const std::string& user, const std::string& password);
    // The saved login with its password, or null.
    CallResult get_site_auth(const std::string& site);
    CallResult delete_site_auth(const std::string& site);

    // Task edits answer the short error words the agent maps ("not-found", "invalid-name",
    // "task-active", "target-exists", "invalid-url", "task-completed", "protocol-unsupported",
    // "protocol-mismatch"). A completed task's file is renamed on disk with the task.
    CallResult rename_task(std::string_view task_id, const std::string& file_name);
    CallResult change_task_url(std::string_view task_id, const std::string& url);
    // Compares a completed task's file with its size: {taskId, ok, fileMissing, expectedBytes, actualBytes}.
    CallResult verify_task(std::string_view task_id);

    // Opens a view session of plugin `identity` and sends its first frame as the daemon writes it:
    // members with defaults (a node's "p" and "c", a rows operation's "order") are left out.
    // The result is {"session"}.
    json::value open_plugin_view(const std::string& identity, const std::string& view_id);
    json::value list_site_auth();

    // The export the scenario offers, until it is acknowledged; notFound when there is none.
    CallResult migration_export(MigrationKind kind);
    CallResult migration_ack(MigrationKind kind, std::uint64_t revision);

    // The HTTP side: the credential each proven link derived, and the blobs uploaded with one.
    void accept_http_credential(std::string credential);
    bool http_credential_known(std::string_view credential) const;
    // Keeps the bytes and returns the new blob's id.
    std::string store_blob(std::string bytes);
    bool has_blob(std::string_view blob_id) const;
    std::optional<std::string> blob(std::string_view blob_id) const;

    PluginStore& plugins() noexcept { return *plugins_; }
    RssTable& rss() noexcept { return *rss_; }
    // Stamps and broadcasts one daemon event raised outside the engine's own tables.
    void publish(json::value event);
    ComponentStore& components() noexcept { return *components_; }
    bool plugins_supported() const noexcept { return !scenario_.no_plugins; }
    std::size_t blob_count() const;
    // Where a finished task's file lies (its save directory and file name): notFound for an
    // unknown task, conflict while it is not completed.
    Result<std::filesystem::path, protocol::RpcErrorCode> finished_file(std::string_view task_id);

    // Moves every simulated transfer on to the clock's present time.
    void tick();

    std::string epoch() const;
    std::uint64_t sequence() const;

private:
    // Prepared log exports by id.
    std::map<std::string, std::string, std::less<>> log_exports_;
    struct Task {
        protocol::TaskDto dto;
        std::uint64_t number = 0;  // creation number: the key in the task table
        std::int64_t order = 0;  // key in the queue order
        bool in_queue = false;
        std::optional<async::Clock::time_point> downloading_since;  // moved back on resume
        std::string host;
    };

    using Lock = std::unique_lock<std::mutex>;

    // The page a request names, without its rows, and the rows it holds, in page order.
    struct PageSlice {
        protocol::TablePage head;
        std::vector<const protocol::TaskDto*> tasks;
        std::vector<const std::pair<std::int64_t, std::string>*> queue;
    };
    // Chooses the page's rows; the caller holds the lock and reads the rows before letting it go.
    Result<PageSlice, protocol::RpcErrorObject> page_slice(const Lock& held, const protocol::TablePageParams& asked);
    // The page `params` names, as the answer's "result" text, with the tables' epoch and sequence.
    Result<PreparedPage, protocol::RpcErrorObject> write_page(const Lock& held, const protocol::TablePageParams& params);
    Result<PreparedPage, protocol::RpcErrorObject> write_new_page(const Lock& held,
                                                                  const protocol::TablePageParams& params);
    // The page-ahead thread's writer: nothing while transfers move rows without an event.
    std::optional<PreparedPage> write_page_ahead(const protocol::TablePageParams& params);

    // Stamps and broadcasts one daemon event; the caller holds the lock.
    void emit(const Lock& held, json::value event);
    void emit_task_changed(const Lock& held, const Task& task);
    void emit_queue_change(const Lock& held, std::vector<std::string> removed, std::vector<const Task*> added);
    void emit_groups(const Lock& held);
    // The notice a real engine sends when a task has finished ("task.completed", "task.failed").
    void emit_task_notice(const Lock& held, const Task& task, std::string_view event);
    void emit_one_notice(const Lock& held, const Task& task, std::string_view event);
    Task& add_task(const Lock& held, const NewTask& request);
    // The only ways a task joins or leaves the queue, so that the queue index stays in step.
    void enqueue(Task& task);
    void dequeue(Task& task);
    Task* find_task(std::string_view task_id);
    void set_paused(const Lock& held, Task& task);
    // Every status change goes through here, so that the tick knows which tasks it moves on.
    void set_status(Task& task, std::int32_t value);
    // Moves `page_stamp_` on and drops the kept pages; the caller holds the lock and has changed
    // the tables' rows.
    void tables_changed();
    // Whether pages may be written ahead now: not while transfers move their rows without an
    // event, nor while the scripted misbehaviour of asked pages is still to come.
    bool can_page_ahead(const Lock& held) const;
    CallResult resume(const Lock& held, Task& task);
    void remove_task(const Lock& held, const std::string& task_id);
    // Writes a completing task's file (under a free name); the failure text when it cannot.
    std::optional<std::string> leave_finished_file(Task& task);
    // Ends a transfer in the error state with `message`, as the engine reports a failed download.
    void fail_transfer(const Lock& held, Task& task, std::string message);
    void advance(const Lock& held, Task& task, async::Clock::time_point now, std::size_t& running);
    void progress(const Lock& held, Task& task);
    std::int32_t max_concurrent() const;
    std::string timestamp() const;
    json::value queue_rows_value() const;
    json::value runtime_stats() const;
    json::value config_value() const;
    json::value groups_value() const;

    async::Clock& clock_;
    Scenario& scenario_;
    EngineOptions options_;

    mutable std::mutex mutex_;
    async::BroadcastSender<EventText> events_;
    std::string epoch_;
    std::uint64_t sequence_ = 0;
    std::int64_t next_order_ = 1;
    std::uint64_t next_task_number_ = 1;
    std::map<std::uint64_t, Task> tasks_;  // by creation number: the task table's page order
    std::map<std::string, std::uint64_t, std::less<>> task_numbers_;
    // The tasks a tick can move on (pending, preparing, downloading), by creation number: a tick
    // visits these alone, not a table of paused and finished tasks.
    std::set<std::uint64_t> moving_;
    // What a page written ahead is checked against without the lock: moved on (under the lock) with
    // every event, every task added or removed and every change of a task's status.
    std::atomic<std::uint64_t> page_stamp_{0};
    // The queued tasks in queue order (order, then task id): a queue page seeks its cursor here
    // instead of sorting the whole table for every page.
    std::set<std::pair<std::int64_t, std::string>> queue_index_;
    // The pages written since the tables last changed, by request: a table read again while
    // nothing changed (a link that reloads, a second agent) is not written again. Only pages that
    // may be written ahead are kept, for the same reason; tables_changed() drops them all.
    std::map<std::string, PreparedPage, std::less<>> kept_pages_;
    struct Group {
        std::string group_id, name, source_url, save_dir, created_at;
    };
    std::vector<Group> groups_;
    std::uint64_t config_revision_ = 1;
    std::map<std::string, std::string> config_values_;
    std::map<std::string, std::pair<std::string, std::string>> site_logins_;  // site -> user, password
    std::uint64_t view_sessions_ = 0;
    std::optional<json::value> gateway_export_;
    std::optional<json::value> link_export_;
    std::vector<std::string> http_credentials_;
    // The active and pending counts last sent as "runtimeStatsChanged".
    std::pair<std::uint64_t, std::uint64_t> sent_load_{0, 0};
    std::map<std::string, std::string, std::less<>> blobs_;  // id -> bytes
    std::shared_ptr<PluginStore> plugins_;
    std::shared_ptr<RssTable> rss_;
    std::shared_ptr<ComponentStore> components_;
    // Last: its thread writes from the tables above, so it stops before they go.
    PageAhead page_ahead_;
};

}  // namespace quorvale::vezazazoz
