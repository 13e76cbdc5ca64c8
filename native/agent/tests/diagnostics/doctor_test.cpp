// The doctor's run over fakes of the engine and the desktop: what an engine that does not answer
// leaves in the report, the permission-probe finding, the desktop step that breaks, and the log.
#include "diagnostics/doctor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../support/fake_engine.hpp"
#include "../test_runtime.hpp"
#include "async/notify.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"

namespace quorvale::agent::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::testing::FakeEngine;

// The engine as the doctor finds it: a ping, a description and a storage probe that answers
// `probe_answer` or, without one, never (until the probe's 30 s are up on the harness clock).
struct DoctorRunDaemon {
    // The handlers are set in the constructor body, when the engine member already exists through
    // its default initializer. Ping and description answer at once; a test can put another handler
    // over them before the run.
    DoctorRunDaemon() {
        engine->on("system.ping", [](const auto&) -> FakeEngine::Reply { return json::value("pong"); });
        engine->on("daemon.diagnostics.describe", [](const auto&) -> FakeEngine::Reply {
            return json::parse(R"({"service":{"serviceVersion":"9.9"},"tasks":2,"queues":1,"configRevision":4})");
        });
        // The answer is read when the call arrives, so a test may set it after construction. The
        // handler keeps a pointer to this object, which therefore has to stay where it is.
        engine->on_async("daemon.diagnostics.probe", [this](const auto&) -> net::awaitable<FakeEngine::Reply> {
            while (!probe_answer) co_await never.notified();
            co_return probe_answer->to_value();
        });
    }
    // The engine does not answer: every call fails with the client's "daemon unavailable".
    void stop_answering() { engine->set_linked(false); }
    std::size_t probes() const { return engine->calls_of("daemon.diagnostics.probe").size(); }
    // The directories the one storage probe asked about.
    std::vector<protocol::ExtraDirDto> asked() const {
        // Gives an empty list unless there was exactly one call with parameters, so a second probe
        // also shows up as a wrong size in the test.
        auto calls = engine->calls_of("daemon.diagnostics.probe");
        if (calls.size() != 1 || !calls[0].params) return {};
        auto dirs = protocol::ExtraDirDto::vec_from_value(calls[0].params->as_object().at("extraDirs"));
        return dirs.ok() ? std::move(dirs).value() : std::vector<protocol::ExtraDirDto>{};
    }

    // While this is empty the probe stays suspended, and the doctor's own time limit has to end
    // the call.
    std::optional<protocol::DiagnosticsProbeResult> probe_answer;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    // Nothing in these tests notifies it, so a handler that waits on it gives no answer.
    async::Notify never;
};

// A desktop whose every query breaks, as a failing system framework would.
class DoctorRunBrokenDesktop final : public DesktopIntegration {
public:
    // This query has no error result to return, so an exception is its only way to fail, and the
    // desktop step has to catch it.
    platform::autostart::AutostartStatus autostart_status() override { throw std::runtime_error("launchd went away"); }
    Result<void, platform::PlatformError> enable_autostart() override { return {}; }
    Result<platform::NotificationSettingsValues, std::string> notification_settings() override {
        return platform::NotificationSettingsValues{};
    }
    Result<void, std::string> post_notification(const std::string&, const std::string&) override { return {}; }
    Result<void, platform::PlatformError> open_settings(platform::SettingsPane) override { return {}; }
};

// A test fills in the fields and then calls run, which builds the doctor's context from them. The
// runtime is declared after the daemon and the clock and so is destroyed before them, while both
// can still be used.
struct DoctorRunHarness {
    test_files::TempDir dir;
    std::shared_ptr<DoctorRunDaemon> daemon = std::make_shared<DoctorRunDaemon>();
    async::ManualClock clock;
    // The agent state the hub starts from. It is read when run begins, so preferences must be set
    // before that.
    protocol::AgentSnapshot initial;
    std::unique_ptr<async::Runtime> runtime = testing::make_runtime();

    nmh::RegistryPlace registry;
    std::optional<fs::path> ipc_socket;

    // A null desktop stands for an agent without a desktop session.
    ports::DoctorReport run(std::shared_ptr<DesktopIntegration> desktop = nullptr) {
        fs::create_directories(dir.path() / "agent" / "logs");
        event_hub::EventHub hub{event_hub::AgentStateTables(initial)};
        // What could differ between machines is fixed here: no quick exits, a file owner of 501,
        // and time from the manual clock. The context is shared and const because it is handed
        // over to the coroutine.
        auto context = std::make_shared<const DoctorContext>(DoctorContext{
            .daemon = daemon->engine,
            .hub = hub,
            .settings = nullptr,
            .live = nullptr,
            .agent_data_dir = dir.path() / "agent",
            .quick_exits = [] { return 0u; },
            .desktop = std::move(desktop),
            .registry = registry,
            .ipc_socket = ipc_socket,
            .new_file_owner = [] { return Result<uid_t, std::error_code>(uid_t{501}); },
            .clock = &clock,
        });
        // A storage probe left without an answer runs out of its 30 s at once.
        std::atomic<bool> running{true};
        // The doctor waits on the harness clock, which moves only when told to, so another thread
        // has to push it while the run blocks this one. It moves only when something sleeps: a
        // jump made earlier would not count towards a wait that starts later. One jump of 30 s
        // ends any wait of up to that length, including the ping's.
        std::thread mover([&] {
            while (running.load()) {
                if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(30));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto report = testing::run(*runtime, run_doctor(std::move(context)), std::chrono::seconds(20));
        // The thread uses locals by reference, so it must be stopped and joined before they go out
        // of scope.
        running = false;
        mover.join();
        // ASSERT needs a function that returns void, so a failed run is recorded here and the
        // caller goes on with an empty report.
        EXPECT_TRUE(report.ok());
        return report.ok() ? std::move(report).value() : ports::DoctorReport{};
    }
};

// The ids keep the order of the checks, so a position found here can be used as an index into
// report.checks.
std::vector<std::string> doctor_run_ids(const ports::DoctorReport& report) {
    std::vector<std::string> ids;
    for (const auto& check : report.checks) ids.push_back(check.id);
    return ids;
}

TEST(DoctorRun, AnEngineThatDoesNotAnswerLeavesOnlyItsOwnFinding) {
    DoctorRunHarness h;
    h.daemon->stop_answering();
    // An answer is ready, so a missing permission_probe finding comes from the broken link and not
    // from a probe that timed out.
    h.daemon->probe_answer = protocol::DiagnosticsProbeResult{};
    const auto report = h.run();
    EXPECT_FALSE(report.daemon_connected);
    const auto ids = doctor_run_ids(report);
    // A probe that fails because the engine is gone is not reported a second time: the "daemon"
    // finding already covers it.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "permission_probe"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "disk_sleep"), 0) << "the hub holds no engine state";
    const auto daemon = std::find(ids.begin(), ids.end(), "daemon") - ids.begin();
    // A dash joins the address to the reason of a failure; a successful ping is written with an
    // arrow instead.
    EXPECT_EQ(report.checks[daemon].detail, "ws://127.0.0.1:9/rpc — daemon unavailable");
    EXPECT_EQ(report.checks[daemon].hint, "restart_app");
    EXPECT_EQ(ids.back(), "log_dir");
    EXPECT_EQ(report.app_version, "0.6.3");
    // Only the prefix is compared, as the rest depends on the machine.
    EXPECT_TRUE(report.platform.starts_with("macos "));
}

// An engine too busy to answer the ping in time still answers the storage probe, which does not
// wait for the ping: its disk findings are in the report.
TEST(DoctorRun, AnEngineThatMissesThePingStillGivesItsStorageFindings) {
    DoctorRunHarness h;
    // Takes the place of the immediate pong from the constructor. The wait does not end, so the
    // doctor gives up on the ping when the harness clock jumps.
    h.daemon->engine->on_async("system.ping", [&](const auto&) -> net::awaitable<FakeEngine::Reply> {
        co_await h.daemon->never.notified();
        co_return json::value("late");
    });
    protocol::DiagnosticsProbeResult answer;
    // One storage entry with the role data_dir should become one finding with the id "data_dir".
    answer.storage.push_back(protocol::StorageProbeDto{.role = protocol::DirectoryRole::data_dir, .path = "/data", .exists = true});
    h.daemon->probe_answer = answer;
    const auto report = h.run();
    EXPECT_FALSE(report.daemon_connected);
    const auto ids = doctor_run_ids(report);
    const auto daemon = std::find(ids.begin(), ids.end(), "daemon") - ids.begin();
    EXPECT_EQ(report.checks[daemon].detail, "ws://127.0.0.1:9/rpc — ping timed out");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "data_dir"), 1) << "the storage probe's answer is shown";
    // The missed ping must not lead to a second probe: the one that was sent is the one whose
    // answer is shown.
    EXPECT_EQ(h.daemon->probes(), 1u);
}

TEST(DoctorRun, AnAnsweringEngineGetsDescribedAndItsProbeFailureShows) {
    DoctorRunHarness h;
    // A category with its own folder is one more directory for the probe to ask about. Here it has
    // to arrive as the label "Films" with the path "/films".
    h.initial.preferences.values["custom_categories"] = json::parse(R"([{"id":"c1","name":"Films","saveDir":"/films"}])");
    log::ScopedCapture capture;
    // probe_answer is left empty on purpose, so the storage probe runs into its 30 s limit.
    auto report = h.run();
    EXPECT_TRUE(report.daemon_connected);
    const auto ids = doctor_run_ids(report);
    ASSERT_EQ(std::count(ids.begin(), ids.end(), "permission_probe"), 1);
    const auto at = std::find(ids.begin(), ids.end(), "permission_probe") - ids.begin();
    EXPECT_EQ(report.checks[at].detail, "permission probe failed: no response within 30s");
    const auto daemon = std::find(ids.begin(), ids.end(), "daemon") - ids.begin();
    // The values come from the describe handler: serviceVersion 9.9, 2 tasks, 1 queue and
    // configRevision 4.
    EXPECT_EQ(report.checks[daemon].detail, "ws://127.0.0.1:9/rpc → pong (v9.9; tasks=2, queues=1, configRevision=4)");
    const auto asked = h.daemon->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].label, "Films");
    EXPECT_EQ(asked[0].path, "/films");
    // Without a desktop session nothing of the desktop is reported; the listeners always are.
    for (const std::string absent : {"nmh_launch", "elevated_run", "autostart", "notifications"}) {
        EXPECT_EQ(std::count(ids.begin(), ids.end(), absent), 0) << absent;
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "app_listener"), 1);
    // Counts the findings at warn or above from the report itself, so the logged number is checked
    // against what the caller received. This relies on the levels being ordered by severity.
    std::size_t attention = 0;
    for (const auto& check : report.checks) attention += check.level >= protocol::DoctorLevel::warn ? 1 : 0;
    ASSERT_EQ(capture.count("doctor run completed"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message != "doctor run completed") continue;
        EXPECT_EQ(record.field("checks"), std::to_string(report.checks.size()));
        EXPECT_EQ(record.field("attention"), std::to_string(attention));
    }
}

// The agent's bridge socket answering every ping, on a thread of its own, until it goes.
class PingingSocket {
public:
    // The socket is bound and listening before the constructor returns, so a client can connect at
    // once, even if the thread has not reached accept yet.
    explicit PingingSocket(const fs::path& path) {
        // Close-on-exec keeps the socket out of the relay processes that the doctor starts during
        // the run.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies the path without its terminator; the zeroed struct supplies it. The path must
        // therefore be shorter than sun_path.
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        server_ = std::thread([this] {
            for (;;) {
                const int peer = ::accept(fd_, nullptr, nullptr);
                // accept fails once the destructor shuts the socket down, and that is how the
                // thread ends.
                if (peer < 0) return;
                std::uint32_t length = 0;
                // A message is a 4-byte length in native byte order followed by that many bytes.
                // MSG_WAITALL waits for the full count, so a peer that closes early gives a short
                // read and receives no reply.
                if (::recv(peer, &length, 4, MSG_WAITALL) == 4) {
                    std::string request(length, '\0');
                    ::recv(peer, request.data(), length, MSG_WAITALL);
                    const std::string pong = R"({"success":true,"message":"pong","msg_id":1})";
                    // The reply has the same framing: the pong text is 44 bytes long, so the frame
                    // is 48.
                    std::string frame(4, '\0');
                    const auto size = static_cast<std::uint32_t>(pong.size());
                    std::memcpy(frame.data(), &size, 4);
                    frame += pong;
                    ::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
                }
                ::close(peer);
            }
        });
    }
    // Shutting down first wakes a blocked accept, or the join would hang. The descriptor is closed
    // only after the join, because its number could otherwise be reused while the thread still
    // works with it.
    ~PingingSocket() {
        ::shutdown(fd_, SHUT_RDWR);
        server_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::thread server_;
};

// A desktop whose queries all answer.
class DoctorRunDesktop final : public DesktopIntegration {
public:
    // The default status is enough, since the relay test needs a desktop that is present and does
    // not throw, not particular values from it.
    platform::autostart::AutostartStatus autostart_status() override { return {}; }
    Result<void, platform::PlatformError> enable_autostart() override { return {}; }
    Result<void, std::string> post_notification(const std::string&, const std::string&) override { return {}; }
    Result<platform::NotificationSettingsValues, std::string> notification_settings() override {
        return platform::NotificationSettingsValues{};
    }
    Result<void, platform::PlatformError> open_settings(platform::SettingsPane) override { return {}; }
};

// The relay is started only when the launcher script can start one and the agent's own socket
// answers; otherwise there is no relay finding, and the registration findings tell the rest.
TEST(DoctorRun, TheRelayIsProbedOnlyThroughAUsableLauncherWithTheSocketAnswering) {
    // The probe writes to a relay that may already have ended; the agent's entry ignores SIGPIPE,
    // and so does this process for the probe's run, as the agent would.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    // The destructor puts the old handler back on each way out of the test, including the early
    // return of a failed ASSERT.
    struct RestoreSigpipe {
        void (*handler)(int);
        ~RestoreSigpipe() { std::signal(SIGPIPE, handler); }
    } restore{previous};
    struct Row {
        const char* name;
        bool launcher;
        bool socket;
        std::string relay_script;
        std::optional<protocol::DoctorLevel> level;  // none: no nmh_launch finding
        std::string detail_end;
    };
    // The script reads 32 bytes of request, then prints the length and the reply. Octal 054 is 44,
    // the length of the JSON text, written with the low byte first.
    const std::string answers =
        "#!/bin/sh\nhead -c 32 > /dev/null\nprintf '\\054\\000\\000\\000{\"success\":true,\"message\":\"pong\",\"msg_id\":1}'\n";
    // The first two rows each lack one of the two conditions, although their relay would answer.
    // The last two meet both and differ only in what the relay does.
    const Row rows[] = {
        {"no launcher script", false, true, answers, std::nullopt, ""},
        {"the agent's socket is silent", true, false, answers, std::nullopt, ""},
        {"both, the relay answers", true, true, answers, protocol::DoctorLevel::ok, " → pong"},
        {"both, the relay fails", true, true, "#!/bin/sh\nexit 3\n", protocol::DoctorLevel::error,
         " — exited without replying (exit status: 3)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DoctorRunHarness h;
        h.daemon->probe_answer = protocol::DiagnosticsProbeResult{};
        const fs::path home = h.dir.path() / "home";
        const fs::path bin = h.dir.path() / "bin";
        fs::create_directories(bin);
        const fs::path relay = bin / "quorvale_nmh";
        // The temporary stream is closed at the end of the statement, so the script is complete
        // before it is made executable and started.
        std::ofstream(relay) << row.relay_script;
        fs::permissions(relay, fs::perms::owner_all);
        h.registry.home = home;
        // Names the agent's executable as a neighbour of the relay in bin. No such file is
        // created; only the path is given.
        h.registry.executable = [bin] { return Result<fs::path, std::error_code>(bin / "quorvale-agent"); };
        const fs::path launcher = home / "Library/Application Support/quorvale/quorvale_nmh.sh";
        if (row.launcher) {
            fs::create_directories(launcher.parent_path());
            // exec replaces the shell with the relay, so an exit status of 3 is the relay's own,
            // and "$@" passes the arguments on unchanged.
            std::ofstream(launcher) << "#!/bin/sh\nexec '" << relay.string() << "' \"$@\"\n";
            fs::permissions(launcher, fs::perms::owner_all);
        }
        // Set in each row. In the silent row the path is known but nothing listens on it.
        h.ipc_socket = h.dir.path() / "ipc.sock";
        // Declared after the harness and so destroyed before it, on continue as well: the thread
        // is joined while the folder with the socket still exists.
        std::optional<PingingSocket> socket;
        if (row.socket) socket.emplace(*h.ipc_socket);
        const auto report = h.run(std::make_shared<DoctorRunDesktop>());
        const auto ids = doctor_run_ids(report);
        const auto found = std::find(ids.begin(), ids.end(), "nmh_launch");
        if (!row.level) {
            EXPECT_EQ(found, ids.end());
            continue;
        }
        // Has to hold before the position is used as an index into the checks.
        ASSERT_NE(found, ids.end());
        const auto& check = report.checks[found - ids.begin()];
        EXPECT_EQ(check.level, *row.level);
        // The finding names the launcher script and not the relay behind it, followed by the
        // outcome.
        EXPECT_EQ(check.detail, launcher.string() + row.detail_end);
        // A repair is offered only with the error; a relay that answers leaves nothing to repair.
        EXPECT_EQ(check.repair.has_value(), *row.level == protocol::DoctorLevel::error);
    }
}

TEST(DoctorRun, ABrokenDesktopStepIsLoggedAndLeavesTheRestOfTheReport) {
    DoctorRunHarness h;
    // With an answer ready the storage probe does not time out, so the desktop is the only part
    // that fails here.
    h.daemon->probe_answer = protocol::DiagnosticsProbeResult{};
    log::ScopedCapture capture;
    const auto report = h.run(std::make_shared<DoctorRunBrokenDesktop>());
    const auto ids = doctor_run_ids(report);
    // One query throws, yet all three findings are missing: the exception ends the desktop step as
    // a whole.
    for (const std::string absent : {"elevated_run", "autostart", "notifications"}) {
        EXPECT_EQ(std::count(ids.begin(), ids.end(), absent), 0) << absent;
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "nmh_launch"), 0) << "no launcher script is registered";
    // The log folder is still the last finding, so the run went on to its end after the exception.
    EXPECT_EQ(ids.back(), "log_dir");
    EXPECT_EQ(capture.count("desktop doctor probes failed"), 1u);
}

}  // namespace
}  // namespace quorvale::agent::diagnostics
