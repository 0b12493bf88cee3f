"""PUT receivers/{id}/target at a sender host that accepts and never answers stalls nothing else.

The "sender" is a listening socket on loopback that nobody accepts from: a connection to it is made,
the request is sent, and no answer ever comes. Or the sender's host name is one whose lookup never
answers: the service then runs with a resolver configuration of its own whose only name server takes
the queries and never replies.
"""

import os
import random
import shutil
import signal
import socket
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import ServiceProcess, in_process_config, wait_for_lists, wait_until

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
    target, sender = target_and_sender(f"{node_api}{NODE_API}", silent_host)

    with ThreadPoolExecutor(max_workers=8) as pool:
        puts = [pool.submit(requests.put, target, json=sender, timeout=TIMEOUT) for _ in range(8)]
        # A few fetches run at once; the others are refused at once, which shows the few under way.
        wait_until(lambda: sum(p.done() for p in puts) >= 4, what="the PUTs beyond the fetches under way")
        # Both APIs answer while the fetches wait (each waits 5 s for a host that never answers).
        assert requests.get(f"{node_api}{NODE_API}/self", timeout=TIMEOUT).status_code == 200
        assert requests.get(f"{node_api}{NODE_API}/senders", timeout=TIMEOUT).status_code == 200
        assert requests.get(f"{connection_api}{CONNECTION_API}/single/receivers/", timeout=TIMEOUT) \
            .status_code == 200
        assert not all(p.done() for p in puts), "the GETs were answered while the PUTs were pending"

        # Told apart by their answers, not by which came first: four refused, four timed out.
        answers = [p.result() for p in puts]
        refused = [a for a in answers if a.status_code == 503]
        timed_out = [a for a in answers if a.status_code == 400]
        assert len(refused) == 4 and len(timed_out) == 4, [(a.status_code, a.text) for a in answers]
        for response in refused:
            assert response.json()["error"] == \
                "too many Senders' transport files are being fetched at once; try again later"
        for response in timed_out:
            assert response.json()["error"] == CANNOT + "timeout"

    # The details are the operator's.
    service.wait_for_main_log("cannot get the Sender's transport file from " + silent_host + ": ")


# Each query waits 30 s for the name server, twice: far beyond the fetch's 5 s.
SILENT_RESOLVER = "nameserver {address}\noptions timeout:30 attempts:2\n"
# Binds the resolver configuration over the machine's in a mount namespace of the service's own, then
# becomes the service (same process, so signals reach it).
IN_OWN_RESOLVER = ('target=$(readlink -m /etc/resolv.conf) && [ -f "$target" ] && '
                   'mount --bind "$1" "$target" && shift && exec "$@"')


@pytest.fixture
def silent_resolver(tmp_path):
    """The path of a resolver configuration whose name server never answers; skips where a mount
    namespace cannot be had."""
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare:
        pytest.skip("binding a resolver configuration for the service needs root and unshare")
    # A loopback address of its own, so that no resolver of the machine's is in the way on port 53.
    address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(1, 254)}"
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, 53))
    config = tmp_path / "resolv.conf"
    config.write_text(SILENT_RESOLVER.format(address=address))
    probe = subprocess.run([unshare, "--mount", "/bin/sh", "-c", IN_OWN_RESOLVER, "sh", str(config), "true"],
                           capture_output=True, text=True, timeout=TIMEOUT)
    if probe.returncode != 0:
        server.close()
        pytest.skip(f"cannot bind a resolver configuration in a mount namespace: {probe.stderr}")
    yield unshare, config
    server.close()


@pytest.fixture
def node_with_silent_resolver(halvistra_bin, service_dirs, ports, silent_resolver):
    """The service on the built-in rig, whose host name lookups never answer: (service, node API)."""
    unshare, resolver = silent_resolver
    node_port, connection_port = ports(2)
    service_dirs.write_config(in_process_config("7e57a001-0000-4000-8000-00000000d115", node_port,
                                                connection_port))
    service = ServiceProcess(unshare, service_dirs,
                             args=["--mount", "/bin/sh", "-c", IN_OWN_RESOLVER, "sh", str(resolver),
                                   halvistra_bin])
    try:
        service.wait_for_main_log("Service started")
        yield service, f"http://127.0.0.1:{node_port}{NODE_API}"
    finally:
        if service.running():
            service.stop()


def target_and_sender(node_api, manifest_href):
    """The target of the node's first receiver, and its first sender with that manifest_href."""
    receivers, senders = wait_for_lists([(f"{node_api}/receivers/", 1), (f"{node_api}/senders/", 1)],
                                        what="the node's receivers and senders", timeout=TIMEOUT)
    return f"{node_api}/receivers/{receivers[0]['id']}/target", dict(senders[0], manifest_href=manifest_href)


UNANSWERED = "http://sender.halvistra-test.example:8080/x-manifest/senders/x/manifest"


def test_a_host_name_whose_lookup_never_answers_is_answered_timeout_in_time(node_with_silent_resolver):
    service, node_api = node_with_silent_resolver
    target, sender = target_and_sender(node_api, UNANSWERED)
    # The lookup itself would take a minute; the fetch's 5 s bound holds it. The client waits far
    # less than the lookup and leaves the sanitizer build on a busy machine room beyond the bound.
    response = requests.put(target, json=sender, timeout=20)
    assert response.status_code == 400, response.text
    assert response.json()["error"] == CANNOT + "timeout"
    service.wait_for_main_log(f"cannot get the Sender's transport file from {UNANSWERED}: GET {UNANSWERED}: "
                              "no answer within 5000 ms")


def test_a_stop_is_not_held_by_lookups_under_way(node_with_silent_resolver):
    service, node_api = node_with_silent_resolver
    target, sender = target_and_sender(node_api, UNANSWERED)
    with ThreadPoolExecutor(max_workers=8) as pool:
        puts = [pool.submit(requests.put, target, json=sender, timeout=TIMEOUT) for _ in range(8)]
        # Those beyond the four fetches are refused at once, which shows the four under way.
        wait_until(lambda: sum(p.done() for p in puts) >= 4, what="the PUTs beyond the fetches under way")
        assert [p.result().status_code for p in puts if p.done()].count(503) == 4
        service.send_signal(signal.SIGTERM)
        # Well before the lookups would end by themselves.
        assert service.wait(timeout=25) == 0, service.describe()
        for put in puts:
            try:
                put.result()
            except requests.RequestException:
                pass  # the node went while the PUT waited
    assert "Service stopped gracefully" in service.dirs.read_main_log()
