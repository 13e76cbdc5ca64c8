// main.cpp: the agent's process entry.
// Everything that decides lives in runtime/entry; here only what needs the program itself: the
// heap probe (mimalloc is linked into the executable alone) and the immediate exit of a one-shot.
#include <cstdio>
#include <cstdlib>
#include <memory>

#if defined(QUORVALE_WITH_MIMALLOC)
#include <mimalloc.h>
#endif

#include "base/log.hpp"
#include "logging/setup.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "runtime/entry.hpp"
#include "update/restart.hpp"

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

// mimalloc hands pages that fall empty back to the system only when the thread that owns them calls
// into it again after the delay, so the delay is kept short (see kHeapDecommitDelayMs).
void tune_heap() {
#if defined(QUORVALE_WITH_MIMALLOC)
    mi_option_set(mi_option_decommit_delay, agent::runtime::kHeapDecommitDelayMs);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    namespace runtime = agent::runtime;
    tune_heap();
    runtime::prepare_process();
    const auto args = runtime::command_line_args(argc, argv);

    // The watch over an updated program's first start runs from the previous program's file.
    if (auto status = agent::update::restart::run_start_watch(args)) std::_Exit(*status);

    const agent::platform::Opener opener(agent::platform::system_process_runner());
    if (auto status = runtime::run_one_shot(args, opener)) {
        // At once and without unwinding: a one-shot command leaves nothing behind but its status.
        std::_Exit(static_cast<int>(*status));
    }

    auto hooks = runtime::default_entry_hooks(agent::logging::process_facts(argc, argv));
    hooks.set_up_logging = [set_up = std::move(hooks.set_up_logging)] {
        set_up();
        report_heap();
    };
    auto result = runtime::run_agent(args, hooks);
    if (!result) {
        // The error's debug form, e.g. StartupError { kind: GatewayBind, source: "..." }.
        std::fprintf(stderr, "Error: %s\n", result.error().debug().c_str());
        return 1;
    }
    return 0;
}
