// link_store_bench.cpp: saving one linked peer among 50 in a realistic agent state, which writes
// the whole state file durably, beside the floor of that work: one write and fsync of the same
// bytes to the same folder, measured in the same run. A probe round that changes no peer must
// write nothing; its counter `writes` says how many writes it caused.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "async/runtime.hpp"
#include "base/log.hpp"
#include "device_link/storage/link_storage.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::device_link::storage {
namespace {

constexpr int kPeers = 50;

std::string bench_fingerprint(int i) {
    std::string out = std::to_string(i);
    out.insert(0, 64 - out.size(), 'f');
    return out;
}

link::LinkedPeer bench_peer(int i) {
    link::LinkedPeer peer;
    peer.fingerprint = bench_fingerprint(i);
    peer.identity_pub.fill(static_cast<std::uint8_t>(i));
    peer.name = "Device " + std::to_string(i);
    peer.platform = i % 2 ? "linux" : "windows";
    peer.link_secret.bytes().fill(static_cast<std::uint8_t>(i + 1));
    peer.candidates = {{protocol::LinkRouteKind::direct, "192.168.1." + std::to_string(i) + ":17800"},
                       {protocol::LinkRouteKind::direct, "[fd00::" + std::to_string(i) + "]:17800"}};
    peer.app_version = "3.4.1";
    peer.default_save_dir = "/home/user/Downloads";
    peer.path_style = "posix";
    peer.paired_at = 1'700'000'000 + i;
    peer.last_seen_at = 1'700'100'000 + i;
    return peer;
}

struct BenchStore {
    BenchStore() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvale-bench-link-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        state::AgentState initial;
        initial.device_name = "Workstation";
        initial.device_id = "0b6f3c8e-7d1a-4e55-9c1e-2f4b8a9d6e10";
        initial.link_identity = boost::json::value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
        for (int i = 0; i < kPeers; ++i) initial.linked_devices.emplace_back(peer_to_value(bench_peer(i)));
        store.emplace(std::move(initial), std::make_shared<state::DataDirectory>(dir));
        link = std::make_shared<AgentLinkStore>(
            *store, [this](const state::AgentState& state) -> net::awaitable<Result<void, state::AgentStateError>> {
                ++writes;
                co_return co_await store->persist_snapshot(state);
            });
    }
    ~BenchStore() { std::filesystem::remove_all(dir); }

    // The bytes a save writes: the whole state as the store serializes it.
    std::string serialized_state() {
        auto bytes = runtime->block_on([](state::AgentStateStore copy) -> net::awaitable<std::string> {
            auto locked = co_await copy.lock();
            co_return state::serialize_state(*locked).value();
        }(*store));
        return bytes.ok() ? bytes.value() : std::string();
    }

    std::filesystem::path dir;
    std::optional<state::AgentStateStore> store;
    std::shared_ptr<AgentLinkStore> link;
    std::atomic<int> writes{0};
    std::unique_ptr<async::Runtime> runtime = std::move(async::Runtime::create({.worker_threads = 1, .blocking_threads = 2})).value();
};

void BM_SavePeerAmong50(benchmark::State& bench) {
    log::set_filter(log::Filter(log::Level::warn));
    BenchStore fixture;
    link::LinkedPeer peer = bench_peer(kPeers / 2);
    for (auto _ : bench) {
        ++peer.last_seen_at;
        auto saved = fixture.runtime->block_on(fixture.link->save_peer(peer));
        if (!saved.ok() || !saved.value().ok()) bench.SkipWithError("save_peer failed");
    }
    bench.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(fixture.dir / "agent-state.json"));
}
BENCHMARK(BM_SavePeerAmong50)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainWriteAndFsyncOfTheSameBytes(benchmark::State& bench) {
    log::set_filter(log::Filter(log::Level::warn));
    BenchStore fixture;
    const std::string text = fixture.serialized_state();
    const auto path = fixture.dir / "plain.json";
    for (auto _ : bench) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
            bench.SkipWithError("write failed");
        }
        ::close(fd);
    }
    bench.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PlainWriteAndFsyncOfTheSameBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor of a write that no crash can leave half done: a new file written and flushed, renamed
// over the old one, and the folder flushed so the rename itself survives; what the state store does.
void BM_AtomicReplaceOfTheSameBytes(benchmark::State& bench) {
    log::set_filter(log::Filter(log::Level::warn));
    BenchStore fixture;
    const std::string text = fixture.serialized_state();
    const auto path = fixture.dir / "replaced.json";
    const auto temp = fixture.dir / "replaced.json.tmp";
    for (auto _ : bench) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
            bench.SkipWithError("write failed");
        }
        ::close(fd);
        const int dir = ::open(fixture.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (::rename(temp.c_str(), path.c_str()) != 0 || dir < 0 || ::fsync(dir) != 0) bench.SkipWithError("rename failed");
        ::close(dir);
    }
}
BENCHMARK(BM_AtomicReplaceOfTheSameBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a probe round asks of the store for every peer whose record did not change.
void BM_UnchangedProbeRoundOver50(benchmark::State& bench) {
    log::set_filter(log::Filter(log::Level::warn));
    BenchStore fixture;
    for (auto _ : bench) {
        auto round = fixture.runtime->block_on([](std::shared_ptr<AgentLinkStore> link) -> net::awaitable<void> {
            for (int i = 0; i < kPeers; ++i) {
                (void)co_await link->update_peer(bench_fingerprint(i), [](link::LinkedPeer&) { return false; });
            }
        }(fixture.link));
        benchmark::DoNotOptimize(round);
    }
    bench.counters["writes"] = fixture.writes.load();
}
BENCHMARK(BM_UnchangedProbeRoundOver50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quorvale::agent::device_link::storage

BENCHMARK_MAIN();
