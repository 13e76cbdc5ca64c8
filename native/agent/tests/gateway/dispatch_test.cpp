// dispatch_test.cpp: the dispatcher as a table: method, params, principal and mode against the
// exact result or error data, and the in-process client.
// Every service is a fake or a stand-in; refusals must look exactly like unknown methods.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/environment.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/desktop_platform.hpp"
#include "ports/diagnostics_service.hpp"
#include "ports/power.hpp"
#include "ports/sound_preview.hpp"
#include "ports/update_service.hpp"
#include "gateway_test_support.hpp"
#include "platform/recording_process_runner.hpp"
#include "protocol/task.hpp"

namespace quorvale::agent::gateway::testing {
namespace {

using protocol::ErrorReason;

// Records the sounds it is asked for and plays nothing. It refuses one form of value, so that the
// mapping of a sound error can be tested as well as success.
class FakeSound final : public ports::SoundPreview {
public:
    Result<void, ports::SoundError> preview(std::string value) override {
        // Recorded before the check, so a refused value also counts as having reached the service.
        // An empty list then means that the call was stopped in the dispatcher.
        played.push_back(value);
        // A file value must have a slash right after the colon: "file:a.aiff" is refused, while
        // "file:/a.aiff" and "system:glass" pass.
        if (value.starts_with("file:") && !value.starts_with("file:/")) {
            return Err(ports::SoundError(ports::SoundErrc::invalid_value));
        }
        return {};
    }
    std::vector<std::string> played;
};

// Gives fixed values that the method table repeats as exact JSON, so a change here needs the
// matching row changed too.
class FakeDiagnostics final : public ports::DiagnosticsService {
public:
    // The daemon connection and the checks are left unset, and the doctor row expects them as
    // false and an empty list.
    net::awaitable<Result<ports::DoctorReport, ports::DiagnosticError>> run_doctor() override {
        ports::DoctorReport report;
        report.generated_at_unix_ms = 5;
        report.app_version = "0.6.3";
        report.platform = "macos";
        report.agent_data_dir = "/data";
        co_return report;
    }
    net::awaitable<Result<json::value, ports::DiagnosticError>> repair(protocol::DiagnosticRepairParams params) override {
        // This one action fails as if the user had dismissed the authorization prompt, which the
        // table expects as cancelled with the reason elevation_cancelled. Other actions are
        // echoed, so a row can see that the name arrived unchanged, letter case included.
        if (params.action == "fix_dir_access") {
            ports::DiagnosticError error;
            error.kind = ports::DiagnosticError::Kind::permission_repair;
            error.permission = ports::DiagnosticError::Permission::authorization_cancelled;
            co_return Err(error);
        }
        co_return json::value(json::object{{"repaired", params.action}});
    }
    std::string agent_log_dir() const override { return "/data/logs"; }
    // An empty path is a valid answer here, and the log paths row expects it as "" and not as null
    // or a missing member.
    net::awaitable<std::string> daemon_log_dir() override { co_return std::string(); }
    net::awaitable<Result<ports::LogExportResult, ports::DiagnosticError>> export_logs(
        protocol::LogExportParams params) override {
        // Returns the target path it was given, with a made-up size, and writes no file.
        co_return ports::LogExportResult{params.target_path, 42};
    }
};

class FakePower final : public ports::PowerControl {
public:
    bool active_downloads = false;
    int disarms = 0;
    // Ignores the delay and reports whether downloads are active. With the default of false, the
    // row that arms with 60 seconds expects "armed":false, and that is still a success.
    net::awaitable<bool> arm(std::uint64_t) override { co_return active_downloads; }
    net::awaitable<void> disarm() override {
        ++disarms;
        co_return;
    }
};

// Counts quit requests in place of ending the process, which would take the test run down with it.
class FakeLifecycle final : public ports::Lifecycle {
public:
    int requests = 0;
    void request_full_quit() override { ++requests; }
};

// Keeps the params of every update check it is asked for.
class FakeUpdateChecks final : public ports::UpdateService {
public:
    std::vector<protocol::UpdateCheckParams> checks;
    net::awaitable<Result<json::value, RpcErrorData>> check(protocol::UpdateCheckParams params) override {
        checks.push_back(std::move(params));
        co_return json::value(json::object{{"phase", "checking"}});
    }
    net::awaitable<Result<protocol::UpdateStatusDto, RpcErrorData>> download() override {
        co_return protocol::UpdateStatusDto{};
    }
    net::awaitable<Result<protocol::UpdateStatusDto, RpcErrorData>> install() override {
        co_return protocol::UpdateStatusDto{};
    }
    net::awaitable<protocol::UpdateStatusDto> cancel() override { co_return protocol::UpdateStatusDto{}; }
};

// The caller's identity as a table can write it. nobody stands for a call without a principal,
// which the table uses for the agent itself.
enum class Who { nobody, agent_token, access_key, linked_device };
// server_with_export is a server too; it differs from server only in the log export flag.
enum class Mode { desktop, server, server_with_export };

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Who grows.
std::optional<ClientPrincipal> principal_of(Who who) {
    switch (who) {
        case Who::nobody: return std::nullopt;
        case Who::agent_token: return ClientPrincipal{ClientPrincipal::AgentToken{}};
        case Who::access_key: return ClientPrincipal{ClientPrincipal::AccessKey{"key-1"}};
        case Who::linked_device: return ClientPrincipal{ClientPrincipal::LinkedDevice{"cred", "device-1"}};
    }
    // Reached only by a value outside the enumerators; without it the function could run off its
    // end.
    return std::nullopt;
}

// Wires the real desktop platform actions to a recording process runner, an in-memory handler
// table and a temporary directory, and uses fakes for the other services. Tests can thus check
// what would have been started or changed without touching the machine.
class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() {
        // The path of this file is handed to opener_ as its program. The content does not matter,
        // because the recording runner takes the commands.
        test_files::write_file(dir_.path() / "tool", "");
        test_files::write_file(dir_.path() / "done.bin", "x");
        protocol::TaskDto task;
        // The directory and file name together give the path of done.bin written above, which the
        // open-task test expects as the command's argument.
        task.task_id = "t1";
        task.url = "https://example.com/done.bin";
        task.file_name = "done.bin";
        task.save_dir = dir_.path().string();
        // The task is captured by copy because the local goes away when the constructor ends,
        // while the handler is called later. Only "t1" is found; another id such as "t9" gets
        // not_found, as a daemon without that task would answer. Params that lack taskId would
        // make at() throw.
        daemon_->on("daemon.task.get", [task](const std::optional<json::value>& params) -> Result<json::value, RpcErrorData> {
            if (params && params->as_object().at("taskId") == "t1") return task.to_value();
            return Err(error_data(RpcErrorCode::not_found));
        });
        daemon_->on("daemon.task.pauseAll", [](const auto&) -> Result<json::value, RpcErrorData> {
            return json::value(json::object{{"paused", 3}});
        });
        // Registers the bare prefix as a method name. The table expects "daemon." to be forwarded
        // like any daemon method, whereas "agent.platform." alone is unknown to the gateway
        // itself.
        daemon_->on("daemon.", [](const auto&) -> Result<json::value, RpcErrorData> {
            return json::value("bare prefix");
        });
    }

    // Builds a new set of services per call, but the daemon, link, settings store, platform,
    // sound, power and lifecycle are the fixture's own objects. Their records therefore add up
    // over several sets within one test. The captures, their outcomes and the diagnostics are new
    // each time. No cloud, remote, sync or update service is set, which the rows about a missing
    // service rely on.
    GatewayServices services(Mode mode, bool with_link = true) {
        GatewayServices out;
        out.daemon = daemon_;
        out.hub.emplace(event_hub::AgentStateTables{});
        out.settings_store = store_;
        if (with_link) out.link = link_;
        out.captures = std::make_shared<agent::capture::PendingCaptures>();
        out.capture_outcomes = std::make_shared<agent::capture::CaptureOutcomes>();
        out.platform = platform_;
        out.sound = sound_;
        out.diagnostics = std::make_shared<FakeDiagnostics>();
        out.power = power_;
        out.lifecycle = lifecycle_;
        // Derived by exclusion, so a new Mode counts as a server unless this line changes.
        out.server_mode = mode != Mode::desktop;
        out.server_log_export = mode == Mode::server_with_export;
        return out;
    }

    // Dispatches one request and waits for it to finish, so a temporary services object passed by
    // a test lives long enough. The principal and the platform permission are separate arguments
    // because the table must combine them freely, such as a linked device that has the permission.
    RpcOutcome call(const GatewayServices& services, std::string method, std::optional<std::string> params, Who who,
                    bool allow_platform) {
        std::optional<json::value> value;
        if (params) value = json::parse(*params);
        auto context = context_for(principal_of(who), allow_platform);
        return run(*runtime_, dispatch(request(std::move(method), std::move(value)), services, context));
    }

    // Declared first because the opener, the environment and the autostart members below use its
    // path. Members are built in order of declaration and destroyed in reverse, so the directory
    // also outlives them.
    test_files::TempDir dir_;
    platform::RecordingProcessRunner runner_;
    platform::Opener opener_{runner_, dir_.path() / "tool"};
    MapEnvironment env_{{{"HOME", dir_.path().string()}}};
    // Takes pointers to env_ and runner_ and a lambda that captures the fixture, so those must
    // stay declared above it. The desktop program is reported as absent, which is why autostart
    // shows as unsupported in the status and cannot be switched on.
    platform::autostart::Autostart autostart_{platform::autostart::Seams{
        .env = &env_,
        .runner = &runner_,
        .own_executable = [this] { return std::optional(dir_.path() / "quorvale-agent"); },
        .desktop_executable = [] { return std::optional<std::filesystem::path>(); }}};
    // Holds the scheme and file handlers in memory. It starts with none, so the expected status
    // shows the associations as false, and a change lasts for the rest of the same test.
    platform::MemoryHandlerRegistry handler_table_;
    platform::HandlerRegistrations handlers_{handler_table_, [] { return std::optional<std::string>("com.quorvale.app"); }};
    // Each request's own extension and clamped size come back as the icon's bytes.
    platform::FileIconService icons_{[](const platform::IconRequest& request) -> Result<std::vector<std::uint8_t>, std::string> {
        // One chosen extension fails, to give the table a row for an icon that cannot be made. The
        // text of this failure is not part of the expected error, which is plain internal.
        if (request.extension == "broken") return Err(std::string("PNG representation failed"));
        // For " .PDF" at size 32 the request holds "pdf", so the bytes are 70 64 66 20 in hex and
        // the base64 text is "cGRmIA==", as the table expects. The value thus proves both that the
        // extension was normalized and that the size came through.
        std::vector<std::uint8_t> bytes(request.extension.begin(), request.extension.end());
        bytes.push_back(static_cast<std::uint8_t>(request.size));
        return bytes;
    }};
    platform::IntegrationStandin integration_{icons_};
    // Built from the four objects above, so it must stay declared after them.
    std::shared_ptr<ports::PlatformActions> platform_ =
        std::make_shared<DesktopPlatformActions>(opener_, autostart_, handlers_, integration_);
    std::shared_ptr<FakeEngine> daemon_ = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
    std::shared_ptr<FakeSound> sound_ = std::make_shared<FakeSound>();
    std::shared_ptr<FakePower> power_ = std::make_shared<FakePower>();
    std::shared_ptr<FakeLifecycle> lifecycle_ = std::make_shared<FakeLifecycle>();
    // The token given here is the one that the reveal row expects back.
    std::shared_ptr<FakeSettingsStore> store_ =
        std::make_shared<FakeSettingsStore>(ports::GatewaySettings{{}, "user-token-1"});
    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
};

// One call and its exact answer. Either result or error is set: the loop takes a present result as
// expected success and otherwise reads error without checking it, so a row with neither would be
// undefined behaviour.
struct Row {
    const char* name;
    const char* method;
    std::optional<std::string> params;
    Who who;
    bool allow_platform;
    Mode mode;
    // Compared as text, so the order of the members counts as well as their values.
    std::optional<std::string> result;  // the exact JSON text of the result
    std::optional<RpcErrorData> error;
};

// The answer for an unknown method and also for a refused one, so a caller cannot tell a method it
// may not use from one that does not exist.
const RpcErrorData kUnsupported = error_data(RpcErrorCode::unsupported);
const RpcErrorData kInvalid = error_data(RpcErrorCode::invalid_argument);
// Expected where a call was permitted but its file is missing. Since a refusal gives kUnsupported,
// this error in a row proves that the permission check was passed.
const RpcErrorData kInvalidPath = error_data(RpcErrorCode::invalid_argument, false, "path");
// The state of an untouched fixture: no handler registered and no desktop program found. Shared by
// the table and the local-call test.
constexpr const char* kIntegrationStatus =
    R"({"autostartSupported":false,"autostartEnabled":false,"fileAssociationSupported":true,"torrentAssociated":false,)"
    R"("urlProtocolSupported":true,"urlProtocols":{"magnet":false,"ed2k":false,"quorvale":false},"desktopExecutable":null})";

// Each row changes as little as it can from a neighbour, so that a failure points to one cause:
// the method name, the params, the caller, the platform permission or the mode. The exact letter
// case matters too: on a server the repair "open_log_dir" is refused, while "Open_log_dir" is no
// desktop action and goes through to the service.
TEST_F(DispatchTest, MethodTable) {
    const Row rows[] = {
        {"ping", "system.ping", std::nullopt, Who::agent_token, true, Mode::desktop, R"({"ok":true})", {}},
        {"ping ignores params", "system.ping", R"([1,2])", Who::agent_token, false, Mode::desktop, R"({"ok":true})", {}},
        {"unknown", "agent.nothing", std::nullopt, Who::agent_token, true, Mode::desktop, {}, kUnsupported},
        {"case differs", "System.ping", std::nullopt, Who::agent_token, true, Mode::desktop, {}, kUnsupported},
        {"prefix alone", "agent.platform.", std::nullopt, Who::agent_token, true, Mode::desktop, {}, kUnsupported},
        {"openPath without permission", "agent.platform.openPath", R"({"path":"/tmp","reveal":false})",
         Who::agent_token, false, Mode::desktop, {}, kUnsupported},
        {"fileIcon without permission", "agent.platform.fileIcon", R"({"extension":"pdf","size":32})",
         Who::agent_token, false, Mode::desktop, {}, kUnsupported},
        {"integration without permission", "agent.platform.integrationGet", std::nullopt, Who::agent_token, false,
         Mode::desktop, {}, kUnsupported},
        {"sound without permission", "agent.sound.preview", R"({"value":"system:glass"})", Who::agent_token, false,
         Mode::desktop, {}, kUnsupported},
        {"integration", "agent.platform.integrationGet", std::nullopt, Who::agent_token, true, Mode::desktop,
         kIntegrationStatus, {}},
        {"file icon", "agent.platform.fileIcon", R"({"path":null,"extension":" .PDF","size":32})", Who::agent_token,
         true, Mode::desktop, R"({"png":"cGRmIA=="})", {}},
        {"file icon failing", "agent.platform.fileIcon", R"({"extension":"broken","size":32})", Who::agent_token, true,
         Mode::desktop, {}, error_data(RpcErrorCode::internal)},
        {"file icon without size", "agent.platform.fileIcon", R"({"extension":"pdf"})", Who::agent_token, true,
         Mode::desktop, {}, kInvalid},
        {"unknown scheme", "agent.platform.setUrlProtocol", R"({"scheme":"gopher","enabled":true})",
         Who::agent_token, true, Mode::desktop, {}, error_data(RpcErrorCode::invalid_argument, false, "scheme")},
        {"empty task id", "agent.platform.openTask", R"({"taskId":""})", Who::agent_token, true, Mode::desktop, {},
         error_data(RpcErrorCode::invalid_argument, false, "taskId")},
        {"task absent in daemon", "agent.platform.revealTask", R"({"taskId":"t9"})", Who::agent_token, true,
         Mode::desktop, {}, error_data(RpcErrorCode::not_found)},
        {"open task", "agent.platform.openTask", R"({"taskId":"t1"})", Who::agent_token, true, Mode::desktop,
         R"({"ok":true})", {}},
        {"server: open task", "agent.platform.openTask", R"({"taskId":"t1"})", Who::access_key, true, Mode::server,
         R"({"ok":true})", {}},
        {"server: openPath", "agent.platform.openPath", R"({"path":"/tmp","reveal":true})", Who::access_key, true,
         Mode::server, {}, kUnsupported},
        {"server: integration", "agent.platform.integrationGet", std::nullopt, Who::access_key, true, Mode::server, {},
         kUnsupported},
        {"server: sound", "agent.sound.preview", R"({"value":"system:glass"})", Who::access_key, true, Mode::server,
         {}, kUnsupported},
        {"sound played", "agent.sound.preview", R"({"value":"system:glass"})", Who::agent_token, true, Mode::desktop,
         R"({"ok":true})", {}},
        {"sound relative file", "agent.sound.preview", R"({"value":"file:a.aiff"})", Who::agent_token, true,
         Mode::desktop, {}, error_data(RpcErrorCode::invalid_argument, false, "value")},
        {"server: desktop repair", "agent.diagnostics.repair", R"({"action":"open_log_dir"})", Who::access_key, true,
         Mode::server, {}, kUnsupported},
        {"server: other repair", "agent.diagnostics.repair", R"({"action":"refreshTrackers"})", Who::access_key,
         false, Mode::server, R"({"repaired":"refreshTrackers"})", {}},
        {"server: repair in other case", "agent.diagnostics.repair", R"({"action":"Open_log_dir"})",
         Who::access_key, false, Mode::server, R"({"repaired":"Open_log_dir"})", {}},
        {"server: repair without params", "agent.diagnostics.repair", std::nullopt, Who::access_key, false,
         Mode::server, {}, kInvalid},
        {"desktop repair cancelled", "agent.diagnostics.repair", R"({"action":"fix_dir_access"})", Who::agent_token,
         false, Mode::desktop, {}, error_data(RpcErrorCode::cancelled, false, {}, ErrorReason::elevation_cancelled)},
        {"server: export refused", "agent.diagnostics.exportLogs", R"({"targetPath":"/tmp/b.zip"})",
         Who::access_key, false, Mode::server, {}, kUnsupported},
        {"server: export allowed", "agent.diagnostics.exportLogs", R"({"targetPath":"/tmp/b.zip"})",
         Who::access_key, false, Mode::server_with_export, R"({"path":"/tmp/b.zip","bytes":42})", {}},
        {"log paths", "agent.diagnostics.logPaths", std::nullopt, Who::agent_token, false, Mode::desktop,
         R"({"agentLogDir":"/data/logs","daemonLogDir":""})", {}},
        {"doctor", "agent.diagnostics.run", std::nullopt, Who::agent_token, false, Mode::desktop,
         R"({"generatedAtUnixMs":5,"appVersion":"0.6.3","platform":"macos","agentDataDir":"/data",)"
         R"("daemonConnected":false,"checks":[]})",
         {}},
        {"daemon forwarded", "daemon.task.pauseAll", std::nullopt, Who::agent_token, false, Mode::desktop,
         R"({"paused":3})", {}},
        {"daemon prefix alone", "daemon.", std::nullopt, Who::agent_token, false, Mode::desktop, R"("bare prefix")",
         {}},
        {"link method", "agent.link.pairBegin", R"({"code":"123456"})", Who::agent_token, false, Mode::desktop,
         R"({"link":"agent.link.pairBegin"})", {}},
        {"shutdown", "system.shutdown", std::nullopt, Who::agent_token, false, Mode::desktop, R"({"ok":true})", {}},
        {"power arm idle", "agent.power.arm", R"({"delaySecs":60})", Who::agent_token, false, Mode::desktop,
         R"({"armed":false})", {}},
        {"power arm bad", "agent.power.arm", R"({"delaySecs":-1})", Who::agent_token, false, Mode::desktop, {},
         kInvalid},
        {"power disarm", "agent.power.disarm", std::nullopt, Who::agent_token, false, Mode::desktop, R"({"ok":true})",
         {}},
        {"reveal token", "agent.gateway.revealToken", std::nullopt, Who::agent_token, false, Mode::desktop,
         R"({"userToken":"user-token-1"})", {}},
        {"capture list empty", "agent.capture.list", std::nullopt, Who::agent_token, false, Mode::desktop, "[]", {}},
        {"session signed out", "agent.session.get", std::nullopt, Who::agent_token, false, Mode::desktop, "null",
         {}},
        {"no cloud service", "agent.sync.get", std::nullopt, Who::agent_token, false, Mode::desktop, {},
         error_data(RpcErrorCode::unavailable, true)},
        {"origin id as text", "agent.profile.checkOriginId", R"({"value":"42"})", Who::agent_token, false,
         Mode::desktop, {}, error_data(RpcErrorCode::invalid_argument, false, "value")},
        {"origin id 2^63", "agent.profile.checkOriginId", R"({"value":9223372036854775808})", Who::agent_token,
         false, Mode::desktop, {}, error_data(RpcErrorCode::invalid_argument, false, "value")},
        // A linked device is a remote peer: no local paths, no token.
        {"linked: ping", "system.ping", std::nullopt, Who::linked_device, false, Mode::desktop, R"({"ok":true})", {}},
        {"linked: reveal token", "agent.gateway.revealToken", std::nullopt, Who::linked_device, false, Mode::desktop,
         {}, kUnsupported},
        {"linked: gateway patch of the user token", "agent.gateway.patch", R"({"userToken":"chosen-by-device-1"})",
         Who::linked_device, false, Mode::desktop, {}, kUnsupported},
        {"linked: gateway patch of the port", "agent.gateway.patch", R"({"port":18123})", Who::linked_device, false,
         Mode::desktop, {}, kUnsupported},
        {"linked: torrent file", "agent.capture.submitTorrentFile", R"({"path":"/etc/passwd"})", Who::linked_device,
         false, Mode::desktop, {}, kUnsupported},
        {"linked: plugin file", "agent.plugin.installFile", R"({"path":"/etc/passwd"})", Who::linked_device, false,
         Mode::desktop, {}, kUnsupported},
        {"linked: export logs", "agent.diagnostics.exportLogs", R"({"targetPath":"/tmp/x.zip"})", Who::linked_device,
         false, Mode::desktop, {}, kUnsupported},
        {"linked: site password", "daemon.siteAuth.get", R"({"site":"example.com"})", Who::linked_device, false,
         Mode::desktop, {}, kUnsupported},
        {"linked: engine export", "daemon.diagnostics.prepareLogExport", std::nullopt, Who::linked_device, false,
         Mode::desktop, {}, kUnsupported},
        {"linked: open path even if allowed", "agent.platform.openPath", R"({"path":"/etc","reveal":false})",
         Who::linked_device, true, Mode::desktop, {}, kUnsupported},
        {"linked: capture list", "agent.capture.list", std::nullopt, Who::linked_device, false, Mode::desktop, "[]",
         {}},
        // A server reads its files only for the desktop of its own machine: the agent's own calls and
        // the agent token from this host. Permitted, the missing file is then the answer.
        {"server: torrent file for a web client", "agent.capture.submitTorrentFile",
         R"({"path":"/nonexistent/a.torrent"})", Who::access_key, true, Mode::server, {}, kUnsupported},
        {"server: plugin file for a web client", "agent.plugin.installFile", R"({"path":"/nonexistent/p.zip"})",
         Who::access_key, true, Mode::server, {}, kUnsupported},
        {"server: torrent file for a linked device", "agent.capture.submitTorrentFile",
         R"({"path":"/nonexistent/a.torrent"})", Who::linked_device, false, Mode::server, {}, kUnsupported},
        {"server: torrent file for the agent token from afar", "agent.capture.submitTorrentFile",
         R"({"path":"/nonexistent/a.torrent"})", Who::agent_token, false, Mode::server, {}, kUnsupported},
        {"server: plugin file for the agent token from afar", "agent.plugin.installFile",
         R"({"path":"/nonexistent/p.zip"})", Who::agent_token, false, Mode::server, {}, kUnsupported},
        {"server: torrent file for the local desktop", "agent.capture.submitTorrentFile",
         R"({"path":"/nonexistent/a.torrent"})", Who::agent_token, true, Mode::server, {}, kInvalidPath},
        {"server: plugin file for the local desktop", "agent.plugin.installFile", R"({"path":"/nonexistent/p.zip"})",
         Who::agent_token, true, Mode::server, {}, kInvalidPath},
        {"server: plugin file for the agent itself", "agent.plugin.installFile", R"({"path":"/nonexistent/p.zip"})",
         Who::nobody, false, Mode::server, {}, kInvalidPath},
        {"desktop: torrent file without the platform", "agent.capture.submitTorrentFile",
         R"({"path":"/nonexistent/a.torrent"})", Who::agent_token, false, Mode::desktop, {}, kInvalidPath},
    };
    // The rows run in one fixture and share its fakes, so a row must not depend on records or
    // changes left by an earlier one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto services_for_row = services(row.mode);
        auto outcome = call(services_for_row, row.method, row.params, row.who, row.allow_platform);
        // ASSERT leaves the whole test, not just the row, so rows after a wrong kind of outcome do
        // not run. A mere difference in the text is an EXPECT and lets the loop go on.
        if (row.result) {
            ASSERT_TRUE(outcome.ok()) << text_of(outcome);
            EXPECT_EQ(json::serialize(outcome.value()), *row.result);
        } else {
            ASSERT_FALSE(outcome.ok()) << text_of(outcome);
            EXPECT_EQ(outcome.error(), *row.error) << outcome.error().debug_text();
        }
    }
}

TEST_F(DispatchTest, OpenTaskStartsTheOpenerOnTheTaskFile) {
    auto outcome = call(services(Mode::desktop), "agent.platform.openTask", R"({"taskId":"t1"})", Who::agent_token, true);
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    const auto commands = runner_.commands();
    // Exactly one start; the ASSERT also guards the index below.
    ASSERT_EQ(commands.size(), 1u);
    // The path is the only argument and was put together from the task's directory and file name,
    // since the request named nothing but the id.
    EXPECT_EQ(commands[0].args, std::vector<std::string>{(dir_.path() / "done.bin").string()});
}

// Three refusals for three reasons: no platform permission, an empty task id, and a server that
// has no sound. The outcomes are covered by the table; what counts here is that nothing happened
// on the way to them.
TEST_F(DispatchTest, RefusedCallsReachNoService) {
    EXPECT_FALSE(call(services(Mode::desktop), "agent.platform.openTask", R"({"taskId":"t1"})", Who::agent_token, false).ok());
    EXPECT_FALSE(call(services(Mode::desktop), "agent.platform.openTask", R"({"taskId":""})", Who::agent_token, true).ok());
    EXPECT_FALSE(
        call(services(Mode::server), "agent.sound.preview", R"({"value":"system:glass"})", Who::access_key, true).ok());
    // Opening a task must ask the daemon for its file, so an empty call list shows that the
    // permission and the id are checked before that question.
    EXPECT_TRUE(daemon_->calls().empty());
    EXPECT_TRUE(runner_.commands().empty());
    // The fake records even the values it refuses, so an empty list means it was not called at
    // all.
    EXPECT_TRUE(sound_->played.empty());
}

// A member that a request's text names twice is read with its last value, as the parsed request
// holds it; a last value of the wrong type is refused for what it is.
TEST_F(DispatchTest, ParamsOfARequestTextTakeTheLastValueOfARepeatedMember) {
    const auto desktop = services(Mode::desktop);
    // Goes through RpcRequest::from_text instead of this fixture's call(), because the repeated
    // member has to be met by the parser that real request text passes through.
    const auto dispatch_text = [&](std::string_view text) {
        auto request = protocol::RpcRequest::from_text(text);
        EXPECT_TRUE(request.ok()) << request.error().display();
        auto context = context_for(principal_of(Who::agent_token), true);
        return run(*runtime_, dispatch(std::move(request).value(), desktop, context));
    };
    // Opened before the first request, so the count after it covers that request and the later one
    // adds to the same capture.
    log::ScopedCapture capture;
    // The first delaySecs is text and would be refused by itself; the last one, 61, is a valid
    // number and decides.
    auto twice = dispatch_text(R"({"jsonrpc":"2.0","id":1,"method":"agent.power.arm","params":{"delaySecs":"soon","delaySecs":61}})");
    EXPECT_TRUE(twice.ok()) << text_of(twice);
    EXPECT_EQ(capture.count("rejected RPC params"), 0u);

    // The same two values in reverse order. Now the text comes last, and the valid 61 before it
    // does not rescue the request.
    auto last_wrong = dispatch_text(R"({"jsonrpc":"2.0","id":2,"method":"agent.power.arm","params":{"delaySecs":61,"delaySecs":"soon"}})");
    ASSERT_FALSE(last_wrong.ok());
    EXPECT_EQ(last_wrong.error(), kInvalid);
    // The client gets plain invalid_argument, while the detail goes to the log. The ASSERT makes
    // sure that there is a record to read on the next line.
    ASSERT_EQ(capture.count("rejected RPC params"), 1u);
    EXPECT_EQ(capture.records()[0].field("error"), R"(invalid type: string "soon", expected u64)");

    // Params may also come as an array, with 61 taken by position for delaySecs.
    auto positional = dispatch_text(R"({"jsonrpc":"2.0","id":3,"method":"agent.power.arm","params":[61]})");
    EXPECT_TRUE(positional.ok()) << text_of(positional);
}

// Absent and null params ask for no channel; a channel that is no text is refused before the
// service sees the call.
TEST_F(DispatchTest, UpdateCheckReadsItsParams) {
    // Not const, unlike in the other tests, because services() sets no update service and one is
    // added here.
    auto desktop = services(Mode::desktop);
    auto update = std::make_shared<FakeUpdateChecks>();
    desktop.update = update;
    const auto check = [&](std::optional<std::string> params) {
        return call(desktop, "agent.update.check", std::move(params), Who::agent_token, true);
    };
    // Absent params, a null in their place and a null channel must look the same to the service.
    // The fourth call shows that an unknown member such as "other" is ignored.
    EXPECT_TRUE(check(std::nullopt).ok());
    EXPECT_TRUE(check("null").ok());
    EXPECT_TRUE(check(R"({"channel":null})").ok());
    EXPECT_TRUE(check(R"({"channel":"frontier","other":1})").ok());
    // Four accepted calls make four records, and the ASSERT protects the indexes below.
    ASSERT_EQ(update->checks.size(), 4u);
    EXPECT_EQ(update->checks[0], protocol::UpdateCheckParams{});
    EXPECT_EQ(update->checks[1], protocol::UpdateCheckParams{});
    EXPECT_EQ(update->checks[2], protocol::UpdateCheckParams{});
    EXPECT_EQ(update->checks[3].channel, "frontier");

    // Opened after the accepted calls, so the single rejection counted below belongs to the
    // numeric channel.
    log::ScopedCapture capture;
    auto refused = check(R"({"channel":5})");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kInvalid);
    EXPECT_EQ(capture.count("rejected RPC params"), 1u);
    // Still the four from above: the refused call added none.
    EXPECT_EQ(update->checks.size(), 4u);
}

// The call comes from the agent token with platform permission, which succeeds when the service is
// present, so the missing service is the one reason left for the refusal.
TEST_F(DispatchTest, LinkMethodsWithoutTheServiceAreUnknown) {
    auto outcome = call(services(Mode::desktop, false), "agent.link.pairBegin", std::nullopt, Who::agent_token, true);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kUnsupported);
    // The fake exists in the fixture but was not handed to the services, and its record confirms
    // that nothing was sent to it.
    EXPECT_TRUE(link_->methods.empty());
}

// The link service learns who calls; a pairing of a linked device never reaches it.
TEST_F(DispatchTest, LinkMethodsTellTheServiceWhoCalls) {
    const auto desktop = services(Mode::desktop);
    const auto asks = R"({"address":"a:1","code":"1"})";
    EXPECT_TRUE(call(desktop, "agent.link.pairBegin", asks, Who::agent_token, true).ok());
    // The same params that succeeded for the agent token one line above, so only the caller can
    // explain the refusal.
    EXPECT_FALSE(call(desktop, "agent.link.pairBegin", asks, Who::linked_device, false).ok());
    EXPECT_TRUE(call(desktop, "agent.link.refresh", std::nullopt, Who::linked_device, false).ok());
    // An access key on a server counts as a local caller for the link service, as the last entry
    // of the callers below shows.
    EXPECT_TRUE(call(services(Mode::server), "agent.link.controlCredential", R"({"fingerprint":"f"})", Who::access_key,
                     false).ok());
    // Four calls but three entries: the linked device's pairBegin is the one left out, and its
    // later refresh is present, so linked devices are not barred from the link methods as a whole.
    EXPECT_EQ(link_->methods, (std::vector<std::string>{"agent.link.pairBegin", "agent.link.refresh",
                                                        "agent.link.controlCredential"}));
    EXPECT_EQ(link_->callers, (std::vector<ports::LinkCaller>{ports::LinkCaller::local,
                                                                 ports::LinkCaller::linked_device,
                                                                 ports::LinkCaller::local}));
}

// The params are well formed and the caller may use daemon methods, so the refusal rests on the
// link alone. The true flag tells the client that the same call can succeed later.
TEST_F(DispatchTest, DaemonCallWhileTheLinkIsDownIsRetryable) {
    daemon_->set_linked(false);
    auto outcome = call(services(Mode::desktop), "daemon.task.create", R"({"request":{"url":"u"}})", Who::agent_token, false);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::unavailable, true));
}

TEST_F(DispatchTest, ShutdownAnswersEveryRequestAndAsksTheLifecycleEachTime) {
    const auto desktop = services(Mode::desktop);
    EXPECT_TRUE(call(desktop, "system.shutdown", std::nullopt, Who::agent_token, false).ok());
    EXPECT_TRUE(call(desktop, "system.shutdown", std::nullopt, Who::agent_token, false).ok());
    // Both calls use one services object, and the second must not be swallowed as a repeat of the
    // first.
    EXPECT_EQ(lifecycle_->requests, 2);
}

// dispatch_local takes no caller and no permission, so the mode of the services decides whether
// the platform can be used.
TEST_F(DispatchTest, LocalCallsHaveThePlatformOnlyOnTheDesktop) {
    const auto desktop = services(Mode::desktop);
    auto allowed = run(*runtime_, dispatch_local(desktop, "agent.platform.integrationGet", std::nullopt));
    ASSERT_TRUE(allowed.ok()) << text_of(allowed);
    EXPECT_EQ(json::serialize(allowed.value()), kIntegrationStatus);

    const auto server = services(Mode::server);
    for (const char* method : {"agent.platform.integrationGet", "agent.platform.openTask", "agent.sound.preview"}) {
        SCOPED_TRACE(method);
        // The params are the same for the three methods and fit openTask, so its refusal cannot be
        // put down to a missing task id.
        auto refused = run(*runtime_, dispatch_local(server, method, json::value(json::object{{"taskId", "t1"}})));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), kUnsupported);
    }
    // The server mode takes away the platform, not the daemon: a local call is still forwarded.
    auto daemon = run(*runtime_, dispatch_local(server, "daemon.task.pauseAll", std::nullopt));
    ASSERT_TRUE(daemon.ok());
    // Counted at the fake, as proof that the call reached the daemon exactly once.
    EXPECT_EQ(daemon_->calls_of("daemon.task.pauseAll").size(), 1u);
}

TEST_F(DispatchTest, IntegrationSettersAnswerTheStateAfterTheChange) {
    const auto desktop = services(Mode::desktop);
    auto set = call(desktop, "agent.platform.setUrlProtocol", R"({"scheme":"magnet","enabled":true})", Who::agent_token, true);
    ASSERT_TRUE(set.ok()) << text_of(set);
    // An untouched table reports magnet as false, so true here shows that the status was read
    // after the change and not before it.
    EXPECT_EQ(set.value().at("urlProtocols").at("magnet"), true);
    // Uses the same desktop services, and the answer has the same form as for the scheme, with the
    // torrent association now set.
    auto association = call(desktop, "agent.platform.setFileAssociation", R"({"enabled":true})", Who::agent_token, true);
    ASSERT_TRUE(association.ok());
    EXPECT_EQ(association.value().at("torrentAssociated"), true);
    // No desktop UI program next to the agent: no login item either.
    auto autostart = call(desktop, "agent.platform.setAutostart", R"({"enabled":true})", Who::agent_token, true);
    ASSERT_FALSE(autostart.ok());
    // A setter that the machine cannot support answers like an unknown method and gives no status
    // at all.
    EXPECT_EQ(autostart.error(), kUnsupported);
}

}  // namespace
}  // namespace quorvale::agent::gateway::testing
