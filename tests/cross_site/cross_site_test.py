"""Changes sent to the real program's console by pages of other sites.

A browser sends whatever a page it opens asks for (a form, an image, a
script), with headers that tell where the page came from. Every changing
request that carries such a mark is refused with 403 and changes nothing;
the same requests without those headers, or from the console's own pages,
are served as they always were. Also: the rendered pages forbid framing,
the XML documents and static files keep their header block.

Environment: QV_SERVER (the staged qvrlbnsvr), QV_EMULATOR (qvrlbn_emulator).
Run one group with: cross_site_test.py -v CrossSiteHttpTest
"""

import http.server
import os
import re
import select
import socket
import sys
import threading
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "console_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import browsers  # noqa: E402
from console_rig import OneRigTestCase  # noqa: E402
from process_rig import free_port, wait_for  # noqa: E402

PLAIN_HEADERS = ["date", "server", "accept-ranges", "content-length", "connection",
                 "content-type"]
FRAMING = [("x-frame-options", "DENY"),
           ("content-security-policy", "frame-ancestors 'none'"),
           ("x-content-type-options", "nosniff")]
FRAMED_HEADERS = PLAIN_HEADERS + [name for name, _ in FRAMING]
REFUSED = re.compile(r"^Refused a change from another site: ")


def exchange(port, method, target, body=None, headers=()):
    """(status line, [(lower-case name, value)], body bytes) of one request
    sent with exactly the Host line, `headers` and, with a body, its form
    type and length."""
    lines = ["%s %s HTTP/1.0" % (method, target), "Host: 127.0.0.1:%d" % port]
    lines += ["%s: %s" % header for header in headers]
    data = b""
    if body is not None:
        data = body.encode()
        lines += ["Content-Type: application/x-www-form-urlencoded",
                  "Content-Length: %d" % len(data)]
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + data)
        answer = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, content = answer.partition(b"\r\n\r\n")
    head_lines = head.decode("latin-1").split("\r\n")
    fields = []
    for line in head_lines[1:]:
        name, _, value = line.partition(":")
        fields.append((name.strip().lower(), value.strip()))
    return head_lines[0], fields, content


def without_date(fields):
    return [(name, value) for name, value in fields if name != "date"]


class TrapSink:
    """A UDP port on loopback that counts the datagrams sent to it."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]

    def drain(self, wait=0.01):
        """How many datagrams came, waiting `wait` seconds for the first (a
        trap sent before the console answered is queued already: loopback
        delivers at once)."""
        count = 0
        while select.select([self.socket], [], [], wait if count == 0 else 0.05)[0]:
            self.socket.recv(65536)
            count += 1
        return count

    def close(self):
        self.socket.close()


class SmtpRefuser:
    """A TCP port on loopback that greets every connection with 554 and
    closes it: counts the program's attempts to send mail."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
            try:
                connection.sendall(b"554 5.3.2 no mail today\r\n")
            except OSError:
                pass
            connection.close()

    def take(self):
        """The connections since the last call."""
        with self._lock:
            count, self.connections = self.connections, 0
        return count

    def close(self):
        self.listener.close()
        self._thread.join(timeout=5)


class ConsoleCase(OneRigTestCase):
    """One program with one controller for the whole class."""

    def send(self, method, target, body=None, headers=()):
        return exchange(self.rig.port, method, target, body, headers)

    def plain(self, method, target, body=None):
        status, _, content = self.send(method, target, body)
        self.assertEqual(status, "HTTP/1.0 200 OK", content)
        return content

    def settings_files(self):
        """The bytes of every settings file of the program (None: missing)."""
        files = {}
        for name in ("qvrlbnsvr.conf", "qvrlbnemail.conf", "qvrlbnemail.key"):
            try:
                with open(os.path.join(self.rig.path("prog"), name), "rb") as data:
                    files[name] = data.read()
            except FileNotFoundError:
                files[name] = None
        return files

    def settings_state(self):
        """The settings files' contents as what they hold: the stored password
        is sealed afresh (differently) by every save, so it is left out."""
        files = self.settings_files()
        files.pop("qvrlbnemail.key")
        if files["qvrlbnemail.conf"] is not None:
            files["qvrlbnemail.conf"] = re.sub(rb"<szPassword>[^<]*</szPassword>", b"",
                                               files["qvrlbnemail.conf"])
        return files

    def refusals(self):
        return [line for line in self.rig.output.snapshot() if REFUSED.match(line)]

    def own_origin(self):
        return "http://127.0.0.1:%d" % self.rig.port


class CrossSiteHttpTest(ConsoleCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.traps = TrapSink()
        cls.smtp = SmtpRefuser()

    @classmethod
    def tearDownClass(cls):
        cls.traps.close()
        cls.smtp.close()
        super().tearDownClass()

    def changes(self):
        """(label, method, target, body, page as the console line names it)
        of every kind of change the console makes."""
        return [
            ("controllers port", "POST", "/controllers.cgi", "controller_httpport_0=9999",
             "controllers.cgi"),
            ("controllers port by GET", "GET", "/controllers.cgi?controller_cliport_0=9998", None,
             "controllers.cgi"),
            ("SNMP destination", "GET",
             "/snmp.cgi?func=SetSnmp&trap_port_1=162&trap_client_1=192.0.2.77&check_error=",
             None, "snmp.cgi?func=SetSnmp"),
            ("test trap", "POST", "/snmp.cgi", "func=TestTrap", "snmp.cgi?func=TestTrap"),
            ("SMTP server", "POST", "/email.cgi",
             "func=SetSmtp&smtpadd=192.0.2.25&fromadd=evil%40example.com&lognamedd=&passdd="
             "&port=25&enable=1", "email.cgi?func=SetSmtp"),
            ("add recipient", "POST", "/email.cgi",
             "func=AddRecipient&email=evil%40example.com&name=evil&check_error=1",
             "email.cgi?func=AddRecipient"),
            ("delete recipient", "POST", "/email.cgi",
             "func=DeleteRecipient&check_0=keep%40example.com", "email.cgi?func=DeleteRecipient"),
            ("test e-mail", "POST", "/email.cgi", "func=TestEmail", "email.cgi?func=TestEmail"),
        ]

    def baseline(self):
        """Puts every setting the changes touch back, with plain requests;
        what a trap or mail sent meanwhile is dropped."""
        http, cli = self.rig.controller_ports[0]
        self.plain("POST", "/controllers.cgi",
                   "controller_httpport_0=%d&controller_cliport_0=%d" % (http, cli))
        self.plain("POST", "/snmp.cgi",
                   "func=SetSnmp&trap_port_1=&trap_client_1=&trap_port_2=%d"
                   "&trap_client_2=127.0.0.1&check_error=" % self.traps.port)
        self.plain("POST", "/email.cgi",
                   "func=SetSmtp&smtpadd=127.0.0.1&fromadd=console%%40example.com&lognamedd="
                   "&passdd=&port=%d&enable=1&tls=off" % self.smtp.port)
        self.plain("POST", "/email.cgi", "func=DeleteRecipient&check_0=evil%40example.com")
        self.plain("POST", "/email.cgi",
                   "func=AddRecipient&email=keep%40example.com&name=keep&check_error=1")
        self.traps.drain(wait=0)
        self.smtp.take()

    def effects(self):
        """The traps and mail connections since the last look."""
        return self.traps.drain(), self.smtp.take()

    def test_changes_marked_as_from_another_site_are_refused(self):
        own = "http://127.0.0.1:%d" % self.rig.port
        marks = [
            ("Sec-Fetch-Site", [("Sec-Fetch-Site", "cross-site")],
             "Sec-Fetch-Site is cross-site"),
            ("Origin", [("Origin", "http://elsewhere.example")],
             "Origin http://elsewhere.example is not the console's own " + own),
            ("Referer", [("Referer", "http://elsewhere.example/attack.html")],
             "Referer http://elsewhere.example/attack.html is not the console's own " + own),
            ("null Origin", [("Origin", "null")], "Origin is null"),
            ("cross-site with the own Origin",
             [("Sec-Fetch-Site", "same-site"), ("Origin", own)], "Sec-Fetch-Site is same-site"),
        ]
        self.baseline()
        before = self.settings_files()
        refused_before = len(self.refusals())
        expected_lines = []
        for label, method, target, body, page in self.changes():
            for mark, headers, reason in marks:
                with self.subTest(change=label, mark=mark):
                    status, fields, content = self.send(method, target, body, headers)
                    self.assertEqual(status, "HTTP/1.0 403 Forbidden")
                    self.assertEqual([name for name, _ in fields], FRAMED_HEADERS)
                    self.assertEqual(dict(fields)["connection"], "close")
                    self.assertEqual(dict(fields)["content-type"], "text/html")
                    text = content.decode()
                    self.assertIn("<title>Request refused</title>", text)
                    self.assertIn("nothing was changed. (%s)" % reason.replace('"', "&quot;"),
                                  text)
                    self.assertEqual(self.settings_files(), before)
                    self.assertEqual(self.effects(), (0, 0))
                    expected_lines.append(
                        "Refused a change from another site: client 127.0.0.1, page %s, %s"
                        % (page, reason))
        wait_for(lambda: len(self.refusals()) >= refused_before + len(expected_lines),
                 "the refusal lines")
        self.assertEqual(self.refusals()[refused_before:], expected_lines)

    def test_changes_from_the_own_site_are_served_as_without_headers(self):
        own = self.own_origin()
        variants = [
            ("own Origin", [("Origin", own)]),
            ("own Referer", [("Referer", own + "/controllers.cgi")]),
            ("same-origin", [("Sec-Fetch-Site", "same-origin"), ("Origin", own)]),
            ("typed by the user", [("Sec-Fetch-Site", "none")]),
        ]
        refused_before = len(self.refusals())
        for label, method, target, body, _ in self.changes():
            self.baseline()
            before = self.settings_state()
            status, fields, content = self.send(method, target, body)
            expected = (status, without_date(fields), content)
            after = self.settings_state()
            effects = self.effects()
            with self.subTest(change=label, variant="no header"):
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual([name for name, _ in fields], PLAIN_HEADERS)
                # Each change either changes a settings file or sends something.
                self.assertTrue(after != before or effects != (0, 0), content)
            for variant, headers in variants:
                with self.subTest(change=label, variant=variant):
                    self.baseline()
                    status, fields, content = self.send(method, target, body, headers)
                    self.assertEqual((status, without_date(fields), content), expected)
                    self.assertEqual(self.settings_state(), after)
                    self.assertEqual(self.effects(), effects)
        self.assertEqual(self.refusals()[refused_before:], [])

    def test_showing_a_page_is_never_refused(self):
        shows = [("GET", "/controllers.cgi", None), ("GET", "/snmp.cgi", None),
                 ("GET", "/snmp.cgi?func=ShowSnmp", None), ("POST", "/email.cgi", "func=ShowEmail"),
                 ("GET", "/email.cgi?func=TestEmail", None), ("GET", "/index.htm", None)]
        refused_before = len(self.refusals())
        for method, target, body in shows:
            with self.subTest(target=target):
                expected = self.send(method, target, body)
                status, fields, content = self.send(
                    method, target, body,
                    [("Sec-Fetch-Site", "cross-site"), ("Origin", "http://elsewhere.example")])
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual((status, without_date(fields), content),
                                 (expected[0], without_date(expected[1]), expected[2]))
        self.assertEqual(self.refusals()[refused_before:], [])


class PageHeadersTest(ConsoleCase):
    def test_rendered_pages_forbid_framing_and_guessing(self):
        for target in ("/controllers.cgi", "/snmp.cgi", "/email.cgi", "/unknown.cgi"):
            with self.subTest(target=target):
                status, fields, content = self.send("GET", target,
                                                    headers=[("Accept", "text/html")])
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual([name for name, _ in fields], FRAMED_HEADERS)
                self.assertEqual(fields[-3:], FRAMING)
                self.assertEqual(dict(fields)["content-type"], "text/html")
                self.assertTrue(content.startswith(b"<!DOCTYPE html>"), content[:100])

    def test_documents_and_static_files_keep_their_header_block(self):
        cases = [
            ("/controllers.cgi", "application/xml"),
            ("/snmp.cgi", "application/xml"),
            ("/email.cgi", "application/xml"),
            ("/index.htm", "text/html"),
            ("/logo.gif", "image/gif"),
            ("/controllers.xsl", "application/xml"),
            ("/missing.htm", "text/html"),
        ]
        for target, content_type in cases:
            for accept in ([], [("Accept", "text/html")]):
                if accept and target.endswith(".cgi"):
                    continue
                with self.subTest(target=target, accept=accept):
                    _, fields, _ = self.send("GET", target, headers=accept)
                    self.assertEqual([name for name, _ in fields], PLAIN_HEADERS)
                    self.assertEqual(dict(fields)["content-type"], content_type)


# Runs the three changes as soon as it is shown: a form posted into a frame,
# an image whose address sets a trap destination, a script's POST.
ATTACK_PAGE = """<!DOCTYPE html>
<html><head><title>attack</title></head><body>
<iframe name="sink"></iframe>
<form id="ports" method="post" action="{console}/controllers.cgi" target="sink">
<input name="controller_httpport_0" value="{port}">
</form>
<img src="{console}/snmp.cgi?func=SetSnmp&amp;trap_port_1=162&amp;trap_client_1=192.0.2.99&amp;check_error=">
<script>
document.getElementById("ports").submit();
fetch("{console}/email.cgi", {{method: "POST", mode: "no-cors",
  headers: {{"Content-Type": "application/x-www-form-urlencoded"}},
  body: "func=SetSmtp&smtpadd=192.0.2.25&fromadd=evil%40example.com&lognamedd=&passdd=&port=25&enable=1"}})
  .then(function () {{ document.title = "posted"; }},
        function () {{ document.title = "post failed"; }});
</script>
</body></html>
"""


class AttackSite:
    """Another site: an HTTP server of the test on its own loopback port,
    serving the attack page."""

    def __init__(self, page):
        body = page.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != "/attack.html":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Handler)
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=5)


@unittest.skipIf(browsers.chromium_path() is None, "chromium is not installed")
class CrossSiteChromiumTest(ConsoleCase):
    NEW_PORT = None  # drawn by the test: a saved port is served at once

    def stored(self):
        """(controller 0's httpport, trap destination 1's address, SMTP
        server) as the settings files hold them."""
        root = ElementTree.parse(self.rig.settings_path()).getroot()
        port = root.findtext("controller0/httpport")
        address = root.findtext("snmp/trap/trap1/ip") or ""
        try:
            mail = ElementTree.parse(os.path.join(self.rig.path("prog"), "qvrlbnemail.conf"))
            server = mail.getroot().findtext("szSMTPServer") or ""
        except FileNotFoundError:
            server = ""
        return int(port, 16) if port else None, address, server

    def test_another_sites_page_changes_nothing_and_the_own_page_does(self):
        self.NEW_PORT = free_port()
        page = ATTACK_PAGE.format(console=self.own_origin(), port=self.NEW_PORT)
        site = AttackSite(page)
        browser = browsers.DevToolsPipe()
        try:
            self.plain("GET", "/snmp.cgi")  # writes the SNMP defaults once
            before = self.settings_files()
            original = self.stored()
            self.assertEqual(original, (self.rig.controller_ports[0][0], "", ""))
            # localhost is another site than 127.0.0.1; another port of
            # 127.0.0.1 is the same site, but still not the console.
            for host, mark in (("localhost", "cross-site"), ("127.0.0.1", "same-site")):
                with self.subTest(site=host):
                    refused_before = len(self.refusals())
                    browser.open_page("http://%s:%d/attack.html" % (host, site.port))
                    wait_for(lambda: len(self.refusals()) >= refused_before + 3,
                             "three refusals", limit=60)
                    browser.wait_for("document.title === 'posted'")
                    lines = self.refusals()[refused_before:]
                    self.assertEqual(sorted(lines), sorted(
                        "Refused a change from another site: client 127.0.0.1, page %s, "
                        "Sec-Fetch-Site is %s" % (shown, mark)
                        for shown in ("controllers.cgi", "snmp.cgi?func=SetSnmp",
                                      "email.cgi?func=SetSmtp")))
                    self.assertEqual(self.settings_files(), before)

            # The same page served by the console itself: its requests are
            # the console's own and change the settings.
            with open(os.path.join(self.rig.path("prog"), "webguiroot", "images", "attack.htm"),
                      "w") as out:
                out.write(page)
            refused_before = len(self.refusals())
            browser.open_page(self.rig.url("/attack.htm"))
            wait_for(lambda: self.stored() == (self.NEW_PORT, "192.0.2.99", "192.0.2.25"),
                     "the changes of the console's own page", limit=60)
            browser.wait_for("document.title === 'posted'")
            self.assertEqual(self.refusals()[refused_before:], [])
        finally:
            browser.close()
            site.close()


if __name__ == "__main__":
    unittest.main()
