#!/usr/bin/python3
"""Resident memory of the service over a long run on the built-in simulated rig.

Starts the built executable in in-process mode with the demo configuration at a 100 ms polling
interval (free loopback ports, a temporary configuration and log directory), puts it under one
minute of load from the second minute on (keep-alive GET self, GET senders and PATCH
activate_immediate of a receiver, several connections), and samples its RSS (VmRSS) every
10 seconds until the run ends. Prints every sample, the peak, and the change over the last five
minutes; stops the service (SIGINT, then SIGKILL) whatever happens. Only loopback is used.

Run: make bench (or any Release build), then
  /usr/bin/python3 bench/rss_soak.py build/bench/src/service/host/halvistra [--minutes 11] [--load-from 1]
"""

import argparse
import http.client
import json
import os
import signal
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
    """One keep-alive connection per API, requests back to back until the deadline."""
    node = http.client.HTTPConnection("127.0.0.1", node_port, timeout=10)
    connection = http.client.HTTPConnection("127.0.0.1", connection_port, timeout=10)
    legs = leg_count(connection_port, receiver)
    i = 0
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
    finally:
        node.close()
        connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--minutes", type=float, default=11.0, help="length of the whole run")
    parser.add_argument("--load-from", type=float, default=1.0, help="minute at which the load minute starts")
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--interval", type=float, default=10.0, help="seconds between RSS samples")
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
            load_until = load_from + 60
            end = start + args.minutes * 60
            counts = [0]
            errors = []
            workers = []
            next_sample = start
            while time.monotonic() < end:
                now = time.monotonic()
                if not workers and now >= load_from:
                    for _ in range(args.connections):
                        worker = threading.Thread(target=load, args=(node_port, connection_port, receiver,
                                                                     load_until, counts, errors))
                        worker.start()
                        workers.append(worker)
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
