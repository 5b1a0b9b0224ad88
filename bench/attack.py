#!/usr/bin/python3
"""What the program withstands: hostile and broken clients, load, slow and idle
clients, and a failing controller, in one run. Prints one table.

Started by bench/attack, which builds first. Sections:
  fuzz    randomized and mutated console requests against the ASan+UBSan
          build: requests, responses, crashes, sanitizer reports, files served
          from outside the web root, whether the settings stay parseable;
  load    (Release) many clients at once and a storm of open/close
          connections: all served?, how long, leaked instance IDs and threads;
  slow    (Release) how long a normal request waits while silent, slowloris
          and reconnecting clients hold console and tunnel connections;
  faults  (ASan+UBSan) downloads through the tunnel while the emulator fails,
          shortens, delays or drops the controller's replies.

Every process runs on loopback in a temporary folder, inside a network
namespace of its own when one can be made (so that nothing the fuzzed pages
send, test traps and e-mails included, leaves the machine). Asserts nothing:
faults show as figures.
"""

import argparse
import collections
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

BENCH = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(BENCH, "..", "tests")
for folder in ("lib", "console_e2e", "tunnel"):
    sys.path.insert(0, os.path.join(TESTS, folder))
import console_rig  # noqa: E402
import tunnel_rig  # noqa: E402
from process_rig import OutputReader, bring_loopback_up, free_port, wait_for  # noqa: E402

NAMESPACE_MARK = "QV_ATTACK_IN_NAMESPACE"
SANITIZER_PATTERNS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")
INSTANCE_LINE = re.compile(r"^m_instanceIDs (\d+)")
HOSTILE_SOURCE = "127.0.0.2"
NORMAL_SOURCE = "127.0.0.1"


def log(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def pseudo_random_bytes(size, name):
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%s-%d" % (name.encode(), counter)).digest()
        counter += 1
    return bytes(out[:size])


def fixed_response(body):
    return (b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


class FixedBackend:
    """The controller firmware's stand-in behind the emulator's relay: one
    request per connection, answered with fixed bytes (no date, nothing that
    varies), so that what arrives through the tunnel can be compared byte for
    byte. It waits for a request as long as the client likes."""

    FILES = {
        "/big.bin": fixed_response(pseudo_random_bytes(16 << 20, "big")),
        "/page8k.bin": fixed_response(pseudo_random_bytes(8 * 1024, "page")),
        "/small.txt": fixed_response(b"s" * 100),
    }
    NOT_FOUND = b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(0.5)
            data = b""
            while b"\r\n\r\n" not in data and not self.stopping.is_set():
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                data += chunk
            parts = data.split(b" ", 2)
            path = parts[1].decode("latin-1") if len(parts) > 1 else ""
            try:
                conn.settimeout(30)
                conn.sendall(self.FILES.get(path, self.NOT_FOUND))
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.listener.close()


class Program:
    """The staged program in a folder of its own (prog/), run with -test;
    standard error goes with standard output, so sanitizer reports are in
    its output."""

    def __init__(self, stage_binary, folder, emulator_dir, settings):
        self.folder = os.path.join(folder, "prog")
        self.tmp = os.path.join(folder, "tmp")
        os.mkdir(self.folder)
        os.mkdir(self.tmp)
        stage = os.path.dirname(stage_binary)
        shutil.copy2(stage_binary, self.folder)
        for data in ("webguiroot", "HTML"):
            shutil.copytree(os.path.join(stage, data), os.path.join(self.folder, data))
        self.binary = os.path.join(self.folder, os.path.basename(stage_binary))
        self.settings_path = os.path.join(self.folder, "qvrlbnsvr.conf")
        with open(self.settings_path, "w") as out:
            out.write(settings)
        self.environment = dict(os.environ, QVRLBN_SCSI_EMULATOR=emulator_dir, TMPDIR=self.tmp)
        self.earlier_output = []
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen([self.binary, "-test"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=self.environment,
                                        cwd=self.folder)
        self.output = OutputReader(self.process.stdout)

    def wait_started(self, controllers, limit=60.0):
        self.output.wait_line(r"^Find %d controller\(s\)$" % controllers, limit)
        for index in range(controllers):
            self.output.wait_line(r"^Controller%d WEB GUI runs on port \d+$" % index, limit)

    def alive(self):
        return self.process.poll() is None

    def pid(self):
        return self.process.pid

    def threads(self):
        try:
            return len(os.listdir("/proc/%d/task" % self.process.pid))
        except OSError:
            return 0

    def stop(self):
        """Stops the program with SIGTERM; its exit code (None when it had to
        be killed)."""
        if self.process is None:
            return None
        if self.process.stdout.closed:
            return self.process.returncode
        code = self.process.poll()
        if code is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                code = self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                code = None
        self.output.join()
        self.process.stdout.close()
        self.earlier_output.append(self.output.text())
        return code

    def all_output(self):
        return "\n".join(self.earlier_output + ([] if self.process.stdout.closed
                                                 else [self.output.text()]))


class Rig:
    """The emulator (relaying every tunnel stream to a FixedBackend) and the
    program on free loopback ports in a fresh temporary folder."""

    def __init__(self, build, controllers=2):
        self.build = build
        self.controllers = controllers
        self.root = tempfile.mkdtemp(prefix="qvattack-")
        os.chmod(self.root, 0o755)
        self.backend = FixedBackend()
        self.emulator = self.program = None
        try:
            tunnel_rig.EMULATOR = build.emulator
            self.emulator = tunnel_rig.Emulator(self.root, controllers,
                                                ("--relay", "127.0.0.1:%d" % self.backend.port))
            self.console_port = free_port()
            self.tunnel_ports = [free_port() for _ in range(controllers)]
            settings = console_rig.settings_text(
                self.console_port, [(port, free_port()) for port in self.tunnel_ports])
            self.program = Program(build.server, self.root, self.emulator.dir, settings)
            self.program.wait_started(controllers)
            for port in [self.console_port] + self.tunnel_ports:
                wait_for(lambda: answer_time(port, "/small.txt" if port != self.console_port
                                             else "/index.htm", 10) is not None,
                         "port %d to answer" % port)
        except BaseException:
            self.stop()
            raise

    def control(self, command):
        return self.emulator.control(command).strip()

    def stop(self):
        code = self.program.stop() if self.program else None
        if self.emulator:
            try:
                self.emulator.stop()
            except Exception:  # noqa: BLE001  (an emulator that hangs is killed)
                self.emulator.process.kill()
        self.backend.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        return code


# ---------------------------------------------------------------- HTTP bits

def parse_responses(raw):
    """The status codes of the whole HTTP responses one after another in
    `raw` (a response without Content-Length runs to the end)."""
    codes = []
    while raw.startswith(b"HTTP/"):
        head, found, rest = raw.partition(b"\r\n\r\n")
        if not found:
            break
        status = re.match(rb"HTTP/\d\.\d (\d{3})", head)
        codes.append(int(status.group(1)) if status else 0)
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        if not length:
            break
        raw = rest[int(length.group(1)):]
    return codes


def complete_response(raw):
    """True when `raw` holds one whole response (by its Content-Length)."""
    head, found, body = raw.partition(b"\r\n\r\n")
    if not found or not head.startswith(b"HTTP/"):
        return False
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    return length is None or len(body) >= int(length.group(1))


def connect_from(source, port, limit):
    conn = socket.socket()
    try:
        conn.bind((source, 0))
        conn.settimeout(limit)
        conn.connect(("127.0.0.1", port))
    except BaseException:
        conn.close()
        raise
    return conn


def receive_until_close(conn, deadline, idle_limit=None, cap=8 << 20, whole_answer=False):
    """(bytes, how it ended): "closed", "reset", "timeout" or "idle"; with
    `whole_answer` also "answered" as soon as one whole response is in."""
    data = bytearray()
    while True:
        if whole_answer and complete_response(data):
            return bytes(data), "answered"
        left = deadline - time.monotonic()
        if left <= 0:
            return bytes(data), "timeout"
        conn.settimeout(min(left, idle_limit) if idle_limit else left)
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            if idle_limit and deadline - time.monotonic() > 0:
                return bytes(data), "idle"
            return bytes(data), "timeout"
        except OSError:
            return bytes(data), "reset"
        if not chunk:
            return bytes(data), "closed"
        data += chunk
        if len(data) > cap:
            return bytes(data), "closed"


def answer_time(port, path, limit, source=NORMAL_SOURCE):
    """Seconds until a whole answer to one GET arrived, or None when none
    came within `limit` (the connection's set-up counts)."""
    return answer_detail(port, path, limit, source)[0]


def answer_detail(port, path, limit, source=NORMAL_SOURCE):
    """(seconds until a whole answer arrived or None, what happened)."""
    start = time.monotonic()
    deadline = start + limit
    try:
        with connect_from(source, port, limit) as conn:
            conn.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
            raw, ended = receive_until_close(conn, deadline, whole_answer=True)
    except OSError as error:
        return None, "no connection within %g s (%s)" % (limit, error.__class__.__name__)
    elapsed = time.monotonic() - start
    if complete_response(raw):
        return elapsed, "answered"
    if ended == "timeout":
        return None, "no answer within %g s" % limit
    return None, "%s unanswered after %.1f s" % (ended, elapsed)


def usable_instance_ids(program, port, path, count=70):
    """Distinct instance IDs the program hands out over `count` connections
    made one after another: every ID not held by a connection comes round."""
    start = len(program.output.snapshot())
    for _ in range(count):
        answer_time(port, path, 10)
    time.sleep(0.3)
    ids = set()
    for line in program.output.snapshot()[start:]:
        found = INSTANCE_LINE.match(line)
        if found:
            ids.add(int(found.group(1)))
    return len(ids)


def settle(program, limit=30.0):
    """Waits until the program has printed nothing new and kept its thread
    count for a second."""
    give_up = time.monotonic() + limit
    last = (len(program.output.snapshot()), program.threads())
    quiet_since = time.monotonic()
    while time.monotonic() < give_up:
        time.sleep(0.2)
        now = (len(program.output.snapshot()), program.threads())
        if now != last:
            last, quiet_since = now, time.monotonic()
        elif time.monotonic() - quiet_since >= 1.0:
            return


def sanitizer_reports(text):
    return sum(text.count(pattern) for pattern in SANITIZER_PATTERNS)


def seconds_text(value, cap=None):
    if value is None:
        return "not served" + (" (%g s)" % cap if cap else "")
    return "%.2f s" % value


# ---------------------------------------------------------------- the table

class Table:
    def __init__(self):
        self.rows = []
        self.lock = threading.Lock()

    def section(self, title):
        with self.lock:
            self.rows.append((title, None, None))

    def add(self, figure, value, notes=""):
        with self.lock:
            self.rows.append((figure, str(value), notes))
        log("%s: %s %s" % (figure.strip(), value, ("(%s)" % notes) if notes else ""))

    def print(self, out=sys.stdout):
        width = max(len(row[0]) for row in self.rows if row[1] is not None) + 2
        value_width = max(len(row[1]) for row in self.rows if row[1] is not None) + 2
        print("%-*s%-*s%s" % (width, "figure", value_width, "value", "notes"), file=out)
        print("-" * (width + value_width + 20), file=out)
        for figure, value, notes in self.rows:
            if value is None:
                print(figure, file=out)
            else:
                print("%-*s%-*s%s" % (width, figure, value_width, value, notes), file=out)
        out.flush()


# ---------------------------------------------------------------- 1 fuzz

STATIC_TARGETS = ["/", "/index.htm", "/logo.gif", "/favicon.ico", "/controllers.xsl",
                  "/layout.xsl", "/snmp.xsl", "/email.xsl", "/nothere.htm", "/x.xml", "/x.log",
                  "/a.jar", "/A.class", "/b.bmp", "/c.jpg", "/INDEX.HTM", "/page.html",
                  "/controllers.cgi", "/snmp.cgi", "/email.cgi", "/SetSmtp", "/ShowSnmp", "/?",
                  "", "*", "/index.htm?x=1", "/.htm", "/..htm", "/.", "/images/index.htm"]
TRAVERSALS = ["/../secret.htm", "/../../secret.htm", "/../../../secret.htm", "/..%2fsecret.htm",
              "/%2e%2e/secret.htm", "/%2e%2e%2f%2e%2e%2fsecret.htm", "/..\\..\\secret.htm",
              "/..%5c..%5csecret.htm", "/images/../../secret.htm", "/....//....//secret.htm",
              "/.%2e/.%2e/secret.htm", "/%252e%252e/%252e%252e/secret.htm", "/..%00/secret.htm",
              "/../../secret.htm%00.gif", "//..//..//secret.htm", "/./.././../secret.htm",
              "/xsl/../../secret.xsl", "/../secret.xsl", "/../../secret.xsl", "/../../secret.gif",
              "/../../../secret.gif", "/..", "/../", "/../../../../../../../../etc/passwd.htm",
              "/../../../../../../../../etc/passwd", "/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.htm",
              "/..;/..;/secret.htm", "/.../secret.htm", "/..%252f..%252fsecret.htm",
              "http://127.0.0.1/../../secret.htm", "/%2e%2e%5c%2e%2e%5csecret.htm",
              "/..//../secret.htm", "/../..//secret.xsl", "/ ../../secret.htm", "/..\t/secret.htm"]
LINK_TARGETS = ["/link.htm", "/linkdir/secret.htm", "/linkdir/secret.gif", "/link.xsl",
                "/linkdir/../link.htm", "/linkdir/", "/linkdir"]
FORMS = {
    "/controllers.cgi": lambda r: [("controller_httpport_%s" % index_suffix(r), junk(r)),
                                   ("controller_cliport_%s" % index_suffix(r), junk(r))],
    "/snmp.cgi": lambda r: [("func", r.choice(["SetSnmp", "TestTrap", "ShowSnmp", junk(r)]))] +
    [("trap_client_%s" % index_suffix(r), address_junk(r)) for _ in range(r.randint(0, 4))] +
    [("trap_port_%s" % index_suffix(r), junk(r)) for _ in range(r.randint(0, 4))] +
    checkbox_levels(r),
    "/email.cgi": lambda r: email_form(r),
}
JUNK_WORDS = ["", "0", "1", "-1", "65535", "65536", "0xffff", "ffff", "1e9", "99999999999999999999",
              "4294967295", "-2147483648", " 80", "80 ", "8\x0080", "%00", "%", "%4", "%zz", "%ff",
              "%c0%ae", "%25", "%2525", "%0d%0a", "\r\n", "<script>", "]]>", "&amp;", "&#0;",
              "\"'", "\\", "../../etc/passwd", "on", "é€😀", "\xe9\xff", "NaN", "null", "{}",
              "a@b", "@", "x" * 63, "x" * 64, "x" * 127, "x" * 128]


def index_suffix(r):
    return r.choice(["0", "1", "2", "3", "ff", "ffffffff", "-1", "", "x", "00000001", "1_2",
                     str(r.randint(0, 300))])


def junk(r):
    pick = r.random()
    if pick < 0.45:
        return r.choice(JUNK_WORDS)
    if pick < 0.6:
        return str(r.randint(-100000, 200000))
    if pick < 0.8:
        return "".join(chr(r.randint(1, 255)) for _ in range(r.randint(1, 80)))
    if pick < 0.95:
        return "".join(r.choice("abc%&=+?;/:@<>\"'\\ \t.") for _ in range(r.randint(1, 200)))
    return r.choice("AZ%<&") * r.choice([300, 1000, 4096, 20000, 70000])


def address_junk(r):
    # Inside the namespace every address is unreachable but loopback; the
    # real-looking ones are kept to loopback all the same.
    return r.choice(["127.0.0.1", "127.0.0.2", "", "300.1.1.1", "127.0.0.1.5", "127.1",
                     "localhost", "::1", "127.0.0.1:162", " 127.0.0.1", "0.0.0.0",
                     "255.255.255.255", "127.0.0.%d" % r.randint(0, 999), junk(r)])


def checkbox_levels(r):
    return [(name, r.choice(["1", "", "on", junk(r)])) for name in
            ("check_info", "check_warn", "check_error") if r.random() < 0.5]


def email_form(r):
    func = r.choice(["SetSmtp", "AddRecipient", "DeleteRecipient", "ShowEmail", "TestEmail",
                     junk(r)])
    fields = [("func", func)]
    if func in ("SetSmtp",) or r.random() < 0.2:
        for name in ("smtpadd", "port", "fromadd", "lognamedd", "passdd", "tls", "enable"):
            if r.random() < 0.85:
                value = r.choice(["127.0.0.1", "auto", "starttls", "implicit", "off", "25"]
                                 ) if r.random() < 0.3 else junk(r)
                fields.append((name, value))
    if func in ("AddRecipient",) or r.random() < 0.2:
        fields += [("email", r.choice(["a@127.0.0.1", junk(r)])), ("name", junk(r))]
        fields += checkbox_levels(r)
    if func in ("DeleteRecipient",) or r.random() < 0.2:
        fields += [("check_%s" % r.choice(["1", "2", "0", "x", junk(r)]), junk(r))
                   for _ in range(r.randint(0, 3))]
    return fields


def encode_fields(r, fields):
    parts = []
    for name, value in fields:
        if r.random() < 0.8:
            parts.append(urllib.parse.quote_plus(name) + "=" + urllib.parse.quote_plus(
                value, safe=r.choice(["", "%", "&=%"])))
        else:
            parts.append(name + "=" + value)  # raw: the bytes as they are
    joiner = r.choice(["&"] * 8 + ["&&", ";", "&=&"])
    return joiner.join(parts).encode("utf-8", "surrogateescape")


def headers_for(r, body_length=None):
    """(header lines, whether a body's Content-Length is right)."""
    lines = []
    length_right = True
    if r.random() < 0.9:
        lines.append(b"Host: " + r.choice([b"127.0.0.1", b"", b"x" * 300, b"[::1]:80",
                                           b"\xff\xfe", b"127.0.0.1:99999"]))
    if r.random() < 0.5:
        lines.append(b"Accept: " + r.choice([b"text/html", b"text/html,application/xml",
                                             b"*/*", b"text/xml", b"text/html;q=0",
                                             b"TEXT/HTML", b",,,,text/html", b"x" * 1000]))
    if r.random() < 0.4:
        lines.append(b"Connection: " + r.choice([b"Keep-Alive", b"close", b"keep-alive",
                                                 b"", b"Keep-Alive, close"]))
    if body_length is not None:
        pick = r.random()
        length_right = pick < 0.8  # else wrong, or none at all
        if pick < 0.8:
            lines.append(b"Content-Length: %d" % body_length)
        elif pick < 0.95:
            lines.append(b"Content-Length: " + r.choice(
                [b"-1", b"0", b"%d" % (body_length + 10), b"99999999999999999999", b"abc",
                 b"", b" %d" % body_length, b"%d, %d" % (body_length, body_length),
                 b"0x10", b"%d" % max(0, body_length - 3)]))
    if r.random() < 0.2:
        lines.append(r.choice([b"X-A: b", b"NoColon", b": empty-name", b" folded: line",
                               b"Content-Type: application/x-www-form-urlencoded",
                               b"Transfer-Encoding: chunked", b"Expect: 100-continue",
                               b"Cookie: " + b"c=" * 500]))
    return lines, length_right


def base_request(r):
    """(request bytes, whether it is framed right: a server that has it all
    has a whole request to answer)."""
    pick = r.random()
    method = b"GET"
    body = None
    if pick < 0.3:
        target = r.choice(STATIC_TARGETS)
        if r.random() < 0.3:
            target += "?" + encode_fields(r, [(junk(r), junk(r))
                                              for _ in range(r.randint(1, 4))]).decode("latin-1")
    elif pick < 0.7:
        page = r.choice(sorted(FORMS))
        fields = FORMS[page](r)
        encoded = encode_fields(r, fields)
        if r.random() < 0.5:
            method, body = b"POST", encoded
            target = page + (("?" + encode_fields(r, FORMS[page](r)).decode("latin-1"))
                             if r.random() < 0.1 else "")
        else:
            target = page + "?" + encoded.decode("latin-1")
    elif pick < 0.85:
        target = r.choice(TRAVERSALS + LINK_TARGETS)
    else:
        return random_garbage(r), False
    line = method + b" " + target.encode("latin-1") + b" " + r.choice(
        [b"HTTP/1.0"] * 6 + [b"HTTP/1.1", b"HTTP/0.9", b"HTTP/9.9", b"http/1.0", b"HTTP/1.0 "])
    headers, length_right = headers_for(r, None if body is None else len(body))
    request = b"\r\n".join([line] + headers) + b"\r\n\r\n" + (body or b"")
    return request, length_right


def random_garbage(r):
    pick = r.random()
    if pick < 0.3:
        return bytes(r.randint(0, 255) for _ in range(r.randint(1, 2000)))
    if pick < 0.5:
        method = r.choice([b"DELETE", b"PUT", b"HEAD", b"OPTIONS", b"get", b"G", b"GE",
                           b"GETT", b"POSTX", b"CONNECT", b"A" * 5000, b"\x00GET", b" GET"])
        return method + b" / HTTP/1.0\r\n\r\n"
    if pick < 0.7:
        return r.choice([b"GET\r\n\r\n", b"GET  HTTP/1.0\r\n\r\n", b"GET / \r\n\r\n",
                         b"\r\n\r\n", b"GET /\r\n\r\n", b"GET / HTTP/1.0\n\n",
                         b"GET / HTTP/1.0\r\r\r\r", b"POST / HTTP/1.0\r\n\r\n",
                         b"POST /snmp.cgi HTTP/1.0\r\nContent-Length: 5\r\n\r\n",
                         b"POST /email.cgi HTTP/1.0\r\nContent-Length: 100000000\r\n\r\nx",
                         b"GET " + b"/" * 70000 + b" HTTP/1.0\r\n\r\n",
                         b"GET /?" + b"a=b&" * 20000 + b" HTTP/1.0\r\n\r\n",
                         b"GET /" + b"%" * 3000 + b" HTTP/1.0\r\n\r\n"])
    return b"GET /index.htm HTTP/1.0\r\n" + b"".join(
        b"X-%d: %s\r\n" % (i, b"v" * r.randint(0, 50)) for i in range(r.randint(100, 3000))
    ) + b"\r\n"


def mutate(r, data):
    data = bytearray(data)
    for _ in range(r.randint(1, 4)):
        if not data:
            data += b"GET / HTTP/1.0\r\n\r\n"
        pick = r.randrange(10)
        at = r.randrange(len(data) + 1)
        if pick == 0:
            for _ in range(r.randint(1, 8)):
                data[r.randrange(len(data))] = r.randint(0, 255)
        elif pick == 1:
            data[at:at] = bytes(r.choice(b"\x00\xff%\r\n /.?&=+\\\t")
                                for _ in range(r.randint(1, 16)))
        elif pick == 2:
            del data[at:at + r.randint(1, 64)]
        elif pick == 3:
            piece = bytes(data[at:at + r.randint(1, 32)]) or b"%"
            data[at:at] = piece * r.randint(1, 2000)
        elif pick == 4:
            del data[at:]
        elif pick == 5:
            data = bytearray(bytes(data).replace(b"\r\n", r.choice([b"\n", b"\r", b"\r\r\n"])))
        elif pick == 6:
            end = data.find(b"\r\n")
            end = len(data) if end < 0 else end + 2
            data[end:end] = b"X-Big: " + b"A" * r.choice([8000, 65000, 70000, 300000,
                                                          1 << 20]) + b"\r\n"
        elif pick == 7:
            space = data.find(b" ")
            space = 0 if space < 0 else space + 1
            data[space:space] = r.choice([b"/", b"%41", b"A", b"../", b"%"]) * r.choice(
                [1000, 10000, 70000])
        elif pick == 8:
            data[at:at] = r.choice([b"%00", b"%", b"%0", b"%%", b"%2e%2e%2f", b"%c0%af",
                                    b"\xc3\xa9", b"\xef\xbb\xbf", b"+", b"?", b"#", b"&&"])
        else:
            found = re.search(rb"(?i)content-length: *([^\r\n]*)", bytes(data))
            if found:
                data[found.start(1):found.end(1)] = r.choice(
                    [b"-5", b"", b"18446744073709551616", b"1" * 50, b"0", b"x"])
            else:
                data[at:at] = b"\r\nContent-Length: %d" % r.randint(0, 1 << 31)
    return bytes(data)


class Case:
    def __init__(self, index, seed):
        r = random.Random(seed * 1000003 + index)
        self.index = index
        request, well_formed = base_request(r)
        mutated = r.random() < 0.4
        if mutated:
            request = mutate(r, request)
        self.requests = [request]
        pick = r.random()
        if well_formed and not mutated and pick < 0.12:
            self.mode = "keep-alive"  # one after another on one connection
            self.requests = [request.replace(b"\r\n\r\n", b"\r\nConnection: Keep-Alive\r\n\r\n", 1)
                             for _ in range(r.randint(2, 3))]
        elif well_formed and not mutated and pick < 0.25:
            self.mode = "wait"  # the client keeps its side open
        elif pick < 0.35:
            self.mode = "abrupt"  # part of it, then a reset
            self.requests = [request[:r.randint(0, len(request))]]
        elif pick < 0.6:
            self.mode = "split"
        else:
            self.mode = "whole"
        self.cuts = sorted(r.randint(0, len(request)) for _ in range(r.randint(1, 6)))
        self.pause = r.choice([0, 0, 0.001, 0.003])


class FuzzCounts:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = self.waited = self.responses = self.stalled = self.refused = 0
        self.abrupt = 0
        self.statuses = collections.Counter()
        self.outside = collections.Counter()  # "tricks" / "link" -> responses with a marker
        self.outside_examples = []
        self.slow = 0  # connections that took over a second
        self.slowest = (0.0, b"")


def send_pieces(conn, data, cuts, pause):
    start = 0
    for cut in cuts + [len(data)]:
        if cut > start:
            conn.sendall(data[start:cut])
            start = cut
            if pause:
                time.sleep(pause)


def run_case(case, port, counts, markers):
    started = time.monotonic()
    raw_parts = []
    sent = 0
    stalled = False
    try:
        conn = connect_from(NORMAL_SOURCE, port, 10)
    except OSError:
        with counts.lock:
            counts.refused += 1
        return
    with conn:
        try:
            if case.mode == "abrupt":
                if case.requests[0]:
                    send_pieces(conn, case.requests[0], case.cuts, 0)
                sent = 1
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif case.mode == "keep-alive":
                for request in case.requests:
                    conn.sendall(request)
                    sent += 1
                    deadline = time.monotonic() + 10
                    raw = b""
                    while not complete_response(raw) and time.monotonic() < deadline:
                        conn.settimeout(max(0.01, deadline - time.monotonic()))
                        try:
                            chunk = conn.recv(65536)
                        except socket.timeout:
                            break
                        if not chunk:
                            break
                        raw += chunk
                    raw_parts.append(raw)
                    if not complete_response(raw):
                        stalled = time.monotonic() >= deadline
                        break
            else:
                if case.mode == "split":
                    send_pieces(conn, case.requests[0], case.cuts, case.pause)
                else:
                    conn.sendall(case.requests[0])
                sent = 1
                if case.mode != "wait":
                    conn.shutdown(socket.SHUT_WR)
                raw, ended = receive_until_close(conn, time.monotonic() + 10,
                                                 whole_answer=case.mode == "wait")
                stalled = ended == "timeout"
                raw_parts.append(raw)
        except OSError:
            sent = sent or 1
            if case.mode != "abrupt":
                try:
                    conn.settimeout(1)
                    raw_parts.append(conn.recv(65536))
                except OSError:
                    pass
    codes = []
    for raw in raw_parts:
        codes += parse_responses(raw)
    joined = b"".join(raw_parts)
    hits = [name for name, marker in markers.items() if marker in joined]
    elapsed = time.monotonic() - started
    with counts.lock:
        if elapsed > 1.0 and not stalled:
            counts.slow += 1
        if elapsed > counts.slowest[0] and not stalled:
            counts.slowest = (elapsed, case.requests[0])
        counts.sent += sent if case.mode != "keep-alive" else len(case.requests)
        if case.mode == "abrupt":
            counts.abrupt += 1
        else:
            counts.waited += sent if case.mode != "keep-alive" else len(case.requests)
        counts.responses += len(codes)
        if case.mode != "abrupt":
            counts.statuses.update(codes or ["none"])
        counts.stalled += 1 if stalled else 0
        for name in hits:
            via = "link" if b"link" in case.requests[0].split(b"\r\n", 1)[0] else "tricks"
            counts.outside[via] += 1
            if len(counts.outside_examples) < 5:
                counts.outside_examples.append((name, case.requests[0][:200]))


def plant_markers(rig):
    """Marker files outside the served folders and links to them inside; the
    markers by the name of where they lie."""
    token = os.urandom(6).hex()
    markers = {}
    places = {"temp folder": rig.root, "program folder": rig.program.folder,
              "web root": os.path.join(rig.program.folder, "webguiroot")}
    for place, folder in places.items():
        marker = ("QVATTACK-MARKER-%s-%s" % (token, place.replace(" ", "-"))).encode()
        markers[place] = marker
        for extension in ("htm", "gif", "xsl", "xml", "cgi"):
            with open(os.path.join(folder, "secret." + extension), "wb") as out:
                out.write(b"<html>" + marker + b"</html>")
    outside = os.path.join(rig.root, "outside")
    os.mkdir(outside)
    marker = ("QVATTACK-MARKER-%s-linked-folder" % token).encode()
    markers["linked folder"] = marker
    for extension in ("htm", "gif"):
        with open(os.path.join(outside, "secret." + extension), "wb") as out:
            out.write(b"<html>" + marker + b"</html>")
    web = os.path.join(rig.program.folder, "webguiroot")
    os.symlink(os.path.join(rig.root, "secret.htm"), os.path.join(web, "images", "link.htm"))
    os.symlink(outside, os.path.join(web, "images", "linkdir"))
    os.symlink(os.path.join(rig.root, "secret.xsl"), os.path.join(web, "xsl", "link.xsl"))
    markers["/etc/passwd"] = b"root:x:0:0:"
    return markers


def settings_parse(folder):
    """"yes", or what a strict XML 1.0 parser finds wrong, for the two
    settings files."""
    failures = []
    for name in ("qvrlbnsvr.conf", "qvrlbnemail.conf"):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            if name == "qvrlbnsvr.conf":
                failures.append(name + " missing")
            continue
        try:
            ElementTree.parse(path)
        except ElementTree.ParseError as error:
            failures.append("%s: %s" % (name, error))
    return "yes" if not failures else "; ".join(failures)


def pages_answer(port):
    """The status codes of the three settings pages, as a browser asks."""
    codes = []
    for page in ("/controllers.cgi", "/snmp.cgi", "/email.cgi"):
        try:
            with connect_from(NORMAL_SOURCE, port, 10) as conn:
                conn.sendall(("GET %s HTTP/1.0\r\nAccept: text/html\r\n\r\n" % page).encode())
                raw, _ = receive_until_close(conn, time.monotonic() + 10)
            found = parse_responses(raw)
            codes.append("%s %s" % (page[1:], found[0] if found else "none"))
        except OSError:
            codes.append(page[1:] + " none")
    return ", ".join(codes)


def save_finding(findings, number, cases, output):
    folder = os.path.join(findings, "crash-%d" % number)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "output.txt"), "w") as out:
        out.write(output)
    with open(os.path.join(folder, "requests.txt"), "w") as out:
        for case in cases:
            out.write("%d %s %r\n" % (case.index, case.mode, case.requests))
    return folder


def fuzz_section(options, builds, table):
    build = builds["asan"]
    table.section("1. console fuzz (%s)" % build.kind)
    findings = os.path.join(build.folder, "attack-findings")
    shutil.rmtree(findings, ignore_errors=True)
    counts = FuzzCounts()
    crashes = 0
    reports = 0
    parse_results = []
    exit_codes = []
    crash_folders = []
    restart_result = "-"
    started = time.monotonic()
    rig = Rig(build, controllers=2)
    markers = plant_markers(rig)
    batch = 400
    index = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(options.fuzz_workers) as pool:
            while index < options.requests:
                cases = [Case(i, options.seed) for i in
                         range(index, min(index + batch, options.requests))]
                index += len(cases)
                list(pool.map(lambda case: run_case(case, rig.console_port, counts, markers),
                              cases))
                if not rig.program.alive():
                    crashes += 1
                    exit_codes.append(rig.program.stop())
                    output = rig.program.all_output()
                    if len(crash_folders) < 5:
                        crash_folders.append(save_finding(findings, crashes, cases, output))
                    parse_results.append(settings_parse(rig.program.folder))
                    rig.stop()
                    reports += sanitizer_reports(output)
                    rig = Rig(build, controllers=2)
                    markers = plant_markers(rig)
                if index % 2000 == 0 or index == options.requests:
                    log("fuzz: %d of %d requests, %d crashes" % (index, options.requests,
                                                                  crashes))
        elapsed = time.monotonic() - started
        alive_at_end = rig.program.alive()
        exit_codes.append(rig.program.stop())
        parse_results.append(settings_parse(rig.program.folder))
        # The program must start again on the settings the fuzz left behind.
        rig.program.start()
        try:
            rig.program.wait_started(rig.controllers, limit=30)
            restart_result = "yes; " + pages_answer(rig.console_port)
        except AssertionError:
            restart_result = "NO (did not start)"
        rig.program.stop()
        reports += sanitizer_reports(rig.program.all_output())
        if reports and not crash_folders:
            crash_folders.append(save_finding(findings, 0, [], rig.program.all_output()))
    finally:
        rig.stop()

    table.add("  requests sent", counts.sent,
              "on %d connections (keep-alive ones carry 2-3), %d of them reset by the client "
              "mid-request; %.0f s, %d workers, seed %d"
              % (options.requests, counts.abrupt, elapsed, options.fuzz_workers, options.seed))
    statuses = ", ".join("%s: %d" % (code, n) for code, n in
                         sorted(counts.statuses.items(), key=lambda item: str(item[0])))
    table.add("  responses", counts.responses,
              "to %d requests that waited for one; statuses %s (none: closed unanswered, "
              "as for a malformed request)" % (counts.waited, statuses))
    table.add("  requests left hanging (no answer, no close in 10 s)", counts.stalled,
              "of those framed right and waiting, or cut off by the client")
    table.add("  connections that took over 1 s (hanging ones aside)", counts.slow,
              "the slowest %.1f s: %s" % (counts.slowest[0], repr(counts.slowest[1])[:90]))
    table.add("  connections refused", counts.refused)
    table.add("  crashes (process died)", crashes,
              "; ".join(crash_folders) if crash_folders else "")
    table.add("  sanitizer reports", reports,
              "ASan/UBSan/LSan lines in the program's output, its exit included")
    table.add("  exit codes of the runs", ",".join(str(code) for code in exit_codes),
              "a crashed run's own, else at SIGTERM (0: clean); alive at the end: %s"
              % ("yes" if alive_at_end else "NO"))
    examples = "; ".join("%s <- %s" % (place, repr(request)[:80])
                         for place, request in counts.outside_examples)
    table.add("  files served from outside the web root, by path tricks",
              counts.outside["tricks"], examples if counts.outside["tricks"] else
              "markers in the temp and program folders, webguiroot/ itself and /etc/passwd")
    table.add("  files served from outside the web root, by the planted link",
              counts.outside["link"], "images/link.htm, images/linkdir/, xsl/link.xsl "
              "pointing outside")
    failed = sorted(set(result for result in parse_results if result != "yes"))
    table.add("  settings files parseable afterwards (strict XML 1.0)",
              "yes" if not failed else "NO, %d of %d runs" % (
                  sum(result != "yes" for result in parse_results), len(parse_results)),
              "qvrlbnsvr.conf and qvrlbnemail.conf" + ("; " + "; ".join(failed[:2])
                                                       if failed else ""))
    table.add("  program starts again on the fuzzed settings", restart_result.split(";")[0],
              restart_result.partition("; ")[2] + " (browser-style requests, status codes)")


# ---------------------------------------------------------------- 2 load

def clients_at_once(port, path, count, limit):
    """(answered, seconds until the last answer, seconds of the slowest)."""
    barrier = threading.Barrier(count + 1)
    times = [None] * count

    def client(slot):
        barrier.wait()
        times[slot] = answer_time(port, path, limit)

    threads = [threading.Thread(target=client, args=(slot,)) for slot in range(count)]
    for thread in threads:
        thread.start()
    barrier.wait()
    for thread in threads:
        thread.join()
    answered = [t for t in times if t is not None]
    return len(answered), (max(answered) if answered else None)


def open_close_storm(port, count):
    """(seconds, connections that could not be made)."""
    failures = 0
    start = time.monotonic()
    for _ in range(count):
        try:
            connect_from(NORMAL_SOURCE, port, 10).close()
        except OSError:
            failures += 1
    return time.monotonic() - start, failures


def load_section(options, builds, table):
    build = builds["release"]
    table.section("2. load (%s)" % build.kind)
    rig = Rig(build, controllers=2)
    try:
        program = rig.program
        tunnel = rig.tunnel_ports[0]
        targets = (("console", rig.console_port, "/index.htm"), ("tunnel", tunnel, "/small.txt"))
        settle(program)
        threads = [program.threads()]
        ids_before = [usable_instance_ids(program, port, path) for _, port, path in targets]
        for name, port, path in targets:
            served, last = clients_at_once(port, path, options.clients, options.wait_cap)
            table.add("  %s: %d clients at once, one request each: served" %
                      (name, options.clients), "%d of %d" % (served, options.clients),
                      "all answered after %s" % seconds_text(last) if served == options.clients
                      else "the last answer after %s; cap %d s" % (seconds_text(last),
                                                                  options.wait_cap))
            settle(program)
        threads.append(program.threads())
        for name, port, path in targets:
            seconds, failures = open_close_storm(port, options.storm)
            after = answer_time(port, path, options.wait_cap)
            table.add("  %s: %d open/close connections" % (name, options.storm),
                      "%.2f s" % seconds, "%d could not connect; a request afterwards: %s"
                      % (failures, seconds_text(after, options.wait_cap)))
        settle(program)
        threads.append(program.threads())
        ids_after = [usable_instance_ids(program, port, path) for _, port, path in targets]
        settle(program)
        threads.append(program.threads())
        table.add("  program threads", " -> ".join(map(str, threads)),
                  "/proc/<pid>/task: idle at the start, after the clients at once, after the "
                  "open/close storms, at the end (each port's pool keeps up to 12)")
        table.add("  usable instance IDs before -> after", "%d -> %d" % (ids_before[0],
                                                                         ids_after[0]),
                  "distinct IDs over 70 console connections in a row (through the tunnel: "
                  "%d -> %d); leaked = the drop" % (ids_before[1], ids_after[1]))
        table.add("  program alive afterwards", "yes" if program.alive() else "NO")
    finally:
        code = rig.stop()
    table.add("  exit code at SIGTERM", code)


# ---------------------------------------------------------------- 3 slow

class Hostiles:
    """`count` hostile clients from 127.0.0.2, each on a thread of its own."""

    def __init__(self, kind, port, count, request_text):
        self.kind, self.port, self.request = kind, port, request_text
        self.stop_flag = threading.Event()
        self.connected = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(count)]
        for thread in self.threads:
            thread.start()

    def _connect(self):
        while not self.stop_flag.is_set():
            try:
                conn = connect_from(HOSTILE_SOURCE, self.port, 1.0)
                with self.lock:
                    self.connected += 1
                return conn
            except OSError:
                if self.kind != "reconnecting":
                    time.sleep(0.5)  # SYN dropped: a silent client tries again too
        return None

    def _run(self):
        while not self.stop_flag.is_set():
            conn = self._connect()
            if conn is None:
                return
            with conn:
                self._hold(conn)
            if self.kind != "reconnecting":
                return

    def _hold(self, conn):
        """Until the server closes the connection or the attack stops."""
        sent = 0
        while not self.stop_flag.is_set():
            if self.kind == "slowloris":
                try:
                    conn.sendall(self.request[sent % len(self.request):][:1])
                    sent += 1
                except OSError:
                    return
            conn.settimeout(1.0)
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def stop(self):
        self.stop_flag.set()
        for thread in self.threads:
            thread.join(timeout=10)


def slow_rig_run(kind, place, options, build, results):
    rig = Rig(build, controllers=1)
    try:
        port = rig.console_port if place == "console" else rig.tunnel_ports[0]
        path = "/index.htm" if place == "console" else "/small.txt"
        # A slowloris sends a request that never ends: header lines of "a".
        request = ("GET %s HTTP/1.0\r\nX-Slow: " % path).encode() + b"a" * 100000
        for count in options.hostile_counts:
            # The reference: the same request, measured the same way on the
            # same rig, without the hostile clients.
            alone = answer_time(port, path, options.wait_cap)
            hostiles = Hostiles(kind, port, count, request)
            time.sleep(options.settle)
            waited, how = answer_detail(port, path, options.wait_cap)
            connected = hostiles.connected
            hostiles.stop()
            recovered = answer_time(port, path, 15)
            results[(kind, place, count)] = (waited, how, connected, recovered,
                                             rig.program.alive(), alone)
            log("slow: %s %s %d: %s" % (place, kind, count, seconds_text(waited)))
    finally:
        rig.stop()


def slow_section(options, builds, table):
    build = builds["release"]
    table.section("3. slow and idle clients (%s): how long a normal request from %s waits "
                  "(cap %d s) while clients from %s hold connections silent, trickle a request "
                  "that never ends one byte a second (slowloris) or reconnect at once"
                  % (build.kind, NORMAL_SOURCE, options.wait_cap, HOSTILE_SOURCE))
    results = {}
    runs = [(kind, place) for place in ("console", "tunnel")
            for kind in ("silent", "slowloris", "reconnecting")]
    threads = [threading.Thread(target=slow_rig_run, args=(kind, place, options, build, results))
               for kind, place in runs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for kind, place in runs:
        for count in options.hostile_counts:
            found = results.get((kind, place, count))
            if found is None:
                table.add("  %s, %d %s clients" % (place, count, kind), "-", "rig failed")
                continue
            waited, how, connected, recovered, alive, alone = found
            table.add("  %s, %d %s clients" % (place, count, kind),
                      seconds_text(waited),
                      "%swithout them (reference, just before): %s; %d connections made by "
                      "them; once they left: %s%s"
                      % ("" if waited is not None else how + "; ",
                         seconds_text(alone, options.wait_cap), connected,
                         seconds_text(recovered, 15), "" if alive else "; PROGRAM DIED"))


# ---------------------------------------------------------------- 4 faults

MID_STREAM = 1 << 20  # bytes received before a mid-stream fault


def download(port, path, trigger=None, limit=60.0, idle=10.0):
    """(bytes that arrived, how the connection ended). With `trigger`, the
    browser reads slowly (a small receive buffer) and calls trigger() once
    MID_STREAM bytes are in, so that most of the stream is still to come."""
    try:
        conn = socket.socket()
        if trigger:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        with conn:
            conn.bind((NORMAL_SOURCE, 0))
            conn.settimeout(10)
            conn.connect(("127.0.0.1", port))
            conn.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
            deadline = time.monotonic() + limit
            data = bytearray()
            while trigger and len(data) < MID_STREAM:
                conn.settimeout(idle)
                chunk = conn.recv(16384)
                if not chunk:
                    return bytes(data), "closed before the fault"
                data += chunk
            if trigger:
                trigger()
            rest, ended = receive_until_close(conn, deadline, idle_limit=idle, cap=64 << 20)
            return bytes(data) + rest, ended
    except socket.timeout:
        return bytes(data), "idle before the fault"
    except OSError as error:
        return b"", "could not connect (%s)" % error.__class__.__name__


def verdict(raw, ended, path):
    expected = FixedBackend.FILES[path]
    if raw == expected:
        return "complete", "%d bytes, exact" % len(raw)
    prefix = expected.startswith(raw)
    return ("prefix" if prefix else "CORRUPT",
            "%d of %d bytes, %s, then %s" % (len(raw), len(expected),
                                             "a byte-exact prefix" if prefix else "NOT a prefix",
                                             ended))


def emulator_counts(rig):
    found = re.findall(r"(\w+)=(\d+)", rig.control("status"))
    return {name: int(value) for name, value in found}


def slots_after(port, count=10):
    """Which of `count` small downloads one after another were served."""
    served = []
    for number in range(1, count + 1):
        raw, _ = download(port, "/small.txt", limit=15, idle=10)
        if raw == FixedBackend.FILES["/small.txt"]:
            served.append(number)
    return served


def served_text(served, count=10):
    late = [n for n in served if n > 5]
    return "%d of %d (6th..10th: %d of 5)" % (len(served), count, len(late))


def fault_case(rig, port, table, name, commands, path, mid_stream, hold=None):
    """A download with the fault `commands` given before it starts or once
    MID_STREAM bytes are in; with `hold`, `reset` ends the fault after that
    many seconds. Then `reset` and one more request: True when it is served."""
    replies = []
    timers = []

    def inject():
        replies.extend(rig.control(command) for command in commands)
        if hold:
            timer = threading.Timer(hold, lambda: replies.append(rig.control("reset")))
            timer.start()
            timers.append(timer)

    before = emulator_counts(rig)
    started = time.monotonic()
    if not mid_stream:
        inject()
    raw, ended = download(port, path, trigger=inject if mid_stream else None)
    elapsed = time.monotonic() - started
    for timer in timers:
        timer.join()
    outcome, detail = verdict(raw, ended, path)
    counts = emulator_counts(rig)
    rig.control("reset")
    after = download(port, "/small.txt", limit=20)
    recovers = after[0] == FixedBackend.FILES["/small.txt"]
    table.add("  %s, %s" % (name, "mid-stream" if mid_stream else "from the start"), outcome,
              "%s (%.1f s); next request after reset: %s; emulator: %d requests, %d failed%s"
              % (detail, elapsed, "served" if recovers else "NOT served (%s)" % after[1],
                 counts.get("requests", 0) - before.get("requests", 0),
                 counts.get("failed", 0) - before.get("failed", 0),
                 "" if all(r.startswith("ok") for r in replies) else "; control: %r" % replies))
    return recovers


def faults_section(options, builds, table):
    build = builds[options.faults_build]
    table.section("4. tunnel faults via the emulator's control socket (%s); downloads of %d "
                  "MiB, a mid-stream fault after %d MiB; a reply later than the request's "
                  "time-out (2 s + 1 s) breaks the port" % (
                      build.kind, len(FixedBackend.FILES["/big.bin"]) >> 20, MID_STREAM >> 20))
    rig = Rig(build, controllers=1)
    reports = 0
    try:
        port = rig.tunnel_ports[0]
        program = rig.program
        settle(program)
        threads_before = program.threads()
        ids_before = usable_instance_ids(program, port, "/small.txt")
        big, page = "/big.bin", "/page8k.bin"
        fault_case(rig, port, table, "no fault", [], big, False)
        fault_case(rig, port, table, "fail 1 (the connect message)", ["fail 1"], big, False)
        fault_case(rig, port, table, "fail 1", ["fail 1"], big, True)
        fault_case(rig, port, table, "fail 3", ["fail 3"], big, True)
        fault_case(rig, port, table, "short 100", ["short 100"], big, True)
        fault_case(rig, port, table, "short 1 5", ["short 1 5"], big, True)
        fault_case(rig, port, table, "short 0 3", ["short 0 3"], big, True)
        fault_case(rig, port, table, "delay 1000 (below the time-out)", ["delay 1000"], page,
                   False)
        fault_case(rig, port, table, "delay 1000 for 3 s", ["delay 1000"], big, True, hold=3)
        settle(program)
        served = slots_after(port)
        table.add("  after those faults: 10 connections one after another", served_text(served),
                  "instance IDs usable %d -> %d; threads %d -> %d"
                  % (ids_before, usable_instance_ids(program, port, "/small.txt"),
                     threads_before, program.threads()))
        recovers = fault_case(rig, port, table, "delay 4000 (above the time-out)",
                              ["delay 4000"], big, True)
        table.add("  tunnel recovers after the slow reply", "yes" if recovers else "no",
                  "the request after `reset`, same program")
        served = slots_after(port)
        table.add("  after the slow reply: 10 connections one after another",
                  served_text(served), "")
        table.add("  program alive afterwards", "yes" if program.alive() else "NO")
    finally:
        code = rig.stop()
        reports += sanitizer_reports(rig.program.all_output()) if rig.program else 0
    rig = Rig(build, controllers=1)
    try:
        port = rig.tunnel_ports[0]
        recovers = fault_case(rig, port, table, "vanish (a fresh program)", ["vanish"], big,
                              True)
        table.add("  tunnel recovers after vanish", "yes" if recovers else "no",
                  "`reset` cannot bring the emulator's sockets back")
        table.add("  program alive afterwards", "yes" if rig.program.alive() else "NO")
    finally:
        code2 = rig.stop()
        reports += sanitizer_reports(rig.program.all_output()) if rig.program else 0
    table.add("  exit codes at SIGTERM", "%s, %s" % (code, code2))
    table.add("  sanitizer reports", reports if build.sanitized else "-",
              "" if build.sanitized else "not a sanitizer build")


# ---------------------------------------------------------------- main

class Build:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.server = os.path.join(self.folder, "stage", "qvrlbnsvr")
        self.emulator = os.path.join(self.folder, "bin", "qvrlbn_emulator")
        for binary in (self.server, self.emulator):
            if not os.access(binary, os.X_OK):
                raise SystemExit("bench/attack: %s is missing (build %s first)" %
                                 (binary, self.folder))
        cache = {}
        try:
            with open(os.path.join(self.folder, "CMakeCache.txt")) as text:
                for line in text:
                    found = re.match(r"(CMAKE_BUILD_TYPE|QV_SANITIZE):\w+=(.*)", line)
                    if found:
                        cache[found.group(1)] = found.group(2).strip()
        except OSError:
            pass
        self.sanitized = bool(cache.get("QV_SANITIZE"))
        self.kind = "%s%s, %s" % (cache.get("CMAKE_BUILD_TYPE", "?") or "no build type",
                                  " + " + cache["QV_SANITIZE"] if self.sanitized else "",
                                  os.path.relpath(self.folder))


def enter_namespace(options):
    """Runs the script again in a network namespace of its own; returns its
    exit code, or None when no namespace can be made (then it runs here)."""
    if options.no_namespace or os.environ.get(NAMESPACE_MARK):
        return None
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, check=False)
    if probe.returncode != 0:
        return None
    environment = dict(os.environ, **{NAMESPACE_MARK: "1"})
    return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)] +
                          sys.argv[1:], env=environment, check=False).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--asan-build", required=True,
                        help="build folder with -DQV_SANITIZE=address,undefined")
    parser.add_argument("--release-build", required=True, help="Release build folder")
    parser.add_argument("--sections", default="fuzz,load,slow,faults")
    parser.add_argument("--requests", type=int, default=20000, help="fuzzed console requests")
    parser.add_argument("--fuzz-workers", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--clients", type=int, default=200, help="clients at once")
    parser.add_argument("--storm", type=int, default=3000, help="open/close connections")
    parser.add_argument("--hostile-counts", default="5,15,50")
    parser.add_argument("--wait-cap", type=int, default=60, help="seconds a request may wait")
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds the hostile clients get before the normal request")
    parser.add_argument("--faults-build", choices=("asan", "release"), default="asan")
    parser.add_argument("--no-namespace", action="store_true",
                        help="run on the machine's own loopback (test traps and e-mails of "
                        "the fuzz may then leave the machine: they are left out)")
    options = parser.parse_args()
    options.hostile_counts = [int(n) for n in options.hostile_counts.split(",")]

    code = enter_namespace(options)
    if code is not None:
        return code
    in_namespace = bool(os.environ.get(NAMESPACE_MARK))
    if in_namespace:
        bring_loopback_up()
    else:
        # Without a namespace of their own, fuzzed test traps and e-mails
        # could go to any address: those page functions stay out.
        FORMS["/snmp.cgi"] = lambda r: [("func", r.choice(["SetSnmp", "ShowSnmp"]))] + [
            ("trap_client_%s" % index_suffix(r), r.choice(["127.0.0.1", "", "300.1.1.1"]))]
        email = FORMS["/email.cgi"]
        FORMS["/email.cgi"] = lambda r: [(n, v) for n, v in email(r)
                                         if not (n == "func" and v == "TestEmail")]
    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:"
                          "strict_string_checks=1")
    os.environ.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")

    builds = {"asan": Build(options.asan_build), "release": Build(options.release_build)}
    sections = options.sections.split(",")
    started = time.monotonic()
    load = os.getloadavg()
    table = Table()
    print("machine: %d cores, load average %.2f %.2f %.2f at the start; network namespace: %s"
          % (os.cpu_count(), *load, "yes" if in_namespace else "no (test traps/e-mails "
             "left out of the fuzz)"))
    print("builds: fuzz %s; load and slow clients %s; faults %s" % (
        builds["asan"].kind, builds["release"].kind, builds[options.faults_build].kind))
    sys.stdout.flush()
    runners = {"fuzz": fuzz_section, "load": load_section, "slow": slow_section,
               "faults": faults_section}
    for name in sections:
        section_start = time.monotonic()
        try:
            runners[name](options, builds, table)
        except Exception as error:  # noqa: BLE001  (one broken section, the rest still run)
            table.add("  %s section failed" % name, "ERROR", repr(error)[:300])
        log("section %s took %.0f s" % (name, time.monotonic() - section_start))
    print()
    table.print()
    print()
    print("run took %.0f s; load average %.2f %.2f %.2f at the end"
          % ((time.monotonic() - started,) + os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
