#!/usr/bin/python3
"""What mDNS tells about a running agent must hold: its advertisement follows the listener to a
new port, and a pairing refuses a host that answers at a discovered address as another device.

Runs the agents (with the stand-in engine) inside a network namespace of their own (loopback and
a veth pair), so nothing is multicast on the host's interfaces, and announces and resolves with
python3-zeroconf there. Exits 77 (skipped) with the reason when no namespace can be made.
Usage: link_mdns_listener_process.py <quorvale-agent> <stand-in engine>
"""
import json
import os
import socket
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_discovery_process as discovery  # noqa: E402
import link_mdns_process as mdns  # noqa: E402

IMPOSTOR_FP = "d4" * 32


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def resolved_port(instance, limit=15):
    """The port a fresh resolver (no cached records) reads for `instance`; 0 when none answers."""
    info = mdns.resolve_until(mdns.TYPE, instance, limit, attempt_ms=3000)
    return info.port if info is not None else 0


def advertisement_follows_the_listener(binary, engine):
    root = tempfile.mkdtemp(prefix="quorvale-mdns-port-")
    agent = None
    client = None
    try:
        os.makedirs(os.path.join(root, "agent"))
        with open(os.path.join(root, "agent", "agent-state.json"), "w") as file:
            json.dump({"gateway": {"takeoverEnabled": True, "jsonrpcEnabled": True, "apiEnabled": False,
                                   "mcpEnabled": False, "corsEnabled": False, "userTokenConfigured": False,
                                   "port": free_port()},
                       "linkedDevices": [{
                "fingerprint": mdns.PEER_FP, "identityPubB64": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
                "name": "Shelf", "platform": "linux", "linkSecretB64": "c2VjcmV0LW9mLXRoZS1tZG5zLWxpbmtlZC1wZWVyLQ==",
                "candidatesJson": "[]", "pairedAt": 1, "lastSeenAt": 2}]}, file)
        agent = mdns.Agent(binary, engine, root, {"QUORVALE_LINK_ADVERTISE_ADDR": "192.168.78.1"}, tray=True)
        mdns.check(agent.wait_started(), f"the agent did not start:\n{agent.stderr()}")
        mdns.check("lan_reachable=true" in agent.stderr(), f"not reachable:\n{agent.stderr()}")
        old_port = agent.port()
        mdns.check(old_port != 0, f"no endpoint published:\n{agent.stderr()}")
        client = discovery.RpcClient(old_port, agent.token())
        # The desktop UI's hello keeps a tray agent without a tray from quitting while it is idle.
        client.call("system.hello", {"clientName": "mdns-port-test", "clientVersion": "1.0", "minProtocolVersion": 17,
                                     "maxProtocolVersion": 17, "requestedRole": "agent",
                                     "capabilities": ["client.selections"]})
        instance = f"{mdns.fingerprint_of_ping(old_port)[:12]}.{mdns.TYPE}"
        mdns.check(resolved_port(instance) == old_port, f"{instance} is not announced at {old_port}:\n{agent.stderr()}")

        new_port = free_port()
        patched = client.call("agent.gateway.patch", {"port": new_port})
        mdns.check((patched.get("result") or {}).get("port") == new_port, f"the port change answered {patched}")
        client.close()
        client = None
        mdns.check(discovery.wait_until(lambda: agent.port() == new_port), "the endpoint file kept the old port")
        found = resolved_port(instance)
        mdns.check(found == new_port, f"{instance} resolves to port {found} after the move to {new_port}:\n{agent.stderr()}")
        mdns.check(agent.stop() == 0, f"the agent did not end cleanly:\n{agent.stderr()}")
    finally:
        mdns.tear_down(closables=(client,), agents=(agent,), roots=(root,))


def pair_begin(port, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/link/pair/begin", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json", "x-quorvale-token": mdns.KEY},
                                     method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def a_discovered_identity_is_checked_when_pairing(binary, engine):
    from zeroconf import Zeroconf

    roots = [tempfile.mkdtemp(prefix="quorvale-mdns-pair-") for _ in range(2)]
    desk = laptop = client = zc = None
    try:
        # The laptop shows codes and is announced by nobody; mDNS sees an impostor's identity at
        # its address.
        laptop = mdns.Agent(binary, engine, roots[1], {"QUORVALE_BIND": "0.0.0.0:0", "QUORVALE_MDNS": "0"})
        desk = mdns.Agent(binary, engine, roots[0], {})
        for agent in (desk, laptop):
            mdns.check(agent.wait_started(), f"the agent did not start:\n{agent.stderr()}")
        zc = Zeroconf()
        zc.register_service(discovery.announced(IMPOSTOR_FP, "192.168.78.2", laptop.port(), {"name": "Impostor"}))

        client = discovery.RpcClient(desk.port(), mdns.KEY)
        client.call("system.hello", {"clientName": "pairing-test", "clientVersion": "1.0", "minProtocolVersion": 17,
                                     "maxProtocolVersion": 17, "requestedRole": "agent", "capabilities": []})
        switched = client.call("agent.link.discovery.set", {"enabled": True})
        mdns.check(switched.get("result") == {"ok": True}, f"discovery.set answered {switched}")
        mdns.check(discovery.wait_until(lambda: any(d.get("fingerprint") == IMPOSTOR_FP for d in discovery.discovered(client))),
                   f"the announced identity was not listed:\n{desk.stderr()}")

        shower = discovery.RpcClient(laptop.port(), mdns.KEY)
        shower.call("system.hello", {"clientName": "pairing-test", "clientVersion": "1.0", "minProtocolVersion": 17,
                                     "maxProtocolVersion": 17, "requestedRole": "agent", "capabilities": []})
        code = (shower.call("agent.link.pairingCode").get("result") or {}).get("code")
        shower.close()
        mdns.check(code, "the laptop showed no code")
        status, body = pair_begin(desk.port(), {"host": "192.168.78.2", "port": laptop.port(), "code": code})
        mdns.check(status == 400 and f"peer identity mismatch at 192.168.78.2:{laptop.port()}" in body,
                   f"pairing with another identity than discovery saw answered {status} {body}")
        mdns.check('"linkedDevices":[]' in open(os.path.join(roots[0], "agent", "agent-state.json")).read(),
                   "the desk stored a device")
        client.close()
        client = None
    finally:
        mdns.tear_down(closables=(client, zc), agents=(desk, laptop), roots=roots)


def main():
    return mdns.main_in_namespace(__doc__, [
        (advertisement_follows_the_listener, "the advertisement follows the listener to a new port"),
        (a_discovered_identity_is_checked_when_pairing, "pairing checks the identity discovery saw"),
    ])

if __name__ == "__main__":
    sys.exit(main())
