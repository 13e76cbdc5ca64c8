// The repair actions over fakes of the engine, the desktop, the platform and the agent state: the
// exact texts of their failures, the permission repair's outcomes with a scripted administrator
// tool, the settings switch of enable_service and the one-at-a-time rule.
#include "diagnostics/repair/repair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "../../support/fake_engine.hpp"
#include "../../test_runtime.hpp"
#include "base/testing/temp_files.hpp"
#include "platform/recording_process_runner.hpp"

namespace quorvale::agent::diagnostics::repair {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ports::DiagnosticError;
using protocol::StorageProbeDto;
using protocol::StorageProblem;
using agent::testing::FakeEngine;

// The engine over the shared fake: answers the storage probe from a queue (the last answer
// repeats; none: unavailable), a component fix with `component_reply`, and records when each
// subscription refresh starts and ends; the one named by `hold_method` waits for `released`.
struct RepairFakeDaemon {
    // The handlers capture this object and read its fields at call time. A test can therefore
    // change the answers between two actions, but the fake has to outlive the engine calls.
    RepairFakeDaemon() {
        engine->unscripted = json::value(json::object{{"updated", false}, {"count", 0}});
        engine->on("daemon.diagnostics.probe", [this](const auto&) -> FakeEngine::Reply {
            std::lock_guard lock(mutex);
            // An empty queue is how a test plays an engine that is down.
            if (probes.empty()) return Err(protocol::RpcErrorData{protocol::RpcErrorCode::unavailable, true});
            auto next = probes.front();
            // The last answer stays in the queue, so a repair that probes before and after its
            // work sees the same state twice unless the test queued two answers.
            if (probes.size() > 1) probes.erase(probes.begin());
            return next.to_value();
        });
        engine->on_object("daemon.diagnostics.fixComponent", [this](const auto&) { return component_reply; });
        for (std::string method : {"daemon.bt.trackerSubscription.refresh", "daemon.ed2k.serverSubscription.refresh"}) {
            // The method name is copied into the handler, because the loop variable is gone by the
            // time the engine calls it.
            engine->on_async(method, [this, method](const auto&) -> net::awaitable<FakeEngine::Reply> {
                record("start:" + method);
                // An empty hold_method matches neither name, so by default nothing is held.
                if (method == hold_method) {
                    auto executor = co_await net::this_coro::executor;
                    net::steady_timer timer(executor);
                    // Waits by short timer steps instead of blocking, so the runtime's thread
                    // stays free to run the second repair while the first is held.
                    while (!released.load()) {
                        timer.expires_after(std::chrono::milliseconds(1));
                        co_await timer.async_wait(net::use_awaitable);
                    }
                }
                record("end:" + method);
                co_return json::value(json::object{{"updated", false}, {"count", 0}});
            });
        }
    }
    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Returns a copy made under the lock, since the handlers may add events while the test looks
    // at the list.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::size_t probes_made() const { return engine->calls_of("daemon.diagnostics.probe").size(); }
    // Gives the parameters of the latest component fix, or nothing if none was requested.
    std::optional<json::value> last_params() const {
        auto calls = engine->calls_of("daemon.diagnostics.fixComponent");
        if (calls.empty()) return std::nullopt;
        return calls.back().params;
    }

    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<protocol::DiagnosticsProbeResult> probes;
    std::string hold_method;
    // Atomic because the test sets it from its own thread while a handler polls it on the runtime.
    std::atomic<bool> released{false};
    // Without an "error" field the reply means that the component works, so a fix succeeds unless
    // a test replaces this value.
    Result<json::value, protocol::RpcErrorObject> component_reply = json::value(json::object{{"name", "ffmpeg"}, {"path", "/bin/ffmpeg"}});
};

// Holds references into the store, so what a repair changes through the lease is visible in the
// store at once, and the store must outlive the lease.
class RepairFakeLease final : public ports::GatewaySettingsLease {
public:
    RepairFakeLease(ports::GatewaySettings& settings, int& writes, bool fail)
        : settings_(settings), writes_(writes), fail_(fail) {}
    ports::GatewaySettings& settings() override { return settings_; }
    net::awaitable<Result<void, Error>> persist_snapshot() override {
        // A failing write returns before the counter, so the count covers successful writes only.
        if (fail_) co_return Err(Error::message("could not write agent state: disk full"));
        ++writes_;
        co_return Result<void, Error>{};
    }
    net::awaitable<Result<void, Error>> persist_gateway_change(std::optional<fs::path>, state::ListenAddress) override {
        co_return Result<void, Error>{};
    }

private:
    ports::GatewaySettings& settings_;
    int& writes_;
    bool fail_;
};

class RepairFakeStore final : public ports::GatewaySettingsStore {
public:
    net::awaitable<std::unique_ptr<ports::GatewaySettingsLease>> lock() override {
        // Each lease gets the failure flag as it is at this moment, so a test has to set it before
        // it starts the action. The fake does not exclude a second lease.
        co_return std::make_unique<RepairFakeLease>(settings, writes, fail);
    }
    ports::GatewaySettings settings;
    int writes = 0;
    bool fail = false;
};

// Keeps what would be applied to the running server, so a test can compare the live values with
// the stored ones.
class RepairFakeLive final : public ports::LiveApiSettings {
public:
    void apply_toggles(const ports::EndpointToggles& value) override { toggles = value; }
    std::string current_token() const override { return token; }
    void store_token(std::string value) override { token = std::move(value); }
    void signal_credential_change() override { ++signals; }
    ports::EndpointToggles toggles;
    std::string token;
    int signals = 0;
};

class RepairFakeDesktop final : public DesktopIntegration {
public:
    platform::autostart::AutostartStatus autostart_status() override { return status; }
    Result<void, platform::PlatformError> enable_autostart() override {
        // Counts the request but leaves the status alone. That lets a test play a system which
        // accepts the call and still keeps autostart blocked.
        ++enables;
        return {};
    }
    Result<platform::NotificationSettingsValues, std::string> notification_settings() override {
        return platform::NotificationSettingsValues{2, 2, 2};
    }
    Result<void, std::string> post_notification(const std::string& title, const std::string& body) override {
        // The attempt is recorded before the scripted error is returned, so failed posts are in
        // the list too.
        posted.emplace_back(title, body);
        if (post_error) return Err(*post_error);
        return {};
    }
    Result<void, platform::PlatformError> open_settings(platform::SettingsPane pane) override {
        panes.push_back(pane);
        return {};
    }
    platform::autostart::AutostartStatus status = platform::autostart::AutostartStatus::Enabled;
    int enables = 0;
    std::vector<std::pair<std::string, std::string>> posted;
    std::optional<std::string> post_error;
    std::vector<platform::SettingsPane> panes;
};

// Records the calls that the repairs make on the platform. File and URL registrations go into one
// list, where "torrent" stands for the file association, so their order can be checked together.
class RepairFakePlatform final : public ports::PlatformActions {
public:
    Result<void, platform::PlatformError> open_path(const fs::path& path, bool) override {
        opened.push_back(path);
        return {};
    }
    Result<void, platform::PlatformError> open_task(const fs::path&, std::string_view) override { return {}; }
    Result<void, platform::PlatformError> reveal_task(const fs::path&, std::string_view) override { return {}; }
    Result<std::vector<std::uint8_t>, platform::PlatformError> file_icon(const std::optional<std::string>&,
                                                                         std::string_view, std::uint32_t) override {
        return std::vector<std::uint8_t>{};
    }
    ports::PlatformIntegrationStatus integration_status() override { return {}; }
    Result<void, platform::PlatformError> set_autostart(bool) override { return {}; }
    Result<void, platform::PlatformError> set_file_association(bool) override {
        registered.emplace_back("torrent");
        return {};
    }
    Result<void, platform::PlatformError> set_url_protocol(std::string_view scheme, bool) override {
        registered.emplace_back(scheme);
        return {};
    }
    std::vector<fs::path> opened;
    std::vector<std::string> registered;
};

// Holds the fakes and the runtime for one test. Members are destroyed in reverse order, so the
// runtime goes first, while the fakes and the hub that its work refers to still exist.
struct RepairHarness {
    test_files::TempDir dir;
    std::shared_ptr<RepairFakeDaemon> daemon = std::make_shared<RepairFakeDaemon>();
    std::shared_ptr<RepairFakeStore> store = std::make_shared<RepairFakeStore>();
    std::shared_ptr<RepairFakeLive> live = std::make_shared<RepairFakeLive>();
    std::shared_ptr<RepairFakeDesktop> desktop = std::make_shared<RepairFakeDesktop>();
    std::shared_ptr<RepairFakePlatform> platform = std::make_shared<RepairFakePlatform>();
    platform::RecordingProcessRunner runner;
    std::unique_ptr<MapEnvironment> env;
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    // The user id that new files are said to get. It is read at each call, so a test may change it
    // after building the context.
    std::uint32_t new_file_owner = 4242;
    std::unique_ptr<async::Runtime> runtime = testing::make_runtime();

    // Builds the context over the fakes. It keeps a plain pointer to the environment, and each
    // call replaces that environment, so a harness should build one context and go on using it.
    std::shared_ptr<const DoctorContext> context(bool with_desktop = true, permission::Tools tools = {}) {
        // The home directory lies inside the temporary directory, so the rule that protects it can
        // be tested without touching the real one.
        env = std::make_unique<MapEnvironment>(
            std::initializer_list<std::pair<const std::string, std::string>>{{"HOME", (dir.path() / "home").string()}});
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "agent" / "logs");
        return std::make_shared<const DoctorContext>(DoctorContext{
            .daemon = daemon->engine,
            .hub = hub,
            .settings = store,
            .live = live,
            .agent_data_dir = dir.path() / "agent",
            .quick_exits = [] { return 0u; },
            .listen_port_override = std::nullopt,
            .platform = platform,
            .desktop = with_desktop ? std::shared_ptr<DesktopIntegration>(desktop) : nullptr,
            .registry = {},
            .ipc_socket = std::nullopt,
            .catalog = logging::LocaleCatalog::load_embedded().value(),
            .permission_tools = tools,
            .new_file_owner = [this] { return Result<uid_t, std::error_code>(static_cast<uid_t>(new_file_owner)); },
            .env = env.get(),
        });
    }

    // Runs one action to its end on the runtime, with a limit of 20 seconds so that a stuck repair
    // fails the test instead of hanging it.
    Result<json::value, DiagnosticError> act(std::shared_ptr<const DoctorContext> ctx, std::string action,
                                             std::string target = {}) {
        protocol::DiagnosticRepairParams params;
        params.action = std::move(action);
        // The target is set even when the caller omits it, so the actions see an empty string and
        // not a missing value.
        params.target = std::optional<std::string>(std::move(target));
        return testing::run(*runtime, run_action(std::move(ctx), std::move(params)), std::chrono::seconds(20));
    }
    // Turns both outcomes into one string, so a table can hold either. The "ok: " prefix keeps a
    // success from passing as an error text.
    std::string failure(std::shared_ptr<const DoctorContext> ctx, std::string action, std::string target = {}) {
        auto outcome = act(std::move(ctx), std::move(action), std::move(target));
        return outcome.ok() ? std::string("ok: ") + json::serialize(outcome.value()) : outcome.error().display();
    }
};

// Action names must match exactly, without trimming or folding of case. Targets are more lenient,
// as blanks around them are ignored, but their case still counts.
TEST(DoctorRepairs, ActionNamesAreExactAndTargetsAreChecked) {
    RepairHarness h;
    auto ctx = h.context();
    const std::pair<std::string_view, std::string_view> invalid[] = {
        {"Register", "invalid diagnostic repair: Register"},
        {" register", "invalid diagnostic repair:  register"},
        {"", "invalid diagnostic repair: "},
        {"refreshtrackers", "invalid diagnostic repair: refreshtrackers"},
    };
    // The target is valid, so the refusal can only come from the action name. The text repeats the
    // name as it was given, which explains the double blank for " register".
    for (const auto& [action, text] : invalid) EXPECT_EQ(h.failure(ctx, std::string(action), "magnet"), text);

    EXPECT_EQ(h.failure(ctx, "register", "webcal"), "invalid diagnostic repair: register target: webcal");
    EXPECT_EQ(h.failure(ctx, "register", "Magnet"), "invalid diagnostic repair: register target: Magnet");
    EXPECT_EQ(h.failure(ctx, "register", "  torrent "), R"(ok: {"ok":true})");
    EXPECT_EQ(h.failure(ctx, "register", "ed2k"), R"(ok: {"ok":true})");
    // Only the two accepted targets arrive, so a refused one never reaches the platform.
    EXPECT_EQ(h.platform->registered, (std::vector<std::string>{"torrent", "ed2k"}));

    EXPECT_EQ(h.failure(ctx, "open_settings", "privacy"), "invalid diagnostic repair: unknown settings page: privacy");
    // The comparison ignores the blanks, yet the message quotes the target with them, so the user
    // sees what was really sent.
    EXPECT_EQ(h.failure(ctx, "open_settings", " privacy "), "invalid diagnostic repair: unknown settings page:  privacy ");
    EXPECT_EQ(h.failure(ctx, "open_settings", " notifications"), R"(ok: {"ok":true})");
    EXPECT_EQ(h.failure(ctx, "open_settings", "files_and_folders"), R"(ok: {"ok":true})");
    EXPECT_EQ(h.desktop->panes,
              (std::vector<platform::SettingsPane>{platform::SettingsPane::Notifications, platform::SettingsPane::FilesAndFolders}));
    // A desktop is present here, so the action passes that check and stops at the platform one.
    EXPECT_EQ(h.failure(ctx, "fix_comspec"), "invalid diagnostic repair: fix_comspec only applies to Windows");
}

// The desktop check comes before anything else an action does. fix_comspec shows the order:
// without a desktop it complains about the session and not about Windows.
TEST(DoctorRepairs, DesktopActionsRefuseWithoutADesktopSession) {
    RepairHarness h;
    auto ctx = h.context(false);
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"fix_comspec", "invalid diagnostic repair: fix_comspec needs a desktop session"},
        {"open_settings", "invalid diagnostic repair: open_settings needs a desktop session"},
        {"fix_dir_access", "invalid diagnostic repair: fix_dir_access needs a desktop session"},
        {"enable_autostart", "invalid diagnostic repair: enable_autostart needs a desktop session"},
        {"test_notification", "invalid diagnostic repair: test_notification"},
    };
    // "notifications" is a valid page for open_settings, so its refusal is due to the missing
    // desktop and not to the target.
    for (const auto& [action, text] : cases) EXPECT_EQ(h.failure(ctx, std::string(action), "notifications"), text);
    EXPECT_TRUE(h.desktop->panes.empty());
    EXPECT_EQ(h.desktop->enables, 0);
    // fix_dir_access would begin with a probe of the engine, so a count of zero shows that it
    // refused before asking.
    EXPECT_EQ(h.daemon->probes_made(), 0u);
}

// The switch has to reach three places: the stored settings, the running server and the hub that
// informs clients. Each is checked on its own, since one could be left out without the others
// noticing.
TEST(DoctorRepairs, EnableServiceStoresTheSwitchAppliesItLiveAndPublishesIt) {
    RepairHarness h;
    auto ctx = h.context();
    // Turned on beforehand to show that the action changes the API switch alone and carries the
    // other toggles over.
    h.store->settings.status.takeover_enabled = true;
    EXPECT_EQ(h.failure(ctx, "enable_service"), R"(ok: {"ok":true})");
    EXPECT_EQ(h.store->writes, 1);
    EXPECT_TRUE(h.store->settings.status.api_enabled);
    EXPECT_TRUE(h.store->settings.status.user_token_configured);
    // Two UUIDs of 32 hexadecimal digits each, written without dashes, make 64 characters.
    EXPECT_EQ(h.store->settings.user_token.size(), 64u) << "a new token of two random UUIDs";
    // If the running server kept another token than the stored one, clients using the stored token
    // would be refused until a restart.
    EXPECT_EQ(h.live->token, h.store->settings.user_token);
    EXPECT_EQ(h.live->toggles, (ports::EndpointToggles{.takeover = true, .jsonrpc = false, .api = true}));
    EXPECT_EQ(h.hub.lock().tables().view().gateway, h.store->settings.status) << "gatewayChanged reached the hub";

    // Already on: written and published again, the token kept.
    const std::string token = h.store->settings.user_token;
    // The action takes no target and must not fail because of one.
    EXPECT_EQ(h.failure(ctx, "enable_service", "ignored"), R"(ok: {"ok":true})");
    EXPECT_EQ(h.store->writes, 2);
    // A new token here would lock out clients already set up with the old one, so repeating the
    // action must keep it.
    EXPECT_EQ(h.store->settings.user_token, token);

    h.store->fail = true;
    // The store's own text is returned without a prefix.
    EXPECT_EQ(h.failure(ctx, "enable_service"), "could not write agent state: disk full");
}

// The first repair is held in the middle while a second one is started. If the two could overlap,
// the second start would be recorded before the first end.
TEST(DoctorRepairs, TwoRepairsRunOneAfterTheOther) {
    RepairHarness h;
    auto ctx = h.context();
    h.daemon->hold_method = "daemon.bt.trackerSubscription.refresh";
    std::atomic<int> done{0};
    const auto start = [&](std::string action) {
        protocol::DiagnosticRepairParams params;
        params.action = std::move(action);
        // The context and the parameters are copied into the coroutine, because it goes on after
        // start has returned. The counter is taken by reference and lives until the test has seen
        // both repairs finish.
        net::co_spawn(
            h.runtime->executor(),
            [ctx, params, &done]() -> net::awaitable<void> {
                auto running = run_action(ctx, params);
                auto outcome = co_await std::move(running);
                // The error text is evaluated only when the check fails, so a successful outcome
                // is not asked for an error.
                EXPECT_TRUE(outcome.ok()) << outcome.error().display();
                ++done;
            },
            net::detached);
    };
    start("refreshTrackers");
    // Waits until the first repair has really begun. Without this the second could be the one to
    // go first.
    ASSERT_TRUE(testing::eventually([&] { return !h.daemon->recorded().empty(); }));
    start("refreshEd2kServers");
    h.daemon->released = true;
    ASSERT_TRUE(testing::eventually([&] { return done.load() == 2; }));
    EXPECT_EQ(h.daemon->recorded(),
              (std::vector<std::string>{"start:daemon.bt.trackerSubscription.refresh", "end:daemon.bt.trackerSubscription.refresh",
                                        "start:daemon.ed2k.serverSubscription.refresh",
                                        "end:daemon.ed2k.serverSubscription.refresh"}));
}

// A failed probe of the default save directory. With its default problem the system error alone
// decides what the repair does: 13 may be repaired, other numbers are refused.
StorageProbeDto denied(const fs::path& path, std::int32_t os_error, StorageProblem problem = StorageProblem::permission_denied) {
    StorageProbeDto probe;
    probe.role = protocol::DirectoryRole::default_save_dir;
    probe.label = "downloads";
    probe.path = path.string();
    probe.exists = true;
    probe.probed_dir = path.string();
    probe.failed_step = "create";
    probe.failure = problem;
    probe.error = "Permission denied";
    probe.os_error = os_error;
    return probe;
}

// Wraps directory entries as a full probe result and leaves the rest of the result empty.
protocol::DiagnosticsProbeResult storage_of(std::vector<StorageProbeDto> entries) {
    return protocol::DiagnosticsProbeResult{std::move(entries), {}};
}

// Before it changes anything, the repair looks the target up among the probed directories and then
// classifies the entry. Each way out has its own text, and only one of them is a success.
TEST(DoctorRepairs, DirectoryAccessRepairFollowsTheClassification) {
    RepairHarness h;
    auto ctx = h.context();
    const fs::path home = h.dir.path() / "home";
    const fs::path owned = h.dir.path() / "agent" / "downloads";
    fs::create_directories(owned);

    // Blank or unknown targets find nothing.
    h.daemon->probes = {storage_of({denied(owned, 13)})};
    // The target is trimmed before it is quoted, so nothing follows the colon and the blank.
    EXPECT_EQ(h.failure(ctx, "fix_dir_access", "   "), "invalid diagnostic repair: not a probed directory: ");
    EXPECT_EQ(h.failure(ctx, "fix_dir_access", "/elsewhere"), "invalid diagnostic repair: not a probed directory: /elsewhere");

    // The probe's own failures.
    h.daemon->probes = {};
    // The empty queue makes the probe call fail. Only the start of the text is compared, up to the
    // fields that matter: the code and whether a retry makes sense.
    const std::string down = h.failure(ctx, "fix_dir_access", owned.string());
    EXPECT_TRUE(down.starts_with("daemon diagnostic RPC failed: RpcErrorData { code: Unavailable, retryable: true")) << down;

    struct Case {
        StorageProbeDto entry;
        std::string_view text;
    };
    // Only the problem is cleared, and the step and error text stay behind. The repair must go by
    // the problem field and report that there was nothing to change.
    auto healthy = denied(owned, 0);
    healthy.failure.reset();
    // The home row uses error 13, which would otherwise be repairable, so the location alone is
    // what refuses it. Errors 1 and 5 use the ordinary directory, so there the number is what
    // decides.
    const Case cases[] = {
        {healthy, R"(ok: {"ok":true,"changed":false})"},
        {denied(owned, 30, StorageProblem::read_only),
         "not repairable automatically: the directory does not fail with a permission error"},
        {denied(home, 13), "not repairable automatically: system or home directory"},
        {denied(owned, 1), "not repairable automatically: macOS privacy permission must be granted in System Settings"},
        {denied(owned, 5), "not repairable automatically: not a permission-bits error"},
    };
    for (const auto& each : cases) {
        h.daemon->probes = {storage_of({each.entry})};
        // The target differs from the probed path by blanks and trailing separators only.
        EXPECT_EQ(h.failure(ctx, "fix_dir_access", " " + each.entry.path + "// "), each.text) << each.entry.path;
    }
}

// When the directory already belongs to the user, the mode can be changed directly, without the
// administrator tool. The repair then probes again and reports success only if the problem is
// gone.
TEST(DoctorRepairs, DirectoryOwnedByTheUserGetsItsOwnerBitsBack) {
    RepairHarness h;
    auto ctx = h.context();
    const fs::path owned = h.dir.path() / "agent" / "downloads";
    fs::create_directories(owned);
    ::chmod(owned.c_str(), 0055);
    // The expected owner equals the real owner of the new directory, which selects the direct way.
    h.new_file_owner = ::geteuid();
    auto fixed = denied(owned, 13);
    fixed.failure.reset();
    // Two answers are needed: the first lets the repair start, the second confirms that it worked.
    // With the first alone it would repeat and the repair would count as failed.
    h.daemon->probes = {storage_of({denied(owned, 13)}), storage_of({fixed})};
    EXPECT_EQ(h.failure(ctx, "fix_dir_access", owned.string()), R"(ok: {"ok":true,"changed":true})");
    struct stat info {};
    ASSERT_EQ(::stat(owned.c_str(), &info), 0);
    // The owner bits are added and the others kept: 0055 with 0700 gives 0755. The mask removes
    // the file type, which stat returns in the same field.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(h.daemon->probes_made(), 2u);
}

// A directory of another owner needs administrator rights, so the work goes to an external tool.
// The recording runner answers in its place, and no real prompt appears.
TEST(DoctorRepairs, DirectoryOfAnotherOwnerGoesThroughTheAdministratorTool) {
    test_files::TempDir tools_dir;
    const fs::path tool = tools_dir.path() / "tool";
    // The tool must exist and be executable for the repair to try it. Its content does not matter,
    // because the runner only records the command.
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::permissions(tool, fs::perms::owner_all);
    permission::Tools fake{.sh = tool, .chown = tool, .chmod = tool, .osascript = tool, .id = tool};

    struct Case {
        std::optional<platform::ProcessOutput> answer;
        std::string_view text;
    };
    // The first two rows both exit with 1 and differ in the error output alone. The first is
    // reported as the user's own decision, the second as a failure with its exit code and message.
    const Case cases[] = {
        {platform::ProcessOutput{platform::ExitStatus::exited(1), "", "execution error: User canceled. (-128)"},
         "administrator authorization was cancelled"},
        {platform::ProcessOutput{platform::ExitStatus::exited(1), "", "boom"}, "permission repair failed: exit code 1: boom"},
        // Authorised, yet the directory still fails when probed again.
        {platform::ProcessOutput{platform::ExitStatus::exited(0), "", ""},
         "repair did not resolve the problem: create: Permission denied"},
    };
    for (const auto& each : cases) {
        RepairHarness h;
        // Set before the context is built, because the context takes its own copy of the tools.
        fake.runner = &h.runner;
        auto ctx = h.context(true, fake);
        const fs::path owned = h.dir.path() / "agent" / "downloads";
        fs::create_directories(owned);
        // The directory belongs to the user running the test, so expecting a different owner makes
        // it look foreign.
        h.new_file_owner = ::geteuid() + 1000;  // the directory belongs to someone else
        // The single answer is repeated for the second probe, which is why even the row with exit
        // code 0 ends as unresolved.
        h.daemon->probes = {storage_of({denied(owned, 13)})};
        h.runner.push_run(*each.answer);
        EXPECT_EQ(h.failure(ctx, "fix_dir_access", owned.string()), each.text);
        const auto calls = h.runner.commands();
        // One command means one prompt: the whole repair is authorised at once, and a refusal is
        // not followed by another attempt.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].program, tool);
    }

    // Without the administrator tool (as on this build's machines) the request cannot be made.
    RepairHarness h;
    // Only the path of the administrator tool is replaced by one that does not exist.
    auto ctx = h.context(true, permission::Tools{.osascript = "/nonexistent/osascript", .runner = &h.runner});
    const fs::path owned = h.dir.path() / "agent" / "downloads";
    fs::create_directories(owned);
    h.new_file_owner = ::geteuid() + 1000;
    h.daemon->probes = {storage_of({denied(owned, 13)})};
    const std::string text = h.failure(ctx, "fix_dir_access", owned.string());
    EXPECT_TRUE(text.starts_with("cannot request administrator authorization: ")) << text;
    // The missing tool is noticed before anything is launched.
    EXPECT_TRUE(h.runner.commands().empty());

    // A process whose new files belong to the superuser is refused before any prompt.
    RepairHarness root;
    auto root_ctx = root.context(true, fake);
    const fs::path root_owned = root.dir.path() / "agent" / "downloads";
    fs::create_directories(root_owned);
    ::chown(root_owned.c_str(), 4243, 4243);
    root.new_file_owner = 0;
    // Error 13 would normally lead to a repair, so the refusal comes from the owner id 0.
    root.daemon->probes = {storage_of({denied(root_owned, 13)})};
    EXPECT_EQ(root.failure(root_ctx, "fix_dir_access", root_owned.string()), "Quorvale is running as root");
    EXPECT_TRUE(root.runner.commands().empty());
}

// A target is accepted when it is an existing directory and its real location lies in an allowed
// folder. The three parts are tested apart by a file, a missing path and paths that lead outside.
TEST(DoctorRepairs, LogDirectoryOpensOnlyInsideTheAllowedFolders) {
    RepairHarness h;
    auto ctx = h.context();
    const fs::path agent = h.dir.path() / "agent";
    fs::create_directories(agent / "logs" / "old");
    std::ofstream(agent / "logs" / "agent.log") << "x";
    // The link sits inside the data directory but leads out of it. Comparing the path as written
    // would let it through, so the link has to be resolved first.
    fs::create_symlink(h.dir.path() / "home", agent / "away");

    // An empty target opens the data directory itself, as the first entry in the list of opened
    // paths shows.
    EXPECT_EQ(h.failure(ctx, "open_log_dir", ""), R"(ok: {"ok":true})");
    EXPECT_EQ(h.failure(ctx, "open_log_dir", " " + (agent / "logs" / "old").string() + " "), R"(ok: {"ok":true})");
    const std::string refused = "platform integration failed: open_log_dir target must be an existing log or data directory";
    EXPECT_EQ(h.failure(ctx, "open_log_dir", "/etc"), refused);
    EXPECT_EQ(h.failure(ctx, "open_log_dir", (agent / "logs" / "agent.log").string()), refused);
    EXPECT_EQ(h.failure(ctx, "open_log_dir", (agent / "away").string()), refused);
    EXPECT_EQ(h.failure(ctx, "open_log_dir", (agent / "missing").string()), refused);
    // The paths are compared in canonical form because that is what gets opened. The list also
    // shows that none of the refused targets was passed on.
    EXPECT_EQ(h.platform->opened, (std::vector<fs::path>{fs::canonical(agent), fs::canonical(agent / "logs" / "old")}));
}

// These actions share one rule: a call that returns without an error is not enough, and the
// reported state decides whether the repair counts as a success.
TEST(DoctorRepairs, ComponentAutostartAndNotificationOutcomes) {
    RepairHarness h;
    auto ctx = h.context();
    EXPECT_EQ(h.failure(ctx, "fix_component", " ffmpeg "), R"(ok: {"ok":true})");
    // The name is trimmed before it goes to the engine, which may compare it exactly.
    EXPECT_EQ(h.daemon->last_params(), json::value(json::object{{"name", "ffmpeg"}}));
    // The call itself succeeds here, but the reply says that the component still fails, so the
    // action must not return ok.
    h.daemon->component_reply = json::value(json::object{{"name", "ffmpeg"}, {"path", "/bin/ffmpeg"}, {"error", "still broken"}});
    EXPECT_EQ(h.failure(ctx, "fix_component", "ffmpeg"), "repair did not resolve the problem: still broken");
    // A reply that is not an object cannot be read as a component and is reported as an internal
    // error of the call.
    h.daemon->component_reply = json::value("nonsense");
    EXPECT_TRUE(h.failure(ctx, "fix_component", "ffmpeg").starts_with("daemon diagnostic RPC failed: RpcErrorData { code: Internal"));

    EXPECT_EQ(h.failure(ctx, "enable_autostart"), R"(ok: {"ok":true})");
    // The fake accepts the request and stays blocked, so the failure can only come from reading
    // the status again afterwards.
    h.desktop->status = platform::autostart::AutostartStatus::Blocked;
    EXPECT_EQ(h.failure(ctx, "enable_autostart"),
              "repair did not resolve the problem: autostart is DisabledBySystem after re-enabling");
    // Both attempts reached the desktop, including the one that was reported as unresolved.
    EXPECT_EQ(h.desktop->enables, 2);

    EXPECT_EQ(h.failure(ctx, "test_notification"), R"(ok: {"ok":true})");
    ASSERT_EQ(h.desktop->posted.size(), 1u);
    EXPECT_EQ(h.desktop->posted[0].first, "Quorvale test notification");
    h.desktop->post_error = "not allowed";
    // The desktop's reason is kept in the text, so the user can see why no notification appeared.
    EXPECT_EQ(h.failure(ctx, "test_notification"), "test notification failed: not allowed");
}

}  // namespace
}  // namespace quorvale::agent::diagnostics::repair
