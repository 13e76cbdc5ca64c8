// task_rig.hpp: a remote-task context for in-process tests: a signed-in cloud client over a
// scripted HTTP server, the shared fake engine, an event hub, an agent state in a
// temporary folder and a manual clock; the steps of bindings, reports and local removal are
// recording fakes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/testing/temp_files.hpp"
#include "remote/task_steps.hpp"
#include "../cloud/signed_in_state.hpp"
#include "../support/fake_engine.hpp"
#include "../support/scripted_http_server.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::remote::task_rig {

// The rig signs in as this device and remote_task() addresses tasks to it by default, so a test
// names a device only when it wants a task meant for somewhere else.
inline constexpr const char* kOwnDevice = "dev-here";

// What the fake steps were asked, in order, as "step argument..." lines.
struct StepLog {
    // Guards calls, so that steps may add lines from whichever thread runs them while the test
    // reads.
    std::mutex mutex;
    std::vector<std::string> calls;

    void add(std::string line) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(line));
    }
    // Hands over the lines and leaves the log empty, so each call returns just what was added
    // since the one before.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// The fakes' behaviour: the bindings they report (remote id -> local id) and their failures.
struct StepScript {
    // Read and changed by the fakes: the rebuild adds to it and the unbind step erases from it. It
    // is separate from the bindings in the agent state, which the fakes do not touch.
    std::map<std::string, std::string> bound;
    // Bound by the rebuild (remote id -> local id), when the lookup found nothing.
    std::map<std::string, std::string> rebuilt;
    // While set, each daemon command fails with a copy of this error.
    std::optional<protocol::RpcErrorData> daemon_error;
    bool report_fails = false;
};

// The lambdas share ownership of log and script and look at the script when they run, so a test
// may change it between calls. They are coroutines that reach their captures through the lambda
// object, so the returned steps must outlive any call still running. Arguments come by value and
// live in the coroutine's own frame.
inline remote::TaskSteps fake_steps(std::shared_ptr<StepLog> log, std::shared_ptr<StepScript> script) {
    remote::TaskSteps steps;
    steps.bound_local_task = [log, script](ContextPtr, std::uint64_t,
                                           std::string id) -> net::awaitable<RemoteResult<std::optional<std::string>>> {
        // Logged before the search, so a lookup that finds nothing still shows. Such a miss is a
        // success holding an empty optional, not an error.
        log->add("lookup " + id);
        auto found = script->bound.find(id);
        if (found == script->bound.end()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(found->second);
    };
    steps.rebuild_bindings = [log, script](ContextPtr, std::uint64_t) -> net::awaitable<void> {
        log->add("rebuild");
        // Copies the rebuilt pairs into bound, replacing an entry with the same remote id. A
        // lookup that failed before the rebuild can therefore succeed after it.
        for (const auto& [remote_id, local_id] : script->rebuilt) script->bound[remote_id] = local_id;
        co_return;
    };
    steps.remove_binding = [log, script](ContextPtr, std::uint64_t, std::string id) -> net::awaitable<void> {
        log->add("unbind " + id);
        // Erasing an id that is not bound changes nothing, and the line is logged either way.
        script->bound.erase(id);
        co_return;
    };
    steps.run_daemon_command = [log, script](ContextPtr, std::uint64_t, std::string method, std::string local,
                                             bool delete_files) -> net::awaitable<Result<json::value, protocol::RpcErrorData>> {
        // The last word records the delete_files flag: a call for "loc-1" without deletion ends in
        // "loc-1 keepFiles". The line is written before the scripted error is considered, so
        // failed commands are logged as well.
        log->add("daemon " + method + " " + local + (delete_files ? " deleteFiles" : " keepFiles"));
        if (script->daemon_error) co_return Err(*script->daemon_error);
        co_return json::value(nullptr);
    };
    steps.report_status = [log, script](ContextPtr, std::uint64_t, std::string id, protocol::RemoteTaskStatus status,
                                        std::optional<std::string>,
                                        std::optional<protocol::TaskDto>) -> net::awaitable<RemoteResult<void>> {
        // Only the id and the status's wire name are logged. The two unnamed arguments, the
        // optional text and the optional task, are dropped, so the log cannot show what was passed
        // in them.
        log->add("report " + id + " " + std::string(protocol::wire_name(status)));
        if (script->report_fails) {
            // The refusal goes through cloud_failure, so callers get a cloud error with status 403
            // and not a special one made for tests.
            CloudError refused;
            refused.message = "refused";
            refused.status = 403;
            co_return Err(cloud_failure(refused));
        }
        co_return RemoteResult<void>{};
    };
    steps.remove_local_task = [log](ContextPtr, std::uint64_t, std::string id) -> net::awaitable<void> {
        // Nothing but the log line: neither the script nor the state changes, so a binding that
        // disappears around this step was removed by other code.
        log->add("remove-local " + id);
        co_return;
    };
    return steps;
}

inline protocol::RemoteTaskDto remote_task(std::string id, protocol::RemoteTaskStatus status,
                                           std::string to_device = kOwnDevice) {
    protocol::RemoteTaskDto task;
    task.id = std::move(id);
    task.from_device = "dev-phone";
    task.to_device = std::move(to_device);
    // Built from task.id because id has already been moved from. The id in it gives tasks with
    // different ids different urls.
    task.url = "https://files.example/" + task.id;
    task.status = status;
    return task;
}

// Member order matters, since destruction runs backwards: the steps and the context go before the
// hub, store, server and folder they work with. The context keeps the address of the clock, so a
// rig has to stay where it was built.
class RemoteRig {
public:
    RemoteRig() {
        state::AgentState initial = agent::testing::signed_in_state(kOwnDevice);
        // The store is built here and not in the member list because it needs the signed-in state
        // and the folder's path. It has to exist before the client and the context, which are both
        // given *store.
        store.emplace(std::move(initial), std::make_shared<state::DataDirectory>(dir.path()));
        // The base address is the scripted server's own, so the client's cloud requests end there.
        cloud::CloudApiClient client(cloud::CloudSettings{.base_url = server.url(""),
                                                          .store = *store,
                                                          .hub = std::nullopt,
                                                          .request_factory = {},
                                                          .stream_factory = {},
                                                          .now_ms = {}});
        // The clock is passed by address, so advancing the rig's clock changes the time the
        // context sees.
        context = std::make_shared<const RemoteContext>(RemoteContext{.client = std::move(client),
                                                                      .daemon = daemon,
                                                                      .hub = hub,
                                                                      .store = *store,
                                                                      .clock = &clock});
        steps = fake_steps(log, script);
    }

    // Runs a coroutine on the rig's runtime to its end and returns its result, which lets a plain
    // test body call asynchronous code.
    template <typename T>
    T run(net::awaitable<T> body) {
        return agent::testing::run(*runtime, std::move(body));
    }
    // Asks the client on each call, so the number is the one in force at that moment.
    std::uint64_t generation() const { return context->client.current_generation(); }

    // Sets the list, the bindings (with their instants) and the published roster.
    void seed(std::vector<protocol::RemoteTaskDto> tasks, std::map<std::string, std::string> bindings = {},
              std::map<std::string, async::Clock::time_point> bound_at = {}) {
        // The lambda captures nothing and takes the rig and the data as parameters. Parameters are
        // kept in the coroutine's frame, while captures would belong to a temporary lambda object.
        run([](RemoteRig* rig, std::vector<protocol::RemoteTaskDto> tasks, std::map<std::string, std::string> bindings,
               std::map<std::string, async::Clock::time_point> bound_at) -> net::awaitable<void> {
            // The store is locked first and the record second, and both stay locked to the end, so
            // the tasks, their bindings and the binding instants change as one.
            auto state = co_await rig->store->lock();
            state->remote_tasks = std::move(tasks);
            state->remote_bindings = std::move(bindings);
            auto record = co_await rig->context->record->lock();
            record->binding_timestamps = std::move(bound_at);
        }(this, std::move(tasks), std::move(bindings), std::move(bound_at)));
    }
    state::AgentState state() {
        return run([](RemoteRig* rig) -> net::awaitable<state::AgentState> {
            auto locked = co_await rig->store->lock();
            // Returns a copy, so the lock is free again when the test looks at it, and later
            // changes do not show in it.
            co_return *locked;
        }(this));
    }
    RemoteSessionRecord record() {
        return run([](RemoteRig* rig) -> net::awaitable<RemoteSessionRecord> {
            auto locked = co_await rig->context->record->lock();
            co_return *locked;
        }(this));
    }
    std::vector<std::string> task_ids() {
        std::vector<std::string> ids;
        // The copy needs a name: looping over state().remote_tasks directly could leave the loop
        // reading a destroyed temporary.
        const auto current = state();
        for (const auto& task : current.remote_tasks) ids.push_back(task.id);
        return ids;
    }
    std::vector<std::string> published_ids() {
        // Reads the hub's tables under its lock, so this shows what was published, which can
        // differ from what task_ids() finds in the store.
        auto locked = hub.lock();
        std::vector<std::string> ids;
        for (const auto& task : locked.tables().view().remote_tasks) ids.push_back(task.id);
        return ids;
    }
    // Requests the server took on `target`.
    std::vector<quorvale::testing::ScriptedHttpServer::Request> requests_to(const std::string& target) const {
        std::vector<quorvale::testing::ScriptedHttpServer::Request> out;
        for (auto& request : server.requests()) {
            // The whole target is compared, so a request with a query string does not match its
            // bare path.
            if (request.target == target) out.push_back(request);
        }
        return out;
    }

    // The runtime the cloud client's sockets live on: made first, gone last.
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    // The engine; what no test scripted is answered with an empty object.
    std::shared_ptr<agent::testing::FakeEngine> daemon =
        std::make_shared<agent::testing::FakeEngine>(json::value(json::object()));
    // Declared before the store, so the folder is still there while the store is being destroyed.
    test_files::TempDir dir;
    quorvale::testing::ScriptedHttpServer server;
    std::optional<state::AgentStateStore> store;
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    async::ManualClock clock;
    ContextPtr context;
    std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
    // Shared with the steps made in the constructor, so tests change the object it points to.
    // Replacing the pointer would leave the steps with the old script.
    std::shared_ptr<StepScript> script = std::make_shared<StepScript>();
    TaskSteps steps;
};

}  // namespace quorvale::agent::remote::task_rig
