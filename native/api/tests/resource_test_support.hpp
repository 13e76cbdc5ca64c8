// resource_test_support.hpp: the `/api/v1` resource routes driven through the real router over the
// fake host, and the table row that most of their tests are made of.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_test_support.hpp"

namespace quorvale::api::testing {

inline constexpr std::string_view kResourceToken = "resource-token";

inline std::string header_value(const http::HttpResponse& response, std::string_view name) {
    const std::string* value = response.headers.first(name);
    return value != nullptr ? *value : std::string("<none>");
}

// One request and everything a client and the host see of it.
struct ResourceCase {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    unsigned status = 200;
    std::string reply;
    // The host calls the request made, in order; each "op args".
    std::vector<std::string> calls;
};

struct ResourceRig {
    ResourceRig() { group = api_server::router(host, open_config(std::string(kResourceToken))); }

    http::HttpResponse send(std::string method, std::string target, std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {
                                {"Host", "127.0.0.1:17800"}, {"x-quorvale-token", std::string(kResourceToken)}}) {
        return serve(*runtime, *group, request_of(std::move(method), std::move(target), std::move(body), std::move(headers)));
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& call : host->calls()) out.push_back(call.args.empty() ? call.op : call.op + " " + call.args);
        return out;
    }

    // Runs each case on a fresh host state of calls: what the table says must be all that happened.
    void check(const std::vector<ResourceCase>& cases) {
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            const std::size_t before = host->calls().size();
            const auto response = send(row.method, row.target, row.body);
            EXPECT_EQ(response.status, row.status);
            EXPECT_EQ(response.body, row.reply);
            EXPECT_EQ(header_value(response, "content-type"), "application/json");
            // Data replies carry no cache-control; message replies carry no-store.
            const bool message = response.body.starts_with("{\"success\":");
            EXPECT_EQ(header_value(response, "cache-control"), message ? "no-store" : "<none>");
            auto all = calls();
            EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), row.calls);
        }
    }

    std::unique_ptr<async::Runtime> runtime = api_runtime();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<http::RouteGroup> group;
};

}  // namespace quorvale::api::testing
