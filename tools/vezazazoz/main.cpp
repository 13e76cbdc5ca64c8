// vezazazoz: the stand-in for the download engine daemon, written from what the agent expects of it.
// Simulates transfers in memory without touching the network; QUORVALE_DAEMON_SCENARIO names a
// file of switches that make it misbehave on purpose (see vezazazoz/scenario.hpp).
#include <malloc.h>

#include <csignal>
#include <exception>

#include "base/log.hpp"
#include "vezazazoz/daemon.hpp"

int main() {
    // A peer that goes away mid-write must not kill the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // The page texts of a large table come and go by the megabyte: the heap keeps the memory they
    // leave for the next ones instead of giving it back and faulting it in again for every page.
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
    try {
        return quorvale::vezazazoz::run_daemon(quorvale::process_environment());
    } catch (const std::exception& error) {
        quorvale::log::write(quorvale::log::Level::error, "vezazazoz::daemon", "vezazazoz failed",
                             {{"error", error.what()}});
        return 1;
    }
}
