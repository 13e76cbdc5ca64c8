// support_bundle_bench.cpp: one support bundle over 200 MB of realistic agent and engine logs
// (40 files of 5 MB: requests with queries and tokens, header lines, home-folder paths, plain
// progress lines), written to disk and synchronised, beside `zip -0` storing the same 40 files,
// measured in the same run. The bundle reads, sanitises and archives; zip only reads and
// archives, so the ratio is the cost of the cleaning passes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "async/runtime.hpp"
#include "base/log.hpp"
#include "diagnostics/bundle.hpp"
#include "log_export/log_export.hpp"
#include "support/fake_engine.hpp"

namespace quorvale::agent::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr int kFilesPerFolder = 20;
constexpr std::size_t kFileSize = 5u << 20;

std::string bench_line(std::mt19937& random, std::uint64_t n) {
    static const char* targets[] = {"quorvale_agent::gateway", "quorvale_agent::daemon_client", "quorvale_agent::capture",
                                    "vezazazoz::task", "vezazazoz::tracker", "quorvale_agent::cloud"};
    const char* target = targets[random() % std::size(targets)];
    const std::string stamp = "2026-12-16T03:" + std::to_string(10 + n % 50) + ":" + std::to_string(10 + n % 49) + ".123456Z";
    switch (random() % 10) {
        case 0:
            return stamp + " INFO " + target + ": task created url=https://cdn.example.com/files/archive-" +
                   std::to_string(n) + ".iso?expires=1765000000&signature=abcdef0123456789abcdef&user=42 save_dir=/home/alice/Downloads\n";
        case 1:
            return stamp + " DEBUG " + target + ": request headers Cookie: session=" + std::to_string(n * 7919) +
                   "; theme=dark Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig\n";
        case 2:
            return stamp + " WARN " + target + ": tracker announce failed url=http://tracker.example.org:6969/announce?info_hash=%12%34%56%78%9a%bc%de%f0&peer_id=-QV0001-abcdefghijkl&port=51413 error=timeout\n";
        case 3:
            return stamp + " INFO " + target + ": proxy configured proxy=http://user:pass@proxy.local:3128 no_proxy=localhost\n";
        default:
            return stamp + " INFO " + target + ": progress task=" + std::to_string(n % 977) + " downloaded=" +
                   std::to_string(n * 65536) + " speed=" + std::to_string(n % 100000) + " peers=" + std::to_string(n % 50) + "\n";
    }
}

void bench_write_logs(const fs::path& folder, int seed) {
    fs::create_directories(folder);
    std::mt19937 random(static_cast<std::uint32_t>(seed));
    std::uint64_t n = 0;
    for (int f = 0; f < kFilesPerFolder; ++f) {
        std::string text;
        text.reserve(kFileSize + 512);
        while (text.size() < kFileSize) text += bench_line(random, n++);
        std::ofstream(folder / ("log" + std::to_string(f) + ".log"), std::ios::binary) << text;
    }
}

// The engine answers its description with its log folder and nothing else.
std::shared_ptr<testing::FakeEngine> bench_engine(const fs::path& logs) {
    auto engine = std::make_shared<testing::FakeEngine>();
    engine->set_linked(true);
    engine->on("daemon.diagnostics.describe",
               [logs](const auto&) { return testing::FakeEngine::Reply(boost::json::value{{"logDir", logs.string()}}); });
    return engine;
}

struct BenchFolders {
    BenchFolders() {
        std::string pattern = (fs::temp_directory_path() / "quorvale-bench-bundle-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        bench_write_logs(root / "agent" / "logs", 1);
        bench_write_logs(root / "engine" / "logs", 2);
    }
    ~BenchFolders() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

BenchFolders& folders() {
    static BenchFolders shared;
    return shared;
}

void BM_SupportBundle(benchmark::State& state) {
    log::set_filter(log::Filter(log::Level::warn));
    auto& dirs = folders();
    auto runtime = async::Runtime::create({.worker_threads = 2, .blocking_threads = 8});
    if (!runtime.ok()) {
        state.SkipWithError("no runtime");
        return;
    }
    auto context = std::make_shared<DoctorContext>(DoctorContext{
        .daemon = bench_engine(dirs.root / "engine" / "logs"),
        .hub = event_hub::EventHub{event_hub::AgentStateTables(protocol::AgentSnapshot{})},
        .agent_data_dir = dirs.root / "agent",
        .quick_exits = [] { return 0u; },
        .new_file_owner = [] { return Result<uid_t, std::error_code>(uid_t{0}); },
    });
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto result = (*runtime)->block_on(export_logs(context, protocol::LogExportParams{(dirs.root / "bundle.zip").string()}));
        if (!result.ok() || !result.value().ok()) {
            state.SkipWithError("export failed");
            break;
        }
        bytes = result.value().value().bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["archive_MB"] = static_cast<double>(bytes) / 1e6;
    (*runtime)->shutdown();
}

void BM_ZipStored(benchmark::State& state) {
    auto& dirs = folders();
    const fs::path out = dirs.root / "plain.zip";
    const std::string command = "cd '" + dirs.root.string() + "' && rm -f plain.zip && zip -0 -q plain.zip agent/logs/*.log engine/logs/*.log && sync -f plain.zip";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("zip -0 failed (is Debian's zip installed?)");
            break;
        }
    }
    std::error_code error;
    const auto size = fs::file_size(out, error);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (error ? 0 : size)));
}

// One 5 MB log through the nine rules on one thread: the cleaning's share of the bundle.
void BM_SanitizeOneLog(benchmark::State& state) {
    std::mt19937 random(3);
    std::string text;
    for (std::uint64_t n = 0; text.size() < kFileSize; ++n) text += bench_line(random, n);
    for (auto _ : state) benchmark::DoNotOptimize(log_export::apply_sanitize_rules(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A warm page cache for both: the logs are written once before either runs.
BENCHMARK(BM_ZipStored)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SupportBundle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SanitizeOneLog)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvale::agent::diagnostics

BENCHMARK_MAIN();
