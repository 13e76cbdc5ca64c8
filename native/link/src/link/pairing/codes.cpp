// codes.cpp: the pairing tables and their limits.
#include "link/pairing/codes.hpp"

#include <fmt/format.h>

namespace quorvale::link::pairing {

namespace {

// Keeps the short-lived state of pairing: issued codes, failed attempts per peer key, and the
// pending and begun pairings. Codes are drawn from the caller's random source, and each table
// takes the current time as an argument instead of reading a clock. Entries expire only when a
// prune runs. PairingAttempts prunes itself on each check and each record, but the lookups in the
// other tables do not test age, so their callers must prune first.
std::uint32_t random_word(const RandomSource& random) {
    std::array<std::uint8_t, 4> bytes{};
    random(bytes);
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

}  // namespace

// Scales a 32-bit word to 0 to 999999 by multiplying and keeping the high half. The word
// 0x80000000 times 1000000 gives a high half of 500000 and a low half of 0.
std::uint32_t draw_code_number(const RandomSource& random) {
    constexpr std::uint64_t kRange = 1'000'000;
    const std::uint64_t product = std::uint64_t{random_word(random)} * kRange;
    std::uint32_t candidate = static_cast<std::uint32_t>(product >> 32);
    const std::uint32_t remainder = static_cast<std::uint32_t>(product);
    // Only a low half this close to wrapping could be carried over by further random bits, so a
    // second word is drawn just then. Its high half is below 1000000, and a wrap in the sum adds
    // one. The result cannot reach 1000000: a candidate of 999999 has a low half of at most 2^32 -
    // 1000000, which does not pass this test.
    if (remainder > std::uint32_t{0xFFFFFFFF} - static_cast<std::uint32_t>(kRange) + 1) {
        const std::uint64_t second = std::uint64_t{random_word(random)} * kRange;
        const std::uint32_t high = static_cast<std::uint32_t>(second >> 32);
        if (static_cast<std::uint32_t>(remainder + high) < remainder) ++candidate;
    }
    return candidate;
}

std::string PairingCodes::issue(const RandomSource& random, TimePoint now) {
    // Zero padding keeps six digits, so 42 becomes "000042".
    std::string code = fmt::format("{:06}", draw_code_number(random));
    // Issuing a code drops the earlier ones, so at most one is live.
    codes_.clear();
    codes_.push_back(PairingCode{.code = code, .created_at = now});
    return code;
}

void PairingCodes::prune_expired(TimePoint now) {
    std::erase_if(codes_, [now](const PairingCode& code) { return age_seconds(now, code.created_at) >= kCodeLifetimeSeconds; });
}

std::optional<std::size_t> PairingCodes::position(std::string_view code) const {
    for (std::size_t i = 0; i < codes_.size(); ++i) {
        if (codes_[i].code == code) return i;
    }
    return std::nullopt;
}

void PairingCodes::remove_at(std::size_t index) {
    // An index past the end is ignored.
    if (index < codes_.size()) codes_.erase(codes_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Gives the key under which failures are counted. An IPv4-mapped IPv6 address shares the key of
// its IPv4 form. Other IPv6 addresses are grouped by their first 64 bits, because one host can use
// many addresses within such a prefix: 2001:db8:1:2::5 becomes "2001:db8:1:2::/64".
std::string attempt_key(const std::optional<boost::asio::ip::address>& peer) {
    if (!peer) return "unknown";
    if (peer->is_v4()) return peer->to_v4().to_string();
    const auto v6 = peer->to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    const auto bytes = v6.to_bytes();
    std::string key;
    for (std::size_t group = 0; group < 4; ++group) {
        if (group > 0) key.push_back(':');
        key += fmt::format("{:x}", (unsigned{bytes[group * 2]} << 8) | bytes[group * 2 + 1]);
    }
    return key + "::/64";
}

void PairingAttempts::prune(TimePoint now) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        std::erase_if(it->second, [now](TimePoint at) { return age_seconds(now, at) >= kAttemptWindowSeconds; });
        // Keys with no recent failure are removed, so they no longer count towards kAttemptKeys.
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
}

bool PairingAttempts::is_blocked(const std::string& key, TimePoint now) {
    prune(now);
    std::size_t total = 0;
    for (const auto& [_, points] : failures_) total += points.size();
    // The total over all keys is tested first, so many keys with few failures each can still block
    // everyone.
    if (total >= kAttemptsInAll) return true;
    return failures_of(key) >= kAttemptsPerKey;
}

void PairingAttempts::record_failure(const std::string& key, TimePoint now) {
    prune(now);
    std::string used = key;
    // Once the table is full, failures from new keys share the "unknown" entry, which bounds the
    // table while they still count towards the total.
    if (failures_.size() >= kAttemptKeys && !failures_.contains(key)) used = "unknown";
    auto& points = failures_[used];
    // The oldest point makes room for the new one, so a key's list stays bounded.
    if (points.size() >= kPointsPerKey) points.erase(points.begin());
    points.push_back(now);
}

std::size_t PairingAttempts::failures_of(const std::string& key) const {
    const auto found = failures_.find(key);
    return found == failures_.end() ? 0 : found->second.size();
}

std::optional<PendingPairing> PendingPairings::insert(const std::string& id, PendingPairing pairing) {
    // The old entry is taken out first because emplace would not replace it; the caller receives
    // it.
    std::optional<PendingPairing> previous = take(id);
    sessions_.emplace(id, std::move(pairing));
    return previous;
}

std::optional<PendingPairing> PendingPairings::take(const std::string& id) {
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return std::nullopt;
    std::optional<PendingPairing> out(std::move(found->second));
    sessions_.erase(found);
    return out;
}

// The pointer refers into the table and is valid only until that entry is taken, removed or
// pruned.
PendingPairing* PendingPairings::find(const std::string& id) {
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : &found->second;
}

bool PendingPairings::remove(const std::string& id) { return sessions_.erase(id) > 0; }

void PendingPairings::prune_expired(TimePoint now) {
    std::erase_if(sessions_, [now](const auto& entry) {
        return age_seconds(now, entry.second.created_at) >= kSessionLifetimeSeconds;
    });
}

void BegunPairings::prune_expired(TimePoint now) {
    std::erase_if(pairings_, [now](const auto& entry) {
        return age_seconds(now, entry.second.created_at) >= kBegunLifetimeSeconds;
    });
}

void BegunPairings::insert(const std::string& token, BegunPairing pairing) {
    // Unlike PendingPairings::insert, this discards an earlier entry under the same token.
    pairings_.insert_or_assign(token, std::move(pairing));
}

// Moves the entry out and erases it, so a token can be taken once.
std::optional<BegunPairing> BegunPairings::take(const std::string& token) {
    const auto found = pairings_.find(token);
    if (found == pairings_.end()) return std::nullopt;
    std::optional<BegunPairing> out(std::move(found->second));
    pairings_.erase(found);
    return out;
}

BegunPairing* BegunPairings::find(const std::string& token) {
    const auto found = pairings_.find(token);
    return found == pairings_.end() ? nullptr : &found->second;
}

}  // namespace quorvale::link::pairing
