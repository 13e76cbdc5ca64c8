#!/usr/bin/python3
"""The running agent announces itself on mDNS while it has an active linked device.

Runs the agent (server mode, with the stand-in engine) inside a network namespace of its own
(loopback and a veth pair), so nothing is multicast on the host's interfaces, and browses with
python3-zeroconf there. Exits 77 (skipped) with the reason when no namespace can be made.
Usage: link_mdns_process.py <quorvale-agent> <stand-in engine>
"""
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from netns import check, main_in_namespace, resolve_until, tear_down  # noqa: E402

TYPE = "_quorvale._tcp.local."
KEY = "link-mdns-key-1234"
PEER_FP = "ab" * 32


class Agent:
    """One agent on `root`; its standard error is collected as it comes.

    A server agent (`--server`) by default, reached with KEY and found at the port its log names.
    With `tray`, a desktop agent instead: its port comes from the saved settings, so the user may
    move it, it is found at the port of its endpoint file, it writes its log to logs/agent.log
    (read with its standard error) and takes the token of its agent.token.
    """

    def __init__(self, binary, engine, root, extra, tray=False):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "QUORVALE_AGENT_DATA_DIR": os.path.join(root, "agent"),
            "QUORVALE_DATA_DIR": os.path.join(root, "engine"),
            "QUORVALE_DAEMON_BIN": engine,
            "QUORVALE_DAEMON_BIND": "127.0.0.1:0",
            "QUORVALE_LOG_LEVEL": "debug",
            "HOME": root,
        }
        if tray:
            env.update({"QUORVALE_ANALYTICS": "off", "VODAVUROZ_BASE_URL": "http://127.0.0.1:9",
                        "QUORVALE_TEST_UPDATE_SITES": "http://127.0.0.1:9"})
        else:
            env.update({"QUORVALE_BIND": "127.0.0.1:0", "QUORVALE_TOKEN": KEY})
        env.update(extra)
        self.root = root
        self.tray = tray
        self.text = ""
        self.lock = threading.Lock()
        self.process = subprocess.Popen([binary] if tray else [binary, "--server"], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            with self.lock:
                self.text += line

    def stderr(self):
        """What the agent said; a desktop agent's log file included."""
        with self.lock:
            said = self.text
        if self.tray:
            try:
                with open(os.path.join(self.root, "agent", "logs", "agent.log"), errors="replace") as file:
                    said += file.read()
            except OSError:
                pass
        return said

    def wait_for(self, text, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if text in self.stderr():
                return True
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        return text in self.stderr()

    def wait_started(self, limit=30):
        """Whether the device link is ready and, for a server agent, the start is complete: until
        then its access key is not yet live and /rpc refuses it."""
        if not self.wait_for("device link ready", limit):
            return False
        if self.tray:
            return True
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port()}/api/v1/setup/status", timeout=10) as reply:
                    if reply.status == 200:
                        return True
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        return False

    def port(self):
        if self.tray:
            try:
                with open(os.path.join(self.root, "agent", "gateway-endpoint.json")) as file:
                    url = json.load(file).get("rpcUrl", "")
            except (OSError, ValueError):
                return 0
            return int(url.rsplit(":", 1)[1].split("/")[0]) if url.startswith("ws://127.0.0.1:") else 0
        match = re.search(r"gateway listening address=\S*:([0-9]+)", self.stderr())
        return int(match.group(1)) if match else 0

    def token(self):
        if not self.tray:
            return KEY
        with open(os.path.join(self.root, "agent", "agent.token")) as file:
            return file.read().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.reader.join(5)
        if self.tray:
            self._end_engine()
        return code

    def _end_engine(self):
        """A desktop agent leaves its engine running when it ends, as the user's would: the test
        ends the engine that works in its folder, which would otherwise outlive the test."""
        own = f"QUORVALE_DATA_DIR={os.path.join(self.root, 'engine')}".encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as file:
                    if own in file.read().split(b"\0"):
                        os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


def fingerprint_of_ping(port, limit=10):
    """The fingerprint /ping names. The agent logs "device link ready" just before it puts the link
    in place, so the first answers after that line may still name none."""
    deadline = time.monotonic() + limit
    while True:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/ping", timeout=5) as reply:
            fingerprint = json.loads(reply.read()).get("linkFingerprint", "")
        if fingerprint or time.monotonic() >= deadline:
            return fingerprint
        time.sleep(0.05)


def seeded_state(binary, engine, root):
    """A first run makes the state file; a linked device is then stored beside the identity."""
    first = Agent(binary, engine, root, {"QUORVALE_MDNS": "0"})
    check(first.wait_for("device link ready"), f"the first run did not start the link:\n{first.stderr()}")
    check(first.stop() == 0, f"the first run did not end cleanly:\n{first.stderr()}")
    path = os.path.join(root, "agent", "agent-state.json")
    with open(path) as file:
        state = json.load(file)
    state["linkedDevices"] = [{
        "fingerprint": PEER_FP, "identityPubB64": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
        "name": "Shelf", "platform": "linux", "linkSecretB64": "c2VjcmV0LW9mLXRoZS1tZG5zLWxpbmtlZC1wZWVyLQ==",
        "candidatesJson": "[]", "pairedAt": 1, "lastSeenAt": 2}]
    with open(path, "w") as file:
        json.dump(state, file)


@contextlib.contextmanager
def seeded_folder(binary, engine, prefix):
    """A fresh data folder with a stored linked device (seeded_state), removed afterwards."""
    root = tempfile.mkdtemp(prefix=prefix)
    try:
        seeded_state(binary, engine, root)
        yield root
    finally:
        shutil.rmtree(root, ignore_errors=True)


@contextlib.contextmanager
def started(binary, engine, root, extra):
    """An agent on `root` past the start of its link, and the fingerprint its /ping names; stopped
    afterwards, also when a check failed."""
    agent = Agent(binary, engine, root, extra)
    try:
        check(agent.wait_for("device link ready"), f"the link did not start:\n{agent.stderr()}")
        yield agent, fingerprint_of_ping(agent.port())
    finally:
        agent.stop()


@contextlib.contextmanager
def zeroconf_instance(**options):
    """A Zeroconf of this test, closed afterwards."""
    from zeroconf import Zeroconf

    zc = Zeroconf(**options)
    try:
        yield zc
    finally:
        zc.close()


def txt_entries(text):
    entries = []
    while text:
        entries.append(text[1:1 + text[0]])
        text = text[1 + text[0]:]
    return entries


def found_instances(seconds, stop_early=None):
    """Instance names zeroconf's browser hears within `seconds`, and those it heard leave."""
    from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

    zc = Zeroconf()
    added, removed = set(), set()
    event = threading.Event()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            added.add(name)
            event.set()
        elif state_change is ServiceStateChange.Removed:
            removed.add(name)

    browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
    return zc, browser, added, removed, event


def advertised_while_a_linked_device_is_active(binary, engine):
    with seeded_folder(binary, engine, "quorvale-mdns-") as root:
        with started(binary, engine, root, {"QUORVALE_LINK_ADVERTISE_ADDR": "192.168.78.1"}) as (agent, fingerprint):
            check("lan_reachable=true" in agent.stderr(), f"not reachable:\n{agent.stderr()}")
            check(len(fingerprint) == 64, f"/ping fingerprint {fingerprint!r}")
            zc, browser, added, removed, event = found_instances(15)
            try:
                instance = f"{fingerprint[:12]}.{TYPE}"
                deadline = time.monotonic() + 15
                while instance not in added and time.monotonic() < deadline:
                    event.wait(0.5)
                check(instance in added, f"zeroconf did not find {instance}; heard {added}\n{agent.stderr()}")
                info = zc.get_service_info(TYPE, instance, timeout=5000)
                check(info is not None, "zeroconf could not resolve the agent's instance")
                check(info.port == agent.port(), f"port {info.port}, agent on {agent.port()}")
                entries = txt_entries(info.text)
                check(entries[:1] == [b"fp=" + fingerprint.encode()], f"TXT entries {entries}")
                check(b"plat=server" in entries, f"TXT entries {entries}")
                # Stopping the agent withdraws the instance: zeroconf hears the goodbye.
                check(agent.stop() == 0, f"the agent did not end cleanly:\n{agent.stderr()}")
                deadline = time.monotonic() + 10
                while instance not in removed and time.monotonic() < deadline:
                    time.sleep(0.1)
                check(instance in removed, "zeroconf did not hear the goodbye")
                browser.cancel()
            finally:
                zc.close()

        quiet_env = {"QUORVALE_LINK_ADVERTISE_ADDR": "192.168.78.1", "QUORVALE_MDNS": "off"}
        with started(binary, engine, root, quiet_env) as (quiet, _):
            zc, browser, added, removed, event = found_instances(4)
            try:
                time.sleep(4)
                check(not added, f"announced with mDNS off: {added}")
                browser.cancel()
            finally:
                zc.close()
            check(quiet.stop() == 0, f"the agent did not end cleanly:\n{quiet.stderr()}")


def renamed_when_another_responder_holds_the_name(binary, engine):
    """A responder already answering for the agent's instance name keeps it; the agent takes the next."""
    from zeroconf import ServiceInfo

    with seeded_folder(binary, engine, "quorvale-mdns-rename-") as root:
        with started(binary, engine, root, {"QUORVALE_MDNS": "0"}) as (quiet, fingerprint):
            check(quiet.stop() == 0, f"the agent did not end cleanly:\n{quiet.stderr()}")
        with zeroconf_instance() as zc:
            holder = ServiceInfo(TYPE, f"{fingerprint[:12]}.{TYPE}", addresses=[socket.inet_aton("192.168.78.2")],
                                 port=4242, properties={"fp": "ef" * 32, "name": "Holder"}, server="holder.local.")
            zc.register_service(holder)
            with started(binary, engine, root, {"QUORVALE_LINK_ADVERTISE_ADDR": "192.168.78.1"}) as (agent, _):
                renamed = f"{fingerprint[:12]} (2).{TYPE}"
                info = resolve_until(TYPE, renamed, 20, zc)
                check(info is not None, f"zeroconf could not resolve the renamed instance {renamed!r}:\n{agent.stderr()}")
                check(info.port == agent.port(), f"port {info.port}, agent on {agent.port()}")
                check(txt_entries(info.text)[:1] == [b"fp=" + fingerprint.encode()], f"TXT {txt_entries(info.text)}")
                check(info.server == f"{fingerprint[:12]}-2.local.", f"host {info.server}")
                # The holder keeps its record: nothing of the agent's replaced it.
                kept = zc.get_service_info(TYPE, f"{fingerprint[:12]}.{TYPE}", timeout=3000)
                check(kept is not None and kept.port == 4242, f"the holder's record became {kept}")
                check(agent.stop() == 0, f"the agent did not end cleanly:\n{agent.stderr()}")
            zc.unregister_service(holder)


def found_by_an_ipv6_only_browser(binary, engine):
    """A browser that speaks IPv6 alone hears the agent on ff02::fb and reads its IPv6 address."""
    from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange

    for step in (["ip", "-6", "addr", "add", "fd78::1/64", "dev", "qsa", "nodad"],
                 ["ip", "-6", "addr", "add", "fd78::2/64", "dev", "qsb", "nodad"]):
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            print(f"SKIP (IPv6): cannot give the namespace IPv6 addresses ({' '.join(step)}): {done.stderr.strip()}")
            return False
    with seeded_folder(binary, engine, "quorvale-mdns-v6-") as root:
        with started(binary, engine, root, {"QUORVALE_LINK_ADVERTISE_ADDR": "192.168.78.1"}) as (agent, fingerprint):
            instance = f"{fingerprint[:12]}.{TYPE}"
            with zeroconf_instance(ip_version=IPVersion.V6Only) as zc:
                added = threading.Event()

                def on_change(zeroconf, service_type, name, state_change):
                    if name == instance and state_change is ServiceStateChange.Added:
                        added.set()

                browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
                check(added.wait(20), f"the IPv6-only browser did not find {instance}:\n{agent.stderr()}")
                info = zc.get_service_info(TYPE, instance, timeout=5000)
                check(info is not None, "the IPv6-only browser could not resolve the agent")
                check(info.port == agent.port(), f"port {info.port}, agent on {agent.port()}")
                v6 = set(info.parsed_addresses(IPVersion.V6Only))
                check(v6 & {"fd78::1", "fd78::2"}, f"IPv6 addresses {v6}")
                browser.cancel()
            check(agent.stop() == 0, f"the agent did not end cleanly:\n{agent.stderr()}")
    return True


def main():
    return main_in_namespace(__doc__, [
        (advertised_while_a_linked_device_is_active,
         "the agent is announced while a linked device is active, and not with mDNS off"),
        (renamed_when_another_responder_holds_the_name,
         "a name another responder holds makes the agent probe for and announce the next one"),
        (found_by_an_ipv6_only_browser, "an IPv6-only browser finds the agent"),
    ])

if __name__ == "__main__":
    sys.exit(main())
