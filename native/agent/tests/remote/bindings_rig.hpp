// bindings_rig.hpp: a remote-task context over real parts for the binding, report and removal
// tests: the agent state in a temporary folder, a real event hub mirroring a daemon table, the
// shared fake engine, and a scripted cloud on loopback behind the real
// cloud client. Time is a manual clock; nothing here waits on it.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../cloud/signed_in_state.hpp"
#include "../support/fake_engine.hpp"
#include "../support/scripted_http_server.hpp"
#include "../test_runtime.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "remote/bindings.hpp"
#include "remote/operations.hpp"
#include "remote/reports.hpp"

namespace quorvale::agent::remote::rbind {

using namespace std::chrono_literals;
using protocol::RemoteTaskStatus;

inline constexpr const char* kOwnDevice = "device-1";

inline protocol::RemoteTaskDto remote_task(std::string id, std::string url, std::string file_name,
                                           std::optional<std::string> save_dir,
                                           RemoteTaskStatus status = RemoteTaskStatus::downloading,
                                           std::string to_device = kOwnDevice) {
    protocol::RemoteTaskDto task;
    task.id = std::move(id);
    task.from_device = "phone-1";
    task.to_device = std::move(to_device);
    task.url = std::move(url);
    task.file_name = std::move(file_name);
    task.save_dir = std::move(save_dir);
    task.status = status;
    return task;
}

inline protocol::TaskDto local_task(std::string id, std::string url, std::string file_name, std::string save_dir,
                                    std::int32_t status = protocol::task_status::kDownloading,
                                    std::string origin_url = {}) {
    protocol::TaskDto task;
    task.task_id = std::move(id);
    task.url = std::move(url);
    task.file_name = std::move(file_name);
    task.save_dir = std::move(save_dir);
    task.status = status;
    task.origin_url = std::move(origin_url);
    return task;
}

struct RigSetup {
    std::vector<protocol::RemoteTaskDto> remote_tasks;
    std::map<std::string, std::string> bindings;
    std::vector<protocol::TaskDto> daemon_tasks;
    bool daemon_connected = true;
};

// Answers a cloud path with the scripted statuses in turn; 200 {} once they are used up.
class CloudAnswers {
public:
    explicit CloudAnswers(quorvale::testing::ScriptedHttpServer& server) : server_(server) {}

    void script(const std::string& path, std::vector<std::pair<int, std::string>> answers) {
        auto queue = std::make_shared<Queue>();
        queue->answers.assign(answers.begin(), answers.end());
        server_.on(path, [queue](const auto&, auto& connection) {
            std::pair<int, std::string> next{200, "{}"};
            {
                std::lock_guard lock(queue->mutex);
                if (!queue->answers.empty()) {
                    next = queue->answers.front();
                    queue->answers.pop_front();
                }
            }
            connection.answer(next.first, next.second, "Content-Type: application/json\r\n");
        });
    }
    // The bodies sent to `path`, in order.
    std::vector<std::string> bodies(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& request : server_.requests()) {
            if (request.target == path) out.push_back(request.body);
        }
        return out;
    }

private:
    struct Queue {
        std::mutex mutex;
        std::deque<std::pair<int, std::string>> answers;
    };
    quorvale::testing::ScriptedHttpServer& server_;
};

class BindingsRig {
public:
    explicit BindingsRig(RigSetup setup) {
        state::AgentState initial = agent::testing::signed_in_state(kOwnDevice);
        initial.remote_tasks = std::move(setup.remote_tasks);
        initial.remote_bindings = std::move(setup.bindings);
        store.emplace(std::move(initial), std::make_shared<state::DataDirectory>(dir.path()));

        protocol::AgentSnapshot snapshot;
        snapshot.daemon_connected = setup.daemon_connected;
        snapshot.daemon.tasks = std::move(setup.daemon_tasks);
        event_hub::EventHub hub{event_hub::AgentStateTables(std::move(snapshot))};

        cloud::CloudApiClient client(cloud::CloudSettings{.base_url = server.url(""),
                                                          .store = *store,
                                                          .hub = std::nullopt,
                                                          .request_factory = {},
                                                          .stream_factory = {},
                                                          .now_ms = {}});
        context = std::make_shared<const RemoteContext>(
            RemoteContext{.client = client, .daemon = daemon, .hub = hub, .store = *store, .clock = &clock});
        generation = client.current_generation();
        // The cloud accepts every status report of the usual task unless a test says otherwise.
        answers.script("/api/v1/tasks/rt-1/status", {});
    }

    template <typename T>
    T run(net::awaitable<T> body) {
        return agent::testing::run(*runtime, std::move(body));
    }
    void run(net::awaitable<void> body) { agent::testing::run(*runtime, std::move(body)); }
    template <typename T>
    async::JoinHandle<T> spawn(net::awaitable<T> body) {
        return async::spawn(runtime->executor(), std::move(body));
    }

    // The sign-in session ends: work that captured the earlier generation is stale from now on.
    void end_session() { context->client.advance_generation(); }

    std::map<std::string, std::string> bindings() {
        auto read = [](state::AgentStateStore s) -> net::awaitable<std::map<std::string, std::string>> {
            auto locked = co_await s.lock();
            co_return locked->remote_bindings;
        };
        return run(read(*store));
    }
    RemoteSessionRecord record() {
        auto read = [](std::shared_ptr<SessionRecordCell> cell) -> net::awaitable<RemoteSessionRecord> {
            auto locked = co_await cell->lock();
            co_return *locked;
        };
        return run(read(context->record));
    }
    void set_record(RemoteSessionRecord value) {
        auto write = [](std::shared_ptr<SessionRecordCell> cell, RemoteSessionRecord value) -> net::awaitable<void> {
            auto locked = co_await cell->lock();
            *locked = std::move(value);
        };
        run(write(context->record, std::move(value)));
    }
    // The persisted remoteBindings, or nothing while the state file was never written.
    std::optional<json::value> saved_bindings() const {
        const auto path = dir.path() / "agent-state.json";
        if (!std::filesystem::exists(path)) return std::nullopt;
        const auto saved = json::parse(test_files::read_file(path));
        return saved.as_object().at("remoteBindings");
    }
    std::vector<std::string> daemon_lines() { return daemon->call_lines(); }
    std::vector<std::string> status_bodies(const std::string& remote_id) const {
        return answers.bodies("/api/v1/tasks/" + remote_id + "/status");
    }
    // The remote-task lines written so far, "LEVEL message name=value ...".
    std::vector<std::string> remote_log() const {
        std::vector<std::string> out;
        for (const auto& record : capture.records()) {
            if (record.target != "quorvale_agent::remote") continue;
            std::string line = std::string(log::level_name(record.level)) + " " + record.message;
            for (const auto& [name, value] : record.fields) line += " " + name + "=" + value;
            out.push_back(std::move(line));
        }
        return out;
    }

    // The runtime every part runs on: made first, gone last.
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    // The engine; what no test scripted is answered with an empty object.
    std::shared_ptr<agent::testing::FakeEngine> daemon =
        std::make_shared<agent::testing::FakeEngine>(json::value(json::object()));
    log::ScopedCapture capture;
    test_files::TempDir dir;
    quorvale::testing::ScriptedHttpServer server;
    CloudAnswers answers{server};
    async::ManualClock clock;
    std::optional<state::AgentStateStore> store;
    std::shared_ptr<const RemoteContext> context;
    std::uint64_t generation = 0;
};

// Ends the rig's session when a step reaches `point`, for as long as it lives.
class SessionEndsAt {
public:
    SessionEndsAt(BindingsRig& rig, std::string point) {
        step_seam::reached = [context = rig.context, point = std::move(point)](std::string_view reached) {
            if (reached == point) context->client.advance_generation();
        };
    }
    ~SessionEndsAt() { step_seam::reached = nullptr; }
    SessionEndsAt(const SessionEndsAt&) = delete;
    SessionEndsAt& operator=(const SessionEndsAt&) = delete;
};

}  // namespace quorvale::agent::remote::rbind
