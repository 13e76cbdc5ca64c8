// messages.cpp: writing and reading the pairing bodies.
#include "link/pairing/messages.hpp"

#include <boost/json.hpp>

namespace quorvale::link::pairing {

namespace json = boost::json;

namespace {

// Converts the pairing messages between C++ structs and JSON bodies. Reading goes through shared
// helpers that return either the value or an error text naming the field, and a from_json stops at
// the first field that fails. Writing cannot fail and fixes the member names that the other device
// looks up. The checks cover presence and JSON type; whether a string is valid base64 or has the
// right length is left to the code that uses it. The pointer returned here refers into `value`,
// which must outlive it.
Result<const json::object*, std::string> as_object(const json::value& value) {
    if (!value.is_object()) return Err(std::string("expected an object"));
    return &value.as_object();
}

// Requires a string, though an empty one passes. A null member is reported as a wrong type, not as
// missing, unlike in the two helpers below.
Result<std::string, std::string> text_member(const json::object& object, std::string_view name) {
    const json::value* member = object.if_contains(name);
    if (member == nullptr) return Err("missing field " + std::string(name));
    if (!member->is_string()) return Err("invalid type for field " + std::string(name) + ": expected a string");
    return std::string(member->as_string());
}

// Absent and null both mean "not given"; an empty string is kept as a present, empty value. A
// value of another type is an error instead of being dropped.
Result<std::optional<std::string>, std::string> optional_text(const json::object& object, std::string_view name) {
    const json::value* member = object.if_contains(name);
    if (member == nullptr || member->is_null()) return std::optional<std::string>{};
    if (!member->is_string()) return Err("invalid type for field " + std::string(name) + ": expected a string");
    return std::optional<std::string>(std::string(member->as_string()));
}

// The fallback decides whether the field is required: with one, absent or null yields it; with
// nullopt, both are reported as missing. A value of another type fails either way, so "true" or 1
// is not read as a boolean.
Result<bool, std::string> bool_member(const json::object& object, std::string_view name, std::optional<bool> fallback) {
    const json::value* member = object.if_contains(name);
    if (member == nullptr || member->is_null()) {
        if (fallback) return *fallback;
        return Err("missing field " + std::string(name));
    }
    if (!member->is_bool()) return Err("invalid type for field " + std::string(name) + ": expected a boolean");
    return member->as_bool();
}

}  // namespace

json::value HelloRequest::to_json() const {
    json::object out;
    out["protocolVersion"] = protocol_version;
    out["code"] = code;
    out["initiatorIdPub"] = initiator_id_pub;
    out["initiatorCommit"] = initiator_commit;
    out["initiatorSig"] = initiator_sig;
    out["name"] = name;
    // Written even when unset, so from_json on the other side yields an optional holding "" and
    // not nullopt.
    out["platform"] = platform.value_or("");
    out["appVersion"] = app_version.value_or("");
    json::array addrs;
    for (const auto& address : initiator_addrs) addrs.emplace_back(address);
    out["initiatorAddrs"] = std::move(addrs);
    // Left out when false, which from_json reads back as false through its fallback.
    if (request_control) out["requestControl"] = true;
    return out;
}

Result<HelloRequest, std::string> HelloRequest::from_json(const json::value& value) {
    auto object_or = as_object(value);
    if (!object_or.ok()) return Err(std::move(object_or).error());
    const json::object& object = *object_or.value();
    HelloRequest out;
    const json::value* version = object.if_contains("protocolVersion");
    if (version == nullptr) return Err(std::string("missing field protocolVersion"));
    // An integer is stored as it is, even an unsupported one, so that the caller can judge the
    // version. A double such as 2.0 becomes -1 and still parses, while a string or null ends in
    // the type error.
    if (version->is_int64()) out.protocol_version = version->as_int64();
    else if (version->is_uint64() || version->is_double()) out.protocol_version = -1;  // never 2
    else return Err(std::string("invalid type for field protocolVersion: expected an integer"));
    // The pointers aim into `out`, so the loop fills it field by field. The order of the list
    // decides which error is returned when several fields are bad.
    for (auto [field, name] : {std::pair{&out.code, "code"}, std::pair{&out.initiator_id_pub, "initiatorIdPub"},
                               std::pair{&out.initiator_commit, "initiatorCommit"},
                               std::pair{&out.initiator_sig, "initiatorSig"}, std::pair{&out.name, "name"}}) {
        auto text = text_member(object, name);
        if (!text.ok()) return Err(std::move(text).error());
        *field = std::move(text).value();
    }
    auto platform = optional_text(object, "platform");
    if (!platform.ok()) return Err(std::move(platform).error());
    out.platform = std::move(platform).value();
    auto version_text = optional_text(object, "appVersion");
    if (!version_text.ok()) return Err(std::move(version_text).error());
    out.app_version = std::move(version_text).value();
    const json::value* addrs = object.if_contains("initiatorAddrs");
    if (addrs == nullptr) return Err(std::string("missing field initiatorAddrs"));
    if (!addrs->is_array()) return Err(std::string("invalid type for field initiatorAddrs: expected an array"));
    // An empty array is accepted; a single entry that is not a string fails the whole hello.
    for (const json::value& entry : addrs->as_array()) {
        if (!entry.is_string()) return Err(std::string("invalid type for field initiatorAddrs: expected strings"));
        out.initiator_addrs.emplace_back(entry.as_string());
    }
    auto control = bool_member(object, "requestControl", false);
    if (!control.ok()) return Err(std::move(control).error());
    out.request_control = control.value();
    return out;
}

// pair_begin depends on these members: it refuses an empty sessionId or a different version, and
// expects the three responder values to be base64 of 32 bytes each.
json::value HelloReply::to_json() const {
    json::object out;
    out["protocolVersion"] = kProtocolVersion;
    out["sessionId"] = session_id;
    out["responderEphPub"] = responder_eph_pub;
    out["responderNonce"] = responder_nonce;
    out["responderIdPub"] = responder_id_pub;
    out["name"] = name;
    out["platform"] = platform;
    out["appVersion"] = app_version;
    return out;
}

json::value RevealRequest::to_json() const {
    json::object out;
    out["sessionId"] = session_id;
    out["initiatorEphPub"] = initiator_eph_pub;
    out["initiatorNonce"] = initiator_nonce;
    return out;
}

// The three fields are required strings. Decoding the key and nonce is not done here.
Result<RevealRequest, std::string> RevealRequest::from_json(const json::value& value) {
    auto object_or = as_object(value);
    if (!object_or.ok()) return Err(std::move(object_or).error());
    RevealRequest out;
    for (auto [field, name] : {std::pair{&out.session_id, "sessionId"}, std::pair{&out.initiator_eph_pub, "initiatorEphPub"},
                               std::pair{&out.initiator_nonce, "initiatorNonce"}}) {
        auto text = text_member(*object_or.value(), name);
        if (!text.ok()) return Err(std::move(text).error());
        *field = std::move(text).value();
    }
    return out;
}

json::value RevealReply::to_json() const { return json::object{{"responderSig", responder_sig}}; }

json::value ConfirmRequest::to_json() const {
    json::object out;
    out["sessionId"] = session_id;
    out["confirm"] = confirm;
    return out;
}

Result<ConfirmRequest, std::string> ConfirmRequest::from_json(const json::value& value) {
    auto object_or = as_object(value);
    if (!object_or.ok()) return Err(std::move(object_or).error());
    ConfirmRequest out;
    auto id = text_member(*object_or.value(), "sessionId");
    if (!id.ok()) return Err(std::move(id).error());
    out.session_id = std::move(id).value();
    // No fallback is given, so a body without a decision is an error and cannot pass for a refusal
    // or an acceptance.
    auto confirm = bool_member(*object_or.value(), "confirm", std::nullopt);
    if (!confirm.ok()) return Err(std::move(confirm).error());
    out.confirm = confirm.value();
    return out;
}

// `success` is true for a rejection and a timeout too; the outcome lies in `paired` and `reason`.
// A timeout gives success true, paired false, reason "timeout", which pair_finish turns into
// confirmation_timeout.
json::value confirm_reply(ConfirmOutcome outcome) {
    json::object out;
    out["success"] = true;
    out["paired"] = outcome == ConfirmOutcome::paired;
    switch (outcome) {
        case ConfirmOutcome::rejected: out["reason"] = "rejected"; break;
        case ConfirmOutcome::timeout: out["reason"] = "timeout"; break;
        // Reached by `paired`, which has no reason to give; the member is still written, as null.
        default: out["reason"] = nullptr; break;
    }
    return out;
}

}  // namespace quorvale::link::pairing
