"""PUT receivers/{id}/target at a sender host that accepts and never answers stalls nothing else.

The "sender" is a listening socket on loopback that nobody accepts from: a connection to it is made,
the request is sent, and no answer ever comes.
"""

import socket
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import wait_until

NODE_API = "/x-nmos/node/v1.3"
CONNECTION_API = "/x-nmos/connection/v1.1"
TIMEOUT = 30
CANNOT = "cannot get the Sender's transport file: "


@pytest.fixture
def silent_host():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(32)
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/x-manifest/senders/x/manifest"
    listener.close()


def test_puts_at_a_silent_host_delay_no_get_and_say_timeout(loopback_node, silent_host):
    service, node_port, connection_port = loopback_node
    node_api, connection_api = f"http://127.0.0.1:{node_port}", f"http://127.0.0.1:{connection_port}"
    receivers = wait_until(lambda: requests.get(f"{node_api}{NODE_API}/receivers/", timeout=TIMEOUT).json(),
                           what="the node's receivers")
    senders = requests.get(f"{node_api}{NODE_API}/senders/", timeout=TIMEOUT).json()
    assert senders, "the rig has a sender to subscribe to"
    sender = dict(senders[0], manifest_href=silent_host)
    target = f"{node_api}{NODE_API}/receivers/{receivers[0]['id']}/target"

    with ThreadPoolExecutor(max_workers=8) as pool:
        puts = [pool.submit(requests.put, target, json=sender, timeout=TIMEOUT) for _ in range(8)]
        # A few fetches run at once; the others are refused at once, which shows the few under way.
        wait_until(lambda: sum(p.done() for p in puts) >= 4, what="the PUTs beyond the fetches under way")
        busy = [p.result() for p in puts if p.done()]
        pending = [p for p in puts if not p.done()]
        assert len(pending) == 4
        for response in busy:
            assert response.status_code == 503, response.text
            assert response.json()["error"] == \
                "too many Senders' transport files are being fetched at once; try again later"

        # Both APIs answer while the fetches wait.
        for _ in range(5):
            assert requests.get(f"{node_api}{NODE_API}/self", timeout=TIMEOUT).status_code == 200
            assert requests.get(f"{node_api}{NODE_API}/senders", timeout=TIMEOUT).status_code == 200
            assert requests.get(f"{connection_api}{CONNECTION_API}/single/receivers/", timeout=TIMEOUT) \
                .status_code == 200
        assert all(not p.done() for p in pending), "the GETs were answered while the PUTs were pending"

        for p in pending:
            response = p.result()
            assert response.status_code == 400, response.text
            assert response.json()["error"] == CANNOT + "timeout"

    # The details are the operator's.
    service.wait_for_main_log("cannot get the Sender's transport file from " + silent_host + ": ")
