"""The Windows program under Wine, with `-test`, against the Linux emulator
reached over TCP: the controllers are found, the console's pages answer over
HTTP and HTTPS and save a change, a tunnel carries a 16 MiB download byte
for byte, and an event becomes a trap that snmptrapd decodes and a mail
that Postfix delivers. One program run serves every case, in order.

Environment: QV_SERVER (the staged qvrlbnsvr.exe), QV_EMULATOR (the Linux
emulator), WINEPREFIX (scripts/test-windows gives its tree's prefix, whose
server is already running).
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("lib", "tunnel", "access", "notify_e2e", "mail", "snmp", "windows"):
    sys.path.insert(0, os.path.join(HERE, "..", folder))
import tunnel_rig  # noqa: E402
from access_rig import exchange  # noqa: E402
from console_rig import settings_text  # noqa: E402
from notify_e2e_test import LOGIN, PASSWORD, mail_settings  # noqa: E402
from postfix_rig import PostfixRig  # noqa: E402
from process_rig import free_port, wait_for  # noqa: E402
from trap_receiver import Receiver, free_udp_port  # noqa: E402
from windows_rig import GUARD, SERVER, WindowsProgram, start_wine_helpers  # noqa: E402

EMULATOR = os.environ.get("QV_EMULATOR", "")
CONTROLLERS = 2
ADMIN = ("admin", "w1ne-admin")
RECIPIENT = "errors@example.test"
LEVEL_WARNING_ERROR = 6
SIZE = 16 * 1024 * 1024


def trap_settings(port):
    """The trap elements of the main settings: warnings and errors to
    127.0.0.1:port."""
    return ("<snmp><trap><levelflag>%x</levelflag><trap1><ip>127.0.0.1</ip>"
            "<port>%x</port></trap1></trap></snmp>" % (LEVEL_WARNING_ERROR, port))


class WindowsProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run last in, first out, also when this fails.
        cls.root = tempfile.mkdtemp(prefix="qvwindows-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        os.chmod(cls.root, 0o755)  # Postfix's own users reach its folder below
        cls.backend = tunnel_rig.Backend(cls.root)
        cls.addClassCleanup(cls.backend.stop)
        cls.big_digest = cls.backend.add_big_file("big.bin", SIZE)
        cls.emulator = tunnel_rig.Emulator(
            cls.root, controllers=CONTROLLERS, tcp=True,
            extra=("--relay", "127.0.0.1:%d" % cls.backend.port))
        cls.addClassCleanup(cls.emulator.stop)
        cls.trap_port = free_udp_port()
        cls.receiver = Receiver(cls.root, [cls.trap_port])
        cls.addClassCleanup(cls.receiver.stop)
        mail_folder = os.path.join(cls.root, "postfix")
        os.mkdir(mail_folder)
        cls.postfix = PostfixRig(mail_folder, sasl="cyrus", mechs=("PLAIN",),
                                 users={LOGIN: PASSWORD})
        cls.addClassCleanup(cls.postfix.stop)
        cls.postfix.start()

        start_wine_helpers()
        cls.program = WindowsProgram(cls.root)
        cls.port, cls.https_port = free_port(), free_port()
        cls.tunnel_ports = [(free_port(), free_port()) for _ in range(CONTROLLERS)]
        cls.program.write("qvrlbnsvr.conf", settings_text(
            cls.port, cls.tunnel_ports, https_port=cls.https_port,
            extra=trap_settings(cls.trap_port)))
        cls.program.write("qvrlbnemail.conf", mail_settings(
            cls.postfix.port, [(RECIPIENT, "Errors", LEVEL_WARNING_ERROR)]))
        code, output = cls.program.tool("-adduser", ADMIN[0], stdin=(ADMIN[1] + "\n").encode())
        if code != 0:
            raise AssertionError("-adduser failed (%d): %s" % (code, output))
        cls.program.start(cls.emulator.setting)
        cls.addClassCleanup(cls.program.stop)
        cls.program.output.wait_line(r"^Find %d controller\(s\)$" % CONTROLLERS, GUARD)
        for index in range(CONTROLLERS):
            tunnel_rig.connect(cls.tunnel_ports[index][0], GUARD).close()
        tunnel_rig.connect(cls.port, GUARD).close()

    @classmethod
    def tearDownClass(cls):
        code = cls.program.stop()
        output = cls.program.output.text()
        if code != 0:
            raise AssertionError("the program ended with %r:\n%s" % (code, output[-3000:]))
        if "Server is shutting down" not in output:
            raise AssertionError("no shut-down line:\n" + output[-3000:])

    def url(self, target):
        return "http://127.0.0.1:%d%s" % (self.port, target)

    def page(self, target, **options):
        status, headers, body = exchange(self.url(target), basic=ADMIN, **options)
        self.assertEqual(status, 200, body)
        return headers, body

    def test_1_each_controller_is_found_behind_its_tcp_port(self):
        lines = self.program.output.snapshot()
        for index, (http, _) in enumerate(self.tunnel_ports):
            self.assertIn("Controller%d WEB GUI runs on port %d" % (index, http), lines)
        # Every port the emulator has was asked over TCP.
        self.assertEqual(sorted({entry.port for entry in self.emulator.trace()}),
                         list(range(CONTROLLERS)))
        _, body = self.page("/controllers.cgi", accept="text/xml")
        for index, (http, cli) in enumerate(self.tunnel_ports):
            self.assertRegex(body, r'<controller id="%d">\s*<httpport>%d</httpport>\s*'
                             r'<cliport>%d</cliport>' % (index, http, cli))

    def test_2_the_console_signs_in_serves_its_pages_and_saves_a_change(self):
        status, headers, _ = exchange(self.url("/controllers.cgi"))
        self.assertEqual(status, 401)
        self.assertTrue(headers.get("www-authenticate", "").startswith("Basic"), headers)
        for target, wanted in (("/snmp.cgi", "127.0.0.1"), ("/email.cgi", RECIPIENT)):
            _, body = self.page(target, accept="text/xml")
            self.assertIn(wanted, body, target)
        # Static files by name alone, from images/ or xsl/ by their kind.
        for name, folder in (("logo.gif", "images"), ("layout.xsl", "xsl")):
            done = subprocess.run(["curl", "-sS", "--max-time", "60", "-u", "%s:%s" % ADMIN,
                                   self.url("/" + name)], capture_output=True, timeout=90)
            with open(os.path.join(self.program.folder, "webguiroot", folder, name), "rb") as f:
                self.assertEqual(done.stdout, f.read(), name)
        status, _, _ = exchange(self.url("/no-such-page.htm"), basic=ADMIN)
        self.assertEqual(status, 404)

        # A change is saved through the platform's file replacement.
        change = urllib.parse.urlencode([
            ("func", "SetSnmp"), ("check_warn", ""), ("check_error", ""),
            ("trap_port_2", "2162"), ("trap_client_2", "127.0.0.2"),
            ("trap_kind_2", "v2c-trap")])
        self.page("/snmp.cgi", data=change, accept="text/xml")
        trap = ET.fromstring(self.program.read("qvrlbnsvr.conf")).find("snmp/trap")
        self.assertEqual((trap.findtext("trap2/ip"), trap.findtext("trap2/port")),
                         ("127.0.0.2", "872"))
        self.assertEqual(trap.findtext("levelflag"), "%x" % LEVEL_WARNING_ERROR)
        self.assertEqual(trap.findtext("trap1/ip"), "127.0.0.1")

    def test_3_the_console_answers_over_https(self):
        self.program.output.wait_line(
            r"^Configuration server \(HTTPS\) runs on port %d$" % self.https_port, GUARD)
        status, _, body = exchange("https://127.0.0.1:%d/controllers.cgi" % self.https_port,
                                   basic=ADMIN, accept="text/xml")
        self.assertEqual(status, 200, body)
        self.assertTrue(os.path.exists(os.path.join(self.program.folder, "console.crt")))

    def test_4_a_tunnel_carries_16_mib_byte_for_byte(self):
        result = subprocess.run(
            ["curl", "-s", "-S", "--max-time", "600",
             "http://127.0.0.1:%d/big.bin" % self.tunnel_ports[1][0]],
            capture_output=True, timeout=700)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stdout), SIZE)
        self.assertEqual(hashlib.sha256(result.stdout).hexdigest(), self.big_digest)

    def test_5_an_event_becomes_a_trap_and_a_mail(self):
        self.assertEqual(self.emulator.control("event 1 E Disk failed on Windows").strip(),
                         "ok queued")
        self.program.output.wait_line(r"^Get event: Disk failed on Windows$", GUARD)
        traps = wait_for(lambda: [t for t in self.receiver.traps()
                                  if t["port"] == self.trap_port], "the trap", GUARD)
        self.assertEqual(len(traps), 1)
        self.assertEqual((traps[0]["version"], traps[0]["community"]), ("1", "public"))
        self.assertRegex(traps[0]["bindings"][2][2],
                         rb"^At \d{4}-\d\d-\d\d \d\d:\d\d:\d\d Controller 2:\r\n "
                         rb"Disk failed on Windows$")
        envelope, data = self.postfix.wait_message(GUARD)
        self.assertIn("recipient=" + RECIPIENT, envelope)
        self.assertIn(b"X-Qvrlbn-Level: Error\n", data)
        self.assertIn(b"Disk failed on Windows", data)


if __name__ == "__main__":
    missing = [name for name, path in (("the Windows program", SERVER),
                                       ("the Linux emulator", EMULATOR))
               if not path or not os.path.exists(path)]
    if missing:
        print("skipped: %s not built (scripts/test builds both)" % " and ".join(missing))
        sys.exit(77)
    unittest.main(verbosity=2)
