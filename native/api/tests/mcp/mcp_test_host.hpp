// mcp_test_host.hpp: a host for the MCP tests: it answers the twelve tools' operations from its
// members, records each call as one line, and fails every call with `failure` when one is set.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/unavailable_host.hpp"

namespace quorvale::api::mcp_testing {

// Stands in for the application behind the MCP tools. Each override first passes a one-line text
// of the call through note(), which stores it and hands back `failure`; only when that is empty
// does the override answer from the public members. Because recording comes before failing, a
// failed call still shows up in calls(). Tests fill the public members before a call runs, as the
// overrides read the lists and `created_id` without the lock. The mutex covers the three recorded
// lists, which readers get as copies.
class McpToolHost final : public UnavailableHost {
public:
    std::vector<protocol::TaskDto> tasks;
    std::vector<protocol::QueueDto> queues;
    std::vector<protocol::RssSourceDto> sources;
    std::string created_id = "new-id";
    // Stays in force until it is reset, so one assignment fails all the following calls too.
    std::optional<ApiHostError> failure;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<protocol::CreateTaskRequest> created_tasks() const {
        std::lock_guard lock(mutex_);
        return created_tasks_;
    }
    std::vector<protocol::RssSourceDto> created_sources() const {
        std::lock_guard lock(mutex_);
        return created_sources_;
    }

    HostResult<std::vector<protocol::TaskDto>> list_tasks() override {
        if (auto failed = note("list_tasks")) co_return Err(*failed);
        co_return tasks;
    }
    // An unknown id is a success holding an empty optional, not an error, which leaves the "task
    // not found" text to the tool runner. With duplicate ids the first match wins.
    HostResult<std::optional<protocol::TaskDto>> get_task(std::string task_id) override {
        if (auto failed = note(line("get_task", task_id))) co_return Err(*failed);
        for (const auto& task : tasks) {
            if (task.task_id == task_id) co_return std::optional<protocol::TaskDto>(task);
        }
        co_return std::optional<protocol::TaskDto>();
    }
    HostResult<std::string> create_task(protocol::CreateTaskRequest request) override {
        {
            // This block ends before note() runs, since note() locks the same non-recursive mutex
            // and holding it here would deadlock. The request is stored even when the call then
            // fails.
            std::lock_guard lock(mutex_);
            created_tasks_.push_back(request);
        }
        if (auto failed = note(line("create_task", request.url))) co_return Err(*failed);
        co_return created_id;
    }
    HostResult<void> delete_task(std::string task_id, bool delete_files) override {
        // Nested line() calls give three words, such as "delete_task a keep".
        if (auto failed = note(line(line("delete_task", task_id), delete_files ? "files" : "keep"))) co_return Err(*failed);
        co_return Result<void, ApiHostError>{};
    }
    HostResult<void> pause_task(std::string task_id) override { co_return done(line("pause_task", task_id)); }
    HostResult<void> resume_task(std::string task_id) override { co_return done(line("resume_task", task_id)); }
    HostResult<void> pause_all() override { co_return done("pause_all"); }
    HostResult<void> resume_all() override { co_return done("resume_all"); }
    HostResult<std::vector<protocol::QueueDto>> list_queues() override {
        if (auto failed = note("list_queues")) co_return Err(*failed);
        co_return queues;
    }
    HostResult<std::vector<protocol::RssSourceDto>> list_rss_sources() override {
        if (auto failed = note("list_rss_sources")) co_return Err(*failed);
        co_return sources;
    }
    HostResult<std::string> create_rss_source(protocol::RssSourceDto source) override {
        {
            std::lock_guard lock(mutex_);
            created_sources_.push_back(source);
        }
        if (auto failed = note("create_rss_source")) co_return Err(*failed);
        co_return created_id;
    }
    HostResult<void> delete_rss_source(std::string source_id) override {
        co_return done(line("delete_rss_source", source_id));
    }

private:
    // The tail goes in unchanged after one space, so a task id of " " yields "get_task" followed
    // by two spaces.
    static std::string line(std::string_view head, std::string_view tail) {
        std::string out(head);
        out += ' ';
        out += tail;
        return out;
    }
    std::optional<ApiHostError> note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        return failure;
    }
    // Shared ending for operations without a result value: it records the call, then turns a set
    // `failure` into the error.
    Result<void, ApiHostError> done(std::string call) {
        if (auto failed = note(std::move(call))) return Err(*failed);
        return {};
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<protocol::CreateTaskRequest> created_tasks_;
    std::vector<protocol::RssSourceDto> created_sources_;
};

}  // namespace quorvale::api::mcp_testing
