"""The program with its console, its accounts and a second address.

Runs inside a network namespace of the test's own (see access_test.py) whose
loopback interface also holds OTHER_ADDRESS, so that a client can reach the
console from an address outside the loopback network.
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "console_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import console_rig  # noqa: E402
from console_rig import Rig, run_curl, split_response  # noqa: E402,F401

# Documentation addresses, on an interface of the test's own namespace only.
OTHER_ADDRESS = "192.0.2.1"


def add_other_address():
    """OTHER_ADDRESS on the namespace's loopback; False when it cannot be added."""
    step = ["ip", "address", "add", OTHER_ADDRESS + "/32", "dev", "lo"]
    return subprocess.run(step, capture_output=True).returncode == 0


class AccessRig(Rig):
    """The console rig with the accounts tool commands of its program."""

    def program(self):
        return os.path.join(self.path("prog"), os.path.basename(console_rig.SERVER))

    def tool(self, *args, password=None):
        """(exit code, output) of a tool command; `password` goes to its
        standard input, which is no terminal."""
        done = subprocess.run([self.program(), *args], input=(password or "").encode(),
                              capture_output=True, timeout=60, cwd=self.path("cwd"))
        return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace")

    def add_user(self, name, password):
        code, output = self.tool("-adduser", name, password=password + "\n")
        if code != 0:
            raise AssertionError("-adduser %s failed (%d): %s" % (name, code, output))

    def users_path(self):
        return os.path.join(self.path("prog"), "qvrlbnusers.conf")

    def https_url(self, target="/", host="127.0.0.1"):
        return "https://%s:%d%s" % (host, self.https_port, target)


def exchange(url, *curl_args, data=None, source=None, host=None, basic=None, cookie=None,
             accept=None, method=None):
    """(status code, {lower-case header: value}, body text) of one request
    made with curl (certificates not checked: the tests that check them say
    so)."""
    args = ["-i", "-k", "--max-time", "60"]
    if source:
        args += ["--interface", source]
    if host:
        args += ["-H", "Host: " + host]
    if basic:
        args += ["-u", "%s:%s" % basic]
    if cookie:
        args += ["-b", cookie]
    if accept:
        args += ["-H", "Accept: " + accept]
    if data is not None:
        args += ["--data-raw", data]
    if method:
        args += ["-X", method]
    code, raw = run_curl(*args, *curl_args, url)
    if code != 0:
        raise AssertionError("curl %s failed with %d" % (url, code))
    status, headers, body = split_response(raw)
    return int(status.split()[1]), headers, body.decode("utf-8", "replace")


def session_cookie(headers):
    """The name=value part of the session cookie a response sets."""
    match = re.match(r"(qvrlbnsvr_session=[0-9a-f]{64});", headers.get("set-cookie", ""))
    return match.group(1) if match else None
