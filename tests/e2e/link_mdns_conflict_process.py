#!/usr/bin/python3
"""The agent's mDNS responder against a forging neighbour: one forged record under its name does
not take the name from it, the conflicts it counts decay, and floods of queries draw a bounded
number of answers.

Runs the agent (server mode, with the stand-in engine) inside a network namespace of its own
(loopback and a veth pair), so nothing is multicast on the host's interfaces; the forger and the
querier are sockets of this test on the pair's other end. Exits 77 (skipped) with the reason when
no namespace can be made.
Usage: link_mdns_conflict_process.py <quorvale-agent> <stand-in engine>
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_mdns_process as mdns  # noqa: E402

GROUP = "224.0.0.251"
AGENT_SIDE = "192.168.78.1"
TEST_SIDE = "192.168.78.2"
RENAMED = "mDNS name taken by another device; probing for the next one"


class Wire:
    """A socket on port 5353 of the test's side of the pair: it sends to the group there and
    keeps what the agent sends, with the time it came. Inside one namespace both ends of the pair
    are local addresses, so packets reach the other side through the multicast loopback; what
    this test sent itself is told apart by its content (mine)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if hasattr(socket, "SO_REUSEPORT"):
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(("0.0.0.0", 5353))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(GROUP) + socket.inet_aton(TEST_SIDE))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(TEST_SIDE))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        self.sock.settimeout(0.2)
        self.heard = []  # (time, packet) from the agent's side
        self.lock = threading.Lock()
        self.running = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while self.running:
            try:
                packet, source = self.sock.recvfrom(9000)
            except socket.timeout:
                continue
            except OSError:
                return
            if not mine(packet):
                with self.lock:
                    self.heard.append((time.monotonic(), packet))

    def send(self, packet):
        self.sock.sendto(packet, (GROUP, 5353))

    def since(self, start):
        with self.lock:
            return [packet for at, packet in self.heard if at >= start]

    def close(self):
        self.running = False
        self.reader.join(2)
        self.sock.close()


def mine(packet):
    """What this test sends: forged records and queries without records of their own."""
    flags, _, _, authorities = struct.unpack("!HHHH", packet[2:10])
    return b"forger" in packet or (flags & 0x8000 == 0 and authorities == 0)


def is_probe(packet):
    flags, _, _, authorities = struct.unpack("!HHHH", packet[2:10])
    return flags & 0x8000 == 0 and authorities > 0


def answer_count(packet):
    flags, _, answers = struct.unpack("!HHH", packet[2:8])
    return answers if flags & 0x8000 else 0


def forged(instances):
    """A response that claims each of `instances` for another host and port."""
    from zeroconf import DNSOutgoing, DNSService
    from zeroconf.const import _CLASS_IN, _CLASS_UNIQUE, _FLAGS_AA, _FLAGS_QR_RESPONSE, _TYPE_SRV

    out = DNSOutgoing(_FLAGS_QR_RESPONSE | _FLAGS_AA)
    for instance in instances:
        out.add_answer_at_time(DNSService(instance, _TYPE_SRV, _CLASS_IN | _CLASS_UNIQUE, 120, 0, 0, 4242, "forger.local."), 0)
    return out.packets()[0]


def query(name, type_name):
    from zeroconf import DNSOutgoing, DNSQuestion
    from zeroconf.const import _CLASS_IN, _FLAGS_QR_QUERY, _TYPE_PTR, _TYPE_SRV

    out = DNSOutgoing(_FLAGS_QR_QUERY)
    out.add_question(DNSQuestion(name, {"ptr": _TYPE_PTR, "srv": _TYPE_SRV}[type_name], _CLASS_IN))
    return out.packets()[0]


def holds(agent, instance):
    info = mdns.resolve_until(mdns.TYPE, instance, 6)
    return info is not None and info.port == agent.port()


def a_forger_neither_takes_the_name_nor_floods_the_answers(binary, engine):
    with mdns.seeded_folder(binary, engine, "quorvale-mdns-conflict-") as root:
        with mdns.started(binary, engine, root, {"QUORVALE_LINK_ADVERTISE_ADDR": AGENT_SIDE}) as (agent, fingerprint):
            instance = f"{fingerprint[:12]}.{mdns.TYPE}"
            mdns.check(holds(agent, instance), f"{instance} is not announced:\n{agent.stderr()}")
            wire = Wire()
            try:
                # One forged record after the name was announced: the agent probes again and keeps it.
                wire.send(forged([instance]))
                time.sleep(3)
                mdns.check(RENAMED not in agent.stderr(), f"one forged record renamed the agent:\n{agent.stderr()}")
                mdns.check(holds(agent, instance), f"{instance} is no longer answered after one forged record")

                # One forged record every 3 s: the name stays and queries are answered meanwhile.
                answered = 0
                for _ in range(4):
                    wire.send(forged([instance]))
                    time.sleep(1)
                    answered += holds(agent, instance)
                    time.sleep(1)
                mdns.check(RENAMED not in agent.stderr(), f"forged records every 3 s renamed the agent:\n{agent.stderr()}")
                mdns.check(answered >= 3, f"only {answered} of 4 resolutions answered while records were forged")

                # A forger that holds every name the agent could take: after 15 conflicts within
                # 10 s the agent waits 5 s before it probes again ...
                names = [instance] + [f"{fingerprint[:12]} ({n}).{mdns.TYPE}" for n in range(2, 40)]
                for _ in range(20):
                    wire.send(forged(names[:20]))
                    wire.send(forged(names[20:]))
                    time.sleep(0.1)
                last = time.monotonic()
                time.sleep(1.5)
                probes = [p for p in wire.since(last) if is_probe(p)]
                mdns.check(not probes, f"{len(probes)} probes within 1.5 s of 20 conflicts in 2 s")
                mdns.check(agent.stderr().count(RENAMED) >= 15, f"the flood renamed the agent too rarely:\n{agent.stderr()}")
                # ... and the conflicts decay: more than 10 s on, one conflict is probed again at once.
                time.sleep(max(0.0, last + 11 - time.monotonic()))
                current = time.monotonic()
                wire.send(forged(names))
                time.sleep(1.5)
                probes = [p for p in wire.since(current) if is_probe(p)]
                mdns.check(probes, "no probe within 1.5 s of a conflict 11 s after the flood: the count never decays")
                time.sleep(3)

                # Queries on port 5353: a record goes to the group at most once a second.
                start = time.monotonic()
                for _ in range(30):
                    wire.send(query(mdns.TYPE, "ptr"))
                    time.sleep(0.03)
                time.sleep(0.5)
                answers = [p for p in wire.since(start) if answer_count(p) > 0]
                # Each answer goes out on both ends of the pair.
                mdns.check(1 <= len(answers) <= 6, f"30 queries in 1 s drew {len(answers)} answers on the group")

                # One-shot resolvers (another port) are answered at a bounded rate.
                legacy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
                legacy.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(TEST_SIDE))
                legacy.bind((TEST_SIDE, 0))
                legacy.settimeout(0.5)
                renamed_now = agent.stderr().count(RENAMED)
                for _ in range(200):
                    legacy.sendto(query(mdns.TYPE, "ptr"), (GROUP, 5353))
                replies = 0
                deadline = time.monotonic() + 2
                while time.monotonic() < deadline:
                    try:
                        legacy.recvfrom(9000)
                        replies += 1
                    except socket.timeout:
                        pass
                legacy.close()
                mdns.check(1 <= replies <= 60, f"200 one-shot queries drew {replies} unicast answers")
                mdns.check(agent.stderr().count(RENAMED) == renamed_now, "the queries renamed the agent")
            finally:
                wire.close()
            mdns.check(agent.stop() == 0, f"the agent did not end cleanly:\n{agent.stderr()}")


def main():
    return mdns.main_in_namespace(__doc__, [
        (a_forger_neither_takes_the_name_nor_floods_the_answers,
         "a forged record does not rename the agent, conflicts decay and query floods are answered at a bounded rate"),
    ])


if __name__ == "__main__":
    sys.exit(main())
