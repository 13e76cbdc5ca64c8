// rpc_error_test.cpp: how lower-layer failures become the error data clients see: cloud,
// remote-task, platform, listener-change, diagnostics, sound and capture failures.
// Each conversion writes at most one log event; failure texts never reach the data.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "gateway/capture_rpc.hpp"
#include "gateway/diagnostics_rpc.hpp"
#include "gateway/platform_rpc.hpp"
#include "ports/rpc_error.hpp"
#include "gateway_test_support.hpp"

namespace quorvale::agent::gateway::testing {
namespace {

using protocol::ErrorReason;
using ports::CloudError;
using ports::RemoteTaskError;

// The error text is the same in each call, so no row below can owe its outcome to it. The
// parameters are not in member order: the braces store code before status and unreachable before
// code_reason, so keep both orders in mind when adding a member.
CloudError cloud(std::optional<std::uint16_t> status, std::optional<std::string> code, bool retryable,
                 std::optional<ErrorReason> code_reason = std::nullopt, bool unreachable = false) {
    return CloudError{"cloud said no", std::move(code), status, retryable, unreachable, code_reason};
}

// Each row sets several inputs that could point to different answers, so the expected data shows
// which one wins. A known reason can also override the retryable flag that came with the error:
// rate_limited turns false into true, and mail_not_configured turns true into false.
TEST(CloudErrors, MappedByReasonThenStatusThenCode) {
    struct Case {
        const char* name;
        CloudError error;
        RpcErrorData expected;
    };
    // Status 404 with "validation_error" gives not_found, but 500 with the same text gives
    // invalid_argument, so the code text decides once the status is not specific. A reason does
    // not have to choose the code: 422 with password_changed is still invalid_argument and just
    // carries the reason along. With no status, code or reason, the retryable flag alone chooses
    // between unavailable and internal.
    const Case cases[] = {
        {"404 beats the code text", cloud(404, "validation_error", false), error_data(RpcErrorCode::not_found)},
        {"code text with 500", cloud(500, "validation_error", false), error_data(RpcErrorCode::invalid_argument)},
        {"422", cloud(422, std::nullopt, true), error_data(RpcErrorCode::invalid_argument, true)},
        {"unsupported code", cloud(std::nullopt, "unsupported", false), error_data(RpcErrorCode::unsupported)},
        {"unreachable", cloud(500, std::nullopt, false, std::nullopt, true),
         error_data(RpcErrorCode::unavailable, true, std::nullopt, ErrorReason::cloud_unreachable)},
        {"rate limited is retryable", cloud(std::nullopt, "x", false, ErrorReason::rate_limited),
         error_data(RpcErrorCode::unavailable, true, std::nullopt, ErrorReason::rate_limited)},
        {"mail not configured is not", cloud(std::nullopt, "x", true, ErrorReason::mail_not_configured),
         error_data(RpcErrorCode::unavailable, false, std::nullopt, ErrorReason::mail_not_configured)},
        {"nothing known, retryable", cloud(std::nullopt, std::nullopt, true), error_data(RpcErrorCode::unavailable, true)},
        {"nothing known", cloud(std::nullopt, std::nullopt, false), error_data(RpcErrorCode::internal)},
        {"reason outside the table keeps it", cloud(422, "x", false, ErrorReason::password_changed),
         error_data(RpcErrorCode::invalid_argument, false, std::nullopt, ErrorReason::password_changed)},
        {"401 means an expired session", cloud(401, std::nullopt, false),
         error_data(RpcErrorCode::unauthorized, false, std::nullopt, ErrorReason::session_expired)},
        {"429 without a code", cloud(429, std::nullopt, false),
         error_data(RpcErrorCode::unavailable, true, std::nullopt, ErrorReason::rate_limited)},
        {"a code's reason wins over 401", cloud(401, "bad", false, ErrorReason::invalid_credentials),
         error_data(RpcErrorCode::unauthorized, false, std::nullopt, ErrorReason::invalid_credentials)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row keeps the count below to the events of this one conversion.
        log::ScopedCapture logs;
        EXPECT_EQ(rpc_error::from_cloud(c.error), c.expected);
        // The event is expected for each row, also for outcomes that a client's own input can
        // cause, such as 404 or 422.
        EXPECT_EQ(logs.count("VodaVuroz request failed"), 1u);
    }
}

// Fills in kind and text and leaves the other members at their defaults. Kinds that carry more,
// such as a daemon's data, a cloud error, a field or a reason, get it from the caller afterwards.
RemoteTaskError remote(RemoteTaskError::Kind kind, std::string text = {}) {
    RemoteTaskError error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
}

// The kind chooses the conversion, and the expected log message shows which path was taken. Three
// outcomes are silent because they are ordinary answers about a task or device, and a daemon's own
// answer is silent too.
TEST(RemoteErrors, Table) {
    using Kind = RemoteTaskError::Kind;
    RemoteTaskError daemon = remote(Kind::daemon);
    // Code, retryable, field, revision and reason are all given values, so a conversion that
    // rebuilt the data and lost one of them would fail the comparison.
    daemon.daemon = RpcErrorData{RpcErrorCode::timeout, true, "taskId", 4, ErrorReason::peer_offline};
    RemoteTaskError invalid = remote(Kind::invalid_argument, "too long");
    invalid.field = "fileName";
    // Copied after the field is set, so the two errors differ in nothing but the reason. The pair
    // shows that a reason is added to the data without changing the code or the field.
    RemoteTaskError invalid_with_reason = invalid;
    invalid_with_reason.reason = ErrorReason::save_dir_unavailable;
    RemoteTaskError via_cloud = remote(Kind::cloud);
    // A wrapped cloud error must come out as it would from from_cloud: 404 becomes not_found, with
    // the same log message as in the cloud table.
    via_cloud.cloud = cloud(404, std::nullopt, false);

    struct Case {
        const char* name;
        RemoteTaskError error;
        RpcErrorData expected;
        // A null pointer means that the conversion must log nothing at all, not merely that the
        // message is unchecked.
        const char* log;
    };
    // The field of an invalid action is the fixed name "action", whereas an invalid argument
    // reports the field stored in the error. Texts such as "explode" or "too long" appear in none
    // of the expected data. The daemon row dereferences its optional, so that member has to be set
    // before the table is built.
    const Case cases[] = {
        {"cloud", via_cloud, error_data(RpcErrorCode::not_found), "VodaVuroz request failed"},
        {"daemon passes unchanged", daemon, *daemon.daemon, nullptr},
        {"taken offline", remote(Kind::taken_offline),
         error_data(RpcErrorCode::conflict, false, std::nullopt, ErrorReason::online_device_limit), nullptr},
        // An unreadable answer of the cloud is the cloud client's own unreadable answer.
        {"json", remote(Kind::json, "expected value at line 1 column 1"), error_data(RpcErrorCode::internal),
         "VodaVuroz request failed"},
        {"agent state", remote(Kind::agent_state, "agent state I/O failed: x"), error_data(RpcErrorCode::internal),
         "agent RPC internal error"},
        {"invalid action", remote(Kind::invalid_action, "explode"),
         error_data(RpcErrorCode::invalid_argument, false, "action"), "unknown remote task action"},
        {"protocol", remote(Kind::protocol, "bad frame"), error_data(RpcErrorCode::internal), "agent RPC internal error"},
        {"not found", remote(Kind::not_found, "r1"), error_data(RpcErrorCode::not_found), nullptr},
        {"uncontrollable", remote(Kind::uncontrollable, "r1"),
         error_data(RpcErrorCode::conflict, false, std::nullopt, ErrorReason::task_state_conflict), nullptr},
        {"invalid member", invalid, error_data(RpcErrorCode::invalid_argument, false, "fileName"),
         "remote RPC argument rejected"},
        {"invalid member with reason", invalid_with_reason,
         error_data(RpcErrorCode::invalid_argument, false, "fileName", ErrorReason::save_dir_unavailable),
         "remote RPC argument rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture logs;
        EXPECT_EQ(rpc_error::from_remote(c.error), c.expected);
        // The total is checked as well as the message, so a second event under another message
        // would fail the row.
        EXPECT_EQ(logs.records().size(), c.log ? 1u : 0u);
        if (c.log) {
            EXPECT_EQ(logs.count(c.log), 1u);
        }
    }
}

// Besides the data, this table fixes the log level: failed actions are errors, a missing path is
// logged at debug level, and an unsupported feature or unknown URL scheme is not logged.
TEST(PlatformErrors, Table) {
    using platform::PlatformErrc;
    using platform::PlatformError;
    struct Case {
        PlatformError error;
        RpcErrorData expected;
        log::Level level;  // of the one event, `off` for none
    };
    const Case cases[] = {
        {PlatformError(PlatformErrc::action_failed, {"no such file"}), error_data(RpcErrorCode::internal), log::Level::error},
        {PlatformError(PlatformErrc::unsupported, {"icons"}), error_data(RpcErrorCode::unsupported), log::Level::off},
        {PlatformError(PlatformErrc::failed, {"refused"}), error_data(RpcErrorCode::internal), log::Level::error},
        {PlatformError(PlatformErrc::path_not_found, {"/x"}), error_data(RpcErrorCode::not_found), log::Level::debug},
        {PlatformError(PlatformErrc::unknown_url_scheme, {"gopher"}),
         error_data(RpcErrorCode::invalid_argument, false, "scheme"), log::Level::off},
    };
    for (const auto& c : cases) {
        // These rows have no name, so the error's own display text identifies a failing one.
        SCOPED_TRACE(c.error.display());
        log::ScopedCapture logs;
        EXPECT_EQ(rpc_error::from_platform(c.error), c.expected);
        const auto records = logs.records();
        if (c.level == log::Level::off) {
            EXPECT_TRUE(records.empty());
        } else {
            // Stops here when the count is wrong, because the next line indexes the first record.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, c.level);
        }
    }
}

// One capture spans the four conversions, which is why the count at the end is four and not one.
// Each of them logs, whether or not the port was the cause.
TEST(ListenerChangeErrors, AddressInUseIsAConflict) {
    log::ScopedCapture logs;
    // The same condition is tried in two categories: make_error_code gives the generic one, and
    // the next call uses the system one. Two error_code objects with different categories are
    // unequal even when their numbers match, so the conversion has to recognise the condition and
    // not one exact code.
    EXPECT_EQ(rpc_error::from_listener_change(ports::bind_failure(std::make_error_code(std::errc::address_in_use))),
              error_data(RpcErrorCode::conflict, false, std::nullopt, ErrorReason::gateway_port_in_use));
    EXPECT_EQ(rpc_error::from_listener_change(ports::bind_failure(std::error_code(EADDRINUSE, std::system_category()))),
              error_data(RpcErrorCode::conflict, false, std::nullopt, ErrorReason::gateway_port_in_use));
    // Another bind failure must not be reported as a port conflict; it falls back to the general
    // restart reason.
    EXPECT_EQ(rpc_error::from_listener_change(ports::bind_failure(std::make_error_code(std::errc::permission_denied))),
              error_data(RpcErrorCode::internal, false, std::nullopt, ErrorReason::gateway_restart_failed));
    // The words "address in use" in a restart failure do not make it a conflict. The
    // classification rests on the error code of a bind failure, so free text cannot change what
    // the client is told.
    EXPECT_EQ(rpc_error::from_listener_change(ports::restart_failure("address in use")),
              error_data(RpcErrorCode::internal, false, std::nullopt, ErrorReason::gateway_restart_failed));
    EXPECT_EQ(logs.count("gateway listener replacement failed"), 4u);
    EXPECT_EQ(logs.records()[0].target, "quorvale_agent::gateway::restart");
}

// The two arguments end up in separate log fields, while the data is the same as for other
// internal errors. The client thus learns the code and nothing about the context or the cause.
TEST(InternalErrors, OneErrorEventWithItsContext) {
    log::ScopedCapture logs;
    EXPECT_EQ(rpc_error::internal("capture list", "writer failed"), error_data(RpcErrorCode::internal));
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::error);
    EXPECT_EQ(records[0].message, "agent RPC internal error");
    EXPECT_EQ(records[0].field("context"), "capture list");
    EXPECT_EQ(records[0].field("error"), "writer failed");
}

TEST(DiagnosticErrors, Table) {
    using ports::DiagnosticError;
    // The permission matters for the permission_repair kind; rows of other kinds leave it at
    // failed, and their result follows from the kind. The text "detail" is the same throughout and
    // is absent from the expected data.
    const auto make = [](DiagnosticError::Kind kind, DiagnosticError::Permission permission = DiagnosticError::Permission::failed) {
        DiagnosticError error;
        error.kind = kind;
        error.permission = permission;
        error.text = "detail";
        return error;
    };
    DiagnosticError daemon = make(DiagnosticError::Kind::daemon);
    daemon.daemon = error_data(RpcErrorCode::unavailable, true);
    struct Case {
        DiagnosticError error;
        RpcErrorData expected;
    };
    using Kind = DiagnosticError::Kind;
    using Permission = DiagnosticError::Permission;
    // A permission repair is split further by its permission value. Cancelling gives the code
    // cancelled, while three states that rule out a repair share unsupported and differ in their
    // reason. A timeout is plain internal with no reason, unlike not_resolved, which is internal
    // with repair_incomplete.
    const Case cases[] = {
        {make(Kind::invalid_repair), error_data(RpcErrorCode::invalid_argument)},
        {daemon, error_data(RpcErrorCode::unavailable, true)},
        {make(Kind::io), error_data(RpcErrorCode::internal)},
        {make(Kind::permission_repair, Permission::authorization_cancelled),
         error_data(RpcErrorCode::cancelled, false, std::nullopt, ErrorReason::elevation_cancelled)},
        {make(Kind::permission_repair, Permission::cannot_request),
         error_data(RpcErrorCode::unsupported, false, std::nullopt, ErrorReason::elevation_unavailable)},
        {make(Kind::permission_repair, Permission::running_as_root),
         error_data(RpcErrorCode::unsupported, false, std::nullopt, ErrorReason::running_elevated)},
        {make(Kind::permission_repair, Permission::not_repairable),
         error_data(RpcErrorCode::unsupported, false, std::nullopt, ErrorReason::repair_not_applicable)},
        {make(Kind::permission_repair, Permission::timed_out), error_data(RpcErrorCode::internal)},
        {make(Kind::not_resolved), error_data(RpcErrorCode::internal, false, std::nullopt, ErrorReason::repair_incomplete)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.display());
        log::ScopedCapture logs;
        EXPECT_EQ(rpc_error::from_diagnostics(c.error), c.expected);
        // Must hold before the first record is read on the next line.
        ASSERT_EQ(logs.count("doctor action failed"), 1u);
        EXPECT_EQ(logs.records()[0].field("error"), c.error.display());
    }
    // The captures of the loop are gone by now, so this one sees a single conversion. It pins the
    // literal wording, which comparing the field with display() could not do: both sides would
    // change together. The wording comes from the permission, not from the text "detail".
    log::ScopedCapture logs;
    rpc_error::from_diagnostics(make(Kind::permission_repair, Permission::authorization_cancelled));
    EXPECT_EQ(logs.records()[0].field("error"), "administrator authorization was cancelled");
}

TEST(SoundErrors, Table) {
    using ports::SoundErrc;
    using ports::SoundError;
    struct Case {
        SoundError error;
        RpcErrorData expected;
    };
    // The reason sound_unplayable accompanies a missing file, failed playback and a wrong file
    // type, although their codes differ. Field "value" is named where the given value itself is at
    // fault. An invalid value has the field but no reason, and an unsupported platform has
    // neither.
    const Case cases[] = {
        {SoundError(SoundErrc::file_missing, {"/x.aiff"}),
         error_data(RpcErrorCode::not_found, false, std::nullopt, ErrorReason::sound_unplayable)},
        {SoundError(SoundErrc::unsupported_platform), error_data(RpcErrorCode::unsupported)},
        {SoundError(SoundErrc::playback_failed, {"afplay"}),
         error_data(RpcErrorCode::unavailable, false, std::nullopt, ErrorReason::sound_unplayable)},
        {SoundError(SoundErrc::invalid_value), error_data(RpcErrorCode::invalid_argument, false, "value")},
        {SoundError(SoundErrc::unsupported_file_type, {".ogg"}),
         error_data(RpcErrorCode::invalid_argument, false, "value", ErrorReason::sound_unplayable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.display());
        log::ScopedCapture logs;
        // The first argument is the sound value being previewed. It is expected in the log record,
        // and the returned data holds at most the name of the field.
        EXPECT_EQ(rpc_error::from_sound_preview("file:x", c.error), c.expected);
        ASSERT_EQ(logs.count("sound preview failed"), 1u);
        EXPECT_EQ(logs.records()[0].field("value"), "file:x");
    }
}

TEST(CaptureErrors, Table) {
    using ports::CaptureConfirmError;
    using ports::CaptureErrc;
    // The empty braces leave the reason unset. The field and revision 3 are there to show that the
    // daemon's data is handed on whole.
    const auto daemon = CaptureConfirmError::daemon_failed(RpcErrorData{RpcErrorCode::conflict, false, "url", 3, {}});
    struct Case {
        CaptureConfirmError error;
        RpcErrorData expected;
    };
    // A full queue and a group already being created can pass with time, so both are retryable. A
    // capture that cannot form a group is invalid_argument and not retryable. A JSON failure
    // counts as the caller's bad input, a platform failure as internal.
    const Case cases[] = {
        {CaptureConfirmError::of(CaptureErrc::queue_full), error_data(RpcErrorCode::unavailable, true)},
        {CaptureConfirmError::of(CaptureErrc::not_found), error_data(RpcErrorCode::not_found)},
        {CaptureConfirmError::of(CaptureErrc::already_creating_group), error_data(RpcErrorCode::conflict, true)},
        {CaptureConfirmError::of(CaptureErrc::cannot_create_group), error_data(RpcErrorCode::invalid_argument)},
        {daemon, *daemon.daemon},
        {CaptureConfirmError{CaptureErrc::json, std::nullopt, "x at line 1 column 2"}, error_data(RpcErrorCode::invalid_argument)},
        {CaptureConfirmError{CaptureErrc::platform, std::nullopt, "platform action failed: x"}, error_data(RpcErrorCode::internal)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.display());
        // Only the data is compared in this table; no capture is set up, so it makes no statement
        // about logging.
        EXPECT_EQ(rpc_error::from_capture_error(c.error), c.expected);
    }
    EXPECT_EQ(CaptureConfirmError::of(CaptureErrc::already_creating_group).display(),
              "capture transaction is already creating a group");
}

}  // namespace
}  // namespace quorvale::agent::gateway::testing
