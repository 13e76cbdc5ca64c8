// Fakes of the agent services the desktop shell talks to, and helpers to run and wait in tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "async/shutdown_token.hpp"
#include "platform/recording_process_runner.hpp"
#include "protocol/tape.hpp"
#include "shell/agent_port.hpp"
#include "../test_runtime.hpp"
#include "../support/fake_engine.hpp"

namespace quorvale::agent::shell::testing {

namespace net = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

using agent::testing::eventually;
using agent::testing::FakeEngine;
using agent::testing::make_runtime;
using agent::testing::run;

// The shell's tests script only the engine replies they look at; every other call answers {}.
inline FakeEngine::Reply empty_reply() { return json::value(json::object()); }

// Where the shell tests' desktop UI program lives; the recording runner never starts it.
inline const std::filesystem::path kDesktop = "/opt/quorvale/quorvale-desktop";


// Only for text known to be valid JSON, because the result is unwrapped without checking for an
// error.
inline json::value parse_json(std::string_view text) { return *protocol::json_text::parse_value(text); }

// ReapedRunner: a recording runner whose destruction waits until every child handle it gave out
// is gone, so reaper threads never outlive it.
class ReapedRunner final : public platform::ProcessRunner {
public:
    // Waiting releases the mutex, so handles on other threads can lower the count meanwhile. After
    // five seconds the destructor goes on regardless, so a child that is never finished delays a
    // test but does not hang it.
    ~ReapedRunner() override {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, 5s, [&] { return state_->live == 0; });
    }

    void push_spawn(Result<platform::RecordingProcessRunner::ScriptedChild, platform::ProcessError> outcome) {
        inner_.push_spawn(std::move(outcome));
    }
    // Without a scripted exit status the child runs until finish() is called with its pid.
    void push_running() { push_spawn(platform::RecordingProcessRunner::ScriptedChild{std::nullopt}); }
    bool finish(int pid, platform::ExitStatus status) { return inner_.finish(pid, status); }
    std::vector<platform::ProcessCommand> commands() const { return inner_.commands(); }
    // Just the arguments of each command, in launch order, for tests that do not care about the
    // program or its streams.
    std::vector<std::vector<std::string>> launches() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& command : inner_.commands()) out.push_back(command.args);
        return out;
    }
    // The pid of the n-th spawn (from 0).
    static int pid(std::size_t n) { return 4'000'000 + static_cast<int>(n); }
    std::size_t live_children() const {
        std::lock_guard lock(state_->mutex);
        return state_->live;
    }

protected:
    // Only a successful spawn raises the count, and it does so before the Tracked handle exists,
    // so the handle's destructor cannot lower it first. The inner spawn runs outside the lock.
    Result<std::unique_ptr<platform::ChildProcess>, platform::ProcessError> do_spawn(
        const platform::ProcessCommand& command) override {
        auto child = inner_.spawn(command);
        if (!child) return Err(std::move(child).error());
        {
            std::lock_guard lock(state_->mutex);
            ++state_->live;
        }
        return std::unique_ptr<platform::ChildProcess>(std::make_unique<Tracked>(std::move(child).value(), state_));
    }
    // Gives out no child handle, so there is nothing to count.
    Result<platform::ProcessOutput, platform::ProcessError> do_run(const platform::ProcessCommand& command,
                                                                   const platform::RunLimits& limits) override {
        return inner_.run(command, limits);
    }

private:
    // Held through a shared pointer by the runner and by each handle. A handle that outlives the
    // destructor's five seconds still finds a valid mutex and counter.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t live = 0;
    };
    // Forwards every call to the real handle. Its one addition is the destructor, which reports
    // that the handle is gone.
    class Tracked final : public platform::ChildProcess {
    public:
        Tracked(std::unique_ptr<platform::ChildProcess> inner, std::shared_ptr<State> state)
            : inner_(std::move(inner)), state_(std::move(state)) {}
        ~Tracked() override {
            // The inner handle must go before the count falls. At zero the runner may be
            // destroyed, and with it the recording runner that made this handle.
            inner_.reset();
            std::lock_guard lock(state_->mutex);
            --state_->live;
            state_->changed.notify_all();
        }
        int pid() const noexcept override { return inner_->pid(); }
        Result<platform::ExitStatus, platform::ProcessError> wait() override { return inner_->wait(); }
        Result<std::optional<platform::ExitStatus>, platform::ProcessError> try_wait() override { return inner_->try_wait(); }
        Result<void, platform::ProcessError> signal(int signal_number) override { return inner_->signal(signal_number); }

    private:
        std::unique_ptr<platform::ChildProcess> inner_;
        std::shared_ptr<State> state_;
    };

    platform::RecordingProcessRunner inner_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// FakeEventHub: the state tables behind one mutex, the "shellChanged" events published, and a
// subscription per subscriber that the test feeds.
class FakeEventHub final : public EventHub {
public:
    struct State {
        PreferenceValues preferences;
        protocol::ShellStatusDto shell;
        protocol::PowerStatusDto power;
        UpdatePromptStatus update;
        protocol::DaemonRuntimeStatsDto runtime_stats;
        std::size_t pending_captures = 0;
        std::size_t pending_selections = 0;
    };

    // Counts read_preferences() calls only. read_state() also shows the preferences but leaves
    // this alone.
    std::atomic<int> preference_reads{0};

    // The change runs with the mutex held, so it must not call other methods of the hub, which
    // would lock it again. It edits the tables silently: nothing is added to published().
    void with_state(const std::function<void(State&)>& change) {
        std::lock_guard lock(mutex_);
        change(state_);
    }
    // The text is parsed as JSON, so true gives a boolean, while a string needs its own quotes
    // inside the text. An existing value is replaced.
    void set_preference(std::string key, std::string_view json_text) {
        with_state([&](State& s) { s.preferences[std::move(key)] = parse_json(json_text); });
    }
    void erase_preference(const std::string& key) {
        with_state([&](State& s) { s.preferences.erase(key); });
    }
    protocol::ShellStatusDto shell() {
        std::lock_guard lock(mutex_);
        return state_.shell;
    }
    std::vector<protocol::ShellStatusDto> published() {
        std::lock_guard lock(mutex_);
        return published_;
    }
    std::vector<std::vector<std::string>> capture_tasks_started() {
        std::lock_guard lock(mutex_);
        return capture_tasks_started_;
    }

    // Delivers a receive to every subscription taken so far.
    void emit(HubReceive received) {
        std::lock_guard lock(mutex_);
        // The result is ignored on purpose: a subscriber that has gone away, or whose queue is
        // full, simply misses the event.
        for (auto& sender : subscribers_) (void)sender.try_send(received);
    }
    void emit_event(HubEventKind kind) { emit({HubReceive::Kind::event, kind}); }
    // Ends every subscription ("closed").
    void close() {
        std::lock_guard lock(mutex_);
        // Dropping the senders closes the channels, which recv() reports as a closed receive.
        // Later subscriptions work as usual.
        subscribers_.clear();
    }
    // Counts subscriptions taken since the last close(). One that its owner has dropped still
    // counts, because only close() removes entries.
    std::size_t subscriptions() {
        std::lock_guard lock(mutex_);
        return subscribers_.size();
    }

    // EventHub
    void read_preferences(const std::function<void(const PreferenceValues&)>& read) override {
        std::lock_guard lock(mutex_);
        ++preference_reads;
        read(state_.preferences);
    }
    // decide sees the current status under the lock and returns the new one, or nothing to leave
    // it unchanged and publish no event.
    void update_shell(
        const std::function<std::optional<protocol::ShellStatusDto>(const protocol::ShellStatusDto&)>& decide) override {
        std::optional<protocol::ShellStatusDto> next;
        {
            std::lock_guard lock(mutex_);
            next = decide(state_.shell);
        }
        // Outside the block above, because publish_shell_changed() takes the same mutex and it
        // cannot be locked twice by one thread.
        if (next) publish_shell_changed(std::move(*next));
    }
    // The reader gets one consistent view of all the tables, since nothing can change them while
    // it runs. It must not call back into the hub.
    void read_state(const std::function<void(const HubState&)>& read) override {
        std::lock_guard lock(mutex_);
        read(HubState{state_.preferences, state_.shell, state_.power, state_.update, state_.runtime_stats,
                      state_.pending_captures, state_.pending_selections});
    }
    // Stores the status and records it in one step, so the last entry of published() matches
    // shell() until a test edits the state directly.
    void publish_shell_changed(protocol::ShellStatusDto status) override {
        std::lock_guard lock(mutex_);
        state_.shell = status;
        published_.push_back(std::move(status));
    }
    void publish_capture_tasks_started(std::vector<std::string> task_ids) override {
        std::lock_guard lock(mutex_);
        capture_tasks_started_.push_back(std::move(task_ids));
    }
    std::unique_ptr<HubSubscription> subscribe() override {
        // The queue holds 1024 receives, so a test can emit events before the reader runs. The
        // sender stays with the hub and the receiver goes to the subscriber.
        auto [sender, receiver] = async::channel<HubReceive>(1024);
        std::lock_guard lock(mutex_);
        subscribers_.push_back(std::move(sender));
        return std::make_unique<Subscription>(std::move(receiver));
    }

private:
    class Subscription final : public HubSubscription {
    public:
        explicit Subscription(async::Receiver<HubReceive> receiver) : receiver_(std::move(receiver)) {}
        net::awaitable<HubReceive> recv() override {
            auto received = co_await receiver_.recv();
            // An ended channel yields no value and becomes a closed receive. The event kind in it
            // is only a filler.
            co_return received ? *received : HubReceive{HubReceive::Kind::closed, HubEventKind::other};
        }

    private:
        async::Receiver<HubReceive> receiver_;
    };

    std::mutex mutex_;
    State state_;
    std::vector<protocol::ShellStatusDto> published_;
    std::vector<std::vector<std::string>> capture_tasks_started_;
    std::vector<async::Sender<HubReceive>> subscribers_;
};

// Answers from a queue of scripted replies, first in, first out, and with {} once the queue is
// empty. Every call is recorded, whatever the reply.
class FakeGateway final : public LocalGateway {
public:
    struct Call {
        std::string method;
        std::string params;  // compact JSON
    };

    void push_reply(Result<json::value, protocol::RpcErrorObject> reply) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Nothing is recorded until the returned awaitable is awaited, as the body does not start
    // before that. It contains no co_await, so the mutex is never held across a suspension. Keep
    // it that way when extending it.
    net::awaitable<Result<json::value, protocol::RpcErrorObject>> dispatch_local(std::string method,
                                                                               json::object params) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({method, json::serialize(params)});
        if (replies_.empty()) co_return json::value(json::object());
        auto reply = std::move(replies_.front());
        replies_.pop_front();
        co_return reply;
    }

private:
    std::mutex mutex_;
    std::deque<Result<json::value, protocol::RpcErrorObject>> replies_;
    std::vector<Call> calls_;
};

// FakeLifecycle: the full quit cancels the token it was given, once.
class FakeLifecycle final : public Lifecycle {
public:
    // Without a token the fake only records the requests.
    explicit FakeLifecycle(std::optional<async::ShutdownToken> root = std::nullopt) : root_(std::move(root)) {}

    void request_full_quit() override {
        std::lock_guard lock(mutex_);
        // Counted before the early return, so repeated requests show up. Three requests give a
        // count of 3 but cancel the token once.
        ++quit_requests_;
        if (quit_requested_) return;
        quit_requested_ = true;
        if (root_) root_->cancel();
    }
    bool quit_requested() const override {
        std::lock_guard lock(mutex_);
        return quit_requested_;
    }
    // Only notes the wish for a restart. It neither requests a quit nor cancels the token.
    void set_restart_requested() override {
        std::lock_guard lock(mutex_);
        restart_requested_ = true;
    }
    int quit_requests() const {
        std::lock_guard lock(mutex_);
        return quit_requests_;
    }
    bool restart_requested() const {
        std::lock_guard lock(mutex_);
        return restart_requested_;
    }

private:
    // Mutable because the const getters have to lock it too.
    mutable std::mutex mutex_;
    std::optional<async::ShutdownToken> root_;
    bool quit_requested_ = false;
    bool restart_requested_ = false;
    int quit_requests_ = 0;
};

class FakePower final : public PowerState {
public:
    void disarm() override { ++disarms; }
    // Atomic, so a test can read it while shell code on another thread disarms.
    std::atomic<int> disarms{0};
};

// Keeps every plan in the order stored instead of just the latest, so a test can tell one store
// from several.
class FakeRelaunch final : public RelaunchPlanSlot {
public:
    void store(RelaunchPlan plan) override {
        std::lock_guard lock(mutex_);
        plans_.push_back(std::move(plan));
    }
    std::vector<RelaunchPlan> plans() {
        std::lock_guard lock(mutex_);
        return plans_;
    }

private:
    std::mutex mutex_;
    std::vector<RelaunchPlan> plans_;
};

}  // namespace quorvale::agent::shell::testing
