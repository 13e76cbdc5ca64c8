// relay_exchange.hpp: talking to the agent's browser bridge the way a browser does: request frames
// on a relay's standard input, reply frames on its standard output.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "process_harness.hpp"

namespace quorvale::e2e {

// A bridge frame: the body's length in 4 bytes of native order, then the body.
inline std::string framed(const std::string& body) {
    std::string out(4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size());
    std::memcpy(out.data(), &length, 4);
    return out + body;
}

// The bodies of the reply frames in `bytes`, in order.
inline std::vector<std::string> reply_bodies(std::string_view bytes) {
    std::vector<std::string> bodies;
    while (bytes.size() >= 4) {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data(), 4);
        if (bytes.size() - 4 < length) break;
        bodies.emplace_back(bytes.substr(4, length));
        bytes.remove_prefix(4 + length);
    }
    return bodies;
}

// What `program` (the relay, or a launcher script that execs it), started with the extension's
// origin under `home`, writes to its standard output for the request frames of `bodies`; a
// description of the failure when it does not end well.
inline std::string relay_exchange(const std::string& program, const std::filesystem::path& home,
                                  const std::filesystem::path& work, const std::vector<std::string>& bodies) {
    const std::filesystem::path request = work / "request.bin";
    const std::filesystem::path reply = work / "reply.bin";
    std::string frames;
    for (const auto& body : bodies) frames += framed(body);
    test_files::write_file(request, frames);
    std::filesystem::remove(reply);
    ChildProcess relay("/bin/sh", {"-c", "\"$RELAY\" chrome-extension://hcbmofpknjgldaiepkbofgnmcjdlhkpa/ < \"$REQUEST\" > \"$REPLY\""},
                       {{"HOME", home.string()}, {"RELAY", program}, {"REQUEST", request.string()}, {"REPLY", reply.string()}});
    // Generous: a batch of large frames takes the sanitized build seconds on a loaded machine.
    const auto status = relay.wait_exit(std::chrono::seconds(60));
    if (!status || *status != 0) return "relay failed: " + relay.stderr_text();
    return read_file(reply.string());
}

// The bridge socket of an agent whose home folder is `home`.
inline std::filesystem::path bridge_socket_path(const std::filesystem::path& home) {
    return home / ".local/share/quorvale/ipc/quorvale.sock";
}

// What the relay itself answers for the request frames of `bodies`.
inline std::string through_relay(const std::filesystem::path& home, const std::filesystem::path& work,
                                 const std::vector<std::string>& bodies) {
    return relay_exchange(QUORVALE_NMH_BINARY, home, work, bodies);
}

}  // namespace quorvale::e2e
