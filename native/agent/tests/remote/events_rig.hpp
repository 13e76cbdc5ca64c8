// events_rig.hpp: a remote-task context over a scripted cloud (an HTTP server on loopback), the
// shared fake engine, a state in a temporary folder and a hub
// whose publications the test reads back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../cloud/signed_in_state.hpp"
#include "../support/fake_engine.hpp"
#include "../support/recorded_log.hpp"
#include "../support/scripted_http_server.hpp"
#include "../test_runtime.hpp"
#include "base/log.hpp"
#include "base/testing/temp_files.hpp"
#include "protocol/agent_event.hpp"
#include "remote/operations.hpp"

namespace quorvale::agent::remote::events_rig {


// The signed-in state and the default receiver of a task share this id, so a task built with
// defaults is addressed to this device.
inline constexpr const char* kEventsDevice = "device-1";

inline protocol::RemoteTaskDto events_task(std::string id, std::string to_device = kEventsDevice,
                                        protocol::RemoteTaskStatus status = protocol::RemoteTaskStatus::pending) {
    protocol::RemoteTaskDto task;
    task.id = std::move(id);
    task.from_device = "phone";
    task.to_device = std::move(to_device);
    // The address is built from the stored id, since the parameter has already been moved from.
    task.url = "https://example.invalid/" + task.id + ".bin";
    task.status = status;
    return task;
}

// Keeps the lines of the remote-task log target while it lives.
class EventsLog {
public:
    // The sink and the filter belong to the logging system and not to one rig, so two of these
    // must not overlap. The trace level lets debug lines through to the sink.
    EventsLog()
        : sink_(std::make_shared<quorvale::testing::RecordedLog>(
              [](const log::Record& record) { return record.target == "quorvale_agent::remote"; })) {
        log::set_sink(sink_);
        log::set_filter(log::Filter(log::Level::trace));
    }
    // Puts back no sink and a default filter, not whatever was set before the object was made.
    ~EventsLog() {
        log::set_sink(nullptr);
        log::set_filter(log::Filter());
    }
    std::vector<std::string> lines() const { return sink_->lines(); }
    // Lines that begin with `prefix`.
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& line : sink_->lines()) {
            // Searching backwards from position 0 can match at the start of the line alone, which
            // makes this a prefix test.
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }

private:
    std::shared_ptr<quorvale::testing::RecordedLog> sink_;
};

// Events go in through handle, and the effects are read back from the state, its file, the hub,
// the cloud server and the engine. The context refers to members of the rig, so the rig must
// outlive whatever still uses it.
struct EventsRig {
    explicit EventsRig(std::vector<protocol::RemoteTaskDto> tasks = {}, bool signed_in = true, bool with_feed = false) {
        // The feed has to exist before the context is built from it below.
        if (with_feed) feed.emplace();
        state::AgentState initial = agent::testing::signed_in_state(kEventsDevice, signed_in);
        initial.remote_tasks = std::move(tasks);
        store.emplace(std::move(initial), std::make_shared<state::DataDirectory>(dir.path()));
        // The subscription starts here, before any event is handled, so later publications are
        // there to be read.
        frames.emplace(hub.subscribe());
        // The base address points at the loopback server, which is how the requests of the client
        // end up in its recorded list.
        cloud::CloudApiClient client(cloud::CloudSettings{.base_url = cloud_server.url(""),
                                                          .store = *store,
                                                          .hub = hub,
                                                          .request_factory = {},
                                                          .stream_factory = {},
                                                          .now_ms = {}});
        context = std::make_shared<const RemoteContext>(RemoteContext{.client = std::move(client),
                                                                      .daemon = daemon,
                                                                      .hub = hub,
                                                                      .store = *store,
                                                                      .notify_feed = feed,
                                                                      .clock = &clock});
    }

    template <typename T>
    T run(net::awaitable<T> body) {
        return agent::testing::run(*runtime, std::move(body));
    }

    // Asks the client each time, so handle runs with the session current at that moment. A test of
    // a stale session has to keep an earlier number and call the handler itself.
    std::uint64_t generation() const { return context->client.current_generation(); }
    RemoteResult<EventOutcome> handle(const std::string& event) {
        // The text must be valid JSON; the parser throws on anything else before the handler is
        // reached.
        return run(handle_event(context, cloud::StreamEvent::of(boost::json::parse(event)), generation()));
    }
    state::AgentState state() {
        // The store is passed as a parameter, not captured, so the coroutine frame keeps it. The
        // state is copied while the lock is held, and the caller gets a snapshot that later
        // changes don't touch.
        return run([](state::AgentStateStore s) -> net::awaitable<state::AgentState> {
            auto locked = co_await s.lock();
            co_return *locked;
        }(*store));
    }
    // The state file as written.
    std::string state_file() const {
        return test_files::read_file(dir.path() / "agent-state.json");
    }
    // The agent events published since the last call, as "type data".
    std::vector<std::string> published() {
        std::vector<std::string> out;
        // Reads without waiting until the receiver has nothing more to give. Frames that hold
        // something other than an agent event are skipped but used up all the same.
        for (;;) {
            auto frame = frames->try_recv();
            if (!frame.ok()) return out;
            const auto* event = std::get_if<protocol::AgentEvent>(&frame.value()->event.event);
            if (event == nullptr) continue;
            std::string text;
            event->write_json(text);
            out.push_back(std::move(text));
        }
    }
    // What the scripted cloud received, as "target body".
    std::vector<std::string> cloud_requests() const {
        std::vector<std::string> out;
        for (const auto& request : cloud_server.requests()) out.push_back(request.target + " " + request.body);
        return out;
    }
    std::vector<std::string> daemon_lines() { return daemon->call_lines(); }
    // The engine's default folder as its snapshot gives it; the snapshot's event is read away.
    void set_engine_save_dir(const std::string& dir_text) {
        protocol::DaemonSnapshot snapshot;
        snapshot.config.values["default_save_dir"] = dir_text;
        hub.publish(protocol::AgentEvent::daemon_snapshot_replaced(std::move(snapshot)));
        // This drops every event still unread, not just the snapshot's, so earlier publications
        // have to be checked before the folder is set.
        published();
    }

    // Declared first and so destroyed last, after the members that may have been used on it.
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    // The engine; what no test scripted is answered with an empty object.
    std::shared_ptr<agent::testing::FakeEngine> daemon =
        std::make_shared<agent::testing::FakeEngine>(json::value(json::object()));
    quorvale::testing::ScriptedHttpServer cloud_server;
    test_files::TempDir dir;
    std::optional<state::AgentStateStore> store;
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    std::optional<event_hub::EventReceiver> frames;
    std::optional<cloud_notify::NotifyFeed> feed;
    // Time moves when a test advances it; the context holds the address of this clock.
    async::ManualClock clock;
    // Declared last, so it is released first, while the store, the hub and the clock it refers to
    // still exist.
    ContextPtr context;
};

}  // namespace quorvale::agent::remote::events_rig
