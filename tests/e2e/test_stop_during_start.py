"""A stop asked for while the service starts is kept: the service never serves, and the stop is
bounded like a stop of the running service, even when a start-up board call does not return."""

import json
import os
import signal
import socket
import threading

import pytest

from conftest import SimControl, in_process_config, wait_until

SEED = "7e57a001-0000-4000-8000-00000000570b"


class PortWatch:
    """Tries the node's ports until stopped and remembers any that answered."""

    def __init__(self, ports):
        self.ports = ports
        self.answered = set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            for port in self.ports:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                        self.answered.add(port)
                except OSError:
                    pass
            self.done.wait(0.05)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.answered


@pytest.fixture
def held_start(halvistra, ports, control_socket):
    """The service started with its first open of board 0 held (as a driver that hangs would),
    SIGTERM sent once the call is held: (service, control socket, port watch)."""
    node_port, connection_port = ports(2)
    socket_path = control_socket()
    hold = {"function": "TLX_OpenBoardHandle", "board": 0, "duration_ms": 600000}
    service = halvistra(in_process_config(SEED, node_port, connection_port),
                        env={"TESSALINE_SIM_CONTROL": socket_path, "TESSALINE_SIM_HOLD": json.dumps(hold)})
    watch = PortWatch([node_port, connection_port])
    wait_until(lambda: os.path.exists(socket_path) or not service.running(), what="the simulator's control socket")
    control = SimControl(socket_path)
    wait_until(lambda: any(call["function"] == "TLX_OpenBoardHandle" for call in control("held_calls")["calls"]),
               what="the held start-up call")
    service.send_signal(signal.SIGTERM)
    yield service, control, watch
    watch.stop()
    control.close()


def test_a_stop_during_a_start_up_call_that_hangs_ends_the_process_naming_the_call(held_start, service_dirs):
    service, _, watch = held_start
    # The stop gives up after 10 s; the call would hold the start for ten minutes.
    assert service.wait(timeout=60) == 1, service.describe()
    assert not watch.stop(), "the node served after the stop"
    log = service_dirs.read_main_log()
    assert ("[halvistra] [error] Service stop did not finish within 10000 ms; exiting without waiting for "
            "what still runs") in log, service.describe()
    assert ("[halvistra] [error] Board 0 has not returned from the board call open_board; not waiting "
            "for it") in log, service.describe()
    assert "Service started" not in log


def test_a_stop_during_a_start_up_call_that_returns_ends_the_service_before_it_starts(held_start, service_dirs):
    service, control, watch = held_start
    # The call returns well within the bound, once the stop has been taken.
    service.wait_for_main_log("Stop requested during start-up; stopping once the start-up steps return")
    control("release_held_calls")
    assert service.wait(timeout=60) == 0, service.describe()
    assert not watch.stop(), "the node served after the stop"
    log = service_dirs.read_main_log()
    assert "[info] Stop requested during start-up; the service is not started" in log, service.describe()
    assert "[info] Service stopped gracefully" in log
    assert "Service started" not in log
    assert "did not finish" not in log
