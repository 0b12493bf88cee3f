#!/usr/bin/python3
"""Resident memory of the service over a long run on the built-in simulated rig.

Starts the built executable in in-process mode with the demo configuration at a 100 ms polling
interval (free loopback ports, a temporary configuration and log directory), puts it under load
from the second minute on (keep-alive GET self, GET senders and PATCH activate_immediate of a
receiver, several connections) for `--load-minutes`, and samples its RSS (VmRSS) every
10 seconds until the run ends. Prints every sample, the peak, and the change over the last five
minutes; stops the service (SIGINT, then SIGKILL) whatever happens. Only loopback is used.

With --hostile the load also attacks: connections opened and closed as fast as they are answered
(churn), PATCHes with bodies of nearly a megabyte (the largest the node takes), connections that
announce a megabyte body, send part of it and drop, and silent connections that send half a header
and are reopened when closed. It then prints the RSS before the load, its peak during the load,
right after the load and 30 s after.

Run: make bench (or any Release build), then
  /usr/bin/python3 bench/rss_soak.py build/bench/src/service/host/halvistra [--minutes 11] [--load-from 1]
  /usr/bin/python3 bench/rss_soak.py build/release/src/service/host/halvistra --hostile --minutes 4 \
      --load-minutes 2.5
"""

import argparse
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The whole-program tests' helpers (free loopback ports); Debian's python3, which has pytest.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from conftest import free_ports  # noqa: E402


def demo_config(node_port, connection_port):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "config", "demo.jsonc")
    with open(source, encoding="utf-8") as f:
        # The demo file has whole-line // comments only.
        text = "\n".join(line for line in f.read().splitlines() if not line.strip().startswith("//"))
    config = json.loads(text)
    config["nmos"]["node_api_port"] = node_port
    config["nmos"]["manifest_port"] = node_port
    config["nmos"]["connection_api_port"] = connection_port
    config["service"]["model_polling_interval_ms"] = 100
    return config


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def get_json(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def wait_for_receiver(port, deadline):
    while time.monotonic() < deadline:
        try:
            status, body = get_json(port, "/x-nmos/node/v1.3/receivers")
            if status == 200:
                receivers = json.loads(body)
                if receivers:
                    return receivers[0]["id"]
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("the service published no receiver in time")


def leg_count(connection_port, receiver):
    status, body = get_json(connection_port, f"/x-nmos/connection/v1.1/single/receivers/{receiver}/staged")
    if status != 200:
        raise RuntimeError(f"GET staged of receiver {receiver}: {status}")
    return len(json.loads(body)["transport_params"])


def load(node_port, connection_port, receiver, until, counts, errors):
    """One keep-alive connection per API, requests back to back until the deadline; a connection the
    node closes (under a hostile load it may) is opened again and counted as an error."""
    legs = leg_count(connection_port, receiver)
    i = 0
    while time.monotonic() < until:
        node = http.client.HTTPConnection("127.0.0.1", node_port, timeout=10)
        connection = http.client.HTTPConnection("127.0.0.1", connection_port, timeout=10)
        try:
            while time.monotonic() < until:
                for path in ("/x-nmos/node/v1.3/self", "/x-nmos/node/v1.3/senders"):
                    node.request("GET", path)
                    response = node.getresponse()
                    response.read()
                    if response.status != 200:
                        errors.append(f"GET {path}: {response.status}")
                body = json.dumps({"master_enable": True, "activation": {"mode": "activate_immediate"},
                                   "transport_params": [{"multicast_ip": f"239.{60 + leg}.{i // 250 % 250}.{i % 250 + 1}",
                                                         "destination_port": 5004} for leg in range(legs)]})
                connection.request("PATCH", f"/x-nmos/connection/v1.1/single/receivers/{receiver}/staged", body,
                                   {"Content-Type": "application/json"})
                response = connection.getresponse()
                response.read()
                if response.status != 200:
                    errors.append(f"PATCH: {response.status}")
                counts[0] += 3
                i += 1
        except OSError as e:
            errors.append(f"connection lost: {e}")
        finally:
            node.close()
            connection.close()


def churn(port, until, counts):
    """New connection, GET self, close: again and again."""
    while time.monotonic() < until:
        try:
            status, _ = get_json(port, "/x-nmos/node/v1.3/self")
            counts[0] += 1
        except OSError:
            pass


def large_bodies(connection_port, receiver, until, counts):
    """PATCHes of nearly a megabyte, on a fresh connection each: a valid staging request padded with
    a member the node refuses, so every one is read and parsed in full."""
    padding = "x" * (1000 * 1000)
    body = json.dumps({"master_enable": True, "activation": {"mode": "activate_immediate"},
                       "padding": padding})
    while time.monotonic() < until:
        connection = http.client.HTTPConnection("127.0.0.1", connection_port, timeout=30)
        try:
            connection.request("PATCH", f"/x-nmos/connection/v1.1/single/receivers/{receiver}/staged", body,
                               {"Content-Type": "application/json"})
            connection.getresponse().read()
            counts[0] += 1
        except OSError:
            pass
        finally:
            connection.close()


def dropped_bodies(port, until, counts):
    """Announces a megabyte body, sends a part of it and drops the connection."""
    part = b"{" + b" " * (256 * 1024)
    while time.monotonic() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"PATCH /x-nmos/connection/v1.1/single/receivers/x/staged HTTP/1.1\r\nHost: a\r\n"
                          b"Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n" + part)
                counts[0] += 1
        except OSError:
            pass


def silent_connections(port, until, count):
    """`count` connections that send half a header and nothing more, reopened when the node closes them."""
    held = []
    while time.monotonic() < until:
        while len(held) < count:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(b"GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost:")
                s.setblocking(False)
                held.append(s)
            except OSError:
                break
        time.sleep(0.5)
        still = []
        for s in held:
            try:
                if s.recv(1) == b"":
                    s.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            still.append(s)
        held = still
    for s in held:
        s.close()


def hostile_workers(node_port, connection_port, receiver, until, counts):
    """Threads of the hostile load, started."""
    targets = [(churn, (node_port, until, counts)) for _ in range(4)]
    targets += [(large_bodies, (connection_port, receiver, until, counts)) for _ in range(6)]
    targets += [(dropped_bodies, (connection_port, until, counts)) for _ in range(4)]
    targets += [(silent_connections, (port, until, 32)) for port in (node_port, connection_port)]
    workers = [threading.Thread(target=target, args=args, daemon=True) for target, args in targets]
    for worker in workers:
        worker.start()
    return workers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--minutes", type=float, default=11.0, help="length of the whole run")
    parser.add_argument("--load-from", type=float, default=1.0, help="minute at which the load minute starts")
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--interval", type=float, default=10.0, help="seconds between RSS samples")
    parser.add_argument("--load-minutes", type=float, default=1.0, help="length of the load")
    parser.add_argument("--hostile", action="store_true", help="add floods, large bodies and churn to the load")
    args = parser.parse_args()

    node_port, connection_port = free_ports(2)
    with tempfile.TemporaryDirectory(prefix="halvistra-rss-") as root:
        config_dir = os.path.join(root, "config")
        log_dir = os.path.join(root, "logs")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.jsonc"), "w", encoding="utf-8") as f:
            json.dump(demo_config(node_port, connection_port), f)
        env = dict(os.environ, HALVISTRA_CONFIG_PATH=config_dir, HALVISTRA_LOG_PATH=log_dir)
        env.pop("TESSALINE_SIM_RIG", None)
        process = subprocess.Popen([args.binary], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            start = time.monotonic()
            receiver = wait_for_receiver(node_port, start + 60)
            print(f"cores {os.cpu_count()}, load average {os.getloadavg()}, service pid {process.pid}")
            samples = []
            load_from = start + args.load_from * 60
            load_until = load_from + args.load_minutes * 60
            end = start + args.minutes * 60
            counts = [0]
            errors = []
            workers = []
            next_sample = start
            before_load = right_after = thirty_after = None
            while time.monotonic() < end:
                now = time.monotonic()
                if not workers and now >= load_from:
                    for _ in range(args.connections):
                        worker = threading.Thread(target=load, args=(node_port, connection_port, receiver,
                                                                     load_until, counts, errors))
                        worker.start()
                        workers.append(worker)
                    if args.hostile:
                        before_load = rss_kib(process.pid)
                        workers += hostile_workers(node_port, connection_port, receiver, load_until, counts)
                if workers and now >= load_until and right_after is None:
                    for worker in workers:
                        worker.join()
                    right_after = (time.monotonic(), rss_kib(process.pid))
                    print(f"  load over: RSS {right_after[1] / 1024:6.1f} MB", flush=True)
                if right_after and thirty_after is None and now >= right_after[0] + 30:
                    thirty_after = rss_kib(process.pid)
                    print(f"  30 s after the load: RSS {thirty_after / 1024:6.1f} MB", flush=True)
                if now >= next_sample:
                    if process.poll() is not None:
                        raise RuntimeError(f"the service ended with {process.returncode}")
                    minute = (now - start) / 60
                    samples.append((minute, rss_kib(process.pid)))
                    print(f"  t={minute:5.2f} min  RSS {samples[-1][1] / 1024:6.1f} MB  threads "
                          f"{thread_count(process.pid)}" + ("  (load)" if load_from <= now < load_until else ""),
                          flush=True)
                    next_sample += args.interval
                time.sleep(0.2)
            for worker in workers:
                worker.join()
            peak = max(kib for _, kib in samples)
            last = [(m, kib) for m, kib in samples if m >= args.minutes - 5]
            print(f"requests during the load minute: {counts[0]} ({len(errors)} not answered 200"
                  + (f", first: {errors[0]}" if errors else "") + ")")
            print(f"RSS peak {peak / 1024:.1f} MB; last five minutes: from {last[0][1] / 1024:.1f} MB to "
                  f"{last[-1][1] / 1024:.1f} MB (min {min(k for _, k in last) / 1024:.1f}, "
                  f"max {max(k for _, k in last) / 1024:.1f})")
            if args.hostile:
                during = [kib for m, kib in samples if args.load_from <= m < args.load_from + args.load_minutes]
                print(f"hostile load: RSS before {before_load / 1024:.1f} MB, peak during "
                      f"{max(during) / 1024:.1f} MB, right after {right_after[1] / 1024:.1f} MB, 30 s after "
                      + (f"{thirty_after / 1024:.1f} MB" if thirty_after else "(run too short)"))
            print(f"load average at the end {os.getloadavg()}")
        finally:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
