"""A flood of idle and trickling connections from one address leaves the node serving everyone else.

The flood comes from 127.0.0.1; the honest client connects from 127.0.0.2 (another loopback
address, which Linux routes to the same interface).
"""

import http.client
import json
import resource
import socket
import threading

import pytest

from conftest import wait_until

IDLE = 1000
SLOW = 300
HONEST = "127.0.0.2"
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


class Trickler:
    """Sends a request header that never ends, one byte at a time, on every slow connection."""

    def __init__(self, sockets):
        self.sockets = sockets
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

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

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def test_a_flood_from_one_address_leaves_other_clients_served(descriptors, loopback_node):
    service, node_port, connection_port = loopback_node
    receivers = wait_until(lambda: honest(node_port, "GET", f"{NODE_API}/receivers/")[1],
                           what="the node's receivers")
    staged = f"{CONNECTION_API}/single/receivers/{receivers[0]['id']}/staged"

    idle, slow = open_flood([node_port, connection_port])
    try:
        with Trickler(slow):
            for _ in range(10):
                status, self_ = honest(node_port, "GET", f"{NODE_API}/self")
                assert status == 200 and "id" in self_
                assert honest(node_port, "GET", f"{NODE_API}/senders")[0] == 200
                status, endpoint = honest(connection_port, "GET", staged)
                assert status == 200 and "master_enable" in endpoint
                status, answer = honest(connection_port, "PATCH", staged, {"master_enable": False})
                assert status == 200, answer
            # The flood really came: most of it was refused at once.
            wait_until(lambda: sum(refused(s) for s in idle + slow) >= (IDLE + SLOW) // 2,
                       what="the flood's refusals")
    finally:
        for s in idle + slow:
            s.close()

    # Refused connections are logged, but not one line each.
    refusals = service.dirs.read_main_log().count("503 Service Unavailable (no complete request)")
    assert 0 < refusals <= 20, f"{refusals} refusal lines"
