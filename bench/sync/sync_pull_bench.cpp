// sync_pull_bench.cpp: what a sync cycle does with a large pull (parse the answer, read it as a
// pull result, decode its 10,000 items and merge them into the agent state), beside the floor of
// that work measured in the same run: Boost.JSON parsing the same answer text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "sync/merge.hpp"
#include "sync/wire.hpp"

namespace quorvale::agent::sync {
namespace {

constexpr int kItems = 10'000;

// Per-theme settings (each a small theme document) with a few plain settings among them, as a
// device that synced many themes would pull them.
std::string pull_answer() {
    boost::json::array items;
    char key[64];
    for (int i = 0; i < kItems; ++i) {
        boost::json::object item;
        if (i % 100 == 0) {
            item["key"] = "general.locale";
            item["value"] = "de";
        } else {
            std::snprintf(key, sizeof key, "appearance.custom_themes.theme_%05d", i);
            item["key"] = key;
            item["value"] = R"({"name":"Theme","colors":{"background":"#101010","accent":"#3366ff"}})";
        }
        item["deleted"] = false;
        item["version"] = 1000 + i;
        item["deviceId"] = "other-device";
        item["editedAt"] = 1'760'000'000'000LL + i;
        items.push_back(std::move(item));
    }
    return boost::json::serialize(boost::json::object{{"revision", 1000 + kItems}, {"resync", false}, {"items", items}});
}

const std::string& answer() {
    static const std::string text = pull_answer();
    return text;
}

void BM_DecodeAndMergePull(benchmark::State& bench) {
    const std::string& text = answer();
    std::size_t merged = 0;
    for (auto _ : bench) {
        state::AgentState target;
        const boost::json::value value = boost::json::parse(text);
        auto pulled = PullResult::from_value(value);
        if (!pulled) {
            bench.SkipWithError(pulled.error().display().c_str());
            return;
        }
        auto items = decode_items(pulled->items);
        auto outcome = merge_pulled(target, "this-device", std::move(items), DaemonValues{});
        merged = target.sync_entries.size();
        benchmark::DoNotOptimize(outcome);
    }
    bench.counters["entries"] = static_cast<double>(merged);
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAndMergePull)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParseOnly(benchmark::State& bench) {
    const std::string& text = answer();
    for (auto _ : bench) {
        boost::json::value value = boost::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvale::agent::sync

BENCHMARK_MAIN();
