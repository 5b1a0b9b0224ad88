"""End-to-end: browsers (raw sockets, curl, headless chromium) through the
real server's tunnel ports to the emulated controllers' web interfaces."""

import hashlib
import os
import re
import subprocess
import tempfile
import time
import unittest

import tunnel_rig as rig
import browsers  # noqa: E402  (tests/lib, on the path the rig sets)

# What each start remembers of the emulator's two controllers (port, path and
# target in hexadecimal, the INQUIRY texts).
FOUND = "".join(
    ["    <found>\n        <count>2</count>\n"] +
    ["        <controller%d>\n"
     "            <port>%d</port>\n            <path>0</path>\n            <target>1</target>\n"
     "            <vendor>QVREMU</vendor>\n            <product>RCM DEVICE</product>\n"
     "            <revision>0001</revision>\n        </controller%d>\n" % (n, n - 1, n)
     for n in (1, 2)] + ["    </found>\n"])


class TunnelCase(unittest.TestCase):
    controllers = 1
    emulator_extra = ()
    emulator_tcp = False

    def setUp(self):
        self.folder = rig.Folder()
        self.addCleanup(self.folder.cleanup)
        self.backend = None
        self.prepare()
        self.emulator = rig.Emulator(self.folder.path, self.controllers, self.emulator_extra,
                                     tcp=self.emulator_tcp)
        self.server = None

    def prepare(self):
        """Hook for what must exist before the emulator starts."""

    def start_server(self, settings="default"):
        if settings == "default":
            settings = rig.settings_text([rig.free_port() for _ in range(self.controllers)])
        self.server = rig.Server(self.folder.path, self.emulator, settings)
        self.server.wait_started(self.controllers)
        return self.server

    def tearDown(self):
        server_code = self.server.stop() if self.server else 0
        emulator_code = self.emulator.stop()
        if self.backend:
            self.backend.stop()
        self.assertEqual(server_code, 0, self.server.output.text() if self.server else "")
        self.assertEqual(emulator_code, 0)


class SettingsTest(TunnelCase):
    controllers = 2

    maxDiff = None

    def test_first_start_writes_the_default_ports(self):
        # The defaults are fixed ports; whether they can be bound here does
        # not matter for the file. The event token's default follows when the
        # notify thread starts.
        self.start_server(settings=None)
        out = self.server.output
        self.assertEqual(self.server.port_of(0), 7412)
        self.assertEqual(self.server.port_of(1), 7422)
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(self.server.settings(),
                         "<root>\n"
                         "    <consolehttpsport>1ceb</consolehttpsport>\n"
                         "    <controller0>\n"
                         "        <httpport>1cf4</httpport>\n"
                         "        <cliport>1cf6</cliport>\n"
                         "    </controller0>\n"
                         "    <controller1>\n"
                         "        <httpport>1cfe</httpport>\n"
                         "        <cliport>1d00</cliport>\n"
                         "    </controller1>\n"
                         "    <eventtoken>QVRLBN-EVT</eventtoken>\n" + FOUND +
                         "</root>\n", out.text())

    def test_port_zero_builds_no_tunnel_for_that_controller(self):
        port = rig.free_port()
        self.start_server("<root><controller0><httpport>%x</httpport></controller0>"
                          "<controller1><httpport>0</httpport></controller1></root>" % port)
        self.assertEqual(self.server.port_of(1), 0)
        head, body = rig.split_response(rig.http_get(port))
        self.assertIn(" 200 ", head)
        self.assertIn(b"(port 0)", body)
        self.assertIn("<httpport>0</httpport>", self.server.settings())
        self.assertIn("<cliport>1d00</cliport>", self.server.settings())
        self.assertFalse(any(w for w in self.emulator.stream_writes(port=1)))

    def test_two_controllers_on_one_port_only_the_first_serves(self):
        port = rig.free_port()
        self.start_server(rig.settings_text([port, port]))
        self.server.output.wait_line("bind error on port %d: Address already in use" % port)
        self.server.output.wait_line("Failed to start listening")
        for _ in range(3):
            head, body = rig.split_response(rig.http_get(port))
            self.assertIn(b"(port 0)", body)
        self.assertEqual(self.emulator.stream_writes(port=1), [])


class BuiltinInterfaceTest(TunnelCase):
    controllers = 2

    def test_each_port_reaches_its_own_controller(self):
        self.start_server()
        for index in range(2):
            head, body = rig.split_response(rig.http_get(self.server.port_of(index)))
            self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
            self.assertIn(b"(port %d)" % index, body)
            self.assertIn(b'<table id="disks">', body)

    def test_event_form_through_curl(self):
        self.start_server()
        port = self.server.port_of(1)
        rig.connect(port).close()  # the port line may come before the listener
        result = subprocess.run(
            ["curl", "-s", "-S", "--max-time", "30", "-d", "level=E&text=Disk+2+failed",
             "http://127.0.0.1:%d/event" % port], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Queued E: Disk 2 failed", result.stdout)

    def test_closing_a_browser_sends_the_disconnect_and_frees_its_id(self):
        self.start_server()
        port = self.server.port_of(0)
        conn = rig.connect(port)
        # Unfinished, so the stream stays open; 17 bytes, unlike either message.
        conn.sendall(b"GET /x HTTP/1.0\r\n")
        instance = rig.wait_for(
            lambda: next((i for i, n in self.emulator.stream_writes() if n == 16), None),
            "the connect message")
        rig.wait_for(lambda: (instance, 17) in self.emulator.stream_writes(), "data")
        conn.close()
        rig.wait_for(lambda: (instance, 19) in self.emulator.stream_writes(),
                     "the 19-byte disconnect")
        # More connections than there are instance IDs: each must be served,
        # so every ID was given back.
        for _ in range(70):
            head, _ = rig.split_response(rig.http_get(port))
            self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
        # The browser sees the answer end before the server's receive side
        # has written the last disconnect.
        rig.wait_for(lambda: sum(1 for _, n in self.emulator.stream_writes() if n == 19) == 71,
                     "71 disconnects")
        writes = self.emulator.stream_writes()
        self.assertEqual(sum(1 for _, n in writes if n == 16), 71)
        used = {i for i, n in writes if n == 16}
        self.assertTrue(used <= set(range(1, 65)), used)


class VanishingControllerTest(TunnelCase):

    def test_open_connections_end_and_the_server_still_stops(self):
        self.start_server()
        port = self.server.port_of(0)
        conns = [rig.connect(port) for _ in range(3)]
        for conn in conns:
            conn.sendall(b"GET /x HTTP/1.0\r\n")
        rig.wait_for(lambda: sum(1 for _, n in self.emulator.stream_writes() if n == 16) == 3,
                     "three streams")
        self.assertTrue(self.emulator.control("vanish").startswith("ok"))
        for conn in conns:
            conn.settimeout(60)
            self.assertEqual(rig.receive_all(conn), b"", "closed without an answer")
            conn.close()
        # A new browser is accepted and let go at once.
        with rig.connect(port) as late:
            late.settimeout(60)
            late.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertEqual(rig.receive_all(late), b"")


class RelayTest(TunnelCase):
    """The emulated firmware relays to a real HTTP server."""

    def prepare(self):
        self.backend = rig.Backend(self.folder.path)
        self.emulator_extra = ("--relay", "127.0.0.1:%d" % self.backend.port)

    def fetch_direct(self, path):
        return rig.http_get(self.backend.port, path)

    def test_page_arrives_as_the_backend_sends_it(self):
        self.backend.add_file("index.html", b"<html><body><p id='x'>behind the tunnel</p>"
                              b"</body></html>")
        self.start_server()
        tunnelled = rig.http_get(self.server.port_of(0), "/index.html")
        direct = self.fetch_direct("/index.html")
        self.assertEqual(rig.split_response(tunnelled)[1], rig.split_response(direct)[1])
        self.assertIn(" 200 ", rig.split_response(tunnelled)[0])

    def test_64_mib_download_is_byte_exact(self):
        expected = self.backend.add_big_file("big.bin", 64 * 1024 * 1024)
        self.start_server()
        rig.connect(self.server.port_of(0)).close()  # listening, not only announced
        target = os.path.join(self.folder.path, "big.out")
        result = subprocess.run(
            ["curl", "-s", "-S", "--max-time", "600", "-o", target,
             "http://127.0.0.1:%d/big.bin" % self.server.port_of(0)],
            capture_output=True, timeout=700)
        self.assertEqual(result.returncode, 0, result.stderr)
        digest = hashlib.sha256()
        with open(target, "rb") as data:
            for block in iter(lambda: data.read(1 << 20), b""):
                digest.update(block)
        self.assertEqual(os.path.getsize(target), 64 * 1024 * 1024)
        self.assertEqual(digest.hexdigest(), expected)

    def test_five_browsers_get_their_own_streams_and_a_sixth_waits(self):
        for n in range(6):
            self.backend.add_file("f%d.txt" % n, (("file %d " % n) * 500).encode())
        self.start_server()
        port = self.server.port_of(0)
        five = [rig.connect(port) for _ in range(5)]
        for n, conn in enumerate(five):
            conn.sendall(b"GET /f%d.txt HTTP/1.0\r\n" % n)  # unfinished
        rig.wait_for(lambda: sum(1 for _, n in self.emulator.stream_writes() if n == 16) == 5,
                     "five streams")
        sixth = rig.connect(port)
        sixth.sendall(b"GET /f5.txt HTTP/1.0\r\n\r\n")
        time.sleep(1.0)  # give a wrongly accepted sixth every chance to show up
        self.assertEqual(sum(1 for _, n in self.emulator.stream_writes() if n == 16), 5)

        for conn in reversed(five):
            conn.sendall(b"\r\n")
        for n, conn in enumerate(five):
            head, body = rig.split_response(rig.receive_all(conn))
            self.assertIn(" 200 ", head)
            self.assertEqual(body, (("file %d " % n) * 500).encode())
            conn.close()
        head, body = rig.split_response(rig.receive_all(sixth))
        self.assertEqual(body, (("file 5 " * 500)).encode())
        sixth.close()
        instances = [i for i, n in self.emulator.stream_writes() if n == 16]
        self.assertEqual(len(set(instances[:5])), 5, instances)


class TcpTransportTest(TunnelCase):
    """The server reaches the emulator's ports over TCP
    (QVRLBN_SCSI_EMULATOR=tcp:HOST:PORT, port n on PORT + n), as a program
    on a platform without Unix sockets does."""
    controllers = 2
    emulator_tcp = True

    def prepare(self):
        self.backend = rig.Backend(self.folder.path)
        self.emulator_extra = ("--relay", "127.0.0.1:%d" % self.backend.port)

    def test_each_controller_is_found_and_serves_its_own_port(self):
        self.backend.add_file("index.html", b"<p>over tcp</p>")
        self.start_server()
        self.server.output.wait_line(r"^Find 2 controller\(s\)$")
        for index in range(2):
            before = len(self.emulator.stream_writes(port=index))
            head, body = rig.split_response(rig.http_get(self.server.port_of(index), "/index.html"))
            self.assertIn(" 200 ", head)
            self.assertEqual(body, b"<p>over tcp</p>")
            self.assertGreater(len(self.emulator.stream_writes(port=index)), before)

    def test_16_mib_download_is_byte_exact(self):
        size = 16 * 1024 * 1024
        expected = self.backend.add_big_file("big.bin", size)
        self.start_server()
        rig.connect(self.server.port_of(1)).close()  # listening, not only announced
        result = subprocess.run(
            ["curl", "-s", "-S", "--max-time", "300",
             "http://127.0.0.1:%d/big.bin" % self.server.port_of(1)],
            capture_output=True, timeout=400)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stdout), size)
        self.assertEqual(hashlib.sha256(result.stdout).hexdigest(), expected)


class SlowControllerTest(TunnelCase):
    """A controller that answers too late for a while, then in time again,
    behind a program that keeps running."""

    NOT_ANSWERING = re.compile(
        r"^Error      : controller 0 \(port 0, path 0, target 1\) is not answering: "
        r"(WRITE BUFFER of 16 bytes \(buffer 2, instance \d+\)"  # a browser's connect message
        r"|(WRITE|READ) BUFFER of \d+ bytes \(buffer 1, instance 65\))"  # or an event poll
        r" failed: emulator connection broken$")
    ANSWERS_AGAIN = "Information: controller 0 (port 0, path 0, target 1) answers again"

    def prepare(self):
        self.backend = rig.Backend(self.folder.path)
        self.emulator_extra = ("--relay", "127.0.0.1:%d" % self.backend.port)

    def controllers_document(self):
        line = self.server.output.wait_line(r"^Configuration server runs on port \d+$")
        head, body = rig.split_response(rig.http_get(int(line.rsplit(" ", 1)[1]),
                                                     "/controllers.cgi"))
        self.assertIn(" 200 ", head)
        return body.decode("latin-1")

    def lines(self, wanted):
        return [line for line in self.server.output.snapshot() if wanted(line)]

    def test_a_late_reply_fails_one_request_and_the_same_port_serves_the_next(self):
        data = bytes(range(256)) * 64 + b"\r\n\0 the end"
        self.backend.add_file("data.bin", data)
        self.start_server()
        port = self.server.port_of(0)
        self.assertIn('<controller id="0">', self.controllers_document())

        # Held longer than the request's 2 s and the transport's grace second.
        self.assertTrue(self.emulator.control("delay 3500").startswith("ok"))
        self.assertEqual(rig.http_get(port, "/data.bin"), b"", "let go without an answer")
        self.server.output.wait_line(self.NOT_ANSWERING.pattern)
        self.assertIn('<controller id="0" answering="no">', self.controllers_document())

        self.assertTrue(self.emulator.control("reset").startswith("ok"))
        head, body = rig.split_response(rig.http_get(port, "/data.bin"))
        self.assertIn(" 200 ", head)
        self.assertEqual(body, data)
        self.server.output.wait_line("^" + re.escape(self.ANSWERS_AGAIN) + "$")
        self.assertIn('<controller id="0">', self.controllers_document())
        self.assertEqual(rig.split_response(rig.http_get(port, "/data.bin"))[1], data)

        self.assertEqual(self.server.stop(), 0)
        output = self.server.output.text()
        self.assertEqual(len(self.lines(self.NOT_ANSWERING.match)), 1, output)
        self.assertEqual(self.lines(lambda line: "controller 0" in line and
                                    "not answering" not in line),
                         [self.ANSWERS_AGAIN], output)
        self.assertEqual(self.lines(lambda line: line.startswith("Error")),
                         self.lines(self.NOT_ANSWERING.match), output)


class ChromiumCase(TunnelCase):
    """A real browser through the tunnel."""

    def dump_dom(self, url):
        profile = tempfile.mkdtemp(prefix="chromium_", dir=self.folder.path)
        command = browsers.chromium_args(profile) + ["--dump-dom", url]
        result = subprocess.run(command, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        return result.stdout.decode("utf-8", "replace")


@unittest.skipUnless(browsers.chromium_path(), "chromium is not installed")
class ChromiumTest(ChromiumCase):
    controllers = 2

    def test_builtin_page_renders_in_chromium(self):
        self.start_server()
        dom = self.dump_dom("http://127.0.0.1:%d/" % self.server.port_of(1))
        self.assertIn("QV-RAID 6i (port 1)", dom)
        self.assertIn("Degraded", dom)
        self.assertRegex(dom, r'<form method="POST" action="/event">')


@unittest.skipUnless(browsers.chromium_path(), "chromium is not installed")
class ChromiumRelayTest(ChromiumCase):

    def prepare(self):
        self.backend = rig.Backend(self.folder.path)
        self.backend.add_file("app.html", b"<html><body><div id='root'></div><script>"
                              b"document.getElementById('root').textContent="
                              b"'made by '+'script';</script></body></html>")
        self.emulator_extra = ("--relay", "127.0.0.1:%d" % self.backend.port)

    def test_scripted_page_runs_in_chromium(self):
        self.start_server()
        dom = self.dump_dom("http://127.0.0.1:%d/app.html" % self.server.port_of(0))
        self.assertIn("made by script", dom)


if __name__ == "__main__":
    unittest.main()
