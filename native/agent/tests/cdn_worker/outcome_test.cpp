// outcome_test.cpp: the log line of a failed CDN pass: a pass without a signed-in account is
// DEBUG only, every other failure a WARN with the error's text.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "cdn_worker/outcome.hpp"
#include "../support/recorded_log.hpp"

namespace quorvale::agent::cdn_worker {
namespace {

using cloud::CloudError;
using cloud::authentication_required;
using cloud::decode_error_body;
using cloud::transport_error;

// Sends six failures through report_outcome into a recording sink and compares the whole list of
// lines, so level, order and count must all match. An error made by authentication_required and
// one decoded from a 401 reply both end as DEBUG; the 403, transport, daemon and JSON errors each
// give a WARN.
TEST(CdnWorkerOutcome, SignedOutPassIsDebugAndEveryOtherFailureWarns) {
    // The predicate keeps only records with the worker's own target, so lines logged by other code
    // cannot upset the exact comparison.
    auto sink = std::make_shared<quorvale::testing::RecordedLog>(
        [](const log::Record& record) { return record.target == "quorvale_agent::cdn_worker"; });
    log::set_sink(sink);
    // The two signed-out lines are DEBUG, so the filter has to let that level through for them to
    // be recorded.
    log::set_filter(log::Filter(log::Level::trace));
    CloudError forbidden = decode_error_body(403, R"({"code":"x","message":"forbidden here"})");
    CloudError replied_401 = decode_error_body(401, R"({"code":"x","message":"no"})");
    protocol::RpcErrorData daemon;
    daemon.code = protocol::RpcErrorCode::internal;
    report_outcome("CDN config refresh", CdnWorkerError::from_cloud(authentication_required()));
    report_outcome("CDN report upload", CdnWorkerError::from_cloud(replied_401));
    report_outcome("CDN report upload", CdnWorkerError::from_cloud(forbidden));
    report_outcome("CDN config refresh", CdnWorkerError::from_cloud(transport_error("refused")));
    report_outcome("completion CDN report upload", CdnWorkerError::from_daemon(daemon));
    report_outcome("CDN config refresh", CdnWorkerError::from_json("expected value at line 1 column 1"));
    // Sink and filter are set through free functions and outlive this test, so both are put back
    // before the check.
    log::set_sink(nullptr);
    log::set_filter(log::Filter());
    // The signed-out lines carry the context but no error text. The daemon's part comes from
    // debug_text(), so only the prefix before it is fixed here.
    const std::vector<std::string> expected = {
        "DEBUG CDN worker skipped without cloud login context=CDN config refresh",
        "DEBUG CDN worker skipped without cloud login context=CDN report upload",
        "WARN CDN worker failed context=CDN report upload error=forbidden here",
        "WARN CDN worker failed context=CDN config refresh error=refused",
        "WARN CDN worker failed context=completion CDN report upload error=daemon CDN RPC failed: " + daemon.debug_text(),
        "WARN CDN worker failed context=CDN config refresh error=expected value at line 1 column 1",
    };
    EXPECT_EQ(sink->lines(), expected);
}

}  // namespace
}  // namespace quorvale::agent::cdn_worker
