// bridge_relay.hpp: talking to a running agent's browser bridge the way a browser does, through
// the relay program: length-prefixed frames on its standard input, reply frames on its output.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_dirs.hpp"

namespace quorvale::e2e {

// The bridge socket of an agent whose home folder is `home`.
inline std::filesystem::path bridge_socket_path(const std::filesystem::path& home) {
    return home / "Library/Application Support/quorvale/ipc/quorvale.sock";
}

// `body` behind its length in native byte order, as browsers frame native messages.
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

// What the relay writes to its standard output for the request frames of `bodies`, started with
// the home folder `home`; its files go to `work`.
inline std::string through_relay(const std::filesystem::path& home, const std::filesystem::path& work,
                                 const std::vector<std::string>& bodies) {
    const auto request = work / "request.bin";
    const auto reply = work / "reply.bin";
    std::string frames;
    for (const auto& body : bodies) frames += framed(body);
    test_files::write_file(request, frames);
    std::filesystem::remove(reply);
    ChildProcess relay("/bin/sh", {"-c", "\"$RELAY\" chrome-extension://bridge-test/ < \"$REQUEST\" > \"$REPLY\""},
                       {{"HOME", home.string()},
                        {"RELAY", QUORVALE_NMH_BINARY},
                        {"REQUEST", request.string()},
                        {"REPLY", reply.string()}});
    const auto status = relay.wait_exit(kStartLimit);
    if (!status || *status != 0) return "relay failed: " + relay.stderr_text();
    return read_file(reply.string());
}

}  // namespace quorvale::e2e
