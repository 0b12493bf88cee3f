"""What clients and peers send cannot flood or forge the main log: failed requests are written a few
times and then counted, every text from outside is escaped and cut to a bounded length, and a
registry's answer cannot start a line of its own."""

import http.client
import json
import re
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import requests

from conftest import InProcessService, SimControl, in_process_config, wait_until
from test_in_process import RIG, SEED

TIMEOUT = 30
# A line of the main log starts with its time, the logger's name and the level.
LINE_START = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[[^\]]+\] \[[a-z]+\] ")
WARNING_OR_ERROR = re.compile(r"^\[[^\]]+\] \[[^\]]+\] \[(warning|error|critical)\] ")


def receivers(connection_port):
    url = f"http://127.0.0.1:{connection_port}/x-nmos/connection/v1.1/single/receivers/"
    answer = requests.get(url, timeout=TIMEOUT)
    assert answer.status_code == 200, answer.text
    return [entry.strip("/") for entry in answer.json()]


def lines_of(path, start):
    with open(path, "rb") as f:
        f.seek(start)
        return f.read().decode("utf-8", errors="replace").splitlines()


def test_bad_and_huge_transport_files_leave_the_log_small(halvistra, service_dirs, ports, control_socket):
    """50 PATCHes whose transport file type is 900 kB, then 2,000 with transport files the node cannot
    use (a type it does not take, an SDP it cannot read): at the default verbosity the log grows by
    less than 1 MB, and the warnings they cause are a few, not one per request."""
    node = InProcessService(halvistra, service_dirs, ports, control_socket, RIG, SEED, "log bounds", verbosity=None)
    try:
        # "Service started" comes before the first pass has published the board's four receivers.
        ids = wait_until(lambda: (lambda found: found if len(found) == 4 else None)(receivers(node.connection_port)),
                         timeout=TIMEOUT, what="the board's receivers")
        log_path = service_dirs.main_log()
        before = log_path.stat().st_size
        bad_files = [{"type": "text/plain", "data": "v=0"},
                     {"type": "application/sdp", "data": "not an SDP\r\n\x1b[2K"}]

        def flood(worker, count, transport_file):
            with requests.Session() as session:
                for n in range(count):
                    receiver = ids[(worker + n) % len(ids)]
                    answer = session.patch(
                        f"http://127.0.0.1:{node.connection_port}/x-nmos/connection/v1.1/single/receivers/"
                        f"{receiver}/staged",
                        data=json.dumps({"transport_file": transport_file(n)}),
                        headers={"Content-Type": "application/json"}, timeout=TIMEOUT)
                    assert answer.status_code == 400, answer.text[:300]

        # The huge ones first: the first few of a kind are written, and they must be written short.
        huge_type = "application/" + "x" * 900_000
        with ThreadPoolExecutor(2) as pool:
            runs = [pool.submit(flood, worker, 25, lambda n: {"type": huge_type, "data": "v=0"})
                    for worker in range(2)]
            for run in runs:
                run.result()
        with ThreadPoolExecutor(4) as pool:
            runs = [pool.submit(flood, worker, 500, lambda n: bad_files[n % 2]) for worker in range(4)]
            for run in runs:
                run.result()
        # The node still answers, and what it logged of the huge type is its start and its size.
        assert len(receivers(node.connection_port)) == len(ids)
        lines = lines_of(log_path, before)
        grown = log_path.stat().st_size - before
    finally:
        node.close()

    assert grown < 1_000_000, f"the log grew by {grown} bytes"
    warnings = [line for line in lines if WARNING_OR_ERROR.match(line)]
    assert 0 < len(warnings) < 500, f"{len(warnings)} warnings and errors for 2,050 failed requests"
    assert any(re.search(r"Unsupported transport file type: application/x+\.\.\. \(9000\d\d bytes\)$", line)
               for line in warnings), warnings[:20]
    assert max(len(line) for line in lines) < 2_000


class ForgingRegistry:
    """A registry that refuses every request with an answer written to forge log lines: terminal
    escapes, C1 controls (as UTF-8 and as a lone byte in the reason phrase), line ends and whole
    fake log lines in its NMOS error and debug texts."""

    FORGED = "[2026-01-01 00:00:00.000] [halvistra] [error] forged by the registry"

    def __init__(self):
        self.requests = 0
        self.lock = threading.Lock()
        registry = self
        forged = self.FORGED

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def refuse(self):
                length = int(self.headers.get("Content-Length", 0))
                self.rfile.read(length)
                with registry.lock:
                    registry.requests += 1
                body = json.dumps({
                    "code": 400,
                    "error": f"bad\x1b[2K\r\n{forged}\n\u009b31m{forged}\u0085",
                    "debug": f"\r\n{forged}\x1b]0;title\x07" + "d" * 5000,
                }).encode()
                # The reason phrase goes out as Latin-1: \x9b is one byte, a C1 control.
                self.send_response(400, "Bad\x9b2J Request")
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = refuse
            do_DELETE = refuse

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_registrys_forged_answer_leaves_no_forged_line(halvistra, service_dirs, ports, control_socket):
    registry = ForgingRegistry()
    try:
        node_port, connection_port = ports(2)
        rig_path = service_dirs.root / "rig.json"
        rig_path.write_text(json.dumps(RIG))
        socket_path = control_socket()
        config = in_process_config(SEED, node_port, connection_port, node_label="forged",
                                   href_mode="addresses", registry_address="127.0.0.1",
                                   registration_port=registry.port)
        service = halvistra(config, env={"TESSALINE_SIM_RIG": str(rig_path),
                                         "TESSALINE_SIM_CONTROL": socket_path})
        service.wait_for_main_log("Service started")
        # The refusal is logged with what the registry said, escaped.
        service.wait_for_main_log("forged by the registry")
        wait_until(lambda: registry.requests >= 2, what="the node to try the registry again")
        assert service.stop() == 0, service.describe()
    finally:
        registry.close()

    raw = service_dirs.main_log().read_bytes()
    assert b"\x1b" not in raw and b"\r" not in raw and b"\x07" not in raw
    assert not re.search(rb"\xc2[\x80-\x9f]", raw), "a C1 control as UTF-8"
    text = raw.decode("utf-8")  # a lone C1 byte would not decode
    lines = text.splitlines()
    for line in lines:
        assert LINE_START.match(line), f"a line the node did not start: {line[:300]!r}"
    refusals = [line for line in lines if "forged by the registry" in line]
    assert refusals and all("Bad\\x9b2J Request" in line and "\\x1b[2K\\r\\n[2026-01-01" in line
                            and "... (5" in line for line in refusals), refusals[:3]


# Loopback addresses Linux routes to the node like 127.0.0.1: each is a client of its own.
FLOODER = "127.0.0.2"
CONTROLLER = "127.0.0.3"
BUSY_TEXT = "the board is busy; try again later"


def patch_from(source, port, receiver, body):
    """The staged PATCH of a receiver, sent from the loopback address `source`: (status, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT, source_address=(source, 0))
    try:
        connection.request("PATCH", f"/x-nmos/connection/v1.1/single/receivers/{receiver}/staged",
                           body=json.dumps(body), headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        return answer.status, answer.read().decode()
    finally:
        connection.close()


def test_a_clients_flood_does_not_hide_another_controllers_refusal(halvistra, service_dirs, ports, control_socket):
    """One client sends refused PATCHes every 0.2 s until the node writes no more of them; then the
    board is busy (a poll pass held in a board call) and another controller's PATCH is refused: the
    log names that controller's receiver and why, at the default verbosity."""
    node = InProcessService(halvistra, service_dirs, ports, control_socket, RIG, SEED, "log per client", verbosity=None)
    control = SimControl(node.socket_path)
    stop = threading.Event()
    flood_answers = []
    try:
        ids = wait_until(lambda: (lambda found: found if len(found) == 4 else None)(receivers(node.connection_port)),
                         timeout=TIMEOUT, what="the board's receivers")
        flooded, honest = ids[0], ids[1]
        active = f"http://127.0.0.1:{node.connection_port}/x-nmos/connection/v1.1/single/receivers/{flooded}/active"
        legs = len(requests.get(active, timeout=TIMEOUT).json()["transport_params"])
        unicast = {"transport_params": [{"multicast_ip": "10.0.0.1"}] + [{} for _ in range(legs - 1)]}
        log_path = service_dirs.main_log()

        def flood():
            # A unicast group is refused by the validation, or, while the board is busy, as busy.
            while not stop.is_set():
                flood_answers.append(patch_from(FLOODER, node.connection_port, flooded, unicast)[0])
                stop.wait(0.2)

        def refusals_of(receiver):
            return [line for line in lines_of(log_path, 0)
                    if WARNING_OR_ERROR.match(line) and f"for resource {receiver}:" in line]

        flooder = threading.Thread(target=flood)
        flooder.start()
        # The flood has used up what the node writes of its kind in this period.
        wait_until(lambda: len(refusals_of(flooded)) >= 5 and len(flood_answers) >= 8, timeout=TIMEOUT,
                   what="the flood's first refusals in the log")

        control("hold_call", function="TLQ_GetStreamPropertyFromIndex", board=0, duration_ms=600000)
        wait_until(lambda: control("held_calls")["calls"], timeout=TIMEOUT, what="a poll pass held in a board call")
        status, text = patch_from(CONTROLLER, node.connection_port, honest, {"master_enable": False})
        assert status == 503 and BUSY_TEXT in text, (status, text)
        wait_until(lambda: [line for line in refusals_of(honest) if BUSY_TEXT in line], timeout=TIMEOUT,
                   what=f"the controller's refusal in the log:\n" + "\n".join(lines_of(log_path, 0)[-30:]))
        request_line = f"[{CONTROLLER}] PATCH /x-nmos/connection/v1.1/single/receivers/{honest}/staged"
        wait_until(lambda: any(request_line in line for line in lines_of(log_path, 0)), timeout=TIMEOUT,
                   what="the controller's request in the log")
    finally:
        stop.set()
        try:
            control("release_held_calls")
        finally:
            control.close()
        if "flooder" in locals():
            flooder.join(timeout=4 * TIMEOUT)
        node.close()
    assert set(flood_answers) <= {400, 503}, flood_answers


def test_a_board_whose_reads_all_fail_does_not_fill_the_log(halvistra, service_dirs, ports, control_socket):
    """Every stream read of the board fails for a minute at a 0.1 s poll: each stream's failure is
    written when it begins, the repeats once a minute per board, and the log grows by at most 60
    lines and 12 kB in that minute. A different failure of the streams is written when it comes, and
    each stream's recovery once, after which the board's resources are published again."""
    # At the demo's verbosity: at "debug" every pass traces every stream it reads, failing or not.
    node = InProcessService(halvistra, service_dirs, ports, control_socket, RIG, SEED, "log failing board",
                            verbosity="info")
    control = SimControl(node.socket_path)
    api = f"http://127.0.0.1:{node.node_port}/x-nmos/node/v1.3"

    def listed(path):
        answer = requests.get(f"{api}/{path}/", timeout=TIMEOUT)
        assert answer.status_code == 200, answer.text
        return len(answer.json())

    try:
        wait_until(lambda: listed("senders") == 2 and listed("receivers") == 4, timeout=TIMEOUT,
                   what="the board's senders and receivers")
        log_path = service_dirs.main_log()
        start = log_path.stat().st_size
        began = time.monotonic()
        control("inject_failure", function="TLQ_IsHardwareStreamRunning", board=0, always=True)
        # The board's 6 streams, read 10 times a second: 3,600 failed reads in the minute.
        wait_until(lambda: time.monotonic() - began >= 60, timeout=120, interval=0.5, what="a minute")
        window = lines_of(log_path, start)
        grown = log_path.stat().st_size - start
        assert len(window) <= 60 and grown <= 12_000, (len(window), grown, window[:20], window[-10:])
        begun = [line for line in window if "Failed synchronizing" in line and "(API error 1 " in line]
        assert len(begun) == 6, window
        # Once the first repeat is a minute old, the repeats are told.
        wait_until(lambda: any("ModelSynchronizer: board Quorvane IPX-22 (index 0) still fails as reported: " in line
                               and "failures not written again, of RX channel 0, RX channel 1, TX channel 0" in line
                               for line in lines_of(log_path, start)),
                   timeout=TIMEOUT, what="the repeats told")
        # The streams were withdrawn while their reads failed.
        assert listed("senders") == 0 and listed("receivers") == 0

        # The same read fails otherwise: written at once for each stream, then counted again.
        control("clear_failures")
        control("inject_failure", function="TLQ_IsHardwareStreamRunning", board=0, always=True, status=4)
        timeouts = lambda: [line for line in lines_of(log_path, start)
                            if "Failed synchronizing" in line and "(API error 4 " in line]
        wait_until(lambda: len(timeouts()) == 6, timeout=TIMEOUT, what="the different failure of each stream")
        # Five more passes (six reads each) repeat it without a line more.
        control("record_calls", on=True)
        control("call_log", clear=True)
        reads = []
        wait_until(lambda: reads.extend(control("call_log", function="TLQ_IsHardwareStreamRunning",
                                                clear=True)["calls"]) or len(reads) >= 30,
                   timeout=TIMEOUT, what="five more passes")
        assert len(timeouts()) == 6

        # The reads work again: each stream says so once and is published again.
        control("clear_failures")
        wait_until(lambda: listed("senders") == 2 and listed("receivers") == 4, timeout=TIMEOUT,
                   what="the board's senders and receivers published again")
        recovered = [line for line in lines_of(log_path, start) if "works again after" in line]
        assert len(recovered) == 6 and all("[warning]" in line for line in recovered), recovered
    finally:
        control.close()
        node.close()
