// control_credential.cpp: the one list of what a control credential is refused.
#include "ports/control_credential.hpp"

#include <algorithm>
#include <array>

namespace quorvale::agent::ports {

namespace {

enum class Surface : unsigned char { rpc, http };

struct Refused {
    Surface surface;
    std::string_view name;
    // The name is a prefix: a path parameter or a family of methods follows it.
    bool prefix = false;
};

constexpr std::array kRefusedToControl = {
    // Pairing in any form: starting or finishing one, showing or withdrawing a code, deciding a
    // request, handing out the credentials of the devices this one controls.
    Refused{Surface::rpc, "agent.link.pairBegin"},
    Refused{Surface::rpc, "agent.link.pairFinish"},
    Refused{Surface::rpc, "agent.link.pairingCode"},
    Refused{Surface::rpc, "agent.link.stopPairing"},
    Refused{Surface::rpc, "agent.link.approve"},
    Refused{Surface::rpc, "agent.link.controlCredential"},
    // Stored secrets: site passwords, the agent's token, the engine's exports of its credentials.
    Refused{Surface::rpc, "daemon.siteAuth.get"},
    Refused{Surface::rpc, "agent.gateway.revealToken"},
    Refused{Surface::rpc, "daemon.migration.gatewayExport"},
    Refused{Surface::rpc, "daemon.migration.linkExport"},
    // Diagnostics and log exports.
    Refused{Surface::rpc, "daemon.diagnostics.prepareLogExport"},
    Refused{Surface::rpc, "agent.diagnostics.exportLogs"},
    Refused{Surface::http, "/api/web/exports/", true},
    Refused{Surface::http, "/api/web/logs/export"},
};

bool refused(Surface surface, std::string_view name) noexcept {
    return std::any_of(kRefusedToControl.begin(), kRefusedToControl.end(), [&](const Refused& row) {
        return row.surface == surface && (row.prefix ? name.starts_with(row.name) : name == row.name);
    });
}

}  // namespace

bool control_credential_may_call(std::string_view method) noexcept { return !refused(Surface::rpc, method); }

bool control_credential_may_fetch(std::string_view path) noexcept { return !refused(Surface::http, path); }

}  // namespace quorvale::agent::ports
