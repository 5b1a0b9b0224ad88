#!/usr/bin/python3
"""Every figure of the console and the tunnel beside its reference, in one run.

Starts the emulator, nginx and the program on free loopback ports, runs each
figure --rounds times (each round a few seconds) and prints one table: the
median of the rounds, their spread (min..max), the ratio to the reference
and the target. Started by bench/run, which builds first; asserts nothing.

References:
  - console: nginx serving the same files, with the same client settings
    (both keep-alive, or both "Connection: close"); over HTTPS, nginx serving
    the same file over TLS with the console's own certificate and key; the
    Windows program under Wine (--windows-server), for the record, beside
    the Linux program measured the same way;
  - tunnel latency and pages: nginx serving the same files directly;
  - tunnel bulk: the raw 2 KiB READ BUFFER stream on the same relay path
    (relay_stream_bench: channel, emulator, its relay to the same nginx).
"""

import argparse
import contextlib
import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(BENCH, "..", "tests", "tunnel"))
sys.path.insert(0, os.path.join(BENCH, "..", "tests", "access"))
sys.path.insert(0, os.path.join(BENCH, "..", "tests", "windows"))
import console_bench  # noqa: E402  (also makes tests/console_e2e importable)
from console_bench import read_response  # noqa: E402
import access_rig  # noqa: E402
import console_rig  # noqa: E402
import signin_flood  # noqa: E402
import tunnel_rig  # noqa: E402
import windows_rig  # noqa: E402

KEEP_ALIVE = "Connection: Keep-Alive"
CLOSE = "Connection: close"
SMALL = 100
RESOURCE = 1024
RESOURCES = 20
PAGE_CONNECTIONS = 6


def wrk_rps(url, connections, seconds, header):
    done = subprocess.run(["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds,
                           "--timeout", "10s", "-H", header, url],
                          capture_output=True, text=True, timeout=seconds + 60, check=False)
    found = re.search(r"Requests/sec:\s+([\d.]+)", done.stdout)
    return float(found.group(1)) if found else 0.0


# The program as it was before the performance work; bench/run builds it
# into build/bench-before for the reference of the CPU figure.
BEFORE_COMMIT = "9b60154^"


@contextlib.contextmanager
def running_tunnel(nginx_port):
    """An emulated controller relaying to the nginx at `nginx_port`, with the
    program (tunnel_rig.SERVER) in front of it and its listener answering:
    (server, emulator, the tunnel's port). Both stop on leaving."""
    folder = tunnel_rig.Folder()
    emulator = server = None
    try:
        emulator = tunnel_rig.Emulator(folder.path, 1, ("--relay", "127.0.0.1:%d" % nginx_port))
        server = tunnel_rig.Server(folder.path, emulator,
                                   tunnel_rig.settings_text([tunnel_rig.free_port()]))
        server.wait_started(1)
        port = server.port_of(0)
        tunnel_rig.http_get(port, "/small.txt")  # the listener is up
        yield server, emulator, port
    finally:
        if server:
            server.stop()
        if emulator:
            emulator.stop()
        folder.cleanup()


def before_cpu_ms_per_mib(program, nginx_port, size):
    """The CPU figure of `program` (the one before the work), measured as the
    current one is: the same download through a tunnel of its own."""
    tunnel_rig.SERVER, saved = program, tunnel_rig.SERVER
    try:
        with running_tunnel(nginx_port) as (server, _, port):
            start = cpu_seconds(server.process.pid)
            bulk_mib_s(port, size)
            return (cpu_seconds(server.process.pid) - start) * 1000.0 / (size / (1024.0 * 1024.0))
    finally:
        tunnel_rig.SERVER = saved


# A client that finds every console slot taken waits for its turn: the
# server looks for a free slot again after this pause.
SLOT_WAIT_MS = 100


def p99_ms(seconds):
    """The 99th percentile of sorted times in seconds, in ms (nan if none)."""
    if not seconds:
        return float("nan")
    return seconds[min(len(seconds) - 1, int(len(seconds) * 0.99))] * 1000


def clients_at_once(port, count, limit_s):
    """Clients, all connected at once: how many get an answer within
    `limit_s`, and each one's time from the common start to its answer (s).

    Each sends one keep-alive request and then keeps its connection open, as
    a browser does."""
    answered = []
    lock = threading.Lock()
    request = ("GET /index.htm HTTP/1.0\r\nHost: 127.0.0.1\r\n%s\r\n\r\n" % KEEP_ALIVE).encode()
    stop = threading.Event()
    start = time.monotonic()

    def client():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=limit_s) as conn:
                conn.sendall(request)
                read_response(conn)
                with lock:
                    answered.append(time.monotonic() - start)
                stop.wait(limit_s)
        except OSError:
            pass

    threads = [threading.Thread(target=client) for _ in range(count)]
    for thread in threads:
        thread.start()
    deadline = start + limit_s
    while time.monotonic() < deadline:
        with lock:
            if len(answered) == count:
                break
        time.sleep(0.01)
    with lock:
        result = sorted(answered)
    stop.set()
    for thread in threads:
        thread.join()
    return len(result), result


@contextlib.contextmanager
def running_windows_console(server):
    """The Windows program `server` under Wine with -test, against an
    emulator with two controllers over TCP: the console's port once it
    answers. Both stop on leaving."""
    folder = tunnel_rig.Folder()
    emulator = program = None
    try:
        emulator = tunnel_rig.Emulator(folder.path, 2, tcp=True)
        windows_rig.start_wine_helpers()
        program = windows_rig.WindowsProgram(folder.path, server)
        port = console_rig.free_port()
        program.write("qvrlbnsvr.conf", console_rig.settings_text(
            port, [(console_rig.free_port(), console_rig.free_port()) for _ in range(2)]))
        program.start(emulator.setting)
        program.output.wait_line(r"^Find 2 controller\(s\)$", windows_rig.GUARD)
        tunnel_rig.connect(port, windows_rig.GUARD).close()
        yield port
    finally:
        if program:
            program.stop()
        if emulator:
            emulator.stop()
        folder.cleanup()


def new_connection_p50(port, path, count):
    return statistics.median(console_bench.sequential(port, path, count))


def keep_alive_p50(port, path, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        times = []
        for _ in range(count + 1):
            start = time.perf_counter()
            conn.request("GET", path, headers={"Connection": "Keep-Alive"})
            response = conn.getresponse()
            body = response.read()
            times.append((time.perf_counter() - start) * 1000.0)
            if len(body) != SMALL:
                raise SystemExit("keep-alive answer came short")
        return statistics.median(times[1:])  # the first opens the stream
    finally:
        conn.close()


def page_ms(port, pages):
    """A page of RESOURCES files over PAGE_CONNECTIONS fresh keep-alive
    connections, as a browser loads it; median wall time of `pages`."""
    times = []
    for _ in range(pages):
        queue = list(range(RESOURCES))
        lock = threading.Lock()
        failures = []

        def loader():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                while True:
                    with lock:
                        if not queue:
                            return
                        index = queue.pop()
                    conn.request("GET", "/r%d.bin" % index,
                                 headers={"Connection": "Keep-Alive"})
                    if len(conn.getresponse().read()) != RESOURCE:
                        failures.append(index)
            except (OSError, http.client.HTTPException) as error:
                failures.append(error)
            finally:
                conn.close()

        start = time.perf_counter()
        threads = [threading.Thread(target=loader) for _ in range(PAGE_CONNECTIONS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        times.append((time.perf_counter() - start) * 1000.0)
        if failures:
            raise SystemExit("page load failed: %r" % failures[:3])
    return statistics.median(times)


def bulk_mib_s(port, size):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
        conn.sendall(b"GET /bulk.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        received = 0
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
    elapsed = time.perf_counter() - start
    if received < size:
        raise SystemExit("bulk download came short: %d of %d bytes" % (received, size))
    return size / elapsed / (1024 * 1024)


def relay_mib_s(relay_bench, emulator_dir, size):
    done = subprocess.run([relay_bench, "/bulk.bin", str(size)], capture_output=True, text=True,
                          env=dict(os.environ, QVRLBN_SCSI_EMULATOR=emulator_dir), timeout=300)
    found = re.search(r", ([\d.]+) MiB/s", done.stdout)
    if not found:
        raise SystemExit("relay_stream_bench: " + done.stdout + done.stderr)
    return float(found.group(1))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def context_switches(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def idle_wakeups_per_s(pid, tunnel_port, seconds):
    """Wake-ups per second of every thread of the program, idle, with one
    tunnel connection open and quiet after its answer (the idle back-off
    reaches its longest pause after about 26 s; this sees its start)."""
    conn = http.client.HTTPConnection("127.0.0.1", tunnel_port, timeout=30)
    conn.request("GET", "/small.txt", headers={"Connection": "Keep-Alive"})
    conn.getresponse().read()
    time.sleep(1.0)  # past the quick looks and the first steps
    before = context_switches(pid)
    time.sleep(seconds)
    after = context_switches(pid)
    conn.close()
    return (after - before) / seconds


class Figure:
    def __init__(self, name, unit, target=""):
        self.name, self.unit, self.target = name, unit, target
        self.values = []


def fmt(value):
    if value != value:  # NaN
        return "-"
    if abs(value) >= 100:
        return "%.0f" % value
    if abs(value) >= 10:
        return "%.1f" % value
    return "%.3g" % value


def print_table(figures, rounds):
    print("%-52s %-7s %10s %21s  %s" % ("figure", "unit", "median", "spread of %d rounds" % rounds,
                                         "target"))
    for figure in figures:
        if not figure.values:
            continue
        values = sorted(figure.values)
        print("%-52s %-7s %10s %21s  %s" % (
            figure.name, figure.unit, fmt(statistics.median(values)),
            "%s..%s" % (fmt(values[0]), fmt(values[-1])), figure.target))


def make_files(folder, bulk_size):
    with open(os.path.join(folder, "index.htm"), "wb") as out:
        out.write(b"<html></html>")
    with open(os.path.join(folder, "small.txt"), "wb") as out:
        out.write(b"s" * SMALL)
    for index in range(RESOURCES):
        with open(os.path.join(folder, "r%d.bin" % index), "wb") as out:
            out.write(bytes([65 + index % 26]) * RESOURCE)
    with open(os.path.join(folder, "bulk.bin"), "wb") as out:
        block = bytes(range(256)) * 4096
        for _ in range(bulk_size // len(block)):
            out.write(block)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder (stage/, bin/, bench/)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=2, help="length of each wrk run")
    parser.add_argument("--bulk-mib", type=int, default=16)
    parser.add_argument("--requests", type=int, default=100)
    parser.add_argument("--windows-server",
                        help="qvrlbnsvr.exe of the Windows build, run under Wine for its "
                             "keep-alive figure beside the Linux program's")
    parser.add_argument("--before-server",
                        help="the program before the work (%s), for the CPU figure's "
                             "reference" % BEFORE_COMMIT)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    server = os.path.join(build, "stage", "qvrlbnsvr")
    emulator = os.path.join(build, "bin", "qvrlbn_emulator")
    relay_bench = os.path.join(build, "bench", "relay_stream_bench")
    console_rig.SERVER = tunnel_rig.SERVER = server
    console_rig.EMULATOR = tunnel_rig.EMULATOR = emulator
    bulk_size = options.bulk_mib * 1024 * 1024
    seconds = options.seconds

    print("machine: %d cores, load average %.2f %.2f %.2f at the start"
          % ((os.cpu_count(),) + os.getloadavg()))
    sys.stdout.flush()

    files = tempfile.mkdtemp(prefix="qvbench-files-")
    os.chmod(files, 0o755)
    make_files(files, bulk_size)
    rig = nginx_console = nginx_tls = nginx_files = signed_in = None
    tunnels = contextlib.ExitStack()
    try:
        rig = console_rig.Rig(controllers=2, https=True)
        os.chmod(rig.root, 0o755)
        rig.output.wait_line(r"^Configuration server \(HTTPS\) runs on port ")
        images = os.path.join(rig.path("prog"), "webguiroot", "images")
        nginx_console = console_bench.Nginx(images)
        # The same file over TLS with the console's own (self-made) pair.
        nginx_tls = console_bench.Nginx(images, tls=(os.path.join(rig.path("prog"), "console.crt"),
                                                     os.path.join(rig.path("prog"), "console.key")))
        # A console with an account, for the sign-in figure only: the others
        # measure pages without credentials.
        signed_in = access_rig.AccessRig(controllers=1)
        signed_in.add_user("admin", signin_flood.PASSWORD)
        nginx_files = console_bench.Nginx(files)
        tunnel_server, tunnel_emulator, tunnel_port = tunnels.enter_context(
            running_tunnel(nginx_files.port))
        windows_port = None
        if options.windows_server:
            windows_port = tunnels.enter_context(running_windows_console(options.windows_server))

        F = Figure
        figures = {
            "ka1": F("console static keep-alive, 1 conn / nginx", "ratio", ">= 0.8"),
            "ka5": F("console static keep-alive, 5 conns / nginx", "ratio", ">= 0.5"),
            "ka1_rps": F("  console static keep-alive, 1 conn", "req/s"),
            "ka1_ng": F("  nginx static keep-alive, 1 conn", "req/s"),
            "ka5_rps": F("  console static keep-alive, 5 conns", "req/s"),
            "ka5_ng": F("  nginx static keep-alive, 5 conns", "req/s"),
            "wka1": F("Windows console (Wine) keep-alive, 1 conn / Linux", "ratio",
                      "(record)"),
            "wka5": F("Windows console (Wine) keep-alive, 5 conns / Linux", "ratio",
                      "(record)"),
            "wka1_rps": F("  Windows console (Wine) static keep-alive, 1 conn", "req/s"),
            "wka5_rps": F("  Windows console (Wine) static keep-alive, 5 conns", "req/s"),
            "tls1": F("console HTTPS static keep-alive, 1 conn / nginx HTTPS", "ratio", ">= 0.8"),
            "tls5": F("console HTTPS static keep-alive, 5 conns / nginx HTTPS", "ratio",
                      ">= 0.5"),
            "tls1_rps": F("  console HTTPS static keep-alive, 1 conn", "req/s"),
            "tls1_ng": F("  nginx HTTPS static keep-alive, 1 conn", "req/s"),
            "tls5_rps": F("  console HTTPS static keep-alive, 5 conns", "req/s"),
            "tls5_ng": F("  nginx HTTPS static keep-alive, 5 conns", "req/s"),
            "cgi": F("console controllers page / static, keep-alive 1 conn", "ratio", ">= 0.5"),
            "cgi_rps": F("  console controllers page, keep-alive 1 conn", "req/s"),
            "nc1": F("console new connection each, 1 conn / nginx", "ratio", ">= 0.5"),
            "nc5": F("console new connection each, 5 conns / nginx", "ratio", ">= 0.5"),
            "nc1_rps": F("  console new connection each, 1 conn", "req/s"),
            "nc1_ng": F("  nginx new connection each, 1 conn", "req/s"),
            "nc5_rps": F("  console new connection each, 5 conns", "req/s"),
            "nc5_ng": F("  nginx new connection each, 5 conns", "req/s"),
            "fifty": F("console: of 50 keep-alive clients at once, served in 10 s", "clients",
                       "50"),
            "fifty_p99": F("console: 50 at once, p99 - 2 x nginx p99", "ms",
                           "<= %d (a turn)" % SLOT_WAIT_MS),
            "fifty_p99_c": F("  console 50 keep-alive clients at once, p99 answer", "ms"),
            "fifty_p99_n": F("  nginx 50 keep-alive clients at once, p99 answer", "ms"),
            "ka50": F("  console static keep-alive, 50 conns (wrk)", "req/s"),
            "tnew": F("tunnel small GET new conn p50 - direct p50", "ms", "<= 1"),
            "tnew_t": F("  tunnel small GET new conn p50", "ms"),
            "tnew_d": F("  direct (nginx) small GET new conn p50", "ms"),
            "tka": F("tunnel small GET keep-alive p50 - direct p50", "ms", "<= 0.5"),
            "tka_t": F("  tunnel small GET keep-alive p50", "ms"),
            "tka_d": F("  direct (nginx) small GET keep-alive p50", "ms"),
            "page": F("tunnel page 20x1KiB over 6 conns / direct", "ratio", "<= 3"),
            "page_t": F("  tunnel page 20x1KiB over 6 conns", "ms"),
            "page_d": F("  direct (nginx) page 20x1KiB over 6 conns", "ms"),
            "bulk": F("tunnel bulk / raw 2 KiB READ BUFFER stream", "ratio", ">= 0.9"),
            "bulk_t": F("  tunnel bulk %d MiB" % options.bulk_mib, "MiB/s"),
            "bulk_r": F("  raw 2 KiB READ BUFFER stream, same relay", "MiB/s"),
            "bulk_d": F("  direct (nginx) bulk", "MiB/s"),
            "cpu_ratio": F("daemon CPU per tunnelled MiB / before", "ratio", "<= 0.5"),
            "cpu": F("  daemon CPU per tunnelled MiB", "ms/MiB"),
            "cpu_old": F("  the program before (%s), same way" % BEFORE_COMMIT, "ms/MiB"),
            "idle": F("daemon wake-ups/s, idle, one quiet tunnel conn", "1/s"),
            "guess": F("console signed-in page p99, 50 clients guessing passwords", "ms",
                       "<= 100"),
            "guess_q": F("  the same page p99 without them", "ms"),
            "guess_n": F("  guesses answered (by status on the console)", "count"),
        }
        static = rig.url("/index.htm")
        ng_static = nginx_console.url("/index.htm")
        for round_number in range(options.rounds):
            print("round %d of %d ..." % (round_number + 1, options.rounds), file=sys.stderr)
            put = lambda key, value: figures[key].values.append(value)  # noqa: E731
            for conns, key in ((1, "ka1"), (5, "ka5")):
                mine = wrk_rps(static, conns, seconds, KEEP_ALIVE)
                theirs = wrk_rps(ng_static, conns, seconds, KEEP_ALIVE)
                put(key + "_rps", mine)
                put(key + "_ng", theirs)
                put(key, mine / theirs if theirs else float("nan"))
                if windows_port:
                    windows = wrk_rps("http://127.0.0.1:%d/index.htm" % windows_port, conns,
                                      seconds, KEEP_ALIVE)
                    put("w" + key + "_rps", windows)
                    put("w" + key, windows / mine if mine else float("nan"))
            https_static = "https://127.0.0.1:%d/index.htm" % rig.https_port
            for conns, key in ((1, "tls1"), (5, "tls5")):
                mine = wrk_rps(https_static, conns, seconds, KEEP_ALIVE)
                theirs = wrk_rps(nginx_tls.url("/index.htm"), conns, seconds, KEEP_ALIVE)
                put(key + "_rps", mine)
                put(key + "_ng", theirs)
                put(key, mine / theirs if theirs else float("nan"))
            cgi = wrk_rps(rig.url("/controllers.cgi"), 1, seconds, KEEP_ALIVE)
            put("cgi_rps", cgi)
            put("cgi", cgi / figures["ka1_rps"].values[-1])
            for conns, key in ((1, "nc1"), (5, "nc5")):
                mine = wrk_rps(static, conns, seconds, CLOSE)
                theirs = wrk_rps(ng_static, conns, seconds, CLOSE)
                put(key + "_rps", mine)
                put(key + "_ng", theirs)
                put(key, mine / theirs if theirs else float("nan"))
            served, mine = clients_at_once(rig.port, 50, 10.0)
            _, theirs = clients_at_once(nginx_console.port, 50, 10.0)
            put("fifty", served)
            put("fifty_p99_c", p99_ms(mine))
            put("fifty_p99_n", p99_ms(theirs))
            put("fifty_p99", p99_ms(mine) - 2 * p99_ms(theirs))
            put("ka50", wrk_rps(static, 50, seconds, KEEP_ALIVE))

            tunnel = new_connection_p50(tunnel_port, "/small.txt", options.requests)
            direct = new_connection_p50(nginx_files.port, "/small.txt", options.requests)
            put("tnew_t", tunnel)
            put("tnew_d", direct)
            put("tnew", tunnel - direct)
            tunnel = keep_alive_p50(tunnel_port, "/small.txt", options.requests)
            direct = keep_alive_p50(nginx_files.port, "/small.txt", options.requests)
            put("tka_t", tunnel)
            put("tka_d", direct)
            put("tka", tunnel - direct)
            tunnel = page_ms(tunnel_port, 5)
            direct = page_ms(nginx_files.port, 5)
            put("page_t", tunnel)
            put("page_d", direct)
            put("page", tunnel / direct)
            cpu_before = cpu_seconds(tunnel_server.process.pid)
            tunnel = bulk_mib_s(tunnel_port, bulk_size)
            cpu = cpu_seconds(tunnel_server.process.pid) - cpu_before
            raw = relay_mib_s(relay_bench, tunnel_emulator.dir, bulk_size)
            put("bulk_t", tunnel)
            put("bulk_r", raw)
            put("bulk_d", bulk_mib_s(nginx_files.port, bulk_size))
            put("bulk", tunnel / raw)
            put("cpu", cpu * 1000.0 / options.bulk_mib)
            if options.before_server:
                old = before_cpu_ms_per_mib(options.before_server, nginx_files.port, bulk_size)
                put("cpu_old", old)
                put("cpu_ratio", cpu * 1000.0 / options.bulk_mib / old)
            put("idle", idle_wakeups_per_s(tunnel_server.process.pid, tunnel_port, 2.0))
            quiet, busy, counts = signin_flood.signed_in_p99_during_guessing(signed_in.port,
                                                                             seconds)
            put("guess_q", quiet)
            put("guess", busy)
            put("guess_n", sum(counts.values()))
            print("  guesses by answer: %s" % dict(sorted(counts.items())), file=sys.stderr)
        alive = rig.server.poll() is None and tunnel_server.process.poll() is None
        print()
        print_table(figures.values(), options.rounds)
        print()
        print("programs still running afterwards: %s" % ("yes" if alive else "NO"))
        print("load average %.2f %.2f %.2f at the end" % os.getloadavg())
    finally:
        tunnels.close()
        for nginx in (nginx_console, nginx_tls, nginx_files):
            if nginx is not None:
                nginx.stop()
        for console in (rig, signed_in):
            if console:
                console.stop()
        shutil.rmtree(files, ignore_errors=True)


if __name__ == "__main__":
    main()
