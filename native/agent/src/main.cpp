// main.cpp: the agent's process entry.
// Runs the agent's runtime on the main thread until a shutdown signal ends it.
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#if defined(QUORVALE_WITH_MIMALLOC)
#include <mimalloc.h>
#endif

#include "base/error.hpp"
#include "base/log.hpp"
#include "logging/setup.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace quorvale;
constexpr log::Logger kLog("quorvale_agent::main");

// Whether the process heap is mimalloc's: every allocation of the agent must go through it.
void report_heap() {
    auto probe = std::make_unique<char[]>(256);
#if defined(QUORVALE_WITH_MIMALLOC)
    const bool in_mimalloc = mi_is_in_heap_region(probe.get());
    kLog.debug("heap allocator", {{"mimalloc", in_mimalloc}, {"version", mi_version()}});
#else
    kLog.debug("heap allocator", {{"mimalloc", false}});
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    bool autostart = false;
    for (int i = 1; i < argc; ++i) autostart = autostart || std::string_view(argv[i]) == "--autostart";

    agent::logging::setup(agent::logging::process_facts(argc, argv));
    report_heap();

    auto result = agent::runtime::block_on_agent(
        {.tray_unavailable = agent::runtime::TrayUnavailableReason::notBuilt, .autostart = autostart});
    agent::logging::write_exit_report(result.ok() ? std::nullopt : std::optional<Error>(result.error()));
    if (!result.ok()) {
        std::fprintf(stderr, "Error: %s\n", agent::logging::format_error_chain(result.error()).c_str());
        return 1;
    }
    return 0;
}
