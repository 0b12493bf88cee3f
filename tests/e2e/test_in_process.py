"""In-process mode end to end: the service on a simulated rig serves its boards on the Node and
Connection APIs, and IS-05 requests reach the simulated hardware.

The rig is driven and inspected with tessaline-simctl over the simulator's control socket
(TESSALINE_SIM_CONTROL), as a person at the console would.
"""

import json
import os
import pathlib
import subprocess

import jsonschema
import pytest
import requests

from conftest import ApiClient, InProcessService, ipv4_value, wait_for_lists, wait_until

SEED = "3f1c6b8e-5a2d-4e7f-9b10-c2d3e4f5a6b7"
TIMEOUT = 10

# One IP board with two ports: RX channel 0 dual-leg (video, audio, ANC), RX channel 1 (video),
# TX channel 0 (video running, audio); and a board without IP, which must not be published.
RIG = {
    "boards": [
        {
            "model": "Quorvane IPX-22",
            "serial": ["0x2110A001", 0, 0, 0],
            "ip": {
                "ptp": True,
                "ports": [
                    {"ipv4": "192.168.10.11", "mac": "02:51:7a:00:00:01", "ptp": {"state": 9, "locked": True}},
                    {"ipv4": "192.168.20.11", "mac": "02:51:7a:00:00:02", "ptp": {"state": 9, "locked": True}},
                ],
            },
            "rx_channels": [
                {"type": "ip", "dual_leg": True,
                 "streams": [{"essence": "video"}, {"essence": "audio"}, {"essence": "anc"}]},
                {"type": "ip", "streams": [{"essence": "video"}]},
            ],
            "tx_channels": [
                {"type": "ip", "streams": [{"essence": "video", "running": True}, {"essence": "audio"}]},
            ],
        },
        {
            "model": "Quorvane SDX-4",
            "serial": ["0x5D140002", 0, 0, 0],
            "rx_channels": [{"type": "sdi"}],
            "tx_channels": [{"type": "sdi"}],
        },
    ]
}

# Default destinations of the simulated streams: 239.(10 + board).(channel, +128 for TX).(1 video,
# 2 audio, 3 ANC).
RX1_VIDEO_GROUP = "239.10.1.1"
RX0_VIDEO_GROUP = "239.10.0.1"
TX0_VIDEO_GROUP = "239.10.128.1"


def simctl_binary():
    build_dir = os.environ.get("HALVISTRA_BUILD_DIR")
    if not build_dir:
        build_dir = str(pathlib.Path(os.environ.get("HALVISTRA_BIN", "")).parents[3])
    path = pathlib.Path(build_dir) / "platform" / "tessaline" / "tessaline-simctl"
    if not os.access(path, os.X_OK):
        pytest.fail(f"no tessaline-simctl at {path}: build the target tessaline-simctl")
    return str(path)


class Simctl:
    """tessaline-simctl on one service's control socket."""

    def __init__(self, socket_path):
        self.binary = simctl_binary()
        self.socket = socket_path

    def __call__(self, op, **members):
        request = dict(members, op=op)
        done = subprocess.run([self.binary, "--socket", self.socket, "--json", json.dumps(request)],
                              capture_output=True, text=True, timeout=TIMEOUT)
        reply = json.loads(done.stdout.strip().splitlines()[-1]) if done.stdout.strip() else {}
        assert done.returncode == 0 and reply.get("ok"), f"simctl {request} failed: {done.stdout} {done.stderr}"
        return reply

    def stream_property(self, direction, channel, essence, name):
        reply = self("get_stream", board=0, direction=direction, channel=channel, essence=essence)
        return reply["properties"][name]


class Node(ApiClient):
    """A running service with its APIs and the rig's control."""

    def __init__(self, service, dirs, node_port, connection_port, simctl):
        super().__init__(node_port, connection_port, TIMEOUT)
        self.service = service
        self.dirs = dirs
        self.simctl = simctl

    def resources(self, kind):
        return self.get(f"{self.node}/{kind}/")


@pytest.fixture
def node(halvistra, service_dirs, ports, control_socket):
    started = InProcessService(halvistra, service_dirs, ports, control_socket, RIG, SEED, "In-process test node")
    running = Node(started.service, service_dirs, started.node_port, started.connection_port,
                   Simctl(started.socket_path))
    # Every list the tests read: a pass publishes the rig's resources one by one.
    wait_for_lists([(f"{running.node}/devices/", 1), (f"{running.node}/sources/", 2),
                    (f"{running.node}/flows/", 2), (f"{running.node}/senders/", 2),
                    (f"{running.node}/receivers/", 4), (f"{running.connection}/single/senders/", 2),
                    (f"{running.connection}/single/receivers/", 4)],
                   what="the rig's resources on the Node API and the Connection API")
    yield running
    started.close()


def validator(relative_path):
    schemas = pathlib.Path(os.environ.get("HALVISTRA_NMOS_SCHEMAS_DIR",
                                          pathlib.Path(__file__).resolve().parents[1] / "schemas"))
    path = (schemas / relative_path).resolve()
    schema = json.loads(path.read_text())
    resolver = jsonschema.RefResolver(base_uri=path.as_uri(), referrer=schema)
    return jsonschema.Draft4Validator(schema, resolver=resolver, format_checker=jsonschema.FormatChecker())


def assert_valid(relative_path, instance, what):
    errors = [f"{'/'.join(str(p) for p in e.absolute_path)}: {e.message}"
              for e in validator(relative_path).iter_errors(instance)]
    assert not errors, f"{what} does not validate against {relative_path}: {errors}"


def wait_for_a_poll(node):
    """Returns once a poll pass has run since the call: a hardware change made now on another stream
    (RX channel 0's audio) has reached the Connection API."""
    if not hasattr(node, "poll_marker"):
        node.poll_marker = node.connection_id_by_group("receivers", "239.10.0.2")
        node.poll_count = 0
    node.poll_count += 1
    port = 7000 + node.poll_count
    node.simctl("set_stream_property", board=0, direction="rx", channel=0, essence="audio",
                property="TLX_ST2110_DESTINATION_PORT_LEG0", value=port)
    wait_until(lambda: node.single("receivers", node.poll_marker, "active")["transport_params"][0]["destination_port"]
               == port, what="a poll pass")


IS04 = "is-04/APIs/schemas/"
IS05 = "is-05/APIs/schemas/"


def test_the_rig_appears_on_the_node_api_and_validates(node):
    assert_valid(IS04 + "node.json", node.get(f"{node.node}/self"), "the node")
    for kind, schema in [("devices", "devices.json"), ("sources", "sources.json"), ("flows", "flows.json"),
                         ("senders", "senders.json"), ("receivers", "receivers.json")]:
        assert_valid(IS04 + schema, node.resources(kind), kind)

    devices = node.resources("devices")
    assert len(devices) == 1, "only the board with NMOS-enabled ST 2110 streams has a device"
    receivers = node.resources("receivers")
    senders = node.resources("senders")
    assert sorted(r["format"] for r in receivers) == sorted(
        ["urn:x-nmos:format:video", "urn:x-nmos:format:audio", "urn:x-nmos:format:data", "urn:x-nmos:format:video"])
    assert {r["device_id"] for r in receivers + senders} == {devices[0]["id"]}
    assert len(node.resources("sources")) == 2 and len(node.resources("flows")) == 2

    for receiver in receivers:
        for endpoint in ("staged", "active"):
            assert_valid(IS05 + "receiver-response-schema.json",
                         node.single("receivers", receiver["id"], endpoint), f"receiver {endpoint}")
        assert_valid(IS05 + "constraints-schema.json",
                     node.single("receivers", receiver["id"], "constraints"), "receiver constraints")
    for sender in senders:
        for endpoint in ("staged", "active"):
            assert_valid(IS05 + "sender-response-schema.json",
                         node.single("senders", sender["id"], endpoint), f"sender {endpoint}")
        assert_valid(IS05 + "constraints-schema.json",
                     node.single("senders", sender["id"], "constraints"), "sender constraints")
    # What activation accepts is what the constraints say: rtp_enabled true only, on every leg.
    for kind, resources in (("receivers", receivers), ("senders", senders)):
        for resource in resources:
            for leg in node.single(kind, resource["id"], "constraints"):
                assert leg["rtp_enabled"] == {"enum": [True]}, (kind, resource["id"])

    dual = node.connection_id_by_group("receivers", RX0_VIDEO_GROUP)
    assert len(node.single("receivers", dual, "constraints")) == 2


def test_an_immediate_receiver_activation_reaches_the_hardware_and_the_poll_reports_it(node):
    receiver = node.connection_id_by_group("receivers", RX1_VIDEO_GROUP)
    response = node.patch("receivers", receiver, {
        "master_enable": True,
        "activation": {"mode": "activate_immediate"},
        "transport_params": [{"multicast_ip": "239.50.1.1", "source_ip": "192.168.10.50",
                              "destination_port": 5020, "interface_ip": "auto"}],
    })
    assert response.status_code == 200, response.text
    assert_valid(IS05 + "receiver-response-schema.json", response.json(), "the PATCH answer")

    # The hardware: joined on the leg's port, leg properties and filter mode written, stream started.
    assert node.simctl("multicast_groups", board=0, interface=0)["groups"] == ["239.50.1.1"]
    stream = node.simctl("get_stream", board=0, direction="rx", channel=1, essence="video")
    assert stream["properties"]["TLX_ST2110_DESTINATION_IP_LEG0"] == ipv4_value("239.50.1.1")
    assert stream["properties"]["TLX_ST2110_SOURCE_IP_LEG0"] == ipv4_value("192.168.10.50")
    assert stream["properties"]["TLX_ST2110_DESTINATION_PORT_LEG0"] == 5020
    assert stream["properties"]["TLX_ST2110_RX_FILTER_MODE"] == 11
    assert stream["running"]
    assert "Receiver connection activated for resource: " + receiver in node.dirs.read_main_log()

    active = node.single("receivers", receiver, "active")
    assert active["master_enable"] is True
    assert active["transport_params"][0]["interface_ip"] == "192.168.10.11", "auto resolved from the stream"
    assert node.get(f"{node.node}/receivers/{receiver}")["subscription"]["active"] is True

    # The hardware changes on its own; the next poll carries its state (master_enable, source filter
    # and port; the model publishes no multicast address from a poll) to the active endpoint and the
    # subscription.
    node.simctl("set_stream_property", board=0, direction="rx", channel=1, essence="video",
                property="TLX_ST2110_DESTINATION_PORT_LEG0", value=5555)
    node.simctl("set_stream_property", board=0, direction="rx", channel=1, essence="video",
                property="TLX_ST2110_SOURCE_IP_LEG0", value=0)
    node.simctl("stop_stream", board=0, direction="rx", channel=1, essence="video")

    def follows_the_hardware():
        params = node.single("receivers", receiver, "active")
        subscription = node.get(f"{node.node}/receivers/{receiver}")["subscription"]
        leg = params["transport_params"][0]
        return (leg["destination_port"] == 5555 and leg["source_ip"] is None
                and params["master_enable"] is False and subscription["active"] is False)

    wait_until(follows_the_hardware, what="the active endpoint and subscription to follow the hardware")


def test_a_senders_transport_file_is_an_st2110_sdp_that_a_receiver_takes(node):
    sender = node.connection_id_by_group("senders", TX0_VIDEO_GROUP)
    sdp = node.single("senders", sender, "transportfile")
    lines = sdp.splitlines()
    assert lines[0] == "v=0"
    assert "m=video 5004 RTP/AVP 96" in lines
    assert f"c=IN IP4 {TX0_VIDEO_GROUP}/32" in lines
    assert "a=rtpmap:96 raw/90000" in lines
    fmtp = next(line for line in lines if line.startswith("a=fmtp:96 "))
    for parameter in ("width=1920", "height=1080", "exactframerate=50", "depth=10", "sampling=YCbCr-4:2:2",
                      "colorimetry=BT709", "PM=2110GPM", "SSN=ST2110-20:2017"):
        assert parameter in fmtp
    assert any(line.startswith("a=ts-refclk:ptp=IEEE1588-2008:") for line in lines)
    assert "a=mediaclk:direct=0" in lines

    # A receiver takes the file: the kit's parser reads the transport parameters back out of it, and
    # the service writes its colorimetry and transfer characteristic into the receiving stream.
    node.simctl("set_stream_property", board=0, direction="rx", channel=1, essence="video",
                property="TLX_VIDEO_COLORIMETRY", value=3)
    node.simctl("set_stream_property", board=0, direction="rx", channel=1, essence="video",
                property="TLX_VIDEO_TRANSFER_CHARACTERISTIC", value=2)
    receiver = node.connection_id_by_group("receivers", RX1_VIDEO_GROUP)
    response = node.patch("receivers", receiver, {
        "sender_id": sender, "master_enable": True, "activation": {"mode": "activate_immediate"},
        "transport_file": {"data": sdp, "type": "application/sdp"},
    })
    assert response.status_code == 200, response.text
    params = response.json()["transport_params"][0]
    assert params["multicast_ip"] == TX0_VIDEO_GROUP
    assert params["source_ip"] == "192.168.10.11"
    assert params["destination_port"] == 5004
    assert node.simctl("multicast_groups", board=0, interface=0)["groups"] == [TX0_VIDEO_GROUP]
    assert node.simctl.stream_property("rx", 1, "video", "TLX_VIDEO_COLORIMETRY") == 1
    assert node.simctl.stream_property("rx", 1, "video", "TLX_VIDEO_TRANSFER_CHARACTERISTIC") == 0
    assert node.get(f"{node.node}/receivers/{receiver}")["subscription"] == {"active": True, "sender_id": sender}


def test_a_sender_activation_changes_its_stream_and_its_transport_file(node):
    sender = node.connection_id_by_group("senders", TX0_VIDEO_GROUP)
    response = node.patch("senders", sender, {
        "master_enable": True, "activation": {"mode": "activate_immediate"},
        "transport_params": [{"destination_ip": "239.60.1.1", "destination_port": 6000}],
    })
    assert response.status_code == 200, response.text
    assert node.simctl.stream_property("tx", 0, "video", "TLX_ST2110_DESTINATION_IP_LEG0") == ipv4_value("239.60.1.1")
    assert node.simctl.stream_property("tx", 0, "video", "TLX_ST2110_DESTINATION_PORT_LEG0") == 6000
    sdp = node.single("senders", sender, "transportfile")
    assert "c=IN IP4 239.60.1.1/32" in sdp.splitlines()
    assert "m=video 6000 RTP/AVP 96" in sdp.splitlines()


def test_patches_the_stream_cannot_take_are_refused(node):
    receiver = node.connection_id_by_group("receivers", RX1_VIDEO_GROUP)
    before = node.single("receivers", receiver, "staged")
    for params, message in [
        ({"multicast_ip": "192.168.1.1"}, "Invalid multicast IP address"),
        ({"multicast_ip": "ff3e::1"}, "IPv6 addresses are not supported for multicast IP"),
        # The constraints allow rtp_enabled true only, so the Connection API refuses false itself.
        ({"rtp_enabled": False}, "rtp_enabled: false is not among the allowed values [true]"),
    ]:
        response = node.patch("receivers", receiver, {"transport_params": [params]})
        assert response.status_code == 400, (params, response.text)
        assert message in response.json()["error"]
    assert node.single("receivers", receiver, "staged") == before


def test_a_patch_the_board_refuses_answers_an_error_and_leaves_the_stream_consistent(node):
    receiver = node.connection_id_by_group("receivers", RX1_VIDEO_GROUP)
    active_before = node.single("receivers", receiver, "active")
    node.simctl("inject_failure", function="TLQ_SetStreamPropertyFromIndex", board=0, always=True)

    response = node.patch("receivers", receiver, {
        "master_enable": True, "activation": {"mode": "activate_immediate"},
        "transport_params": [{"multicast_ip": "239.66.0.1", "destination_port": 5100}],
    })
    assert response.status_code >= 400, response.text
    assert "Failed to set stream property from index" in response.json()["error"]
    node.service.wait_for_main_log("Failed to activate connection for resource " + receiver)

    # Nothing was applied: the hardware keeps its leg and stays stopped, the board lock is free and
    # the active endpoint is unchanged, also after the next polls.
    assert node.simctl.stream_property("rx", 1, "video", "TLX_ST2110_DESTINATION_IP_LEG0") == ipv4_value(RX1_VIDEO_GROUP)
    assert not node.simctl("get_stream", board=0, direction="rx", channel=1, essence="video")["running"]
    # The poll takes the board lock for a moment on every pass; a lock left behind would stay taken.
    wait_until(lambda: node.simctl("board_status", board=0)["locked"] is False, what="the board lock to be free")
    node.simctl("clear_failures")
    wait_for_a_poll(node)
    # The poll may restamp the activation time (the stored state had taken the new group before the
    # board refused the write); what the endpoint says about the stream is unchanged.
    active_after = node.single("receivers", receiver, "active")
    for member in ("master_enable", "transport_params", "sender_id"):
        assert active_after[member] == active_before[member], member

    # The same request goes through once the board takes it.
    response = node.patch("receivers", receiver, {
        "master_enable": True, "activation": {"mode": "activate_immediate"},
        "transport_params": [{"multicast_ip": "239.66.0.1", "destination_port": 5100}],
    })
    assert response.status_code == 200, response.text
    assert node.simctl.stream_property("rx", 1, "video", "TLX_ST2110_DESTINATION_IP_LEG0") == ipv4_value("239.66.0.1")


def test_a_disabled_stream_leaves_the_node_and_comes_back_under_the_same_ids(node):
    receiver = node.connection_id_by_group("receivers", RX1_VIDEO_GROUP)
    sender = node.connection_id_by_group("senders", TX0_VIDEO_GROUP)
    sender_resource = node.get(f"{node.node}/senders/{sender}")
    flow = node.get(f"{node.node}/flows/{sender_resource['flow_id']}")

    for direction, channel in (("rx", 1), ("tx", 0)):
        node.simctl("set_stream_property", board=0, direction=direction, channel=channel, essence="video",
                    property="TLX_ST2110_NMOS_ENABLED", value=0)

    def gone():
        receivers = {r["id"] for r in node.resources("receivers")}
        senders = {s["id"] for s in node.resources("senders")}
        flows = {f["id"] for f in node.resources("flows")}
        listed = {e.strip("/") for e in node.get(f"{node.connection}/single/receivers/")}
        return (receiver not in receivers and sender not in senders and flow["id"] not in flows
                and receiver not in listed)

    wait_until(gone, what="the disabled streams' resources to go")
    assert requests.get(f"{node.connection}/single/receivers/{receiver}/active", timeout=TIMEOUT).status_code == 404
    assert len(node.resources("receivers")) == 3

    for direction, channel in (("rx", 1), ("tx", 0)):
        node.simctl("set_stream_property", board=0, direction=direction, channel=channel, essence="video",
                    property="TLX_ST2110_NMOS_ENABLED", value=1)

    def back():
        # Every list read below: a pass publishes its resources one by one.
        receivers = {r["id"] for r in node.resources("receivers")}
        senders = {s["id"] for s in node.resources("senders")}
        flows = {f["id"] for f in node.resources("flows")}
        listed = {e.strip("/") for e in node.get(f"{node.connection}/single/receivers/")}
        return receiver in receivers and sender in senders and flow["id"] in flows and receiver in listed

    wait_until(back, what="the re-enabled streams' resources under their old ids")
    assert node.get(f"{node.node}/senders/{sender}")["flow_id"] == flow["id"]
    assert node.get(f"{node.node}/flows/{flow['id']}")["source_id"] == flow["source_id"]
    assert node.single("receivers", receiver, "active")["transport_params"][0]["multicast_ip"] == RX1_VIDEO_GROUP


def test_concurrent_activations_while_the_poll_runs(node):
    """Controllers on several connections at once, while the poll runs and the hardware changes:
    every request is answered, and each stream ends with the last request made for it."""
    import threading

    receivers = {group: node.connection_id_by_group("receivers", group)
                 for group in ("239.10.0.1", "239.10.0.2", "239.10.0.3", RX1_VIDEO_GROUP)}
    sender = node.connection_id_by_group("senders", TX0_VIDEO_GROUP)
    rounds = 25
    failures = []

    def activate(index, receiver):
        legs = len(node.single("receivers", receiver, "constraints"))
        for i in range(rounds):
            params = [{"multicast_ip": f"239.{60 + index}.{leg}.{i + 1}", "destination_port": 5004}
                      for leg in range(legs)]
            response = node.patch("receivers", receiver, {
                "master_enable": True, "activation": {"mode": "activate_immediate"}, "transport_params": params})
            if response.status_code != 200:
                failures.append(response.text)

    def read_sender():
        for i in range(rounds):
            response = node.patch("senders", sender, {
                "master_enable": True, "activation": {"mode": "activate_immediate"},
                "transport_params": [{"destination_ip": f"239.70.0.{i + 1}", "destination_port": 5004}]})
            if response.status_code != 200:
                failures.append(response.text)
            node.single("senders", sender, "transportfile")

    threads = [threading.Thread(target=activate, args=(index, receiver))
               for index, receiver in enumerate(receivers.values())]
    threads.append(threading.Thread(target=read_sender))
    for thread in threads:
        thread.start()
    for i in range(10):
        node.simctl("set_stream_property", board=0, direction="tx", channel=0, essence="audio",
                    property="TLX_ST2110_DESTINATION_PORT_LEG0", value=6000 + i)
    for thread in threads:
        thread.join()

    assert failures == []
    for index, (_, essence, channel) in enumerate([(0, "video", 0), (1, "audio", 0), (2, "anc", 0), (3, "video", 1)]):
        assert node.simctl.stream_property("rx", channel, essence, "TLX_ST2110_DESTINATION_IP_LEG0") == \
            ipv4_value(f"239.{60 + index}.0.{rounds}")
    wait_until(lambda: node.simctl("board_status", board=0)["locked"] is False, what="the board lock to be free")
    assert f"c=IN IP4 239.70.0.{rounds}/32" in node.single("senders", sender, "transportfile").splitlines()
