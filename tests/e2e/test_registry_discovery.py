"""Registries found by DNS-SD: the node registers with the one of best priority, whatever the order in
which the daemon resolves them, and turns at once to another one it knows when the one in use fails.

The DNS-SD daemon is the test's own: an avahi-daemon on a private D-Bus system bus, inside a network
namespace of its own (nothing reaches the machine's network). The registries are small HTTP servers on
the loopback, advertised through that daemon on the daemon's own host (the daemon resolves a service
only when it can resolve its host), which the service, run in a mount namespace with a hosts file of
its own, finds at 127.0.0.1.
"""

import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

from conftest import ServiceDirs, ServiceProcess, free_ports, in_process_config, wait_until
from test_registration import Registry

HOST = "halvistra-test.local"
TOOLS = ["/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/bin/unshare", "/usr/sbin/ip"]
# Binds the hosts file over the machine's in a mount namespace of the service's own, then becomes the
# service (same process, so signals reach it).
IN_OWN_HOSTS = 'target=$(readlink -m /etc/hosts) && mount --bind "$1" "$target" && shift && exec "$@"'

DBUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path={bus}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*" eavesdrop="true"/>
<allow receive_sender="*"/></policy></busconfig>
"""
AVAHI_CONFIG = """[server]
host-name=halvistra-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=hv0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
"""
# The daemon's namespace: a veth pair is its only network.
AVAHI_NAMESPACE = ("set -e; ip link set lo up; ip link add hv0 type veth peer name hv1; ip link set hv0 up; "
                   "ip link set hv1 up; ip addr add 10.231.0.1/24 dev hv0; mount -t tmpfs tmpfs /run; "
                   "mkdir -p /run/avahi-daemon; exec /usr/sbin/avahi-daemon -f \"$1\" --no-drop-root --no-chroot "
                   "--no-rlimits --no-proc-title")


def _end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class PrivateDnssd:
    """The daemon, and an advertiser process that speaks to it."""

    def __init__(self, root):
        self.root = root
        self.bus = root / "bus"
        self.processes = []
        (root / "dbus.conf").write_text(DBUS_CONFIG.format(bus=self.bus))
        (root / "avahi.conf").write_text(AVAHI_CONFIG)
        self.address = f"unix:path={self.bus}"
        # The hosts file of the service's mount namespace: the registries' host at the loopback.
        self.hosts = root / "hosts"
        self.hosts.write_text(f"127.0.0.1 localhost {HOST}\n")
        self.advertiser = None

    def start(self):
        """Starts the daemons and the advertiser; skips the test where the machine cannot have them."""
        root = self.root
        probe = subprocess.run(["/usr/bin/unshare", "--mount", "/bin/sh", "-c", IN_OWN_HOSTS, "sh", str(self.hosts),
                                "true"], capture_output=True, text=True, timeout=60)
        if probe.returncode != 0:
            pytest.skip(f"cannot bind a hosts file in a mount namespace: {probe.stderr}")
        self._start(["/usr/bin/dbus-daemon", f"--config-file={root / 'dbus.conf'}", "--nofork"], "dbus.log",
                    lambda: self.bus.exists(), "the private D-Bus daemon")
        self._start(["/usr/bin/unshare", "--net", "--mount", "/bin/sh", "-c", AVAHI_NAMESPACE, "sh",
                     str(root / "avahi.conf")], "avahi.log",
                    lambda: "Server startup complete" in (root / "avahi.log").read_text(errors="replace"),
                    "the avahi-daemon in a network namespace")
        self.advertiser = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name("dnssd_advertiser.py"))],
            env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address, AVAHI_COMPAT_NOWARN="1"),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.processes.append(self.advertiser)

    def _start(self, argv, log, ready, what):
        with open(self.root / log, "wb") as out:
            process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address))
        self.processes.append(process)
        wait_until(lambda: ready() or process.poll() is not None, what=what)
        if process.poll() is not None:
            pytest.skip(f"{what} did not start: {(self.root / log).read_text(errors='replace')}")

    def _command(self, line, answer):
        self.advertiser.stdin.write(line + "\n")
        self.advertiser.stdin.flush()
        # Each command is answered once the daemon has it, or the advertiser ends with the reason.
        reply = self.advertiser.stdout.readline().strip()
        assert reply == answer, f"{line!r}: the advertiser answered {reply!r} (exit {self.advertiser.poll()})"

    def advertise_registry(self, name, port, priority):
        """Advertises a registry of the node's version and protocol; returns once the daemon has it."""
        self._command(f"add {name} _nmos-register._tcp - {port} api_proto=http api_ver=v1.2,v1.3 "
                      f"api_auth=false pri={priority}", f"added {name}")

    def close(self):
        for process in reversed(self.processes):
            _end(process)


@pytest.fixture
def private_dnssd():
    if os.geteuid() != 0 or not all(os.access(tool, os.X_OK) for tool in TOOLS):
        pytest.skip("a DNS-SD daemon in a network namespace needs root, " + ", ".join(TOOLS))
    if not ctypes.util.find_library("dns_sd"):
        pytest.skip("no DNS-SD client library to advertise the registries with")
    # A short folder of its own: the bus socket path must stay under about 100 bytes.
    root = Path(tempfile.mkdtemp(prefix="hvdns"))
    dnssd = PrivateDnssd(root)
    try:
        dnssd.start()
        yield dnssd
    finally:
        dnssd.close()
        shutil.rmtree(root, ignore_errors=True)


class FailingRegistry(Registry):
    """A registry that answers every request 500 once told to fail."""

    def __init__(self):
        super().__init__()
        self.failing = threading.Event()
        handler = self.server.RequestHandlerClass
        registry = self

        def refusing(method):
            def handle(self):
                if registry.failing.is_set():
                    self.rfile.read(int(self.headers.get("Content-Length", 0)))
                    with registry.lock:
                        registry.log.append(("FAILED", self.command, self.path))
                    return self.reply(500, b'{"code":500,"error":"failing on purpose"}')
                return method(self)
            return handle

        handler.do_POST = refusing(handler.do_POST)
        handler.do_DELETE = refusing(handler.do_DELETE)

    def requests(self):
        with self.lock:
            return list(self.log)

    def holds_node(self):
        with self.lock:
            return "node" in self.held.values()


def start_node(halvistra_bin, root, dnssd, **config):
    """The service in in-process mode on the built-in rig, finding registries by DNS-SD of the test's
    daemon, in a mount namespace with the daemon's hosts file."""
    dirs = ServiceDirs(root)
    node_port, connection_port = free_ports(2)
    dirs.write_config(in_process_config("7e57a001-0000-4000-8000-00000000d5d0", node_port, connection_port,
                                        href_mode="addresses", **config))
    return ServiceProcess("/usr/bin/unshare", dirs,
                          args=["--mount", "/bin/sh", "-c", IN_OWN_HOSTS, "sh", str(dnssd.hosts), halvistra_bin],
                          env={"DBUS_SYSTEM_BUS_ADDRESS": dnssd.address})


def test_the_node_registers_with_the_registry_of_best_priority_in_every_start(halvistra_bin, tmp_path,
                                                                             private_dnssd):
    # Four of priority 20, then the best one, all known to the daemon before the node starts.
    worse = [FailingRegistry() for _ in range(4)]
    best = FailingRegistry()
    for i, registry in enumerate(worse):
        private_dnssd.advertise_registry(f"worse-{i}", registry.port, 20)
    private_dnssd.advertise_registry("best", best.port, 10)

    starts = 20
    for start in range(starts):
        node = start_node(halvistra_bin, tmp_path / f"start-{start}", private_dnssd)
        # The node uses one registry at a time, and a worse one it had tried first would have
        # answered before the best one was asked.
        wait_until(lambda: best.holds_node() or any(r.requests() for r in worse) or not node.running(),
                   what=f"start {start}: the node's registration")
        assert node.running(), node.describe()
        assert best.holds_node() and not any(r.requests() for r in worse), (
            f"start {start}: the node went to a registry of priority 20 first\n{node.describe()}")
        assert node.stop() == 0, node.describe()
        wait_until(lambda: not best.holds_node(), what=f"start {start}: the node's leaving")


def test_a_failing_registry_gives_way_at_once_to_one_found_since(halvistra_bin, tmp_path, private_dnssd):
    first = FailingRegistry()
    private_dnssd.advertise_registry("first", first.port, 10)
    node = start_node(halvistra_bin, tmp_path / "node", private_dnssd, verbosity="debug")
    wait_until(first.holds_node, what="the node registered with the first registry")

    # Another registry appears while the node uses the first, and the node knows it.
    second = FailingRegistry()
    private_dnssd.advertise_registry("second", second.port, 20)
    node.wait_for_main_log('"second" is at ')

    first.failing.set()
    wait_until(second.holds_node, what="the node registered with the second registry")
    log = node.dirs.read_main_log()
    assert f"cannot be used; trying http://{HOST}:{second.port}/" in log, node.describe()
    # It did not wait a round with another registry listed.
    assert "no registry can be used" not in log, node.describe()
    assert node.stop() == 0, node.describe()
