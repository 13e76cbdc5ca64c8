// run_test.cpp: the agent's whole start and serving in-process, without an engine: the files a
// first start leaves, a second agent on the same directory, a bind failure, the previous failure
// record, the fall-back port saved for the next start, and the end of the run on cancellation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "async/shutdown_token.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "listener/transport.hpp"
#include "runtime/run.hpp"
#include "runtime_test_support.hpp"
#include "startup_failure/startup_failure.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t endpoint_port(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    const auto slash = endpoint.find('/', colon);
    if (colon == std::string::npos || slash == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1, slash - colon - 1)));
}

// True when something accepts TCP connections on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
    // Each call opens and closes its own socket, so a polling loop can repeat the probe until the
    // port opens or closes.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful connect proves a listening socket: the kernel completes the handshake from the
    // backlog, even before the server has taken the connection.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Member order matters here. The paths and env are built from temp, so temp comes first. Members
// are destroyed in reverse, so the runtime goes before env, to which a running agent holds a
// pointer, and before the directory it works in. GoogleTest builds a new fixture for each test, so
// no state carries over between them.
class RunTest : public ::testing::Test {
protected:
    test_files::TempDir temp;
    fs::path agent_dir = temp.path() / "agent";
    fs::path engine_dir = temp.path() / "engine";
    // No engine: the configured daemon URL names a closed port and no daemon program exists.
    MapEnvironment env{{"QUORVALE_AGENT_DATA_DIR", agent_dir.string()},
                       {"QUORVALE_DATA_DIR", engine_dir.string()},
                       {"QUORVALE_DAEMON_URL", "ws://127.0.0.1:9/rpc"},
                       {"QUORVALE_DAEMON_BIN", (temp.path() / "no-such-daemon").string()},
                       {"QUORVALE_AGENT_BIND", "127.0.0.1:0"},
                       // No usage event may leave the machine from a test.
                       {"QUORVALE_ANALYTICS", "off"},
                       {"PATH", ""}};
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime(4);
    // The record lies beside agent_dir, not inside it, so a test can write one before any agent
    // directory exists, and clearing agent_dir leaves it alone.
    startup_failure::StartupRecordSlot slot{.path = temp.path() / "agent-startup-failure.json", .started = false};

    // Returns at once with the agent running on the runtime's executor. The caller keeps its own
    // copy of root, and cancelling that copy is what ends the run. The environment is passed by
    // pointer, so a test sets its variables before calling this. Without a record the run gets a
    // null slot, and slot.started tells nothing about it.
    async::JoinHandle<Result<void, Error>> start(async::ShutdownToken root,
                                                 std::optional<server_mode::ServerModeOptions> server = std::nullopt,
                                                 startup_failure::StartupRecordSlot* record = nullptr) {
        return async::spawn(runtime->executor(),
                            run_with(std::move(server), RuntimeLaunch{.tray_unavailable = TrayUnavailableReason::notBuilt},
                                     std::move(root), record, RunSeams{.env = &env}));
    }
    // Runs a start that is expected to end by itself.
    Result<void, Error> run_to_end(std::optional<server_mode::ServerModeOptions> server = std::nullopt) {
        // Nobody cancels this token, so the join below returns only if the run ends by itself. A
        // start that unexpectedly succeeds in serving would block the test here instead of failing
        // it.
        async::ShutdownToken root;
        auto handle = start(root, std::move(server), &slot);
        auto joined = handle.join_blocking();
        // Two failures are folded into one result: the task itself did not finish properly, or it
        // finished and the run returned an error. Only the second keeps the kind that
        // startup_failure::kind_of is asked about.
        if (!joined.ok()) return Err(Error::message(joined.error().display()));
        return std::move(joined).value();
    }
    // The agent works on other threads, so tests poll for the file it publishes. A false return
    // means the polling gave up.
    bool wait_for_file(const fs::path& path) { return agent::testing::eventually([&] { return fs::exists(path); }); }
    Result<void, Error> stop(async::ShutdownToken& root, async::JoinHandle<Result<void, Error>>& handle) {
        // Cancelling has to come before the join, because a serving agent does not end otherwise.
        // The token must be the one whose copy was given to start.
        root.cancel();
        auto joined = handle.join_blocking();
        if (!joined.ok()) return Err(Error::message(joined.error().display()));
        return std::move(joined).value();
    }
};

TEST_F(RunTest, FirstStartPublishesTokenEndpointAndStateThenEndsOnCancellation) {
    // Stands for the record of an earlier failed start; a start that succeeds has to remove it.
    test_files::write_file(slot.path, R"({"kind":"other"})");
    async::ShutdownToken root;
    auto handle = start(root, std::nullopt, &slot);
    ASSERT_TRUE(wait_for_file(agent_dir / "gateway-endpoint.json"));
    // Polled separately, since the old record may still be there when the endpoint file appears.
    // The check of slot.started that follows does not wait, so it relies on the flag being set by
    // the time the record is gone.
    ASSERT_TRUE(agent::testing::eventually([&] { return !fs::exists(slot.path); }));
    EXPECT_TRUE(slot.started);

    struct stat info {};
    ASSERT_EQ(::stat(agent_dir.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string token = test_files::read_file(agent_dir / "agent.token");
    // 64 hex digits and a newline make 65. Below, the first character outside the hex set is found
    // at index 64, the newline itself, which proves that indexes 0 to 63 are all lower-case hex.
    ASSERT_EQ(token.size(), 65u);
    EXPECT_EQ(token.back(), '\n');
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
    ASSERT_EQ(::stat((agent_dir / "agent.token").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string endpoint = test_files::read_file(agent_dir / "gateway-endpoint.json");
    // Calling rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(endpoint.rfind(R"({"rpcUrl":"ws://127.0.0.1:)", 0), 0u) << endpoint;
    const std::uint16_t port = endpoint_port(endpoint);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(accepts(port));

    const std::string saved = test_files::read_file(agent_dir / "agent-state.json");
    EXPECT_NE(saved.find("\"deviceId\":\""), std::string::npos);
    // The saved state and the published endpoint must name the same port, although the bind
    // address asked for port 0 and the system chose it.
    EXPECT_NE(saved.find("\"port\":" + std::to_string(port)), std::string::npos) << saved;

    // Capturing starts only now, so the records checked below come from the shutdown and not from
    // the start.
    log::ScopedCapture capture;
    auto result = stop(root, handle);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on a successful result.
    EXPECT_TRUE(result.ok()) << result.error().display();
    // The listener's socket is closed by the transport as serving winds down; allow it a moment.
    EXPECT_TRUE(agent::testing::eventually([&] { return !accepts(port); }, std::chrono::milliseconds(2000)));
    bool bridge_logged = false;
    for (const auto& record : capture.records()) {
        EXPECT_NE(record.level, log::Level::error) << record.message;
        bridge_logged |= record.message == "NMH task cancelled during shutdown";
    }
    EXPECT_FALSE(bridge_logged);  // the tray-mode bridge ends by itself
}

TEST_F(RunTest, SecondAgentOnTheSameDirectoryEndsWithSuccess) {
    async::ShutdownToken root;
    auto first = start(root);
    ASSERT_TRUE(wait_for_file(agent_dir / "gateway-endpoint.json"));
    const std::string endpoint = test_files::read_file(agent_dir / "gateway-endpoint.json");

    log::ScopedCapture capture;
    // Uses the same environment and therefore the same directory while the first agent still holds
    // it. That this call returns at all shows the second agent gave up without being cancelled.
    auto second = run_to_end();
    EXPECT_TRUE(second.ok());
    int lines = 0;
    for (const auto& record : capture.records()) lines += record.message == "another quorvale-agent owns the data directory";
    EXPECT_EQ(lines, 1);
    // The first agent is untouched.
    EXPECT_EQ(test_files::read_file(agent_dir / "gateway-endpoint.json"), endpoint);
    EXPECT_TRUE(accepts(endpoint_port(endpoint)));
    EXPECT_TRUE(stop(root, first).ok());
}

TEST_F(RunTest, BusyOverridePortIsAGatewayBindFailureThatReleasesTheLock) {
    // Port 0 lets the system pick a free port. The holder lives to the end of the test, so that
    // port stays taken throughout.
    auto holder = listener::BoundListener::bind(runtime->executor(), listener::SocketAddress{listener::IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(holder.ok());
    const std::string busy = holder.value().local_address().to_string();
    env.set("QUORVALE_AGENT_BIND", busy);
    auto result = run_to_end();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(startup_failure::kind_of(result.error()), startup_failure::StartupErrorKind::GatewayBind);
    EXPECT_EQ(result.error().display().rfind("could not bind the UI gateway on " + busy, 0), 0u);
    // A failed start must leave the flag unset and publish no endpoint, or clients would be sent
    // to an address that is not served.
    EXPECT_FALSE(slot.started);
    EXPECT_FALSE(fs::exists(agent_dir / "gateway-endpoint.json"));
    // The failed start let go of the data directory.
    env.set("QUORVALE_AGENT_BIND", "127.0.0.1:0");
    async::ShutdownToken root;
    // If the lock were still held, this start would end with success as a second agent does, and
    // no endpoint file would appear. The wait below therefore proves the release.
    auto next = start(root);
    ASSERT_TRUE(wait_for_file(agent_dir / "gateway-endpoint.json"));
    EXPECT_TRUE(stop(root, next).ok());
}

TEST_F(RunTest, BusySavedPortFallsBackAndTheNewPortIsSavedForTheNextStart) {
    auto holder = listener::BoundListener::bind(runtime->executor(), listener::SocketAddress{listener::IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(holder.ok());
    const std::uint16_t busy = holder.value().local_address().port;
    fs::create_directories(agent_dir);
    state::AgentState saved;
    saved.device_id = "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
    saved.device_name = "Test Mac";
    saved.platform = "macos";
    saved.gateway.port = busy;
    // Saved as false on purpose: the check for true at the end shows that the start writes this
    // field anew instead of keeping the stored value.
    saved.gateway.port_editable = false;
    test_files::write_file(agent_dir / "agent-state.json", state::serialize_state(saved).value());
    // With the override set, a busy port is a fatal bind failure, as the test above shows. Only a
    // port taken from the saved state falls back to another one.
    env.unset("QUORVALE_AGENT_BIND");

    async::ShutdownToken root;
    auto handle = start(root);
    ASSERT_TRUE(wait_for_file(agent_dir / "gateway-endpoint.json"));
    const std::uint16_t port = endpoint_port(test_files::read_file(agent_dir / "gateway-endpoint.json"));
    EXPECT_NE(port, busy);
    const std::string state_text = test_files::read_file(agent_dir / "agent-state.json");
    EXPECT_NE(state_text.find("\"port\":" + std::to_string(port)), std::string::npos) << state_text;
    EXPECT_NE(state_text.find("\"portEditable\":true"), std::string::npos) << state_text;
    EXPECT_TRUE(stop(root, handle).ok());
}

TEST_F(RunTest, CorruptStateIsSetAsideAndTheAgentStarts) {
    fs::create_directories(agent_dir);
    // JSON cut off after a key, so parsing fails although the file can be read.
    test_files::write_file(agent_dir / "agent-state.json", "{\"deviceId\": ");
    test_files::write_file(agent_dir / ".agent-state.0b1f.tmp", "half written");
    async::ShutdownToken root;
    auto handle = start(root);
    ASSERT_TRUE(wait_for_file(agent_dir / "gateway-endpoint.json"));
    int backups = 0;
    for (const auto& entry : fs::directory_iterator(agent_dir)) {
        // The rest of the backup's name is not fixed here, so the directory is searched by prefix;
        // each match adds one.
        backups += entry.path().filename().string().rfind("agent-state.corrupt-", 0) == 0;
    }
    EXPECT_EQ(backups, 1);
    EXPECT_FALSE(fs::exists(agent_dir / ".agent-state.0b1f.tmp"));
    EXPECT_TRUE(stop(root, handle).ok());
}

TEST_F(RunTest, ServerModeWritesNoEndpointFileAndOpensNoBridgeSocket) {
    // Moves the home directory into the temporary folder, so the absence checks below look where a
    // bridge would put its files and the real home stays out of the test.
    env.set("HOME", (temp.path() / "home").string());
    const fs::path socket = temp.path() / "home/.local/share/quorvale/ipc/quorvale.sock";
    server_mode::ServerModeOptions options;
    options.listen = listener::SocketAddress{listener::IpAddress::v4(127, 0, 0, 1), 0};
    options.demo = server_mode::DemoChoice::builtin;
    log::ScopedCapture capture;
    async::ShutdownToken root;
    auto handle = start(root, options);
    const auto logged = [&](std::string_view message) {
        std::size_t count = 0;
        for (const auto& record : capture.records()) count += record.message == message ? 1 : 0;
        return count;
    };
    // Server mode writes no endpoint file, so a log message marks readiness. The capture is
    // created before the start so that no early record is missed.
    ASSERT_TRUE(agent::testing::eventually([&] { return logged("agent background tasks started") == 1; }));
    std::string address;
    for (const auto& record : capture.records()) {
        if (record.message == "quorvale-agent gateway listening") address = record.field("address");
    }
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    EXPECT_TRUE(agent::testing::eventually([&] { return accepts(port); }));
    EXPECT_FALSE(fs::exists(agent_dir / "gateway-endpoint.json"));
    // A server bridges no browser: no socket, no registration, only a placeholder in the slot.
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(temp.path() / "home/.local/share/quorvale/quorvale_nmh.sh"));
    EXPECT_FALSE(fs::exists(temp.path() / "home/.local/share/quorvale/ipc"));
    EXPECT_FALSE(fs::exists(temp.path() / "home/Library/Application Support/quorvale"));
    EXPECT_TRUE(stop(root, handle).ok());
    // The opposite of the tray start, where this message must not appear: the placeholder waits
    // until it is cancelled, and that is logged once, at debug level.
    EXPECT_EQ(logged("NMH task cancelled during shutdown"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "NMH task cancelled during shutdown") EXPECT_EQ(record.level, log::Level::debug);
        EXPECT_EQ(record.message.find("NMH registration"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("NMH IPC"), std::string::npos) << record.message;
    }
}

// A server listens before it reads its state, yet it takes its address only once the data
// directory is its own, and a state it cannot read is what it reports before an address it
// cannot have: each case below runs on an address that is already taken.
TEST_F(RunTest, AServerOnATakenAddressStepsAsideForAnOwnerAndReportsAnUnreadableStateFirst) {
    struct Case {
        const char* name;
        bool owned_elsewhere;
        bool state_unreadable;
        // Empty means that the run must end with success.
        std::optional<startup_failure::StartupErrorKind> failure;
    };
    const Case cases[] = {
        {"a directory another agent owns", true, false, std::nullopt},
        {"a state file that cannot be read", false, true, startup_failure::StartupErrorKind::DataDir},
        {"a usable directory", false, false, startup_failure::StartupErrorKind::GatewayBind},
    };
    auto holder = listener::BoundListener::bind(runtime->executor(), listener::SocketAddress{listener::IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(holder.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(agent_dir);
        fs::create_directories(agent_dir);
        int owner = -1;
        if (c.owned_elsewhere) {
            // flock ties the lock to this open file description, so it conflicts with the agent's
            // own attempt even inside one process. That lets the test play the other agent.
            owner = ::open((agent_dir / "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(owner, 0);
            ASSERT_EQ(::flock(owner, LOCK_EX | LOCK_NB), 0);
        }
        // A directory in place of the state file cannot be read as a file at all, unlike corrupt
        // text, which is set aside so that the start can go on.
        if (c.state_unreadable) fs::create_directories(agent_dir / "agent-state.json");
        server_mode::ServerModeOptions options;
        options.listen = holder.value().local_address();
        auto result = run_to_end(options);
        // Closing the descriptor releases the lock, so it must stay open until the run has ended.
        if (owner >= 0) ::close(owner);
        if (!c.failure) {
            EXPECT_TRUE(result.ok()) << result.error().display();
            continue;
        }
        ASSERT_FALSE(result.ok());
        // Getting DataDir in the second case, although the address is taken as well, shows that
        // the state is judged before the bind. The third case differs only in having a usable
        // directory, and there the bind failure surfaces.
        EXPECT_EQ(startup_failure::kind_of(result.error()), *c.failure) << result.error().display();
    }
}

TEST_F(RunTest, LanTrayStartGeneratesAMissingGatewayUserToken) {
    struct Case {
        const char* name;
        bool server;
        bool lan;
        bool takeover;
        bool generated;
    };
    int case_number = 0;
    // Each later case turns off one condition of the first: LAN, an enabled endpoint, or tray
    // mode. Only when all three hold is a token generated.
    for (const Case& c : {Case{"tray, LAN and takeover on", false, true, true, true},
                          Case{"tray, LAN off", false, false, true, false},
                          Case{"tray, both endpoints off", false, true, false, false},
                          Case{"server mode", true, true, true, false}}) {
        SCOPED_TRACE(c.name);
        // A folder of its own per case: tasks of the stopped start may still be finishing in the last one.
        agent_dir = temp.path() / ("agent-" + std::to_string(case_number++));
        env.set("QUORVALE_AGENT_DATA_DIR", agent_dir.string());
        fs::create_directories(agent_dir);
        state::AgentState saved;
        saved.device_id = "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
        saved.device_name = "Test Mac";
        saved.platform = "macos";
        saved.gateway.lan_enabled = c.lan;
        saved.gateway.takeover_enabled = c.takeover;
        // Off in every case, so takeover_enabled alone decides whether an endpoint is on.
        saved.gateway.jsonrpc_enabled = false;
        // Blanks count as a missing token, yet they are recognisable: where nothing is generated,
        // the same three spaces must come back unchanged.
        saved.gateway_user_token = "   ";
        test_files::write_file(agent_dir / "agent-state.json", state::serialize_state(saved).value());

        std::optional<server_mode::ServerModeOptions> server;
        if (c.server) {
            server.emplace();
            server->listen = listener::SocketAddress{listener::IpAddress::v4(127, 0, 0, 1), 0};
        }
        log::ScopedCapture capture;
        async::ShutdownToken root;
        auto handle = start(root, server, &slot);
        // The flag serves both modes, while the endpoint file would never appear in the server
        // case.
        ASSERT_TRUE(agent::testing::eventually([&] { return slot.started; }));
        const std::string text = test_files::read_file(agent_dir / "agent-state.json");
        const auto at = text.find("\"gatewayUserToken\":\"");
        ASSERT_NE(at, std::string::npos) << text;
        // The searched key, with its quotes, colon and the value's opening quote, is 20 characters
        // long, so the value starts at at + 20 and runs to the next quote.
        const std::string token = text.substr(at + 20, text.find('"', at + 20) - (at + 20));
        if (c.generated) {
            EXPECT_EQ(token.size(), 64u);
            EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_NE(text.find("\"userTokenConfigured\":true"), std::string::npos);
        } else {
            EXPECT_EQ(token, "   ");
        }
        EXPECT_TRUE(stop(root, handle).ok());
        // The slot is shared by all cases. Left true, it would let the next case's wait pass at
        // once and read the state file before the start had dealt with it.
        slot.started = false;
    }
}

TEST_F(RunTest, RejectedDaemonUrlEndsTheStartBeforeAnythingIsServed) {
    struct Case {
        const char* url;
        const char* error;
    };
    // The cases fail at different checks: the first is a valid address outside loopback, the
    // second is loopback with the wrong scheme, and the last two are names where an IP address is
    // required.
    for (const Case& c : {Case{"ws://192.168.1.2:17801/rpc", "daemon URL must be loopback"},
                          Case{"http://127.0.0.1:17801/rpc", "daemon client configuration is invalid: daemon URL must use ws"},
                          Case{"ws://example.com:17801/rpc", "invalid IP address syntax"},
                          // A name is no address the engine could bind, "localhost" included.
                          Case{"ws://localhost:9/rpc", "invalid IP address syntax"}}) {
        SCOPED_TRACE(c.url);
        env.set("QUORVALE_DAEMON_URL", c.url);
        auto result = run_to_end();
        ASSERT_FALSE(result.ok());
        // Compared as a whole, so a changed wording or added context in the error fails here.
        EXPECT_EQ(result.error().display(), c.error);
        EXPECT_EQ(startup_failure::kind_of(result.error()), startup_failure::StartupErrorKind::Other);
        EXPECT_FALSE(slot.started);
    }
}

}  // namespace
}  // namespace quorvale::agent::runtime
