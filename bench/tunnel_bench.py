#!/usr/bin/python3
"""Tunnel throughput and small-request latency beside two references.

Starts an HTTP backend, the emulator relaying to it, and the real server in a
temp folder; then measures, the same way each time:
  - bulk: one download of --bulk-mib MiB (MiB/s);
  - latency: --requests sequential GETs of a 100-byte file, one connection
    each (median and 90th percentile, ms);
through the tunnel and directly from the backend, and runs channel_bench for
the channel's own capacity (2048-byte round trips against the emulator).
Prints the figures; asserts nothing.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "tunnel"))
import tunnel_rig as rig  # noqa: E402


def bulk(port, size):
    start = time.perf_counter()
    raw = rig.http_get(port, "/bulk.bin")
    elapsed = time.perf_counter() - start
    body = rig.split_response(raw)[1]
    if len(body) != size:
        raise SystemExit("bulk download came short: %d of %d bytes" % (len(body), size))
    return size / elapsed / (1024 * 1024)


def latency(port, requests):
    times = []
    for _ in range(requests):
        start = time.perf_counter()
        body = rig.split_response(rig.http_get(port, "/small.txt"))[1]
        times.append((time.perf_counter() - start) * 1000)
        if len(body) != 100:
            raise SystemExit("small request came short")
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9) - 1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--channel-bench", required=True)
    parser.add_argument("--bulk-mib", type=int, default=64)
    parser.add_argument("--requests", type=int, default=50)
    args = parser.parse_args()
    rig.SERVER, rig.EMULATOR = args.server, args.emulator

    folder = rig.Folder()
    backend = rig.Backend(folder.path)
    emulator = server = None
    try:
        size = args.bulk_mib * 1024 * 1024
        backend.add_big_file("bulk.bin", size)
        backend.add_file("small.txt", b"s" * 100)
        emulator = rig.Emulator(folder.path, 1, ("--relay", "127.0.0.1:%d" % backend.port))
        server = rig.Server(folder.path, emulator, rig.settings_text([rig.free_port()]))
        server.wait_started(1)
        tunnel_port = server.port_of(0)
        rig.http_get(tunnel_port, "/small.txt")  # the listener is up

        channel = subprocess.run([args.channel_bench, "3"], capture_output=True, text=True,
                                 env=dict(os.environ, QVRLBN_SCSI_EMULATOR=emulator.dir),
                                 timeout=120)
        channel_line = next((l for l in channel.stdout.splitlines()
                             if l.startswith("channel:")), channel.stderr.strip())

        results = {}
        for name, port in (("backend direct", backend.port), ("tunnel", tunnel_port)):
            results[name] = (bulk(port, size), *latency(port, args.requests))

        print("figures (%d MiB bulk, %d small requests, one connection each)"
              % (args.bulk_mib, args.requests))
        print("  " + channel_line)
        for name, (mib_s, median, p90) in results.items():
            print("  %-15s bulk %8.1f MiB/s   small request median %7.2f ms, p90 %7.2f ms"
                  % (name + ":", mib_s, median, p90))
        tunnel_mib = results["tunnel"][0]
        print("  tunnel bulk is %.0f%% of the backend's and %.0f%% of the channel's "
              "one-way capacity" % (100 * tunnel_mib / results["backend direct"][0],
                                    100 * tunnel_mib / channel_capacity(channel_line)))
    finally:
        if server:
            server.stop()
        if emulator:
            emulator.stop()
        backend.stop()
        folder.cleanup()


def channel_capacity(line):
    """MiB/s from channel_bench's line (each transfer moves 2048 bytes)."""
    try:
        return float(line.split(" MiB/s")[0].rsplit(" ", 1)[1])
    except (IndexError, ValueError):
        return float("nan")


if __name__ == "__main__":
    main()
