"""Starts that fail: each ends with exit code 1 and says why, naming what was wrong. A failure of the
service run (a busy port, a bad TLS set-up) goes to the main log and the console; a configuration
that is refused goes to the bootstrap log."""

import socket

import pytest

from conftest import in_process_config, openssl

SEED = "7e57a001-0000-4000-8000-00000000fa11"


def expect_run_failure(service, service_dirs, reason):
    """Exit code 1, and the reason on the main log at error and on the console; the service never
    reported itself started."""
    assert service.wait() == 1, service.describe()
    log = service_dirs.read_main_log()
    assert f"[halvistra] [error] Failed to run service: {reason}\n" in log, service.describe()
    assert f"Failed to run service: {reason}" in service.stdout()
    assert "Service started" not in log


def test_a_busy_node_api_port_is_named(halvistra, service_dirs, ports):
    node_port, connection_port = ports(2)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", node_port))
        holder.listen(1)
        service = halvistra(in_process_config(SEED, node_port, connection_port))
        expect_run_failure(service, service_dirs,
                           f"cannot listen on port {node_port}: bind failed: Address already in use")


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    """An ECDSA key with its self-signed certificate, and a second ECDSA key that the certificate
    does not belong to."""
    directory = tmp_path_factory.mktemp("tls")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "node.key", "-out", "node.pem", "-days", "2", "-subj", "/CN=localhost", cwd=directory)
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", "other.key",
            cwd=directory)
    return directory


# (key algorithm, key file, chain file, the reason the start fails), with the files of tls_files.
BAD_TLS = {
    "key given as the chain": (
        "ECDSA", "node.key", "node.key",
        'the certificate chain file "{dir}/node.key" of server certificate 1 (ECDSA) holds no PEM certificate: it holds a private key instead'),
    "mismatched key": (
        "ECDSA", "other.key", "node.pem",
        'the first certificate of the certificate chain file "{dir}/node.pem" of server certificate 1 (ECDSA) '
        'does not belong to the private key file "{dir}/other.key"'),
    "wrong key_algorithm": (
        "RSA", "node.key", "node.pem",
        'the private key file "{dir}/node.key" of server certificate 1 (RSA) holds a key for ECDSA, not RSA'),
    "missing key file": (
        "ECDSA", "absent.key", "node.pem",
        'cannot read the private key file "{dir}/absent.key": No such file or directory'),
}


@pytest.mark.parametrize("case", list(BAD_TLS))
def test_a_bad_tls_set_up_names_the_file_and_the_reason(halvistra, service_dirs, ports, tls_files, case):
    algorithm, key, chain, reason = BAD_TLS[case]
    node_port, connection_port = ports(2)
    service = halvistra(in_process_config(
        SEED, node_port, connection_port, server_secure=True, client_secure=False,
        server_certificates=[{"key_algorithm": algorithm, "private_key_file": str(tls_files / key),
                              "certificate_chain_file": str(tls_files / chain)}]))
    expect_run_failure(service, service_dirs, reason.format(dir=tls_files))
    # The loader's text names files, never what is in them.
    assert "PRIVATE KEY" not in service_dirs.read_main_log()


@pytest.mark.parametrize("config, message", [
    ({"nmos": {"uuid_seed": SEED, "host_ip": "999.1.1.1"}},
     "host_ip is not an IP address or host name: 999.1.1.1"),
    ({"nmos": {"uuid_seed": SEED}, "service": {"on_board": True},
      "nmos_on_board": [{"host_ip": "board-1"}, {"host_ip": "board_2"}]},
     "nmos_on_board[1]: host_ip is not an IP address or host name: board_2"),
], ids=["in-process", "on-board entry"])
def test_a_host_ip_that_is_no_ip_address_or_host_name_is_refused(halvistra, service_dirs, config, message):
    service = halvistra(config)
    assert service.wait() == 1, service.describe()
    assert f"[halvistra_bootstrap] [error] Failed to setup service: Configuration validation failed: {message}\n" \
        in service_dirs.read_bootstrap_log()
    assert service_dirs.main_logs() == []
