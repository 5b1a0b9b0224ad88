"""Headless browsers for the end-to-end tests: chromium (DOM dump, and driven over
its DevTools pipe) and firefox-esr (screenshot), each with a fresh profile."""

import json
import os
import select
import shutil
import struct
import subprocess
import tempfile
import time
import zlib


def chromium_path():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def firefox_path():
    return shutil.which("firefox-esr")


def chromium_args(profile):
    args = [chromium_path(), "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return args


def chromium_dump_dom(url, limit=120):
    with tempfile.TemporaryDirectory() as profile:
        done = subprocess.run(chromium_args(profile) + ["--dump-dom", url],
                              capture_output=True, timeout=limit, check=False)
        return done.stdout.decode("utf-8", "replace")


class DevToolsPipe:
    """Chromium driven over --remote-debugging-pipe: JSON messages, each ended
    by a zero byte, written to the browser's descriptor 3 and read from 4."""

    def __init__(self, env=None):
        """`env`: the browser's environment (a HOME whose NSS database trusts a
        test's certificate authority); this process's when None."""
        self._profile = tempfile.mkdtemp(prefix="qvchromium-")
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()

        def map_descriptors():
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)

        self._process = subprocess.Popen(
            chromium_args(self._profile) + ["--remote-debugging-pipe", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # Descriptors 3 and 4 are kept open across the exec; the
            # originals are closed there.
            preexec_fn=map_descriptors, pass_fds=(3, 4), env=env)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._pending = b""
        self._next_id = 0
        self.session = None

    def close(self):
        try:
            if self._process.poll() is None:
                try:
                    self.call("Browser.close", limit=10)
                except (AssertionError, OSError):
                    pass
            try:
                self._process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        finally:
            os.close(self._to_browser)
            os.close(self._from_browser)
            shutil.rmtree(self._profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self._pending:
            if time.monotonic() > deadline:
                raise AssertionError("chromium did not answer in time")
            ready, _, _ = select.select([self._from_browser], [], [], 0.5)
            if ready:
                chunk = os.read(self._from_browser, 65536)
                if not chunk:
                    raise AssertionError("chromium closed its DevTools pipe")
                self._pending += chunk
        message, _, self._pending = self._pending.partition(b"\0")
        return json.loads(message)

    def call(self, method, params=None, session=None, limit=60):
        self._next_id += 1
        request = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            request["sessionId"] = session
        os.write(self._to_browser, json.dumps(request).encode() + b"\0")
        deadline = time.monotonic() + limit
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise AssertionError("%s failed: %r" % (method, message["error"]))
                return message.get("result", {})

    def open_page(self, url):
        target = self.call("Target.createTarget", {"url": url})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True},
                           session=self.session)
        return result.get("result", {}).get("value")

    def wait_for(self, expression, limit=60):
        """Polls the page until `expression` is truthy; its value."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                value = self.evaluate(expression)
            except AssertionError:
                value = None  # the page is between two documents
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("the page never satisfied " + expression)


def firefox_screenshot(url, picture, home, accept=None, limit=120):
    """Has firefox-esr draw `url` into the PNG file `picture`; a profile and
    HOME of its own under `home`. `accept` replaces the Accept header."""
    profile = os.path.join(home, "profile")
    os.makedirs(profile, exist_ok=True)
    with open(os.path.join(profile, "user.js"), "w") as prefs:
        for name, value in (("browser.shell.checkDefaultBrowser", False),
                            ("datareporting.policy.dataSubmissionEnabled", False),
                            ("toolkit.telemetry.reportingpolicy.firstRun", False),
                            ("app.update.enabled", False)):
            prefs.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        if accept is not None:
            for name in ("network.http.accept", "network.http.accept.default"):
                prefs.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(accept)))
    environment = dict(os.environ, HOME=home, MOZ_HEADLESS="1")
    environment.pop("DISPLAY", None)
    done = subprocess.run(
        [firefox_path(), "--headless", "--no-remote", "--profile", profile,
         "--window-size", "1000,700", "--screenshot", picture, url],
        capture_output=True, timeout=limit, check=False, env=environment, cwd=home)
    return done


def png_pixels(path):
    """(width, height, set of (r, g, b)) of an 8-bit RGB or RGBA PNG file."""
    with open(path, "rb") as picture:
        data = picture.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("not a PNG file")
    offset = 8
    compressed = b""
    width = height = channels = 0
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        offset += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise AssertionError("unexpected PNG format %d/%d" % (depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            compressed += body
    raw = zlib.decompress(compressed)
    stride = width * channels
    previous = bytearray(stride)
    colours = set()
    position = 0
    for _ in range(height):
        kind = raw[position]
        line = bytearray(raw[position + 1:position + 1 + stride])
        position += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            upper_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - upper_left
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - upper_left)
                near = left if pa <= pb and pa <= pc else (up if pb <= pc else upper_left)
                line[i] = (line[i] + near) & 0xFF
        for i in range(0, stride, channels):
            colours.add((line[i], line[i + 1], line[i + 2]))
        previous = line
    return width, height, colours
