#!/usr/bin/python3
"""A renamed agent changes its announced record on mDNS: a browser hears the new name on the
instance it knew, and never hears the device leave.

Runs a desktop agent (with the stand-in engine) and the cloud stand-in inside a network namespace
of their own (loopback and a veth pair), so nothing is multicast on the host's interfaces, renames
the device through the account as a user does, and browses with python3-zeroconf there. Exits 77
(skipped) with the reason when no namespace can be made.
Usage: link_mdns_rename_process.py <quorvale-agent> <stand-in engine>; the cloud stand-in is the
program QUORVALE_CLOUD_BINARY names.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_discovery_process as discovery  # noqa: E402
import link_mdns_listener_process as listener  # noqa: E402
import link_mdns_process as mdns  # noqa: E402


def cloud_stand_in(program):
    """The cloud stand-in on a port of its own, and its base URL."""
    process = subprocess.Popen([program, "--port", "0"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    line = process.stderr.readline()
    found = re.search(r"base URL (http://\S+)", line)
    mdns.check(found is not None, f"the cloud stand-in said {line!r}")
    # Its later lines are read so that it never blocks on a full pipe.
    threading.Thread(target=lambda: process.stderr.read(), daemon=True).start()
    return process, found.group(1)


def announced_name(zc, instance):
    """The name the instance's TXT record announces now, as zeroconf reads it; None while unresolved."""
    from zeroconf import ServiceInfo

    info = ServiceInfo(mdns.TYPE, instance)
    if not info.request(zc, 2000):
        return None
    return (info.properties or {}).get(b"name")


def a_rename_changes_the_announced_record(binary, engine):
    from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

    program = os.environ.get("QUORVALE_CLOUD_BINARY", "")
    if not program:
        print("SKIP (rename): QUORVALE_CLOUD_BINARY names no cloud stand-in")
        return False
    root = tempfile.mkdtemp(prefix="quorvale-mdns-renamed-")
    cloud, base = cloud_stand_in(program)
    agent = client = zc = None
    try:
        os.makedirs(os.path.join(root, "agent"))
        with open(os.path.join(root, "agent", "agent-state.json"), "w") as file:
            json.dump({"deviceName": "Desk", "deviceId": "5b1f2a48-0d8e-4d8c-9d0c-2a61c4a8e001",
                       "gateway": {"takeoverEnabled": True, "jsonrpcEnabled": True, "apiEnabled": False,
                                   "mcpEnabled": False, "corsEnabled": False, "userTokenConfigured": False,
                                   "port": listener.free_port()},
                       "linkedDevices": [{
                "fingerprint": mdns.PEER_FP, "identityPubB64": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
                "name": "Shelf", "platform": "linux", "linkSecretB64": "c2VjcmV0LW9mLXRoZS1tZG5zLWxpbmtlZC1wZWVyLQ==",
                "candidatesJson": "[]", "pairedAt": 1, "lastSeenAt": 2}]}, file)
        agent = mdns.Agent(binary, engine, root, {"QUORVALE_LINK_ADVERTISE_ADDR": "192.168.78.1",
                                                  "VODAVUROZ_BASE_URL": base}, tray=True)
        mdns.check(agent.wait_started(), f"the agent did not start:\n{agent.stderr()}")
        client = discovery.RpcClient(agent.port(), agent.token())
        client.call("system.hello", {"clientName": "mdns-rename-test", "clientVersion": "1.0", "minProtocolVersion": 17,
                                     "maxProtocolVersion": 17, "requestedRole": "agent",
                                     "capabilities": ["client.selections"]})
        instance = f"{mdns.fingerprint_of_ping(agent.port())[:12]}.{mdns.TYPE}"

        zc = Zeroconf()
        heard = []
        lock = threading.Lock()

        def on_change(zeroconf, service_type, name, state_change):
            if name == instance:
                with lock:
                    heard.append(state_change)

        browser = ServiceBrowser(zc, mdns.TYPE, handlers=[on_change])
        mdns.check(discovery.wait_until(lambda: ServiceStateChange.Added in heard),
                   f"zeroconf did not find {instance}:\n{agent.stderr()}")
        mdns.check(discovery.wait_until(lambda: announced_name(zc, instance) == b"Desk"),
                   f"{instance} does not announce the name Desk:\n{agent.stderr()}")

        signed = client.call("agent.auth.login", {"email": "user@example.com", "password": "secret"})
        mdns.check("result" in signed, f"the sign-in answered {signed}")
        listed = client.call("agent.device.list")
        current = [d for d in discovery.find_member(listed, "devices") or [] if d.get("isCurrent")]
        mdns.check(len(current) == 1, f"the device list answered {listed}")
        renamed = client.call("agent.device.rename", {"id": current[0]["id"], "name": "Attic Shelf"})
        mdns.check("result" in renamed, f"the rename answered {renamed}")

        mdns.check(discovery.wait_until(lambda: announced_name(zc, instance) == b"Attic Shelf", 30),
                   f"{instance} still announces {announced_name(zc, instance)!r} after the rename:\n{agent.stderr()}")
        time.sleep(2)
        with lock:
            changes = list(heard)
        mdns.check(ServiceStateChange.Removed not in changes and changes.count(ServiceStateChange.Added) == 1,
                   f"the browser heard the device leave and come back: {changes}")
        browser.cancel()
        mdns.check(agent.stop() == 0, f"the agent did not end cleanly:\n{agent.stderr()}")
    finally:
        mdns.tear_down(closables=(client, zc), agents=(agent,), roots=(root,))
        cloud.terminate()
        cloud.wait(10)


def main():
    return mdns.main_in_namespace(__doc__, [
        (a_rename_changes_the_announced_record, "a rename changes the announced record without a goodbye"),
    ])


if __name__ == "__main__":
    sys.exit(main())
