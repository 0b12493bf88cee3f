#!/usr/bin/python3
"""Request costs of two or more builds of the service executable, measured interleaved in one run.

Each build's `src/service/host/halvistra` runs in in-process mode on a simulated rig of IP boards
(12 RX and 12 TX channels of video, audio and ANC each: 16 boards give 576 senders and 576
receivers, 64 boards 2,304 of each), on free loopback ports, with its own allocator settings and
threads, as it runs in the field. bench_http_load (one client binary for every build) then measures
in turn on each: GET /self at 1, 8 and 64 keep-alive connections (rate), GET /senders/ and
/receivers/ at 576 and 2,304 (8 connections: rate and the service's CPU per request), and PATCH
activate_immediate of a receiver, p50 and p99, quiet and while 4 connections GET /senders/. Every
case runs once per build per round, the builds' order turned round from one round to the next;
the medians of the rounds are printed, and each build's as a ratio to the first build's.

Run: make bench in each tree (or any Release builds), then
  /usr/bin/python3 bench/compare_builds.py REFERENCE_BUILD BUILD [BUILD...] [--rounds 5] [--seconds 2]
      [--client PATH] [--only CASE]...
e.g. bench/compare_builds.py /work/wt/ref-18efd10/build/bench build/bench
The client is the first build's bench/bench_http_load that exists (--client to name one). The core
count and the load average are printed at the start and the end.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rss_soak import demo_config, free_ports  # noqa: E402

SMALL_RIG, LARGE_RIG = 16, 64


def ip_rig(board_count):
    """The rig of bench_rigs.h: IP boards with two PTP-locked ports, 12 RX and 12 TX channels."""
    channels = [{"type": "ip", "streams": [{"essence": e} for e in ("video", "audio", "anc")]} for _ in range(12)]
    boards = []
    for b in range(board_count):
        boards.append({
            "model": "Quorvane IPX-1212",
            "serial": [0x2110B000 + b, 0, 0, 0],
            "ip": {
                "ptp": True,
                "ports": [{"ipv4": f"192.168.{10 * (p + 1)}.{11 + b}", "mac": f"02:51:7a:00:{b:02x}:{p:02x}",
                           "ptp": {"state": 9, "locked": True}} for p in range(2)],
            },
            "rx_channels": channels,
            "tx_channels": channels,
        })
    return {"boards": boards}


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as answer:
        return json.loads(answer.read())


class Service:
    """One build's service on one rig, started and published; stop() ends it."""

    def __init__(self, build, boards, root):
        self.binary = os.path.join(build, "src", "service", "host", "halvistra")
        self.node_port, self.connection_port = free_ports(2)
        os.makedirs(root)
        config = demo_config(self.node_port, self.connection_port)
        # One pass publishes the rig; later passes would only add their CPU to the figures.
        config["service"]["model_polling_interval_ms"] = 600000
        config["service"]["verbosity"] = "warn"
        config.pop("labels", None)
        with open(os.path.join(root, "config.jsonc"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        with open(os.path.join(root, "rig.json"), "w", encoding="utf-8") as f:
            json.dump(ip_rig(boards), f)
        env = dict(os.environ, HALVISTRA_CONFIG_PATH=root, HALVISTRA_LOG_PATH=os.path.join(root, "logs"),
                   TESSALINE_SIM_RIG=os.path.join(root, "rig.json"))
        self.process = subprocess.Popen([self.binary], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        expected = boards * 12 * 3
        deadline = time.monotonic() + 120
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.binary} ended with {self.process.returncode}")
            try:
                senders = get(self.node_port, "/x-nmos/node/v1.3/senders/")
                receivers = get(self.node_port, "/x-nmos/node/v1.3/receivers/")
                if len(senders) == expected and len(receivers) == expected:
                    self.receiver = next(r["id"] for r in receivers if r["format"] == "urn:x-nmos:format:video")
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{self.binary} did not publish {expected} senders and receivers in time")
            time.sleep(0.2)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# name: (rig, arguments of bench_http_load, figures printed)
CASES = {
    "self1": (SMALL_RIG, ["--path", "/x-nmos/node/v1.3/self", "--connections", "1"], ["rate"]),
    "self8": (SMALL_RIG, ["--path", "/x-nmos/node/v1.3/self", "--connections", "8"], ["rate"]),
    "self64": (SMALL_RIG, ["--path", "/x-nmos/node/v1.3/self", "--connections", "64"], ["rate"]),
    "senders576": (SMALL_RIG, ["--path", "/x-nmos/node/v1.3/senders/", "--connections", "8"],
                   ["rate", "cpu_us_per_request"]),
    "receivers576": (SMALL_RIG, ["--path", "/x-nmos/node/v1.3/receivers/", "--connections", "8"],
                     ["rate", "cpu_us_per_request"]),
    "patch_quiet": (SMALL_RIG, ["--path", "/x-nmos/node/v1.3/senders/", "--connections", "0", "--patch"],
                    ["p50_ms", "p99_ms"]),
    "patch_under_get": (SMALL_RIG, ["--path", "/x-nmos/node/v1.3/senders/", "--connections", "4", "--patch"],
                        ["p50_ms", "p99_ms", "get_rate"]),
    "senders2304": (LARGE_RIG, ["--path", "/x-nmos/node/v1.3/senders/", "--connections", "8"],
                    ["rate", "cpu_us_per_request"]),
    "receivers2304": (LARGE_RIG, ["--path", "/x-nmos/node/v1.3/receivers/", "--connections", "8"],
                      ["rate", "cpu_us_per_request"]),
}


def measure(client, service, arguments, seconds):
    command = [client, "--port", str(service.node_port), "--pid", str(service.process.pid),
               "--seconds", str(seconds)] + arguments
    if command[-1] == "--patch":
        command += [service.receiver, "--connection-port", str(service.connection_port)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds * 10 + 120, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip()}")
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", help="build directories; the first is the reference of the ratios")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one measurement")
    parser.add_argument("--client", help="bench_http_load to use")
    parser.add_argument("--only", action="append", choices=sorted(CASES), help="cases to run (all by default)")
    args = parser.parse_args()
    if len(args.builds) < 2:
        parser.error("give at least two build directories")
    client = args.client or next((c for c in (os.path.join(b, "bench", "bench_http_load") for b in args.builds)
                                  if os.path.exists(c)), None)
    if client is None:
        parser.error("no build has bench/bench_http_load; name one with --client")
    cases = [name for name in CASES if not args.only or name in args.only]
    print(f"cores {os.cpu_count()}, load average at the start {os.getloadavg()}; client {client}")
    for i, build in enumerate(args.builds):
        print(f"  build {i}: {build}")
    results = {(name, i): [] for name in cases for i in range(len(args.builds))}
    with tempfile.TemporaryDirectory(prefix="halvistra-compare-") as root:
        for rig in (SMALL_RIG, LARGE_RIG):
            rig_cases = [name for name in cases if CASES[name][0] == rig]
            if not rig_cases:
                continue
            services = []
            try:
                for i, build in enumerate(args.builds):
                    services.append(Service(build, rig, os.path.join(root, f"{rig}-{i}")))
                for round_index in range(args.rounds):
                    order = list(range(len(services)))
                    if round_index % 2:
                        order.reverse()
                    for name in rig_cases:
                        for i in order:
                            results[(name, i)].append(measure(client, services[i], CASES[name][1], args.seconds))
                    print(f"  rig of {rig} boards: round {round_index + 1} of {args.rounds} done", flush=True)
            finally:
                for service in services:
                    service.stop()
    print(f"medians of {args.rounds} interleaved rounds of {args.seconds} s (ratio to build 0) [lowest..highest round]:")
    for name in cases:
        print(f"{name}:")
        for i in range(len(args.builds)):
            parts = []
            for figure in CASES[name][2]:
                values = [r[figure] for r in results[(name, i)]]
                value = statistics.median(values)
                reference = statistics.median(r[figure] for r in results[(name, 0)])
                ratio = f" ({value / reference:.2f})" if i and reference else ""
                parts.append(f"{figure} {value:.4g}{ratio} [{min(values):.3g}..{max(values):.3g}]")
            print(f"  build {i}: " + "  ".join(parts))
    print(f"load average at the end {os.getloadavg()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
