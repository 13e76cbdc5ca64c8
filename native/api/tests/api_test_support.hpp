// api_test_support.hpp: a runner that drives one route through the API router's layers without
// a socket, over the fake host.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/runtime.hpp"
#include "server/router.hpp"
#include "server/testing/fake_host.hpp"

namespace quorvale::api::testing {

using test_hosts::FakeHost;

inline std::unique_ptr<async::Runtime> api_runtime() {
    auto runtime = async::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
    if (!runtime.ok()) throw std::runtime_error(runtime.error().display());
    return std::move(runtime).value();
}

// A configuration with the switch set present and every group on, loopback only, token `token`.
inline LocalApiConfig open_config(std::string token = {}) {
    LocalApiConfig config;
    config.version = "1.2.3";
    config.token = std::make_shared<CurrentTokenCell>(std::move(token));
    config.toggles = std::make_shared<ApiEndpointToggles>(
        EndpointToggles{.takeover = true, .jsonrpc = true, .api = true, .mcp = true, .cors = false});
    return config;
}

inline http::HttpRequest request_of(std::string method, std::string target, std::string body = {},
                                    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:17800"}}) {
    http::HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.body = std::move(body);
    for (auto& [name, value] : headers) request.headers.add(name, value);
    request.peer.ip = http::IpAddress::v4(127, 0, 0, 1);
    return request;
}

// Runs one request through the group; the answer must be a plain response.
inline http::HttpResponse serve(async::Runtime& runtime, http::RouteGroup& group, http::HttpRequest request) {
    auto outcome = runtime.block_on(group.handle(std::move(request)));
    if (!outcome.ok()) throw std::runtime_error(outcome.error().display());
    auto* response = std::get_if<http::HttpResponse>(&outcome.value());
    if (response == nullptr) throw std::runtime_error("not a plain response");
    return std::move(*response);
}

}  // namespace quorvale::api::testing
