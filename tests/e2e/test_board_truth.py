"""What the network is told is what the board does.

The service runs on a simulated rig; the board is changed and read through the simulator's control
socket, as a controller would not see it, while the Node API, the Connection API (/active, the
transport file) and the manifest are read as a controller reads them. Every check waits on a
condition with a deadline: a board-side change reaches the model with the next poll pass.
"""

import re

import pytest

from conftest import ApiClient, InProcessService, SimControl, ipv4_value, two_port_ip_board, wait_until

SEED_TEXT = "0b7d2e61-5a4c-4f3e-9d8b-2c1a0f9e8d7c"
TIMEOUT = 20
# How long a board-side change may take to reach the model: many poll passes.
SETTLE = 15

PORT_ADDRESSES = ["192.168.10.11", "192.168.20.11"]
RIG = {"boards": [two_port_ip_board(
    0x2110B001, PORT_ADDRESSES,
    [{"type": "ip", "dual_leg": True, "streams": [{"essence": "video"}]},
     {"type": "ip", "streams": [{"essence": "video"}]}],
    [{"type": "ip", "streams": [{"essence": "video", "running": True}]},
     {"type": "ip", "streams": [{"essence": "audio"}]}])]}

# Default leg-0 groups of the rig's streams: 239.(10 + board).(channel, +128 for TX).(1 + essence).
RX_DUAL_GROUP, RX_SINGLE_GROUP, TX_VIDEO_GROUP, TX_AUDIO_GROUP = (
    "239.10.0.1", "239.10.1.1", "239.10.128.1", "239.10.129.2")


class Rig(ApiClient):
    """The service's APIs and the simulator's control socket."""

    def __init__(self, service, control):
        super().__init__(service.node_port, service.connection_port, TIMEOUT)
        self.control = control

    def hardware(self, direction, channel, essence="video"):
        return self.control("get_stream", board=0, direction=direction, channel=channel, essence=essence)

    def set_property(self, direction, channel, name, value, essence="video"):
        self.control("set_stream_property", board=0, direction=direction, channel=channel, essence=essence,
                     property=name, value=value)

    def joined(self, port):
        return set(self.control("multicast_groups", board=0, interface=port)["groups"])

    def sender(self, sender_id):
        return self.get(f"{self.node}/senders/{sender_id}")

    def receiver(self, receiver_id):
        return self.get(f"{self.node}/receivers/{receiver_id}")


@pytest.fixture
def rig(halvistra, service_dirs, ports):
    started = InProcessService(halvistra, service_dirs, ports, RIG, SEED_TEXT, "Board truth test node", "info")
    control = SimControl(started.socket_path, TIMEOUT)
    running = Rig(started, control)
    wait_until(lambda: len(running.get(f"{running.node}/receivers/")) == 2
               and len(running.get(f"{running.node}/senders/")) == 2,
               what="the rig's receivers and senders on the Node API")
    yield running
    control.close()
    started.close()


def subscription_of(active, peer):
    """The IS-04 subscription that agrees with an IS-05 /active endpoint."""
    enabled = active["master_enable"]
    return {"active": enabled, peer: active[peer] if enabled else None}


def test_a_sender_that_already_runs_is_published_active(rig):
    senders = {rig.connection_id_by_group("senders", group): group for group in (TX_VIDEO_GROUP, TX_AUDIO_GROUP)}
    running = {sender_id: rig.single("senders", sender_id, "active")["master_enable"] for sender_id in senders}
    # The rig starts one of them running and the other stopped; both are told as the board has them.
    assert sorted(running.values()) == [False, True]
    for sender_id, group in senders.items():
        channel, essence = (0, "video") if group == TX_VIDEO_GROUP else (1, "audio")
        assert rig.hardware("tx", channel, essence)["running"] == running[sender_id]

        def agrees():
            active = rig.single("senders", sender_id, "active")
            return rig.sender(sender_id)["subscription"] == subscription_of(active, "receiver_id")

        wait_until(agrees, timeout=SETTLE, what=f"the IS-04 subscription of sender {sender_id} to follow /active")


def session_version(sdp):
    """The session version of a transport file: the third field of its origin line."""
    origin = next(line for line in sdp.splitlines() if line.startswith("o="))
    return int(origin.split()[2])


SENDER_BOARD_CHANGES = [
    # (what, stream properties set on the board, lines the transport file then holds)
    ("destination", {"TLX_ST2110_DESTINATION_IP_LEG0": ipv4_value("239.99.0.5")}, ["c=IN IP4 239.99.0.5/"]),
    ("port", {"TLX_ST2110_DESTINATION_PORT_LEG0": 6100}, ["m=video 6100 "]),
    ("payload type", {"TLX_ST2110_PAYLOAD_TYPE_LEG0": 110}, ["a=rtpmap:110 raw/90000"]),
]


@pytest.mark.parametrize("what, properties, lines", SENDER_BOARD_CHANGES, ids=[c[0] for c in SENDER_BOARD_CHANGES])
def test_a_sender_changed_on_the_board_gets_a_new_transport_file(rig, what, properties, lines):
    sender_id = rig.connection_id_by_group("senders", TX_VIDEO_GROUP)
    before = rig.single("senders", sender_id, "transportfile")
    version_before = rig.sender(sender_id)["version"]
    for name, value in properties.items():
        rig.set_property("tx", 0, name, value)

    def new_file():
        sdp = rig.single("senders", sender_id, "transportfile")
        return sdp if all(line in sdp for line in lines) else None

    sdp = wait_until(new_file, timeout=SETTLE, what=f"the transport file to follow the board's {what}")
    assert session_version(sdp) > session_version(before), sdp
    # The manifest the IS-04 sender points at is the same file, and the sender's new version tells so.
    resource = rig.sender(sender_id)
    assert rig.get(resource["manifest_href"]) == sdp
    assert resource["version"] != version_before
    # /active and the board agree with the file.
    active = rig.single("senders", sender_id, "active")["transport_params"][0]
    hardware = rig.hardware("tx", 0)["properties"]
    assert hardware["TLX_ST2110_DESTINATION_IP_LEG0"] == ipv4_value(active["destination_ip"])
    assert hardware["TLX_ST2110_DESTINATION_PORT_LEG0"] == active["destination_port"]
    assert f"c=IN IP4 {active['destination_ip']}/" in sdp and f"m=video {active['destination_port']} " in sdp
    assert resource["subscription"] == subscription_of(rig.single("senders", sender_id, "active"), "receiver_id")
