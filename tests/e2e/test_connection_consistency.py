"""Connections that hold: the hardware, the Node API and the Connection API never disagree.

A hostile controller drives a two-leg receiver, a one-leg receiver and a sender with seeded random
IS-05 PATCH sequences (valid activations, null groups and sources, staged-only changes, crafted
invalid values, concurrent requests), while single board SDK failures are injected into the
simulator and the board itself changes streams behind the service's back (addresses, ports,
payload types, starts and stops). After every step (once the poll has taken in a board-side change):

- each stream's /active endpoint, its IS-04 subscription and the simulated hardware (stream
  properties, running flag, multicast groups joined on each port) agree, and a sender's transport
  file names what the board sends (a file that changed carries a higher session version);
- a receiver whose group, port or source the board changed names no sender and no transport file
  until it is activated again (a receiver may be connected with the sender's own transport file);
  one that no request was about keeps the sender and transport file it had;
- no request got a 5xx for a value that the staging accepted, except a 500 in a step where a board
  call was made to fail; no request got a 404 for a stream that exists;
- a refused PATCH (400) changed neither the staged endpoint nor the hardware.

The hardware is read over the simulator's control socket, in the protocol tessaline-simctl speaks.
The seed is printed (and named in every failure); HALVISTRA_CONSISTENCY_SEED replays the same
requests and failure rules, HALVISTRA_CONSISTENCY_STEPS changes the length of a run. Which board
call a rule hits still depends on how the requests and the poll interleave.
"""

import json
import os
import random
import threading

import pytest
import requests

from conftest import (ApiClient, InProcessService, SimControl, ipv4_value, session_version, two_port_ip_board,
                      wait_until)

SEED_TEXT = "5d0c7f3a-91b2-4c6e-8a1d-3e4f5a6b7c8d"
TIMEOUT = 20
STEPS = int(os.environ.get("HALVISTRA_CONSISTENCY_STEPS", "200"))

PORT_ADDRESSES = ["192.168.10.11", "192.168.20.11"]
# The sender runs when the service starts: it is published as enabled from the first pass.
RIG = {"boards": [two_port_ip_board(
    0x2110C001, PORT_ADDRESSES,
    [{"type": "ip", "dual_leg": True, "streams": [{"essence": "video"}]},
     {"type": "ip", "streams": [{"essence": "video"}]}],
    [{"type": "ip", "streams": [{"essence": "video", "running": True}]}])]}

# The streams under test, by their default leg-0 group: 239.(10 + board).(channel, +128 for TX).1.
RX_DUAL_GROUP, RX_SINGLE_GROUP, TX_GROUP = "239.10.0.1", "239.10.1.1", "239.10.128.1"

# Board calls an activation or the poll makes. Each step may make one of them fail once. An unlock
# is left out: the simulator keeps a board locked whose unlock failed, and then everything waits.
FAILING_CALLS = [
    "TLQ_LockBoard", "TLQ_GetStreamIndexesAndBaseFromStreamType", "TLQ_GetStreamState",
    "TLQ_GetStreamPropertyFromIndex", "TLQ_IsHardwareStreamRunning", "TLX_GetIpInterfaceProperty",
    "TLX_GetChannelProperty", "TLQ_SetStreamPropertyFromIndex", "TLQ_StopHardwareStream",
    "TLQ_StartHardwareStream", "TLQ_ApplyStreamProperties", "TLX_JoinMulticastGroup", "TLX_LeaveMulticastGroup",
]

# Leg-0 groups come from one pool for both receivers, so that they share groups on port 0.
LEG_GROUPS = [["239.40.0.1", "239.40.0.2", "239.40.0.3"], ["239.41.0.1", "239.41.0.2"]]
SENDER_DESTINATIONS = ["239.60.0.1", "239.60.0.2", "232.1.1.1", "10.0.5.5"]
UNSET_SOURCES = (None, "0.0.0.0", "255.255.255.255")
UNSET_SOURCE_VALUES = (0, 0xFFFFFFFF)
# How long the poll may take to publish a board-side change: many passes.
SETTLE = 15


def is_multicast(text):
    return 224 <= int(text.split(".")[0]) <= 239


class Stream:
    """One sender or receiver under test: its ids, legs and where the hardware keeps it."""

    def __init__(self, name, kind, resource_id, legs, direction, channel):
        self.name = name
        self.kind = kind  # "receivers" or "senders"
        self.id = resource_id
        self.legs = legs
        self.direction = direction
        self.channel = channel

    @property
    def receiver(self):
        return self.kind == "receivers"


class Rig(ApiClient):
    """The service's APIs over one kept-open session, and the simulator's control socket."""

    def __init__(self, service, node_port, connection_port, control):
        super().__init__(node_port, connection_port, TIMEOUT, requests.Session())
        self.service = service
        self.control = control


@pytest.fixture
def rig(halvistra, service_dirs, ports, control_socket):
    started = InProcessService(halvistra, service_dirs, ports, control_socket, RIG, SEED_TEXT, "Consistency test node",
                               "info")
    control = SimControl(started.socket_path, TIMEOUT)
    running = Rig(started.service, started.node_port, started.connection_port, control)
    wait_until(lambda: len(running.get(f"{running.node}/receivers/")) == 2
               and len(running.get(f"{running.node}/senders/")) == 1,
               what="the rig's receivers and sender on the Node API")
    yield running
    control.close()
    started.close()


class Consistency:
    """What may legitimately differ between the model and the board: a group whose join was made to
    fail is missing until its leg joins again; a group whose leave was made to fail stays joined. A
    receiver that the board itself re-targeted, started or stopped ("drifted") has joined what the
    service last joined for it until it is activated again: its old groups may stay, its new ones
    may be missing."""

    def __init__(self, rig, streams):
        self.rig = rig
        self.streams = streams
        self.unjoined = {0: set(), 1: set()}
        self.leaked = {0: set(), 1: set()}
        # Per drifted receiver, the groups (port, group) it held when the board changed it.
        self.drifted = {}
        # Receivers whose group, port or source the board changed since their last activation: they
        # no longer receive from the sender an activation named.
        self.moved = set()
        self.files = {}
        self.last = None
        # A receiver the board changed, with the activation time its /active had then: not every
        # change shows in /active (one unicast destination for another), but each one the poll takes
        # in is published with a new activation time.
        self.published_since = None

    def groups_of(self, stream):
        """The (port, group) pairs the receiver listens to by /active; leg i listens on port i."""
        active = self.last["actives"][stream.name] if self.last else self.rig.single(stream.kind, stream.id, "active")
        if not active["master_enable"]:
            return set()
        return {(i, leg["multicast_ip"]) for i, leg in enumerate(active["transport_params"])
                if leg["multicast_ip"] and is_multicast(leg["multicast_ip"])}

    def drift(self, stream):
        """The board changes the receiver's group or running state on its own."""
        self.drifted[stream.name] = self.drifted.get(stream.name, set()) | self.groups_of(stream)

    def activated(self, stream):
        """An activation of the stream took effect: the service joined and left for it again."""
        self.drifted.pop(stream.name, None)
        self.moved.discard(stream.name)

    def check(self, injected, where, touched=()):
        """Asserts that everything agrees; only then takes in what it saw. `touched` names the streams
        a request of this step was about; any other keeps the connection it had, unless moved."""
        rig = self.rig
        actives = {s.name: rig.single(s.kind, s.id, "active") for s in self.streams}
        resources = {s.name: rig.get(f"{rig.node}/{s.kind}/{s.id}") for s in self.streams}
        files = {s.name: rig.single(s.kind, s.id, "transportfile") for s in self.streams if not s.receiver}
        hardware = {s.name: rig.control("get_stream", board=0, direction=s.direction, channel=s.channel,
                                        essence="video") for s in self.streams}
        joined = {port: set(rig.control("multicast_groups", board=0, interface=port)["groups"]) for port in (0, 1)}

        expected = {0: set(), 1: set()}
        may_miss = {0: set(), 1: set()}
        may_stay = {0: set(), 1: set()}
        for s in self.streams:
            active, hw, what = actives[s.name], hardware[s.name], f"{where}: {s.name}"
            properties = hw["properties"]
            enabled = active["master_enable"]
            assert hw["running"] == enabled, f"{what}: hardware running {hw['running']}, /active {active}"
            peer = "sender_id" if s.receiver else "receiver_id"
            subscription = resources[s.name]["subscription"]
            assert subscription == {"active": enabled, peer: active[peer] if enabled else None}, \
                f"{what}: subscription {subscription}, /active {active}"
            if s.receiver:
                connection = {"sender_id": active["sender_id"], "transport_file": active["transport_file"]}
                if s.name in self.moved:
                    assert connection == {"sender_id": None, "transport_file": {"data": None, "type": None}}, \
                        f"{what}: moved on the board, /active {active}"
                elif self.last and s.name not in touched:
                    last = self.last["actives"][s.name]
                    assert connection == {"sender_id": last["sender_id"], "transport_file": last["transport_file"]}, \
                        f"{what}: connection changed without a request, /active {active}, before {last}"
            legs = active["transport_params"]
            assert len(legs) == s.legs, f"{what}: /active legs {legs}"
            lines = None if s.receiver else files[s.name].splitlines()
            for i, leg in enumerate(legs):
                suffix = f"_LEG{i}"
                destination = properties["TLX_ST2110_DESTINATION_IP" + suffix]
                if s.receiver:
                    group = leg["multicast_ip"]
                    if group is None:
                        # No group: nothing, or an address the board receives unicast.
                        assert destination == 0 or not 224 <= destination >> 24 <= 239, \
                            f"{what}: leg {i} hardware destination {properties}, /active {leg}"
                    else:
                        assert destination == ipv4_value(group), \
                            f"{what}: leg {i} hardware destination {properties}, /active {leg}"
                        if enabled and is_multicast(group):
                            (may_miss if s.name in self.drifted else expected)[i].add(group)
                    source = properties["TLX_ST2110_SOURCE_IP" + suffix]
                    if leg["source_ip"] is None:
                        assert source in UNSET_SOURCE_VALUES, \
                            f"{what}: leg {i} hardware source {properties}, /active {leg}"
                    else:
                        assert source == ipv4_value(leg["source_ip"]), \
                            f"{what}: leg {i} hardware source {properties}, /active {leg}"
                else:
                    assert destination == ipv4_value(leg["destination_ip"]), \
                        f"{what}: leg {i} hardware destination {properties}, /active {leg}"
                    assert properties["TLX_ST2110_SOURCE_PORT" + suffix] == leg["source_port"], \
                        f"{what}: leg {i} hardware source port {properties}, /active {leg}"
                    # The transport file names what the board sends.
                    address = ".".join(str(destination >> shift & 0xFF) for shift in (24, 16, 8, 0))
                    port = properties["TLX_ST2110_DESTINATION_PORT" + suffix]
                    assert any(line.startswith(f"c=IN IP4 {address}") for line in lines) \
                        and any(line.startswith(f"m=video {port} ") for line in lines), \
                        f"{what}: transport file {files[s.name]!r}, hardware {properties}"
                assert properties["TLX_ST2110_DESTINATION_PORT" + suffix] == leg["destination_port"], \
                    f"{what}: leg {i} hardware port {properties}, /active {leg}"
            if s.receiver:
                filtering = any(leg["source_ip"] not in UNSET_SOURCES for leg in legs)
                assert properties["TLX_ST2110_RX_FILTER_MODE"] == (11 if filtering else 3), \
                    f"{what}: filter mode {properties['TLX_ST2110_RX_FILTER_MODE']}, /active {legs}"
            else:
                payload_type = properties["TLX_ST2110_PAYLOAD_TYPE_LEG0"]
                assert f"a=rtpmap:{payload_type} raw/90000" in lines, \
                    f"{what}: transport file {files[s.name]!r}, hardware {properties}"
                previous = self.files.get(s.name)
                if previous is not None and previous != files[s.name]:
                    assert session_version(files[s.name]) > session_version(previous), \
                        f"{what}: transport file changed from {previous!r} to {files[s.name]!r}"
        for held in self.drifted.values():
            for port, group in held:
                may_stay[port].add(group)

        function = injected["function"] if injected else None
        unjoined, leaked = {}, {}
        for port in (0, 1):
            groups = joined[port]
            missing, extra = expected[port] - groups, groups - expected[port] - may_miss[port]
            unjoined[port] = self.unjoined[port] | missing if function == "TLX_JoinMulticastGroup" else self.unjoined[port]
            # A leave made to fail may leave joined any group that no enabled leg listens to, also one
            # that a drifted receiver names: by /active it held or holds the group, but the service may
            # never have joined it for that receiver (the board started or re-targeted it).
            leaked[port] = self.leaked[port] | (groups - expected[port]) \
                if function == "TLX_LeaveMulticastGroup" else self.leaked[port]
            assert missing <= unjoined[port] and extra <= leaked[port] | may_stay[port], \
                f"{where}: port {port} joined {sorted(groups)}, the enabled legs use {sorted(expected[port])}"
            # A group left in vain stays joined until a leg joins it again.
            unjoined[port] = missing
            leaked[port] = (leaked[port] & groups) - expected[port]
        self.unjoined, self.leaked = unjoined, leaked
        self.files = files
        self.last = {"actives": actives}

    def changing(self, stream):
        """The board is about to change the receiver: settle() waits for the poll to publish it."""
        active = self.rig.single(stream.kind, stream.id, "active")
        self.published_since = (stream, active["activation"]["activation_time"])

    def settle(self, where):
        """Waits for the poll to publish a board-side change: checks until everything agrees."""
        failure = []
        changed, published_since = self.published_since or (None, None)
        self.published_since = None

        def agrees():
            try:
                if changed:
                    active = self.rig.single(changed.kind, changed.id, "active")
                    assert active["activation"]["activation_time"] != published_since, \
                        f"{where}: the board's change to {changed.name} is not published yet"
                self.check(None, where)
                return True
            except AssertionError as e:
                failure[:] = [e]
                return False

        try:
            wait_until(agrees, timeout=SETTLE, interval=0.05, what="the poll to publish the board's change")
        except BaseException:
            raise failure[0] if failure else AssertionError(where) from None


def board_change(rnd, rig, streams, consistency):
    """Changes one stream on the board itself, as the board's own controls would; gives what it did."""
    stream = rnd.choice(streams)
    target = {"board": 0, "direction": stream.direction, "channel": stream.channel, "essence": "video"}
    leg = rnd.randrange(stream.legs)
    suffix = f"_LEG{leg}"
    change = rnd.choice(["destination", "port", "running"] + (["source"] if stream.receiver else
                                                             ["source port", "payload type"]))
    if change == "running":
        op = "stop_stream" if rig.control("get_stream", **target)["running"] else "start_stream"
        if stream.receiver:
            consistency.drift(stream)
            consistency.changing(stream)
        rig.control(op, **target)
        return f"{stream.name}: {op}"
    if change == "destination":
        name, value = "TLX_ST2110_DESTINATION_IP" + suffix, rnd.choice(
            (LEG_GROUPS[leg] + ["239.90.0.1", "10.0.7.7"]) if stream.receiver else SENDER_DESTINATIONS)
        if stream.receiver:
            consistency.drift(stream)
        value = ipv4_value(value)
    elif change == "port":
        name, value = "TLX_ST2110_DESTINATION_PORT" + suffix, rnd.choice([5004, 5030, 6002])
    elif change == "source port":
        name, value = "TLX_ST2110_SOURCE_PORT" + suffix, rnd.choice([5004, 7002])
    elif change == "payload type":
        name, value = "TLX_ST2110_PAYLOAD_TYPE_LEG0", rnd.choice([96, 98, 112])
    else:
        name, value = "TLX_ST2110_SOURCE_IP" + suffix, rnd.choice([0, ipv4_value(f"192.168.{60 + leg}.7")])
    if stream.receiver and rig.control("get_stream", **target)["properties"][name] != value:
        consistency.moved.add(stream.name)
        consistency.changing(stream)
    rig.control("set_stream_property", **target, property=name, value=value)
    if change == "source":
        # The board filters by source while any leg names one.
        properties = rig.control("get_stream", **target)["properties"]
        sources = [properties[f"TLX_ST2110_SOURCE_IP_LEG{i}"] for i in range(stream.legs)]
        filtering = any(source not in UNSET_SOURCE_VALUES for source in sources)
        rig.control("set_stream_property", **target, property="TLX_ST2110_RX_FILTER_MODE",
                    value=11 if filtering else 3)
    return f"{stream.name}: {name} = {value}"


def receiver_legs(rnd, stream):
    legs = []
    for i in range(stream.legs):
        source = rnd.random()
        leg = {
            "multicast_ip": None if rnd.random() < 0.15 else rnd.choice(LEG_GROUPS[i]),
            "destination_port": rnd.choice([5004, 5006, 5010, "auto"]),
            "source_ip": None if source < 0.4 else "0.0.0.0" if source < 0.5 else f"192.168.{50 + i}.{rnd.randint(1, 9)}",
            "interface_ip": rnd.choice(["auto", PORT_ADDRESSES[i]]),
        }
        # A PATCH may leave members as they are staged.
        legs.append({k: v for k, v in leg.items() if k == "multicast_ip" or rnd.random() > 0.2})
    return legs


def sender_legs(rnd, stream):
    return [{
        "destination_ip": rnd.choice(SENDER_DESTINATIONS),
        "destination_port": rnd.choice([5004, 6000, "auto"]),
        "source_port": rnd.choice([5004, 7000, "auto"]),
    } for _ in range(stream.legs)]


def valid_patch(rnd, stream, streams, activate=True):
    body = {"transport_params": receiver_legs(rnd, stream) if stream.receiver else sender_legs(rnd, stream)}
    if rnd.random() < 0.9:
        body["master_enable"] = rnd.random() < 0.75
    peers = [s.id for s in streams if s.receiver != stream.receiver]
    if rnd.random() < 0.5:
        body["sender_id" if stream.receiver else "receiver_id"] = rnd.choice(peers + [None])
    if activate:
        body["activation"] = {"mode": "activate_immediate"}
    return body


def connect_patch(stream, consistency):
    """Connects the one-leg receiver to the sender with the sender's transport file, as a controller
    does; None while the sender sends to no group, which no receiver can take."""
    sender = next(s for s in consistency.streams if not s.receiver)
    if stream.legs != 1 or not is_multicast(consistency.last["actives"][sender.name]["transport_params"][0]
                                            ["destination_ip"]):
        return None
    return {"sender_id": sender.id, "master_enable": True, "activation": {"mode": "activate_immediate"},
            "transport_file": {"type": "application/sdp", "data": consistency.files[sender.name]}}


def invalid_patches(stream):
    """Crafted bodies the stream cannot take, with a text the refusal must hold (None: any 400)."""
    legs = stream.legs
    nul = "239.1.1.1\u0000"

    def leg0(**members):
        return [members] + [{} for _ in range(legs - 1)]

    if stream.receiver:
        ipv6_source = "IPv6 source_ip for receiver is not implemented yet"
        return [
            (leg0(source_ip="::1"), ipv6_source),
            (leg0(source_ip="ff0e::1"), ipv6_source),
            (leg0(source_ip="::ffff:239.1.1.1"), ipv6_source),
            (leg0(source_ip=nul), "Invalid IPv4 address"),
            (leg0(multicast_ip=nul), "Invalid IPv4 address"),
            (leg0(multicast_ip="192.168.1.1"), "Invalid multicast IP address"),
            (leg0(multicast_ip="ff3e::1"), "IPv6 addresses are not supported for multicast IP"),
            (leg0(rtp_enabled=False), None),
            (leg0(interface_ip=PORT_ADDRESSES[1]), None),
            (leg0(destination_port=70000), None),
            ([{} for _ in range(legs + 1)], None),
        ]
    return [
        (leg0(destination_ip=nul), "Invalid IPv4 address"),
        (leg0(destination_ip="ff3e::1"), "IPv6 addresses are not supported for destination IP"),
        (leg0(source_ip=PORT_ADDRESSES[1]), None),
        (leg0(rtp_enabled=False), None),
        (leg0(destination_ip="239.1.1.1.1"), None),
    ]


def test_connections_hold_under_random_patches_and_board_failures(rig):
    seed = int(os.environ.get("HALVISTRA_CONSISTENCY_SEED", random.SystemRandom().randrange(2 ** 32)))
    print(f"connection consistency seed {seed} (replay with HALVISTRA_CONSISTENCY_SEED={seed})")
    rnd = random.Random(seed)

    streams = [
        Stream("two-leg receiver", "receivers", rig.connection_id_by_group("receivers", RX_DUAL_GROUP), 2, "rx", 0),
        Stream("one-leg receiver", "receivers", rig.connection_id_by_group("receivers", RX_SINGLE_GROUP), 1, "rx", 1),
        Stream("sender", "senders", rig.connection_id_by_group("senders", TX_GROUP), 1, "tx", 0),
    ]
    consistency = Consistency(rig, streams)
    consistency.check(None, f"seed {seed}, before the first step")
    history = []
    counts = {"200": 0, "400": 0, "500": 0}

    for step in range(STEPS):
        kind = rnd.choices(["activate", "stage", "activate staged", "invalid", "concurrent", "board", "connect"],
                           weights=[5, 1, 1, 2, 2, 3, 1])[0]
        if kind == "board":
            where = f"seed {seed}, step {step} (board: {board_change(rnd, rig, streams, consistency)})"
            history.append(where)
            try:
                consistency.settle(where)
            except AssertionError as e:
                raise AssertionError(f"{e}\n--- recent steps\n" + "\n".join(history[-8:])) from None
            continue
        injected = None
        if rnd.random() < 0.4:
            injected = {"function": rnd.choice(FAILING_CALLS), "nth": rnd.randint(1, 4)}
        where = f"seed {seed}, step {step} ({kind}, failing {injected})"

        requests_made = []  # (stream, body, expected refusal or None for a valid request)
        if kind == "concurrent":
            for _ in range(rnd.randint(2, 4)):
                target = rnd.choice(streams)
                requests_made.append((target, valid_patch(rnd, target, streams), None))
        elif kind == "invalid":
            target = rnd.choice(streams)
            legs, text = rnd.choice(invalid_patches(target))
            body = {"transport_params": legs}
            if rnd.random() < 0.5:
                body["activation"] = {"mode": "activate_immediate"}
                body["master_enable"] = True
            requests_made.append((target, body, ("refused", text)))
        else:
            target = rnd.choice(streams)
            if kind == "connect":
                target = streams[1]
                body = connect_patch(target, consistency)
                if body is None:
                    continue
            elif kind == "activate staged":
                body = {"activation": {"mode": "activate_immediate"}}
            else:
                body = valid_patch(rnd, target, streams, activate=kind == "activate")
            requests_made.append((target, body, None))
        history.append(f"{where}: " + "; ".join(f"{s.name} {json.dumps(b)}" for s, b, _ in requests_made))

        staged_before = {s.name: rig.single(s.kind, s.id, "staged") for s, _, e in requests_made if e}
        if injected:
            rig.control("inject_failure", board=0, **injected)
        responses = [None] * len(requests_made)

        def send(index, stream, body):
            with requests.Session() as session:
                responses[index] = rig.patch(stream.kind, stream.id, body, session)

        if kind == "concurrent":
            threads = [threading.Thread(target=send, args=(i, s, b)) for i, (s, b, _) in enumerate(requests_made)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        else:
            for i, (s, b, _) in enumerate(requests_made):
                send(i, s, b)
        rig.control("clear_failures")

        context = "\n".join(history[-8:])
        for (stream, body, refusal), response in zip(requests_made, responses):
            assert response is not None, f"no answer\n{context}"
            status = response.status_code
            counts[str(status)] = counts.get(str(status), 0) + 1
            if refusal:
                assert status == 400, f"{stream.name}: {status} {response.text}\n{context}"
                if refusal[1]:
                    assert refusal[1] in response.json()["error"], f"{response.text}\n{context}"
                assert rig.single(stream.kind, stream.id, "staged") == staged_before[stream.name], \
                    f"{stream.name}\n{context}"
            elif status >= 500:
                assert injected and status == 500, f"{stream.name}: {status} {response.text}\n{context}"
            else:
                assert status in (200, 202), f"{stream.name}: {status} {response.text}\n{context}"
                if status == 200 and "activation" in body:
                    consistency.activated(stream)
        try:
            consistency.check(injected, where, touched={s.name for s, _, _ in requests_made})
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- recent steps\n{context}") from None

    print(f"answers: {counts}")
    assert counts["200"] > STEPS // 3, f"too few activations went through: {counts}"


def test_re_targets_and_a_disable_leave_no_group_joined(rig):
    receiver = Stream("two-leg receiver", "receivers", rig.connection_id_by_group("receivers", RX_DUAL_GROUP),
                      2, "rx", 0)

    def joined():
        return [rig.control("multicast_groups", board=0, interface=port)["groups"] for port in (0, 1)]

    for i in range(1, 61):
        response = rig.patch(receiver.kind, receiver.id, {
            "master_enable": True, "activation": {"mode": "activate_immediate"},
            "transport_params": [{"multicast_ip": f"239.70.0.{i}"}, {"multicast_ip": f"239.71.0.{i}"}]})
        assert response.status_code == 200, response.text
    assert joined() == [["239.70.0.60"], ["239.71.0.60"]]

    response = rig.patch(receiver.kind, receiver.id,
                         {"master_enable": False, "activation": {"mode": "activate_immediate"}})
    assert response.status_code == 200, response.text
    assert joined() == [[], []]
