"""A board call that hangs inside an activation, after every check: the node's reads, its heartbeats
and its answers to other requests go on while it hangs; the activation is answered when the call
returns, and the Connection API, the Node API and the board agree afterwards.

The hang comes from the simulator's hold rules; each request of the test has a deadline far above
what a free node needs, and far below the hang, so that only a node frozen by the hang fails it.
"""

import json
import signal
import threading

import pytest
import requests

from conftest import ApiClient, in_process_config, wait_until
from test_board_faults import ANSWER_DEADLINE, BUSY_TEXT, STOP_DEADLINE, rig_streams
from test_connection_consistency import RIG, SEED_TEXT, Consistency, Rig, SimControl
from test_registration import Registry

# How long the main test holds the board call: four heartbeat periods.
HANG_MS = 20000
# Between two GETs of the reader, each on a new connection.
READ_PERIOD = 0.25


@pytest.fixture
def start_rig(halvistra, service_dirs, ports, control_socket):
    """start_rig() -> (Rig, Registry): the service on the consistency test's rig, registered with a
    registry of the test's own, with its receivers and sender published."""
    started = []

    def start():
        registry = Registry()
        node_port, connection_port = ports(2)
        rig_path = service_dirs.root / "rig.json"
        rig_path.write_text(json.dumps(RIG))
        socket_path = control_socket()
        config = in_process_config(SEED_TEXT, node_port, connection_port, node_label="Hung activation node",
                                   polling_interval_ms=100, verbosity="debug", href_mode="addresses",
                                   registry_address="127.0.0.1", registration_port=registry.port)
        service = halvistra(config, env={"TESSALINE_SIM_RIG": str(rig_path), "TESSALINE_SIM_CONTROL": socket_path})
        service.wait_for_main_log("Service started")
        rig = Rig(service, node_port, connection_port, SimControl(socket_path))
        rig.node_port, rig.connection_port = node_port, connection_port
        started.append((rig, registry))
        wait_until(lambda: len(rig.get(f"{rig.node}/receivers/")) == 2 and len(rig.get(f"{rig.node}/senders/")) == 1,
                   what="the rig's receivers and sender on the Node API")
        rig.streams = rig_streams(rig)
        wait_until(lambda: heartbeats(registry) >= 1, what="the node registered and sending heartbeats")
        return rig, registry

    yield start
    for rig, registry in started:
        try:
            rig.control("release_held_calls")
        except (OSError, AssertionError):
            pass
        rig.control.close()
        registry.server.shutdown()


def heartbeats(registry):
    with registry.lock:
        return sum(1 for entry in registry.log if entry[0] == "HB")


def receiver_activation(stream, group):
    return {"master_enable": True, "activation": {"mode": "activate_immediate"},
            "transport_params": [{"multicast_ip": group, "destination_port": 5004}] + [{}] * (stream.legs - 1)}


class Request(threading.Thread):
    """One request on a thread of its own, with a deadline long enough for the hang; keeps the answer."""

    def __init__(self, method, url, body):
        super().__init__(daemon=True)
        self.method, self.url, self.body = method, url, body
        self.response = None
        self.error = None

    def run(self):
        try:
            self.response = requests.request(self.method, self.url, json=self.body, timeout=HANG_MS / 1000 + 60)
        except requests.RequestException as e:
            self.error = e

    def answer(self):
        self.join(timeout=HANG_MS / 1000 + 2 * 60)
        assert self.response is not None, f"{self.method} {self.url}: {self.error}"
        return self.response


class Reader(threading.Thread):
    """GET /self on a new connection every READ_PERIOD until stopped, each within ANSWER_DEADLINE;
    keeps the failures."""

    def __init__(self, rig):
        super().__init__(daemon=True)
        self.url = f"{rig.node}/self"
        self.stop = threading.Event()
        self.answered = 0
        self.failures = []

    def run(self):
        while not self.stop.is_set():
            try:
                response = requests.get(self.url, timeout=ANSWER_DEADLINE)
                if response.status_code != 200:
                    self.failures.append(f"GET {self.url}: {response.status_code}")
                self.answered += 1
            except requests.RequestException as e:
                self.failures.append(f"GET {self.url}: {e}")
            self.stop.wait(READ_PERIOD)


def hold(rig, function, duration_ms):
    rig.control("hold_call", function=function, board=0, duration_ms=duration_ms)


def held(rig):
    return rig.control("held_calls")["calls"]


def test_reads_and_heartbeats_go_on_while_an_activation_hangs_in_a_board_call(start_rig):
    rig, registry = start_rig()
    receiver = rig.streams[1]
    consistency = Consistency(rig, rig.streams)
    consistency.check(None, "before the hang")
    active_before = rig.single(receiver.kind, receiver.id, "active")

    hold(rig, "TLX_JoinMulticastGroup", HANG_MS)
    activation = Request("PATCH", f"{rig.connection}/single/{receiver.kind}/{receiver.id}/staged",
                         receiver_activation(receiver, "239.77.0.9"))
    activation.start()
    wait_until(lambda: held(rig), what="the activation held in its join")
    beats_at_start = heartbeats(registry)
    reader = Reader(rig)
    reader.start()
    try:
        # While it hangs: the receiver's /active is what it was, a PATCH of another stream is refused
        # as busy, and the APIs' other reads are answered, each well within the hang.
        prompt = ApiClient(rig.node_port, rig.connection_port, ANSWER_DEADLINE)
        assert prompt.single(receiver.kind, receiver.id, "active") == active_before
        sender = rig.streams[2]
        response = prompt.patch(sender.kind, sender.id, {"master_enable": False,
                                                         "activation": {"mode": "activate_immediate"}})
        assert response.status_code == 503, response.text
        assert response.json()["error"] == BUSY_TEXT
        assert prompt.get(f"{rig.node}/receivers/")
        assert prompt.get(f"{rig.connection}/single/receivers/")
        assert activation.is_alive(), "the activation was answered while its board call was held"
        response = activation.answer()
        beats_during = heartbeats(registry) - beats_at_start
    finally:
        reader.stop.set()
        reader.join(timeout=2 * ANSWER_DEADLINE)

    assert not reader.failures, reader.failures
    # A GET every READ_PERIOD over the hang; a node frozen by it answers none until the hang ends.
    assert reader.answered >= 10, reader.answered
    # Four heartbeats are due during the hang; a node frozen by it sends none.
    assert beats_during >= 2, beats_during
    assert registry.held, "the registry dropped the node"

    # Answered once the call returned, and everything agrees.
    assert response.status_code == 200, response.text
    assert rig.single(receiver.kind, receiver.id, "active")["transport_params"][0]["multicast_ip"] == "239.77.0.9"
    consistency.check(None, "after the hang", touched=(receiver.name,))
    rig.service.send_signal(signal.SIGTERM)
    assert rig.service.wait(timeout=STOP_DEADLINE) == 0, rig.service.describe()


def sender_activation(rig):
    sender = rig.streams[2]
    return ("PATCH", f"{rig.connection}/single/{sender.kind}/{sender.id}/staged",
            {"master_enable": True, "activation": {"mode": "activate_immediate"},
             "transport_params": [{"destination_ip": "239.78.0.1", "destination_port": 5006}]})


def bulk_activation(rig):
    receiver = rig.streams[1]
    return ("POST", f"{rig.connection}/bulk/receivers",
            [{"id": receiver.id, "params": receiver_activation(receiver, "239.78.0.2")}])


def target_disconnect(rig):
    receiver = rig.streams[1]
    return ("PUT", f"{rig.node}/receivers/{receiver.id}/target", {})


def transport_file_staging(rig):
    receiver = rig.streams[1]
    sdp = ("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 5004 RTP/AVP 96\r\n"
           "c=IN IP4 239.78.0.4/32\r\na=rtpmap:96 raw/90000\r\n"
           "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=50; depth=10; "
           "TCS=PQ; colorimetry=BT2100; PM=2110GPM; SSN=ST2110-20:2017\r\n")
    return ("PATCH", f"{rig.connection}/single/{receiver.kind}/{receiver.id}/staged",
            {"transport_file": {"type": "application/sdp", "data": sdp}})


# Each one hangs one step away from the main test's: the sender's transport file, an activation
# within a bulk request, the Node API's target, a receiver's transport file written to the board
# while it is staged (no activation).
ATTACKS = [
    pytest.param(transport_file_staging, "TLQ_SetStreamPropertyFromIndex", id="transport-file-staging"),
    pytest.param(sender_activation, "TLX_GetPTPConfiguration", id="transport-file-setter"),
    pytest.param(bulk_activation, "TLX_JoinMulticastGroup", id="bulk"),
    pytest.param(target_disconnect, "TLX_LeaveMulticastGroup", id="put-target"),
]


@pytest.mark.parametrize("request_of, function", ATTACKS)
def test_other_requests_that_hang_in_a_board_call_freeze_nothing_either(start_rig, request_of, function):
    rig, registry = start_rig()
    if function == "TLX_LeaveMulticastGroup":
        # Something to leave: the receiver joins a group first.
        receiver = rig.streams[1]
        response = rig.patch(receiver.kind, receiver.id, receiver_activation(receiver, "239.78.0.3"))
        assert response.status_code == 200, response.text
    consistency = Consistency(rig, rig.streams)
    consistency.check(None, "before the hang")
    hold(rig, function, 600000)
    hung = Request(*request_of(rig))
    hung.start()
    wait_until(lambda: held(rig), what=f"the request held in {function}")
    reader = Reader(rig)
    reader.start()
    try:
        wait_until(lambda: reader.answered >= 8, timeout=ANSWER_DEADLINE, what="GETs answered during the hang")
        for stream in rig.streams:
            assert rig.single(stream.kind, stream.id, "active")
        assert hung.is_alive(), "the request was answered while its board call was held"
    finally:
        reader.stop.set()
        reader.join(timeout=2 * ANSWER_DEADLINE)
        rig.control("release_held_calls")
    assert not reader.failures, reader.failures
    response = hung.answer()
    assert response.status_code in (200, 202), response.text
    if response.request.method == "POST":
        assert [entry["code"] for entry in response.json()] == [200], response.text
    consistency.check(None, "after the hang", touched=tuple(s.name for s in rig.streams))
    rig.service.send_signal(signal.SIGTERM)
    assert rig.service.wait(timeout=STOP_DEADLINE) == 0, rig.service.describe()


def test_a_stop_during_a_hung_activation_ends_the_service_within_its_bound(start_rig):
    rig, registry = start_rig()
    receiver = rig.streams[0]
    hold(rig, "TLX_JoinMulticastGroup", 600000)
    hung = Request("PATCH", f"{rig.connection}/single/{receiver.kind}/{receiver.id}/staged",
                   receiver_activation(receiver, "239.79.0.1"))
    hung.start()
    wait_until(lambda: held(rig), what="the activation held in its join")
    rig.service.send_signal(signal.SIGTERM)
    code = rig.service.wait(timeout=STOP_DEADLINE)
    log = rig.service.dirs.read_main_log()
    assert code == 1, rig.service.describe()
    assert "Service stop did not finish within 10000 ms" in log, log[-4000:]


def test_a_scheduled_activation_that_hangs_freezes_nothing(start_rig):
    rig, registry = start_rig()
    receiver = rig.streams[0]
    consistency = Consistency(rig, rig.streams)
    consistency.check(None, "before the hang")
    hold(rig, "TLX_JoinMulticastGroup", 600000)
    body = receiver_activation(receiver, "239.79.0.2")
    body["activation"] = {"mode": "activate_scheduled_relative", "requested_time": "0:200000000"}
    response = rig.patch(receiver.kind, receiver.id, body)
    assert response.status_code == 202, response.text
    wait_until(lambda: held(rig), what="the scheduled activation held in its join")
    reader = Reader(rig)
    reader.start()
    try:
        wait_until(lambda: reader.answered >= 8, timeout=ANSWER_DEADLINE, what="GETs answered during the hang")
        # A PATCH of the resource being activated is refused within its bound, and changes nothing.
        prompt = ApiClient(rig.node_port, rig.connection_port, ANSWER_DEADLINE)
        staged = prompt.single(receiver.kind, receiver.id, "staged")
        response = prompt.patch(receiver.kind, receiver.id, {"master_enable": False})
        assert response.status_code == 503, response.text
        assert prompt.single(receiver.kind, receiver.id, "staged") == staged
    finally:
        reader.stop.set()
        reader.join(timeout=2 * ANSWER_DEADLINE)
        rig.control("release_held_calls")
    assert not reader.failures, reader.failures
    wait_until(lambda: rig.single(receiver.kind, receiver.id, "active")["transport_params"][0]["multicast_ip"]
               == "239.79.0.2", what="the scheduled activation carried out once the call returned")
    consistency.check(None, "after the hang", touched=(receiver.name,))
    rig.service.send_signal(signal.SIGTERM)
    assert rig.service.wait(timeout=STOP_DEADLINE) == 0, rig.service.describe()
