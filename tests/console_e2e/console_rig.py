"""The staged program and the controller emulator in a temp folder of their own.

The program (with webguiroot/ and HTML/) is copied into a fresh folder and
given a settings file there with free ephemeral ports for the console and for
every controller, so that tests run side by side and never touch a fixed port.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import OutputReader, free_port, wait_for  # noqa: E402,F401

SERVER = os.environ.get("QV_SERVER", "")
EMULATOR = os.environ.get("QV_EMULATOR", "")


def settings_text(config_port, controller_ports, idle_seconds=None, https_port=0, extra=""):
    """The main settings file: numbers as lower-case hex element texts. HTTPS
    is off (port 0) unless `https_port` names a port; `extra` (elements) goes
    into the root as it is."""
    parts = ["<?xml version=\"1.0\" ?>\n<root>", "<configport>%x</configport>" % config_port,
             "<consolehttpsport>%x</consolehttpsport>" % https_port, extra]
    if idle_seconds is not None:
        parts.append("<idletimeout>%x</idletimeout>" % idle_seconds)
    for index, (http, cli) in enumerate(controller_ports):
        parts.append("<controller%d><httpport>%x</httpport><cliport>%x</cliport></controller%d>"
                     % (index, http, cli, index))
    parts.append("</root>\n")
    return "".join(parts)


class Rig:
    """Emulator with `controllers` controllers, then the program with -test.

    Folders: root/emu (emulator sockets), root/prog (program folder),
    root/cwd (the program's working directory), root/tmp (its TMPDIR).
    """

    def __init__(self, controllers=2, idle_seconds=None, https=False, program_files=None,
                 extra_settings="", prepare=None):
        """With `https` the console also listens with TLS on a free port
        (self.https_port); `program_files` ({name: bytes}) are put into the
        program folder before the program starts; `extra_settings` (elements)
        go into the settings file's root; `prepare(rig)`, if given, runs once
        the folders exist, before the program starts."""
        self.root = tempfile.mkdtemp(prefix="qvconsole_e2e-")
        self.emulator = None
        self.server = None
        self.https_port = free_port() if https else 0
        self.extra_settings = extra_settings
        self.prepare = prepare
        try:
            self._start(controllers, idle_seconds, program_files or {})
        except BaseException:
            self.stop()
            raise

    def _start(self, controllers, idle_seconds, program_files):
        for name in ("emu", "prog", "cwd", "tmp"):
            os.mkdir(os.path.join(self.root, name))
        if self.prepare:
            self.prepare(self)
        self.emulator = subprocess.Popen(
            [EMULATOR, "--dir", self.path("emu"), "--controllers", str(controllers)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.emulator_output = OutputReader(self.emulator.stdout)
        self.emulator_output.wait_match("^emulator ready$")

        stage = os.path.dirname(SERVER)
        shutil.copy2(SERVER, self.path("prog"))
        for data in ("webguiroot", "HTML"):
            shutil.copytree(os.path.join(stage, data), os.path.join(self.path("prog"), data))
        self.port = free_port()
        self.controller_ports = [(free_port(), free_port()) for _ in range(controllers)]
        with open(self.settings_path(), "w") as out:
            out.write(settings_text(self.port, self.controller_ports, idle_seconds,
                                    self.https_port, self.extra_settings))
        for name, content in program_files.items():
            with open(os.path.join(self.path("prog"), name), "wb") as out:
                out.write(content)
        self.files_before = self.file_list()

        environment = dict(os.environ, QVRLBN_SCSI_EMULATOR=self.path("emu"),
                           TMPDIR=self.path("tmp"))
        self.server = subprocess.Popen(
            [os.path.join(self.path("prog"), os.path.basename(SERVER)), "-test"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment,
            cwd=self.path("cwd"))
        self.output = OutputReader(self.server.stdout)
        self.output.wait_match(r"^Find %d controller\(s\)$" % controllers)
        self.wait_listening()

    def path(self, name):
        return os.path.join(self.root, name)

    def settings_path(self):
        return os.path.join(self.path("prog"), "qvrlbnsvr.conf")

    def settings(self):
        with open(self.settings_path()) as settings:
            return settings.read()

    def url(self, target="/"):
        return "http://127.0.0.1:%d%s" % (self.port, target)

    def wait_listening(self):
        def attempt():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                return True
            except OSError:
                return False
        wait_for(attempt, "the console to listen on port %d" % self.port)

    def file_list(self):
        """Every file below prog/, cwd/ and tmp/, relative to the root."""
        found = set()
        for part in ("prog", "cwd", "tmp"):
            for folder, _, files in os.walk(self.path(part)):
                for name in files:
                    found.add(os.path.relpath(os.path.join(folder, name), self.root))
        return found

    def stop_server(self):
        """Stops the program; its exit code."""
        if self.server is None:
            return None
        if self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
        try:
            code = self.server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.server.kill()
            code = self.server.wait()
        self.output.join()
        self.server.stdout.close()
        return code

    def stop(self):
        code = self.stop_server()
        if self.emulator is not None:
            if self.emulator.poll() is None:
                self.emulator.send_signal(signal.SIGTERM)
            try:
                self.emulator.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.emulator.kill()
                self.emulator.wait()
            self.emulator_output.join()
            self.emulator.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)
        return code


class OneRigTestCase(unittest.TestCase):
    """One program with one controller for the whole class; the class fails
    when the program does not end cleanly. `rig_options` go to the rig, of
    the class `rig_class` (Rig when None)."""
    rig_options = {}
    rig_class = None

    @classmethod
    def setUpClass(cls):
        cls.rig = (cls.rig_class or Rig)(controllers=1, **cls.rig_options)

    @classmethod
    def tearDownClass(cls):
        code = cls.rig.stop_server()
        output = cls.rig.output.text()
        cls.rig.stop()
        if code != 0:
            raise AssertionError("program ended with %r:\n%s" % (code, output[-3000:]))


def run_curl(*args, limit=60):
    """curl's (exit code, stdout bytes); the status and headers go with -i."""
    done = subprocess.run(["curl", "-sS", "--max-time", str(limit), *args],
                          capture_output=True, timeout=limit + 10, check=False)
    return done.returncode, done.stdout


def split_response(raw):
    """(status line, {lower-case header: value}, body) of a raw response."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body
