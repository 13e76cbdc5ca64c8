// link_manage_routes.hpp: the device-link routes a local client with the management token uses:
// the pairing code, discovery, probing an address, both sides of pairing, the linked devices and
// sending them a download. Each reads its body, calls one host operation and writes its answer.
#pragma once

#include "server/resource_frame.hpp"

namespace quorvale::api::api_server {

extern const ResourceRoute create_link_code;
extern const ResourceRoute clear_link_code;
extern const ResourceRoute set_link_discovery;
extern const ResourceRoute list_discovered_peers;
extern const ResourceRoute probe_link_peer;
extern const ResourceRoute begin_link_pairing;
extern const ResourceRoute finish_link_pairing;
extern const ResourceRoute approve_link_pairing;
extern const ResourceRoute list_linked_devices;
extern const ResourceRoute remove_linked_device;
extern const ResourceRoute send_task_to_linked_device;

}  // namespace quorvale::api::api_server
