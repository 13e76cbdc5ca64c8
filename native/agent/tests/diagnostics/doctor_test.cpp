// The doctor's run over fakes of the engine and the desktop: what an engine that does not answer
// leaves in the report, the permission-probe finding, the desktop step that breaks, and the log.
#include "diagnostics/doctor.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../support/fake_engine.hpp"
#include "../test_runtime.hpp"
#include "async/notify.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"

// g++ 12 flags Asio's coroutine frames once they grow large: the frame's own operator new takes
// the memory from aligned_alloc and its operator delete gives it back to free, which is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvale::agent::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::testing::FakeEngine;

// The engine as the doctor finds it: a ping, a description and a storage probe that answers
// `probe_answer` or, without one, never (until the probe's 30 s are up on the harness clock).
struct DoctorRunDaemon {
    DoctorRunDaemon() {
        engine->on("system.ping", [](const auto&) -> FakeEngine::Reply { return json::value("pong"); });
        engine->on("daemon.diagnostics.describe", [](const auto&) -> FakeEngine::Reply {
            return json::parse(R"({"service":{"serviceVersion":"9.9"},"tasks":2,"queues":1,"configRevision":4})");
        });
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
        auto calls = engine->calls_of("daemon.diagnostics.probe");
        if (calls.size() != 1 || !calls[0].params) return {};
        auto dirs = protocol::ExtraDirDto::vec_from_value(calls[0].params->as_object().at("extraDirs"));
        return dirs.ok() ? std::move(dirs).value() : std::vector<protocol::ExtraDirDto>{};
    }

    std::optional<protocol::DiagnosticsProbeResult> probe_answer;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    async::Notify never;
};

// A desktop whose every query breaks, as a failing system framework would.
class DoctorRunBrokenDesktop final : public DesktopIntegration {
public:
    platform::autostart::AutostartStatus autostart_status() override { throw std::runtime_error("launchd went away"); }
    Result<void, platform::PlatformError> enable_autostart() override { return {}; }
    Result<platform::NotificationSettingsValues, std::string> notification_settings() override {
        return platform::NotificationSettingsValues{};
    }
    Result<void, std::string> post_notification(const std::string&, const std::string&) override { return {}; }
    Result<void, platform::PlatformError> open_settings(platform::SettingsPane) override { return {}; }
};

struct DoctorRunHarness {
    test_files::TempDir dir;
    std::shared_ptr<DoctorRunDaemon> daemon = std::make_shared<DoctorRunDaemon>();
    async::ManualClock clock;
    protocol::AgentSnapshot initial;
    std::unique_ptr<async::Runtime> runtime = testing::make_runtime();

    ports::DoctorReport run(std::shared_ptr<DesktopIntegration> desktop = nullptr) {
        fs::create_directories(dir.path() / "agent" / "logs");
        event_hub::EventHub hub{event_hub::AgentStateTables(initial)};
        auto context = std::make_shared<const DoctorContext>(DoctorContext{
            .daemon = daemon->engine,
            .hub = hub,
            .settings = nullptr,
            .live = nullptr,
            .agent_data_dir = dir.path() / "agent",
            .quick_exits = [] { return 0u; },
            .desktop = std::move(desktop),
            .new_file_owner = [] { return Result<uid_t, std::error_code>(uid_t{501}); },
            .clock = &clock,
        });
        // A storage probe left without an answer runs out of its 30 s at once.
        std::atomic<bool> running{true};
        std::thread mover([&] {
            while (running.load()) {
                if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(30));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto report = testing::run(*runtime, run_doctor(std::move(context)), std::chrono::seconds(20));
        running = false;
        mover.join();
        EXPECT_TRUE(report.ok());
        return report.ok() ? std::move(report).value() : ports::DoctorReport{};
    }
};

std::vector<std::string> doctor_run_ids(const ports::DoctorReport& report) {
    std::vector<std::string> ids;
    for (const auto& check : report.checks) ids.push_back(check.id);
    return ids;
}

TEST(DoctorRun, AnEngineThatDoesNotAnswerLeavesOnlyItsOwnFinding) {
    DoctorRunHarness h;
    h.daemon->stop_answering();
    h.daemon->probe_answer = protocol::DiagnosticsProbeResult{};
    const auto report = h.run();
    EXPECT_FALSE(report.daemon_connected);
    const auto ids = doctor_run_ids(report);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "permission_probe"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "disk_sleep"), 0) << "the hub holds no engine state";
    const auto daemon = std::find(ids.begin(), ids.end(), "daemon") - ids.begin();
    EXPECT_EQ(report.checks[daemon].detail, "ws://127.0.0.1:9/rpc — daemon unavailable");
    EXPECT_EQ(report.checks[daemon].hint, "restart_app");
    EXPECT_EQ(ids.back(), "log_dir");
    EXPECT_EQ(report.app_version, "0.6.3");
    EXPECT_TRUE(report.platform.starts_with("macos "));
}

// An engine too busy to answer the ping in time still answers the storage probe, which does not
// wait for the ping: its disk findings are in the report.
TEST(DoctorRun, AnEngineThatMissesThePingStillGivesItsStorageFindings) {
    DoctorRunHarness h;
    h.daemon->engine->on_async("system.ping", [&](const auto&) -> net::awaitable<FakeEngine::Reply> {
        co_await h.daemon->never.notified();
        co_return json::value("late");
    });
    protocol::DiagnosticsProbeResult answer;
    answer.storage.push_back(protocol::StorageProbeDto{.role = protocol::DirectoryRole::data_dir, .path = "/data", .exists = true});
    h.daemon->probe_answer = answer;
    const auto report = h.run();
    EXPECT_FALSE(report.daemon_connected);
    const auto ids = doctor_run_ids(report);
    const auto daemon = std::find(ids.begin(), ids.end(), "daemon") - ids.begin();
    EXPECT_EQ(report.checks[daemon].detail, "ws://127.0.0.1:9/rpc — ping timed out");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "data_dir"), 1) << "the storage probe's answer is shown";
    EXPECT_EQ(h.daemon->probes(), 1u);
}

TEST(DoctorRun, AnAnsweringEngineGetsDescribedAndItsProbeFailureShows) {
    DoctorRunHarness h;
    h.initial.preferences.values["custom_categories"] = json::parse(R"([{"id":"c1","name":"Films","saveDir":"/films"}])");
    log::ScopedCapture capture;
    auto report = h.run();
    EXPECT_TRUE(report.daemon_connected);
    const auto ids = doctor_run_ids(report);
    ASSERT_EQ(std::count(ids.begin(), ids.end(), "permission_probe"), 1);
    const auto at = std::find(ids.begin(), ids.end(), "permission_probe") - ids.begin();
    EXPECT_EQ(report.checks[at].detail, "permission probe failed: no response within 30s");
    const auto daemon = std::find(ids.begin(), ids.end(), "daemon") - ids.begin();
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
    std::size_t attention = 0;
    for (const auto& check : report.checks) attention += check.level >= protocol::DoctorLevel::warn ? 1 : 0;
    ASSERT_EQ(capture.count("doctor run completed"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message != "doctor run completed") continue;
        EXPECT_EQ(record.field("checks"), std::to_string(report.checks.size()));
        EXPECT_EQ(record.field("attention"), std::to_string(attention));
    }
}

TEST(DoctorRun, ABrokenDesktopStepIsLoggedAndLeavesTheRestOfTheReport) {
    DoctorRunHarness h;
    h.daemon->probe_answer = protocol::DiagnosticsProbeResult{};
    log::ScopedCapture capture;
    const auto report = h.run(std::make_shared<DoctorRunBrokenDesktop>());
    const auto ids = doctor_run_ids(report);
    for (const std::string absent : {"elevated_run", "autostart", "notifications"}) {
        EXPECT_EQ(std::count(ids.begin(), ids.end(), absent), 0) << absent;
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "nmh_launch"), 1) << "the relay probe still runs with a desktop";
    EXPECT_EQ(ids.back(), "log_dir");
    EXPECT_EQ(capture.count("desktop doctor probes failed"), 1u);
}

}  // namespace
}  // namespace quorvale::agent::diagnostics
