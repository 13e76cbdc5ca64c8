// mdns_probe.cpp: drives the link's own responder and browser from the command line, for the
// interoperability test against another mDNS implementation inside a private network namespace.
//   mdns_probe advertise <fingerprint> <port> <name> <platform> <version>   (until stdin closes)
//   mdns_probe browse <own fingerprint> <seconds>   (prints each listed device as one JSON line)
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "async/runtime.hpp"
#include "link/discovery/advertiser.hpp"
#include "link/discovery/browser.hpp"
#include "link/discovery/system_responder.hpp"
#include "protocol/link_records.hpp"

namespace {

using namespace quorvale;
using namespace quorvale::link::discovery;

// Answers each lookup with success and an empty optional, so browsing runs as on a device that has
// no known peers.
class ProbeDirectory final : public PeerDirectory {
public:
    net::awaitable<Result<std::optional<KnownPeer>, link::LinkError>> get_peer(std::string) override {
        co_return std::optional<KnownPeer>();
    }
};

class ProbeEvents final : public DiscoveryEvents {
public:
    net::awaitable<bool> peer_discovered(DiscoveryCandidate candidate) override {
        std::string line;
        protocol::LinkDiscoveredPeer::from_candidate(candidate).write_json(line);
        std::printf("%s\n", line.c_str());
        // Output to a pipe is normally block-buffered, so without the flush a test reading the
        // lines would see them only when the buffer fills or the process ends.
        std::fflush(stdout);
        co_return true;
    }
    net::awaitable<bool> peer_lost() override { co_return true; }
};

int advertise(int argc, char** argv) {
    // The count includes the program name and the mode: two plus the five values.
    if (argc != 7) return 2;
    MdnsAdvertiser advertiser(system_mdns_platform());
    const link::Advertisement record{.fingerprint = argv[2],
                                     .profile = {.name = argv[4], .platform = argv[5], .app_version = argv[6]},
                                     .port = static_cast<std::uint16_t>(std::stoi(argv[3])),
                                     .addresses = {}};
    if (auto started = advertiser.start(record); !started.ok()) {
        std::fprintf(stderr, "advertising failed: %s\n", started.error().display().c_str());
        return 1;
    }
    std::printf("advertising\n");
    std::fflush(stdout);
    std::string ignored;
    // Blocks until end of input and discards what it reads, so the test ends the advertisement by
    // closing the pipe.
    while (std::getline(std::cin, ignored)) {
    }
    advertiser.stop();
    return 0;
}

// Discovery reports through ProbeEvents, which prints the lines; this function only sets up, waits
// and tears down.
int browse(int argc, char** argv) {
    if (argc != 4) return 2;
    auto runtime = async::Runtime::create({.worker_threads = 2}).value();
    auto platform = system_mdns_platform();
    // Declared after the runtime and the platform it is given, so it is destroyed before both of
    // them.
    Discovery discovery(*platform, runtime->executor(), argv[2], true, std::make_shared<ProbeDirectory>(),
                        std::make_shared<ProbeEvents>());
    if (auto started = discovery.start_discovery(); !started) {
        std::fprintf(stderr, "browsing failed: %s\n", started.error().display().c_str());
        return 1;
    }
    // The main thread only waits here; the argument sets how long browsing may find devices.
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[3])));
    // Browsing is stopped before the runtime whose executor it was given is shut down.
    discovery.stop_discovery();
    runtime->shutdown();
    return 0;
}

}  // namespace

// Exit codes: 0 after a completed run, 1 when advertising or browsing could not start, 2 for an
// unknown mode or a wrong number of arguments.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "advertise") return advertise(argc, argv);
    if (mode == "browse") return browse(argc, argv);
    std::fprintf(stderr, "usage: mdns_probe advertise <fp> <port> <name> <plat> <ver> | browse <own fp> <seconds>\n");
    return 2;
}
