"""What the network is told follows the board through failures that do not end.

- In-process mode: a board whose stream reads fail in every pass keeps its resources through a
  passing failure; once the failure has lasted (3 passes and 5 s) they leave the Node API and the
  Connection API, and they come back under the same ids when the reads succeed again. The board's
  "could not be read in full" warning is written when the failure starts and when it ends.
- On-board mode: a board's node that lost everything is given its node and resources again, and a
  receiver whose creation the node refused is made once the node accepts it.

The simulator lives inside the service process and is driven through its control socket.
"""

from conftest import ApiClient, InProcessService, wait_until
from test_board_truth import connect_by_sdp
from test_in_process import RIG  # one IP board: four receivers, two senders (the video one running)
from test_on_board import (  # noqa: F401  (start_on_board is a fixture)
    Rig,
    label_tail,
    on_board_config,
    start_on_board,
    wait_for_published_board,
    RESOURCE_LISTS,
)

SEED = "7e57a001-0000-4000-8000-00000000b1fe"
# Reading a failing board's streams for good takes 3 passes and 5 s; this is only how long the test
# is willing to wait for it.
DEADLINE = 60

NODE_LISTS = ("sources", "flows", "senders", "receivers")
STARTED = "could not be read in full, what it could not read stays published"
ENDED = "can be read in full again"


def published(api):
    """The ids of what the Node API lists, per list, and the Connection API's senders and receivers."""
    node = {name: sorted(r["id"] for r in api.get(f"{api.node}/{name}")) for name in NODE_LISTS}
    connection = {name: sorted(e.strip("/") for e in api.get(f"{api.connection}/single/{name}/"))
                  for name in ("senders", "receivers")}
    return node, connection


def agreed(api):
    """What the Node API lists, when the Connection API lists the same senders and receivers (else
    None: a pass may be publishing between the two reads)."""
    node, connection = published(api)
    return node if connection == {"senders": node["senders"], "receivers": node["receivers"]} else None


def wait_for(api, wanted, what):
    """Waits until both APIs agree and what they list passes `wanted`; gives it."""
    return wait_until(lambda: (lambda n: n if n is not None and wanted(n) else None)(agreed(api)),
                      timeout=DEADLINE, what=what)


def count(log, text):
    return sum(1 for line in log.splitlines() if text in line)


def test_stream_reads_that_fail_for_good_remove_the_streams_until_they_can_be_read(halvistra, service_dirs,
                                                                                   ports, control_socket):
    started = InProcessService(halvistra, service_dirs, ports, control_socket, RIG, SEED, "Lifecycle test node", "info")
    try:
        service = started.service
        api = ApiClient(started.node_port, started.connection_port, DEADLINE)
        rig = Rig(started.socket_path)
        # Every list is waited for: a pass publishes its resources one by one, so the senders can be
        # listed before a list read just earlier (the sources) holds what the pass added.
        before = wait_for(api, lambda n: [len(n[name]) for name in NODE_LISTS] == [2, 2, 2, 4], "the board's streams")
        devices = api.get(f"{api.node}/devices")

        # A failure that passes is no sign that the streams are gone: nothing leaves.
        rig.call("inject_failure", function="TLQ_IsHardwareStreamRunning", board=0, nth=1)
        service.wait_for_main_log(ENDED, timeout=DEADLINE)
        assert wait_for(api, lambda n: True, "the APIs to agree") == before
        assert count(service_dirs.read_main_log(), STARTED) == 1

        # The running state of every stream cannot be read from now on.
        rig.call("inject_failure", function="TLQ_IsHardwareStreamRunning", board=0, always=True)
        # Every list: a pass removes the senders and receivers before their flows and sources.
        wait_for(api, lambda n: all(n[name] == [] for name in NODE_LISTS), "the unreadable streams to be removed")
        # The device stays: the board still reports streams, it only cannot read them in full.
        assert api.get(f"{api.node}/devices") == devices
        log = service_dirs.read_main_log()
        assert count(log, "could not be read for") == 6, "each receiver and each sender"
        assert count(log, STARTED) == 2, "once for the passing failure, once for this one"
        assert count(log, ENDED) == 1

        # The board answers again: everything comes back under the ids it had.
        rig.call("clear_failures")
        wait_for(api, lambda n: n == before, "the streams to come back under their ids")
        # /active and the transport file of the running sender show what the board sends.
        sender_id = api.connection_id_by_group("senders", "239.10.128.1")
        active = api.single("senders", sender_id, "active")
        assert active["master_enable"] is True
        # A sender made again for a stream that runs is published active from its first state.
        assert api.get(f"{api.node}/senders/{sender_id}")["subscription"]["active"] is True
        assert rig.call("get_stream", board=0, direction="tx", channel=0, essence="video")["running"] is True
        assert "c=IN IP4 239.10.128.1/" in api.single("senders", sender_id, "transportfile")
        wait_until(lambda: count(service_dirs.read_main_log(), ENDED) == 2, timeout=DEADLINE,
                   what="the end of the failure to be written")
        assert count(service_dirs.read_main_log(), STARTED) == 2
    finally:
        started.close()


def test_a_receiver_whose_reads_failed_for_good_comes_back_connected_as_the_board_still_is(
        halvistra, service_dirs, ports, control_socket):
    """A receiver removed because its reads failed, made again for a board that still receives what
    its IS-05 connection set, is still connected to that sender."""
    started = InProcessService(halvistra, service_dirs, ports, control_socket, RIG, SEED, "Lifecycle test node", "info")
    try:
        api = ApiClient(started.node_port, started.connection_port, DEADLINE)
        rig = Rig(started.socket_path)
        before = wait_for(api, lambda n: [len(n[name]) for name in NODE_LISTS] == [2, 2, 2, 4], "the board's streams")
        receiver_id = api.connection_id_by_group("receivers", "239.10.1.1")
        sender_id = api.connection_id_by_group("senders", "239.10.128.1")
        sdp = connect_by_sdp(api, receiver_id, sender_id)

        rig.call("inject_failure", function="TLQ_IsHardwareStreamRunning", board=0, always=True)
        wait_for(api, lambda n: receiver_id not in n["receivers"], "the unreadable receiver to be removed")
        rig.call("clear_failures")
        wait_for(api, lambda n: n == before, "the streams to come back under their ids")

        # The receiver is listed before its pass has written its connection: waited for.
        active = wait_until(lambda: (lambda a: a if a["sender_id"] is not None else None)(
            api.single("receivers", receiver_id, "active")), timeout=DEADLINE,
            what="/active of the receiver made again to name a sender")
        assert active["sender_id"] == sender_id, active
        assert active["transport_file"] == {"data": sdp, "type": "application/sdp"}, active
        assert active["master_enable"] is True
        assert active["transport_params"][0]["multicast_ip"] == "239.10.128.1", active
        wait_until(lambda: api.get(f"{api.node}/receivers/{receiver_id}")["subscription"]
                   == {"active": True, "sender_id": sender_id},
                   timeout=DEADLINE, what="the IS-04 subscription to name the sender again")
        hardware = rig.call("get_stream", board=0, direction="rx", channel=1, essence="video")
        assert hardware["running"] is True
        assert "239.10.128.1" in rig.call("multicast_groups", board=0, interface=0)["groups"]
    finally:
        started.close()


REFUSED_RECEIVER = ("rx", 1, "video")


def test_board_node_that_lost_everything_and_refused_an_add_is_complete_again(start_on_board, service_dirs):
    service, rig = start_on_board(on_board_config())
    held = wait_for_published_board(rig)
    ids = {name: sorted(r["id"] for r in held[name]) for name in ("devices", *RESOURCE_LISTS)}
    receiver = next(r for r in held["receivers"] if label_tail(r) == "rx.1 / video receiver")

    # The node refuses to add video receivers; one is made anew and is refused.
    rig.call("refuse_nmos_command", board=0, command=22)
    rig.set_nmos_enabled(*REFUSED_RECEIVER, False)
    wait_until(lambda: all(r["id"] != receiver["id"] for r in rig.resources()["receivers"]),
               what="the receiver to leave the board's node")
    rig.set_nmos_enabled(*REFUSED_RECEIVER, True)
    service.wait_for_main_log(f"refused add_video_receiver of {receiver['id']} (status 33")

    # Then the node loses everything on its own; a change of a sender on the board finds it out.
    rig.call("empty_nmos_node", board=0)
    rig.call("set_stream_property", board=0, direction="tx", channel=0, essence="video",
             property="TLX_ST2110_DESTINATION_IP_LEG0", value="239.9.9.9")
    service.wait_for_main_log("[OnBoardModelInterface] Board Quorvane IPX-22 (index 0) lost its node: "
                              "update_sender_state was refused")
    assert rig.resources()["node"] is not None

    # Once the node takes video receivers again, it holds everything it held, under the same ids,
    # and the sender's newest state.
    rig.call("accept_nmos_command", board=0, command=22)
    again = wait_for_published_board(rig)
    assert {name: sorted(r["id"] for r in again[name]) for name in ("devices", *RESOURCE_LISTS)} == ids
    assert again["node"]["id"] == held["node"]["id"]
    sender = next(s for s in again["senders"] if label_tail(s) == "tx.0 / video sender")
    assert sender["state"]["legs"][0]["destination_ip"] == "239.9.9.9"
    service.wait_for_main_log(f"accepted add_video_receiver of {receiver['id']} now")
    log = service_dirs.read_main_log()
    assert count(log, "lost its node") == 1
    assert "Unknown resource_id in routing table" not in log
    assert service.running()
