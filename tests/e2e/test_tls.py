"""The in-process node over HTTPS: with server_secure the service serves its Node API over TLS with the
configured certificate, which a client verifies against the configured CA, and answers no plain HTTP."""

import email.utils
import socket
import ssl

import pytest
import requests

from conftest import in_process_config, openssl

SEED = "7e57a001-0000-4000-8000-0000000071a5"
TIMEOUT = 10


@pytest.fixture
def node_certificate(tmp_path):
    """A CA, and an ECDSA certificate for localhost and 127.0.0.1 that it signed: (CA, key, chain)."""
    directory = tmp_path / "tls"
    directory.mkdir()
    (directory / "san.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=e2e TLS CA",
            cwd=directory)
    openssl("req", "-new", *ec, "-keyout", "node.key", "-out", "node.csr", "-subj", "/CN=localhost", cwd=directory)
    openssl("x509", "-req", "-in", "node.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "san.cnf", "-out", "node.crt", cwd=directory)
    chain = directory / "node-chain.pem"
    chain.write_bytes((directory / "node.crt").read_bytes() + (directory / "ca.pem").read_bytes())
    return directory / "ca.pem", directory / "node.key", chain


def tls12_suite(port, ca, ciphers):
    """The TLS 1.2 suite the node chooses from the ones offered; ssl.SSLError when it takes none."""
    context = ssl.create_default_context(cafile=str(ca))
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(ciphers)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            return tls.cipher()[0]


def test_the_node_api_is_served_over_https_with_the_configured_certificate(halvistra, ports, node_certificate):
    ca, key, chain = node_certificate
    node_port, connection_port = ports(2)
    service = halvistra(in_process_config(
        SEED, node_port, connection_port, server_secure=True, ca_certificate_file=str(ca),
        server_certificates=[
            {"key_algorithm": "ECDSA", "private_key_file": str(key), "certificate_chain_file": str(chain)}]))
    service.wait_for_main_log("Service started")
    self_path = f"127.0.0.1:{node_port}/x-nmos/node/v1.3/self"

    response = requests.get(f"https://{self_path}", verify=str(ca), timeout=TIMEOUT)
    assert response.status_code == 200, response.text
    endpoints = response.json()["api"]["endpoints"]
    assert endpoints and all(e["protocol"] == "https" for e in endpoints), endpoints
    assert response.headers.get("Strict-Transport-Security") == "max-age=31536000", response.headers
    # A HEAD, as `curl -sI` sends it, on either API carries the date of the answer too.
    for url in (f"https://{self_path}", f"https://127.0.0.1:{connection_port}/x-nmos/connection/v1.1/"):
        head = requests.head(url, verify=str(ca), timeout=TIMEOUT)
        assert head.status_code == 200, url
        assert email.utils.parsedate_to_datetime(head.headers["Date"]).tzinfo is not None, head.headers

    # TLS 1.2 takes the server's order of suites: authenticated encryption before the client's first
    # choice, and never a suite without forward secrecy.
    assert tls12_suite(node_port, ca, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384") == \
        "ECDHE-ECDSA-AES256-GCM-SHA384"
    with pytest.raises(ssl.SSLError):
        tls12_suite(node_port, ca, "AES128-SHA:AES256-GCM-SHA384")

    with pytest.raises(requests.exceptions.ConnectionError):
        requests.get(f"http://{self_path}", timeout=TIMEOUT)
    # The listener is still there for clients that speak TLS.
    assert requests.get(f"https://{self_path}", verify=str(ca), timeout=TIMEOUT).status_code == 200

    assert service.stop() == 0, service.describe()
