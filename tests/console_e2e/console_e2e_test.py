"""The web console of the real program, against the controller emulator, as
curl, wrk, raw sockets and headless browsers meet it.

Environment: QV_SERVER (the staged qvrlbnsvr), QV_EMULATOR (qvrlbn_emulator).
Run one group with: console_e2e_test.py -v CurlTest
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))

import browsers  # noqa: E402
from console_rig import Rig, free_port, run_curl, split_response, wait_for  # noqa: E402

PORT_RANGE_ERROR = "Port number should be in the range 1 to 65535."
# The table header's background in the controllers stylesheet (#e3e9f3).
TABLE_HEADER_COLOUR = (0xE3, 0xE9, 0xF3)


class RigTestCase(unittest.TestCase):
    controllers = 2
    idle_seconds = None

    def setUp(self):
        self.rig = Rig(self.controllers, self.idle_seconds)
        self.addCleanup(self._stop_rig)

    def _stop_rig(self):
        # SIGTERM stops the program cleanly (exit 0; a sanitizer's report
        # would make it fail).
        output = ""
        try:
            code = self.rig.stop_server()
            output = self.rig.output.text()
        finally:
            self.rig.stop()
        self.assertEqual(code, 0, output[-3000:])

    def get(self, target, *options):
        code, raw = run_curl("-i", "--path-as-is", *options, self.rig.url(target))
        self.assertEqual(code, 0, "curl failed for %s" % target)
        return split_response(raw)

    def assert_page_lists_ports(self, text, ports):
        for index, (http, cli) in enumerate(ports):
            self.assertRegex(text, r'<controller id="%d">\s*<httpport>%d</httpport>\s*'
                             r'<cliport>%d</cliport>' % (index, http, cli))


class CurlTest(RigTestCase):
    def test_start_up_lines(self):
        text = self.rig.output.text()
        console = "Configuration server runs on port %d" % self.rig.port
        self.assertIn(console, text)
        # The console line comes before the controllers are counted.
        self.assertLess(text.index(console), text.index("Find 2 controller(s)"))

    def test_page_documents_for_clients_that_do_not_ask_for_html(self):
        for target in ("/", "/controllers.cgi", "/Controllers.cgi", "/index.cgi"):
            with self.subTest(target=target):
                status, headers, body = self.get(target)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(headers.get("content-type"), "application/xml")
                text = body.decode()
                self.assertTrue(text.startswith("<?xml"), text)
                self.assertRegex(text, r'<\?xml-stylesheet type="text/xsl" '
                                 r'href="controllers.xsl"\s*\?>')
                self.assertIn('<qvr_lbn_page title="Controller Management">', text)
                self.assert_page_lists_ports(text, self.rig.controller_ports)
                self.assertIn("<ip>127.0.0.1</ip>", text)

    def test_browsers_asking_for_html_get_the_rendered_page(self):
        accept = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
        status, headers, body = self.get("/controllers.cgi", "-H", accept)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(headers.get("content-type"), "text/html")
        text = body.decode()
        self.assertIn('<table id="controllers">', text)
        self.assertNotIn("<?xml-stylesheet", text)
        for index, (http, cli) in enumerate(self.rig.controller_ports):
            self.assertIn('name="controller_httpport_%d" value="%d"' % (index, http), text)
            self.assertIn('name="controller_cliport_%d" value="%d"' % (index, cli), text)
            self.assertIn('href="http://127.0.0.1:%d/"' % http, text)

    def test_static_files_and_refusals(self):
        prog = self.rig.path("prog")

        def content(relative):
            with open(os.path.join(prog, relative), "rb") as data:
                return data.read()

        cases = [
            # target, status, content type (None: no such header), body
            ("/index.htm", "200 OK", "text/html", content("webguiroot/images/index.htm")),
            ("/logo.gif", "200 OK", "image/gif", content("webguiroot/images/logo.gif")),
            ("/controllers.xsl", "200 OK", "application/xml",
             content("webguiroot/xsl/controllers.xsl")),
            # Stylesheets live under xsl/ and are asked for by their bare name.
            ("/xsl/controllers.xsl", "404 Resource not found", "text/html",
             content("HTML/fnf.html")),
            ("/missing.htm", "404 Resource not found", "text/html", content("HTML/fnf.html")),
            ("/../qvrlbnsvr.htm", "404 Resource not found", "text/html",
             content("HTML/fnf.html")),
            ("/..\\..\\HTML\\fnf.htm", "404 Resource not found", "text/html",
             content("HTML/fnf.html")),
            ("/../../webguiroot/images/index.htm", "404 Resource not found", "text/html",
             content("HTML/fnf.html")),
        ]
        for target, status, content_type, body in cases:
            with self.subTest(target=target):
                got_status, headers, got_body = self.get(target)
                self.assertEqual(got_status, "HTTP/1.0 " + status)
                self.assertEqual(headers.get("content-type"), content_type)
                self.assertEqual(got_body, body)

    def test_other_methods_get_the_501_page_and_the_connection_ends(self):
        with open(os.path.join(self.rig.path("prog"), "HTML/mna.html"), "rb") as page:
            expected = page.read()
        for method in ("DELETE", "PUT", "HEAD"):
            with self.subTest(method=method):
                code, raw = run_curl("-i", "-X", method, self.rig.url("/controllers.cgi"))
                if method == "HEAD":
                    # curl waits for no body after HEAD; the header is enough.
                    self.assertIn(code, (0, 18))
                else:
                    self.assertEqual(code, 0)
                status, headers, body = split_response(raw)
                self.assertEqual(status, "HTTP/1.0 501 Not Implemented")
                self.assertEqual(headers.get("connection"), "close")
                if method != "HEAD":
                    self.assertEqual(body, expected)

    def test_port_changes_are_stored_and_shown(self):
        ports = list(self.rig.controller_ports)
        # GET with parameters, as a bookmark or a GET form would send them.
        first = free_port()
        status, _, body = self.get("/controllers.cgi?controller_httpport_1=%d" % first)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        ports[1] = (first, ports[1][1])
        self.assert_page_lists_ports(body.decode(), ports)
        self.assertRegex(self.rig.settings(),
                         r"<controller1>\s*<httpport>%x</httpport>" % first)
        # POST with a form body, as the console's own form sends it.
        second = free_port()
        status, _, body = self.get("/controllers.cgi", "--data",
                                   "controller_cliport_0=9001&controller_httpport_0=%d" % second)
        ports[0] = (second, 9001)
        self.assert_page_lists_ports(body.decode(), ports)
        self.assertNotIn(PORT_RANGE_ERROR, body.decode())
        settings = self.rig.settings()
        self.assertRegex(settings, r"<httpport>%x</httpport>\s*<cliport>2329</cliport>" % second)
        # Out-of-range values are refused with the page's message, nothing stored.
        for value in ("0", "65536", "abc"):
            with self.subTest(value=value):
                _, _, body = self.get("/controllers.cgi?controller_cliport_1=" + value)
                self.assertIn(PORT_RANGE_ERROR, body.decode())
                self.assert_page_lists_ports(body.decode(), ports)
                self.assertEqual(self.rig.settings(), settings)

    def tunnel_answers(self, port):
        """Whether a GET on the tunnel port brings the emulated controller's page."""
        code, raw = run_curl("-s", "-m", "10", "http://127.0.0.1:%d/" % port)
        return code == 0 and b"Model:" in raw

    def test_a_changed_port_serves_at_once_and_ports_that_cannot_are_refused(self):
        (old, _), (other, _) = self.rig.controller_ports
        self.assertTrue(self.tunnel_answers(old))
        # Applied at once: the new port serves controller 0's page, the old
        # one is closed.
        new = free_port()
        _, _, body = self.get("/controllers.cgi", "--data", "controller_httpport_0=%d" % new)
        self.assertIn("Port %d of controller 0 is serving." % new, body.decode())
        self.assertTrue(self.tunnel_answers(new))
        self.assertEqual(run_curl("-s", "-m", "10", "http://127.0.0.1:%d/" % old)[0], 7)
        self.rig.output.wait_line("Controller0 WEB GUI runs on port %d$" % new)
        # Refused, each with the conflict named; nothing stored or moved.
        holder = socket.socket()
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        held = holder.getsockname()[1]
        self.addCleanup(holder.close)
        refusals = [
            (other, "Port %d is already used by controller 1." % other),
            (self.rig.port, "Port %d is already used by the console." % self.rig.port),
            (held, "Port %d cannot be served: bind error on port %d: Address already in use"
             % (held, held)),
        ]
        for port, message in refusals:
            with self.subTest(port=port):
                settings = self.rig.settings()
                _, _, body = self.get("/controllers.cgi", "--data",
                                      "controller_httpport_0=%d" % port)
                self.assertIn('<message type="error">%s</message>' % message, body.decode())
                self.assertEqual(self.rig.settings(), settings)
                self.assertTrue(self.tunnel_answers(new))
        self.assertTrue(self.tunnel_answers(other))

    def test_no_page_file_is_left_behind(self):
        accept_html = "Accept: text/html"
        for target, options in (("/", ()), ("/controllers.cgi", ("-H", accept_html)),
                                ("/snmp.cgi", ()), ("/x.xml", ()), ("/SetSnmp", ()),
                                ("/controllers.cgi?controller_httpport_0=%d" % free_port(),
                                 ())):
            with self.subTest(target=target):
                status, _, _ = self.get(target, *options)
                self.assertEqual(status, "HTTP/1.0 200 OK")
        # The settings, and where the console listens for the launcher.
        own = {"prog/qvrlbnsvr.conf", "prog/qvrlbnconsole.conf"}
        changed = self.rig.file_list() - self.rig.files_before - own
        # While it runs, the program keeps one private, empty page folder in TMPDIR.
        self.assertTrue(all(path.startswith("tmp/") for path in changed), changed)
        self.assertEqual(self.rig.stop_server(), 0)
        self.assertEqual(self.rig.file_list() - own, self.rig.files_before - own)
        self.assertEqual(os.listdir(self.rig.path("tmp")), [])
        self.assertEqual(os.listdir(self.rig.path("cwd")), [])


def wrk_run(url, connections, seconds=3):
    done = subprocess.run(["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds,
                           "--timeout", "10s", url],
                          capture_output=True, text=True, timeout=seconds + 60, check=False)
    return done.returncode, done.stdout + done.stderr


class LoadTest(RigTestCase):
    def test_wrk_gets_no_errors_and_the_server_stays_up(self):
        for target in ("/index.htm", "/controllers.cgi"):
            for connections in (1, 5):
                with self.subTest(target=target, connections=connections):
                    code, report = wrk_run(self.rig.url(target), connections)
                    self.assertEqual(code, 0, report)
                    self.assertNotIn("Socket errors", report)
                    self.assertNotIn("Non-2xx or 3xx responses", report)
                    requests = re.search(r"(\d+) requests in", report)
                    self.assertIsNotNone(requests, report)
                    self.assertGreater(int(requests.group(1)), 0, report)
        self.assertIsNone(self.rig.server.poll())
        status, _, body = self.get("/controllers.cgi")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assert_page_lists_ports(body.decode(), self.rig.controller_ports)


class IdleTest(RigTestCase):
    idle_seconds = 2

    def test_silent_connections_do_not_lock_the_console_out(self):
        silent = [socket.create_connection(("127.0.0.1", self.rig.port), timeout=60)
                  for _ in range(5)]
        try:
            started = time.monotonic()
            # Allowed: the 2 s limit plus slack for a loaded machine, yet well
            # below the 30 s default, so a limit not taken from the settings fails.
            status, _, body = self.get("/index.htm", "--max-time", "20")
            waited = time.monotonic() - started
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertIn(b"QVR Inband Management Server", body)
            print("sixth request answered after %.1f s" % waited, file=sys.stderr)
            # The server ended the silent connections without an answer.
            for conn in silent:
                self.assertEqual(conn.recv(100), b"")
        finally:
            for conn in silent:
                conn.close()

    def test_a_request_sent_slowly_within_the_limit_is_answered(self):
        with socket.create_connection(("127.0.0.1", self.rig.port), timeout=60) as conn:
            for piece in (b"GET /index", b".htm HTTP/1.0\r\n", b"\r\n"):
                conn.sendall(piece)
                time.sleep(0.3)
            reply = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                reply += chunk
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\n"), reply[:80])


@unittest.skipIf(browsers.chromium_path() is None, "chromium is not installed")
class ChromiumTest(RigTestCase):
    def test_shows_the_controllers_page_as_html(self):
        dom = browsers.chromium_dump_dom(self.rig.url("/controllers.cgi"))
        self.assertIn('<table id="controllers">', dom)
        self.assertIn("<title>Controller Management</title>", dom)
        for index, (http, cli) in enumerate(self.rig.controller_ports):
            self.assertIn('id="controller-%d"' % index, dom)
            self.assertIn('name="controller_httpport_%d" value="%d"' % (index, http), dom)
            self.assertIn('name="controller_cliport_%d" value="%d"' % (index, cli), dom)
            self.assertIn('href="http://127.0.0.1:%d/"' % http, dom)

    def test_a_submitted_port_change_is_stored_and_shown(self):
        browser = browsers.DevToolsPipe()
        try:
            browser.open_page(self.rig.url("/controllers.cgi"))
            browser.wait_for("document.querySelector('[name=controller_httpport_1]') !== null")
            new = free_port()
            browser.evaluate("document.querySelector('[name=controller_httpport_1]').value"
                             " = '%d'; document.querySelector('button[type=submit]').click();"
                             " true" % new)
            # The answer to the POST is the page again, with the stored value.
            browser.wait_for("document.readyState === 'complete' && "
                             "document.querySelector('[name=controller_httpport_1]') && "
                             "document.querySelector('[name=controller_httpport_1]')"
                             ".getAttribute('value') === '%d'" % new)
            link = browser.evaluate("document.querySelector('#controller-1 a').href")
            self.assertEqual(link, "http://127.0.0.1:%d/" % new)
            self.assertIsNone(browser.evaluate("document.querySelector('.message.error')"))
            self.assertIn("Port %d of controller 1 is serving." % new,
                          browser.evaluate("document.querySelector('.message.info')"
                                           ".textContent"))
            # The link opens the controller's own page at once.
            browser.evaluate("document.querySelector('#controller-1 a').click(); true")
            browser.wait_for("document.readyState === 'complete' && "
                             "document.location.port === '%d' && "
                             "document.body.innerText.indexOf('Model:') >= 0" % new)
            # Back on the console: another controller's port is refused.
            browser.open_page(self.rig.url("/controllers.cgi"))
            browser.wait_for("document.querySelector('[name=controller_httpport_1]') !== null")
            browser.evaluate("document.querySelector('[name=controller_httpport_1]').value"
                             " = '%d'; document.querySelector('button[type=submit]').click();"
                             " true" % self.rig.controller_ports[0][0])
            browser.wait_for("document.readyState === 'complete' && "
                             "document.querySelector('.message.error') !== null")
            self.assertIn("Port %d is already used by controller 0."
                          % self.rig.controller_ports[0][0],
                          browser.evaluate("document.querySelector('.message.error')"
                                           ".textContent"))
            # The rescan button looks again and says what it found.
            browser.evaluate("document.querySelector('#rescan').click(); true")
            browser.wait_for("document.readyState === 'complete' && "
                             "document.querySelector('.message.info') !== null && "
                             "document.querySelector('.message.info').textContent"
                             ".indexOf('Rescan:') >= 0")
            self.assertIn("Rescan: none found, none gone.",
                          browser.evaluate("document.querySelector('.message.info')"
                                           ".textContent"))
            self.assertEqual(browser.evaluate(
                "document.querySelectorAll('#controllers tbody tr').length"), 2)
        finally:
            browser.close()
        self.assertRegex(self.rig.settings(), r"<controller1>\s*<httpport>%x</httpport>" % new)
        # Controller 0 was sent back unchanged.
        self.assertRegex(self.rig.settings(),
                         r"<controller0>\s*<httpport>%x</httpport>" %
                         self.rig.controller_ports[0][0])


class RecordingRelay:
    """Forwards loopback connections to the console and keeps every request
    line it sees, so a test knows what the browser asked for."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.request_lines = []
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._running = True
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while self._running:
            try:
                browser, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            console = socket.create_connection(("127.0.0.1", self.target_port), timeout=60)
            ends = []
            for source, sink, record in ((browser, console, True), (console, browser, False)):
                thread = threading.Thread(target=self._pump, args=(source, sink, record),
                                          daemon=True)
                thread.start()
                ends.append(thread)
            closer = threading.Thread(target=self._close_after, args=(ends, browser, console),
                                      daemon=True)
            closer.start()
            self._threads.append(closer)

    @staticmethod
    def _close_after(ends, *connections):
        for thread in ends:
            thread.join()
        for conn in connections:
            conn.close()

    def _pump(self, source, sink, record):
        pending = b""
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                if record:
                    pending += chunk
                    for line in re.findall(rb"(?:GET|POST|HEAD) [^\r\n]*", pending):
                        with self._lock:
                            self.request_lines.append(line.decode("latin-1"))
                    pending = pending[-200:] if b"\r\n" not in pending[-200:] else b""
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
            for conn in (sink, source):
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def lines(self):
        with self._lock:
            return list(self.request_lines)

    def close(self):
        self._running = False
        self._threads[0].join(timeout=5)
        self._listener.close()
        for thread in self._threads[1:]:
            thread.join(timeout=30)


@unittest.skipIf(browsers.firefox_path() is None, "firefox-esr is not installed")
class FirefoxTest(RigTestCase):
    def test_renders_the_page_document_with_its_stylesheet(self):
        relay = RecordingRelay(self.rig.port)
        self.addCleanup(relay.close)
        with tempfile.TemporaryDirectory(prefix="qvfirefox-") as home:
            picture = os.path.join(home, "page.png")
            # Asking for XML only, the browser is sent the page document and
            # must apply controllers.xsl itself.
            done = browsers.firefox_screenshot("http://127.0.0.1:%d/controllers.cgi" % relay.port,
                                               picture, home, accept="application/xml")
            self.assertTrue(os.path.exists(picture),
                            "no screenshot: %s" % done.stderr.decode("latin-1")[-2000:])
            width, height, colours = browsers.png_pixels(picture)
        lines = relay.lines()
        self.assertIn("GET /controllers.cgi HTTP/1.1", lines)
        self.assertIn("GET /controllers.xsl HTTP/1.1", lines)
        self.assertGreater(width * height, 0)
        self.assertGreater(len(colours), 8, "a blank picture")
        self.assertIn(TABLE_HEADER_COLOUR, colours,
                      "the controllers table of the stylesheet was not drawn")


if __name__ == "__main__":
    unittest.main()
