// aria2_test_support.hpp: a host with a task table, a rate map and a configuration for the
// aria2 tests, recording every change it is asked for; and a runner for one /jsonrpc body.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "async/broadcast.hpp"
#include "jsonrpc/parse.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"
#include "server/unavailable_host.hpp"

namespace quorvale::api::testing {

// The status is the raw number a host reports. Fields not set here keep the defaults of TaskDto,
// so a test that depends on another field sets it on the returned value.
inline protocol::TaskDto task_of(std::string id, std::int32_t status, std::string url = "https://files.example/a.bin") {
    protocol::TaskDto task;
    task.task_id = std::move(id);
    task.status = status;
    task.url = std::move(url);
    task.file_name = "a.bin";
    task.save_dir = "/downloads";
    return task;
}

// The recording vectors and the prepared answers carry no lock, so a test fills them before a call
// and reads them after it has returned.
class Aria2Host final : public UnavailableHost {
public:
    std::vector<protocol::TaskDto> tasks;
    std::optional<SpeedMap> speeds;
    std::map<std::string, std::string> config;
    // Handed out unchanged by create_task, so two creations in a row give the same id unless the
    // test changes it in between.
    std::string next_task_id = "0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b";
    // Task ids whose deletion fails, with the error.
    std::map<std::string, ApiHostError> delete_failures;

    std::vector<protocol::CreateTaskRequest> created;
    std::vector<std::string> deleted, paused, resumed;
    std::vector<std::map<std::string, std::string>> patches;
    int pause_all_calls = 0;
    int resume_all_calls = 0;
    // Only the sender is kept; receivers come from subscribe_events. Assigning a new sender drops
    // the old one, which closes the channel for those already subscribed.
    async::BroadcastSender<TaskEvent> events = async::broadcast<TaskEvent>(16).first;

    HostResult<std::vector<protocol::TaskDto>> list_tasks() override { co_return tasks; }
    HostResult<std::string> create_task(protocol::CreateTaskRequest request) override {
        created.push_back(std::move(request));
        co_return next_task_id;
    }
    HostResult<void> delete_task(std::string task_id, bool delete_files) override {
        // An error here makes a caller that asks for the files to go as well show up in the reply.
        if (delete_files) co_return Err(ApiHostError::internal("files were to be deleted"));
        // Looked up before the id is moved, and before recording, so `deleted` holds only the
        // deletions that succeeded.
        if (auto failing = delete_failures.find(task_id); failing != delete_failures.end()) co_return Err(failing->second);
        deleted.push_back(std::move(task_id));
        co_return Result<void, ApiHostError>{};
    }
    HostResult<void> pause_task(std::string task_id) override {
        paused.push_back(std::move(task_id));
        co_return Result<void, ApiHostError>{};
    }
    HostResult<void> resume_task(std::string task_id) override {
        resumed.push_back(std::move(task_id));
        co_return Result<void, ApiHostError>{};
    }
    HostResult<void> pause_all() override {
        ++pause_all_calls;
        co_return Result<void, ApiHostError>{};
    }
    HostResult<void> resume_all() override {
        // Counted before the failure is returned, so a test can tell a host that refused from one
        // that was not asked.
        ++resume_all_calls;
        co_return Err(ApiHostError::unavailable());
    }
    net::awaitable<std::map<std::string, std::string>> config_values() override { co_return config; }
    HostResult<void> patch_config(std::map<std::string, std::string> values) override {
        patches.push_back(std::move(values));
        co_return Result<void, ApiHostError>{};
    }
    net::awaitable<std::optional<SpeedMap>> task_index_snapshot() override { co_return speeds; }
    async::BroadcastReceiver<TaskEvent> subscribe_events() override { return events.subscribe(); }
};

// Runs one /jsonrpc body through the machinery and gives the compact reply text.
inline std::string rpc(async::Runtime& runtime, std::shared_ptr<LocalApiHost> host, std::string body,
                       std::string token = {}, bool header_authorised = false) {
    // A JSON-RPC error object is an ordinary reply text here. Only a failed result of
    // parse_request itself throws, which fails the test with that error's text.
    auto reply = runtime.block_on(jsonrpc::parse_request(std::move(host), std::move(token), std::move(body), header_authorised));
    if (!reply.ok()) throw std::runtime_error(reply.error().display());
    return std::move(reply).value();
}

}  // namespace quorvale::api::testing
