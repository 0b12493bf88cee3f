"""What the network is told is what the board does.

The service runs on a simulated rig; the board is changed and read through the simulator's control
socket, as a controller would not see it, while the Node API, the Connection API (/active, the
transport file) and the manifest are read as a controller reads them. Every check waits on a
condition with a deadline: a board-side change reaches the model with the next poll pass.
"""

import pytest

from conftest import (ApiClient, InProcessService, SimControl, ipv4_value, session_version, two_port_ip_board,
                      wait_until)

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
def rig(halvistra, service_dirs, ports, control_socket):
    started = InProcessService(halvistra, service_dirs, ports, control_socket, RIG, SEED_TEXT, "Board truth test node",
                               "info")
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


def receiver_agrees(rig, receiver_id, channel):
    """Asserts that /active, the IS-04 subscription and the board agree on a receiver (leg i joins on
    port i, its interface's port); gives /active."""
    active = rig.single("receivers", receiver_id, "active")
    assert rig.receiver(receiver_id)["subscription"] == subscription_of(active, "sender_id"), active
    hardware = rig.hardware("rx", channel)
    assert hardware["running"] == active["master_enable"]
    properties = hardware["properties"]
    filtering = False
    for i, leg in enumerate(active["transport_params"]):
        group, source = leg["multicast_ip"], leg["source_ip"]
        destination = properties[f"TLX_ST2110_DESTINATION_IP_LEG{i}"]
        if group:
            assert destination == ipv4_value(group), (i, active)
        else:
            # Unicast reception: the board listens on an address that is no group.
            assert destination >> 28 != 0xE, (i, active)
        assert properties[f"TLX_ST2110_SOURCE_IP_LEG{i}"] == (ipv4_value(source) if source else 0), (i, active)
        assert properties[f"TLX_ST2110_DESTINATION_PORT_LEG{i}"] == leg["destination_port"], (i, active)
        filtering |= source not in (None, "0.0.0.0", "255.255.255.255")
        if active["master_enable"] and group:
            assert group in rig.joined(i), (i, active)
    assert properties["TLX_ST2110_RX_FILTER_MODE"] == (11 if filtering else 3), active
    return active


RECEIVER_BOARD_CHANGES = [
    # (what, the destination set on the board, the multicast_ip /active then shows)
    ("another group", "239.77.0.1", "239.77.0.1"),
    ("a unicast address", "192.168.10.11", None),
]


@pytest.mark.parametrize("what, destination, shown", RECEIVER_BOARD_CHANGES,
                         ids=[c[0] for c in RECEIVER_BOARD_CHANGES])
def test_a_receiver_changed_on_the_board_shows_its_group_in_active(rig, what, destination, shown):
    receiver_id = rig.connection_id_by_group("receivers", RX_SINGLE_GROUP)
    rig.set_property("rx", 1, "TLX_ST2110_DESTINATION_IP_LEG0", ipv4_value(destination))
    rig.control("start_stream", board=0, direction="rx", channel=1, essence="video")

    def shown_in_active():
        active = rig.single("receivers", receiver_id, "active")
        leg = active["transport_params"][0]
        return active if active["master_enable"] and leg["multicast_ip"] == shown else None

    active = wait_until(shown_in_active, timeout=SETTLE, what=f"/active to show {what} the board listens to")
    assert rig.receiver(receiver_id)["subscription"] == subscription_of(active, "sender_id")
    assert rig.hardware("rx", 1)["properties"]["TLX_ST2110_DESTINATION_IP_LEG0"] == ipv4_value(destination)


def test_null_group_means_unicast_on_the_interface_and_null_source_no_filter(rig):
    dual = rig.connection_id_by_group("receivers", RX_DUAL_GROUP)
    single = rig.connection_id_by_group("receivers", RX_SINGLE_GROUP)
    sender = rig.connection_id_by_group("senders", TX_VIDEO_GROUP)

    def activate(receiver_id, channel, legs):
        response = rig.patch("receivers", receiver_id, {
            "master_enable": True, "sender_id": sender, "activation": {"mode": "activate_immediate"},
            "transport_params": legs})
        assert response.status_code == 200, response.text
        return receiver_agrees(rig, receiver_id, channel)

    # The one-leg receiver listens to the dual one's leg-0 group on the same port.
    activate(single, 1, [{"multicast_ip": "239.50.0.1", "source_ip": None}])
    activate(dual, 0, [{"multicast_ip": "239.50.0.1", "source_ip": "10.0.0.1"},
                       {"multicast_ip": "239.51.0.1", "source_ip": "10.0.0.2"}])
    assert rig.hardware("rx", 0)["properties"]["TLX_ST2110_RX_FILTER_MODE"] == 11

    # Leg 1 stops filtering; leg 0 still names its source.
    activate(dual, 0, [{}, {"source_ip": None}])
    properties = rig.hardware("rx", 0)["properties"]
    assert properties["TLX_ST2110_SOURCE_IP_LEG1"] == 0 and properties["TLX_ST2110_RX_FILTER_MODE"] == 11

    # No group on either leg, no source: unicast reception, each leg on its interface's address.
    # Leg 1's group is left, leg 0's stays for the one-leg receiver.
    active = activate(dual, 0, [{"multicast_ip": None, "source_ip": None}, {"multicast_ip": None}])
    assert [leg["multicast_ip"] for leg in active["transport_params"]] == [None, None]
    assert rig.joined(0) == {"239.50.0.1"} and rig.joined(1) == set()
    properties = rig.hardware("rx", 0)["properties"]
    for i, leg in enumerate(active["transport_params"]):
        assert leg["interface_ip"] == PORT_ADDRESSES[i]
        assert properties[f"TLX_ST2110_DESTINATION_IP_LEG{i}"] == ipv4_value(PORT_ADDRESSES[i])
    assert properties["TLX_ST2110_RX_FILTER_MODE"] == 3

    # The last receiver of the group lets it go too; a later pass changes none of it.
    activate(single, 1, [{"multicast_ip": None}])
    assert rig.joined(0) == set()
    assert rig.hardware("rx", 1)["properties"]["TLX_ST2110_DESTINATION_IP_LEG0"] == ipv4_value(PORT_ADDRESSES[0])
    for receiver_id, channel in ((dual, 0), (single, 1)):
        receiver_agrees(rig, receiver_id, channel)


def test_a_receiver_enabled_again_by_an_event_without_a_destination_joins_its_group(halvistra, service_dirs,
                                                                                   control_socket):
    """On-board mode: the board's own node reports its activations as events; an enable that names no
    destination leaves the leg's stored group in place, and the board must listen to it again."""
    socket_path = control_socket()
    service = halvistra({"nmos": {"uuid_seed": SEED_TEXT},
                         "service": {"on_board": True, "model_polling_interval_ms": 100},
                         "nmos_on_board": [{"host_ip": PORT_ADDRESSES[0], "node_label": "board truth node"}]},
                        env={"TESSALINE_SIM_CONTROL": socket_path})
    try:
        service.wait_for_main_log("Service started")
        control = SimControl(socket_path, TIMEOUT)

        def receiver_id():
            held = control("nmos_resources", board=0)["receivers"]
            found = [r["id"] for r in held if r["label"].endswith("rx.1 / video receiver")]
            return found[0] if found else None

        receiver = wait_until(receiver_id, what="the board's node to hold the receiver of RX channel 1")

        def activate(master_enable, legs, running):
            control("push_event", board=0, event={"type": "receiver_activated", "id": receiver, "immediate": True,
                                                  "master_enable": master_enable, "legs": legs})
            wait_until(lambda: control("board_status", board=0)["pending_events"] == 0
                       and control("get_stream", board=0, direction="rx", channel=1,
                                   essence="video")["running"] == running,
                       what=f"the board to take the activation (master_enable {master_enable})")
            return set(control("multicast_groups", board=0, interface=0)["groups"])

        assert activate(True, [{"destination_ip": "239.1.2.3", "destination_port": 5020}], True) == {"239.1.2.3"}
        assert activate(False, [], False) == set()
        # Enabled again with a leg that names only its port: the stored group is joined again.
        assert activate(True, [{"destination_port": 5022}], True) == {"239.1.2.3"}
        control.close()
    finally:
        assert service.stop() == 0, service.describe()


def test_a_receiver_with_a_unicast_destination_enabled_alone_keeps_it(rig):
    """A PATCH of master_enable alone stages what /active holds: for a receiver whose board destination
    is unicast, a null multicast_ip, which must not take the board's destination away."""
    receiver_id = rig.connection_id_by_group("receivers", RX_SINGLE_GROUP)
    unicast = PORT_ADDRESSES[0]
    rig.set_property("rx", 1, "TLX_ST2110_DESTINATION_IP_LEG0", ipv4_value(unicast))
    wait_until(lambda: rig.single("receivers", receiver_id, "active")["transport_params"][0]["multicast_ip"] is None,
               timeout=SETTLE, what="/active to show the unicast destination as no group")
    assert rig.single("receivers", receiver_id, "staged")["transport_params"][0]["multicast_ip"] is None

    response = rig.patch("receivers", receiver_id, {"master_enable": True,
                                                    "activation": {"mode": "activate_immediate"}})
    assert response.status_code == 200, response.text
    hardware = rig.hardware("rx", 1)
    assert hardware["running"] is True
    assert hardware["properties"]["TLX_ST2110_DESTINATION_IP_LEG0"] == ipv4_value(unicast)
    assert rig.joined(0) == set()
    receiver_agrees(rig, receiver_id, 1)


def connect_by_sdp(api, receiver_id, sender_id):
    """Connects a one-leg receiver to a sender with the sender's transport file, as a controller does;
    gives the transport file."""
    sdp = api.single("senders", sender_id, "transportfile")
    group = api.single("senders", sender_id, "active")["transport_params"][0]["destination_ip"]
    response = api.patch("receivers", receiver_id, {
        "sender_id": sender_id, "master_enable": True, "activation": {"mode": "activate_immediate"},
        "transport_file": {"type": "application/sdp", "data": sdp}})
    assert response.status_code == 200, response.text
    active = api.single("receivers", receiver_id, "active")
    assert active["sender_id"] == sender_id and active["transport_file"]["data"] == sdp, active
    assert active["transport_params"][0]["multicast_ip"] == group, active
    return sdp


RECEIVER_MOVES = [
    # (what, stream properties set on the board, the /active member that then shows it, as shown)
    ("group", {"TLX_ST2110_DESTINATION_IP_LEG0": ipv4_value("239.55.0.1")}, "multicast_ip", "239.55.0.1"),
    ("port", {"TLX_ST2110_DESTINATION_PORT_LEG0": 6200}, "destination_port", 6200),
    ("source", {"TLX_ST2110_SOURCE_IP_LEG0": ipv4_value("10.9.9.9")}, "source_ip", "10.9.9.9"),
]


@pytest.mark.parametrize("what, properties, member, shown", RECEIVER_MOVES, ids=[m[0] for m in RECEIVER_MOVES])
def test_a_receiver_moved_on_the_board_is_connected_to_no_sender(rig, what, properties, member, shown):
    receiver_id = rig.connection_id_by_group("receivers", RX_SINGLE_GROUP)
    sender_id = rig.connection_id_by_group("senders", TX_VIDEO_GROUP)
    connect_by_sdp(rig, receiver_id, sender_id)
    wait_until(lambda: rig.receiver(receiver_id)["subscription"] == {"active": True, "sender_id": sender_id},
               timeout=SETTLE, what="the IS-04 subscription to name the sender")

    for name, value in properties.items():
        rig.set_property("rx", 1, name, value)

    def moved():
        active = rig.single("receivers", receiver_id, "active")
        return active if active["transport_params"][0][member] == shown and active["sender_id"] is None else None

    active = wait_until(moved, timeout=SETTLE, what=f"/active to show the board's {what} and no sender")
    assert active["transport_file"] == {"data": None, "type": None}, active
    assert active["master_enable"] is True
    # The staged endpoint brings back no sender either, and the subscription names none.
    staged = rig.single("receivers", receiver_id, "staged")
    assert staged["sender_id"] is None and staged["transport_file"] == {"data": None, "type": None}, staged
    wait_until(lambda: rig.receiver(receiver_id)["subscription"] == {"active": True, "sender_id": None},
               timeout=SETTLE, what="the IS-04 subscription to name no sender")
    hardware = rig.hardware("rx", 1)
    assert hardware["running"] is True
    for name, value in properties.items():
        assert hardware["properties"][name] == value


def test_a_receiver_stopped_and_started_on_the_board_stays_connected(rig):
    receiver_id = rig.connection_id_by_group("receivers", RX_SINGLE_GROUP)
    sender_id = rig.connection_id_by_group("senders", TX_VIDEO_GROUP)
    sdp = connect_by_sdp(rig, receiver_id, sender_id)

    # Passes go by (the stop shows in /active) without touching what the stream receives.
    for running in (False, True):
        rig.control("start_stream" if running else "stop_stream", board=0, direction="rx", channel=1,
                    essence="video")
        active = wait_until(lambda: (lambda a: a if a["master_enable"] is running else None)(
            rig.single("receivers", receiver_id, "active")), timeout=SETTLE,
            what=f"/active to show the stream {'started' if running else 'stopped'}")
        assert active["sender_id"] == sender_id and active["transport_file"]["data"] == sdp, active
        wait_until(lambda: rig.receiver(receiver_id)["subscription"] == subscription_of(
            rig.single("receivers", receiver_id, "active"), "sender_id"), timeout=SETTLE,
            what="the IS-04 subscription to follow /active")
        receiver_agrees(rig, receiver_id, 1)
    assert rig.receiver(receiver_id)["subscription"] == {"active": True, "sender_id": sender_id}
