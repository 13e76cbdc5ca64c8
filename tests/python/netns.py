"""What the mDNS process tests share: a network namespace of their own and a veth pair in it, so
nothing they multicast reaches the host's interfaces, the exit codes CTest reads (77 skipped,
1 failed), and resolving an instance with python3-zeroconf until a deadline."""
import os
import shutil
import subprocess
import sys
import time

SKIP = 77


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def check(condition, message):
    if not condition:
        print(f"FAIL: {message}")
        sys.exit(1)


def enter_namespace():
    """Runs this script again inside a new network namespace, unless it already is there."""
    if os.environ.get("QUORVALE_MDNS_NETNS") == "1":
        return
    command = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    try:
        probe = subprocess.run(command + ["true"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as error:
        skip(f"cannot create a network namespace: {error}")
    if probe.returncode != 0:
        skip(f"cannot create a network namespace: {probe.stderr.strip()}")
    env = dict(os.environ, QUORVALE_MDNS_NETNS="1")
    sys.exit(subprocess.run(command + [sys.executable] + sys.argv, env=env).returncode)


def set_up_links(first, second, subnet):
    """Brings loopback up and joins `first` (subnet.1) and `second` (subnet.2) by a veth pair."""
    steps = [
        ["ip", "link", "set", "lo", "up"],
        ["ip", "link", "add", first, "type", "veth", "peer", "name", second],
        ["ip", "addr", "add", f"{subnet}.1/24", "dev", first],
        ["ip", "addr", "add", f"{subnet}.2/24", "dev", second],
        ["ip", "link", "set", first, "up"],
        ["ip", "link", "set", second, "up"],
    ]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            skip(f"cannot set up the namespace's links ({' '.join(step)}): {done.stderr.strip()}")


def main_in_namespace(doc, tests):
    """The main of an mDNS process test: with the agent and the stand-in engine named on the
    command line, inside the namespace and its links, runs each of `tests` (test, what it shows) in
    turn and says what each showed. A test that returns False has said itself why it did not run."""
    if len(sys.argv) != 3:
        print(doc)
        return 2
    enter_namespace()
    try:
        import zeroconf  # noqa: F401
    except ImportError as error:
        print(f"FAIL: python3-zeroconf is missing ({error}); scripts/setup installs it")
        return 1
    set_up_links("qsa", "qsb", "192.168.78")
    binary, engine = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for test, shows in tests:
        if test(binary, engine) is not False:
            print(f"ok: {shows}")
    return 0


def tear_down(closables=(), agents=(), roots=()):
    """Closes what a test left open (clients, Zeroconf instances, relays), stops its agents and
    removes their folders; None stands for what was never made."""
    for thing in closables:
        if thing is not None:
            thing.close()
    for agent in agents:
        if agent is not None:
            agent.stop()
    for root in roots:
        shutil.rmtree(root, ignore_errors=True)


def resolve_until(service_type, instance, limit, zc=None, attempt_ms=2000):
    """The ServiceInfo zeroconf resolves for `instance` within about `limit` seconds, or None.

    Asks `zc` again after each attempt of `attempt_ms` that found nothing; without `zc` every
    attempt uses a fresh Zeroconf, whose answer holds no cached record, only what is announced now.
    """
    from zeroconf import Zeroconf

    deadline = time.monotonic() + limit
    while True:
        asking = zc if zc is not None else Zeroconf()
        try:
            info = asking.get_service_info(service_type, instance, timeout=attempt_ms)
        finally:
            if zc is None:
                asking.close()
        if info is not None or time.monotonic() >= deadline:
            return info
