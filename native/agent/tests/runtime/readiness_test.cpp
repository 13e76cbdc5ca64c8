// readiness_test.cpp: the daemon readiness task on a manual clock, with a scripted daemon link and
// device link: the waits, both migrations and their retries, the gateway token rules, what reaches
// the management API and server mode, and a shutdown at any point.
#include "runtime/readiness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>

#include <boost/json/parse.hpp>

#include "async/notify.hpp"
#include "async/task.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "ports/live_api.hpp"
#include "runtime_test_support.hpp"
#include "../daemon_client/fake_daemon.hpp"
#include "../support/fake_engine.hpp"
#include "daemon_client/client_engine.hpp"

namespace quorvale::agent::runtime {
namespace {

using namespace std::chrono_literals;
using namespace ::testing;
using agent::testing::eventually;
using agent::testing::make_runtime;
using protocol::AgentEvent;
using protocol::AgentEventKind;
using protocol::RpcErrorCode;
using protocol::RpcErrorData;
using agent::testing::FakeEngine;
using ExportReply = Result<LinkMigrationExport, RpcErrorData>;

// Boost's parse throws on malformed text, so a typo in a fixture's JSON ends the test with an
// exception and is not mistaken for a refused value.
json::value parse(std::string_view text) { return boost::json::parse(text); }

// ---- A scripted daemon link ----

// The migration calls answered from scripts over the shared fake engine; the link starts down.
class FakeDaemon {
public:
    // The handlers capture this, while the task under test is given just the engine. A FakeDaemon
    // therefore has to live until every task that may still call its engine has been joined.
    FakeDaemon() {
        engine->set_linked(false);
        // The export is the one call registered as asynchronous, because it has to be able to
        // hang. The other three answer at once.
        engine->on_async("daemon.migration.linkExport", [this](const auto&) { return next_export(); });
        engine->on("daemon.migration.linkAck", [this](const std::optional<json::value>& params) -> FakeEngine::Reply {
            // The handlers run on the runtime while the test reads the results from its own
            // thread, so the scripts and the recorded acknowledgements share one mutex.
            std::lock_guard lock(mutex_);
            // The dereference and at() make the parameters mandatory, and to_number refuses a
            // negative or fractional revision by throwing. An entry in acks_ therefore stands for
            // a well-formed acknowledgement.
            acks_.push_back(params->as_object().at("revision").to_number<std::uint64_t>());
            return json::value();
        });
        engine->on("daemon.migration.gatewayExport", [this](const auto&) { return next_gateway(); });
        // This acknowledgement succeeds and is not recorded, so a test that cares about it has to
        // look at the engine's calls or use the client fixture further down.
        engine->on("daemon.migration.gatewayAck", [](const auto&) -> FakeEngine::Reply { return json::value(); });
    }

    void set_up(bool up) { engine->set_linked(up); }

    // Replies in order; with none left a call waits for ever (until the task is dropped).
    void push_export(ExportReply reply) {
        std::lock_guard lock(mutex_);
        exports_.push_back(std::move(reply));
    }
    // Gateway migration outcomes in order: nothing = success (handing over `gateway_import` when
    // set, else nothing to hand over).
    void push_gateway(std::optional<RpcErrorData> failure) {
        std::lock_guard lock(mutex_);
        gateway_.push_back(std::move(failure));
    }
    // Drops the link when the next gateway migration starts, as a daemon going away would.
    std::atomic<bool> drop_link_on_gateway{false};
    // Unlike the scripted outcomes this value is not used up: each later gateway export without a
    // scripted failure returns it again. No lock guards it, so set it before the task starts.
    std::optional<daemon_client::GatewayMigrationExport> gateway_import;

    // The count comes from the engine's own record of calls and not from the replies handed out.
    // The shutdown test depends on that, since it waits for a count of 1 while the reply is still
    // pending.
    std::size_t export_calls() const { return engine->calls_of("daemon.migration.linkExport").size(); }
    std::size_t gateway_calls() const { return engine->calls_of("daemon.migration.gatewayExport").size(); }
    std::vector<std::uint64_t> acks() {
        std::lock_guard lock(mutex_);
        return acks_;
    }

    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();

private:
    // Takes the next scripted reply and encodes it as the JSON the daemon would send, so the
    // task's own decoding runs as well. A script must be in place before the call: a reply pushed
    // while a call is already hanging is kept for the next call.
    net::awaitable<FakeEngine::Reply> next_export() {
        std::optional<ExportReply> reply;
        {
            // The inner scope releases the mutex before the co_await below. Holding it across the
            // suspension would block push_export and acks for as long as the call hangs.
            std::lock_guard lock(mutex_);
            if (!exports_.empty()) {
                reply.emplace(std::move(exports_.front()));
                exports_.pop_front();
            }
        }
        while (!reply) co_await never_.notified();
        // An error reply ends the call here, so an export is encoded just for a success.
        if (!reply->ok()) co_return Err(reply->error());
        const LinkMigrationExport& values = reply->value();
        json::object object;
        // A missing identity is sent as an explicit null and not left out. The reader takes null
        // as no identity but refuses a record without the member.
        object.emplace("identity", values.identity ? *values.identity : json::value());
        object.emplace("roster", json::array(values.roster.begin(), values.roster.end()));
        object.emplace("revision", values.revision);
        co_return json::value(std::move(object));
    }
    // Picks the outcome in three steps: a scripted failure first, then gateway_import, then
    // not_found. An empty script entry uses up a turn but falls through to the last two, which
    // makes it a success.
    FakeEngine::Reply next_gateway() {
        std::optional<RpcErrorData> failure;
        {
            std::lock_guard lock(mutex_);
            if (!gateway_.empty()) {
                failure = gateway_.front();
                gateway_.pop_front();
            }
        }
        // The exchange makes the drop happen once. The link goes down before the reply is
        // returned, so when the task sees the failure the daemon is already gone, and the retry
        // finds it down until the test calls set_up(true).
        if (drop_link_on_gateway.exchange(false)) engine->set_linked(false);
        if (failure) return Err(*failure);
        if (gateway_import) return gateway_import->to_value();
        // A not_found that is not retryable is how the daemon says there is nothing to hand over.
        // The task treats it as a finished step, so tests that script no gateway outcome pass
        // straight through this migration.
        return Err(RpcErrorData{.code = RpcErrorCode::not_found, .retryable = false});
    }

    async::Notify never_;
    std::mutex mutex_;
    std::deque<ExportReply> exports_;
    std::deque<std::optional<RpcErrorData>> gateway_;
    std::vector<std::uint64_t> acks_;
};

// ---- A scripted device link ----

class FakeManager final : public device_link::LinkManagerHandle {
public:
    // Both counters are atomic because they are raised on the runtime's threads. The plain members
    // below are read by the tests after the task has been joined.
    std::atomic<int> run_loops{0};
    std::atomic<int> presence_refreshes{0};
    std::optional<std::uint16_t> advertised_port;
    std::vector<std::string> local_addresses;
    std::optional<std::string> advertise_error;

    void spawn_run_loop() override { ++run_loops; }
    net::awaitable<void> refresh_presence() override {
        ++presence_refreshes;
        co_return;
    }
    Result<void, Error> refresh_advertisement(std::uint16_t port) override {
        // The port is recorded before the scripted error is looked at, so a refused advertisement
        // still shows which port was tried.
        advertised_port = port;
        if (advertise_error) return Err(Error::message(*advertise_error));
        return {};
    }
    void set_local_addresses(std::vector<std::string> addresses) override { local_addresses = std::move(addresses); }
    // The start never asks for a pairing code.
    std::string issue_pairing_code() override { return {}; }
    void clear_pairing_codes() override {}
    void clear_pairing_code() override {}
};

// Carries no events. It gives create_manager a real object to hand over, so that
// spawn_link_service can check that the stream arrived.
class FakeEvents final : public device_link::LinkEventStream {};

// The parse result is dereferenced without a check, so ip has to be a valid IPv4 or IPv6 literal.
listener::SocketAddress address(std::string_view ip, std::uint16_t port) {
    return listener::SocketAddress{*listener::IpAddress::parse(ip), port};
}

class FakeLink final : public device_link::DeviceLinkPort {
public:
    bool server = false;
    MapEnvironment env;
    std::optional<device_link::AdvertiseOverride> advertise;
    // Answers manager_present. Setting it to true before the run makes the task skip the device
    // link, which is how tests of other steps keep it out of the way.
    std::atomic<bool> present{false};
    device_link::DeviceProfile profile{.device_name = "Desk", .cloud_device_id = std::nullopt};
    // Addresses handed out by successive with_listener_address calls; the last one repeats.
    std::vector<listener::SocketAddress> listeners{address("127.0.0.1", 17800)};
    // Nothing here means no identity is stored yet, and the task then has to make a seed and save
    // it through save_identity_seed.
    std::optional<device_link::LinkIdentitySeed> seed;
    std::optional<std::string> load_error;
    std::optional<std::string> save_error;
    // Copied into each manager that create_manager builds; the failure itself comes out of the
    // manager's refresh_advertisement.
    std::optional<std::string> advertise_error;
    // Someone else fills the slot just before this task tries to.
    bool slot_taken_meanwhile = false;

    // What happened.
    std::vector<device_link::LinkProfile> profiles;
    std::vector<device_link::LinkIdentitySeed> saved;
    std::shared_ptr<device_link::LinkManagerHandle> slot;
    // A weak pointer, so that a test can ask with expired() whether the task let go of its
    // manager. A shared pointer here would keep the manager alive and hide a leak.
    std::weak_ptr<FakeManager> created;
    std::atomic<int> services_spawned{0};
    std::atomic<int> notifications{0};
    std::atomic<int> publications{0};
    // The first thing the device link start asks for once the slot is seen to be empty. A count of
    // 0 therefore shows that the start was not reached or was skipped.
    std::atomic<int> profile_reads{0};

    bool server_mode() const override { return server; }
    std::optional<device_link::AdvertiseOverride> advertise_override() const override { return advertise; }
    bool manager_present() const override { return present.load(); }
    net::awaitable<device_link::DeviceProfile> read_device_profile() override {
        ++profile_reads;
        co_return profile;
    }
    std::string device_name_override(const std::string& device_name) const override {
        // Applies the shared naming rule to env, which the test owns, so the outcome depends on
        // what the test put there.
        return device_link::device_name_override(env, server, device_name);
    }
    void with_listener_address(const std::function<void(const listener::SocketAddress&)>& body) override {
        // The index is capped at the last entry: with two listeners, reads 0, 1 and 2 give entries
        // 0, 1 and 1. The list must not be empty, because size() - 1 would wrap round and entry 0
        // would not exist.
        const auto current = listeners[std::min(listener_reads_, listeners.size() - 1)];
        ++listener_reads_;
        body(current);
    }
    bool fill_manager_slot(std::shared_ptr<device_link::LinkManagerHandle> manager) override {
        // On a refusal the manager passed by value is dropped with the parameter. If the caller
        // kept no other reference, created expires, and that is what the tests look at.
        if (slot_taken_meanwhile || slot) return false;
        slot = std::move(manager);
        // Kept in step with slot, so a later run on the same FakeLink sees a manager and skips the
        // device link. Table tests that need the link in each row make a new FakeLink for that
        // reason.
        present = true;
        return true;
    }
    void notify_manager_ready() override { ++notifications; }
    void spawn_link_service(std::unique_ptr<device_link::LinkEventStream> events) override {
        // The task has to pass on the stream that create_manager returned; losing it on the way
        // would show here as a null pointer.
        EXPECT_NE(events, nullptr);
        ++services_spawned;
    }
    net::awaitable<void> publish_linked_devices() override {
        ++publications;
        co_return;
    }
    net::awaitable<Result<std::optional<device_link::LinkIdentitySeed>, Error>> load_identity_seed() override {
        if (load_error) co_return Err(Error::message(*load_error));
        co_return seed;
    }
    net::awaitable<Result<void, Error>> save_identity_seed(device_link::LinkIdentitySeed value) override {
        if (save_error) co_return Err(Error::message(*save_error));
        // Reached just when the save succeeds, so a seed whose save was refused does not appear in
        // saved.
        saved.push_back(value);
        co_return Result<void, Error>{};
    }
    // Turns stored entries into device records in their stored order, taking the fingerprint from
    // fp. An entry without fp throws, so each roster that reaches this needs that member.
    std::vector<protocol::LinkDeviceInfo> load_linked_devices(const std::vector<json::value>& stored) const override {
        std::vector<protocol::LinkDeviceInfo> out;
        for (const auto& peer : stored) {
            protocol::LinkDeviceInfo info;
            info.fingerprint = std::string(peer.at("fp").as_string());
            info.name = "peer " + info.fingerprint;
            out.push_back(std::move(info));
        }
        return out;
    }
    device_link::LinkIdentity derive_identity(const device_link::LinkIdentitySeed& value) const override {
        // Builds the fingerprint from the first and last byte of the seed, so a seed filled with 7
        // gives fp-7-7. A test can thereby tell from the log line which seed was used.
        return {.seed = value, .fingerprint = "fp-" + std::to_string(value[0]) + "-" + std::to_string(value[31])};
    }
    Result<device_link::CreatedLinkManager, Error> create_manager(device_link::LinkProfile link_profile,
                                                           const device_link::LinkIdentity&) override {
        // Recorded before anything else, so the size of profiles counts the managers that were
        // asked for.
        profiles.push_back(std::move(link_profile));
        auto manager = std::make_shared<FakeManager>();
        manager->advertise_error = advertise_error;
        created = manager;
        // After the return the task holds the sole strong reference to the manager; created above
        // does not count as one.
        return device_link::CreatedLinkManager{.manager = manager, .events = std::make_unique<FakeEvents>()};
    }

private:
    std::size_t listener_reads_ = 0;
};

// ---- Fixture ----

LinkMigrationExport link_export(std::uint64_t revision, std::optional<json::value> identity,
                                std::vector<json::value> roster) {
    return {.identity = std::move(identity), .roster = std::move(roster), .revision = revision};
}

// The other members keep their defaults, which the error text prints as None. The expected
// messages further down spell that out in full.
RpcErrorData rpc_error(RpcErrorCode code, bool retryable) { return RpcErrorData{.code = code, .retryable = retryable}; }

// Runs the readiness task against the two fakes, with real state, event hub, toggles and token
// cell. The waits run on a manual clock, so a test decides when time passes and has to let the
// task reach its wait before advancing.
class ReadinessTest : public Test {
public:
    // Replaces the store, which is how one test plays several starts with different states. The
    // folder need not exist: tests pass a missing one to make each write fail.
    void make_store(state::AgentState initial, std::filesystem::path dir) {
        store.emplace(std::move(initial), std::make_shared<state::DataDirectory>(std::move(dir)));
    }
    void SetUp() override { make_store(state::AgentState{}, temp.path()); }

    ReadinessInputs inputs(std::optional<agent::ports::ServerModeRecord> server = std::nullopt) {
        // The toggles, the token cell and the link are shared with the task, so a test reads the
        // outcome from its own members. The clock is passed as a raw pointer and has to outlive
        // the task.
        return ReadinessInputs{.daemon = daemon->engine,
                               .state = *store,
                               .hub = hub,
                               .toggles = toggles,
                               .token = token,
                               .link = link,
                               .shutdown = shutdown,
                               .server = std::move(server),
                               .clock = &clock};
    }
    async::JoinHandle<Result<void, Error>> spawn(ReadinessInputs in) {
        return async::spawn(rt->executor(), run_daemon_readiness(std::move(in)));
    }
    // Keeps two outcomes apart: a task that did not run to its end is a test failure in itself,
    // while an error the task returned is handed back for the test to judge.
    Result<void, Error> join(async::JoinHandle<Result<void, Error>>& handle) {
        auto joined = handle.join_blocking();
        if (!joined.ok()) {
            ADD_FAILURE() << "the task did not end normally";
            return Err(Error::message("not joined"));
        }
        return std::move(joined).value();
    }
    // The whole task with the daemon already up.
    Result<void, Error> run_ready(std::optional<agent::ports::ServerModeRecord> server = std::nullopt) {
        // The link is up before the task is spawned, so the wait is skipped. Nothing here advances
        // the clock: a script that leads to a retry pause would block the join for ever, and such
        // tests use spawn and join themselves.
        daemon->set_up(true);
        auto handle = spawn(inputs(std::move(server)));
        return join(handle);
    }

    state::AgentState current_state() {
        // The store is passed as a parameter so that the coroutine frame holds it. The lock is the
        // one the task uses, so this call would hang if a dropped task still held it; the shutdown
        // test uses that as a check.
        return agent::testing::run(*rt, [](state::AgentStateStore s) -> net::awaitable<state::AgentState> {
            auto locked = co_await s.lock();
            co_return *locked;
        }(*store));
    }
    // Reads what a restart would find, which can differ from current_state when a write failed.
    // The path is fixed to temp, so it does not follow a store made on another folder.
    state::AgentState file_state() {
        auto read = state::AgentState::from_json(test_files::read_file(temp.path() / "agent-state.json"));
        EXPECT_TRUE(read.ok());
        return read.ok() ? std::move(read).value() : state::AgentState{};
    }
    // Drains the receiver, so a second call returns just the events since the first. The table
    // tests call it before each run to throw away what the previous row left.
    std::vector<AgentEvent> published() {
        std::vector<AgentEvent> out;
        for (auto frame = events.try_recv(); frame.ok(); frame = events.try_recv()) {
            out.push_back(std::get<AgentEvent>(frame.value()->event.event));
        }
        return out;
    }
    std::size_t warns_and_errors() {
        std::size_t n = 0;
        // More severe levels have smaller values, so this comparison takes in warn and error and
        // leaves out info and debug.
        for (const auto& record : logs.records()) n += record.level <= log::Level::warn ? 1 : 0;
        return n;
    }
    // Returns the first record whose whole message matches, or null. The pointer leads into
    // records_, which is replaced on each call, so use one result before asking for the next.
    const log::CapturedRecord* find_log(std::string_view message) {
        records_ = logs.records();
        for (const auto& record : records_) {
            if (record.message == message) return &record;
        }
        return nullptr;
    }

    log::ScopedCapture logs;
    async::ManualClock clock;
    test_files::TempDir temp;
    std::optional<state::AgentStateStore> store;
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    // Subscribed as the fixture is built, before a task can publish, so no event is missed. It has
    // to be declared after hub, which its initialiser uses.
    event_hub::EventReceiver events = hub.subscribe();
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    agent::ports::SharedApiEndpointToggles toggles = std::make_shared<agent::ports::ApiEndpointToggles>();
    // Starts with a text that no expected outcome contains, so a test can tell a task that wrote
    // an empty token from a task that did not touch the cell.
    agent::ports::SharedTokenCell token = std::make_shared<agent::ports::CurrentTokenCell>("before");
    async::ShutdownToken shutdown;
    std::vector<log::CapturedRecord> records_;
    // Last, so it is the first to go: no task outlives what it uses.
    std::unique_ptr<async::Runtime> rt = make_runtime();
};

// These four texts have to match the task's messages letter for letter. A message changed just on
// the other side would make each check that expects no such line pass without proving anything.
const std::string kNotReady = "vezazazoz is not ready yet; still waiting";
const std::string kRetrying = "vezazazoz became unavailable during the legacy migration; retrying once it reconnects";
const std::string kCouldNotReach = "quorvale-agent could not reach quorvaled";
const std::string kLinkFailed = "device link could not start";

// ---- The wait for the daemon ----

TEST_F(ReadinessTest, ADaemonAlreadyUpIsNotWaitedFor) {
    // Each run needs an export reply or a stored link revision. Without either the call hangs, and
    // run_ready does not return.
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    ASSERT_TRUE(run_ready().ok());
    EXPECT_EQ(logs.count(kNotReady), 0u);
    EXPECT_EQ(daemon->export_calls(), 1u);
    EXPECT_EQ(daemon->gateway_calls(), 1u);
}

TEST_F(ReadinessTest, EachThirtySecondsWithoutTheDaemonLogsTheGrowingWait) {
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    auto handle = spawn(inputs());
    for (int slice = 1; slice <= 2; ++slice) {
        // Waiting for one sleeper makes sure the task has set its next timer before the clock
        // moves. Advancing too early would pass the time before the wait began, and the deadline
        // would lie later than the test assumes.
        ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && logs.count(kNotReady) == std::size_t(slice - 1); }));
        EXPECT_EQ(clock.next_deadline(), clock.now() + 30s) << "each wait lasts 30 s from its own start";
        // Splitting the 30 s into 29 s and 1 s pins the moment of the log line. The first slice
        // runs from 0 to 30 s and the second from 30 to 60 s.
        clock.advance(29s);
        EXPECT_EQ(logs.count(kNotReady), std::size_t(slice - 1)) << "nothing before the deadline";
        clock.advance(1s);
    }
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && logs.count(kNotReady) == 2; }));
    // Ten seconds into the third slice the link comes up, 70 s after the start. Just full slices
    // are logged, so this last part leaves no line.
    clock.advance(10s);
    EXPECT_EQ(daemon->export_calls(), 0u) << "no migration while the link is down";
    daemon->set_up(true);
    ASSERT_TRUE(join(handle).ok());

    std::vector<std::string> waited;
    for (const auto& record : logs.records()) {
        if (record.message != kNotReady) continue;
        EXPECT_EQ(record.level, log::Level::warn);
        EXPECT_EQ(record.field("error"),
                  "RpcErrorData { code: Unavailable, retryable: true, field: None, revision: None, reason: None }");
        waited.push_back(record.field("waited_secs"));
    }
    // The field carries the total since the task began and not the length of one slice, which
    // would read 30 twice.
    EXPECT_THAT(waited, ElementsAre("30", "60"));
    EXPECT_EQ(daemon->export_calls(), 1u);
}

// ---- The link migration ----

TEST_F(ReadinessTest, TheLinkExportIsStoredPersistedPublishedAndAcknowledgedOnce) {
    // Starts from an old identity and a stale device, so the test can tell replacing from merging.
    state::AgentState initial;
    initial.link_identity = parse(R"({"old":true})");
    initial.linked_devices = {parse(R"({"fp":"stale"})")};
    make_store(initial, temp.path());
    const auto roster = std::vector<json::value>{parse(R"({"fp":"a1"})"), parse(R"({"fp":"b2"})")};
    daemon->push_export(link_export(9, parse(R"({"seed":"x"})"), roster));

    ASSERT_TRUE(run_ready().ok());

    // Memory and file are compared separately, because a value could reach one without the other.
    // The revision stored here is the marker that makes later starts skip this migration.
    for (const auto& state : {current_state(), file_state()}) {
        EXPECT_EQ(state.link_identity, std::optional<json::value>(parse(R"({"seed":"x"})")));
        EXPECT_EQ(state.linked_devices, roster) << "the earlier list is replaced";
        EXPECT_EQ(state.link_migration_revision, std::optional<std::uint64_t>(9));
    }
    EXPECT_THAT(daemon->acks(), ElementsAre(9u));
    const auto events = published();
    // The gateway migration finds nothing and leaves the settings alone, so the device list is the
    // single event of this run.
    ASSERT_EQ(events.size(), 1u);
    const auto* devices = events[0].get_if<AgentEventKind::linked_devices_changed>();
    ASSERT_NE(devices, nullptr);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].fingerprint, "a1");
    EXPECT_EQ((*devices)[1].fingerprint, "b2");
    EXPECT_EQ(daemon->gateway_calls(), 1u) << "the gateway migration follows";
}

TEST_F(ReadinessTest, ANullIdentityInTheExportClearsTheStoredOne) {
    state::AgentState initial;
    initial.link_identity = parse(R"({"old":true})");
    make_store(initial, temp.path());
    // The fake sends the missing identity as null. Null here means that the daemon has no
    // identity, and it overwrites the old value instead of leaving it in place.
    daemon->push_export(link_export(3, std::nullopt, {}));
    ASSERT_TRUE(run_ready().ok());
    EXPECT_FALSE(current_state().link_identity.has_value());
    EXPECT_FALSE(file_state().link_identity.has_value());
}

TEST_F(ReadinessTest, NothingToExportChangesNothingAndIsAskedAgainNextStart) {
    state::AgentState initial;
    initial.linked_devices = {parse(R"({"fp":"keep"})")};
    make_store(initial, temp.path());
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    ASSERT_TRUE(run_ready().ok());

    // No marker is written for an empty answer, and that is why the export is asked for again
    // below.
    EXPECT_FALSE(current_state().link_migration_revision.has_value());
    EXPECT_EQ(current_state().linked_devices, initial.linked_devices);
    EXPECT_TRUE(daemon->acks().empty());
    for (const auto& event : published()) EXPECT_NE(event.kind(), AgentEventKind::linked_devices_changed);
    EXPECT_EQ(daemon->gateway_calls(), 1u) << "the gateway migration still runs";

    // The next start asks again.
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    // Running the task again on the same store plays the next start. The first run filled the link
    // slot, so this one skips the device link.
    ASSERT_TRUE(run_ready().ok());
    EXPECT_EQ(daemon->export_calls(), 2u);
}

TEST_F(ReadinessTest, AStoredLinkRevisionSkipsTheExport) {
    state::AgentState initial;
    // The presence of a marker decides, not its value. No export reply is scripted, so a task that
    // asked anyway would hang here.
    initial.link_migration_revision = 4;
    make_store(initial, temp.path());
    ASSERT_TRUE(run_ready().ok());
    EXPECT_EQ(daemon->export_calls(), 0u);
    EXPECT_TRUE(daemon->acks().empty());
    EXPECT_EQ(daemon->gateway_calls(), 1u);
}

TEST_F(ReadinessTest, TheExportReadsBothFormsAndNamesAMissingMember) {
    struct Row {
        std::string name;
        std::string json;
        std::optional<LinkMigrationExport> expected;  // none: refused
        // Left empty where a row checks just that the value is refused and leaves the wording
        // open.
        std::string error;
    };
    // The object form goes by name and ignores unknown members, the array form goes by position,
    // so a two-element array lacks its third member, revision. Revision spans the whole unsigned
    // 64-bit range: 0 and 18446744073709551615 are read, -1 is refused. An identity of null is
    // valid, an absent one is not.
    const std::vector<Row> rows = {
        {"object", R"({"identity":{"k":1},"roster":[{"fp":"a"}],"revision":5,"extra":true})",
         link_export(5, parse(R"({"k":1})"), {parse(R"({"fp":"a"})")}), ""},
        {"array", R"([{"k":1},[{"fp":"a"}],5])", link_export(5, parse(R"({"k":1})"), {parse(R"({"fp":"a"})")}), ""},
        {"null identity", R"({"identity":null,"roster":[],"revision":0})", link_export(0, std::nullopt, {}), ""},
        {"largest revision", R"([null,[],18446744073709551615])",
         link_export(18446744073709551615u, std::nullopt, {}), ""},
        {"no identity", R"({"roster":[],"revision":1})", std::nullopt, "missing field `identity`"},
        {"no roster", R"({"identity":null,"revision":1})", std::nullopt, "missing field `roster`"},
        {"no revision", R"({"identity":null,"roster":[]})", std::nullopt, "missing field `revision`"},
        {"short array", R"([null,[]])", std::nullopt, "missing field `revision`"},
        {"negative revision", R"([null,[],-1])", std::nullopt, ""},
        {"roster not a list", R"([null,{},1])", std::nullopt, ""},
        {"not a record", R"("export")", std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = LinkMigrationExport::from_value(parse(row.json));
        ASSERT_EQ(read.ok(), row.expected.has_value());
        if (row.expected) {
            EXPECT_EQ(read.value(), *row.expected);
        } else if (!row.error.empty()) {
            EXPECT_EQ(read.error().display(), row.error);
        }
    }
}

// ---- Retrying and failing ----

TEST_F(ReadinessTest, ALinkLostDuringTheGatewayMigrationPausesWaitsAndRetriesOnlyWhatIsLeft) {
    // This reply stores revision 2 before the gateway step fails. It is also the sole export in
    // the script, so a second export call would hang and the test would not end.
    daemon->push_export(link_export(2, std::nullopt, {}));
    daemon->push_gateway(rpc_error(RpcErrorCode::unavailable, true));
    daemon->drop_link_on_gateway = true;
    daemon->set_up(true);
    auto handle = spawn(inputs());

    // The pause of one second, then a new wait for the link.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && logs.count(kRetrying) == 1; }));
    EXPECT_EQ(clock.next_deadline(), clock.now() + 1s);
    const auto* retry = find_log(kRetrying);
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->level, log::Level::warn);
    EXPECT_EQ(retry->field("code"), "Unavailable");
    clock.advance(1s);
    // The deadline tells the two waits apart. After the pause of 1 s the task goes back to the 30
    // s wait for the link instead of calling a daemon that is down.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && clock.next_deadline() == clock.now() + 30s; }));
    EXPECT_EQ(daemon->gateway_calls(), 1u) << "no call while the link is down";
    daemon->set_up(true);
    ASSERT_TRUE(join(handle).ok());

    EXPECT_EQ(daemon->export_calls(), 1u) << "the finished link migration is skipped by its marker";
    // The second call finds no scripted failure left and gets the default not_found, which lets
    // the task finish.
    EXPECT_EQ(daemon->gateway_calls(), 2u);
    EXPECT_EQ(logs.count(kCouldNotReach), 0u);
}

TEST_F(ReadinessTest, ARetryableExportFailureIsRetriedAfterThePause) {
    // The code differs from the test above while the retryable flag is the same, so the retry does
    // not hang on unavailable alone.
    daemon->push_export(Err(rpc_error(RpcErrorCode::timeout, true)));
    daemon->push_export(link_export(6, std::nullopt, {}));
    daemon->set_up(true);
    auto handle = spawn(inputs());
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && logs.count(kRetrying) == 1; }));
    EXPECT_EQ(find_log(kRetrying)->field("code"), "Timeout");
    EXPECT_EQ(daemon->gateway_calls(), 0u) << "the gateway migration waits for the link migration";
    // The link stayed up this time, so one second is all the task needs before the second export;
    // no wait for the link follows.
    clock.advance(1s);
    ASSERT_TRUE(join(handle).ok());
    EXPECT_EQ(daemon->export_calls(), 2u);
    EXPECT_EQ(current_state().link_migration_revision, std::optional<std::uint64_t>(6));
}

TEST_F(ReadinessTest, AFailureForGoodEndsTheTaskBeforeAnythingReachesTheApi) {
    struct Row {
        std::string name;
        std::function<void(ReadinessTest&)> arrange;
        std::string error;
    };
    // The first two rows fail in one migration each with an error that must not be retried. The
    // third fails on this side: the export arrives, but the folder to write to does not exist.
    const std::vector<Row> rows = {
        {"malformed export",
         [](ReadinessTest& t) { t.daemon->push_export(Err(rpc_error(RpcErrorCode::internal, false))); },
         "daemon migration RPC failed: RpcErrorData { code: Internal, retryable: false, field: None, revision: None, "
         "reason: None }"},
        {"gateway export refused",
         [](ReadinessTest& t) {
             // The link migration has to get past its export first, otherwise the task would hang
             // there and not reach the gateway step.
             t.daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
             t.daemon->push_gateway(rpc_error(RpcErrorCode::unauthorized, false));
         },
         "daemon migration RPC failed: RpcErrorData { code: Unauthorized, retryable: false, field: None, revision: "
         "None, reason: None }"},
        {"state not persisted",
         [](ReadinessTest& t) {
             t.make_store(state::AgentState{}, t.temp.path() / "missing" / "folder");
             t.daemon->push_export(link_export(8, std::nullopt, {}));
         },
         "agent state I/O failed: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.sink().clear();
        // New fakes give each row empty scripts and counters that start at 0. The token cell is
        // kept on purpose, since no row may change it.
        daemon = std::make_shared<FakeDaemon>();
        link = std::make_shared<FakeLink>();
        // These values differ from the all-off settings in the state, so a task that went on and
        // copied its settings to the API would be noticed.
        toggles->store({.takeover = true, .jsonrpc = false, .api = true, .mcp = false, .cors = false});
        row.arrange(*this);
        auto [sender, receiver] = agent::ports::server_readiness();
        auto outcome = run_ready(agent::ports::ServerModeRecord{.access_key = "key", .force = false, .readiness = std::move(sender)});

        ASSERT_FALSE(outcome.ok());
        // Just the start is compared, because the I/O message goes on with text from the operating
        // system.
        EXPECT_THAT(outcome.error().display(), StartsWith(row.error));
        const auto* line = find_log(kCouldNotReach);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->level, log::Level::error);
        EXPECT_EQ(line->field("error"), outcome.error().display());
        EXPECT_EQ(logs.count(kRetrying), 0u);
        // Nothing after the migrations ran.
        EXPECT_EQ(link->profile_reads.load(), 0);
        EXPECT_EQ(toggles->load(), (ports::EndpointToggles{.takeover = true, .api = true}));
        EXPECT_EQ(token->read(), "before");
        EXPECT_FALSE(receiver.ready());
        // changed() fails instead of waiting because the sender went away with the task. Whoever
        // waits for readiness is thus released and does not hang after a failed start.
        EXPECT_FALSE(agent::testing::run(*rt, receiver.changed()).ok()) << "the readiness sender is gone";
    }
}

TEST_F(ReadinessTest, AFailedPersistKeepsTheNewValuesInMemory) {
    make_store(state::AgentState{}, temp.path() / "missing");
    daemon->push_export(link_export(8, parse(R"({"id":1})"), {parse(R"({"fp":"n"})")}));
    ASSERT_FALSE(run_ready().ok());
    const auto state = current_state();
    // The new values are put into the state before the write and are not rolled back when it
    // fails. The event and the acknowledgement come after a successful write, so neither happens
    // here.
    EXPECT_EQ(state.link_migration_revision, std::optional<std::uint64_t>(8));
    EXPECT_EQ(state.linked_devices.size(), 1u);
    EXPECT_TRUE(published().empty()) << "nothing is announced that was not persisted";
    EXPECT_TRUE(daemon->acks().empty());
}

// ---- The gateway token and what reaches the API ----

TEST_F(ReadinessTest, TrayModeGeneratesATokenOnlyForALanGatewayThatNeedsOne) {
    struct Row {
        std::string name;
        bool lan, takeover, jsonrpc;
        std::string stored;
        bool generated;
    };
    // A token is made when lan is on, takeover or json-rpc is on, and the stored token is blank.
    // Spaces and tabs count as blank, as the second row shows; the last row fails just because its
    // token is already there.
    const std::vector<Row> rows = {
        {"lan, takeover, no token", true, true, false, "", true},
        {"lan, json-rpc, blank token", true, false, true, " \t ", true},
        {"lan off", false, true, true, "", false},
        {"lan but neither endpoint", true, false, false, "", false},
        {"a token is kept", true, true, true, "mine", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        state::AgentState initial;
        // With the link marker set the export is skipped, so the row needs no scripted reply.
        // After the first row the link slot is filled as well.
        initial.link_migration_revision = 1;
        initial.gateway.lan_enabled = row.lan;
        initial.gateway.takeover_enabled = row.takeover;
        initial.gateway.jsonrpc_enabled = row.jsonrpc;
        initial.gateway.cors_enabled = true;
        initial.gateway_user_token = row.stored;
        make_store(initial, temp.path());
        published();
        ASSERT_TRUE(run_ready().ok());

        const auto state = current_state();
        if (row.generated) {
            // 64 hex digits, which is 32 bytes written out.
            EXPECT_THAT(state.gateway_user_token, MatchesRegex("[0-9a-f]{64}"));
            EXPECT_TRUE(state.gateway.user_token_configured);
            EXPECT_EQ(file_state().gateway_user_token, state.gateway_user_token);
            EXPECT_THAT(published(), ElementsAre(AgentEvent::gateway_changed(state.gateway)));
        } else {
            EXPECT_EQ(state.gateway_user_token, row.stored);
            // The flag is set along with a new token. The row that keeps its own token leaves the
            // gateway record as it was, and the initial state has the flag off.
            EXPECT_FALSE(state.gateway.user_token_configured);
            EXPECT_TRUE(published().empty());
        }
        // The cell receives the state's token even when that is empty, replacing what the cell
        // held before.
        EXPECT_EQ(token->read(), state.gateway_user_token);
        EXPECT_EQ(toggles->load(), (ports::EndpointToggles{.takeover = row.takeover,
                                                                        .jsonrpc = row.jsonrpc,
                                                                        .api = false,
                                                                        .mcp = false,
                                                                        .cors = true}));
    }
}

TEST_F(ReadinessTest, TwoGeneratedTokensDiffer) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        state::AgentState initial;
        initial.link_migration_revision = 1;
        initial.gateway.lan_enabled = true;
        initial.gateway.takeover_enabled = true;
        make_store(initial, temp.path());
        ASSERT_TRUE(run_ready().ok());
        tokens.push_back(current_state().gateway_user_token);
    }
    // With 64 hex digits a chance match is out of the question, so equal tokens would point to a
    // fixed value or a fixed seed.
    EXPECT_NE(tokens[0], tokens[1]);
}

TEST_F(ReadinessTest, ServerModeSettlesTheTokenFromTheAccessKey) {
    struct Row {
        std::string name;
        bool fresh;                         // no gateway marker when the task began
        std::string stored;
        std::optional<std::string> key;
        bool force;
        std::string expected_token;
        bool switched_on;                   // takeover, json-rpc, api and mcp forced on
        bool announced;
    };
    // The key is taken when the stored token is blank or when force is set. The endpoints are
    // switched on just when the start is fresh and the stored token is blank. An event follows a
    // real change: the second row announces the switches without any token, while a forced key
    // equal to the stored one announces nothing.
    const std::vector<Row> rows = {
        {"first start with a key", true, "", "k1", false, "k1", true, true},
        {"first start without a key", true, "", std::nullopt, false, "", true, true},
        {"stored token, other key, no force", false, "old", "k1", false, "old", false, false},
        {"stored token, other key, forced", false, "old", "k1", true, "k1", false, true},
        {"stored token equals key, forced", false, "k1", "k1", true, "k1", false, false},
        {"blank stored token, not fresh", false, "  ", "k2", false, "k2", false, true},
        {"fresh but a token is stored", true, "old", std::nullopt, false, "old", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        state::AgentState initial;
        initial.link_migration_revision = 1;
        // The revision itself plays no part; having one at all marks the start as not fresh and
        // also skips the gateway migration.
        if (!row.fresh) initial.gateway_migration_revision = 1;
        initial.gateway_user_token = row.stored;
        make_store(initial, temp.path());
        published();
        auto [sender, receiver] = agent::ports::server_readiness();
        ASSERT_TRUE(run_ready(agent::ports::ServerModeRecord{.access_key = row.key, .force = row.force, .readiness = std::move(sender)})
                        .ok());

        const auto state = current_state();
        EXPECT_EQ(state.gateway_user_token, row.expected_token);
        // The initial state has the flag off, so it turns on just where the run changed the token.
        // In the second row both tokens are empty and it stays off.
        EXPECT_EQ(state.gateway.user_token_configured, row.expected_token != row.stored);
        const ports::EndpointToggles expected{.takeover = row.switched_on,
                                                          .jsonrpc = row.switched_on,
                                                          .api = row.switched_on,
                                                          .mcp = row.switched_on,
                                                          .cors = false};
        EXPECT_EQ(toggles->load(), expected);
        EXPECT_EQ(token->read(), row.expected_token);
        if (row.announced) {
            EXPECT_THAT(published(), ElementsAre(AgentEvent::gateway_changed(state.gateway)));
            EXPECT_EQ(file_state().gateway_user_token, row.expected_token);
        } else {
            EXPECT_TRUE(published().empty());
        }
        // Readiness is raised in each row, whether or not the token or the switches changed.
        EXPECT_TRUE(receiver.ready());
    }
}

TEST_F(ReadinessTest, TheGatewayMigrationOfThisStartStillCountsAsAFirstStart) {
    // The marker is set during this start, after the task read it as absent.
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    // The import brings a revision and leaves all switches at their defaults. If the task checked
    // the marker after this migration, the start would count as a later one and the endpoints
    // would stay off.
    daemon->gateway_import = daemon_client::GatewayMigrationExport{.revision = 12};
    auto [sender, receiver] = agent::ports::server_readiness();
    ASSERT_TRUE(run_ready(agent::ports::ServerModeRecord{.access_key = "abc", .force = false, .readiness = std::move(sender)}).ok());
    EXPECT_EQ(toggles->load(),
              (ports::EndpointToggles{.takeover = true, .jsonrpc = true, .api = true, .mcp = true}));
    EXPECT_EQ(token->read(), "abc");
}

TEST_F(ReadinessTest, ANotFoundServerModeStartGoesReadyWithOneAnnouncement) {
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    auto [sender, receiver] = agent::ports::server_readiness();
    daemon->set_up(true);
    auto handle = spawn(inputs(agent::ports::ServerModeRecord{.access_key = "abc", .force = false, .readiness = std::move(sender)}));
    // Waits for the signal while the task may still be running, which is why this test spawns the
    // task itself instead of using run_ready.
    ASSERT_TRUE(agent::testing::run(*rt, receiver.changed()).ok());
    EXPECT_TRUE(receiver.ready());
    ASSERT_TRUE(join(handle).ok());
    const auto events = published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind(), AgentEventKind::gateway_changed);
    // link->server is left at false here, so the platform follows from the server record in the
    // inputs and not from server_mode().
    EXPECT_EQ(link->profiles.at(0).platform, "server");
}

TEST_F(ReadinessTest, ATokenPersistFailureEndsTheTaskWithoutTouchingTheApi) {
    state::AgentState initial;
    initial.link_migration_revision = 1;
    // Lan and json-rpc without a token force a new one to be made, and with it a write into a
    // folder that does not exist.
    initial.gateway.lan_enabled = true;
    initial.gateway.jsonrpc_enabled = true;
    make_store(initial, temp.path() / "gone");
    auto outcome = run_ready();
    ASSERT_FALSE(outcome.ok());
    EXPECT_THAT(outcome.error().display(), StartsWith("agent state I/O failed: "));
    EXPECT_EQ(find_log(kCouldNotReach)->field("error"), outcome.error().display());
    EXPECT_EQ(token->read(), "before");
    // The state asks for json-rpc, yet the switches are still at their defaults, so the failed
    // write ended the task before the settings were handed over.
    EXPECT_EQ(toggles->load(), ports::EndpointToggles{});
    EXPECT_TRUE(published().empty());
}

TEST_F(ReadinessTest, AServerKeyThatCannotBePersistedStillGoesLiveAndRaisesReadiness) {
    state::AgentState initial;
    initial.link_migration_revision = 1;
    // The same missing folder as in the test above, with the opposite outcome: in server mode the
    // failed write is logged and the start goes on with the key held in memory.
    make_store(initial, temp.path() / "gone");
    auto [sender, receiver] = agent::ports::server_readiness();
    auto outcome = run_ready(agent::ports::ServerModeRecord{.access_key = "server-key-42", .readiness = std::move(sender)});
    EXPECT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_TRUE(receiver.ready()) << "a server whose state cannot be written must not stay starting";
    EXPECT_EQ(token->read(), "server-key-42");
    EXPECT_TRUE(current_state().gateway.user_token_configured);
    const auto* line = find_log("could not persist the server-mode access key; it is live for this run only");
    ASSERT_NE(line, nullptr);
    EXPECT_THAT(line->field("error"), StartsWith("agent state I/O failed: "));
    EXPECT_TRUE(published().empty()) << "nothing is announced that was not persisted";
}

TEST_F(ReadinessTest, NobodyListeningForReadinessIsOnlyADebugLine) {
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    // The receiver is moved into the short scope below and destroyed there, so raising readiness
    // later finds nobody. The task must take that as a normal end.
    auto [sender, receiver] = agent::ports::server_readiness();
    { auto gone = std::move(receiver); }
    ASSERT_TRUE(run_ready(agent::ports::ServerModeRecord{.access_key = std::nullopt, .force = false, .readiness = std::move(sender)})
                    .ok());
    const auto* line = find_log("server readiness receiver closed during shutdown");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, log::Level::debug);
    EXPECT_EQ(warns_and_errors(), 0u);
}

// ---- The device link ----

TEST_F(ReadinessTest, TheDeviceLinkStartsWithItsProfileAndFillsTheSlot) {
    link->profile = {.device_name = " My Mac ", .cloud_device_id = "cloud-7"};
    // One address comes without a port and one with. The first takes on the listener's port, the
    // second keeps its own 9000.
    link->advertise = device_link::AdvertiseOverride{.addresses = {"192.168.1.4", "host.lan:9000"}};
    // The listener moves between the profile and the slot update.
    link->listeners = {address("127.0.0.1", 17800), address("127.0.0.1", 17900)};
    link->seed = device_link::LinkIdentitySeed{};
    link->seed->fill(7);
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    ASSERT_TRUE(run_ready().ok());

    ASSERT_EQ(link->profiles.size(), 1u);
    // The name is passed on with its spaces. The listener is on loopback, yet lan_reachable is
    // true, because the override names addresses at which others can reach it.
    const device_link::LinkProfile expected{.display_name = " My Mac ",
                                         .platform = "macos",
                                         .version = "0.6.3",
                                         .cloud_device_id = "cloud-7",
                                         .lan_reachable = true,
                                         .advertising_off = false,
                                         .local_candidates = {"192.168.1.4:17800", "host.lan:9000"}};
    EXPECT_EQ(link->profiles[0], expected);
    EXPECT_TRUE(link->saved.empty()) << "a stored seed is used as it is";
    // The slot holds the base handle, so the cast both gets at the recorded calls and proves that
    // the task stored the manager from create_manager.
    auto manager = std::dynamic_pointer_cast<FakeManager>(link->slot);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->run_loops.load(), 1);
    EXPECT_EQ(manager->presence_refreshes.load(), 1);
    EXPECT_EQ(manager->advertised_port, std::optional<std::uint16_t>(17900));
    // The bare address moved from 17800 to 17900 with the listener, while the address that names
    // its port is unchanged.
    EXPECT_THAT(manager->local_addresses, ElementsAre("192.168.1.4:17900", "host.lan:9000"));
    EXPECT_EQ(link->services_spawned.load(), 1);
    EXPECT_EQ(link->notifications.load(), 1);
    EXPECT_EQ(link->publications.load(), 1);

    const auto* ready = find_log("device link ready");
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->level, log::Level::info);
    EXPECT_EQ(ready->target, "quorvale_agent::link::service");
    EXPECT_EQ(ready->field("fingerprint"), "fp-7-7");
    EXPECT_EQ(ready->field("lan_reachable"), "true");
}

TEST_F(ReadinessTest, WithoutAStoredSeedANewOneIsMadeAndSaved) {
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    ASSERT_TRUE(run_ready().ok());
    ASSERT_EQ(link->saved.size(), 1u);
    const auto& seed = link->saved[0];
    // Ties the two uses together: the identity that went live was derived from the seed that was
    // saved. Had they differed, the next start would come up with another fingerprint.
    EXPECT_EQ(find_log("device link ready")->field("fingerprint"),
              "fp-" + std::to_string(seed[0]) + "-" + std::to_string(seed[31]));
    EXPECT_NE(seed, device_link::LinkIdentitySeed{}) << "32 random bytes, not zeros";
}

TEST_F(ReadinessTest, LanReachabilityFollowsTheListenerAndTheOverride) {
    struct Row {
        std::string name;
        listener::SocketAddress listener;
        std::optional<device_link::AdvertiseOverride> advertise;
        bool reachable;
        bool advertising_off;
    };
    const std::vector<Row> rows = {
        {"loopback, no override", address("127.0.0.1", 1), std::nullopt, false, false},
        {"loopback, one address", address("127.0.0.1", 1), device_link::AdvertiseOverride{.addresses = {"10.0.0.2"}}, true,
         false},
        {"loopback, advertising off", address("127.0.0.1", 1), device_link::AdvertiseOverride{.advertising_off = true},
         false, true},
        {"other 127 address", address("127.4.5.6", 1), std::nullopt, false, false},
        {"ipv6 loopback", address("::1", 1), std::nullopt, false, false},
        {"all interfaces", address("0.0.0.0", 1), std::nullopt, true, false},
        {"lan address", address("192.168.0.9", 1), device_link::AdvertiseOverride{.advertising_off = true}, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.sink().clear();
        // Needed in each row: the link used by the row before has a filled slot, and the task
        // would skip it without creating a profile.
        link = std::make_shared<FakeLink>();
        link->listeners = {row.listener};
        link->advertise = row.advertise;
        state::AgentState initial;
        initial.link_migration_revision = 1;
        make_store(initial, temp.path());
        ASSERT_TRUE(run_ready().ok());
        ASSERT_EQ(link->profiles.size(), 1u);
        EXPECT_EQ(link->profiles[0].lan_reachable, row.reachable);
        EXPECT_EQ(link->profiles[0].advertising_off, row.advertising_off);
        EXPECT_EQ(find_log("device link ready")->field("lan_reachable"), row.reachable ? "true" : "false");
    }
}

TEST_F(ReadinessTest, AFilledSlotSkipsTheDeviceLinkSilently) {
    // Just the flag is set and slot stays empty, so the task must decide by manager_present(). It
    // does so before reading the device profile.
    link->present = true;
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    ASSERT_TRUE(run_ready().ok());
    EXPECT_EQ(link->profile_reads.load(), 0);
    EXPECT_TRUE(link->profiles.empty());
    EXPECT_EQ(find_log("device link ready"), nullptr);
    EXPECT_EQ(find_log(kLinkFailed), nullptr);
}

TEST_F(ReadinessTest, ADeviceLinkFailureIsLoggedAndTheTaskGoesOn) {
    struct Row {
        std::string name;
        std::function<void(FakeLink&)> arrange;
        std::string error;
        bool ready_logged;
    };
    // The rows fail at successive steps. The ready line is logged before the advertisement is
    // tried, so the last row shows both that line and the failure.
    const std::vector<Row> rows = {
        {"seed unreadable", [](FakeLink& l) { l.load_error = "link store unavailable"; }, "link store unavailable", false},
        {"seed not saved", [](FakeLink& l) { l.save_error = "link store write failed"; }, "link store write failed",
         false},
        {"advertisement refused", [](FakeLink& l) { l.advertise_error = "mdns registration failed"; },
         "mdns registration failed", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.sink().clear();
        link = std::make_shared<FakeLink>();
        row.arrange(*link);
        state::AgentState initial;
        initial.link_migration_revision = 1;
        initial.gateway.takeover_enabled = true;
        initial.gateway_user_token = "tok";
        make_store(initial, temp.path());
        ASSERT_TRUE(run_ready().ok());

        const auto* line = find_log(kLinkFailed);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->level, log::Level::warn);
        EXPECT_EQ(line->field("error"), row.error);
        EXPECT_EQ(find_log("device link ready") != nullptr, row.ready_logged);
        // The advertisement is refreshed before the slot is filled, so even the last row leaves
        // the slot empty for others.
        EXPECT_EQ(link->slot, nullptr);
        // A weak pointer that was not assigned also counts as expired, so this holds as well for a
        // row that failed before a manager was made.
        EXPECT_TRUE(link->created.expired()) << "a manager that failed is shut down";
        EXPECT_EQ(link->services_spawned.load(), 0);
        EXPECT_EQ(link->notifications.load(), 0);
        // The rest of the task still ran.
        EXPECT_EQ(token->read(), "tok");
        EXPECT_TRUE(toggles->load().takeover);
    }
}

TEST_F(ReadinessTest, ASlotFilledMeanwhileReleasesTheNewManagerWithoutError) {
    // manager_present() still answers false, so the task builds a complete manager and learns at
    // fill_manager_slot that it came too late.
    link->slot_taken_meanwhile = true;
    daemon->push_export(Err(rpc_error(RpcErrorCode::not_found, false)));
    ASSERT_TRUE(run_ready().ok());
    EXPECT_TRUE(link->created.expired());
    EXPECT_EQ(link->services_spawned.load(), 0);
    EXPECT_EQ(link->notifications.load(), 0);
    // Publishing the devices belongs to the one who filled the slot, so the loser leaves that out
    // too and logs no failure.
    EXPECT_EQ(link->publications.load(), 0);
    EXPECT_EQ(find_log(kLinkFailed), nullptr);
}

// ---- Shutdown ----

TEST_F(ReadinessTest, AShutdownDropsTheTaskSilentlyWhereverItWaits) {
    struct Row {
        std::string name;
        std::function<void(ReadinessTest&)> arrange;
        std::function<bool(ReadinessTest&)> waiting;
    };
    // Each row holds the task at another suspension point. The waiting condition proves that the
    // task has got there; cancelling earlier would test some other point.
    const std::vector<Row> rows = {
        {"waiting for the daemon", [](ReadinessTest&) {},
         [](ReadinessTest& t) { return t.clock.sleepers() == 1; }},
        {"in the link export",  // no reply scripted: the call hangs
         [](ReadinessTest& t) { t.daemon->set_up(true); },
         [](ReadinessTest& t) { return t.daemon->export_calls() == 1; }},
        {"in the retry pause",
         [](ReadinessTest& t) {
             t.daemon->set_up(true);
             t.daemon->push_export(Err(rpc_error(RpcErrorCode::unavailable, true)));
         },
         [](ReadinessTest& t) { return t.clock.sleepers() == 1 && t.logs.count(kRetrying) == 1; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.sink().clear();
        // A cancelled token cannot be used again, since the next row's task would end before it
        // reached its wait.
        shutdown = async::ShutdownToken();
        daemon = std::make_shared<FakeDaemon>();
        row.arrange(*this);
        auto [sender, receiver] = agent::ports::server_readiness();
        auto handle = spawn(inputs(agent::ports::ServerModeRecord{.access_key = "k", .force = false, .readiness = std::move(sender)}));
        ASSERT_TRUE(eventually([&] { return row.waiting(*this); }));
        shutdown.cancel();
        // A shutdown is reported as success, so the caller does not see it as a failed start.
        EXPECT_TRUE(join(handle).ok());

        EXPECT_EQ(logs.count(kCouldNotReach), 0u);
        EXPECT_EQ(find_log(kLinkFailed), nullptr);
        EXPECT_EQ(token->read(), "before");
        EXPECT_FALSE(receiver.ready());
        // The clock is shared by all rows. A sleeper left behind would also satisfy the next row's
        // waiting condition before its task had begun to wait.
        EXPECT_EQ(clock.sleepers(), 0u) << "nothing of the task is left waiting";
        // The agent-state lock is free again.
        EXPECT_FALSE(current_state().link_migration_revision.has_value());
    }
}

// ---- Through the agent's daemon client ----

class ReadinessClientTest : public Test {
public:
    using Reply = Result<json::value, protocol::RpcErrorObject>;

    // Answers come from the table by method name. For a method without an entry the handler
    // returns nothing and makes no reply of its own.
    void SetUp() override {
        h.daemon->set_handler([this](const daemon_client::fakes::FakeDaemon::Request& request) -> std::optional<Reply> {
            std::lock_guard lock(mutex);
            auto found = answers.find(request.method);
            if (found == answers.end()) return std::nullopt;
            return found->second;
        });
    }
    // An answer stays in place for each later call of its method, unlike the scripts of the fake
    // link above, which are used up. A second answer for the same method replaces the first.
    void answer(std::string method, Reply reply) {
        std::lock_guard lock(mutex);
        answers.insert_or_assign(std::move(method), std::move(reply));
    }
    // Keeps the order of arrival and leaves out requests with other names, so that the tests
    // compare the migration calls alone.
    std::vector<std::string> methods_called() {
        std::vector<std::string> out;
        for (const auto& request : h.daemon->requests()) {
            if (request.method.starts_with("daemon.migration.")) out.push_back(request.method);
        }
        return out;
    }
    // The same task, but behind the agent's own client engine, so requests and replies pass
    // through the real client code. There is no server record, so the rules for tray mode apply.
    ReadinessInputs inputs() {
        return ReadinessInputs{.daemon = std::make_shared<daemon_client::DaemonClientEngine>(*h.client),
                               .state = store,
                               .hub = hub,
                               .toggles = toggles,
                               .token = token,
                               .link = link,
                               .shutdown = shutdown,
                               .server = std::nullopt,
                               .clock = &clock};
    }

    log::ScopedCapture logs;
    test_files::TempDir temp;
    // The task's own clock; the client's connection task runs on the harness clock.
    async::ManualClock clock;
    state::AgentStateStore store{state::AgentState{}, std::make_shared<state::DataDirectory>(temp.path())};
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    event_hub::EventReceiver events = hub.subscribe();
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    agent::ports::SharedApiEndpointToggles toggles = std::make_shared<agent::ports::ApiEndpointToggles>();
    agent::ports::SharedTokenCell token = std::make_shared<agent::ports::CurrentTokenCell>();
    async::ShutdownToken shutdown;
    std::mutex mutex;
    // Guarded by mutex, because the handler reads it while the daemon side serves requests and the
    // test fills it from its own thread.
    std::map<std::string, Reply> answers;
    // Last, so it is destroyed first: its handler uses the table and the mutex above, which have
    // to exist for as long as a request can arrive.
    daemon_client::fakes::ClientHarness h;
};

TEST_F(ReadinessClientTest, BothMigrationsRunOnceOverTheDaemonLink) {
    // Marks the slot as filled, which leaves the device link out and lets the test deal with the
    // daemon calls alone.
    link->present = true;
    answer("daemon.migration.linkExport", parse(R"([null,[{"fp":"a"}],4])"));
    // A failed acknowledgement does not undo the migration.
    answer("daemon.migration.linkAck", Err(daemon_client::fakes::domain_error(RpcErrorCode::unavailable, true)));
    // The members are in camel case as on the wire, and the user token travels with the settings.
    // Revision 7 becomes the stored gateway marker.
    answer("daemon.migration.gatewayExport",
           parse(R"({"revision":7,"takeoverEnabled":true,"jsonrpcEnabled":false,"apiEnabled":true,)"
                 R"("mcpEnabled":false,"corsEnabled":true,"userTokenConfigured":true,"userToken":"tok"})"));
    answer("daemon.migration.gatewayAck", json::value(nullptr));
    h.start();
    ASSERT_TRUE(h.wait_connected());

    auto handle = async::spawn(h.runtime->executor(), run_daemon_readiness(inputs()));
    auto joined = handle.join_blocking();
    ASSERT_TRUE(joined.ok());
    ASSERT_TRUE(joined.value().ok()) << joined.value().error().display();

    // Each export is followed by its acknowledgement, and the link migration comes first. The
    // refused linkAck appears once, although its error was marked as retryable.
    EXPECT_THAT(methods_called(), ElementsAre("daemon.migration.linkExport", "daemon.migration.linkAck",
                                              "daemon.migration.gatewayExport", "daemon.migration.gatewayAck"));
    for (const auto& request : h.daemon->requests()) {
        if (request.method == "daemon.migration.linkExport") {
            EXPECT_FALSE(request.params.has_value());
        }
        if (request.method == "daemon.migration.linkAck") {
            EXPECT_EQ(request.params, parse(R"({"revision":4})"));
        }
    }
    auto stored = state::AgentState::from_json(test_files::read_file(temp.path() / "agent-state.json"));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->link_migration_revision, std::optional<std::uint64_t>(4));
    EXPECT_EQ(stored->linked_devices, std::vector<json::value>{parse(R"({"fp":"a"})")});
    EXPECT_EQ(stored->gateway_migration_revision, std::optional<std::uint64_t>(7));
    EXPECT_EQ(stored->gateway_user_token, "tok");
    // The imported switches reach the API as they are. This is also a first start, but without
    // server mode nothing is forced on, so json-rpc and mcp stay off.
    EXPECT_EQ(toggles->load(), (ports::EndpointToggles{.takeover = true,
                                                                    .jsonrpc = false,
                                                                    .api = true,
                                                                    .mcp = false,
                                                                    .cors = true}));
    EXPECT_EQ(token->read(), "tok");
    std::vector<AgentEventKind> kinds;
    for (auto frame = events.try_recv(); frame.ok(); frame = events.try_recv()) {
        kinds.push_back(std::get<AgentEvent>(frame.value()->event.event).kind());
    }
    EXPECT_THAT(kinds, ElementsAre(AgentEventKind::linked_devices_changed, AgentEventKind::gateway_changed));
    EXPECT_EQ(logs.count(kRetrying), 0u);

    // Both markers are set: the next start asks the daemon nothing.
    const auto before = h.daemon->requests().size();
    auto again = async::spawn(h.runtime->executor(), run_daemon_readiness(inputs())).join_blocking();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.value().ok());
    // Compares the count of all requests and not just the migration calls, so any other question
    // to the daemon would show as well.
    EXPECT_EQ(h.daemon->requests().size(), before);
}

TEST_F(ReadinessClientTest, TheWaitEndsWhenTheClientConnects) {
    link->present = true;
    answer("daemon.migration.linkExport", Err(daemon_client::fakes::domain_error(RpcErrorCode::not_found)));
    answer("daemon.migration.gatewayExport", Err(daemon_client::fakes::domain_error(RpcErrorCode::not_found)));
    h.daemon->behaviour.open = daemon_client::fakes::Behaviour::Open::not_running;
    h.start();
    // Makes sure the client's first attempt has failed and that it is in its pause of 1 s before
    // the next one.
    ASSERT_TRUE(h.sleeping_for(1s));

    auto handle = async::spawn(h.runtime->executor(), run_daemon_readiness(inputs()));
    // The task has to be in its wait before the link comes up, otherwise the test would pass
    // without having tested the wait.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    h.daemon->behaviour.open = daemon_client::fakes::Behaviour::Open::ok;
    h.clock.advance(1s);
    // Only the client's clock moved: the link-up itself ends the wait.
    auto joined = handle.join_blocking();
    ASSERT_TRUE(joined.ok());
    EXPECT_TRUE(joined.value().ok());
    // The task's clock was not moved, so not even one 30 s slice went by and there is nothing to
    // log.
    EXPECT_EQ(logs.count(kNotReady), 0u);
    // With nothing exported there is nothing to acknowledge, so neither acknowledgement is sent.
    EXPECT_THAT(methods_called(), ElementsAre("daemon.migration.linkExport", "daemon.migration.gatewayExport"));
}

}  // namespace
}  // namespace quorvale::agent::runtime
