// document.hpp: the signed rule documents the browser extension recognises downloads with, the
// keyring they are checked against and the error of every rule-document operation.
// A document is kept or passed on only after its envelope, its signature and its payload passed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "base/result.hpp"

namespace quorvale::agent::sniff_rules {

// In the order every visit of the three documents follows.
enum class RuleDocumentKind : std::uint8_t { Official, Community, Revocations };

inline constexpr std::array<RuleDocumentKind, 3> kRuleDocumentKinds{
    RuleDocumentKind::Official, RuleDocumentKind::Community, RuleDocumentKind::Revocations};

// "official.json", "community.json", "revocations.json": the cache file and the source's file name.
std::string_view file_name(RuleDocumentKind kind);
// "official", "community", "revocations": the member of the extension's answer.
std::string_view member_name(RuleDocumentKind kind);

inline constexpr std::size_t kMaxEnvelopeBytes = 1'048'576;

class SniffRuleError {
public:
    struct TooLarge {};
    struct InvalidEnvelope { std::string text; };
    struct SignatureVerificationFailed {};
    struct InvalidPayload { std::string text; };
    struct Rollback { std::uint64_t held; std::uint64_t offered; };
    struct Io { std::string text; };
    struct Http { std::string text; };
    using Case = std::variant<TooLarge, InvalidEnvelope, SignatureVerificationFailed, InvalidPayload, Rollback, Io, Http>;

    template <typename C>
        requires std::is_constructible_v<Case, C&&>
    SniffRuleError(C&& value) : case_(std::forward<C>(value)) {}

    static SniffRuleError invalid(std::string_view message) { return InvalidPayload{std::string(message)}; }
    const Case& value() const noexcept { return case_; }
    std::string display() const;

private:
    Case case_;
};

struct RuleKey {
    std::string key_id;
    std::array<std::uint8_t, 32> public_key{};
};

struct RuleKeyring {
    std::vector<RuleKey> pack_keys;
    std::vector<RuleKey> revocation_keys;
};

// The keys the published documents are signed with: constants of this build, never read from
// anywhere else.
RuleKeyring builtin_keyring();

struct RuleDocument {
    std::string raw;               // the envelope bytes exactly as read or downloaded
    boost::json::object payload;   // members in document order
    std::uint64_t sequence = 0;
};

// Checks one document of `kind`; no I/O and no state.
[[nodiscard]] Result<RuleDocument, SniffRuleError> parse_document(std::string_view bytes, RuleDocumentKind kind,
                                                                const RuleKeyring& keyring);

}  // namespace quorvale::agent::sniff_rules
