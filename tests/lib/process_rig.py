"""Helpers shared by the tests and benchmarks that start processes."""

import os
import random
import re
import socket
import subprocess
import sys
import threading
import time


# Ports handed to programs that listen later. They lie below the kernel's
# ephemeral range, from which every outgoing connection of every test running
# alongside takes its local port: a port the kernel picked for a probe could
# be taken by such a connection before the program binds it.
_LISTEN_PORTS = range(10000, 32768)


def free_port():
    """A loopback TCP port that nothing was bound to a moment ago."""
    for _ in range(200):
        port = random.choice(_LISTEN_PORTS)
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", port))  # clashes with any address
            except OSError:
                continue
            return port
    raise AssertionError("no free port in %d..%d" % (_LISTEN_PORTS[0], _LISTEN_PORTS[-1]))


def free_port_run(count):
    """The first of `count` consecutive loopback TCP ports that nothing was
    bound to a moment ago."""
    for _ in range(200):
        base = random.choice(_LISTEN_PORTS[:-count])
        probes = []
        try:
            for port in range(base, base + count):
                probe = socket.socket()
                probes.append(probe)
                probe.bind(("0.0.0.0", port))
        except OSError:
            continue
        finally:
            for probe in probes:
                probe.close()
        return base
    raise AssertionError("no %d free ports in a row in %d..%d"
                         % (count, _LISTEN_PORTS[0], _LISTEN_PORTS[-1]))


def wait_for(condition, what, limit=30.0):
    """The first true value of condition(), polled until `limit` seconds pass."""
    give_up = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > give_up:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.02)


class OutputReader:
    """Collects a process's output lines on a thread of its own."""

    def __init__(self, stream):
        self._lines = []
        self._times = []  # time.monotonic() when each line was read
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self._lock:
                self._lines.append(raw.decode("latin-1").rstrip("\r\n"))
                self._times.append(time.monotonic())

    def snapshot(self):
        with self._lock:
            return list(self._lines)

    def stamped(self):
        """[(time.monotonic() when the line was read, line)]"""
        with self._lock:
            return list(zip(self._times, self._lines))

    def text(self):
        return "\n".join(self.snapshot())

    def _wait_search(self, pattern, limit):
        """The first re.Match of `pattern` within one output line."""
        regex = re.compile(pattern)
        return wait_for(lambda: next(filter(None, map(regex.search, self.snapshot())), None),
                        "a line matching %r" % pattern, limit)

    def wait_line(self, pattern, limit=30.0):
        """The whole first line in which `pattern` matches."""
        return self._wait_search(pattern, limit).string

    def wait_match(self, pattern, limit=30.0):
        """The text `pattern` matches in the first line where it matches."""
        return self._wait_search(pattern, limit).group(0)

    def join(self):
        self._thread.join(timeout=10)


def end_process(process, output, limit=30.0):
    """Ends `process` (SIGTERM, then SIGKILL after `limit` seconds) unless
    it has ended, then joins `output`, the OutputReader of its standard
    output, and closes that."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    output.join()
    process.stdout.close()


def rerun_in_network_namespace(script, args, timeout):
    """Runs `script` again inside a new network namespace with `args`; its
    exit code, or 77 (skipped) when no namespace can be made."""
    try:
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    except FileNotFoundError:
        probe = None
    if probe is None or probe.returncode != 0:
        print("no network namespace can be made: skipped")
        return 77
    inner = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(script)] + args,
                           timeout=timeout)
    return inner.returncode


def bring_loopback_up():
    """Inside a new network namespace: its loopback up, or exit 77 (skipped)."""
    try:
        up = subprocess.run(["ip", "link", "set", "lo", "up"]).returncode == 0
    except FileNotFoundError:
        up = False
    if not up:
        print("the namespace's loopback cannot be brought up: skipped")
        sys.exit(77)


class HoardingClients:
    """`count` TCP clients from `source` that connect to 127.0.0.1:`port`, say
    nothing (with `trickle`, send its bytes one by one, one every 0.1 s)
    and, with `reconnect`, connect again whenever the server closes them: a
    client trying to keep every slot of a port."""

    def __init__(self, port, count, source="127.0.0.2", reconnect=True, trickle=b""):
        self._port = port
        self._source = source
        self._reconnect = reconnect
        self._trickle = trickle
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self.connects = 0  # guarded by _lock
        self.closed_by_server = 0  # guarded by _lock
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(count)]
        for thread in self._threads:
            thread.start()

    def _run(self):
        while not self._stopping.is_set():
            try:
                conn = socket.create_connection(("127.0.0.1", self._port), timeout=5,
                                                source_address=(self._source, 0))
            except OSError:
                time.sleep(0.05)
                continue
            with self._lock:
                self.connects += 1
            with conn:
                conn.settimeout(0.1)
                sent = 0
                while not self._stopping.is_set():
                    try:
                        if self._trickle:
                            conn.sendall(self._trickle[sent % len(self._trickle):][:1])
                            sent += 1
                        if conn.recv(4096) == b"":
                            break
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                else:
                    return
            with self._lock:
                self.closed_by_server += 1
            if not self._reconnect:
                return

    def counts(self):
        """(connects made, connections the server closed) so far."""
        with self._lock:
            return self.connects, self.closed_by_server

    def stop(self):
        self._stopping.set()
        for thread in self._threads:
            thread.join(timeout=10)
