// document.cpp: checking a rule document: size, envelope, base64, signature, then payload.
// Ed25519 verification is libsodium's, whose check refuses non-canonical S and small-order R and
// keys: an accepted document has exactly one valid signature form per key. The library is opened
// by the first check, not at the start: an idle agent that never meets a rule document does not
// carry it.
#include "sniff_rules/document.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "platform/shared_library.hpp"
#include "protocol/codec.hpp"
#include "protocol/tape.hpp"

namespace quorvale::agent::sniff_rules {

namespace {

// Checks the bytes of a signed rule document and hands back its payload. parse_document reads the
// JSON envelope, decodes the base64 payload inside it and has the envelope's signatures tried
// against the keyring; the payload is parsed as JSON after one of them has verified. The signature
// covers the decoded payload bytes, not the base64 text or the envelope around it. check_payload
// then applies the rules of the document's kind. The bound libsodium functions are shared by later
// checks through a function-local static.
struct EnvelopeSignature {
    std::string key_id;
    std::string sig;

    bool operator==(const EnvelopeSignature&) const = default;
    static constexpr auto json_record() {
        using R = EnvelopeSignature;
        return protocol::record("EnvelopeSignature", protocol::field("keyId", &R::key_id), protocol::field("sig", &R::sig));
    }
};

// payload holds base64 text here, not JSON. Several signatures may be listed, for example while
// keys change over, and one that verifies is enough.
struct Envelope {
    std::string payload;
    std::vector<EnvelopeSignature> signatures;

    bool operator==(const Envelope&) const = default;
    static constexpr auto json_record() {
        using R = Envelope;
        return protocol::record("Envelope", protocol::field("payload", &R::payload),
                                protocol::field("signatures", &R::signatures));
    }
};

// Byte limits of the decoded payload, separate from the envelope limit in the header. A full pack
// of 409,600 bytes takes 546,136 base64 characters, which leaves room for the signatures within
// 1,048,576.
constexpr std::size_t kMaxPackPayloadBytes = 409'600;
constexpr std::size_t kMaxRevocationPayloadBytes = 65'536;
// Exceeding these element counts is reported as InvalidPayload, while exceeding a byte limit is
// reported as TooLarge.
constexpr std::size_t kMaxRules = 2'000;
constexpr std::size_t kMaxEntries = 5'000;

struct KindNames {
    std::string_view file;
    std::string_view member;
};
// Indexed by the numeric value of RuleDocumentKind, so the rows must keep the enum's order:
// Official is 0, Community 1, Revocations 2.
constexpr std::array<KindNames, 3> kKindNames{{{"official.json", "official"},
                                               {"community.json", "community"},
                                               {"revocations.json", "revocations"}}};

// The two formats differ because a pack key may also sign revocations: the format check keeps a
// signed pack from being accepted as a revocation list.
constexpr std::string_view kPackFormat = "quorvale-sniff-pack";
constexpr std::string_view kRevocationFormat = "quorvale-sniff-revocations";

// The ABI the headers describe; libsodium has kept this soname since 1.0.13.
constexpr const char* kSodiumSoname = "libsodium.so.23";

// decltype takes the pointer types from the libsodium header, so they follow its prototypes
// without the program referring to the symbols at link time.
struct SodiumLibrary {
    decltype(&::sodium_init) init = nullptr;
    decltype(&::crypto_sign_verify_detached) verify_detached = nullptr;
};

void bind_sodium(platform::FunctionBinder& bind, SodiumLibrary& sodium) {
    bind(sodium.init, "sodium_init")(sodium.verify_detached, "crypto_sign_verify_detached");
}

// The library, opened and started once; nothing when it cannot be, and then no document verifies.
const SodiumLibrary* sodium() {
    // The static is initialised once even when several threads arrive together. A null result is
    // kept as well, so a failed load is not tried again in this process.
    static const SodiumLibrary* const ready = []() -> const SodiumLibrary* {
        static const Result<SodiumLibrary, Error> loaded =
            platform::load_functions<SodiumLibrary>(kSodiumSoname, &bind_sodium);
        auto table = platform::kept_table(loaded);
        // sodium_init returns 0 on success and 1 when the library was already initialised; a
        // negative value alone means failure.
        if (!table || (*table)->init() < 0) return nullptr;
        return *table;
    }();
    return ready;
}

// The first entry with the id wins. The pointer refers into the vector, so the keyring must stay
// unchanged while it is used.
const RuleKey* find_key(const std::vector<RuleKey>& keys, std::string_view key_id) {
    for (const auto& key : keys) {
        if (key.key_id == key_id) return &key;
    }
    return nullptr;
}

bool signature_verifies(const SodiumLibrary& sodium, const EnvelopeSignature& signature, std::string_view payload,
                        RuleDocumentKind kind, const RuleKeyring& keyring) {
    // Pack keys are accepted for packs and revocations alike, while revocation keys count for
    // revocations alone. A revocation key therefore cannot bring in a rule pack.
    const RuleKey* key = find_key(keyring.pack_keys, signature.key_id);
    if (key == nullptr && kind == RuleDocumentKind::Revocations) key = find_key(keyring.revocation_keys, signature.key_id);
    if (key == nullptr) return false;
    auto sig = base64::decode_strict(signature.sig);
    // verify_detached takes no length for the signature and reads crypto_sign_BYTES from the
    // pointer, so a shorter value must be refused before the call.
    if (!sig.ok() || sig->size() != crypto_sign_BYTES) return false;
    return sodium.verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                       key->public_key.data()) == 0;
}

bool verified(const Envelope& envelope, std::string_view payload, RuleDocumentKind kind, const RuleKeyring& keyring) {
    const SodiumLibrary* library = sodium();
    if (library == nullptr) return false;
    for (const auto& signature : envelope.signatures) {
        // A signature with an unknown key id or bad base64 is passed over, not fatal, so the next
        // one can still verify. An empty list verifies nothing.
        if (signature_verifies(*library, signature, payload, kind, keyring)) return true;
    }
    return false;
}

// A JSON number without fraction or exponent from 0 to 2^64-1.
std::optional<std::uint64_t> as_u64(const boost::json::value* value) {
    // Boost.JSON can hold an integer as signed or unsigned, so both forms are read. A double gives
    // nothing, even when its value is whole, such as 7.0.
    if (value == nullptr) return std::nullopt;
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    return std::nullopt;
}

bool string_equals(const boost::json::value* value, std::string_view expected) {
    return value != nullptr && value->is_string() && std::string_view(value->get_string()) == expected;
}

// The array of `name` within `limit` elements; the message of the first rule it breaks.
std::optional<std::string_view> check_list(const boost::json::object& payload, std::string_view name, std::size_t limit,
                                           std::string_view not_array, std::string_view too_many) {
    const auto* list = payload.if_contains(name);
    if (list == nullptr || !list->is_array()) return not_array;
    // The limit itself is allowed: 2,000 rules pass and 2,001 are refused.
    if (list->get_array().size() > limit) return too_many;
    return std::nullopt;
}

std::optional<std::string_view> check_payload(const boost::json::object& payload, RuleDocumentKind kind) {
    if (kind == RuleDocumentKind::Revocations) {
        if (!string_equals(payload.if_contains("format"), kRevocationFormat)) return "format must be quorvale-sniff-revocations";
        return check_list(payload, "entries", kMaxEntries, "entries must be an array", "too many entries");
    }
    if (!string_equals(payload.if_contains("format"), kPackFormat)) return "format must be quorvale-sniff-pack";
    // Both packs are checked against the same keys, so packId is what ties a payload to its slot:
    // a validly signed official pack is refused when read as the community one.
    if (!string_equals(payload.if_contains("packId"), member_name(kind))) return "packId does not match document kind";
    if (!as_u64(payload.if_contains("engine"))) return "engine must be u64";
    return check_list(payload, "rules", kMaxRules, "rules must be an array", "too many rules");
}

}  // namespace

std::string_view file_name(RuleDocumentKind kind) { return kKindNames[static_cast<std::size_t>(kind)].file; }

std::string_view member_name(RuleDocumentKind kind) { return kKindNames[static_cast<std::size_t>(kind)].member; }

std::string SniffRuleError::display() const {
    struct Display {
        std::string operator()(const TooLarge&) const { return "document too large"; }
        std::string operator()(const InvalidEnvelope& e) const { return fmt::format("invalid envelope: {}", e.text); }
        std::string operator()(const SignatureVerificationFailed&) const { return "signature verification failed"; }
        std::string operator()(const InvalidPayload& e) const { return fmt::format("invalid payload: {}", e.text); }
        std::string operator()(const Rollback& e) const {
            return fmt::format("Rollback: have sequence {}, got {}", e.held, e.offered);
        }
        std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.text); }
        std::string operator()(const Http& e) const { return fmt::format("http error: {}", e.text); }
    };
    // std::visit needs an overload for each case of the variant, so a case added without a text
    // here fails to compile.
    return std::visit(Display{}, case_);
}

Result<RuleDocument, SniffRuleError> parse_document(std::string_view bytes, RuleDocumentKind kind,
                                                    const RuleKeyring& keyring) {
    // Checked before parsing, so an oversized input costs no JSON or base64 work.
    if (bytes.size() > kMaxEnvelopeBytes) return Err(SniffRuleError(SniffRuleError::TooLarge{}));
    auto envelope = protocol::from_json<Envelope>(bytes);
    if (!envelope) return Err(SniffRuleError(SniffRuleError::InvalidEnvelope{envelope.error().display()}));
    auto payload_bytes = base64::decode_strict(envelope->payload);
    if (!payload_bytes) return Err(SniffRuleError(SniffRuleError::InvalidEnvelope{std::move(payload_bytes).error()}));
    const std::size_t limit = kind == RuleDocumentKind::Revocations ? kMaxRevocationPayloadBytes : kMaxPackPayloadBytes;
    if (payload_bytes->size() > limit) return Err(SniffRuleError(SniffRuleError::TooLarge{}));
    if (!verified(*envelope, *payload_bytes, kind, keyring)) {
        return Err(SniffRuleError(SniffRuleError::SignatureVerificationFailed{}));
    }
    auto payload = protocol::json_text::parse_value(*payload_bytes);
    if (!payload) return Err(SniffRuleError::invalid(payload.error().display()));
    // A payload such as an array cannot carry a sequence, so it gets the same message as an object
    // without one.
    if (!payload->is_object()) return Err(SniffRuleError::invalid("sequence must be u64"));
    auto& object = payload->get_object();
    const auto sequence = as_u64(object.if_contains("sequence"));
    if (!sequence) return Err(SniffRuleError::invalid("sequence must be u64"));
    if (auto fault = check_payload(object, kind)) return Err(SniffRuleError::invalid(*fault));
    // raw keeps the whole envelope, so a cache file written from it can pass this same check,
    // signature included, at the next load. payload is moved out last, after sequence and the
    // other members have been read.
    return RuleDocument{.raw = std::string(bytes), .payload = std::move(object), .sequence = *sequence};
}

}  // namespace quorvale::agent::sniff_rules
