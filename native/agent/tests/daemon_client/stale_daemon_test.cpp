// stale_daemon_test.cpp: stopping a daemon that must not be used, and finding who listens on a port.
#include "daemon_client/stale_daemon.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "fake_daemon.hpp"

namespace quorvale::agent::daemon_client {
namespace {

using namespace ::testing;
using namespace fakes;
using test_files::TempDir;
using test_files::write_file;

// Stands as the first line of both socket tables, so a parser meets socket rows from the second
// line on.
constexpr std::string_view kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A /proc with the given socket table lines and processes holding socket inodes.
void make_proc(const std::filesystem::path& root, const std::string& tcp, const std::string& tcp6,
               const std::map<std::uint32_t, std::vector<std::string>>& sockets) {
    // create_directories accepts folders that already exist, which matters because the
    // LegacyStopTest constructor has built this tree before a test calls make_proc again on the
    // same root.
    std::filesystem::create_directories(root / "net");
    write_file(root / "net" / "tcp", std::string(kTcpHeader) + tcp);
    write_file(root / "net" / "tcp6", std::string(kTcpHeader) + tcp6);
    for (const auto& [pid, inodes] : sockets) {
        const auto fd_dir = root / std::to_string(pid) / "fd";
        std::filesystem::create_directories(fd_dir);
        int n = 3;
        for (const auto& inode : inodes) {
            // The link targets do not exist as files. A reader has to take the inode from the
            // link's text, such as socket:[111], and not follow it.
            std::filesystem::create_symlink("socket:[" + inode + "]", fd_dir / std::to_string(n++));
        }
        // A descriptor that is no socket, which the search has to pass over in each process.
        std::filesystem::create_symlink("/dev/null", fd_dir / "0");
    }
    // An entry of /proc whose name is not a number and so cannot be taken for a pid.
    std::filesystem::create_directories(root / "self");
}

std::string tcp_line(std::string local, std::string state, std::string inode) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
           inode + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(FindListeningPids, MatchesListenSocketsOnThePortToTheirProcesses) {
    TempDir dir;
    // Port 17801 is 0x4589.
    make_proc(dir.path(),
              tcp_line("0100007F:4589", "0A", "111") + tcp_line("0100007F:4589", "01", "222") +
                  tcp_line("0100007F:1F90", "0A", "333"),
              tcp_line("00000000000000000000000001000000:4589", "0A", "444"),
              {{40, {"222"}}, {41, {"111"}}, {42, {"333"}}, {43, {"444", "999"}}});
    // Process 40 holds only the established socket 222 and process 42 listens on 8080 (0x1F90), so
    // 41, the owner of listening inode 111, is the one match.
    EXPECT_THAT(find_listening_pids(dir.path(), "127.0.0.1", 17801), ElementsAre(41));
    EXPECT_THAT(find_listening_pids(dir.path(), "::1", 17801), ElementsAre(43));
    // localhost covers both families, so the IPv4 listener 41 and the IPv6 listener 43 are found
    // together, in ascending order.
    EXPECT_THAT(find_listening_pids(dir.path(), "localhost", 17801), ElementsAre(41, 43));
    EXPECT_THAT(find_listening_pids(dir.path(), "127.0.0.1", 9), IsEmpty());
    // A root that does not exist gives an empty list, not an error.
    EXPECT_THAT(find_listening_pids(dir.path() / "missing", "127.0.0.1", 17801), IsEmpty());
}

TEST(FindListeningPids, AListenerOnAnotherAddressOfThePortIsNotOneButAWildcardIs) {
    TempDir dir;
    // 127.0.0.2 (0200007F) and 127.0.0.1 on port 17801; 0.0.0.0 and :: on port 8080 (0x1F90).
    make_proc(dir.path(),
              tcp_line("0200007F:4589", "0A", "111") + tcp_line("0100007F:4589", "0A", "222") +
                  tcp_line("00000000:1F90", "0A", "333"),
              tcp_line("00000000000000000000000000000000:1F90", "0A", "444") +
                  tcp_line("0000000000000000FFFF00000200007F:4589", "0A", "555"),
              {{50, {"111"}}, {51, {"222"}}, {52, {"333"}}, {53, {"444"}}, {54, {"555"}}});
    EXPECT_THAT(find_listening_pids(dir.path(), "127.0.0.1", 17801), ElementsAre(51));
    EXPECT_THAT(find_listening_pids(dir.path(), "127.0.0.2", 17801), ElementsAre(50, 54));
    EXPECT_THAT(find_listening_pids(dir.path(), "127.0.0.1", 8080), ElementsAre(52, 53));
    EXPECT_THAT(find_listening_pids(dir.path(), "::1", 8080), ElementsAre(52, 53));
    // A host name other than localhost matches no listener here, not even a wildcard one.
    EXPECT_THAT(find_listening_pids(dir.path(), "daemon.example", 8080), IsEmpty());
}

TEST(ListenerServes, TheSameAddressOrAWildcard) {
    EXPECT_TRUE(listener_serves("127.0.0.1", "127.0.0.1"));
    EXPECT_FALSE(listener_serves("127.0.0.2", "127.0.0.1"));
    EXPECT_TRUE(listener_serves("*", "127.0.0.1"));
    EXPECT_TRUE(listener_serves("0.0.0.0", "[::1]"));
    EXPECT_TRUE(listener_serves("[::]", "127.0.0.1"));
    EXPECT_TRUE(listener_serves("[::1]", "::1"));
    EXPECT_TRUE(listener_serves("[::ffff:127.0.0.1]", "127.0.0.1"));
    EXPECT_TRUE(listener_serves("[::1]", "localhost"));
    EXPECT_TRUE(listener_serves("127.0.0.1", "LocalHost"));
    EXPECT_FALSE(listener_serves("127.0.0.3", "localhost"));
    EXPECT_FALSE(listener_serves("*", "daemon.example"));
    EXPECT_FALSE(listener_serves("not an address", "127.0.0.1"));
}

TEST(ParseLsofListeners, ProcessesWithASocketServingTheHostSortedWithoutDuplicates) {
    // A p line opens a process and the n lines after it are its sockets. Process 77 has a
    // connection, marked by the arrow, and no listener, so it is left out. "pabc" is no pid, and
    // the address after it must not be credited to 77, the last valid process.
    const std::string output = "p4711\nn127.0.0.1:17801\nn[::1]:17801\np812\nn127.0.0.2:17801\n"
                               "p99\nn*:17801\np77\nf5\nn127.0.0.1:17801->127.0.0.1:5000\npabc\nn127.0.0.1:17801\n";
    // Process 4711 comes first in the output but the result is sorted by number; 99 is included
    // because "*" serves any of these addresses.
    EXPECT_THAT(parse_lsof_listeners(output, "127.0.0.1"), ElementsAre(99, 4711));
    EXPECT_THAT(parse_lsof_listeners(output, "127.0.0.2"), ElementsAre(99, 812));
    EXPECT_THAT(parse_lsof_listeners("", "127.0.0.1"), IsEmpty());
}

// Surrounding blanks are trimmed, both kinds of slash separate, and a single trailing .exe is
// removed. The longer name in the last line has to stay whole, because a shortened one would equal
// the name that may be signalled.
TEST(CommandBaseName, KeepsTheNameAfterTheLastSeparatorWithoutExe) {
    EXPECT_EQ(command_base_name("  /opt/q/bin/vezazazoz\n"), "vezazazoz");
    EXPECT_EQ(command_base_name("C:\\q\\vezazazoz.exe"), "vezazazoz");
    EXPECT_EQ(command_base_name("vezazazoz.exe.exe"), "vezazazoz.exe");
    EXPECT_EQ(command_base_name("vezazazozd"), "vezazazozd");
}

class LegacyStopTest : public Test {
protected:
    LegacyStopTest() : runtime(async::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value()) {
        // Starts with empty socket tables, so nobody is seen listening until a test writes its own
        // rows, and the real /proc is not consulted.
        make_proc(proc.path(), "", "", {});
    }

    StopOutcome stop(std::optional<std::string> endpoint = std::string("ws://127.0.0.1:17801/rpc")) {
        // 4242 plays the part of this process's own pid, which the search has to leave out.
        LegacyStop context{*supervisor, *connector, clock, proc.path(), 4242};
        // legacy_stops belongs to the fixture, so the count of encounters carries over from one
        // call of stop to the next within a test.
        return runtime->block_on(stop_legacy_daemon(context, endpoint, legacy_stops)).value();
    }

    log::ScopedCapture logs;
    TempDir proc;
    std::unique_ptr<async::Runtime> runtime;
    // Moves only when a test advances it. The tests that run stop() to port_released do so without
    // advancing, so there the port has to be found free on the first probe.
    async::ManualClock clock;
    std::shared_ptr<FakeSupervisor> supervisor = std::make_shared<FakeSupervisor>();
    std::shared_ptr<FakeDaemon> connector = std::make_shared<FakeDaemon>();
    std::uint32_t legacy_stops = 0;
};

// The lsof output lists 4711 first, yet 812 is handled first: the pids are sorted, and each is
// checked by name with ps right before its own kill.
TEST_F(LegacyStopTest, OnlyListenersNamedVezazazozAreSignalled) {
    supervisor->set_output("lsof", std::string("p4711\nn127.0.0.1:17801\nn[::1]:17801\np812\nn*:17801\n"));
    supervisor->set_output("ps", std::string("/usr/local/bin/vezazazoz\n"));
    supervisor->set_output("kill", std::string());
    EXPECT_EQ(stop(), StopOutcome::port_released);
    EXPECT_THAT(supervisor->commands(),
                ElementsAre("lsof -nP -iTCP:17801 -sTCP:LISTEN -Fpn", "ps -p 812 -o comm=", "kill -TERM 812",
                            "ps -p 4711 -o comm=", "kill -TERM 4711"));
    const auto records = logs.records();
    auto signalled = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.message == "signalled stale quorvaled; waiting for it to release the port";
    });
    // Guards the dereference on the next line when the record was not logged.
    ASSERT_NE(signalled, records.end());
    EXPECT_EQ(signalled->field("stopped"), "2");
    // The count goes up once per encounter with a daemon, not once per process: two were signalled
    // here.
    EXPECT_EQ(legacy_stops, 1u);
}

TEST_F(LegacyStopTest, ListenersOfAnotherNameAreLeftAloneAndTheTaskBacksOff) {
    supervisor->set_output("lsof", std::string("p812\nn127.0.0.1:17801\n"));
    supervisor->set_output("ps", std::string("postgres\n"));
    // kill is given an answer so that a wrong signal would go through and show up in the command
    // list below.
    supervisor->set_output("kill", std::string());
    EXPECT_EQ(stop(), StopOutcome::back_off);
    EXPECT_THAT(supervisor->commands(), ElementsAre(StartsWith("lsof"), "ps -p 812 -o comm="));
    EXPECT_EQ(logs.count("no stale quorvaled process could be identified; retrying with backoff"), 1u);
}

TEST_F(LegacyStopTest, WithoutLsofTheListenersComeFromTheKernelTablesAndNothingIsSignalledByNameAlone) {
    // No lsof; /proc shows process 77 listening on the port, and this process and pid 1 as well.
    make_proc(proc.path(), tcp_line("0100007F:4589", "0A", "555"), "", {{1, {"555"}}, {77, {"555"}}, {4242, {"555"}}});
    // lsof has no output set here, which sends the search on to the /proc tables.
    supervisor->set_output("ps", std::string("vezazazoz"));
    supervisor->set_output("kill", std::string());
    supervisor->set_output("pkill", std::string());
    EXPECT_EQ(stop(), StopOutcome::port_released);
    // Pid 1 and 4242 hold the same listening inode but are dropped before ps is asked. pkill could
    // have answered, yet it is not run.
    EXPECT_THAT(supervisor->commands(), ElementsAre(StartsWith("lsof"), "ps -p 77 -o comm=", "kill -TERM 77"));
}

TEST_F(LegacyStopTest, AVezazazozListeningOnAnotherAddressOfThePortIsLeftAlone) {
    // Another data folder's engine on 127.0.0.2, same port: lsof lists it, /proc shows it.
    supervisor->set_output("lsof", std::string("p812\nn127.0.0.2:17801\n"));
    make_proc(proc.path(), tcp_line("0200007F:4589", "0A", "555"), "", {{812, {"555"}}});
    supervisor->set_output("ps", std::string("vezazazoz"));
    supervisor->set_output("kill", std::string());
    EXPECT_EQ(stop(), StopOutcome::back_off);
    // The address rules the process out before its name is looked up, so ps is not run even though
    // it would have answered with the matching name.
    EXPECT_THAT(supervisor->commands(), ElementsAre(StartsWith("lsof")));
    EXPECT_EQ(logs.count("no stale quorvaled process could be identified; retrying with backoff"), 1u);
}

TEST_F(LegacyStopTest, WhenNobodyIsSeenListeningNothingIsSignalled) {
    supervisor->set_output("pkill", std::string());
    EXPECT_EQ(stop(), StopOutcome::back_off);
    // Empty tables and no lsof output leave no candidate, and there is no fallback to pkill, which
    // could have answered here.
    EXPECT_THAT(supervisor->commands(), ElementsAre(StartsWith("lsof")));
}

TEST_F(LegacyStopTest, NoEndpointOrNoLaunchSwitchSearchesNothing) {
    EXPECT_EQ(stop(std::nullopt), StopOutcome::back_off);
    supervisor->no_launch_switch = true;
    EXPECT_EQ(stop(), StopOutcome::back_off);
    // Both cases end before any command runs, so not even lsof is tried.
    EXPECT_THAT(supervisor->commands(), IsEmpty());
}

TEST_F(LegacyStopTest, TheFourthEncounterGivesUp) {
    // Three encounters use up the allowance held in legacy_stops; the fourth gives up without
    // another attempt, which is why the logged count is 3.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stop(), StopOutcome::back_off);
    EXPECT_EQ(stop(), StopOutcome::give_up);
    const auto records = logs.records();
    auto gave_up = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.level == log::Level::error; });
    ASSERT_NE(gave_up, records.end());
    EXPECT_EQ(gave_up->field("attempts"), "3");
}

TEST_F(LegacyStopTest, APortStillBusyIsWaitedForAtMostThirtySeconds) {
    supervisor->set_output("lsof", std::string("p812\nn127.0.0.1:17801\n"));
    supervisor->set_output("ps", std::string("vezazazoz"));
    supervisor->set_output("kill", std::string());
    // Makes the port look occupied for the whole test, so just the time limit can end the wait.
    connector->set_probe_refused(false);
    // Spawned instead of run through stop(), because block_on would hold this thread, and this
    // thread has to advance the clock.
    auto stopped = async::spawn(runtime->executor(), [this]() -> net::awaitable<StopOutcome> {
        LegacyStop context{*supervisor, *connector, clock, proc.path(), 4242};
        // Named: g++ 12 destroys some temporaries of a co_await operand twice.
        const std::optional<std::string> endpoint = std::string("ws://127.0.0.1:17801/rpc");
        co_return co_await stop_legacy_daemon(context, endpoint, legacy_stops);
    });
    for (int i = 0; i < 299; ++i) {
        // Waits until the task is asleep before moving the clock. An advance made earlier would
        // not count towards the pause that starts after it.
        ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
        clock.advance(100ms);
    }
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    // After 299 steps of 100 ms the clock stands at 29.9 s, one pause short of the limit.
    EXPECT_FALSE(stopped.is_finished());
    clock.advance(100ms);
    // The wait ends with port_released even though each probe found the port busy: the outcome
    // means "go on", not proof that the port is free.
    EXPECT_EQ(stopped.join_blocking().value(), StopOutcome::port_released);
    // One probe comes before each pause, at 0, 0.1 and so on up to 29.9 s, which makes 300.
    EXPECT_EQ(connector->probes(), 300u);
}

TEST(IncompatibleStop, AsksOnceThenGivesUp) {
    auto runtime = async::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
    async::ManualClock clock;
    auto daemon = std::make_shared<FakeDaemon>();
    auto paths = DaemonPaths::create("ws://127.0.0.1:1/rpc", "/nonexistent/daemon.token", "/nonexistent");
    // Replaces the path-based source with the token the fake daemon expects, as the token file
    // named above is not there to be read.
    paths.token = TokenSource::value(daemon->behaviour.token);
    // Passed by reference and set by the first request; it is what makes the second encounter give
    // up.
    bool requested = false;
    auto run = [&](std::optional<std::string> endpoint) {
        return runtime->block_on(stop_incompatible_daemon(paths, *daemon, clock, endpoint, requested)).value();
    };
    EXPECT_EQ(run(std::string("ws://127.0.0.1:1/rpc")), StopOutcome::port_released);
    EXPECT_TRUE(requested);
    EXPECT_EQ(run(std::string("ws://127.0.0.1:1/rpc")), StopOutcome::give_up);
    // The second run gave up without opening another link, so the daemon was asked once.
    EXPECT_EQ(daemon->links(), 1u);

    // A refusal gives up at once; without an endpoint the first encounter backs off.
    bool refused_once = false;
    // A fresh flag goes with the refusal, so the result comes from the daemon's answer and not
    // from an earlier request.
    daemon->behaviour.shutdown_error = domain_error(protocol::RpcErrorCode::unavailable, true);
    EXPECT_EQ(runtime->block_on(stop_incompatible_daemon(paths, *daemon, clock, std::string("ws://127.0.0.1:1/rpc"),
                                                         refused_once)).value(),
              StopOutcome::give_up);
    bool no_endpoint = false;
    EXPECT_EQ(runtime->block_on(stop_incompatible_daemon(paths, *daemon, clock, std::nullopt, no_endpoint)).value(),
              StopOutcome::back_off);
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
