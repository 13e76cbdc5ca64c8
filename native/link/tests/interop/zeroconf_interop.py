#!/usr/bin/python3
"""The link's mDNS responder and browser against python3-zeroconf, both holding port 5353.

Runs inside a network namespace of its own (loopback and a veth pair), so nothing is multicast on
the host's interfaces. Exits 77 (skipped) with the reason when no namespace can be made.
Usage: zeroconf_interop.py <path of quorvale_mdns_probe>
"""
import json
import os
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "python"))
from netns import check, enter_namespace, resolve_until  # noqa: E402
from netns import set_up_links as set_up_namespace_links  # noqa: E402

TYPE = "_quorvale._tcp.local."
OWN_FP = "0123456789ab" + "c" * 52
ZC_FP = "fedcba987654" + "3" * 52


def zeroconf_resolves_the_link_responder(zeroconf_module, probe):
    from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

    zc = Zeroconf()
    seen = {"added": threading.Event(), "removed": threading.Event()}

    def on_change(zeroconf, service_type, name, state_change):
        if name.startswith(OWN_FP[:12]):
            if state_change is ServiceStateChange.Added:
                seen["added"].set()
            elif state_change is ServiceStateChange.Removed:
                seen["removed"].set()

    advertiser = subprocess.Popen([probe, "advertise", OWN_FP, "17834", "B\u00fcro \u2603", "linux", "1.2.3"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(advertiser.stdout.readline().strip() == "advertising", "the probe did not start advertising")
        browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
        check(seen["added"].wait(10), "zeroconf's browser did not find the link's instance")
        info = zc.get_service_info(TYPE, f"{OWN_FP[:12]}.{TYPE}", timeout=5000)
        check(info is not None, "zeroconf could not resolve the link's instance")
        check(info.name == f"{OWN_FP[:12]}.{TYPE}", f"instance name {info.name}")
        check(info.server == f"{OWN_FP[:12]}.local.", f"host {info.server}")
        check(info.port == 17834, f"port {info.port}")
        check(info.priority == 0 and info.weight == 0, f"priority {info.priority} weight {info.weight}")
        entries = []
        text = info.text
        while text:
            entries.append(text[1:1 + text[0]])
            text = text[1 + text[0]:]
        expected = [b"fp=" + OWN_FP.encode(), "name=B\u00fcro \u2603".encode(), b"plat=linux", b"ver=1.2.3"]
        check(entries == expected, f"TXT entries {entries}")
        addresses = {socket.inet_ntoa(a) for a in info.addresses}
        check(addresses & {"192.168.77.1", "192.168.77.2"}, f"addresses {addresses}")
        # Closing the probe's input withdraws the instance: zeroconf hears the goodbye.
        advertiser.stdin.close()
        check(advertiser.wait(10) == 0, "the probe did not end cleanly")
        check(seen["removed"].wait(10), "zeroconf did not hear the goodbye")
        browser.cancel()
    finally:
        if advertiser.poll() is None:
            advertiser.kill()
        zc.close()


def link_browser_resolves_and_ranks_a_zeroconf_instance(probe):
    from zeroconf import ServiceInfo, Zeroconf

    zc = Zeroconf()
    info = ServiceInfo(TYPE, f"zc-peer.{TYPE}", port=17900, server="zc-peer.local.",
                       addresses=[socket.inet_aton(a) for a in ("172.17.0.5", "10.1.2.3", "192.168.77.2")],
                       properties={"fp": ZC_FP, "Name": "Zero Peer", "plat": "posix", "ver": "9.9"})
    zc.register_service(info)
    # The link's own advertisement is heard too, and must not be listed.
    advertiser = subprocess.Popen([probe, "advertise", OWN_FP, "17834", "Own", "linux", "1.0"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(advertiser.stdout.readline().strip() == "advertising", "the probe did not start advertising")
        browse = subprocess.run([probe, "browse", OWN_FP, "6"], capture_output=True, text=True, timeout=30)
        check(browse.returncode == 0, f"browse failed: {browse.stderr}")
        listed = [json.loads(line) for line in browse.stdout.splitlines() if line.strip()]
        peers = {peer.get("fingerprint"): peer for peer in listed}
        check(OWN_FP not in peers, "the link listed its own advertisement")
        check(ZC_FP in peers, f"the zeroconf instance was not listed: {listed}")
        check(peers[ZC_FP] == {"fingerprint": ZC_FP, "name": "Zero Peer", "platform": "posix", "host": "192.168.77.2",
                               "port": 17900, "appVersion": "9.9", "source": "mdns"}, f"listed as {peers[ZC_FP]}")
    finally:
        advertiser.stdin.close()
        advertiser.wait(10)
        zc.unregister_service(info)
        zc.close()


def a_held_name_makes_the_responder_take_the_next(probe):
    """Another responder already holds the instance name: the link's responder probes, finds it
    taken, and announces the next name, which zeroconf resolves."""
    from zeroconf import ServiceInfo, Zeroconf

    zc = Zeroconf()
    holder = ServiceInfo(TYPE, f"{OWN_FP[:12]}.{TYPE}", port=4242, server="holder.local.",
                         addresses=[socket.inet_aton("192.168.77.2")], properties={"fp": ZC_FP})
    zc.register_service(holder)
    advertiser = subprocess.Popen([probe, "advertise", OWN_FP, "17835", "Own", "linux", "1.0"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(advertiser.stdout.readline().strip() == "advertising", "the probe did not start advertising")
        renamed = f"{OWN_FP[:12]} (2).{TYPE}"
        info = resolve_until(TYPE, renamed, 15, zc)
        check(info is not None, f"zeroconf could not resolve {renamed!r}")
        check(info.port == 17835 and info.server == f"{OWN_FP[:12]}-2.local.", f"resolved {info}")
        kept = zc.get_service_info(TYPE, f"{OWN_FP[:12]}.{TYPE}", timeout=3000)
        check(kept is not None and kept.port == 4242, f"the holder's record became {kept}")
    finally:
        advertiser.stdin.close()
        advertiser.wait(10)
        zc.unregister_service(holder)
        zc.close()


def an_ipv6_only_browser_finds_the_responder(probe):
    """A browser that speaks IPv6 alone hears the responder on ff02::fb."""
    from zeroconf import IPVersion, Zeroconf

    for step in (["ip", "-6", "addr", "add", "fd77::1/64", "dev", "qva", "nodad"],
                 ["ip", "-6", "addr", "add", "fd77::2/64", "dev", "qvb", "nodad"]):
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            print(f"SKIP (IPv6): cannot give the namespace IPv6 addresses: {done.stderr.strip()}")
            return False
    zc = Zeroconf(ip_version=IPVersion.V6Only)
    advertiser = subprocess.Popen([probe, "advertise", OWN_FP, "17836", "Own", "linux", "1.0"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(advertiser.stdout.readline().strip() == "advertising", "the probe did not start advertising")
        info = resolve_until(TYPE, f"{OWN_FP[:12]}.{TYPE}", 15, zc)
        check(info is not None, "the IPv6-only browser could not resolve the responder")
        check(info.port == 17836, f"port {info.port}")
        v6 = set(info.parsed_addresses(IPVersion.V6Only))
        check(v6 & {"fd77::1", "fd77::2"}, f"IPv6 addresses {v6}")
    finally:
        advertiser.stdin.close()
        advertiser.wait(10)
        zc.close()
    return True


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    enter_namespace()
    try:
        import zeroconf
    except ImportError as error:
        print(f"FAIL: python3-zeroconf is missing ({error}); scripts/setup installs it")
        return 1
    set_up_namespace_links("qva", "qvb", "192.168.77")
    probe = sys.argv[1]
    zeroconf_resolves_the_link_responder(zeroconf, probe)
    print("ok: zeroconf resolves the link's responder")
    link_browser_resolves_and_ranks_a_zeroconf_instance(probe)
    print("ok: the link's browser resolves and ranks a zeroconf instance")
    a_held_name_makes_the_responder_take_the_next(probe)
    print("ok: a held name makes the link's responder probe for and announce the next one")
    if an_ipv6_only_browser_finds_the_responder(probe):
        print("ok: an IPv6-only browser finds the link's responder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
