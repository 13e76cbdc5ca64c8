/*
 * Runs a table of UpdateError values through display() and rpc_data() and checks the text, the
 * error code, the retry flag and the field at fault. One loop serves every row, so a new case
 * needs only a new row. Among these rows only the failed request and the 502 status are retryable.
 */
#include "update/update_error.hpp"

#include <gtest/gtest.h>

namespace quorvale::agent::update {
namespace {

using protocol::ManualUpdateReason;

TEST(UpdateErrorTexts, DisplayAndRpcData) {
    using protocol::RpcErrorCode;
    const struct {
        UpdateError error;
        const char* text;
        RpcErrorCode code;
        bool retryable;
        // Set only for the unknown channel; the rows with {} expect an empty optional.
        std::optional<std::string> field;
    } rows[] = {
        {UpdateError::unknown_channel("beta"), "unknown update channel: beta", RpcErrorCode::invalid_argument, false, "channel"},
        {UpdateError::request("timed out"), "update API request failed: timed out", RpcErrorCode::unavailable, true, {}},
        {UpdateError::client_unavailable("x"), "update HTTP client unavailable: x", RpcErrorCode::internal, false, {}},
        {UpdateError::http_status(502), "update API returned status 502", RpcErrorCode::unavailable, true, {}},
        {UpdateError::invalid_response("y"), "update API response is invalid: y", RpcErrorCode::internal, false, {}},
        {UpdateError::no_update(), "no update available", RpcErrorCode::conflict, false, {}},
        {UpdateError::in_app_unavailable(ManualUpdateReason::no_asset), "in-app update unavailable: NoAsset",
         RpcErrorCode::unsupported, false, {}},
        {UpdateError::in_app_unavailable(ManualUpdateReason::managed_package), "in-app update unavailable: ManagedPackage",
         RpcErrorCode::unsupported, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.error.display(), row.text);
        const auto data = row.error.rpc_data();
        EXPECT_EQ(data.code, row.code);
        EXPECT_EQ(data.retryable, row.retryable);
        EXPECT_EQ(data.field, row.field);
        // The in-app rows have no reason here either: their ManualUpdateReason shows up only in
        // the display text.
        EXPECT_FALSE(data.revision);
        EXPECT_FALSE(data.reason);
    }
}

}  // namespace
}  // namespace quorvale::agent::update
