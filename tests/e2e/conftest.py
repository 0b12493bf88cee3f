"""Shared fixtures of the whole-program tests.

Each test gets its own configuration and log directories under pytest's tmp_path, free loopback
ports when it asks for them, and services that it starts through the `halvistra` fixture; every
service still running when the test ends is stopped (Ctrl+C first, then killed) so no process
outlives its test. Waiting is always on a condition with a deadline.

Environment (set by ctest, see CMakeLists.txt): HALVISTRA_BIN is the executable under test;
HALVISTRA_BUILD_DIR, HALVISTRA_SOURCE_DIR and HALVISTRA_NMOS_SCHEMAS_DIR are there for tests that
need them.
"""

import json
import os
import re
import shutil
import signal
import random
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
import requests

# Generous: the executable under test is built with sanitizers and the machine is shared.
DEFAULT_TIMEOUT = 60.0
MAIN_LOG_PATTERN = re.compile(r"^logs_\d{8}_\d{6}\.txt$")


def halvistra_binary():
    """The executable under test: HALVISTRA_BIN, or the one in HALVISTRA_BUILD_DIR."""
    binary = os.environ.get("HALVISTRA_BIN")
    if not binary and os.environ.get("HALVISTRA_BUILD_DIR"):
        binary = os.path.join(os.environ["HALVISTRA_BUILD_DIR"], "src", "service", "host", "halvistra")
    if not binary or not os.access(binary, os.X_OK):
        pytest.fail(f"no halvistra executable: set HALVISTRA_BIN (got {binary!r})")
    return binary


def _ephemeral_port_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
        return low if low >= 12000 else 32768
    except (OSError, ValueError, IndexError):
        return 32768


_ports_given = set()


def free_ports(count=1):
    """Distinct TCP ports on 127.0.0.1 that were free a moment ago. They are drawn below the
    kernel's ephemeral range, where the outgoing connections of the tests that run beside these
    take their local ports, and never handed out twice in one run."""
    ports = []
    high = _ephemeral_port_start() - 1
    for _ in range(1000):
        if len(ports) == count:
            return ports
        port = random.randint(10000, high)
        if port in _ports_given:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _ports_given.add(port)
        ports.append(port)
    raise RuntimeError("cannot find free loopback ports below the ephemeral range")


def wait_until(condition, timeout=DEFAULT_TIMEOUT, interval=0.02, what="condition"):
    """Polls condition() until it returns something true and returns that; fails at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def wait_for_lists(urls, what, timeout=DEFAULT_TIMEOUT, http=requests):
    """Waits until every URL answers a JSON list holding at least its number of entries, all in one
    pass, and returns the lists in the order given. `urls` is a list of (URL, minimum). A node
    publishes what it finds in steps (receivers before senders, the Node API before the Connection
    API may follow), so a test that uses several lists waits for all of them, never for one."""
    def lists():
        found = []
        for url, minimum in urls:
            answer = http.get(url, timeout=timeout)
            if answer.status_code != 200:
                return None
            entries = answer.json()
            if len(entries) < minimum:
                return None
            found.append(entries)
        return found

    return wait_until(lists, timeout=timeout, what=what)


def openssl(*args, cwd):
    """Runs the openssl command in cwd (certificates for the TLS tests); fails the test when it fails."""
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
    assert result.returncode == 0, f"openssl {' '.join(args)}: {result.stderr}"


class ServiceDirs:
    """A configuration directory and a log directory of one test."""

    def __init__(self, root: Path):
        self.root = root
        self.config_dir = root / "config"
        self.log_dir = root / "logs"
        self.processes_started = 0
        self.config_dir.mkdir(parents=True, exist_ok=True)

    def write_config(self, content, name="config.jsonc"):
        """Writes the configuration file: a dict as JSON, a str as it stands."""
        text = json.dumps(content, indent=2) if isinstance(content, dict) else content
        path = self.config_dir / name
        path.write_text(text, encoding="utf-8")
        return path

    @property
    def bootstrap_log(self):
        return self.log_dir / "bootstrap.log"

    def main_logs(self):
        if not self.log_dir.is_dir():
            return []
        return sorted(p for p in self.log_dir.iterdir() if p.is_file() and MAIN_LOG_PATTERN.match(p.name))

    def main_log(self):
        """The newest main log file, or None before there is one."""
        logs = self.main_logs()
        return logs[-1] if logs else None

    def read_main_log(self):
        path = self.main_log()
        return path.read_text(encoding="utf-8", errors="replace") if path else ""

    def read_bootstrap_log(self):
        if not self.bootstrap_log.is_file():
            return ""
        return self.bootstrap_log.read_text(encoding="utf-8", errors="replace")

    def environment(self):
        return {"HALVISTRA_CONFIG_PATH": str(self.config_dir), "HALVISTRA_LOG_PATH": str(self.log_dir)}


class ServiceProcess:
    """One running halvistra process; its console output goes to files beside the logs."""

    def __init__(self, binary, dirs: ServiceDirs, args=(), env=None):
        self.dirs = dirs
        dirs.processes_started += 1
        self.stdout_path = dirs.root / f"stdout-{dirs.processes_started}.txt"
        self.stderr_path = dirs.root / f"stderr-{dirs.processes_started}.txt"
        environment = dict(os.environ)
        environment.update(dirs.environment())
        # The node advertises itself by DNS-SD: a test service must never reach the machine's own
        # daemon (and through it the network), so its system bus points nowhere.
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/halvistra-e2e"
        environment.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [binary, *args], env=environment, stdout=out, stderr=err, stdin=subprocess.DEVNULL
            )

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def send_signal(self, signal_number=signal.SIGINT):
        self.process.send_signal(signal_number)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """The exit code; fails the test when the process is still running at the deadline."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"halvistra did not exit within {timeout} s\n{self.describe()}")

    def stop(self, timeout=DEFAULT_TIMEOUT):
        """Ctrl+C, then the exit code (killing the process when it ignores the request)."""
        if self.running():
            self.send_signal(signal.SIGINT)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            pytest.fail(f"halvistra ignored Ctrl+C for {timeout} s and was killed\n{self.describe()}")

    def wait_for_main_log(self, text, timeout=DEFAULT_TIMEOUT):
        """Waits until the main log holds the text; fails when the process ends or the deadline comes."""
        return self._wait_for(self.dirs.read_main_log, text, timeout, "main log")

    def wait_for_bootstrap_log(self, text, timeout=DEFAULT_TIMEOUT):
        return self._wait_for(self.dirs.read_bootstrap_log, text, timeout, "bootstrap.log")

    def _wait_for(self, read, text, timeout, where):
        deadline = time.monotonic() + timeout
        while True:
            content = read()
            if text in content:
                return content
            if not self.running():
                content = read()
                if text in content:
                    return content
                pytest.fail(f"halvistra exited ({self.process.returncode}) before {text!r} reached the {where}"
                            f"\n{self.describe()}")
            if time.monotonic() > deadline:
                pytest.fail(f"{text!r} did not reach the {where} within {timeout} s\n{self.describe()}")
            time.sleep(0.02)

    def stdout(self):
        return self.stdout_path.read_text(encoding="utf-8", errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def describe(self):
        return (f"--- bootstrap.log\n{self.dirs.read_bootstrap_log()}\n--- main log\n{self.dirs.read_main_log()}"
                f"\n--- stderr\n{self.stderr()[-4000:]}")


def in_process_config(uuid_seed, node_port, connection_port, node_label=None, polling_interval_ms=100,
                      verbosity=None, **nmos):
    """The configuration of the service in in-process mode with its APIs on the given loopback ports;
    the further `nmos` members follow the ports."""
    head = {"uuid_seed": uuid_seed}
    if node_label is not None:
        head["node_label"] = node_label
    service = {"model_polling_interval_ms": polling_interval_ms}
    if verbosity is not None:
        service["verbosity"] = verbosity
    return {
        "nmos": {**head, "hostname": "localhost", "host_ip": "127.0.0.1", "node_api_port": node_port,
                 "manifest_port": node_port, "connection_api_port": connection_port, **nmos},
        "service": service,
    }


class InProcessService:
    """The service in in-process mode on a simulated rig, on free loopback ports, with the
    simulator's control socket (TESSALINE_SIM_CONTROL) at `socket_path`. close() stops it."""

    def __init__(self, halvistra, service_dirs, ports, control_socket, rig, uuid_seed, label, verbosity="debug"):
        self.node_port, self.connection_port = ports(2)
        rig_path = service_dirs.root / "rig.json"
        rig_path.write_text(json.dumps(rig))
        self.socket_path = control_socket()
        config = in_process_config(uuid_seed, self.node_port, self.connection_port, node_label=label,
                                   verbosity=verbosity, href_mode="addresses")
        self.service = halvistra(config, env={"TESSALINE_SIM_RIG": str(rig_path),
                                              "TESSALINE_SIM_CONTROL": self.socket_path})
        self.service.wait_for_main_log("Service started")

    def close(self):
        assert self.service.stop() == 0, self.service.describe()


def two_port_ip_board(serial, port_addresses, rx_channels, tx_channels):
    """A simulated IP board with two PTP-locked ports at the given addresses and the given channels."""
    ports = [{"ipv4": address, "mac": f"02:51:7a:{serial & 0xFF:02x}:00:{p + 1:02x}",
              "ptp": {"state": 9, "locked": True}} for p, address in enumerate(port_addresses)]
    return {"model": "Quorvane IPX-22", "serial": [hex(serial), 0, 0, 0], "ip": {"ptp": True, "ports": ports},
            "rx_channels": rx_channels, "tx_channels": tx_channels}


def session_version(sdp):
    """The session version of a transport file: the third field of its origin line."""
    origin = next(line for line in sdp.splitlines() if line.startswith("o="))
    return int(origin.split()[2])


def ipv4_value(text):
    """A dotted IPv4 address as the number the board keeps."""
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


class SimControl:
    """One connection to the simulator's control socket (the protocol tessaline-simctl speaks): a JSON
    request line, a JSON reply line. A request the simulator refuses fails the test."""

    def __init__(self, path, timeout=DEFAULT_TIMEOUT):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.settimeout(timeout)
        self.socket.connect(path)
        self.buffer = b""

    def __call__(self, op, **members):
        request = dict(members, op=op)
        self.socket.sendall(json.dumps(request).encode() + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.socket.recv(65536)
            assert chunk, f"the control socket closed during {request}"
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        reply = json.loads(line)
        assert reply.get("ok"), f"control request {request} failed: {reply}"
        return reply

    def close(self):
        self.socket.close()


class ApiClient:
    """The Node API and the Connection API of a service on the loopback. `http` makes the requests:
    the requests module (a connection of its own per request) or a requests.Session (connections
    kept open)."""

    def __init__(self, node_port, connection_port, timeout, http=requests):
        self.node = f"http://127.0.0.1:{node_port}/x-nmos/node/v1.3"
        self.connection = f"http://127.0.0.1:{connection_port}/x-nmos/connection/v1.1"
        self.timeout = timeout
        self.http = http

    def get(self, url):
        response = self.http.get(url, timeout=self.timeout)
        assert response.status_code == 200, f"GET {url}: {response.status_code} {response.text}"
        return response.json() if "json" in response.headers.get("Content-Type", "") else response.text

    def single(self, kind, resource_id, endpoint):
        return self.get(f"{self.connection}/single/{kind}/{resource_id}/{endpoint}")

    def patch(self, kind, resource_id, body, http=None):
        """The staged PATCH, made with `http` when given (another thread's session)."""
        return (http or self.http).patch(f"{self.connection}/single/{kind}/{resource_id}/staged", json=body,
                                         timeout=self.timeout)

    def find_connection_id_by_group(self, kind, group):
        """The sender or receiver whose active leg 0 uses the group (the hardware's default), or None
        while the Connection API does not list it."""
        for entry in self.get(f"{self.connection}/single/{kind}/"):
            resource_id = entry.strip("/")
            params = self.single(kind, resource_id, "active")["transport_params"][0]
            if params.get("multicast_ip" if kind == "receivers" else "destination_ip") == group:
                return resource_id
        return None

    def connection_id_by_group(self, kind, group):
        """As find_connection_id_by_group, for a resource that must be listed by now."""
        resource_id = self.find_connection_id_by_group(kind, group)
        if resource_id is None:
            pytest.fail(f"no {kind} with the group {group}")
        return resource_id


@pytest.fixture(scope="session")
def halvistra_bin():
    return halvistra_binary()


@pytest.fixture
def service_dirs(tmp_path):
    return ServiceDirs(tmp_path)


@pytest.fixture
def control_socket():
    """control_socket() -> a path for the simulator's control socket, in a short directory of its own
    (a Unix socket path must stay under about 100 bytes). Every directory made is removed after the
    test, however it ended."""
    made = []

    def make():
        made.append(tempfile.mkdtemp(prefix="hsim"))
        return os.path.join(made[-1], "control.sock")

    yield make
    for directory in made:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def ports():
    """A function giving n free loopback ports: ports(3)."""
    return free_ports


@pytest.fixture
def halvistra(halvistra_bin, service_dirs):
    """A function that starts the service in this test's directories:
    halvistra(config=None, args=(), env=None, config_name="config.jsonc") -> ServiceProcess.
    A config of None leaves the configuration directory as it is."""
    started = []

    def start(config=None, args=(), env=None, config_name="config.jsonc"):
        if config is not None:
            service_dirs.write_config(config, config_name)
        process = ServiceProcess(halvistra_bin, service_dirs, args=args, env=env)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.running():
            process.stop()


@pytest.fixture
def loopback_node(halvistra, ports):
    """The service in in-process mode on the built-in rig, its APIs on free loopback ports, started:
    (service, node_port, connection_port). The test's stop must be clean."""
    node_port, connection_port = ports(2)
    service = halvistra(in_process_config("7e57a001-0000-4000-8000-00000000c011", node_port, connection_port))
    service.wait_for_main_log("Service started")
    yield service, node_port, connection_port
    assert service.stop() == 0, service.describe()
