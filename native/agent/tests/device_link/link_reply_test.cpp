// link_reply_test.cpp: the reply of the device-link methods: success as {"ok": true}; a failure
// logged once at WARN and answered with the reasons of the method's reply mode.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/log.hpp"
#include "device_link/link_reply.hpp"
#include "../support/recorded_log.hpp"

namespace quorvale::agent::device_link::link_reply {
namespace {

using ::quorvale::link::LinkErrc;
using ::quorvale::link::LinkServiceError;
using protocol::ErrorReason;
using protocol::RpcErrorCode;


TEST(LinkReply, ReasonsFollowTheReplyMode) {
    struct Row {
        LinkServiceError error;
        // The mode is kept as a plain number and converted by mode_of, so that a value outside the
        // known modes can be tested too: 7 must give the same reply as 2.
        int mode;
        RpcErrorCode code;
        bool retryable;
        std::optional<ErrorReason> reason;
        std::optional<std::string> field;
    };
    // The detail defaults to empty, for kinds whose rows need no further text.
    const auto link = [](LinkErrc kind, std::string detail = {}) { return LinkServiceError(::quorvale::link::link_error(kind, detail)); };
    // Code and retryable depend on the error alone, and the mode changes only the reason. For
    // example, unreachable is a retryable unavailable in all four of its rows, but its reason goes
    // from pairing_peer_unreachable in mode 0 to peer_offline in mode 1 and to none in modes 2 and
    // 7. An identity mismatch differs in that mode 2 still gives it peer_offline.
    const Row rows[] = {
        {link(LinkErrc::unreachable), 0, RpcErrorCode::unavailable, true, ErrorReason::pairing_peer_unreachable, std::nullopt},
        {link(LinkErrc::unreachable), 1, RpcErrorCode::unavailable, true, ErrorReason::peer_offline, std::nullopt},
        {link(LinkErrc::unreachable), 2, RpcErrorCode::unavailable, true, std::nullopt, std::nullopt},
        {link(LinkErrc::unreachable), 7, RpcErrorCode::unavailable, true, std::nullopt, std::nullopt},
        {link(LinkErrc::identity_mismatch, "x"), 0, RpcErrorCode::conflict, false, ErrorReason::pairing_signature_invalid,
         std::nullopt},
        {link(LinkErrc::identity_mismatch, "x"), 1, RpcErrorCode::conflict, false, ErrorReason::peer_offline, std::nullopt},
        {link(LinkErrc::identity_mismatch, "x"), 2, RpcErrorCode::conflict, false, ErrorReason::peer_offline, std::nullopt},
        {link(LinkErrc::io, "reset"), 1, RpcErrorCode::unavailable, true, ErrorReason::peer_offline, std::nullopt},
        {link(LinkErrc::io, "reset"), 2, RpcErrorCode::unavailable, true, std::nullopt, std::nullopt},
        {link(LinkErrc::invalid_code), 2, RpcErrorCode::invalid_argument, false, ErrorReason::pairing_code_invalid,
         std::nullopt},
        {link(LinkErrc::unavailable), 0, RpcErrorCode::unavailable, true, ErrorReason::link_unavailable, std::nullopt},
        {LinkServiceError::save_dir_not_absolute(), 1, RpcErrorCode::invalid_argument, false,
         ErrorReason::save_dir_unavailable, "saveDir"},
        {LinkServiceError::invalid_argument("deviceId"), 0, RpcErrorCode::invalid_argument, false, std::nullopt,
         "deviceId"},
    };
    for (const auto& row : rows) {
        // The messages below print the error text with the mode, because the same error appears in
        // several rows and its text alone would not identify the failing one.
        const auto data = error_data(row.error, mode_of(row.mode));
        EXPECT_EQ(data.code, row.code) << row.error.display() << " mode " << row.mode;
        EXPECT_EQ(data.retryable, row.retryable) << row.error.display() << " mode " << row.mode;
        EXPECT_EQ(data.reason, row.reason) << row.error.display() << " mode " << row.mode;
        EXPECT_EQ(data.field, row.field) << row.error.display() << " mode " << row.mode;
        // None of these errors carries a revision, so the check is the same for all rows and needs
        // no column.
        EXPECT_EQ(data.revision, std::nullopt);
    }
}

TEST(LinkReply, SuccessIsOkAndEachFailureWarnsOnce) {
    // The filter keeps only records with this exact message, so other log output during the calls
    // cannot disturb the count at the end.
    auto sink = std::make_shared<quorvale::testing::RecordedLog>(
        [](const log::Record& record) { return record.message == "agent.link request failed"; }, false);
    log::set_sink(sink);
    // The successful reply is made while the sink is installed. The final check expects one line
    // for both calls together, so a warning logged on success would fail it as well.
    const Result<void, LinkServiceError> done{};
    const auto ok = request_failed_reply(done, ReplyMode::pairing);
    const Result<void, LinkServiceError> failed = Err(LinkServiceError(::quorvale::link::link_error(LinkErrc::unreachable)));
    const auto refused = request_failed_reply(failed, ReplyMode::peer);
    // The sink is removed before the first ASSERT, since a failing ASSERT leaves the test at once
    // and would otherwise keep this sink installed for the tests that follow.
    log::set_sink(nullptr);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(boost::json::serialize(ok.value()), R"({"ok":true})");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().reason, ErrorReason::peer_offline);
    // The one expected line holds the level and the error's text; comparing the whole list also
    // catches a failure that is logged twice.
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"WARN error=peer unreachable"});
}

}  // namespace
}  // namespace quorvale::agent::device_link::link_reply
