"""A board that misbehaves under the service: an unlock it refuses, a call that does not return.

Each test drives the in-process node on a simulated board and looks where a controller looks: the
Connection API's /active, the Node API's subscription and the board itself (over the simulator's
control socket) must agree after every step, and every request must be answered (within a generous deadline).
"""

import json
import signal
import threading

import pytest
import requests

from conftest import in_process_config, ipv4_value, wait_until
from test_connection_consistency import (RIG, RX_DUAL_GROUP, RX_SINGLE_GROUP, SEED_TEXT, TX_GROUP, Consistency,
                                         Rig, SimControl, Stream)

# Generous deadlines: the executable is built with sanitizers and the machine is shared. The node's
# own bounds are 2 s for a request that finds the board busy and 10 s for a stop.
ANSWER_DEADLINE = 10
STOP_DEADLINE = 40
BUSY_TEXT = "the board is busy; try again later"
# The transport file of a video receiver, with colour values the board takes: staging it writes
# them to the board.
TRANSPORT_FILE = ("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 5004 RTP/AVP 96\r\n"
                  "c=IN IP4 239.88.0.1/32\r\na=rtpmap:96 raw/90000\r\n"
                  "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=50; depth=10; "
                  "TCS=PQ; colorimetry=BT2100; PM=2110GPM; SSN=ST2110-20:2017\r\n")


@pytest.fixture
def start_rig(halvistra, service_dirs, ports, control_socket):
    """start_rig(polling_interval_ms) -> Rig: the service on the consistency test's rig, its APIs
    and the simulator's control socket, with its receivers and sender published."""
    started = []

    def start(polling_interval_ms):
        node_port, connection_port = ports(2)
        rig_path = service_dirs.root / "rig.json"
        rig_path.write_text(json.dumps(RIG))
        socket_path = control_socket()
        config = in_process_config(SEED_TEXT, node_port, connection_port, node_label="Board faults node",
                                   polling_interval_ms=polling_interval_ms, verbosity="debug",
                                   href_mode="addresses")
        service = halvistra(config, env={"TESSALINE_SIM_RIG": str(rig_path), "TESSALINE_SIM_CONTROL": socket_path})
        service.wait_for_main_log("Service started")
        control = SimControl(socket_path)
        rig = Rig(service, node_port, connection_port, control)
        started.append(rig)
        wait_until(lambda: len(rig.get(f"{rig.node}/receivers/")) == 2 and len(rig.get(f"{rig.node}/senders/")) == 1,
                   what="the rig's receivers and sender on the Node API")
        rig.streams = rig_streams(rig)
        return rig

    yield start
    for rig in started:
        try:
            rig.control("release_held_calls")
        except (OSError, AssertionError):
            pass
        rig.control.close()


def rig_streams(rig):
    """The rig's two receivers and its sender, as published."""
    return [
        Stream("two-leg receiver", "receivers", rig.connection_id_by_group("receivers", RX_DUAL_GROUP), 2, "rx", 0),
        Stream("one-leg receiver", "receivers", rig.connection_id_by_group("receivers", RX_SINGLE_GROUP), 1, "rx", 1),
        Stream("sender", "senders", rig.connection_id_by_group("senders", TX_GROUP), 1, "tx", 0),
    ]


def activate_receiver(rig, stream, group):
    body = {"master_enable": True, "activation": {"mode": "activate_immediate"},
            "transport_params": [{"multicast_ip": group, "destination_port": 5004}]
            + [{} for _ in range(stream.legs - 1)]}
    return rig.patch(stream.kind, stream.id, body)


def check_the_node_works(rig, where):
    """A PATCH of every stream and the GETs of both APIs are answered, and everything agrees."""
    consistency = Consistency(rig, rig.streams)
    consistency.check(None, f"{where}, before")
    receiver = rig.streams[1]
    response = activate_receiver(rig, receiver, "239.77.0.1")
    assert response.status_code == 200, f"{where}: {response.status_code} {response.text}"
    sender = rig.streams[2]
    response = rig.patch(sender.kind, sender.id, {"master_enable": False, "activation": {"mode": "activate_immediate"}})
    assert response.status_code == 200, f"{where}: {response.status_code} {response.text}"
    assert rig.get(f"{rig.node}/self")["id"]
    consistency.check(None, f"{where}, after")
    assert rig.single(receiver.kind, receiver.id, "active")["transport_params"][0]["multicast_ip"] == "239.77.0.1"


def unlock_statuses(rig):
    return [call["status"] for call in rig.control("call_log", function="TLQ_UnlockBoard", board=0)["calls"]]


def unlock_failures(rig):
    return [status for status in unlock_statuses(rig) if status != 0]


def unlocks_after_the_last_failure(rig):
    statuses = unlock_statuses(rig)
    failed = [index for index, status in enumerate(statuses) if status != 0]
    return len(statuses) - 1 - failed[-1] if failed else 0


@pytest.mark.parametrize("refusals", [1, 4])
def test_an_unlock_the_board_refuses_during_an_activation(start_rig, refusals):
    # No poll pass runs between the first one and the stop: every unlock here is an activation's.
    rig = start_rig(3600 * 1000)
    rig.control("record_calls")
    receiver = rig.streams[0]
    # One rule: the activation's next unlocks in a row.
    rig.control("inject_failure", function="TLQ_UnlockBoard", board=0, count=refusals)

    response = activate_receiver(rig, receiver, "239.66.0.1")

    # The board did it all: the activation is done, whatever the unlock said.
    assert response.status_code == 200, response.text
    assert len(unlock_failures(rig)) == refusals
    assert not rig.control("board_status", board=0)["locked"]
    active = rig.single(receiver.kind, receiver.id, "active")
    assert active["master_enable"] and active["transport_params"][0]["multicast_ip"] == "239.66.0.1"
    log = rig.service.dirs.read_main_log()
    assert ("receiver activation carried out, but the board lock could not be released" in log) == (refusals == 4)
    check_the_node_works(rig, f"after {refusals} refused unlocks in an activation")


@pytest.mark.parametrize("refusals", [1, 4])
def test_an_unlock_the_board_refuses_during_a_poll_pass(start_rig, refusals):
    rig = start_rig(100)
    rig.control("record_calls")
    # One rule: the next unlocks in a row, all in one call of the service (rules given one by one
    # could fall on the unlocks of two poll passes).
    rig.control("inject_failure", function="TLQ_UnlockBoard", board=0, count=refusals)
    wait_until(lambda: len(unlock_failures(rig)) == refusals, what="a poll pass whose unlock the board refused")
    # The simulator records the refusal before the service logs it. Two good unlocks after the last
    # refusal mean a later pass has finished, so the pass that saw the refusals has written its log.
    wait_until(lambda: unlocks_after_the_last_failure(rig) >= 2, what="a poll pass after the refused unlocks")

    assert len(unlock_failures(rig)) == refusals
    assert ("Failed polling tessaline Failed to unlock board" in rig.service.dirs.read_main_log()) == (refusals == 4)
    check_the_node_works(rig, f"after {refusals} refused unlocks in a poll pass")
    assert "lock already held by the caller" not in rig.service.dirs.read_main_log()


class Watcher(threading.Thread):
    """GETs one after another (by default on both APIs), each with a deadline, until stopped; keeps
    the failures."""

    def __init__(self, rig, urls=None):
        super().__init__(daemon=True)
        self.rig = rig
        self.urls = urls or [f"{rig.node}/self", f"{rig.node}/receivers/",
                             f"{rig.connection}/single/receivers/{rig.streams[0].id}/active"]
        self.stop = threading.Event()
        self.answered = 0
        self.failures = []

    def run(self):
        with requests.Session() as session:
            while not self.stop.is_set():
                for url in self.urls:
                    try:
                        response = session.get(url, timeout=ANSWER_DEADLINE)
                        if response.status_code != 200:
                            self.failures.append(f"GET {url}: {response.status_code}")
                        self.answered += 1
                    except requests.RequestException as e:
                        self.failures.append(f"GET {url}: {e}")


def test_a_board_call_that_does_not_return(start_rig):
    rig = start_rig(100)
    receiver = rig.streams[0]
    def board():
        return [rig.control("get_stream", board=0, direction=s.direction, channel=s.channel, essence="video")
                for s in rig.streams]

    board_before = board()
    actives_before = {s.name: rig.single(s.kind, s.id, "active") for s in rig.streams}
    staged_before = {s.name: rig.single(s.kind, s.id, "staged") for s in rig.streams}

    hold_a_poll_pass(rig)
    watcher = Watcher(rig)
    watcher.start()
    try:
        wait_until(lambda: watcher.answered >= 3, timeout=ANSWER_DEADLINE, what="GETs answered")
        # Refused within its bound, nothing changed: a plain PATCH, and one whose transport file
        # would be written to the board first.
        for target, body in ((receiver, {"master_enable": True, "activation": {"mode": "activate_immediate"},
                                         "transport_params": [{"multicast_ip": "239.88.0.1"}, {}]}),
                             (rig.streams[1], {"transport_file": {"type": "application/sdp", "data": TRANSPORT_FILE},
                                               "activation": {"mode": "activate_immediate"}})):
            response = rig.patch(target.kind, target.id, body)
            assert response.status_code == 503, response.text
            assert response.json()["error"] == BUSY_TEXT
            assert rig.single(target.kind, target.id, "active") == actives_before[target.name]
            assert rig.single(target.kind, target.id, "staged") == staged_before[target.name]
        wait_until(lambda: watcher.answered >= 9, timeout=ANSWER_DEADLINE, what="GETs answered after the PATCHes")
        assert board() == board_before
    finally:
        watcher.stop.set()
        watcher.join(timeout=2 * ANSWER_DEADLINE)
    assert not watcher.failures, watcher.failures

    rig.service.send_signal(signal.SIGTERM)
    code = rig.service.wait(timeout=STOP_DEADLINE)
    log = rig.service.dirs.read_main_log()
    assert code == 1, rig.service.describe()
    assert "Service stop did not finish within 10000 ms" in log, log[-4000:]
    assert "Board 0 has not returned from the board call get_stream_property_from_index" in log, log[-4000:]


def test_a_lock_a_poll_pass_could_not_give_back_is_given_back_later(start_rig):
    rig = start_rig(100)
    rig.control("record_calls")
    receiver = rig.streams[1]
    # Every unlock refused: the pass's four tries and its guard's four, and those of the passes
    # after it, until the board takes unlocks again.
    rig.control("inject_failure", function="TLQ_UnlockBoard", board=0, always=True)
    wait_until(lambda: len(unlock_failures(rig)) >= 8, what="a poll pass whose eight unlocks the board refused")

    # The activation does not wait for a lock only the poller's thread can give back.
    response = activate_receiver(rig, receiver, "239.55.0.1")
    assert response.status_code in (200, 503), response.text
    if response.status_code == 503:
        assert response.json()["error"] == BUSY_TEXT
    assert rig.get(f"{rig.node}/self")["id"]

    rig.control("clear_failures")
    # The service gives the lock back once the board lets it go; then activations go through.
    wait_until(lambda: activate_receiver(rig, receiver, "239.55.0.1").status_code == 200,
               what="an activation once the board takes unlocks again")
    assert rig.single(receiver.kind, receiver.id, "active")["transport_params"][0]["multicast_ip"] == "239.55.0.1"
    check_the_node_works(rig, "after a poll pass's lock was given back")

    rig.service.send_signal(signal.SIGTERM)
    assert rig.service.wait(timeout=STOP_DEADLINE) == 0, rig.service.describe()
    assert "Service stop did not finish" not in rig.service.dirs.read_main_log()


KEPT_POLL_MS = 3000
GIVEN_BACK_DEADLINE = 10


def stage_transport_file(rig, stream):
    return rig.patch(stream.kind, stream.id, {"transport_file": {"type": "application/sdp", "data": TRANSPORT_FILE}})


# Which request's thread the refused unlocks fall on: what it sends, the line that says the board
# refused its unlock, and a request on another thread of the service that finds the board busy.
KEEPERS = {
    "transport-file PATCH": (stage_transport_file,
                             "Failed to parse receiver transport file: Failed to unlock board",
                             lambda rig, stream: activate_receiver(rig, stream, "239.57.0.9")),
    "activation": (lambda rig, stream: activate_receiver(rig, stream, "239.57.0.1"),
                   "receiver activation carried out, but the board lock could not be released",
                   stage_transport_file),
}


@pytest.mark.parametrize("keeper", list(KEEPERS))
def test_a_lock_a_request_could_not_give_back_is_given_back_though_its_thread_never_returns(start_rig, keeper):
    send, refused_line, other_request = KEEPERS[keeper]
    rig = start_rig(KEPT_POLL_MS)
    rig.control("record_calls")
    consistency = Consistency(rig, rig.streams)
    consistency.check(None, "before")
    kept_on, moved = rig.streams[1], rig.streams[0]

    # Just after a poll pass has given the board back, so that the refusals fall on the request's
    # thread: the next pass is a whole interval away.
    unlocks = len(unlock_statuses(rig))
    wait_until(lambda: len(unlock_statuses(rig)) > unlocks, what="a poll pass")
    rig.control("inject_failure", function="TLQ_UnlockBoard", board=0, always=True)
    response = send(rig, kept_on)
    assert response.status_code == 200, response.text
    assert refused_line in rig.service.dirs.read_main_log()
    assert rig.control("board_status", board=0)["locked"]

    # While the board refuses, a request for it on another thread is answered busy at once.
    response = other_request(rig, kept_on)
    assert response.status_code == 503, response.text
    assert response.json()["error"] == BUSY_TEXT

    # The board re-targets a receiver on its own and takes unlocks again. Nothing touches the board
    # from here on: the service gives the lock back by itself and the poll publishes the change.
    group = "239.90.0.1"
    consistency.drift(moved)
    consistency.moved.add(moved.name)
    consistency.changing(moved)
    published_since = rig.single(moved.kind, moved.id, "active")["activation"]["activation_time"]
    rig.control("set_stream_property", board=0, direction=moved.direction, channel=moved.channel, essence="video",
                property="TLX_ST2110_DESTINATION_IP_LEG0", value=ipv4_value(group))
    rig.control("clear_failures")

    def published():
        active = rig.single(moved.kind, moved.id, "active")
        return active["activation"]["activation_time"] != published_since and \
            active["transport_params"][0]["multicast_ip"] == group

    wait_until(published, timeout=GIVEN_BACK_DEADLINE, what="the board's change published once the board lets go")
    assert not rig.control("board_status", board=0)["locked"]
    consistency.published_since = None
    consistency.check(None, "once the lock was given back", touched=(kept_on.name, moved.name))

    # Activations of the board go through again, and everything agrees.
    response = activate_receiver(rig, moved, "239.57.0.2")
    assert response.status_code == 200, response.text
    consistency.activated(moved)
    consistency.check(None, "after an activation", touched=(moved.name,))
    log = rig.service.dirs.read_main_log()
    assert log.count("Board 0 has kept its lock") == 1, log[-4000:]
    assert log.count("Board 0 has given its lock back") == 1, log[-4000:]

    rig.service.send_signal(signal.SIGTERM)
    assert rig.service.wait(timeout=STOP_DEADLINE) == 0, rig.service.describe()


def test_a_stop_while_the_board_still_keeps_its_lock_ends_at_once(start_rig):
    # No poll pass runs between the first one and the stop: the only unlock refused is the activation's.
    rig = start_rig(3600 * 1000)
    rig.control("inject_failure", function="TLQ_UnlockBoard", board=0, always=True)
    response = activate_receiver(rig, rig.streams[0], "239.58.0.1")
    assert response.status_code == 200, response.text
    assert rig.control("board_status", board=0)["locked"]

    # The service's own tries at the lock do not hold up the stop; the board is closed as it is.
    rig.service.send_signal(signal.SIGTERM)
    assert rig.service.wait(timeout=STOP_DEADLINE) == 0, rig.service.describe()
    log = rig.service.dirs.read_main_log()
    assert "Service stop did not finish" not in log, log[-4000:]
    assert "Service stopped gracefully" in log, log[-4000:]


def hold_a_poll_pass(rig):
    """The next poll pass hangs in a stream property read, with the board table held."""
    rig.control("hold_call", function="TLQ_GetStreamPropertyFromIndex", board=0, duration_ms=600000)
    wait_until(lambda: rig.control("held_calls")["calls"], what="a poll pass held in a board call")


@pytest.mark.parametrize("count", [8, 24])
def test_patches_for_a_busy_board_are_refused_and_the_reads_go_on_whatever_their_number(start_rig, count):
    rig = start_rig(100)
    actives_before = {s.name: rig.single(s.kind, s.id, "active") for s in rig.streams}
    hold_a_poll_pass(rig)
    gets = Watcher(rig, [f"{rig.node}/self"])
    gets.start()
    answers = [None] * count
    go = threading.Barrier(count)

    def send(i):
        stream = rig.streams[i % len(rig.streams)]
        body = ({"master_enable": False, "activation": {"mode": "activate_immediate"}} if not stream.receiver
                else {"master_enable": True, "activation": {"mode": "activate_immediate"},
                      "transport_params": [{"multicast_ip": f"239.44.0.{i + 1}"}] + [{}] * (stream.legs - 1)})
        with requests.Session() as session:
            go.wait()
            try:
                response = rig.patch(stream.kind, stream.id, body, http=session)
                answers[i] = (response.status_code, response.json().get("error"))
            except requests.RequestException as e:
                answers[i] = (None, str(e))

    senders = [threading.Thread(target=send, args=(i,)) for i in range(count)]
    try:
        wait_until(lambda: gets.answered >= 3, timeout=ANSWER_DEADLINE, what="GETs answered")
        for thread in senders:
            thread.start()
        for thread in senders:
            thread.join(timeout=4 * ANSWER_DEADLINE)
        answered = gets.answered
        wait_until(lambda: gets.answered >= answered + 3, timeout=ANSWER_DEADLINE, what="GETs after the PATCHes")
    finally:
        gets.stop.set()
        gets.join(timeout=2 * ANSWER_DEADLINE)

    # Every PATCH refused as busy while the board stays held, and every GET meanwhile answered. How
    # soon, against the board wait and a free board, is measured by bench_activation.
    assert all(answer is not None for answer in answers), answers
    assert all(status == 503 and error == BUSY_TEXT for status, error in answers), answers
    assert not gets.failures, gets.failures
    assert {s.name: rig.single(s.kind, s.id, "active") for s in rig.streams} == actives_before


def test_a_bulk_request_for_a_busy_board_is_refused_entry_by_entry(start_rig):
    rig = start_rig(100)
    hold_a_poll_pass(rig)
    receivers = rig.streams[:2]
    body = [{"id": receivers[i % 2].id,
             "params": {"master_enable": True, "activation": {"mode": "activate_immediate"},
                        "transport_params": [{"multicast_ip": f"239.43.0.{i + 1}"}] + [{}] * (receivers[i % 2].legs - 1)}}
            for i in range(30)]
    response = rig.http.post(f"{rig.connection}/bulk/receivers", json=body, timeout=4 * ANSWER_DEADLINE)
    assert response.status_code == 200, response.text
    results = response.json()
    assert [r["id"] for r in results] == [item["id"] for item in body]
    assert all(r["code"] == 503 and r["error"] == BUSY_TEXT for r in results), results
