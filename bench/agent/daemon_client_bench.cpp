// daemon_client_bench.cpp: the daemon client against the stand-in engine over loopback.
// Round trips with 64 concurrent callers, and the first load of a 100,000-task table by pages:
// the handshake alone, and the whole link-up of a running agent up to the rows in the hub's tables.
// Beside them, as their yardstick, the codec decoding the same rows from page texts made before
// it is timed; the stand-in's pages are likewise written by an untimed load before the timed ones.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/dedicated.hpp"
#include "async/runtime.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "daemon_client/client.hpp"
#include "daemon_client/handshake.hpp"
#include "protocol/table_page.hpp"
#include "event_hub/event_hub.hpp"
#include "event_hub/projection.hpp"
#include "runtime/entry.hpp"

#if defined(QUORVALE_WITH_MIMALLOC)
#include <mimalloc.h>
#endif

extern char** environ;

namespace quorvale::agent::daemon_client {
namespace {

#if defined(QUORVALE_WITH_MIMALLOC)
// The agent's allocator, tuned as the agent's main tunes it: the loads measure what the program does.
const bool heap_tuned = [] {
    mi_option_set(mi_option_decommit_delay, runtime::kHeapDecommitDelayMs);
    return true;
}();
#endif

using namespace std::chrono_literals;

std::filesystem::path standin_binary() {
    if (const char* configured = std::getenv("QUORVALE_DAEMON_BIN"); configured && *configured) return configured;
    return VEZAZAZOZ_BINARY;
}

// The stand-in in a scratch directory, stopped with SIGTERM at the end.
class StandIn {
public:
    explicit StandIn(const std::string& scenario) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvale-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        std::ofstream(dir_ / "scenario.json") << scenario;
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
        env.push_back("QUORVALE_DATA_DIR=" + dir_.string());
        env.push_back("QUORVALE_DAEMON_BIND=127.0.0.1:0");
        env.push_back("QUORVALE_DAEMON_SCENARIO=" + (dir_ / "scenario.json").string());
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string program = standin_binary().string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        for (int i = 0; i < 2000 && !std::filesystem::exists(dir_ / "daemon-endpoint.json"); ++i) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ~StandIn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    DaemonPaths paths() const { return DaemonPaths::create(std::nullopt, dir_ / "daemon.token", dir_); }
    std::string url() const {
        std::ifstream in(dir_ / "daemon-endpoint.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto start = text.find("ws://");
        return text.substr(start, text.find('"', start) - start);
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// A supervisor that never launches anything: the stand-in is already running.
class NoLaunch final : public SupervisorPort {
public:
    net::awaitable<bool> daemon_running() override { co_return false; }
    std::uint32_t quick_exits() const override { return 0; }
    void reset_quick_exits() override {}
    bool no_launch() const override { return true; }
    net::awaitable<bool> spawn_daemon(std::optional<std::uint64_t>&, std::uint64_t&) override { co_return false; }
    net::awaitable<Result<std::string, Error>> run_command_output(std::string_view, std::vector<std::string>) override {
        co_return Err(Error::message("not here"));
    }
    net::awaitable<Result<bool, Error>> run_command_status(std::string_view, std::vector<std::string>) override {
        co_return Err(Error::message("not here"));
    }
};

void quiet_logs() {
    static const bool once = [] {
        log::set_filter(log::Filter(log::Level::error));
        return true;
    }();
    (void)once;
}

void BM_CallRoundTrips64Callers(benchmark::State& state) {
    quiet_logs();
    constexpr int kCallers = 64;
    constexpr int kCallsPerCaller = 50;
    StandIn standin("{}");
    auto runtime = async::Runtime::create({.worker_threads = 4, .blocking_threads = 2}).value();
    auto client = DaemonClient::start(runtime->executor(),
                                      DaemonClient::Dependencies{.paths = standin.paths(),
                                                                 .supervisor = std::make_shared<NoLaunch>(),
                                                                 .shutdown = async::ShutdownToken()})
                      .value();
    auto events = client.take_link_events();
    auto drain = async::spawn(runtime->executor(), [&events]() -> net::awaitable<void> {
        for (;;) {
            const auto event = co_await events->recv();
            if (!event) break;
        }
    });
    for (int i = 0; i < 2000 && !client.connected(); ++i) std::this_thread::sleep_for(5ms);
    if (!client.connected()) {
        state.SkipWithError("the stand-in engine did not come up");
        return;
    }

    std::atomic<std::int64_t> failures{0};
    for (auto _ : state) {
        std::vector<async::JoinHandle<void>> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.push_back(async::spawn(runtime->executor(), [client, &failures]() -> net::awaitable<void> {
                for (int i = 0; i < kCallsPerCaller; ++i) {
                    auto reply = co_await client.call_value("daemon.siteAuth.list", std::nullopt);
                    if (!reply.ok()) ++failures;
                }
            }));
        }
        for (auto& caller : callers) (void)caller.join_blocking();
    }
    state.SetItemsProcessed(state.iterations() * kCallers * kCallsPerCaller);
    state.counters["failures"] = static_cast<double>(failures.load());
    drain.abort();
    runtime->shutdown();
}
BENCHMARK(BM_CallRoundTrips64Callers)->Unit(benchmark::kMillisecond)->UseRealTime();

// One handshake and first table load over a fresh link; the error that ended it, if any.
std::optional<std::string> load_by_pages(async::Runtime& runtime, LinkConnector& connector, const DaemonPaths& paths,
                                         const std::string& url, std::int64_t tasks) {
    auto link = runtime.block_on(handshake(connector, async::system_clock(), url, paths.token, *paths.http_access)).value();
    if (!link.ok()) return "handshake failed: " + link.error().probe_text();
    const auto& daemon = *std::get<protocol::Box<protocol::DaemonSnapshot>>(link->snapshot.body.snapshot);
    const bool whole = static_cast<std::int64_t>(daemon.tasks.size()) == tasks;
    (void)runtime.block_on(link->socket->close());
    if (!whole) return "incomplete table";
    return std::nullopt;
}

// The yardstick's page texts are written before it is timed, and so are the stand-in's: one
// untimed load has it write every page of its table, which it then keeps while the table stays as
// it is. The loads timed after it measure the reading of pages, not the engine's writing of them.
bool stand_in_pages_written(benchmark::State& state, const StandIn& standin, std::int64_t tasks) {
    auto runtime = async::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value();
    auto connector = websocket_connector(async::reader_executor(runtime->executor()));
    const auto failed = load_by_pages(*runtime, *connector, standin.paths(), standin.url(), tasks);
    runtime->shutdown();
    if (failed) state.SkipWithError(("the untimed first load: " + *failed).c_str());
    return !failed;
}

void BM_LoadTaskTableByPages(benchmark::State& state) {
    quiet_logs();
    const auto tasks = state.range(0);
    StandIn standin(R"({"seedTasks": )" + std::to_string(tasks) + "}");
    if (!stand_in_pages_written(state, standin, tasks)) return;
    auto runtime = async::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value();
    // Read on the reader thread, as the agent's link is.
    auto connector = websocket_connector(async::reader_executor(runtime->executor()));
    auto paths = standin.paths();
    const auto url = standin.url();
    for (auto _ : state) {
        if (const auto failed = load_by_pages(*runtime, *connector, paths, url, tasks)) {
            state.SkipWithError(failed->c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * tasks);
    runtime->shutdown();
}
BENCHMARK(BM_LoadTaskTableByPages)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// What a running agent does on link-up: the connection task's handshake and table load, the
// snapshot's way through the link event queue and the projection, and the hub's tables taking it.
// Timed from the client's start to the rows being in the hub.
void BM_LoadTaskTableIntoHub(benchmark::State& state) {
    quiet_logs();
    const auto tasks = state.range(0);
    StandIn standin(R"({"seedTasks": )" + std::to_string(tasks) + "}");
    if (!stand_in_pages_written(state, standin, tasks)) return;
    for (auto _ : state) {
        auto runtime = async::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value();
        event_hub::EventHub hub{event_hub::AgentStateTables{}};
        async::ShutdownToken root;
        auto [notices, unread_notices] = async::channel<protocol::TaskNoticeDto>(event_hub::kCloudNotifyIntakeCapacity);
        const auto began = std::chrono::steady_clock::now();
        // Wired as the agent's start wires it: the link's task on the dedicated thread, its socket
        // read on the reader thread.
        auto client = DaemonClient::start(
                          async::dedicated_executor(runtime->executor()),
                          DaemonClient::Dependencies{
                              .paths = standin.paths(),
                              .supervisor = std::make_shared<NoLaunch>(),
                              .shutdown = root.child(),
                              .connector = websocket_connector(async::reader_executor(runtime->executor()))})
                          .value();
        auto projection = event_hub::daemon_event_projection(*client.take_link_events(), hub, std::nullopt,
                                                           event_hub::CloudNotifyIntake(notices), root);
        auto projecting = async::spawn(async::dedicated_executor(runtime->executor()), std::move(projection));
        std::size_t loaded = 0;
        for (int i = 0; i < 60000 && loaded != static_cast<std::size_t>(tasks); ++i) {
            loaded = hub.lock().tables().daemon().tasks.size();
            if (loaded != static_cast<std::size_t>(tasks)) std::this_thread::sleep_for(200us);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        root.cancel();
        projecting.abort();
        runtime->shutdown();
        if (loaded != static_cast<std::size_t>(tasks)) {
            state.SkipWithError("the hub did not get the whole table");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_LoadTaskTableIntoHub)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The page texts of a table of `tasks` rows as the stand-in seeds them, in pages of the stand-in's
// default size (both tables).
std::vector<std::string> seeded_page_texts(std::size_t tasks) {
    constexpr std::size_t kPageRows = 2000;
    std::vector<std::string> texts;
    for (std::size_t first = 0; first < tasks; first += kPageRows) {
        protocol::TablePage tasks_page;
        protocol::TablePage queue_page;
        tasks_page.epoch = queue_page.epoch = Uuid::new_v4().hyphenated();
        tasks_page.total = queue_page.total = tasks;
        queue_page.section = protocol::TableSection::queue;
        for (std::size_t i = first; i < std::min(first + kPageRows, tasks); ++i) {
            protocol::TaskDto task;
            task.task_id = Uuid::new_v4().hyphenated();
            task.url = "https://seed.invalid/file-" + std::to_string(i);
            task.file_name = "file-" + std::to_string(i);
            task.save_dir = "/home/someone/Downloads";
            task.status = protocol::task_status::kPaused;
            task.created_at = "2026-12-15T08:30:50.123Z";
            task.queue_id = "default";
            task.queue_order = static_cast<std::int32_t>(i + 1);
            queue_page.queue.push_back(protocol::QueueOrderEntryDto{task.task_id, static_cast<std::int64_t>(i + 1)});
            tasks_page.tasks.push_back(std::move(task));
        }
        tasks_page.next_cursor = "t" + std::to_string(first + kPageRows);
        queue_page.next_cursor = "q" + std::to_string(first + kPageRows) + ":" + queue_page.queue.back().task_id;
        for (auto* page : {&tasks_page, &queue_page}) {
            std::string text;
            protocol::TablePageAnswer{.jsonrpc = "2.0", .id = protocol::RequestId(std::int64_t{5}), .result = *page}
                .write_json(text);
            texts.push_back(std::move(text));
        }
    }
    return texts;
}

// The yardstick of the two loads above: the codec alone reading the same number of rows from the
// same page texts, each page's rows let go once read.
void BM_DecodeSameRowsFromPageTexts(benchmark::State& state) {
    const auto tasks = static_cast<std::size_t>(state.range(0));
    const auto texts = seeded_page_texts(tasks);
    for (auto _ : state) {
        std::size_t rows = 0;
        for (const auto& text : texts) {
            auto answer = protocol::TablePageAnswer::from_json(text);
            rows += answer->result.tasks.size() + answer->result.queue.size();
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tasks));
}
BENCHMARK(BM_DecodeSameRowsFromPageTexts)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same decode keeping every row, as a load must: the rows of each page moved onto lists made
// for the whole table, and all of them live at the end. Letting them go is not timed.
void BM_DecodeAndKeepSameRowsFromPageTexts(benchmark::State& state) {
    const auto tasks = static_cast<std::size_t>(state.range(0));
    const auto texts = seeded_page_texts(tasks);
    for (auto _ : state) {
        std::vector<protocol::TaskDto> table;
        std::vector<protocol::QueueOrderEntryDto> queue;
        table.reserve(tasks);
        queue.reserve(tasks);
        for (const auto& text : texts) {
            auto answer = protocol::TablePageAnswer::from_json(text);
            auto& page = answer->result;
            table.insert(table.end(), std::make_move_iterator(page.tasks.begin()), std::make_move_iterator(page.tasks.end()));
            queue.insert(queue.end(), std::make_move_iterator(page.queue.begin()), std::make_move_iterator(page.queue.end()));
        }
        benchmark::DoNotOptimize(table.data());
        state.PauseTiming();
        table = {};
        queue = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tasks));
}
BENCHMARK(BM_DecodeAndKeepSameRowsFromPageTexts)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvale::agent::daemon_client

BENCHMARK_MAIN();
