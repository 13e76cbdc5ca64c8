// cloud_stand_in.hpp: the stand-in cloud (tools/vodavuroz) for whole-process tests: it records
// every request with its arrival time and answers as its scenario file says.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "process_harness.hpp"

namespace quorvale::e2e {

// Now on the clock of the stand-in's "atMs" arrival times: milliseconds since the Unix epoch.
inline std::int64_t stand_in_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct CloudStandIn {
    // Listens on `host`, a loopback address.
    explicit CloudStandIn(const std::string& host = "127.0.0.1");
    ~CloudStandIn();
    CloudStandIn(const CloudStandIn&) = delete;
    CloudStandIn& operator=(const CloudStandIn&) = delete;

    // Replaces the scenario's routes: rules matched before the stand-in's own accounts.
    void routes(boost::json::array rules) const;
    // Every recorded request, in arrival order.
    std::vector<boost::json::object> recorded() const;
    // Recorded requests of `method` whose path (the target without its query) is `path`, in
    // arrival order.
    std::vector<boost::json::object> requests_to(const std::string& method, const std::string& path) const;

    TempDir dir;
    std::filesystem::path record = dir.path() / "requests.jsonl";
    std::filesystem::path scenario = dir.path() / "scenario.json";
    std::unique_ptr<ChildProcess> process;
    // Empty (and the port 0) when the stand-in never named its address.
    std::string base_url;
    std::uint16_t port = 0;
};

}  // namespace quorvale::e2e
