"""The service process as a whole: start, stop on the console events, configuration errors, --version."""

import signal
import socket
import time

import pytest
import requests

from conftest import DEFAULT_TIMEOUT, ApiClient, in_process_config, wait_until

TIMEOUT = 30


@pytest.fixture
def config(ports):
    """In-process mode on the loopback, on ports of its own so tests can run side by side."""
    node_port, connection_port = ports(2)
    return f"""// in-process mode on the loopback
{{
  "nmos": {{ "uuid_seed": "7e57a001-0000-4000-8000-00000000e2e0", "hostname": "localhost", "host_ip": "127.0.0.1",
            "node_api_port": {node_port}, "manifest_port": {node_port},
            "connection_api_port": {connection_port} }},
  "service": {{ "model_polling_interval_ms": 100 }}
}}
"""


@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT],
                         ids=lambda s: s.name)
def test_runs_until_a_stop_signal_and_exits_cleanly(halvistra, service_dirs, config, stop_signal):
    service = halvistra(config)
    service.wait_for_main_log("Service started")
    service.send_signal(stop_signal)
    assert service.wait() == 0, service.describe()

    log = service_dirs.read_main_log()
    lines = [line for line in log.splitlines() if "] [halvistra] [" in line]
    messages = [line.split("] ", 3)[-1] for line in lines]
    assert messages[0] == "Quorvane Halvistra version 2.0.2"
    assert messages.index("Service started") < messages.index("Service stopped gracefully")
    assert "Loading configuration from: " + str(service_dirs.config_dir / "config.jsonc") in \
        service_dirs.read_bootstrap_log()


def test_broken_configuration_exits_with_1_and_says_why_in_the_bootstrap_log(halvistra, service_dirs):
    service = halvistra('{ "nmos": { "uuid_seed": "ab", }')
    assert service.wait() == 1
    bootstrap = service_dirs.read_bootstrap_log()
    assert "[halvistra_bootstrap] [error] Failed to setup service: Failed to parse configuration file: " in bootstrap
    assert "Please check JSON/JSONC syntax" in bootstrap
    assert service_dirs.main_logs() == []


def test_missing_configuration_names_both_candidates(halvistra, service_dirs):
    service = halvistra()
    assert service.wait() == 1
    config_dir = service_dirs.config_dir
    assert (f"Failed to setup service: Config file not found. Tried: {config_dir / 'config.jsonc'} and "
            f"{config_dir / 'config.json'}") in service_dirs.read_bootstrap_log()


def test_old_configuration_name_is_loaded_with_a_deprecation_notice(halvistra, service_dirs, config):
    service = halvistra(config, config_name="config.json")
    service.wait_for_main_log("Service started")
    assert service.stop() == 0
    assert ("[warning] Deprecation notice: config.json is deprecated and will be removed in a future release. "
            "Please migrate to config.jsonc. Loaded path: " + str(service_dirs.config_dir / "config.json")) \
        in service_dirs.read_main_log()


@pytest.mark.parametrize("args", [["--version"], ["--verbose", "--version"]], ids=["first", "later"])
def test_version_is_printed_without_starting_the_service(halvistra, service_dirs, config, args):
    service = halvistra(config, args=args)
    assert service.wait() == 0
    assert service.stdout() == "2.0.2\n"
    assert not service_dirs.log_dir.exists()


def test_version_lookalikes_are_ignored(halvistra, service_dirs, config):
    service = halvistra(config, args=["--Version", "-version", "--version=1"])
    service.wait_for_main_log("Service started")
    assert service.stop() == 0
    assert "2.0.2\n" not in service.stdout().splitlines(keepends=True)


def test_a_stop_does_not_wait_out_the_polling_interval(halvistra, service_dirs, ports):
    """With the largest polling interval the file can give (about 25 days), SIGTERM still stops the
    service: the poller's wait ends when the stop is asked for."""
    node_port, connection_port = ports(2)
    service = halvistra(in_process_config("7e57a001-0000-4000-8000-00000000e2e1", node_port, connection_port,
                                          polling_interval_ms=2147483647))
    service.wait_for_main_log("Service started")
    service.send_signal(signal.SIGTERM)
    # The deadline is a minute; the wait it cuts short would last weeks.
    assert service.wait() == 0, service.describe()
    assert "Service stopped gracefully" in service_dirs.read_main_log()


def test_a_host_name_in_host_ip_is_what_the_endpoints_carry(halvistra, service_dirs, ports):
    """A host name in host_ip starts the service, its endpoints carry the name, and a Sender's
    manifest_href with the name can be fetched, by a controller and by the node itself."""
    node_port, connection_port = ports(2)
    service = halvistra(in_process_config("7e57a001-0000-4000-8000-00000000e2e2", node_port, connection_port,
                                          hostname="halvistra-e2e.example", host_ip="localhost"))
    service.wait_for_main_log("Service started")
    node_api = f"http://127.0.0.1:{node_port}/x-nmos/node/v1.3"
    node = requests.get(f"{node_api}/self", timeout=TIMEOUT).json()
    assert node["href"] == f"http://localhost:{node_port}/"
    assert node["api"]["endpoints"] == [{"host": "localhost", "port": node_port, "protocol": "http"}]
    # The built-in rig's first transmit video stream, and a receive stream with one leg that takes it,
    # once both APIs list both.
    api = ApiClient(node_port, connection_port, TIMEOUT)

    def published():
        ids = (api.find_connection_id_by_group("senders", "239.10.128.1"),
               api.find_connection_id_by_group("receivers", "239.10.1.1"))
        if None in ids:
            return None
        node_ids = {kind: {r["id"] for r in api.get(f"{node_api}/{kind}/")} for kind in ("senders", "receivers")}
        return ids if ids[0] in node_ids["senders"] and ids[1] in node_ids["receivers"] else None

    sender_id, receiver = wait_until(published, what="the rig's sender and receiver on both APIs")
    sender = api.get(f"{node_api}/senders/{sender_id}")
    assert sender["manifest_href"] == f"http://localhost:{node_port}/x-manifest/senders/{sender['id']}/manifest"
    assert requests.get(sender["manifest_href"], timeout=TIMEOUT).text.startswith("v=0")
    response = requests.put(f"{node_api}/receivers/{receiver}/target", json=sender, timeout=TIMEOUT)
    assert response.status_code == 202, response.text
    wait_until(lambda: api.get(f"{node_api}/receivers/{receiver}")["subscription"]
               == {"active": True, "sender_id": sender["id"]}, what="the receiver's subscription")
    assert service.stop() == 0, service.describe()


def test_a_second_start_within_the_same_second_keeps_the_first_runs_log(halvistra, service_dirs, ports):
    """A start that fails, started again at once as a service manager would, falls within the second
    of the first start, names the same main log and must append to it. Every name the start can
    give its main log (each second from just before it until well after the wait for it ends) is
    already there with an earlier run's line, so no two real starts have to meet in one second:
    the start's lines follow the earlier run's in the one file it names and no other file changes.
    bootstrap.log, in contrast, holds only this start's lines."""
    node_port, connection_port = ports(2)
    config = in_process_config("7e57a001-0000-4000-8000-00000000e2e3", node_port, connection_port)
    # All the files made here stay through the start's clearing of old main logs.
    config["service"]["max_log_files"] = 1000
    service_dirs.log_dir.mkdir()
    service_dirs.bootstrap_log.write_text("[2026-01-01 00:00:00.000] [halvistra_bootstrap] [info] earlier start\n")
    first = int(time.time()) - 1
    # Beyond the longest the wait below allows the start.
    seconds = range(first, first + 2 * int(DEFAULT_TIMEOUT) + 10)
    earlier = {}
    for second in seconds:
        name = time.strftime("logs_%Y%m%d_%H%M%S.txt", time.localtime(second))
        earlier[name] = f"[2026-01-01 00:00:00.000] [halvistra] [info] earlier run at {second}\n"
        (service_dirs.log_dir / name).write_text(earlier[name])
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", node_port))
        holder.listen(1)
        assert halvistra(config).wait() == 1
    assert time.time() < first + len(seconds), "the start outlasted the names made for it"

    changed = {path.name: path.read_text(encoding="utf-8") for path in service_dirs.main_logs()
               if path.read_text(encoding="utf-8") != earlier.get(path.name)}
    assert len(changed) == 1 and set(changed) <= set(earlier), sorted(changed)
    (name, text), = changed.items()
    assert text.startswith(earlier[name]), text[:500]
    messages = [line.split("] ", 3)[-1] for line in text.splitlines()]
    version = "Quorvane Halvistra version 2.0.2"
    failure = f"Failed to run service: cannot listen on port {node_port}: bind failed: Address already in use"
    assert [m for m in messages if m in (version, failure) or m.startswith("earlier run")] == \
        [earlier[name].split("] ", 3)[-1].rstrip("\n"), version, failure]
    bootstrap = service_dirs.read_bootstrap_log()
    assert "earlier start" not in bootstrap and bootstrap.count("Loading configuration from: ") == 1, bootstrap
