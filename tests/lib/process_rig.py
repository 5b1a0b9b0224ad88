"""Helpers shared by the tests and benchmarks that start processes."""

import os
import re
import socket
import subprocess
import sys
import threading
import time


def free_port():
    """A loopback TCP port that nothing listened on a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self._lock:
                self._lines.append(raw.decode("latin-1").rstrip("\r\n"))

    def snapshot(self):
        with self._lock:
            return list(self._lines)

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
