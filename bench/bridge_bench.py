#!/usr/bin/env python3
"""tagprobe-bridge against the shell pipeline `tagprobe-cli inventory --json |
mosquitto_pub -l`, and at scale, through a mosquitto broker started here.

  peer   at line rate (the simulator's default pace, 115200 baud), runs A (bridge)
         and B (pipeline) interleaved A B A B ...: CPU of the bridge against CPU of
         tagprobe-cli + mosquitto_pub over the same reads, and each read's latency
         from the simulator's line to a subscriber (median, p99).
  scale  16 simulated readers, one bridge each, one broker: reads counted on the
         bridges' side (state reads_published) and on the subscriber's side, and
         the bridges' total CPU against one bridge alone over the same time.
  rss    the broker stopped for SECONDS while an inventory of three tags runs at line
         rate: the bridge's RSS every 5 s.

Latency: read k of an inventory leaves the simulator at t_af + (k + 1) * bytes/11520 s,
where t_af is when the simulator printed the start request (--verbose) and bytes is one
report packet; every read has its own code (--tags 100000), so that the pipeline, which
prints each code once, prints every read. Receive times are taken by this script on
mosquitto_sub's output.

Usage: bench/bridge_bench.py BUILD_DIR [peer|scale|rss] [--rounds N] [--reads N] [--seconds S]
"""
import argparse
import os
import queue
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import json

LINE_RATE = 11520.0  # bytes per second, the simulator's default pace
REPORT_BYTES = len(b"\x7eeTE28011606000000000000001\r\n")  # one tag-read packet


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Broker:
    def __init__(self, dir):
        self.port = free_port()
        self.conf = os.path.join(dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    "max_queued_messages 0\n")
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("mosquitto did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Subscriber:
    """mosquitto_sub -v on a topic; each line timestamped as it arrives."""

    def __init__(self, port, topic):
        self.proc = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-v", "-t", topic],
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.time(), line.rstrip("\n")))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Simulator:
    def __init__(self, build, link, serial="188A-004411", tags=100000):
        self.proc = subprocess.Popen(
            [f"{build}/sim/at188-sim", "--link", link, "--tags", str(tags), "--rate", "100000",
             "--serial", serial, "--verbose"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.started = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.time() + 10
        while not os.path.exists(link) and time.time() < deadline:
            time.sleep(0.01)

    def _read(self):
        for line in self.proc.stderr:
            if line.startswith("request af"):
                self.started.put(time.time())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def wait_line(sub, match, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            t, line = sub.lines.get(timeout=max(0.01, deadline - time.time()))
        except queue.Empty:
            break
        if match(line):
            return t, line
    raise RuntimeError("timed out waiting for a message")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def run_bridge(build, broker, dir, reads):
    link = os.path.join(dir, "reader-a")
    sim = Simulator(build, link)
    sub = Subscriber(broker.port, "tagprobe/bench/#")
    bridge = subprocess.Popen([f"{build}/bridge/tagprobe-bridge", "--port", link, "--broker",
                               f"mqtt://127.0.0.1:{broker.port}", "--name", "bench"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_line(sub, lambda l: l.startswith("tagprobe/bench/state") and '"online"' in l)
    subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-t", "tagprobe/bench/command",
                    "-m", '{"id": 1, "op": "start"}'], check=True)
    t_af = sim.started.get(timeout=20)
    arrivals = {}
    cpu_first = None
    while len(arrivals) < reads:
        t, line = wait_line(sub, lambda l: l.startswith("tagprobe/bench/tags"))
        if cpu_first is None:
            cpu_first = cpu_seconds(bridge.pid)
            t_first = t
        for read in json.loads(line.split(" ", 1)[1])["reads"]:
            arrivals.setdefault(read["seq"] - 1, t)
    cpu = cpu_seconds(bridge.pid) - cpu_first
    elapsed = t - t_first
    bridge.terminate()
    bridge.wait()
    sub.stop()
    sim.stop()
    return cpu, elapsed, latencies(arrivals, t_af, reads)


def run_pipeline(build, broker, dir, reads):
    link = os.path.join(dir, "reader-b")
    sim = Simulator(build, link)
    sub = Subscriber(broker.port, "pipe/tags")
    time.sleep(0.2)  # mosquitto_sub gives no sign of its subscription
    cli = subprocess.Popen([f"{build}/cli/tagprobe-cli", "--port", link, "inventory", "--json"],
                           stdout=subprocess.PIPE)
    pub = subprocess.Popen(["mosquitto_pub", "-p", str(broker.port), "-t", "pipe/tags", "-q", "1",
                            "-l"], stdin=cli.stdout)
    cli.stdout.close()
    t_af = sim.started.get(timeout=20)
    arrivals = {}
    cpu_first = None
    while len(arrivals) < reads:
        t, line = wait_line(sub, lambda l: l.startswith("pipe/tags"))
        if '"tag"' not in line:
            continue
        if cpu_first is None:
            cpu_first = cpu_seconds(cli.pid) + cpu_seconds(pub.pid)
            t_first = t
        arrivals[len(arrivals)] = t
    cpu = cpu_seconds(cli.pid) + cpu_seconds(pub.pid) - cpu_first
    elapsed = t - t_first
    cli.terminate()
    cli.wait()
    pub.wait()
    sub.stop()
    sim.stop()
    return cpu, elapsed, latencies(arrivals, t_af, reads)


def latencies(arrivals, t_af, reads):
    period = REPORT_BYTES / LINE_RATE
    start = t_af + len(b"\x7eAf0000\r\n") / LINE_RATE
    # the first 100 reads are left out: the receivers are still starting
    return [(arrivals[k] - (start + (k + 1) * period)) * 1000.0 for k in range(100, reads)]


def peer(build, dir, rounds, reads):
    broker = Broker(dir)
    rows = []
    for r in range(rounds):
        for name, run in (("A bridge", run_bridge), ("B pipeline", run_pipeline)):
            cpu, elapsed, lat = run(build, broker, dir, reads)
            rows.append((name, cpu, elapsed, statistics.median(lat), percentile(lat, 99)))
            print(f"round {r + 1} {name:10}: {reads} reads in {elapsed:.2f} s "
                  f"({reads / elapsed:.0f}/s), CPU {cpu:.3f} s ({100 * cpu / elapsed:.1f} %), "
                  f"latency median {rows[-1][3]:.2f} ms p99 {rows[-1][4]:.2f} ms", flush=True)
    broker.stop()
    for name in ("A bridge", "B pipeline"):
        mine = [row for row in rows if row[0] == name]
        print(f"{name:10} medians over {len(mine)} runs: CPU "
              f"{statistics.median(r[1] / r[2] for r in mine) * 100:.2f} % of a core, latency "
              f"median {statistics.median(r[3] for r in mine):.2f} ms, "
              f"p99 {statistics.median(r[4] for r in mine):.2f} ms")
    a = [r for r in rows if r[0] == "A bridge"]
    b = [r for r in rows if r[0] == "B pipeline"]
    print("ratio bridge/pipeline: CPU "
          f"{statistics.median(x[1] / x[2] for x in a) / statistics.median(x[1] / x[2] for x in b):.2f}, "
          f"latency median {statistics.median(x[3] for x in a) / statistics.median(x[3] for x in b):.2f}, "
          f"p99 {statistics.median(x[4] for x in a) / statistics.median(x[4] for x in b):.2f}")


def start_bridges(build, broker, dir, count, prefix):
    sims, bridges = [], []
    for i in range(count):
        link = os.path.join(dir, f"{prefix}{i}")
        sims.append(Simulator(build, link, serial=f"188A-{i:06d}"))
        bridges.append(subprocess.Popen(
            [f"{build}/bridge/tagprobe-bridge", "--port", link, "--broker",
             f"mqtt://127.0.0.1:{broker.port}", "--name", f"{prefix}{i}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return sims, bridges


def drive(build, broker, dir, count, prefix, seconds):
    sub = Subscriber(broker.port, f"tagprobe/#")
    time.sleep(0.2)
    sims, bridges = start_bridges(build, broker, dir, count, prefix)
    online = set()
    while len(online) < count:
        t, line = wait_line(sub, lambda l: "/state " in l and '"online"' in l)
        online.add(line.split("/")[1])
    for i in range(count):
        subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-t",
                        f"tagprobe/{prefix}{i}/command", "-m", '{"id": 1, "op": "start"}'], check=True)
    cpu0 = [cpu_seconds(b.pid) for b in bridges]
    time.sleep(seconds)
    cpu = sum(cpu_seconds(b.pid) - c for b, c in zip(bridges, cpu0))
    for i in range(count):
        subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-t",
                        f"tagprobe/{prefix}{i}/command", "-m", '{"id": 2, "op": "stop"}'], check=True)
    time.sleep(3)  # the last reads and the last state (published every 2 s)
    received = {f"{prefix}{i}": set() for i in range(count)}
    published = {}
    while True:
        try:
            t, line = sub.lines.get(timeout=0.5)
        except queue.Empty:
            break
        topic, payload = line.split(" ", 1)
        name = topic.split("/")[1]
        if topic.endswith("/tags"):
            for read in json.loads(payload)["reads"]:
                received[name].add(read["seq"])
        elif topic.endswith("/state"):
            published[name] = json.loads(payload)["reads_published"]
    for b in bridges:
        b.terminate()
        b.wait()
    for s in sims:
        s.stop()
    sub.stop()
    return cpu, received, published


def scale(build, dir, seconds):
    broker = Broker(dir)
    cpu1, received1, published1 = drive(build, broker, dir, 1, "one", seconds)
    cpu16, received, published = drive(build, broker, dir, 16, "many", seconds)
    print(f"1 bridge alone: CPU {cpu1:.3f} s over {seconds} s, reads published "
          f"{sum(published1.values())}, received {sum(len(v) for v in received1.values())}")
    lost = 0
    for name in sorted(received):
        lost += published.get(name, 0) - len(received[name])
    print(f"16 bridges: CPU total {cpu16:.3f} s over {seconds} s = {cpu16 / cpu1:.2f} x one bridge; "
          f"reads published {sum(published.values())}, received "
          f"{sum(len(v) for v in received.values())}, missing {lost}")
    broker.stop()


def rss(build, dir, seconds, queue_size):
    broker = Broker(dir)
    link = os.path.join(dir, "reader-r")
    # Three tags: the library remembers every code seen in an inventory (for its distinct
    # reads), which would grow with 100,000 distinct codes whatever the bridge does.
    sim = Simulator(build, link, tags=3)
    sub = Subscriber(broker.port, "tagprobe/rss/#")
    bridge = subprocess.Popen([f"{build}/bridge/tagprobe-bridge", "--port", link, "--broker",
                               f"mqtt://127.0.0.1:{broker.port}", "--name", "rss",
                               "--queue-size", str(queue_size)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_line(sub, lambda l: l.startswith("tagprobe/rss/state") and '"online"' in l)
    subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-t", "tagprobe/rss/command",
                    "-m", '{"id": 1, "op": "start"}'], check=True)
    sim.started.get(timeout=20)
    time.sleep(2)
    sub.stop()
    broker.stop()
    print(f"broker stopped; queue bound {queue_size} reads")
    start = time.time()
    while time.time() - start <= seconds:
        print(f"  t = {time.time() - start:5.0f} s  RSS {rss_kib(bridge.pid)} KiB", flush=True)
        time.sleep(5)
    bridge.terminate()
    bridge.wait()
    sim.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("what", choices=["peer", "scale", "rss"])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--reads", type=int, default=2000)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--queue-size", type=int, default=100000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as dir:
        if args.what == "peer":
            peer(args.build, dir, args.rounds, args.reads)
        elif args.what == "scale":
            scale(args.build, dir, args.seconds)
        else:
            rss(args.build, dir, args.seconds, args.queue_size)


if __name__ == "__main__":
    main()
