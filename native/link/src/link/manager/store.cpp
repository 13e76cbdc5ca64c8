// store.cpp: the client-facing record of a stored peer.
#include "link/manager/store.hpp"

namespace quorvale::link {

// Builds the client record for a stored peer by copying its fields and working out the shown name,
// online state and path style.
protocol::LinkDeviceInfo device_info_of(const LinkedPeer& peer, bool reachable) {
    protocol::LinkDeviceInfo info;
    info.fingerprint = peer.fingerprint;
    // An empty custom name counts as none, so the announced name is shown and info.custom_name is
    // left unset.
    const bool custom = peer.custom_name && !peer.custom_name->empty();
    info.name = custom ? *peer.custom_name : peer.name;
    if (custom) info.custom_name = peer.custom_name;
    info.platform = peer.platform;
    info.online = reachable && !peer.revoked;
    info.paired_at = peer.paired_at;
    info.last_seen_at = peer.last_seen_at;
    info.default_save_dir = peer.default_save_dir;
    // Any other stored text, or none, leaves info.path_style at its default.
    if (peer.path_style == "windows") info.path_style = protocol::PathStyle::windows;
    if (peer.path_style == "posix") info.path_style = protocol::PathStyle::posix;
    info.app_version = peer.app_version;
    info.cloud_device_id = peer.cloud_device_id;
    info.revoked = peer.revoked;
    info.grants_control = peer.grants_control;
    info.controllable = peer.controllable;
    return info;
}

}  // namespace quorvale::link
