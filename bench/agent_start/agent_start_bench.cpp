// agent_start_bench.cpp: starts the agent in server mode (--server) against the stand-in engine
// several times and reports the time until its listener accepts connections and its resident memory
// 10 s after the start, with the engine linked; `aria2c --enable-rpc` is measured the same way as a
// point of reference (time until its RPC port accepts, resident memory 10 s after the start). The
// resident memory is read a second before and after as well, so that a figure that hangs on the
// moment of the reading (work the agent does at a fixed time after its start) shows as such. The
// two are started in turn, agent then aria2c, so that a drift of the machine weighs on both alike.
// BENCH_SERVER_CPUS (a taskset list such as "2" or "2-3") pins both servers to the same processors,
// as the other server benchmarks do; unset, they run wherever the system puts them.
// BENCH_AGENT_BEFORE names an earlier build of the agent, started in turn with this build and the
// reference (this build, the earlier one, aria2c), so that a change is measured against its
// starting point in the same run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Ten starts of each, interleaved: the machine is shared, and a median of ten holds against a busy neighbour.
constexpr int kRuns = 10;
// From the start: the figure is resident memory 10 s after the process began (kReadings[kIdle]).
constexpr std::array kReadings = {std::chrono::seconds(9), std::chrono::seconds(10), std::chrono::seconds(11)};
constexpr std::size_t kIdle = 1;
// The reference server, from Debian's package.
constexpr const char* kAria2Program = "/usr/bin/aria2c";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The processors of BENCH_SERVER_CPUS, or nothing when it is unset or empty.
std::optional<cpu_set_t> server_cpus() {
    const char* text = std::getenv("BENCH_SERVER_CPUS");
    if (text == nullptr || *text == '\0') return std::nullopt;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    std::istringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const auto dash = item.find('-');
        const int first = std::stoi(item.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &cpus);
    }
    return cpus;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A child inherits its parent's processors: the bench takes the servers' for the spawn only.
    static const std::optional<cpu_set_t> pinned = server_cpus();
    cpu_set_t own;
    const bool pin = pinned && ::sched_getaffinity(0, sizeof own, &own) == 0 &&
                     ::sched_setaffinity(0, sizeof *pinned, &*pinned) == 0;
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    if (pin) ::sched_setaffinity(0, sizeof own, &own);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Resident memory in KiB, from /proc: all of it, the anonymous part (heap, stacks), which unlike
// the pages of the program and its libraries belongs to this process alone, and the file-backed
// part (the program's and its libraries' pages).
struct Resident {
    long total_kib = -1;
    long anon_kib = -1;
    long file_kib = -1;
};

Resident resident_of(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    Resident resident;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) resident.total_kib = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("RssAnon:", 0) == 0) resident.anon_kib = std::strtol(line.c_str() + 8, nullptr, 10);
        if (line.rfind("RssFile:", 0) == 0) resident.file_kib = std::strtol(line.c_str() + 8, nullptr, 10);
    }
    return resident;
}

void stop(pid_t pid, int signal_number = SIGTERM) {
    ::kill(pid, signal_number);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Any engine process still running for `engine_dir` (SIGTERM leaves the engine running on purpose).
void stop_engine(const fs::path& engine_dir) {
    const std::string wanted = "QUORVALE_DATA_DIR=" + engine_dir.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string environ_text = read_file(entry.path() / "environ");
        if (environ_text.find(wanted + '\0') == std::string::npos &&
            !environ_text.ends_with(wanted)) continue;
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(name), SIGKILL);
    }
}

// One start of a server: the time until it took connections, and its memory at each reading.
struct ServerRun {
    double start_ms = 0;
    std::array<Resident, kReadings.size()> readings;
};

// The readings of `pid`'s memory at their times after `began`.
void read_memory(ServerRun& run, pid_t pid, Clock::time_point began) {
    for (std::size_t i = 0; i < kReadings.size(); ++i) {
        std::this_thread::sleep_until(began + kReadings[i]);
        run.readings[i] = resident_of(pid);
    }
}

// Polls `serving` every millisecond until it holds: the milliseconds since `began`, or nothing once
// `limit` passed.
template <typename Serving>
std::optional<ServerRun> wait_until_serving(Clock::time_point began, Clock::duration limit, Serving serving) {
    while (Clock::now() - began < limit) {
        if (serving()) return ServerRun{std::chrono::duration<double, std::milli>(Clock::now() - began).count()};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// The key the server is started with, so that it serves as a set-up server does.
constexpr const char* kAccessKey = "bench-access-key-1";

std::optional<ServerRun> run_agent(const std::string& program, int index) {
    const fs::path root = fs::temp_directory_path() / ("quorvale-bench-start-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(index));
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path agent_dir = root / "agent";
    const fs::path engine_dir = root / "engine";
    const std::uint16_t port = quorvale::e2e::free_loopback_port();
    const auto began = Clock::now();
    const pid_t agent = spawn({program, "--server"},
                              {"QUORVALE_AGENT_DATA_DIR=" + agent_dir.string(), "QUORVALE_DATA_DIR=" + engine_dir.string(),
                               "QUORVALE_DAEMON_BIN=" QUORVALE_ENGINE_BINARY, "QUORVALE_DAEMON_BIND=127.0.0.1:0",
                               "QUORVALE_BIND=127.0.0.1:" + std::to_string(port), std::string("QUORVALE_TOKEN=") + kAccessKey});
    if (agent < 0) return std::nullopt;
    std::optional<ServerRun> result = wait_until_serving(began, std::chrono::seconds(30), [&] { return accepts(port); });
    if (result) {
        // The engine links up well within the idle time; the agent then has nothing left to do.
        read_memory(*result, agent, began);
        const fs::path engine_lock = engine_dir / "daemon.lock";
        if (!fs::exists(engine_lock)) result.reset();
    }
    stop(agent);
    stop_engine(engine_dir);
    fs::remove_all(root);
    return result;
}

std::optional<ServerRun> aria2_run(int index) {
    const std::string program = kAria2Program;
    if (!fs::exists(program)) return std::nullopt;
    const fs::path dir = fs::temp_directory_path() /
                         ("quorvale-bench-aria2-" + std::to_string(::getpid()) + "-" + std::to_string(index));
    fs::create_directories(dir);
    const std::uint16_t port = quorvale::e2e::free_loopback_port();
    const auto began = Clock::now();
    const pid_t pid = spawn({program, "--enable-rpc", "--rpc-listen-port=" + std::to_string(port), "--dir=" + dir.string(),
                             "--no-conf", "--quiet"},
                            {});
    if (pid < 0) return std::nullopt;
    std::optional<ServerRun> result = wait_until_serving(began, std::chrono::seconds(10), [&] { return accepts(port); });
    if (result) {
        read_memory(*result, pid, began);
    }
    stop(pid);
    fs::remove_all(dir);
    return result;
}

// kRuns starts of one server, each figure sorted on its own.
struct Runs {
    std::vector<double> starts;
    std::vector<long> rss;
    std::vector<long> anon;
    std::vector<long> file;
    // VmRSS at every reading, kReadings[kIdle]'s being `rss`.
    std::array<std::vector<long>, kReadings.size()> rss_at;

    void add(const ServerRun& run) {
        starts.push_back(run.start_ms);
        const Resident& idle = run.readings[kIdle];
        rss.push_back(idle.total_kib);
        anon.push_back(idle.anon_kib);
        file.push_back(idle.file_kib);
        for (std::size_t i = 0; i < kReadings.size(); ++i) rss_at[i].push_back(run.readings[i].total_kib);
    }
    void sort() {
        for (auto* figures : {&rss, &anon, &file}) std::sort(figures->begin(), figures->end());
        for (auto& figures : rss_at) std::sort(figures.begin(), figures.end());
        std::sort(starts.begin(), starts.end());
    }
    double start_median() const { return starts[kRuns / 2]; }
    long rss_median() const { return rss[kRuns / 2]; }
    long file_median() const { return file[kRuns / 2]; }
    long anon_median() const { return anon[kRuns / 2]; }
};

void print(const char* start_label, const char* memory_label, const Runs& runs) {
    std::printf("%s: median %.1f ms (min %.1f, max %.1f, %d runs)\n", start_label, runs.start_median(),
                runs.starts.front(), runs.starts.back(), kRuns);
    std::printf("%s: VmRSS median %ld KiB (min %ld, max %ld); RssAnon median %ld KiB (min %ld, max %ld); "
                "RssFile median %ld KiB (min %ld, max %ld)\n",
                memory_label, runs.rss_median(), runs.rss.front(), runs.rss.back(), runs.anon_median(),
                runs.anon.front(), runs.anon.back(), runs.file_median(), runs.file.front(), runs.file.back());
    std::printf("  VmRSS by time after start:");
    for (std::size_t i = 0; i < kReadings.size(); ++i) {
        const auto& figures = runs.rss_at[i];
        std::printf("%s %lld s median %ld KiB (min %ld, max %ld)", i == 0 ? "" : ";",
                    static_cast<long long>(kReadings[i].count()), figures[kRuns / 2], figures.front(), figures.back());
    }
    std::printf("\n");
}

double ratio(long ours, long reference) { return static_cast<double>(ours) / static_cast<double>(reference); }

void print_ratios(const char* label, const Runs& ours, const Runs& reference) {
    std::printf("%s: start %.2fx aria2c's, VmRSS %.2fx aria2c's, RssAnon %.2fx, RssFile %.2fx\n", label,
                ours.start_median() / reference.start_median(), ratio(ours.rss_median(), reference.rss_median()),
                ratio(ours.anon_median(), reference.anon_median()), ratio(ours.file_median(), reference.file_median()));
}

}  // namespace

int main() {
    if (!fs::exists(kAria2Program)) std::printf("reference: aria2c not installed; scripts/bench installs it\n");
    const bool with_reference = fs::exists(kAria2Program);
    const char* before_text = std::getenv("BENCH_AGENT_BEFORE");
    const std::string before_program = before_text == nullptr ? "" : before_text;
    if (!before_program.empty() && !fs::exists(before_program)) {
        std::fprintf(stderr, "BENCH_AGENT_BEFORE: no program at %s\n", before_program.c_str());
        return 1;
    }
    Runs agent;
    Runs before;
    Runs reference;
    for (int i = 0; i < kRuns; ++i) {
        const auto ours = run_agent(QUORVALE_AGENT_BINARY, i);
        if (!ours) {
            std::fprintf(stderr, "run %d: the agent with its engine did not come up\n", i);
            return 1;
        }
        agent.add(*ours);
        if (!before_program.empty()) {
            const auto earlier = run_agent(before_program, i);
            if (!earlier) {
                std::fprintf(stderr, "run %d: the earlier agent with its engine did not come up\n", i);
                return 1;
            }
            before.add(*earlier);
        }
        if (!with_reference) continue;
        const auto theirs = aria2_run(i);
        if (!theirs) {
            std::fprintf(stderr, "run %d: aria2c did not come up\n", i);
            return 1;
        }
        reference.add(*theirs);
    }
    agent.sort();
    print("agent --server start to serving listener", "agent --server resident memory 10 s after start, engine linked",
          agent);
    if (!before_program.empty()) {
        before.sort();
        print("earlier agent --server start to serving listener",
              "earlier agent --server resident memory 10 s after start, engine linked", before);
    }
    if (!with_reference) return 0;
    reference.sort();
    print("reference: aria2c --enable-rpc start to accepting RPC",
          "reference: aria2c --enable-rpc resident memory 10 s after start", reference);
    print_ratios("ratios", agent, reference);
    if (!before_program.empty()) print_ratios("earlier agent's ratios", before, reference);
    return 0;
}
