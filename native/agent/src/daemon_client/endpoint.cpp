// endpoint.cpp: the daemon's published endpoint: the file "daemon-endpoint.json" or the default URL.
// The file is never repaired or removed here; the next resolution reads it again.
#include "daemon_client/endpoint.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "async/blocking.hpp"
#include "daemon_client/lease.hpp"
#include "protocol/codec.hpp"

namespace quorvale::agent::daemon_client {

QUORVALE_JSON_CODEC_IMPL(LocalEndpoint)

namespace {

struct FileBytes {
    bool missing = false;
    std::error_code error;
    std::string bytes;
};

FileBytes read_file(const std::filesystem::path& path) {
    FileBytes read;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            read.missing = true;
        } else {
            read.error = std::error_code(errno, std::generic_category());
        }
        return read;
    }
    char buffer[8192];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            read.error = std::error_code(errno, std::generic_category());
            break;
        }
        if (n == 0) break;
        read.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return read;
}

}  // namespace

namespace {

using Outcome = Result<std::optional<ResolvedEndpoint>, std::string>;

// The whole lookup of a published endpoint, blocking: the file, else the lease.
Outcome resolve_published(const std::filesystem::path& file, const std::filesystem::path& lock,
                          bool supervised_running) {
    auto read = read_file(file);
    if (read.missing) {
        // A lock that cannot even be opened counts as held: the default URL is then dialled.
        if (supervised_running || probe_daemon_lease(lock)) return Outcome(std::nullopt);
        return Outcome(ResolvedEndpoint{std::string(kDefaultDaemonUrl), EndpointSource::default_url});
    }
    if (read.error) return Err("could not read " + file.string() + ": " + read.error.message());
    auto record = LocalEndpoint::from_json(read.bytes);
    if (!record.ok()) return Err(file.string() + " is not valid: " + record.error().display());
    auto valid = daemon_url::validate(record->rpc_url);
    if (!valid.ok()) return Err(file.string() + " is not valid: " + valid.error());
    return Outcome(ResolvedEndpoint{std::move(record->rpc_url), EndpointSource::published});
}

}  // namespace

net::awaitable<Result<std::optional<ResolvedEndpoint>, std::string>> read_published(const DaemonPaths& paths,
                                                                                   bool supervised_running) {
    Outcome outcome(std::nullopt);
    if (paths.configured_url) {
        outcome = Outcome(ResolvedEndpoint{*paths.configured_url, EndpointSource::configured});
    } else {
        // The job is named before the await: g++ 12 destroys a closure created in a co_await operand twice.
        auto job = [file = paths.endpoint_file, lock = paths.lock_file, supervised_running] {
            return resolve_published(file, lock, supervised_running);
        };
        outcome = co_await async::run_blocking(std::move(job));
    }
    if (outcome.ok() && outcome.value()) paths.current_endpoint->replace(outcome.value()->url);
    co_return outcome;
}

}  // namespace quorvale::agent::daemon_client
