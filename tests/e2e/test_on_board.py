"""On-board mode as a whole: the service drives the NMOS node that runs on a simulated board.

The simulator lives inside the service process and is driven through its control socket
(TESSALINE_SIM_CONTROL) with tessaline-simctl.
"""

import base64
import json
import os
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import DEFAULT_TIMEOUT, wait_until

SEED = "7e57a001-0000-4000-8000-00000000e2b0"
BOARD_IP = "192.168.10.11"

ENABLE_SERVER = 0
UPLOAD_CERTIFICATE_CHUNK = 1
DISABLE_SERVER = 2
PROBE = 3
ADD_NODE = 4
ADD_DEVICE = 6
# Add commands per (direction, essence); a transmit stream gives a source, a flow and a sender.
RECEIVER_COMMANDS = {"video": 22, "audio": 24, "anc": 26}
SOURCE_COMMANDS = {"video": 8, "audio": 10, "anc": 12}
FLOW_COMMANDS = {"video": 14, "audio": 16, "anc": 18}
ADD_SENDER = 20


def simctl_binary():
    build_dir = os.environ.get("HALVISTRA_BUILD_DIR")
    if not build_dir:
        pytest.fail("HALVISTRA_BUILD_DIR is not set: tessaline-simctl cannot be found")
    path = Path(build_dir) / "platform" / "tessaline" / "tessaline-simctl"
    if not os.access(path, os.X_OK):
        found = sorted(Path(build_dir).rglob("tessaline-simctl"))
        found = [p for p in found if p.is_file() and os.access(p, os.X_OK)]
        if not found:
            pytest.fail(f"no tessaline-simctl under {build_dir}")
        path = found[0]
    return str(path)


class Rig:
    """The simulated rig of one running service, reached with tessaline-simctl."""

    def __init__(self, socket_path):
        self.socket_path = str(socket_path)
        self.simctl = simctl_binary()

    def call(self, op, **members):
        args = [self.simctl, "--socket", self.socket_path, op]
        args += [f"{key}={json.dumps(value)}" for key, value in members.items()]
        result = subprocess.run(args, capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
        if result.returncode != 0:
            pytest.fail(f"tessaline-simctl {op} failed ({result.returncode}): {result.stdout}{result.stderr}")
        return json.loads(result.stdout)

    def commands(self, board=0):
        """The on-board commands the board accepted, in order: [(number, request dict)]."""
        return [(c["command"], json.loads(c["request"])) for c in self.call("nmos_commands", board=board)["commands"]]

    def wait_for_socket(self, service):
        def ready():
            if not service.running():
                pytest.fail(f"halvistra exited ({service.process.returncode}) before the rig was up\n"
                            f"{service.describe()}")
            return Path(self.socket_path).is_socket()

        wait_until(ready, what="the simulator's control socket")


def on_board_config(entry_extra=None):
    entry = {"host_ip": BOARD_IP, "node_label": "e2e board node"}
    entry.update(entry_extra or {})
    return {
        "nmos": {"uuid_seed": SEED},
        "service": {"on_board": True, "model_polling_interval_ms": 100},
        "nmos_on_board": [entry],
    }


@pytest.fixture
def start_on_board(halvistra, service_dirs):
    """Starts the service in on-board mode with its own control socket: (service, rig)."""

    def start(config):
        socket_path = service_dirs.root / "sim.sock"
        if len(str(socket_path)) > 100:
            pytest.skip(f"temporary directory too deep for a Unix socket path: {socket_path}")
        service = halvistra(config, env={"TESSALINE_SIM_CONTROL": str(socket_path)})
        rig = Rig(socket_path)
        rig.wait_for_socket(service)
        service.wait_for_main_log("Service started")
        return service, rig

    return start


def expected_resources(rig):
    """What the board's node must hold for its NMOS-enabled streams: {(command, label suffix)}."""
    expected = set()
    for stream in rig.call("streams", board=0)["streams"]:
        if stream["properties"].get("TLX_ST2110_NMOS_ENABLED") != 1 or stream["state"][0] == 0:
            continue
        essence, where = stream["essence"], f"{stream['direction']}.{stream['channel']}"
        if stream["direction"] == "rx":
            expected.add((RECEIVER_COMMANDS[essence], f"{where} / {essence} receiver"))
        else:
            expected.add((SOURCE_COMMANDS[essence], f"{where} / {essence} source"))
            expected.add((FLOW_COMMANDS[essence], f"{where} / {essence} flow"))
            expected.add((ADD_SENDER, f"{where} / {essence} sender"))
    return expected


def wait_for_published_board(rig):
    """Waits until the board's node holds every resource; gives (commands, node, device, resources)."""
    expected = expected_resources(rig)
    assert expected, "the default rig has NMOS-enabled streams"
    resource_commands = {number for number, _ in expected}

    def published():
        commands = rig.commands()
        have = {(n, " / ".join(r["label"].rsplit(" / ", 2)[-2:]))
                for n, r in commands if n in resource_commands and "label" in r}
        return commands if expected <= have else None

    commands = wait_until(published, what="every resource of the board's NMOS-enabled streams")
    numbers = [n for n, _ in commands]
    assert numbers.count(ENABLE_SERVER) == 1 and numbers.count(ADD_NODE) == 1 and numbers.count(ADD_DEVICE) == 1
    node = next(r for n, r in commands if n == ADD_NODE)
    device = next(r for n, r in commands if n == ADD_DEVICE)
    resources = [(n, r) for n, r in commands if n in resource_commands]
    assert numbers.index(ENABLE_SERVER) < numbers.index(ADD_NODE) < numbers.index(ADD_DEVICE) < \
        min(numbers.index(n) for n in resource_commands)
    assert len(resources) == len(expected), "each resource is added once"
    return commands, node, device, resources


def stop_and_check_board_given_back(service, rig, service_dirs):
    status = rig.call("board_status", board=0)
    assert status["auto_start"] is False, "on-board mode takes the automatic start while it runs"
    assert status["prevent_auto_detection"] is True
    assert status["nmos_server_enabled"] is True
    # The simulated board ends with the process, so its state after the stop cannot be read back;
    # the log tells the outcome instead. The first line is written only when the board accepted
    # command 2, the second only after both stream switches were given back.
    service.send_signal(signal.SIGINT)
    assert service.wait() == 0, service.describe()
    log = service_dirs.read_main_log()
    disabled = "Successfully disabled on-board NMOS on board 0"
    given_back = "Unconfigured board NMOS support on board 0"
    assert disabled in log and given_back in log, service.describe()
    assert log.index(disabled) < log.index(given_back) < log.index("Service stopped gracefully")
    assert "Exception while disabling on-board NMOS" not in log


def test_board_node_gets_the_board_applies_activations_and_is_disabled_at_stop(start_on_board, service_dirs):
    service, rig = start_on_board(on_board_config())
    commands, node, device, resources = wait_for_published_board(rig)

    enable = next(r for n, r in commands if n == ENABLE_SERVER)
    assert enable["host_ip"] == BOARD_IP and enable["node_label"] == "e2e board node"
    assert enable["server_secure"] is False and "server_certificates" not in enable
    assert UPLOAD_CERTIFICATE_CHUNK not in [n for n, _ in commands]
    assert device["node_id"] == node["id"]
    assert all(r["device_id"] == device["id"] for _, r in resources)
    assert len({r["id"] for _, r in resources}) == len(resources)

    # A controller activates the single-leg video receiver of RX channel 1 on the board's node.
    receiver = next(r for n, r in resources if n == RECEIVER_COMMANDS["video"] and "/ rx.1 /" in r["label"])
    before = rig.call("get_stream", board=0, direction="rx", channel=1, essence="video")["properties"]
    assert before["TLX_ST2110_DESTINATION_PORT_LEG0"] != 5020
    event = {"type": "receiver_activated", "id": receiver["id"], "master_enable": True, "immediate": True,
             "legs": [{"destination_ip": "239.1.2.3", "destination_port": 5020}]}
    rig.call("push_event", board=0, event=event)

    def applied():
        properties = rig.call("get_stream", board=0, direction="rx", channel=1, essence="video")["properties"]
        return properties if properties["TLX_ST2110_DESTINATION_PORT_LEG0"] == 5020 else None

    properties = wait_until(applied, what="the activation on the receiver's stream")
    assert properties["TLX_ST2110_DESTINATION_IP_LEG0"] == (239 << 24) | (1 << 16) | (2 << 8) | 3
    assert rig.call("board_status", board=0)["pending_events"] == 0
    service.wait_for_main_log("[OnBoardAsync] board=0 receiver activation applied to hardware")

    stop_and_check_board_given_back(service, rig, service_dirs)


def openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
    assert result.returncode == 0, f"openssl {' '.join(args)}: {result.stderr}"


@pytest.fixture
def certificates(tmp_path):
    """A CA and two server certificates it signed (ECDSA and RSA), as PEM files."""
    directory = tmp_path / "certs"
    directory.mkdir()
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=e2e test CA", cwd=directory)
    servers = []
    for name, key_args, algorithm in [("ecdsa", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"],
                                       "ECDSA"),
                                      ("rsa", ["-newkey", "rsa:2048"], "RSA")]:
        openssl("req", "-new", *key_args, "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN=board-{name}.e2e.test", cwd=directory)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.crt", "-days", "2", cwd=directory)
        chain = directory / f"{name}-chain.pem"
        chain.write_bytes((directory / f"{name}.crt").read_bytes() + (directory / "ca.pem").read_bytes())
        servers.append({"key_algorithm": algorithm, "private_key_file": str(directory / f"{name}.key"),
                        "certificate_chain_file": str(chain)})
    return directory / "ca.pem", servers


def test_secure_board_node_gets_its_certificates_before_it_is_enabled(start_on_board, service_dirs,
                                                                        certificates):
    ca, servers = certificates
    service, rig = start_on_board(on_board_config(
        {"server_secure": True, "ca_certificate_file": str(ca), "server_certificates": servers}))
    commands, node, device, _ = wait_for_published_board(rig)
    numbers = [n for n, _ in commands]
    enable_at = numbers.index(ENABLE_SERVER)
    assert set(numbers[:enable_at]) <= {PROBE, UPLOAD_CERTIFICATE_CHUNK}
    assert UPLOAD_CERTIFICATE_CHUNK not in numbers[enable_at:]

    # The chunks of each file, in order, give back the file's bytes.
    uploads = {}
    for number, request in commands[:enable_at]:
        if number == UPLOAD_CERTIFICATE_CHUNK:
            chunks = uploads.setdefault(request["logical_name"], [])
            assert request["chunk_index"] == len(chunks)
            assert not chunks or not chunks[-1]["is_last"], "no chunk after the last one"
            chunks.append(request)
    files = {"ca_cert": ca}
    for i, server in enumerate(servers):
        files[f"server_key_{i}"] = Path(server["private_key_file"])
        files[f"server_chain_{i}"] = Path(server["certificate_chain_file"])
    assert set(uploads) == set(files)
    for logical_name, chunks in uploads.items():
        assert chunks[-1]["is_last"]
        data = b"".join(base64.b64decode(c["chunk_base64"], validate=True) for c in chunks)
        assert all(len(base64.b64decode(c["chunk_base64"])) == 1024 for c in chunks[:-1])
        assert data == files[logical_name].read_bytes(), logical_name
    assert len(uploads["server_key_1"]) >= 2, "an RSA key spans more than one chunk"

    enable = commands[enable_at][1]
    assert enable["server_secure"] is True
    assert enable["ca_certificate_logical_name"] == "ca_cert"
    assert enable["server_certificates"] == [
        {"certificate_chain_logical_name": "server_chain_0", "key_algorithm": "ECDSA",
         "private_key_logical_name": "server_key_0"},
        {"certificate_chain_logical_name": "server_chain_1", "key_algorithm": "RSA",
         "private_key_logical_name": "server_key_1"},
    ]
    log = service_dirs.read_main_log()
    assert f"On-board NMOS server enabled with HTTPS (host_ip={BOARD_IP}, port=3212, certs=2)" in log
    # Key material goes only to the board.
    for server in servers:
        key_text = Path(server["private_key_file"]).read_text()
        key_body = "".join(key_text.splitlines()[1:-1])
        assert key_body[:40] not in log
    assert device["node_id"] == node["id"]

    stop_and_check_board_given_back(service, rig, service_dirs)
