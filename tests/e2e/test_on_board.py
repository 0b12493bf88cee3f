"""On-board mode as a whole: the service drives the NMOS node that runs on a simulated board.

The simulator lives inside the service process and is driven through its control socket
(TESSALINE_SIM_CONTROL) with tessaline-simctl.
"""

import base64
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import DEFAULT_TIMEOUT, openssl, wait_until

SEED = "7e57a001-0000-4000-8000-00000000e2b0"
BOARD_IP = "192.168.10.11"

ENABLE_SERVER = 0
UPLOAD_CERTIFICATE_CHUNK = 1
PROBE = 3
CREATE_NODE = 4
REMOVE_SENDER = 21
# The lists of the node's resources that its device's streams fill.
RESOURCE_LISTS = ("sources", "flows", "senders", "receivers")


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

    def resources(self, board=0):
        """What the board's node holds: server settings, files, node, devices, sources, flows, ..."""
        held = self.call("nmos_resources", board=board)
        del held["ok"]
        return held

    def set_nmos_enabled(self, direction, channel, essence, enabled):
        self.call("set_stream_property", board=0, direction=direction, channel=channel, essence=essence,
                  property="TLX_ST2110_NMOS_ENABLED", value=1 if enabled else 0)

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
        service = halvistra(config, env={"TESSALINE_SIM_CONTROL": str(socket_path),
                                         "TESSALINE_SIM_NMOS_RESOURCES": str(node_file(service_dirs))})
        rig = Rig(socket_path)
        rig.wait_for_socket(service)
        service.wait_for_main_log("Service started")
        return service, rig

    return start


def node_file(service_dirs):
    """Where the simulator writes what the boards' nodes hold after every change; it outlives the process."""
    return service_dirs.root / "nmos-resources.json"


def expected_resources(rig):
    """What the board's node must hold for its NMOS-enabled streams: {(list, label tail)}."""
    expected = set()
    for stream in rig.call("streams", board=0)["streams"]:
        if stream["properties"].get("TLX_ST2110_NMOS_ENABLED") != 1 or stream["state"][0] == 0:
            continue
        essence, where = stream["essence"], f"{stream['direction']}.{stream['channel']}"
        kinds = ("receiver",) if stream["direction"] == "rx" else ("source", "flow", "sender")
        expected |= {(f"{kind}s", f"{where} / {essence} {kind}") for kind in kinds}
    return expected


def label_tail(resource):
    return " / ".join(resource["label"].rsplit(" / ", 2)[-2:])


def held_resources(held):
    return {(name, label_tail(r)) for name in RESOURCE_LISTS for r in held[name]}


def wait_for_published_board(rig):
    """Waits until the board's node holds exactly the resources of the NMOS-enabled streams of the
    rig, and checks that they hang together; gives what the node holds."""
    expected = expected_resources(rig)
    assert expected, "the default rig has NMOS-enabled streams"

    def exactly_expected():
        held = rig.resources()
        return held if held_resources(held) == expected else None

    held = wait_until(exactly_expected, what="the board's node to hold exactly its streams' resources")
    assert held["server"] is not None and held["node"] is not None
    assert [d["node_id"] for d in held["devices"]] == [held["node"]["id"]]
    device_id = held["devices"][0]["id"]
    assert all(r["device_id"] == device_id for name in RESOURCE_LISTS for r in held[name])
    # A flow comes from the source of its own stream, a sender sends the flow of its own stream.
    by_id = {r["id"]: r for name in RESOURCE_LISTS for r in held[name]}
    assert len(by_id) == len(expected)

    def stream_of(resource):
        return label_tail(resource).rsplit(" ", 1)[0]

    for flow in held["flows"]:
        source = by_id[flow["source_id"]]
        assert stream_of(source) == stream_of(flow) and source["format"] == flow["format"]
    for sender in held["senders"]:
        assert stream_of(by_id[sender["flow_id"]]) == stream_of(sender)
    return held


def stop_and_check_board_given_back(service, rig, service_dirs):
    status = rig.call("board_status", board=0)
    assert status["auto_start"] is False, "on-board mode takes the automatic start while it runs"
    assert status["prevent_auto_detection"] is True
    assert status["nmos_server_enabled"] is True
    # The simulated board ends with the process: what its node held at the end is read from the
    # file the simulator writes, the rest from the log. The first line is written only when the
    # board accepted command 2, the second only after both stream switches were given back.
    service.send_signal(signal.SIGINT)
    assert service.wait() == 0, service.describe()
    log = service_dirs.read_main_log()
    disabled = "Successfully disabled on-board NMOS on board 0"
    given_back = "Unconfigured board NMOS support on board 0"
    assert disabled in log and given_back in log, service.describe()
    assert log.index(disabled) < log.index(given_back) < log.index("Service stopped gracefully")
    assert "Exception while disabling on-board NMOS" not in log
    # What the node held when the process ended: nothing, its server down.
    [board] = json.loads(node_file(service_dirs).read_text())["boards"]
    assert board["server"] is None and board["node"] is None and board["files"] == []
    assert all(board[name] == [] for name in ("devices", *RESOURCE_LISTS))


def test_board_node_gets_the_board_follows_its_streams_applies_activations_and_is_disabled_at_stop(
        start_on_board, service_dirs):
    service, rig = start_on_board(on_board_config())
    held = wait_for_published_board(rig)

    server = held["server"]
    assert server["host_ip"] == BOARD_IP and server["node_label"] == "e2e board node"
    assert server["server_secure"] is False and "server_certificates" not in server
    assert held["files"] == []
    assert UPLOAD_CERTIFICATE_CHUNK not in [n for n, _ in rig.commands()]

    # A transmit stream goes away: its sender, flow and source leave the node; it comes back under
    # the same ids.
    stream = ("tx", 1, "video")
    rig.set_nmos_enabled(*stream, False)
    gone = expected_resources(rig)
    assert len(gone) == len(held_resources(held)) - 3
    wait_until(lambda: held_resources(rig.resources()) == gone, what="the stream's resources to leave the node")
    rig.set_nmos_enabled(*stream, True)
    back = wait_for_published_board(rig)
    assert back["node"] == held["node"] and back["devices"] == held["devices"]
    assert all(sorted(r["id"] for r in back[name]) == sorted(r["id"] for r in held[name])
               for name in RESOURCE_LISTS)

    # A controller activates the single-leg video receiver of RX channel 1 on the board's node.
    receiver = next(r for r in held["receivers"] if label_tail(r) == "rx.1 / video receiver")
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


def test_board_node_that_lost_its_resources_is_given_them_again(start_on_board, service_dirs):
    service, rig = start_on_board(on_board_config())
    held = wait_for_published_board(rig)
    rig.call("record_calls", on=True)
    # The board's node loses everything on its own; the service is not told.
    rig.call("empty_nmos_node", board=0)
    sender = next(r for r in held["senders"] if label_tail(r) == "tx.1 / video sender")

    def refused(command, resource_id):
        """The statuses of the refused calls of the command for the resource."""
        calls = rig.call("call_log", function="TLQ_NMOS_Call", board=0)["calls"]
        return [c["status"] for c in calls if c["status"] != 0 and c["args"]["command"] == command
                and json.loads(c["text"])["id"] == resource_id]

    # The stream goes away and comes back: the node refuses the first removal (it holds no such
    # resource), which tells the service that the node lost what it was given.
    rig.set_nmos_enabled("tx", 1, "video", False)
    [removal] = wait_until(lambda: refused(REMOVE_SENDER, sender["id"]),
                           what="the board's refusal of the sender's removal")
    assert removal == 33, "TLX_ERR_NMOS_COMMAND_REFUSED"
    rig.set_nmos_enabled("tx", 1, "video", True)

    # The node gets its node and every resource again, under the same ids, once; nothing is
    # logged as an error and the service keeps running.
    again = wait_for_published_board(rig)
    assert again["node"] == held["node"] and again["devices"] == held["devices"]
    assert all(sorted(r["id"] for r in again[name]) == sorted(r["id"] for r in held[name])
               for name in RESOURCE_LISTS)
    assert again["server"] == held["server"]
    log = service.wait_for_main_log("[OnBoardModelInterface] Board Quorvane IPX-22 (index 0) lost its node: "
                                    "remove_sender was refused (33: ")
    assert log.count("lost its node") == 1
    assert "[error]" not in log
    assert service.running()

    stop_and_check_board_given_back(service, rig, service_dirs)


def test_board_node_that_lost_everything_while_nothing_changes_is_filled_again_and_an_intact_one_is_left_alone(
        start_on_board, service_dirs):
    service, rig = start_on_board(on_board_config())
    held = wait_for_published_board(rig)

    # The board's node restarts on its own while nothing changes on the board: no command of the
    # service's own finds the loss. The node is asked whether it still holds its node once it has
    # taken no command for 30 s, and is filled again under the same ids.
    rig.call("empty_nmos_node", board=0)
    assert rig.resources()["node"] is None
    rig.call("record_calls", on=True)
    again = wait_for_published_board(rig)
    assert again["node"] == held["node"] and again["devices"] == held["devices"]
    assert all(sorted(r["id"] for r in again[name]) == sorted(r["id"] for r in held[name])
               for name in RESOURCE_LISTS)
    log = service.wait_for_main_log("[OnBoardModelInterface] Board Quorvane IPX-22 (index 0) lost its node: "
                                    "it took it again when asked after 30 s without a command")
    assert log.count("lost its node") == 1

    # Once the node holds everything it gets nothing but the question, at most once per 30 s; the
    # node refuses it and not one of its resources or versions changes.
    started = time.monotonic()
    rig.call("clear_call_log")

    def questions(count):
        """The calls to the board's node from the first question on, once there are `count` questions."""
        calls = [(c["args"]["command"], c["status"])
                 for c in rig.call("call_log", function="TLQ_NMOS_Call", board=0)["calls"]]
        if CREATE_NODE not in [command for command, _ in calls]:
            return None
        calls = calls[[command for command, _ in calls].index(CREATE_NODE):]
        return calls if len(calls) >= count else None

    wait_until(lambda: questions(1), timeout=30 + 30, what="the question to the quiet board node")
    before = rig.call("nmos_resources", board=0, versions=True)
    calls = wait_until(lambda: questions(2), timeout=30 + 30, what="the next question to the board node")
    watched = time.monotonic() - started
    assert set(calls) == {(CREATE_NODE, 33)}, "the question alone, refused (TLX_ERR_NMOS_COMMAND_REFUSED)"
    assert len(calls) <= watched // 30 + 1
    assert rig.call("nmos_resources", board=0, versions=True) == before
    assert set(before["versions"]) == {held["node"]["id"]} | {
        r["id"] for name in ("devices", *RESOURCE_LISTS) for r in held[name]}
    assert service_dirs.read_main_log().count("lost its node") == 1
    assert service.running()

    stop_and_check_board_given_back(service, rig, service_dirs)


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
    held = wait_for_published_board(rig)
    assert held["files"] == ["ca_cert", "server_chain_0", "server_chain_1", "server_key_0", "server_key_1"]
    assert held["server"]["server_secure"] is True
    commands = rig.commands()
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
    assert enable == held["server"]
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

    stop_and_check_board_given_back(service, rig, service_dirs)
