/*
 * Pins how a link failure appears to those who receive it: as a text, a numeric tag, and the code,
 * reason, retry flag and field of an RPC error. Each test keeps its expectations in a table and
 * runs every row through the same checks. The first goes from an error kind to its text and the
 * second from a received pairing text back to a kind, so a change of wording on one side has to be
 * made on the other. The third shows where the calling context changes the reason.
 */
#include "link/errors.hpp"

#include <gtest/gtest.h>

namespace quorvale::link {
namespace {

using protocol::ErrorReason;
using protocol::RpcErrorCode;

// Only some kinds use the detail: identity_mismatch, invalid_payload, not_link_service, store and
// io put it at the end of a fixed prefix. With an empty detail the prefix stays whole, including
// its last blank, as in "link io error: ".
TEST(LinkError, TextsByteForByte) {
    const struct {
        LinkErrc kind;
        std::string detail;
        const char* text;
    } rows[] = {
        {LinkErrc::invalid_code, "", "pairing code invalid or expired"},
        {LinkErrc::session_not_found, "", "pairing session not found or expired"},
        {LinkErrc::bad_signature, "", "peer identity signature verification failed"},
        {LinkErrc::commitment_mismatch, "", "pairing commitment does not match the revealed values"},
        {LinkErrc::unsupported_protocol, "",
         "unsupported link pairing protocol version; update both devices to the same Quorvale release"},
        {LinkErrc::self_pairing, "", "cannot pair a device with itself (both ends share the same link identity)"},
        {LinkErrc::too_many_attempts, "", "too many failed pairing attempts, try again later"},
        {LinkErrc::rejected, "", "pairing rejected on the peer device"},
        {LinkErrc::confirmation_timeout, "", "timed out waiting for confirmation on the peer device"},
        {LinkErrc::identity_mismatch, "http://10.0.0.2:17800", "peer identity mismatch at http://10.0.0.2:17800"},
        {LinkErrc::identity_mismatch, "", "peer identity mismatch at "},
        {LinkErrc::invalid_payload, "\"x\"", "invalid link payload: \"x\""},
        {LinkErrc::invalid_payload, "", "invalid link payload: "},
        {LinkErrc::authentication_failed, "", "link authentication failed"},
        {LinkErrc::clock_skew, "", "link request timestamp is outside the allowed clock skew"},
        {LinkErrc::peer_outdated, "", "peer link protocol is outdated; update Quorvale on both devices"},
        {LinkErrc::unreachable, "", "peer unreachable"},
        {LinkErrc::not_link_service, "h:1", "endpoint is not a Quorvale service: h:1"},
        {LinkErrc::not_paired, "", "peer is not paired"},
        {LinkErrc::store, "disk full", "link store error: disk full"},
        {LinkErrc::io, "", "link io error: "},
        {LinkErrc::unavailable, "", "device link not available on this host"},
    };
    for (const auto& row : rows) {
        // Adds the expected text to a failure report, since the line number alone would not tell
        // which row failed.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(link_error(row.kind, row.detail).display(), row.text);
        // Wrapping a link error in a service error must not change the text. The tag is the
        // enumerator's own number, so renumbering LinkErrc renumbers the tags as well.
        EXPECT_EQ(LinkServiceError(link_error(row.kind, row.detail)).display(), row.text);
        EXPECT_EQ(LinkServiceError(link_error(row.kind, row.detail)).tag(), static_cast<int>(row.kind));
    }
    // These two errors come from their own factories and not from a LinkErrc, so their tags are
    // pinned as plain numbers. An invalid argument carries the name of the field into its text.
    EXPECT_EQ(LinkServiceError::save_dir_not_absolute().display(),
              "save directory is not an absolute path for the target device");
    EXPECT_EQ(LinkServiceError::save_dir_not_absolute().tag(), 20);
    EXPECT_EQ(LinkServiceError::invalid_argument("fileName").display(), "invalid fileName");
    EXPECT_EQ(LinkServiceError::invalid_argument("fileName").tag(), 21);
}

// Recognises a peer's refusal by its complete text once the white space around it is gone,
// including Unicode spaces such as U+00A0 and U+2003. Case, punctuation and surrounding words all
// count, so near matches give nullopt instead of a guessed kind.
TEST(LinkError, FromPairingMessageTrimsThenMatchesExactly) {
    // The timeout and commitment texts are both 53 bytes long, so these rows fail if length alone
    // decides. "peer unreachable" is the exact text of another link error, yet gives nothing
    // because it is not a pairing refusal.
    const struct {
        const char* name;
        std::string message;
        std::optional<LinkErrc> kind;
    } rows[] = {
        {"exact", "pairing rejected on the peer device", LinkErrc::rejected},
        {"blanks and line breaks around", " \n\tpairing rejected on the peer device\r\n ", LinkErrc::rejected},
        {"no-break space around", "\xc2\xa0pairing rejected on the peer device\xe2\x80\x83", LinkErrc::rejected},
        {"capital first letter", "Pairing rejected on the peer device", std::nullopt},
        {"a period added", "pairing rejected on the peer device.", std::nullopt},
        {"contained in a longer text", "error: pairing rejected on the peer device", std::nullopt},
        {"same length, timeout", "timed out waiting for confirmation on the peer device", LinkErrc::confirmation_timeout},
        {"same length, commitment", "pairing commitment does not match the revealed values",
         LinkErrc::commitment_mismatch},
        {"first", "pairing code invalid or expired", LinkErrc::invalid_code},
        {"not a pairing error", "peer unreachable", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_pairing_message(row.message), row.kind);
    }
}

// The code, the retry flag and the field belong to the error alone; the context can change only
// the reason. In this table that happens for identity_mismatch, unreachable and io: an unreachable
// peer is pairing_peer_unreachable while pairing, peer_offline for a known peer, and has no reason
// in the plain context.
TEST(LinkError, RpcDataInTheThreeContexts) {
    using R = ErrorReason;
    using C = RpcErrorCode;
    // Rows are filled by position, and the three reasons have the same type, so swapping two of
    // them still compiles. An empty optional means the value must be absent, not that it goes
    // unchecked.
    struct Row {
        LinkServiceError error;
        C code;
        bool retryable;
        std::optional<R> pairing;
        std::optional<R> peer;
        std::optional<R> plain;
        std::optional<std::string> field;
    };
    // Gives every kind the same detail, which shows up in the trace of those kinds that print one
    // but plays no part in the expected data.
    const auto e = [](LinkErrc kind) { return LinkServiceError(link_error(kind, "d")); };
    // The retry flag is true exactly in the rows whose code is unavailable; confirmation_timeout
    // has a timeout code and is still not retryable. Only the last two rows name a field, because
    // only they blame a particular argument.
    const Row rows[] = {
        {e(LinkErrc::invalid_code), C::invalid_argument, false, R::pairing_code_invalid, R::pairing_code_invalid,
         R::pairing_code_invalid, {}},
        {e(LinkErrc::session_not_found), C::not_found, false, R::pairing_session_expired, R::pairing_session_expired,
         R::pairing_session_expired, {}},
        {e(LinkErrc::bad_signature), C::invalid_argument, false, R::pairing_signature_invalid,
         R::pairing_signature_invalid, R::pairing_signature_invalid, {}},
        {e(LinkErrc::commitment_mismatch), C::invalid_argument, false, R::pairing_signature_invalid,
         R::pairing_signature_invalid, R::pairing_signature_invalid, {}},
        {e(LinkErrc::unsupported_protocol), C::conflict, false, R::pairing_version_mismatch,
         R::pairing_version_mismatch, R::pairing_version_mismatch, {}},
        {e(LinkErrc::self_pairing), C::invalid_argument, false, R::pairing_self, R::pairing_self, R::pairing_self, {}},
        {e(LinkErrc::too_many_attempts), C::unavailable, true, R::pairing_throttled, R::pairing_throttled,
         R::pairing_throttled, {}},
        {e(LinkErrc::rejected), C::conflict, false, R::pairing_rejected, R::pairing_rejected, R::pairing_rejected, {}},
        {e(LinkErrc::confirmation_timeout), C::timeout, false, R::pairing_timeout, R::pairing_timeout,
         R::pairing_timeout, {}},
        {e(LinkErrc::identity_mismatch), C::conflict, false, R::pairing_signature_invalid, R::peer_offline,
         R::peer_offline, {}},
        {e(LinkErrc::invalid_payload), C::internal, false, {}, {}, {}, {}},
        {e(LinkErrc::authentication_failed), C::unauthorized, false, R::peer_not_paired, R::peer_not_paired,
         R::peer_not_paired, {}},
        {e(LinkErrc::clock_skew), C::unauthorized, false, R::peer_clock_skew, R::peer_clock_skew, R::peer_clock_skew,
         {}},
        {e(LinkErrc::peer_outdated), C::conflict, false, R::peer_outdated, R::peer_outdated, R::peer_outdated, {}},
        {e(LinkErrc::unreachable), C::unavailable, true, R::pairing_peer_unreachable, R::peer_offline, {}, {}},
        {e(LinkErrc::not_link_service), C::invalid_argument, false, R::pairing_not_quorvale, R::pairing_not_quorvale,
         R::pairing_not_quorvale, {}},
        {e(LinkErrc::not_paired), C::not_found, false, R::peer_not_paired, R::peer_not_paired, R::peer_not_paired, {}},
        {e(LinkErrc::store), C::internal, false, {}, {}, {}, {}},
        {e(LinkErrc::io), C::unavailable, true, R::pairing_peer_unreachable, R::peer_offline, {}, {}},
        {e(LinkErrc::unavailable), C::unavailable, true, R::link_unavailable, R::link_unavailable, R::link_unavailable,
         {}},
        {LinkServiceError::save_dir_not_absolute(), C::invalid_argument, false, R::save_dir_unavailable,
         R::save_dir_unavailable, R::save_dir_unavailable, "saveDir"},
        {LinkServiceError::invalid_argument("url"), C::invalid_argument, false, {}, {}, {}, "url"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error.display());
        // Pairs each context with its column of the row, so the one error is converted three times
        // and everything but the reason must come out the same.
        const std::pair<LinkRpcContext, std::optional<R>> contexts[] = {
            {LinkRpcContext::pairing, row.pairing}, {LinkRpcContext::peer, row.peer}, {LinkRpcContext::plain, row.plain}};
        for (const auto& [context, reason] : contexts) {
            const protocol::RpcErrorData data = to_rpc_data(row.error, context);
            EXPECT_EQ(data.code, row.code);
            EXPECT_EQ(data.retryable, row.retryable);
            EXPECT_EQ(data.reason, reason);
            EXPECT_EQ(data.field, row.field);
            // A link error never sets a revision in these rows, whatever the context.
            EXPECT_FALSE(data.revision.has_value());
        }
    }
}

}  // namespace
}  // namespace quorvale::link
