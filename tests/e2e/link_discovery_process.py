#!/usr/bin/python3
"""The running agent lists the devices it finds on mDNS while the user's discovery is on.

Runs the agent (server mode, with the stand-in engine) inside a network namespace of its own
(loopback and a veth pair), announces instances with python3-zeroconf there, switches discovery
on over /rpc and reads the discovered devices from the agent's snapshot. Exits 77 (skipped) with
the reason when no namespace can be made.
Usage: link_discovery_process.py <quorvale-agent> <stand-in engine>
"""
import base64
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_mdns_process as mdns  # noqa: E402

STRANGER_FP = "c3" * 32


class RpcClient:
    """A minimal WebSocket client of the agent's /rpc: text frames only, masked as a client must."""

    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                   f"Authorization: Bearer {token}\r\n\r\n")
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            mdns.check(chunk, f"the upgrade was cut off: {head!r}")
            head += chunk
        mdns.check(head.startswith(b"HTTP/1.1 101"), f"/rpc refused the upgrade: {head!r}")
        self.next_id = 0

    def _exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            mdns.check(chunk, "the agent closed /rpc")
            data += chunk
        return data

    def _send(self, text):
        payload = text.encode()
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _message(self):
        parts = b""
        while True:
            first, second = self._exact(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._exact(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._exact(8))[0]
            payload = self._exact(length)
            opcode = first & 0x0F
            if opcode >= 0x8:
                mdns.check(opcode != 0x8, "the agent closed /rpc")
                continue
            parts += payload
            if first & 0x80:
                return json.loads(parts)

    def call(self, method, params=None):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        self._send(json.dumps(request))
        while True:
            message = self._message()
            if message.get("id") == self.next_id:
                return message

    def close(self):
        self.sock.close()


def find_member(value, name):
    if isinstance(value, dict):
        if name in value:
            return value[name]
        for member in value.values():
            found = find_member(member, name)
            if found is not None:
                return found
    elif isinstance(value, list):
        for element in value:
            found = find_member(element, name)
            if found is not None:
                return found
    return None


def discovered(client):
    reply = client.call("system.snapshot")
    result = reply.get("result")
    listed = find_member(result, "linkDiscovered")
    if listed is None and find_member(result, "linkedDevices") is not None:
        listed = []  # a writer may leave an empty list out
    mdns.check(isinstance(listed, list), f"no linkDiscovered in the snapshot: {reply}")
    return listed


def wait_until(condition, limit=20):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def announced(fingerprint, address, port, properties):
    from zeroconf import ServiceInfo

    return ServiceInfo(mdns.TYPE, f"{fingerprint[:12]}.{mdns.TYPE}", addresses=[socket.inet_aton(address)], port=port,
                       properties=dict(properties, fp=fingerprint), server=f"{fingerprint[:12]}.local.")


def found_while_discovery_runs(binary, engine):
    from zeroconf import Zeroconf

    root = tempfile.mkdtemp(prefix="quorvale-discovery-")
    agent = None
    client = None
    zc = None
    try:
        # A stored active linked device (PEER_FP) and an advertise address: the agent announces
        # itself too, and hears its own announcement.
        mdns.seeded_state(binary, engine, root)
        agent = mdns.Agent(binary, engine, root, {"QUORVALE_LINK_ADVERTISE_ADDR": "192.168.78.1"})
        mdns.check(agent.wait_started(), f"the agent did not start:\n{agent.stderr()}")
        own = mdns.fingerprint_of_ping(agent.port())
        client = RpcClient(agent.port(), mdns.KEY)
        client.call("system.hello", {"clientName": "discovery-test", "clientVersion": "1.0", "minProtocolVersion": 17,
                                     "maxProtocolVersion": 17, "requestedRole": "agent", "capabilities": []})
        mdns.check(discovered(client) == [], "devices listed before discovery was switched on")

        zc = Zeroconf()
        linked = announced(mdns.PEER_FP, "192.168.78.2", 17801, {"name": "Shelf"})
        stranger = announced(STRANGER_FP, "192.168.78.2", 17802, {"name": "Kitchen", "plat": "linux", "ver": "9.9"})
        zc.register_service(linked)

        switched = client.call("agent.link.discovery.set", {"enabled": True})
        mdns.check(switched.get("result") == {"ok": True}, f"discovery.set answered {switched}\n{agent.stderr()}")
        zc.register_service(stranger)

        mdns.check(wait_until(lambda: any(d.get("fingerprint") == STRANGER_FP for d in discovered(client))),
                   f"the announced device was not listed: {discovered(client)}\n{agent.stderr()}")
        listed = discovered(client)
        mdns.check(listed == [{"fingerprint": STRANGER_FP, "name": "Kitchen", "platform": "linux", "host": "192.168.78.2",
                               "port": 17802, "appVersion": "9.9", "source": "mdns"}],
                   f"listed {listed}; the agent itself ({own[:12]}) and its linked device are never listed")

        # The goodbye takes it off the list.
        zc.unregister_service(stranger)
        mdns.check(wait_until(lambda: discovered(client) == []),
                   f"still listed after its goodbye: {discovered(client)}")

        switched = client.call("agent.link.discovery.set", {"enabled": False})
        mdns.check(switched.get("result") == {"ok": True}, f"discovery.set off answered {switched}")
        for params in ({"enabled": "yes"}, None, {}, {"enabled": None}):
            bad = client.call("agent.link.discovery.set", params)
            mdns.check(bad.get("error", {}).get("data", {}).get("code") == "invalidArgument",
                       f"params {params} answered {bad}")
        # A client flipping the switch quickly leaves a working agent and no browse behind.
        for _ in range(15):
            for enabled in (True, False):
                flipped = client.call("agent.link.discovery.set", {"enabled": enabled})
                mdns.check(flipped.get("result") == {"ok": True}, f"flip answered {flipped}")
        mdns.check(discovered(client) == [], f"listed after switching off: {discovered(client)}")
        client.close()
        client = None
        mdns.check(agent.stop() == 0, f"the agent did not end cleanly:\n{agent.stderr()}")
    finally:
        mdns.tear_down(closables=(client, zc), agents=(agent,), roots=(root,))


class Forwarder:
    """A TCP relay from `address` (a port of its own) to 127.0.0.1:`port`; counts what it relays."""

    def __init__(self, address, port):
        self.target = port
        self.listener = socket.create_server((address, 0))
        self.address = f"{address}:{self.listener.getsockname()[1]}"
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            upstream = socket.create_connection(("127.0.0.1", self.target), timeout=30)
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


def hello(client):
    client.call("system.hello", {"clientName": "discovery-test", "clientVersion": "1.0", "minProtocolVersion": 17,
                                 "maxProtocolVersion": 17, "requestedRole": "agent", "capabilities": []})


def paired(desk, laptop, address):
    """The desk pairs with the laptop at `address`, the laptop's user accepting first."""
    code = (laptop.call("agent.link.pairingCode").get("result") or {}).get("code")
    begun = desk.call("agent.link.pairBegin", {"address": address, "code": code}).get("result") or {}
    mdns.check(begun.get("token"), f"pairBegin answered {begun}")
    requests = []
    mdns.check(wait_until(lambda: requests.extend(find_member(laptop.call("system.snapshot").get("result"),
                                                              "linkPairingRequests") or []) or requests),
               "the laptop was not shown the request")
    approved = laptop.call("agent.link.approve", {"sessionId": requests[0]["sessionId"], "accept": True})
    mdns.check(approved.get("result") == {"ok": True}, f"approve answered {approved}")
    finished = desk.call("agent.link.pairFinish", {"token": begun["token"], "accept": True})
    mdns.check((finished.get("result") or {}).get("paired") is True, f"pairFinish answered {finished}")


def stored_candidates(root):
    with open(os.path.join(root, "agent", "agent-state.json")) as file:
        devices = json.load(file).get("linkedDevices", [])
    return [device.get("candidatesJson", "") for device in devices]


def a_removed_device_leaves_no_route_behind(binary, engine):
    """Where mDNS last saw a linked device is forgotten with the device: paired again, it is reached
    where the new pairing says, and the address from before never enters its record."""
    from zeroconf import Zeroconf

    roots = [tempfile.mkdtemp(prefix="quorvale-route-") for _ in range(2)]
    desk = laptop = zc = forwarder = None
    clients = []
    try:
        laptop = mdns.Agent(binary, engine, roots[1], {"QUORVALE_MDNS": "0", "QUORVALE_LINK_ADVERTISE_ADDR": "127.0.0.1"})
        desk = mdns.Agent(binary, engine, roots[0], {"QUORVALE_LINK_ADVERTISE_ADDR": "127.0.0.1"})
        for agent in (desk, laptop):
            mdns.check(agent.wait_started(), f"the agent did not start:\n{agent.stderr()}")
        laptop_fp = mdns.fingerprint_of_ping(laptop.port())
        desk_client, laptop_client = RpcClient(desk.port(), mdns.KEY), RpcClient(laptop.port(), mdns.KEY)
        clients = [desk_client, laptop_client]
        for client in clients:
            hello(client)
        switched = desk_client.call("agent.link.discovery.set", {"enabled": True})
        mdns.check(switched.get("result") == {"ok": True}, f"discovery.set answered {switched}")
        direct = f"127.0.0.1:{laptop.port()}"
        paired(desk_client, laptop_client, direct)

        # mDNS shows the laptop at another address, a relay to it; a stranger announced after it
        # tells when the desk has heard both. The laptop's instance then says goodbye.
        forwarder = Forwarder("192.168.78.2", laptop.port())
        relay_host, relay_port = forwarder.address.split(":")
        zc = Zeroconf()
        seen = announced(laptop_fp, relay_host, int(relay_port), {"name": "Laptop"})
        zc.register_service(seen)
        zc.register_service(announced(STRANGER_FP, "192.168.78.2", 17802, {"name": "Kitchen"}))
        mdns.check(wait_until(lambda: any(d.get("fingerprint") == STRANGER_FP for d in discovered(desk_client))),
                   f"the desk heard nothing:\n{desk.stderr()}")
        zc.unregister_service(seen)

        # Removed, the laptop is told so at the address mDNS taught the desk.
        removed = desk_client.call("agent.link.remove", {"fingerprint": laptop_fp})
        mdns.check(removed.get("result") == {"ok": True}, f"remove answered {removed}")
        mdns.check(forwarder.connections > 0, "the desk never used the address mDNS showed")
        relayed = forwarder.connections

        paired(desk_client, laptop_client, direct)
        refreshed = desk_client.call("agent.link.refresh")
        mdns.check(isinstance(refreshed.get("result"), list), f"refresh answered {refreshed}")
        mdns.check(forwarder.connections == relayed,
                   f"the desk reached the laptop again where mDNS saw it before the removal:\n{desk.stderr()}")
        candidates = stored_candidates(roots[0])
        mdns.check(len(candidates) == 1 and forwarder.address not in candidates[0] and direct in candidates[0],
                   f"the desk's record of the laptop lists {candidates}")
    finally:
        mdns.tear_down(closables=[*clients, zc, forwarder], agents=(desk, laptop), roots=roots)


def main():
    return mdns.main_in_namespace(__doc__, [
        (found_while_discovery_runs, "an announced device is listed while discovery runs and leaves with its goodbye"),
        (a_removed_device_leaves_no_route_behind,
         "a removed device's route is forgotten and never enters the record of its next pairing"),
    ])

if __name__ == "__main__":
    sys.exit(main())
