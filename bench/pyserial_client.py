#!/usr/bin/env python3
"""A pyserial client beside driver_bench's peers, for the same three measures.

Not built or run by CI: it needs python3-serial, which the project does not
depend on. Each measure prints one line in driver_bench's counter names:

  pyserial_client.py --sim build/release/sim/at188-sim roundtrip
  pyserial_client.py --sim build/release/sim/at188-sim tags
  pyserial_client.py --sim build/release/sim/at188-sim linerate --delivery uart --seconds 8

roundtrip: blocking battery requests against `at188-sim --flood`, read up to
CR LF with read(in_waiting or 1). tags: tag reads from a child process that
writes them to a pseudo-terminal as fast as they are read (the packets are
taken from the simulator first), counted by line ends, for 3 s. linerate: the
simulator's inventory at 115200 baud, counted the same way. CPU is this
process's own (user and system) over the wall time of the measure.
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import time
import tty

import serial

BATTERY_REQUEST = b"~re\r\n"
START_REQUEST = b"~af\r\n"
STOP_REQUEST = b"~as\r\n"
ROUND_TRIPS = 20000


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Simulator:
    def __init__(self, exe, arguments):
        self.process = subprocess.Popen([exe, *arguments], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            raise SystemExit("cannot start the simulator")
        self.port = line[5:].strip()

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()


def open_port(path):
    return serial.Serial(path, 115200, timeout=3)


def round_trips(exe):
    sim = Simulator(exe, ["--flood"])
    try:
        port = open_port(sim.port)
        started_cpu, started = cpu_seconds(), time.perf_counter()
        for _ in range(ROUND_TRIPS):
            port.write(BATTERY_REQUEST)
            answer = b""
            while not answer.endswith(b"\r\n"):
                chunk = port.read(port.in_waiting or 1)
                if not chunk:
                    raise SystemExit("no answer")
                answer += chunk
        wall, cpu = time.perf_counter() - started, cpu_seconds() - started_cpu
        port.close()
    finally:
        sim.close()
    print(f"pyserial roundtrip round_trip_us={1e6 * wall / ROUND_TRIPS:.2f} "
          f"cpu_us_per_round_trip={1e6 * cpu / ROUND_TRIPS:.2f}")


def count_for(port, seconds):
    """Line ends read in `seconds` of wall time, and the CPU they took."""
    count = 0
    started_cpu, started = cpu_seconds(), time.perf_counter()
    deadline = started + seconds
    while time.perf_counter() < deadline:
        count += port.read(port.in_waiting or 1).count(b"\n")
    return count, time.perf_counter() - started, cpu_seconds() - started_cpu


def tag_block(exe):
    """A hundred tag-read packets as the simulator writes them."""
    sim = Simulator(exe, ["--tags", "100", "--rate", "1000", "--delivery", "chunk"])
    try:
        port = open_port(sim.port)
        port.write(START_REQUEST)
        data = b""
        while data.count(b"\r\n") < 110:
            data += port.read(port.in_waiting or 1)
        port.write(STOP_REQUEST)
        port.close()
    finally:
        sim.close()
    packets = [p + b"\r\n" for p in data.split(b"\r\n")[2:-1] if p.startswith(b"~")]
    return b"".join(packets[:100])


def tags(exe):
    block = tag_block(exe)
    master, slave = os.openpty()
    tty.setraw(slave)
    writer = os.fork()
    if writer == 0:
        os.close(slave)
        while True:
            os.write(master, block)
    os.close(master)
    try:
        port = open_port(os.ttyname(slave))
        count, wall, cpu = count_for(port, 3)
        port.close()
    finally:
        os.kill(writer, signal.SIGKILL)
        os.waitpid(writer, 0)
        os.close(slave)
    print(f"pyserial tags tags_per_s={count / wall:.0f} cpu_us_per_tag={1e6 * cpu / count:.4f}")


def line_rate(exe, delivery, seconds):
    sim = Simulator(exe, ["--tags", "50", "--rate", "1000", "--delivery", delivery])
    try:
        port = open_port(sim.port)
        port.write(START_REQUEST)
        count, wall, cpu = count_for(port, seconds)
        port.write(STOP_REQUEST)
        port.close()
    finally:
        sim.close()
    print(f"pyserial linerate/{delivery} cpu_percent_of_core={100 * cpu / wall:.3f} "
          f"reads_per_s={count / wall:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="the at188-sim executable")
    parser.add_argument("measure", choices=["roundtrip", "tags", "linerate"])
    parser.add_argument("--delivery", default="uart", choices=["uart", "byte", "chunk"])
    parser.add_argument("--seconds", type=int, default=8)
    arguments = parser.parse_args()
    if arguments.measure == "roundtrip":
        round_trips(arguments.sim)
    elif arguments.measure == "tags":
        tags(arguments.sim)
    else:
        line_rate(arguments.sim, arguments.delivery, arguments.seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
