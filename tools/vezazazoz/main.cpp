// vezazazoz: the stand-in for the download engine daemon, written from what the agent expects of it.
// Simulates transfers in memory without touching the network; QUORVALE_DAEMON_SCENARIO names a
// file of switches that make it misbehave on purpose (see vezazazoz/scenario.hpp).
#include <csignal>
#include <exception>

#include "base/log.hpp"
#include "vezazazoz/daemon.hpp"

int main() {
    // A peer that goes away mid-write must not kill the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return quorvale::vezazazoz::run_daemon(quorvale::process_environment());
    } catch (const std::exception& error) {
        quorvale::log::write(quorvale::log::Level::error, "vezazazoz::daemon", "vezazazoz failed",
                             {{"error", error.what()}});
        return 1;
    }
}
