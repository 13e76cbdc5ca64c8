// The device link's method rows, and the refusals a linked device meets before any link operation.
#include "device_link/link_rpc.hpp"

#include <gtest/gtest.h>

#include <set>

#include <boost/json/parse.hpp>

#include "../test_runtime.hpp"
#include "ports/rpc_error.hpp"

namespace quorvale::agent::device_link {
namespace {

using ports::LinkCaller;

TEST(LinkRpcTest, EveryLinkMethodHasOneRow) {
    const std::set<std::string_view> expected = {
        "agent.link.pairingCode", "agent.link.stopPairing", "agent.link.discovery.set", "agent.link.probe",
        "agent.link.pairBegin",   "agent.link.pairFinish",  "agent.link.approve",       "agent.link.remove",
        "agent.link.rename",      "agent.link.refresh",     "agent.link.controlCredential", "agent.link.dispatch",
    };
    std::set<std::string_view> seen;
    for (const auto& row : link_methods()) {
        SCOPED_TRACE(std::string(row.name));
        // insert reports false for a name already seen. Comparing the two sets at the end would
        // not reveal a duplicate, because the set folds equal names into one.
        EXPECT_TRUE(seen.insert(row.name).second) << "named twice";
        EXPECT_NE(row.handler, nullptr);
    }
    EXPECT_EQ(seen, expected);
}

// The service has no link operations here: a call that got past its refusal would fail loudly.
TEST(LinkRpcTest, RefusedCallsAndUnknownNamesAreUnsupported) {
    struct Row {
        const char* method;
        std::optional<std::string> params;
        // The rows fall into two groups. Known methods are refused because the caller is a linked
        // device, whatever the parameters: pairBegin is refused with requestControl as a named
        // field, as the third array element, and when it is left out. The other names match no
        // row, since matching is exact: a capital letter, an empty last part or a trailing space
        // is enough to miss.
        LinkCaller caller;
    } rows[] = {
        {"agent.link.controlCredential", R"({"fingerprint":"f"})", LinkCaller::linked_device},
        {"agent.link.pairingCode", std::nullopt, LinkCaller::linked_device},
        {"agent.link.stopPairing", R"({"code":"123456"})", LinkCaller::linked_device},
        {"agent.link.approve", R"({"sessionId":"s","accept":true})", LinkCaller::linked_device},
        {"agent.link.pairBegin", R"({"address":"a:1","code":"1","requestControl":true})", LinkCaller::linked_device},
        {"agent.link.pairBegin", R"(["a:1","1",true])", LinkCaller::linked_device},
        {"agent.link.pairBegin", R"({"address":"a:1","code":"1"})", LinkCaller::linked_device},
        {"agent.link.pairFinish", R"({"token":"t","accept":true})", LinkCaller::linked_device},
        {"agent.link.Refresh", std::nullopt, LinkCaller::local},
        {"agent.link.", std::nullopt, LinkCaller::local},
        {"agent.link.refresh ", std::nullopt, LinkCaller::linked_device},
    };
    auto runtime = testing::make_runtime();
    LinkRpc rpc(nullptr, nullptr);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        // Rows without text pass no parameters at all, which is not the same as passing a JSON
        // null.
        std::optional<json::value> params;
        if (row.params) params = boost::json::parse(*row.params);
        auto outcome = testing::run(*runtime, rpc.handle_rpc(row.method, std::move(params), row.caller));
        ASSERT_FALSE(outcome.ok());
        // Both groups must give an equal error, so the caller cannot tell from it whether the
        // method exists.
        EXPECT_EQ(outcome.error(), ports::rpc_error::unsupported());
    }
}

}  // namespace
}  // namespace quorvale::agent::device_link
