// control.cpp: issuing the control credential for a peer this device may control, and
// recognising one a peer presents to drive this device.
#include "base/log.hpp"
#include "link/crypto/pairing_crypto.hpp"
#include "link/crypto/sealed_crypto.hpp"
#include "link/manager/manager.hpp"

namespace quorvale::link {

namespace {

// Events from here carry the manager's target, so log filter directives for
// `quorvale_link::manager` cover them.
constexpr log::Logger kControlLog("quorvale_link::manager");

}  // namespace

// A failed store read is passed on as its own error. An unknown, revoked or not controllable peer
// gives not_paired in each case, so the caller can't tell these apart.
net::awaitable<Result<std::string, LinkError>> LinkManager::control_credential(std::string fingerprint) {
    auto stored = co_await store_->get_peer(std::move(fingerprint));
    if (!stored.ok()) co_return Err(std::move(stored).error());
    if (!stored.value() || stored.value()->revoked || !stored.value()->controllable) {
        co_return Err(link_error(LinkErrc::not_paired));
    }
    const LinkedPeer& peer = *stored.value();
    // This device's fingerprint goes first as the issuer and the peer's second.
    // verify_control_token on the other side rebuilds the MAC in that order, so swapping them
    // would make each credential fail.
    auto token = crypto::control_token(peer.link_secret, identity_.fingerprint(), peer.fingerprint);
    if (!token) co_return Err(link_error(LinkErrc::not_paired));
    co_return std::move(*token);
}

// Returns the issuer's fingerprint once its MAC is proven, and nullopt for any refusal.
net::awaitable<std::optional<std::string>> LinkManager::verify_control_token(std::string bearer) {
    auto parsed = crypto::parse_control_token(bearer);
    if (!parsed) co_return std::nullopt;
    // These are references into `parsed`, so wiping `mac` clears the parsed copy itself.
    auto& [issuer, mac] = *parsed;
    auto stored = co_await store_->get_peer(issuer);
    if (!stored.ok()) {
        kControlLog.warn("could not read the link roster to verify a control credential", {{"error", stored.error().display()}});
        crypto::wipe32(mac);
        co_return std::nullopt;
    }
    const std::optional<LinkedPeer>& peer = stored.value();
    bool accepted = false;
    // The issuer is only a claim until the MAC matches. An all-zero link secret is refused, since
    // anyone could compute a MAC under it.
    if (peer && peer->grants_control && !peer->revoked && !crypto::is_all_zero(peer->link_secret.bytes()) &&
        peer->fingerprint == issuer) {
        crypto::Bytes32 expected = crypto::control_mac(peer->link_secret, issuer, identity_.fingerprint());
        accepted = crypto::equal_bytes(expected, mac);
        crypto::wipe32(expected);
    }
    // Reached whether or not the MAC was accepted, so it is cleared before either return.
    crypto::wipe32(mac);
    if (!accepted) co_return std::nullopt;
    co_return std::move(issuer);
}

}  // namespace quorvale::link
