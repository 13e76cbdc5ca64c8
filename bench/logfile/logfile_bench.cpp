// logfile_bench.cpp: records per second into agent.log from eight threads at INFO, and the cost of a suppressed record.
// Every thread writes distinct messages (letters, not digits, tell them apart) so nothing is suppressed there.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "logfile/log_file.hpp"

namespace {

using quorvale::logfile::LogFile;
using quorvale::logfile::LogLevel;

std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvale-logfile-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

LogFile& shared_file(const char* stem) {
    auto opened = LogFile::open(bench_dir(), stem, "  version: bench\n");
    if (!opened) std::abort();
    return *std::move(opened).value().release();
}

// A distinct, digit-free tag for a record number: the repeat table must see each record as new.
std::string letters(std::uint64_t n) {
    std::string out;
    do {
        out += static_cast<char>('a' + n % 26);
        n /= 26;
    } while (n != 0);
    return out;
}

void BM_RecordsAtInfoFrom8Threads(benchmark::State& state) {
    static LogFile& file = shared_file("threads");
    const std::string prefix = "quorvale_agent::daemon_client: task event applied kind=taskChanged task=" +
                               letters(static_cast<std::uint64_t>(state.thread_index())) + "-";
    std::uint64_t n = 0;
    std::string text;
    for (auto _ : state) {
        text = prefix;
        text += letters(n++);
        file.write_deduplicated(LogLevel::info, text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordsAtInfoFrom8Threads)->Threads(8)->UseRealTime();

void BM_SuppressedRecord(benchmark::State& state) {
    static LogFile& file = shared_file("suppressed");
    // Only the digits differ: after its first ten records in the window, this message is counted, not written.
    std::uint64_t seq = 0;
    std::string text;
    for (auto _ : state) {
        text = "quorvale_agent::event_pump: frame coalesced seq=";
        text += std::to_string(seq++);
        text += " queued=17";
        file.write_deduplicated(LogLevel::info, text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedRecord);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(bench_dir(), ignored);
    return 0;
}
