// control_check.cpp: the control credential check and the gateway's engine over it.
#include "device_link/service/control_check.hpp"

#include "link/crypto/pairing_crypto.hpp"
#include "link/crypto/sealed_crypto.hpp"

namespace quorvale::agent::device_link::service {

namespace lcrypto = quorvale::link::crypto;

net::awaitable<std::optional<std::string>> verify_control_credential(std::shared_ptr<quorvale::link::LinkManager> manager,
                                                                     quorvale::link::LinkStore& store, std::string token) {
    if (!manager) co_return std::nullopt;
    // Anything not in the credential's form (the agent's own token among them) costs no roster read.
    auto parsed = lcrypto::parse_control_token(token);
    if (!parsed) co_return std::nullopt;
    auto& [issuer, mac] = *parsed;
    auto stored = co_await store.get_peer(issuer);
    std::optional<std::string> accepted;
    if (stored.ok() && stored.value()) {
        const quorvale::link::LinkedPeer& peer = *stored.value();
        if (peer.grants_control && !peer.revoked && peer.fingerprint == issuer &&
            !lcrypto::is_all_zero(peer.link_secret.bytes())) {
            lcrypto::Bytes32 expected = lcrypto::control_mac(peer.link_secret, peer.fingerprint, manager->identity().fingerprint());
            if (lcrypto::equal_bytes(expected, mac)) accepted = peer.fingerprint;
            lcrypto::wipe32(expected);
        }
    }
    lcrypto::wipe32(mac);
    co_return accepted;
}

net::awaitable<std::optional<std::string>> ControlCredentialEngine::verify_control_credential(std::string credential) {
    auto manager = engine_ ? engine_() : nullptr;
    co_return co_await service::verify_control_credential(std::move(manager), *store_, std::move(credential));
}

net::awaitable<Result<void, Error>> ControlCredentialEngine::refresh_endpoint(listener::SocketAddress) {
    co_return Result<void, Error>{};
}

}  // namespace quorvale::agent::device_link::service
