"""A flood of idle and trickling connections leaves the node serving everyone else.

The floods come from 127.0.0.1 (and from 127.0.0.3 to 127.0.0.5 when four addresses flood); the
honest client connects from 127.0.0.2 (other loopback addresses, which Linux routes to the same
interface).
"""

import email.utils
import http.client
import json
import re
import resource
import selectors
import socket
import ssl
import threading
import time

import pytest

from conftest import in_process_config, wait_until
# The certificates of the HTTPS node.
from test_tls import node_certificate  # noqa: F401

IDLE = 1000
SLOW = 300
HONEST = "127.0.0.2"
HOSTILE = ["127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
# As many connections as the node takes from one address: four such addresses fill a listener.
PER_ADDRESS = 64
NODE_API = "/x-nmos/node/v1.3"
CONNECTION_API = "/x-nmos/connection/v1.1"


@pytest.fixture
def descriptors():
    """Room for the flood's sockets in this process."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = IDLE + SLOW + 256
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.skip(f"needs {wanted} descriptors; the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def honest(port, method, path, body=None):
    """One request on a fresh connection from the honest client's address: (status, parsed body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(HONEST, 0))
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        response = connection.getresponse()
        return response.status, json.loads(response.read() or b"null")
    finally:
        connection.close()


def first_staged_receiver(node_port):
    """The staged endpoint of the node's first receiver, once the node lists it."""
    receivers = wait_until(lambda: honest(node_port, "GET", f"{NODE_API}/receivers/")[1],
                           what="the node's receivers")
    return f"{CONNECTION_API}/single/receivers/{receivers[0]['id']}/staged"


def served_honestly(node_port, connection_port, staged):
    """The honest client's round: GETs on both APIs and a PATCH, each answered 200."""
    status, self_ = honest(node_port, "GET", f"{NODE_API}/self")
    assert status == 200 and "id" in self_
    assert honest(node_port, "GET", f"{NODE_API}/senders")[0] == 200
    status, endpoint = honest(connection_port, "GET", staged)
    assert status == 200 and "master_enable" in endpoint
    status, answer = honest(connection_port, "PATCH", staged, {"master_enable": False})
    assert status == 200, answer


def open_flood(ports):
    """IDLE silent and SLOW trickling connections, mixed, over both ports: (idle, slow)."""
    idle, slow = [], []
    for i in range(IDLE + SLOW):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", ports[i % len(ports)]))
        (slow if i % 13 < 3 else idle).append(s)
    return idle, slow


def refused(s):
    """True when the server answered the connection 503 (its limits refused it)."""
    try:
        return s.recv(12, socket.MSG_PEEK) == b"HTTP/1.1 503"
    except OSError:
        return False


def first_bytes_then_close(selector, s):
    """What the node sent first on a connection it answered or closed (enough to tell a 503), the
    connection then closed and out of the selector."""
    try:
        answer = s.recv(12)
    except OSError:
        answer = b""
    selector.unregister(s)
    s.close()
    return answer


class Background:
    """Runs self.run() on a thread of its own while in a with block; run() ends when self.stop is set."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        raise NotImplementedError

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class Trickler(Background):
    """Sends a request header that never ends, one byte at a time, on every slow connection."""

    def __init__(self, sockets):
        super().__init__()
        self.sockets = sockets

    def run(self):
        text = b"GET " + NODE_API.encode() + b"/self HTTP/1.1\r\nX-Slow: " + b"a" * 10000
        position = 0
        while not self.stop.wait(0.2):
            for s in self.sockets:
                try:
                    s.send(text[position:position + 1])
                except OSError:
                    pass
            position = (position + 1) % len(text)


def test_a_flood_from_one_address_leaves_other_clients_served(descriptors, loopback_node):
    service, node_port, connection_port = loopback_node
    staged = first_staged_receiver(node_port)

    idle, slow = open_flood([node_port, connection_port])
    try:
        with Trickler(slow):
            for _ in range(10):
                served_honestly(node_port, connection_port, staged)
            # The flood really came: most of it was refused at once.
            wait_until(lambda: sum(refused(s) for s in idle + slow) >= (IDLE + SLOW) // 2,
                       what="the flood's refusals")
    finally:
        for s in idle + slow:
            s.close()

    # Refused connections are logged, but not one line each.
    refusals = service.dirs.read_main_log().count("503 Service Unavailable (no complete request)")
    assert 0 < refusals <= 20, f"{refusals} refusal lines"


class Flood(Background):
    """PER_ADDRESS + 1 connections from each hostile address to each port, each opened again when the
    node closes or answers it: at once, or at the next trickle when it was refused (503). A third stay
    silent, a third send a request header one byte at a time, and a third send a whole header that
    announces a body, which then comes one byte every 2 s."""

    def __init__(self, ports):
        super().__init__()
        self.targets = [(address, port, i % 3) for port in ports for address in HOSTILE
                        for i in range(PER_ADDRESS + 1)]
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.open = {}
        self.refused = set()

    def connect(self, target):
        address, port, _ = target
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((address, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        self.selector.register(s, selectors.EVENT_READ, target)
        self.open[s] = 0

    @staticmethod
    def trickle(s, kind, tick):
        header = f"PATCH {CONNECTION_API}/single/receivers/x/staged HTTP/1.1\r\nHost: h\r\n".encode()
        try:
            if kind == 1:
                s.send((header + b"X-Slow: " + b"a" * 10000)[tick % 10000:tick % 10000 + 1])
            elif kind == 2 and tick % 4 == 0:
                s.send(header + b"Content-Length: 1000\r\n\r\n" if tick == 0 else b" ")
        except OSError:
            pass

    def run(self):
        with self.lock:
            for target in self.targets:
                self.connect(target)
        retry = []
        last_tick = time.monotonic()
        while not self.stop.is_set():
            events = self.selector.select(timeout=0.1)
            with self.lock:
                for key, _ in events:
                    s = key.fileobj
                    answer = first_bytes_then_close(self.selector, s)
                    del self.open[s]
                    if answer == b"HTTP/1.1 503":
                        self.refused.add(key.data[:2])
                        retry.append(key.data)
                    else:
                        self.connect(key.data)
                if time.monotonic() - last_tick >= 0.5:
                    last_tick = time.monotonic()
                    for target in retry:
                        self.connect(target)
                    retry = []
                    for s, tick in list(self.open.items()):
                        self.trickle(s, self.selector.get_key(s).data[2], tick)
                        self.open[s] = tick + 1

    def full(self):
        """Every hostile address has been refused on every port: each held as many as it may."""
        with self.lock:
            return len(self.refused) == len({target[:2] for target in self.targets})

    def __exit__(self, *exc):
        super().__exit__(*exc)
        for s in list(self.open):
            s.close()
        self.selector.close()


def test_a_flood_from_four_addresses_leaves_a_fifth_served(descriptors, loopback_node):
    service, node_port, connection_port = loopback_node
    staged = first_staged_receiver(node_port)

    with Flood([node_port, connection_port]) as flood:
        # Both listeners are full: four addresses that hold as many connections as each may.
        wait_until(flood.full, what="the flood to fill both listeners")
        for _ in range(10):
            served_honestly(node_port, connection_port, staged)


def connect_from(address, port):
    """A non-blocking connection from `address` to the node's `port`, on its way."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((address, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


class Holders(Background):
    """One connection to `port` from each of `addresses` (an address may come more than once), each
    sending `opening` (nothing when empty) and then nothing more. A connection the node closes is
    opened again at once; one it refused (503) at the next tick, every 0.5 s, or at once too when
    `reopen_refused`."""

    def __init__(self, addresses, port, opening=b"", reopen_refused=False):
        super().__init__()
        self.targets = list(addresses)
        self.port = port
        self.opening = opening
        self.reopen_refused = reopen_refused
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.refusals = 0
        self.closes = 0

    def connect(self, address):
        s = connect_from(address, self.port)
        self.selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, [address, self.opening])

    def run(self):
        for address in self.targets:
            self.connect(address)
        retry = []
        last_tick = time.monotonic()
        while not self.stop.is_set():
            for key, events in self.selector.select(timeout=0.1):
                s, (address, unsent) = key.fileobj, key.data
                if events & selectors.EVENT_READ:
                    answer = first_bytes_then_close(self.selector, s)
                    with self.lock:
                        if answer == b"HTTP/1.1 503":
                            self.refusals += 1
                            if self.reopen_refused:
                                self.connect(address)
                            else:
                                retry.append(address)
                        else:
                            self.closes += 1
                            self.connect(address)
                    continue
                try:
                    key.data[1] = unsent[s.send(unsent):] if unsent else b""
                except OSError:
                    key.data[1] = b""
                if not key.data[1]:
                    self.selector.modify(s, selectors.EVENT_READ, key.data)
            if time.monotonic() - last_tick >= 0.5:
                last_tick = time.monotonic()
                for address in retry:
                    self.connect(address)
                retry = []

    def refused(self):
        with self.lock:
            return self.refusals

    def closed(self):
        with self.lock:
            return self.closes

    def __exit__(self, *exc):
        super().__exit__(*exc)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


class KeepAliveClient:
    """An honest client from one address that keeps its connection between requests and opens a new
    one when the node closed it (or, with `per_request`, opens one for each request, as a controller
    without a connection pool does); over HTTPS with a `tls` context. Counts the requests answered 200
    and the others."""

    def __init__(self, address, port, per_request=False, tls=None):
        self.address, self.port = address, port
        self.per_request, self.tls = per_request, tls
        self.connection = None
        self.opened = 0
        self.answered = 0
        self.failures = []

    def get(self, path):
        try:
            if self.connection is None:
                if self.tls:
                    self.connection = http.client.HTTPSConnection("localhost", self.port, timeout=30,
                                                                   source_address=(self.address, 0),
                                                                   context=self.tls)
                else:
                    self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                                                  source_address=(self.address, 0))
                self.opened += 1
            self.connection.request("GET", path)
            response = self.connection.getresponse()
            response.read()
            outcome = response.status
            if response.will_close or self.per_request:
                self.close()
        except (OSError, http.client.HTTPException) as e:
            outcome = type(e).__name__
            self.close()
        if outcome == 200:
            self.answered += 1
        else:
            self.failures.append(outcome)

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


CONTROLLER = "127.0.0.6"
NEWCOMER = "127.0.0.7"


def served_through(flood, node_port, per_request=False, tls=None, rounds=120):
    """An honest controller with 8 keep-alive connections (served once before the flood comes) and a
    newcomer address that comes once the flood fills the listener (it has given places up): each does
    `rounds` GETs; both have at least 90% of them answered, and the controller keeps its connections.
    The newcomer keeps its connection, or opens one for each request with `per_request`."""
    controller = [KeepAliveClient(CONTROLLER, node_port, tls=tls) for _ in range(8)]
    for client in controller:
        client.get(f"{NODE_API}/self")
    assert all(client.answered == 1 for client in controller)
    newcomer = KeepAliveClient(NEWCOMER, node_port, per_request=per_request, tls=tls)
    try:
        with flood:
            # The listener is full: the flood's connections have begun to give their places up, or
            # to be turned away.
            wait_until(lambda: flood.closed() or flood.refused(), what="the flood to fill the listener")
            for i in range(rounds):
                controller[i % len(controller)].get(f"{NODE_API}/self")
                newcomer.get(f"{NODE_API}/self")
                # A controller's pace, not a wait for anything: the flood keeps coming meanwhile.
                flood.stop.wait(0.02)
    finally:
        for client in controller + [newcomer]:
            client.close()
    failures = [f for client in controller for f in client.failures]
    # Shown when the test fails.
    print(f"controller {sum(client.answered for client in controller)} of {rounds}, newcomer "
          f"{newcomer.answered} of {rounds}; the flood was refused {flood.refused()} times, closed "
          f"{flood.closed()} times")
    assert sum(client.answered for client in controller) >= 0.9 * rounds, failures
    # The flood took none of the controller's connections: each is the one it opened first.
    assert [client.opened for client in controller] == [1] * len(controller), failures
    assert newcomer.answered >= 0.9 * rounds, newcomer.failures


def test_bodies_that_never_come_from_four_addresses_leave_a_controller_and_a_newcomer_served(
        descriptors, loopback_node):
    _, node_port, _ = loopback_node
    header = (f"PATCH {CONNECTION_API}/single/receivers/x/staged HTTP/1.1\r\nHost: h\r\n"
              "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n").encode()
    flood = Holders([a for a in HOSTILE for _ in range(PER_ADDRESS)], node_port, header)
    served_through(flood, node_port)


# 256 flooding addresses, one connection each: as many as a listener holds.
MANY = [f"127.1.{i // 200}.{i % 200 + 1}" for i in range(256)]

# What each connection of a flood sends before it stops: nothing, one byte, half a request header.
OPENINGS = {"nothing": b"", "one byte": b"G",
            "half a header": f"GET {NODE_API}/self HTTP/1.1\r\nHost: h\r\n".encode()}


@pytest.mark.parametrize("opening", OPENINGS.values(), ids=OPENINGS.keys())
def test_many_addresses_holding_one_stalled_connection_each_leave_a_controller_and_a_newcomer_served(
        descriptors, loopback_node, opening):
    """Each flood connection is opened again at once, whether the node closed it or refused it; the
    newcomer opens a connection for each request."""
    _, node_port, _ = loopback_node
    flood = Holders(MANY, node_port, opening, reopen_refused=True)
    served_through(flood, node_port, per_request=True)


class TlsHolders(Holders):
    """One TLS connection to `port` from each of `addresses`, each sending one byte ("G") once its
    handshake is done and then nothing more. A connection the node ends (refused, closed, or its
    handshake failed) is opened again at once; each end counts as a close."""

    def __init__(self, addresses, port):
        super().__init__(addresses, port, b"G", reopen_refused=True)
        self.context = ssl.create_default_context()
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE

    def connect(self, address):
        s = connect_from(address, self.port)
        tls = self.context.wrap_socket(s, do_handshake_on_connect=False)
        # [address, handshake done]
        self.selector.register(tls, selectors.EVENT_WRITE, [address, False])

    def end(self, tls, address):
        self.selector.unregister(tls)
        tls.close()
        with self.lock:
            self.closes += 1
        self.connect(address)

    def step(self, tls, state):
        """Takes the connection a step further; False when the node ended it."""
        if state[1]:
            try:
                # An answer (503, 408) or the end: either way the node let the connection go.
                tls.recv(64)
                return False
            except ssl.SSLWantReadError:
                # Only the handshake's after-messages (session tickets).
                return True
            except OSError:
                return False
        try:
            tls.do_handshake()
            tls.send(self.opening)
        except ssl.SSLWantReadError:
            self.selector.modify(tls, selectors.EVENT_READ, state)
            return True
        except ssl.SSLWantWriteError:
            self.selector.modify(tls, selectors.EVENT_WRITE, state)
            return True
        except OSError:
            return False
        state[1] = True
        self.selector.modify(tls, selectors.EVENT_READ, state)
        return True

    def run(self):
        for address in self.targets:
            self.connect(address)
        while not self.stop.is_set():
            for key, _ in self.selector.select(timeout=0.1):
                if not self.step(key.fileobj, key.data):
                    self.end(key.fileobj, key.data[0])


class ServedHolders(Holders):
    """Connections to `port` from each of `addresses` (an address may come more than once), each of
    which sends `requests` whole GET /x-nmos/ one after the other, reads their answers and then keeps
    the connection open and sends nothing more, as an idle keep-alive client would. A connection the
    node closes or refuses is opened again `pause` seconds later (at once when 0)."""

    REQUEST = b"GET /x-nmos/ HTTP/1.1\r\nHost: h\r\n\r\n"

    def __init__(self, addresses, port, requests=1, pause=0.0):
        super().__init__(addresses, port)
        self.requests = requests
        self.pause = pause
        # The connections each answered in full, then held idle.
        self.served = 0

    def connect(self, address):
        s = connect_from(address, self.port)
        # [address, requests still to send, what came of the answer under way]
        self.selector.register(s, selectors.EVENT_WRITE, [address, self.requests, b""])

    @staticmethod
    def whole_answer(data):
        """The length of the first whole answer in data, or 0 when it has not all come yet."""
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return 0
        length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", data[:end])
        whole = end + 4 + (int(length.group(1)) if length else 0)
        return whole if len(data) >= whole else 0

    def step(self, s, state, events):
        """Takes the connection a step further; False when the node ended it (a 503 counts as a
        refusal, anything else as a close)."""
        if events & selectors.EVENT_WRITE:
            try:
                s.send(self.REQUEST)
            except OSError:
                pass
            self.selector.modify(s, selectors.EVENT_READ, state)
            return True
        try:
            data = s.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        if not data:
            with self.lock:
                if state[2].startswith(b"HTTP/1.1 503"):
                    self.refusals += 1
                else:
                    self.closes += 1
            return False
        state[2] += data
        while state[1] > 0 and state[2].startswith(b"HTTP/1.1 200") and self.whole_answer(state[2]):
            state[2] = state[2][self.whole_answer(state[2]):]
            state[1] -= 1
            if state[1] > 0:
                self.selector.modify(s, selectors.EVENT_WRITE, state)
            else:
                with self.lock:
                    self.served += 1
        # Anything else (a 503, say) is followed by the end of the connection.
        return True

    def run(self):
        for address in self.targets:
            self.connect(address)
        due = []
        while not self.stop.is_set():
            for key, events in self.selector.select(timeout=0.05):
                if not self.step(key.fileobj, key.data, events):
                    self.selector.unregister(key.fileobj)
                    key.fileobj.close()
                    due.append((time.monotonic() + self.pause, key.data[0]))
            now = time.monotonic()
            for when, address in [d for d in due if d[0] <= now]:
                self.connect(address)
            due = [d for d in due if d[0] > now]


# Floods of connections that are served and then only hold their places: (addresses, requests per
# connection, pause before a connection is opened again, the newcomer opens a connection for each
# request).
SERVED_FLOODS = {
    "one request, reopened at once": (MANY, 1, 0.0, True),
    "one request, reopened at once, the newcomer keeps its connection": (MANY, 1, 0.0, False),
    "three requests, reopened at once": (MANY, 3, 0.0, True),
    "one request, reopened after a pause": (MANY, 1, 0.2, True),
    "32 addresses x 8 connections": ([a for a in MANY[:32] for _ in range(8)], 1, 0.0, True),
}


@pytest.mark.parametrize("addresses, requests, pause, per_request", SERVED_FLOODS.values(),
                         ids=SERVED_FLOODS.keys())
def test_connections_served_and_then_held_idle_leave_a_controller_and_a_newcomer_served(
        descriptors, loopback_node, addresses, requests, pause, per_request):
    """As many flood connections as the listener holds, each served and then idle."""
    _, node_port, _ = loopback_node
    flood = ServedHolders(addresses, node_port, requests, pause)
    served_through(flood, node_port, per_request=per_request)
    # The flood really held its places: most of its connections were served and then stayed.
    assert flood.served >= len(addresses) // 2


@pytest.fixture
def https_node(halvistra, ports, node_certificate):
    """The in-process node over HTTPS: (node port, client TLS context that trusts its CA)."""
    ca, key, chain = node_certificate
    node_port, connection_port = ports(2)
    service = halvistra(in_process_config(
        "7e57a001-0000-4000-8000-00000000c012", node_port, connection_port, server_secure=True,
        ca_certificate_file=str(ca),
        server_certificates=[
            {"key_algorithm": "ECDSA", "private_key_file": str(key), "certificate_chain_file": str(chain)}]))
    service.wait_for_main_log("Service started")
    yield node_port, ssl.create_default_context(cafile=str(ca))
    assert service.stop() == 0, service.describe()


def test_many_addresses_holding_one_tls_connection_that_sent_one_byte_leave_a_controller_and_a_newcomer_served(
        descriptors, https_node):
    node_port, tls = https_node
    served_through(TlsHolders(MANY, node_port), node_port, per_request=True, tls=tls)


def test_many_addresses_holding_one_half_done_tls_handshake_leave_a_controller_and_a_newcomer_served(
        descriptors, https_node):
    node_port, tls = https_node
    # The first bytes of a TLS record: the node's handshake waits for the rest.
    flood = Holders(MANY, node_port, b"\x16\x03\x01\x02\x00\x01", reopen_refused=True)
    served_through(flood, node_port, per_request=True, tls=tls)


def test_every_api_answers_with_the_date(loopback_node):
    """HEAD (as curl -sI asks) and GET on both APIs, and an error answer, carry an HTTP date."""
    _, node_port, connection_port = loopback_node
    form = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT")
    for port, method, path, status in [(node_port, "HEAD", f"{NODE_API}/self", 200),
                                       (connection_port, "HEAD", f"{CONNECTION_API}/single/senders/", 200),
                                       (connection_port, "GET", f"{CONNECTION_API}/single/senders/", 200),
                                       (node_port, "GET", f"{NODE_API}/nothing", 404)]:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            before = time.time()
            connection.request(method, path)
            response = connection.getresponse()
            response.read()
            after = time.time()
        finally:
            connection.close()
        assert response.status == status, (method, path)
        date = response.getheader("Date") or ""
        assert form.fullmatch(date), (method, path, date)
        # The node's clock at the answer, to the second.
        assert int(before) <= email.utils.parsedate_to_datetime(date).timestamp() <= after, (method, path, date)
