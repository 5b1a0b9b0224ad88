"""Process-level tests of qvrlbnsvr.

Usage: service_program_test.py QVRLBNSVR [QVRLBN_EMULATOR]

Every test runs its own copy of the program in a fresh temporary folder, so
that its settings files land there.
"""
import contextlib
import hashlib
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import OutputReader, free_port, wait_for  # noqa: E402

PROGRAM = None
EMULATOR = None
GUARD = 20.0  # seconds; only a limit for a hung process, never a speed check

USAGE = ("Usage:QVR Proxy [Option]\n"
         "Options:\n"
         "\t-install    to install this service.\n"
         "\t-uninstall  to install this service.\n"
         "\t-start      to start QVR Proxy.\n"
         "\t-stop\t\t  to stop QVR Proxy.\n"
         "\t-adduser NAME  to add a console user.\n"
         "\t-passwd NAME   to change a console user's password.\n"
         "\t-deluser NAME  to delete a console user.\n"
         "\t-listusers     to list the console users.\n")
DISPATCHER_LINE = " [ QVR lbn proxy ] StartServiceCtrlDispatcher error=107\n"


def systemd_running():
    return os.path.isdir("/run/systemd/system")


def receive_all(connection):
    """Everything the peer sends until it closes."""
    answer = b""
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return answer
        answer += chunk


def settings_with_closed_tunnels(count):
    """Settings that give each controller tunnel port 0 (nothing listens)."""
    # The console on any free port, without HTTPS.
    parts = ["<?xml version=\"1.0\" ?>\n<root><configport>0</configport>"
             "<consolehttpsport>0</consolehttpsport>"]
    for n in range(count):
        parts.append("<controller%d><httpport>0</httpport></controller%d>" % (n, n))
    parts.append("</root>\n")
    return "".join(parts)



def kill_and_join(process, output, errors):
    """Kills `process` unless it has ended, then joins the readers of its
    standard output and error and closes both."""
    if process.poll() is None:
        process.kill()
        process.wait()
    output.join()
    errors.join()
    process.stdout.close()
    process.stderr.close()

class ProgramCopy:
    """The program copied into a temporary folder of its own."""

    def __init__(self, folder_name="prog"):
        self.root = tempfile.mkdtemp(prefix="qvsvc_")
        self.folder = os.path.join(self.root, folder_name)
        os.makedirs(self.folder)
        self.binary = os.path.join(self.folder, "qvrlbnsvr")
        shutil.copy2(PROGRAM, self.binary)
        staged = os.path.dirname(PROGRAM)
        for data in ("webguiroot", "HTML"):
            if os.path.isdir(os.path.join(staged, data)):
                shutil.copytree(os.path.join(staged, data), os.path.join(self.folder, data))
        self.scsi = os.path.join(self.root, "scsi")  # empty: no controllers
        os.makedirs(self.scsi)

    def env(self, **extra):
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        env["QVRLBN_SCSI_EMULATOR"] = self.scsi
        env.update(extra)
        return env

    def run(self, args, **extra):
        return subprocess.run([self.binary] + args, env=self.env(**extra), cwd=self.root,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=GUARD)

    def start(self, args, **extra):
        return subprocess.Popen([self.binary] + args, env=self.env(**extra), cwd=self.root,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def write_settings(self, text):
        with open(os.path.join(self.folder, "qvrlbnsvr.conf"), "w") as f:
            f.write(text)

    def read_settings(self):
        with open(os.path.join(self.folder, "qvrlbnsvr.conf")) as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Emulator:
    def __init__(self, folder, *layout):
        self.process = subprocess.Popen([EMULATOR, "--dir", folder] + list(layout),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.output = OutputReader(self.process.stdout)
        self.errors = OutputReader(self.process.stderr)
        self.output.wait_line("emulator ready", GUARD)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=GUARD)
        self.output.join()
        self.errors.join()
        self.process.stdout.close()
        self.process.stderr.close()


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.copy = ProgramCopy()

    def tearDown(self):
        self.copy.remove()

    def test_anything_but_an_option_prints_the_usage(self):
        for args in (["install"], ["-foo"], [""], ["--test"], ["-install "]):
            with self.subTest(args=args):
                result = self.copy.run(args)
                self.assertEqual(result.returncode, 255)
                self.assertEqual(result.stdout.decode(), USAGE)
                self.assertEqual(result.stderr, b"")

    def test_service_role_without_a_service_manager(self):
        # No argument, or two or more, is the service role: without a
        # notification socket the dispatcher cannot connect.
        for args in ([], ["-install", "now"], ["-test", "x", "y"]):
            with self.subTest(args=args):
                result = self.copy.run(args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), DISPATCHER_LINE)

    @unittest.skipIf(systemd_running(),
                     "a running systemd is here: tool commands would act on the real manager")
    def test_tool_commands_without_a_service_manager(self):
        for option in ("-install", "-INSTALL", "-Install", "-uninstall", "-start", "-stop",
                       "-pause", "-continue", "-STOP"):
            with self.subTest(option=option):
                result = self.copy.run([option],
                                       DBUS_SYSTEM_BUS_ADDRESS="unix:path=" +
                                       os.path.join(self.copy.root, "no_bus"))
                self.assertEqual(result.returncode, 255)
                self.assertEqual(result.stdout, b"OpenSCManager")


class NotifySocket:
    """A datagram socket standing in for systemd's notification socket."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # (seconds since start, text)

    def receive_until(self, started, predicate, limit=GUARD):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                break
            self.messages.append((time.monotonic() - started, data.decode()))
            if predicate(data.decode()):
                return
        raise AssertionError("no expected report; got %r" % self.messages)

    def close(self):
        self.sock.close()


class ServiceRoleTest(unittest.TestCase):
    def setUp(self):
        self.copy = ProgramCopy()
        self.notify = NotifySocket(self.copy.root)

    def tearDown(self):
        self.notify.close()
        self.copy.remove()

    def test_ready_after_a_second_then_stop_on_sigterm(self):
        self.copy.write_settings(settings_with_closed_tunnels(0))
        started = time.monotonic()
        process = self.copy.start([], NOTIFY_SOCKET=self.notify.path)
        try:
            self.notify.receive_until(started, lambda text: "READY=1" in text)
            ready_at, ready = self.notify.messages[-1]
            # The worker must have lived 1000 ms before the service says so.
            self.assertGreaterEqual(ready_at, 1.0)
            self.assertEqual(ready, "READY=1\nSTATUS=Running (state 4, check point 0, wait hint 0 ms)")
            process.send_signal(signal.SIGTERM)
            self.notify.receive_until(started, lambda text: text.startswith("STATUS=Stopped"))
            out, err = process.communicate(timeout=GUARD)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 0, err)
        # With no trap settings: each destination's set-trap-client line and
        # its refusal, then the console's line, the count, then whatever the
        # stop logs.
        self.assertTrue(out.decode().startswith(
            "Set trap client  0\r\nInvalid Address:  \n" * 3 +
            "Configuration server runs on port 0\nFind 0 controller(s)\n"), out.decode())
        self.assertEqual([text for _, text in self.notify.messages], [
            "READY=1\nSTATUS=Running (state 4, check point 0, wait hint 0 ms)",
            "STOPPING=1\nSTATUS=Stop pending (state 3, check point 1, wait hint 20000 ms)\n"
            "EXTEND_TIMEOUT_USEC=20000000",
            "STOPPING=1\nSTATUS=Stop pending (state 3, check point 2, wait hint 20000 ms)\n"
            "EXTEND_TIMEOUT_USEC=20000000",
            "STOPPING=1\nSTATUS=Stop pending (state 3, check point 10, wait hint 0 ms)",
            "STATUS=Stopped (state 1, check point 0, wait hint 0 ms)",
        ])

    def test_repeated_signals_stop_once(self):
        started = time.monotonic()
        process = self.copy.start([], NOTIFY_SOCKET=self.notify.path)
        try:
            self.notify.receive_until(started, lambda text: "READY=1" in text)
            process.send_signal(signal.SIGINT)
            process.send_signal(signal.SIGTERM)
            process.send_signal(signal.SIGINT)
            self.notify.receive_until(started, lambda text: text.startswith("STATUS=Stopped"))
            process.communicate(timeout=GUARD)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 0)
        check_points = [text for _, text in self.notify.messages if "check point 1," in text]
        self.assertEqual(len(check_points), 1, self.notify.messages)


class TestRoleTest(unittest.TestCase):
    def setUp(self):
        self.copy = None

    def tearDown(self):
        if self.copy:
            self.copy.remove()

    def run_until_found(self, copy, option, stop_signal, found):
        process = copy.start([option])
        output = OutputReader(process.stdout)
        errors = OutputReader(process.stderr)
        try:
            output.wait_line(re.escape(found), GUARD)
            process.send_signal(stop_signal)
            process.wait(timeout=GUARD)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        output.join()
        errors.join()
        process.stdout.close()
        process.stderr.close()
        out = "".join(line + "\n" for line in output.snapshot())
        return process.returncode, out, errors.text()

    def test_stops_cleanly_on_either_signal(self):
        for option, stop_signal in (("-test", signal.SIGINT), ("-TEST", signal.SIGTERM)):
            with self.subTest(option=option, signal=stop_signal):
                self.copy = ProgramCopy()
                code, out, err = self.run_until_found(self.copy, option, stop_signal,
                                                      "Find 0 controller(s)")
                self.assertEqual(code, 0, err)
                self.assertIn("Find 0 controller(s)\n", out)
                self.copy.remove()
                self.copy = None

    def test_stray_signals_are_ignored_and_sighup_reloads(self):
        self.copy = ProgramCopy()
        process = self.copy.start(["-test"])
        output = OutputReader(process.stdout)
        errors = OutputReader(process.stderr)
        try:
            output.wait_line(re.escape("Find 0 controller(s)"), GUARD)
            for stray in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE):
                process.send_signal(stray)
            time.sleep(0.3)
            self.assertIsNone(process.poll(), "a stray signal ended the process")
            process.send_signal(signal.SIGHUP)
            output.wait_line("^Settings reloaded$", GUARD)
            self.assertIsNone(process.poll(), "SIGHUP ended the process")
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=GUARD)
        finally:
            kill_and_join(process, output, errors)
        self.assertEqual(process.returncode, 0, errors.text())

    def run_with_faults(self, journal):
        """-test with a refused setting and a console port another socket
        holds, its output on a pipe that JOURNAL_STREAM names (`journal`) or
        on one it does not: the lines of the run."""
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        self.copy = ProgramCopy()
        self.copy.write_settings('<?xml version="1.0" ?>\n<root><configport>%x</configport>'
                                 '<consolehttpsport>0</consolehttpsport>'
                                 '<eventtoken>short</eventtoken></root>\n' % port)
        read_end, write_end = os.pipe()
        info = os.fstat(write_end)
        stream = "%d:%d" % (info.st_dev, info.st_ino + (0 if journal else 1))
        process = subprocess.Popen([self.copy.binary, "-test"], cwd=self.copy.root,
                                   env=self.copy.env(JOURNAL_STREAM=stream),
                                   stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        stdout = os.fdopen(read_end, "rb")
        output = OutputReader(stdout)
        errors = OutputReader(process.stderr)
        try:
            output.wait_line(re.escape("Failed to start listening"), GUARD)
            output.wait_line(re.escape("Find 0 controller(s)"), GUARD)
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=GUARD)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            holder.close()
        output.join()
        errors.join()
        stdout.close()
        process.stderr.close()
        self.assertEqual(process.returncode, 0, errors.text())
        return output.snapshot()

    def test_warning_and_error_lines_carry_their_priority_only_for_the_journal(self):
        lines = self.run_with_faults(journal=True)
        token = [line for line in lines if "Setting eventtoken refused" in line]
        self.assertEqual(len(token), 1, lines)
        self.assertTrue(token[0].startswith("<4>Setting eventtoken refused"), token)
        self.assertIn("<3>Error      : Failed to start listening", lines)
        self.assertIn("Find 0 controller(s)", lines)
        for line in lines:
            if "Error " in line:
                self.assertTrue(line.startswith("<3>"), line)
        self.copy.remove()
        self.copy = None
        # Another stream than the journal's (a pipe, a file): no line changes.
        lines = self.run_with_faults(journal=False)
        self.assertIn("Error      : Failed to start listening", lines)
        self.assertFalse([line for line in lines if line.startswith("<")], lines)

    @contextlib.contextmanager
    def running(self):
        """The copy's program with -test: (process, output) inside the block;
        stopped with SIGTERM after it (exit code 0 checked); its output is
        shown when the block fails."""
        process = self.copy.start(["-test"])
        output = OutputReader(process.stdout)
        errors = OutputReader(process.stderr)
        try:
            yield process, output
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=GUARD)
        except AssertionError as failure:
            raise AssertionError("%s\nprogram output:\n%s\n%s"
                                 % (failure, output.text(), errors.text())) from None
        finally:
            kill_and_join(process, output, errors)
        self.assertEqual(process.returncode, 0, errors.text())

    def test_sighup_moves_a_changed_port_and_cuts_no_other_tunnel(self):
        if not EMULATOR:
            self.skipTest("the controller emulator is not built")
        self.copy = ProgramCopy()
        console, first, second, moved = (free_port() for _ in range(4))

        def settings(port0, more1=""):
            return ('<?xml version="1.0" ?>\n<root><configport>%x</configport>'
                    '<consolehttpsport>0</consolehttpsport><controller0>'
                    '<httpport>%x</httpport></controller0>'
                    '<controller1><httpport>%x</httpport>%s</controller1></root>\n'
                    % (console, port0, second, more1))
        self.copy.write_settings(settings(first))
        emulator = Emulator(self.copy.scsi, "--controllers", "2")
        self.addCleanup(emulator.stop)
        with self.running() as (process, output):
            output.wait_line(re.escape("Find 2 controller(s)"), GUARD)
            wait_for(lambda: self.listens(second), "the tunnels listening", GUARD)
            # The service writes the whole file from its own copy; the
            # controllers it found are its start's last write, after the
            # tunnels listen. A change written before that would be lost.
            wait_for(lambda: "<found>" in self.copy.read_settings(),
                     "the found controllers in the settings", GUARD)
            self.assertIn(b"Model:", self.tunnel_get(first))
            # A request half sent on controller 1's tunnel, finished after
            # the reload: its connection lives through it.
            running = socket.create_connection(("127.0.0.1", second), timeout=GUARD)
            self.addCleanup(running.close)
            running.sendall(b"GET / HTTP/1.0\r\n")
            self.copy.write_settings(settings(moved))
            process.send_signal(signal.SIGHUP)
            output.wait_line("^Controller 0 now serves port %d \\(it served port %d\\)$"
                             % (moved, first), GUARD)
            output.wait_line("^Settings reloaded$", GUARD)
            self.assertIn(b"Model:", self.tunnel_get(moved))
            self.assertFalse(self.listens(first))
            running.sendall(b"\r\n")
            answer = receive_all(running)
            self.assertTrue(answer.startswith(b"HTTP/1."), answer[:100])
            self.assertIn(b"Model:", answer)
            # A port that cannot be served is refused and put back.
            self.copy.write_settings(settings(console))
            process.send_signal(signal.SIGHUP)
            output.wait_line("^Controller 0 keeps port %d: Port %d is already used by the "
                             "console.$" % (moved, console), GUARD)
            wait_for(lambda: "<httpport>%x</httpport>" % moved in self.copy.read_settings(),
                     "the served port back in the settings", GUARD)
            # Controller 1 keeps its port on one address, with a shorter idle limit.
            self.copy.write_settings(settings(moved, "<listenaddress>127.0.0.1</listenaddress>"
                                                     "<idletimeout>3c</idletimeout>"))
            process.send_signal(signal.SIGHUP)
            output.wait_line("^Controller 1 now serves 127.0.0.1 port %d \\(it served port %d\\)$"
                             % (second, second), GUARD)
            self.assertIn("Controller 1 now ends streams idle for 60 s (it ended them after 900 s)",
                          output.snapshot())
            self.assertIn(b"Model:", self.tunnel_get(second))
            self.assertFalse(self.listens(second, "127.0.0.2"))

    def test_sighup_moves_the_console_and_its_https_port_and_reads_the_certificate_again(self):
        self.copy = ProgramCopy()
        console, https, moved, moved_https = (free_port() for _ in range(4))

        def settings(port, https_port, more=""):
            return ('<?xml version="1.0" ?>\n<root><configport>%x</configport>'
                    '<consolehttpsport>%x</consolehttpsport>%s</root>\n'
                    % (port, https_port, more))

        def certificate_fingerprint(der):
            digest = hashlib.sha256(der).hexdigest().upper()
            return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))

        def served_fingerprint(port):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            with socket.create_connection(("127.0.0.1", port), timeout=GUARD) as raw:
                with context.wrap_socket(raw) as secured:
                    return certificate_fingerprint(secured.getpeercert(binary_form=True))

        self.copy.write_settings(settings(console, https))
        with self.running() as (process, output):
            output.wait_line(re.escape("Configuration server (HTTPS) runs on port %d" % https),
                             GUARD)
            wait_for(lambda: self.listens(https), "the HTTPS port listening", GUARD)
            first = served_fingerprint(https)
            # A keep-alive connection of the old port, answered once before the
            # reload and once after it.
            kept = socket.create_connection(("127.0.0.1", console), timeout=GUARD)
            self.addCleanup(kept.close)
            kept.sendall(b"GET /controllers.cgi HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
            answer = b""
            while not re.search(rb"Content-Length: (\d+)\r\n.*?\r\n\r\n", answer, re.S) or \
                    len(answer.split(b"\r\n\r\n", 1)[1]) < int(
                        re.search(rb"Content-Length: (\d+)", answer).group(1)):
                chunk = kept.recv(65536)
                self.assertTrue(chunk, answer)
                answer += chunk
            # Both certificate files gone: a new pair is made, as at a start.
            for name in ("console.crt", "console.key"):
                os.remove(os.path.join(self.copy.folder, name))
            self.copy.write_settings(settings(
                moved, moved_https, "<listenaddress>127.0.0.1</listenaddress>"
                "<idletimeout>3c</idletimeout>"))
            process.send_signal(signal.SIGHUP)
            output.wait_line("^Settings reloaded$", GUARD)
            with open(os.path.join(self.copy.folder, "console.crt")) as f:
                made = certificate_fingerprint(ssl.PEM_cert_to_DER_cert(f.read()))
            self.assertNotEqual(made, first)
            lines = output.snapshot()
            for line in (
                    "The console now closes connections idle for 60 s (it closed them after 30 s)",
                    "The HTTPS console now uses the certificate with SHA-256 fingerprint " + made,
                    "The console now serves 127.0.0.1 port %d (it served port %d)"
                    % (moved, console),
                    "The HTTPS console now serves 127.0.0.1 port %d (it served port %d)"
                    % (moved_https, https)):
                self.assertIn(line, lines)
            self.assertEqual(served_fingerprint(moved_https), made)
            for old in (console, https):
                self.assertFalse(self.listens(old))
            with open(os.path.join(self.copy.folder, "qvrlbnconsole.conf")) as f:
                self.assertIn("<configport>%x</configport>" % moved, f.read())
            kept.sendall(b"GET /controllers.cgi HTTP/1.0\r\n\r\n")
            self.assertIn(b"200 OK", receive_all(kept))

    def test_a_controller_found_while_running_is_served_and_one_gone_is_refused(self):
        if not EMULATOR:
            self.skipTest("the controller emulator is not built")
        self.copy = ProgramCopy()
        console, first, second = (free_port() for _ in range(3))
        self.copy.write_settings(
            '<?xml version="1.0" ?>\n<root><configport>%x</configport>'
            '<consolehttpsport>0</consolehttpsport><rescaninterval>0</rescaninterval>'
            '<controller0><httpport>%x</httpport></controller0>'
            '<controller1><httpport>%x</httpport></controller1></root>\n'
            % (console, first, second))
        emulators = [Emulator(self.copy.scsi, "--controllers", "1")]
        self.addCleanup(lambda: emulators[-1].stop())

        def restart_emulator(controllers):
            emulators[-1].stop()
            emulators.append(Emulator(self.copy.scsi, "--controllers", str(controllers)))

        def rescan():
            """The Rescan button's POST: the summary the page shows."""
            with socket.create_connection(("127.0.0.1", console), timeout=GUARD) as browser:
                browser.sendall(b"POST /controllers.cgi HTTP/1.0\r\nContent-Length: 8\r\n"
                                b"Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                                b"rescan=1")
                answer = receive_all(browser)
            found = re.search(rb"Rescan: [^<]*", answer)
            return found.group(0).decode() if found else answer.decode("latin-1")

        def both_served():
            """A rescan that changed nothing while both tunnels listen. The
            first rescan after a restart of the emulator may still meet
            controller 0's connection to the one stopped, see it gone and
            find it back at the next, so no one summary is waited for."""
            return (rescan() == "Rescan: none found, none gone." and self.listens(first)
                    and self.listens(second))

        with self.running() as (process, output):
            output.wait_line(re.escape("Find 1 controller(s)"), GUARD)
            wait_for(lambda: self.listens(first), "the tunnel listening", GUARD)
            self.assertEqual(rescan(), "Rescan: none found, none gone.")
            self.assertFalse(self.listens(second))
            # The emulator comes back with a second controller.
            restart_emulator(2)
            wait_for(both_served, "a rescan finding the new controller", GUARD)
            output.wait_line(re.escape("controller 1 (port 1, path 0, target 1) found"), GUARD)
            output.wait_line("^Controller1 WEB GUI runs on port %d$" % second, GUARD)
            self.assertIn(b"Model:", self.tunnel_get(second))
            # Its events are polled.
            done = subprocess.run([EMULATOR, "--dir", self.copy.scsi, "--control",
                                   "event 1 W found while running"],
                                  capture_output=True, text=True, timeout=GUARD)
            self.assertEqual(done.stdout.strip(), "ok queued", done.stderr)
            output.wait_line("^Get event: .*found while running", 30)
            # It goes away again: its tunnel takes no new connection.
            restart_emulator(1)
            wait_for(lambda: rescan() in ("Rescan: none found, 1 controller gone.",
                                          "Rescan: none found, none gone.")
                     and not self.listens(second), "controller 1's tunnel closed", GUARD)
            output.wait_line(re.escape("controller 1 (port 1, path 0, target 1) is gone"), GUARD)
            self.assertIn(b"Model:", self.tunnel_get(first))
            # The loss is one error alert, whether the poll or the rescan saw it
            # first; the found list kept the controller found since the start.
            lost = re.escape("Alert: Controller 2 (port 1, path 0, target 1) is not answering: ")
            output.wait_line(lost, GUARD)
            found = re.search(r"<found>.*</found>", self.copy.read_settings(), re.S)
            self.assertIsNotNone(found, self.copy.read_settings())
            self.assertIn("<count>2</count>", found.group(0))
            # Back again: one information alert.
            restart_emulator(2)
            wait_for(both_served, "a rescan finding it back", GUARD)
            output.wait_line(re.escape("controller 1 (port 1, path 0, target 1) is back"), GUARD)
            output.wait_line(re.escape("Alert: Controller 2 (port 1, path 0, target 1) is "
                                       "answering again"), GUARD)
            self.assertEqual(len([line for line in output.snapshot()
                                  if re.match(lost, line)]), 1, output.text())

    @staticmethod
    def listens(port, host="127.0.0.1"):
        try:
            socket.create_connection((host, port), timeout=GUARD).close()
            return True
        except ConnectionRefusedError:
            return False

    @staticmethod
    def tunnel_get(port):
        with socket.create_connection(("127.0.0.1", port), timeout=GUARD) as browser:
            browser.sendall(b"GET / HTTP/1.0\r\n\r\n")
            return receive_all(browser)

    def test_finds_the_emulated_controllers(self):
        if not EMULATOR:
            self.skipTest("the controller emulator is not built")
        # A folder with a percent sign: its settings file is still the one used.
        self.copy = ProgramCopy("run 100%s%d%n")
        self.copy.write_settings(settings_with_closed_tunnels(2))
        emulator = Emulator(self.copy.scsi, "--controllers", "2")
        try:
            code, out, err = self.run_until_found(self.copy, "-test", signal.SIGINT,
                                                  "Find 2 controller(s)")
        finally:
            emulator.stop()
        self.assertEqual(code, 0, err)
        self.assertIn("Find 2 controller(s)\n", out)
        # The missing cliport entries were written back into this folder's file.
        self.assertIn("cliport", self.copy.read_settings())


def main():
    global PROGRAM, EMULATOR
    PROGRAM = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2]:
        EMULATOR = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
