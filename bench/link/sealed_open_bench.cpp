// sealed_open_bench.cpp: LinkManager::open_sealed_request on 1 KiB bodies, once with an empty
// replay cache and once with 10,000 live entries, so the two rates can be compared; and the
// replay cache's own check beside a linear pass over the same entries, as a reference.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/clock.hpp"
#include "link/crypto/sealed_crypto.hpp"
#include "link/manager/manager.hpp"

namespace {

namespace net = boost::asio;
using namespace quorvale;
using namespace quorvale::link;

const std::string kRequester(64, 'a');

// Holds one linked peer; nothing else is asked of it here.
class BenchStore final : public LinkStore {
public:
    LinkedPeer peer;
    net::awaitable<Result<std::optional<crypto::Secret32>, LinkError>> load_identity_seed() override {
        crypto::Secret32 seed;
        seed.bytes().fill(3);
        co_return std::optional<crypto::Secret32>(seed);
    }
    net::awaitable<Result<void, LinkError>> save_identity_seed(crypto::Secret32) override { co_return Result<void, LinkError>{}; }
    net::awaitable<Result<void, LinkError>> save_peer(LinkedPeer) override { co_return Result<void, LinkError>{}; }
    net::awaitable<Result<std::vector<LinkedPeer>, LinkError>> list_peers() override {
        co_return std::vector<LinkedPeer>{peer};
    }
    net::awaitable<Result<std::optional<LinkedPeer>, LinkError>> get_peer(std::string fingerprint) override {
        if (fingerprint != peer.fingerprint) co_return std::optional<LinkedPeer>{};
        co_return std::optional<LinkedPeer>(peer);
    }
    net::awaitable<Result<bool, LinkError>> remove_peer(std::string) override { co_return false; }
    net::awaitable<Result<void, LinkError>> touch_peer(std::string, std::int64_t) override { co_return Result<void, LinkError>{}; }
    net::awaitable<Result<void, LinkError>> save_peer_candidates(std::string, std::vector<protocol::PeerCandidate>) override {
        co_return Result<void, LinkError>{};
    }
    net::awaitable<Result<PeerUpdate, LinkError>> update_peer(std::string, std::function<bool(LinkedPeer&)>) override {
        co_return PeerUpdate::unchanged;
    }
    // The checks are measured, not the store: the record of served requests keeps nothing here
    // (the in-memory cache still refuses a replay).
    net::awaitable<Result<std::vector<SpentRequest>, LinkError>> load_spent_requests() override {
        co_return std::vector<SpentRequest>{};
    }
    net::awaitable<Result<void, LinkError>> record_spent_request(SpentRequest, std::int64_t) override {
        co_return Result<void, LinkError>{};
    }
};

class NoHttp final : public LinkHttpClient {
public:
    net::awaitable<Result<wire::PeerAnswer, std::string>> send(LinkHttpRequest) override {
        co_return Err(std::string("no network in this benchmark"));
    }
};

template <typename T>
T run_now(net::io_context& context, net::awaitable<T> task) {
    std::optional<T> out;
    net::co_spawn(context, [](net::awaitable<T> task, std::optional<T>& out) -> net::awaitable<void> {
        out.emplace(co_await std::move(task));
    }(std::move(task), out), net::detached);
    context.restart();
    context.run();
    return std::move(*out);
}

struct Rig {
    net::io_context context;
    async::ManualClock clock;
    std::shared_ptr<BenchStore> store = std::make_shared<BenchStore>();
    std::shared_ptr<LinkManager> manager;
    std::optional<LinkEventReceiver> events;
    std::string body;  // 1 KiB of plaintext
    std::uint64_t counter = 0;

    Rig() : body(1024, 'x') {
        store->peer.fingerprint = kRequester;
        store->peer.link_secret.bytes().fill(9);
        auto [sender, receiver] = async::channel<LinkEvent>(kLinkEventCapacity);
        events.emplace(std::move(receiver));
        LinkManagerConfig config;
        config.profile.name = "Bench";
        LinkManagerParts parts{.store = store, .http = std::make_shared<NoHttp>(), .advertiser = nullptr, .hooks = {},
                               .env = LinkEnvironment{.clock = &clock}};
        manager = LinkManager::assemble(LinkIdentity::generate(), std::move(config), std::move(parts), std::move(sender),
                                        context.get_executor())
                      .value();
    }

    struct Request {
        sealed::SealedRequestHeaders headers;
        std::string sealed_body;
    };

    std::int64_t unix_now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    }

    // A new request, as the peer would seal it at `ts`.
    Request next(std::int64_t ts) {
        const std::string nonce = "n" + std::to_string(++counter);
        const std::string& responder = manager->identity().fingerprint();
        const crypto::RequestParts parts{.method = "POST", .path = sealed::kTasksPath, .nonce = nonce, .requester = kRequester,
                                         .responder = responder};
        const crypto::Secret32 key = crypto::aead_key(store->peer.link_secret);
        std::string sealed_body = crypto::seal(key, crypto::request_aad(parts), body, LinkEnvironment{}.random);
        std::string tag = crypto::request_tag(store->peer.link_secret, parts, ts, sealed_body);
        return Request{.headers = {.device = kRequester, .nonce = nonce, .tag = std::move(tag), .enc = "v2", .ts = ts},
                       .sealed_body = std::move(sealed_body)};
    }

    bool open(const Request& request) {
        return run_now(context, manager->open_sealed_request(sealed::kTasksPath, request.headers, request.sealed_body)).ok();
    }
};

// `live` entries in the cache before the first timed check. Requests are sealed ahead of the
// timed loop in batches, so only the responder's checks are measured.
void open_sealed_request(benchmark::State& state) {
    Rig rig;
    const auto live = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = 0; i < live; ++i) {
        if (!rig.open(rig.next(rig.unix_now()))) state.SkipWithError("a prefilled request was refused");
    }
    // Without live entries, each request's entry has expired by the next check: the clock
    // moves 121 s between checks, still inside the window of the next request.
    const auto step = live == 0 ? std::chrono::seconds(121) : std::chrono::seconds(0);
    std::vector<Rig::Request> batch;
    std::size_t at = 0;
    for (auto _ : state) {
        if (at == batch.size()) {
            state.PauseTiming();
            batch.clear();
            const std::int64_t base = rig.unix_now();
            for (std::int64_t i = 1; i <= 256; ++i) batch.push_back(rig.next(base + i * step.count()));
            at = 0;
            state.ResumeTiming();
        }
        rig.clock.advance(step);
        if (!rig.open(batch[at++])) state.SkipWithError("a request was refused");
    }
    state.counters["cache_entries_at_end"] = static_cast<double>(rig.manager->replay_cache_size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(open_sealed_request)->Arg(0)->Arg(10000)->ArgName("live_entries");

// The replay check alone over 10,000 live entries: the cache's expiry index against one linear
// pass over a map, which is what pruning on every check would cost without the index.
void replay_check_indexed(benchmark::State& state) {
    sealed::ReplayCache cache;
    for (int i = 0; i < 10000; ++i) cache.check_and_insert("d:prefill" + std::to_string(i), 1000, 1000000);
    std::uint64_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(cache.check_and_insert("d:" + std::to_string(++n), 1000, 1000000));
}
BENCHMARK(replay_check_indexed);

void replay_check_linear_reference(benchmark::State& state) {
    std::unordered_map<std::string, std::int64_t> cache;
    for (int i = 0; i < 10000; ++i) cache.emplace("d:prefill" + std::to_string(i), 1000000);
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::int64_t now = 1000;
        std::erase_if(cache, [now](const auto& entry) { return entry.second <= now; });
        benchmark::DoNotOptimize(cache.emplace("d:" + std::to_string(++n), 1000000).second);
    }
}
BENCHMARK(replay_check_linear_reference);

}  // namespace

BENCHMARK_MAIN();
