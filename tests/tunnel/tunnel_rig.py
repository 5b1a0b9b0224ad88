"""Runs the real server against the controller emulator in a temp folder.

The server binary is copied (with the console's folders) into a folder of
its own, so its settings file is the test's; every port is a free ephemeral
one unless a test wants otherwise.
"""

import hashlib
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import OutputReader, free_port, free_port_run, wait_for  # noqa: E402,F401

SERVER = os.environ.get("QV_SERVER", "")
EMULATOR = os.environ.get("QV_EMULATOR", "")

CONNECT = b"Socket connect!\0"
DISCONNECT = b"Socket disconnect!\0"


def settings_text(ports):
    """A settings file giving controller N the HTTP port ports[N]."""
    # The console off the default port, without HTTPS.
    parts = ["<root><configport>%x</configport><consolehttpsport>0</consolehttpsport>" % free_port()]
    for index, port in enumerate(ports):
        parts.append("<controller%d><httpport>%x</httpport></controller%d>"
                     % (index, port, index))
    parts.append("</root>")
    return "".join(parts)


class TraceEntry:
    """One request of the emulator's trace."""

    def __init__(self, line):
        self.line = line
        self.port = int(re.match(r"scsi(\d+)", line).group(1))
        cdb = bytes.fromhex(re.search(r"cdb=([0-9a-f]{32})", line).group(1))
        self.opcode = cdb[0]
        self.buffer_id = cdb[2]
        self.instance = cdb[3]
        self.length = (cdb[6] << 16) | (cdb[7] << 8) | cdb[8]
        self.ok = "-> ok" in line


class Emulator:
    """The emulator in a folder of its own; with `tcp`, its ports listen on
    loopback TCP as well, and `setting` (the server's QVRLBN_SCSI_EMULATOR)
    names them instead of the folder."""

    def __init__(self, folder, controllers=1, extra=(), tcp=False):
        self.dir = os.path.join(folder, "emu")
        os.mkdir(self.dir)
        self.setting = self.dir
        if tcp:
            address = "127.0.0.1:%d" % free_port_run(controllers)
            extra = ("--tcp", address, *extra)
            self.setting = "tcp:" + address
        self.trace_path = os.path.join(folder, "trace.txt")
        self.process = subprocess.Popen(
            [EMULATOR, "--dir", self.dir, "--controllers", str(controllers),
             "--trace", self.trace_path, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = OutputReader(self.process.stdout)
        self.output.wait_line("^emulator ready$")

    def control(self, command):
        return subprocess.run([EMULATOR, "--dir", self.dir, "--control", command],
                              capture_output=True, text=True, timeout=30).stdout

    def trace(self):
        if not os.path.exists(self.trace_path):
            return []
        with open(self.trace_path, encoding="latin-1") as trace:
            return [TraceEntry(line) for line in trace if "cdb=" in line]

    def stream_writes(self, port=None):
        """(instance, length) of every accepted WRITE BUFFER on buffer 2."""
        return [(e.instance, e.length) for e in self.trace()
                if e.opcode == 0x3B and e.buffer_id == 2 and e.ok
                and (port is None or e.port == port)]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=30)
        self.output.join()
        return code


class Server:
    """The staged program in a folder of its own, run with -test."""

    def __init__(self, folder, emulator, settings=None):
        self.folder = os.path.join(folder, "prog")
        os.mkdir(self.folder)
        stage = os.path.dirname(SERVER)
        shutil.copy2(SERVER, self.folder)
        for data in ("webguiroot", "HTML"):
            if os.path.isdir(os.path.join(stage, data)):
                shutil.copytree(os.path.join(stage, data), os.path.join(self.folder, data))
        self.settings_path = os.path.join(self.folder, "qvrlbnsvr.conf")
        if settings is not None:
            with open(self.settings_path, "w") as out:
                out.write(settings)
        environment = dict(os.environ, QVRLBN_SCSI_EMULATOR=emulator.setting)
        self.process = subprocess.Popen(
            [os.path.join(self.folder, os.path.basename(SERVER)), "-test"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)
        self.output = OutputReader(self.process.stdout)

    def wait_started(self, controllers):
        self.output.wait_line(r"^Find \d+ controller\(s\)$")
        for index in range(controllers):
            self.output.wait_line(r"^Controller%d WEB GUI runs on port \d+$" % index)

    def port_of(self, index):
        line = self.output.wait_line(r"^Controller%d WEB GUI runs on port \d+$" % index)
        return int(line.rsplit(" ", 1)[1])

    def settings(self):
        with open(self.settings_path) as settings:
            return settings.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=60)
        self.output.join()
        return code


def connect(port, limit=30.0):
    """A TCP connection to the local port, retried until it listens."""
    def attempt():
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=60)
        except OSError:
            return None
    return wait_for(attempt, "port %d to listen" % port, limit)


def receive_all(conn):
    """Everything the server sends until it closes the connection."""
    chunks = []
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def http_get(port, path="/", host="127.0.0.1"):
    with connect(port) as conn:
        conn.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, host)).encode())
        return receive_all(conn)


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Backend:
    """A real HTTP server (the standard library's) serving a folder."""

    def __init__(self, folder):
        self.root = os.path.join(folder, "www")
        os.mkdir(self.root)
        handler = lambda *args, **kw: QuietHandler(*args, directory=self.root, **kw)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def add_file(self, name, data):
        with open(os.path.join(self.root, name), "wb") as out:
            out.write(data)
        return hashlib.sha256(data).hexdigest()

    def add_big_file(self, name, size):
        """A file of `size` pseudo-random bytes; returns its sha256."""
        digest = hashlib.sha256()
        block = hashlib.sha512(name.encode()).digest() * 1024  # 64 KiB
        with open(os.path.join(self.root, name), "wb") as out:
            written = 0
            counter = 0
            while written < size:
                piece = bytes((b + counter) & 0xFF for b in block[:256]) + block[256:]
                piece = piece[:size - written]
                out.write(piece)
                digest.update(piece)
                written += len(piece)
                counter += 1
        return digest.hexdigest()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


class Folder:
    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qv_tunnel_")
        self.path = self._tmp.name

    def cleanup(self):
        self._tmp.cleanup()
