"""The console pages as browsers meet them, on the real console port.

Usage: console_pages_test.py CONSOLE_PAGES_HOST SOURCE_ROOT
"""

import functools
import glob
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import urllib.request

# The headless browser helpers of the end-to-end tests; no byte code is left
# in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import browsers  # noqa: E402

HOST = None
SOURCE_ROOT = None

BROWSER_ACCEPT = ("text/html,application/xhtml+xml,application/xml;q=0.9,"
                  "image/avif,image/webp,*/*;q=0.8")


def chromium_dump_dom(url):
    """The DOM chromium builds for url, or None when chromium is missing."""
    if browsers.chromium_path() is None:
        return None
    return browsers.chromium_dump_dom(url)


class ConsolePagesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qvconsole-")
        for part in ("webguiroot", "HTML"):
            shutil.copytree(os.path.join(SOURCE_ROOT, part), os.path.join(self.folder, part))
        self.tmp = os.path.join(self.folder, "tmp")
        os.mkdir(self.tmp)
        self.settings = os.path.join(self.folder, "qvrlbnsvr.conf")
        env = dict(os.environ, TMPDIR=self.tmp)
        self.host = subprocess.Popen([HOST, self.folder, self.settings, "2"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     cwd=self.folder, env=env)
        line = self.host.stdout.readline().decode()
        self.assertTrue(line.startswith("port "), line)
        self.base = "http://127.0.0.1:%d/" % int(line.split()[1])

    def tearDown(self):
        self.host.stdin.close()
        try:
            code = self.host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.host.kill()
            self.host.wait()
            code = "still running 30 s after its input closed"
        self.host.stdout.close()
        self.assertEqual(code, 0)
        # The private page folder goes with the process.
        self.assertEqual(os.listdir(self.tmp), [])
        shutil.rmtree(self.folder)

    def fetch(self, path, accept=None, form=None):
        headers = {"Accept": accept} if accept else {}
        data = urllib.parse.urlencode(form).encode() if form is not None else None
        request = urllib.request.Request(self.base + path, data=data, headers=headers)
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.headers.get("Content-Type"), response.read()

    def page_folders(self):
        return glob.glob(os.path.join(self.tmp, "qvrlbnsvr-pages-*"))

    def test_document_for_clients_not_asking_for_html(self):
        for accept in (None, "*/*", "application/xml"):
            with self.subTest(accept=accept):
                status, kind, body = self.fetch("controllers.cgi", accept)
                self.assertEqual((status, kind), (200, "application/xml"))
                text = body.decode()
                self.assertTrue(text.startswith(
                    '<?xml version="1.0" encoding="UTF-8" standalone="no" ?>\n'
                    '<?xml-stylesheet type="text/xsl" href="controllers.xsl" ?>\n'
                    '<qvr_lbn_page title="Controller Management">\n'), text)
                self.assertIn('<controller id="1">', text)
                self.assertIn("<ip>127.0.0.1</ip>", text)
        # One private folder, empty between responses; nothing in the working
        # folder. Responses are served one at a time, so once a further one
        # has arrived the page before it has been deleted.
        self.fetch("index.htm")
        folders = self.page_folders()
        self.assertEqual(len(folders), 1)
        self.assertEqual(os.listdir(folders[0]), [])
        self.assertFalse(os.path.exists(os.path.join(self.folder, "controllers.xml")))

    def test_form_post_stores_ports_and_reports_bad_ones(self):
        status, kind, body = self.fetch(
            "controllers.cgi", BROWSER_ACCEPT,
            {"controller_httpport_0": "8080", "controller_cliport_0": "8081",
             "controller_httpport_1": "70000", "controller_cliport_1": "7424"})
        self.assertEqual((status, kind), (200, "text/html"))
        html = body.decode()
        self.assertIn('<a href="http://127.0.0.1:8080/">', html)
        self.assertIn('name="controller_cliport_0" value="8081"', html)
        self.assertIn("Port number should be in the range 1 to 65535.", html)
        with open(self.settings) as settings:
            stored = settings.read()
        self.assertIn("<httpport>1f90</httpport>", stored)
        self.assertIn("<cliport>1f91</cliport>", stored)
        self.assertIn("<cliport>1d00</cliport>", stored)
        self.assertNotIn("11170", stored)  # 70000 in hexadecimal

    def test_static_files_of_the_console(self):
        cases = [("index.htm", "text/html", b"<!DOCTYPE html>"),
                 ("logo.gif", "image/gif", b"GIF89a"),
                 ("favicon.ico", "", b"\x00\x00\x01\x00"),
                 ("controllers.xsl", "application/xml", b"<?xml")]
        for path, kind, start in cases:
            with self.subTest(path=path):
                status, got_kind, body = self.fetch(path)
                self.assertEqual((status, got_kind or ""), (200, kind))
                self.assertTrue(body.startswith(start), body[:40])

    def test_chromium_shows_the_page_rendered_by_the_server(self):
        dom = chromium_dump_dom(self.base + "controllers.cgi?controller_cliport_1=0")
        if dom is None:
            self.skipTest("chromium is not installed")
        self.assertIn('<a href="http://127.0.0.1:0/">', dom)
        self.assertIn('id="controller-1"', dom)
        self.assertIn("Port number should be in the range 1 to 65535.", dom)

    def test_chromium_applies_the_stylesheet_itself(self):
        # The document as the server sends it, next to its stylesheet on a
        # plain file server: the browser must do the transformation.
        _, _, document = self.fetch("controllers.cgi")
        site = os.path.join(self.folder, "site")
        os.mkdir(site)
        with open(os.path.join(site, "controllers.xml"), "wb") as out:
            out.write(document)
        # The page's stylesheet and the layout it includes.
        for name in ("controllers.xsl", "layout.xsl"):
            shutil.copy(os.path.join(self.folder, "webguiroot", "xsl", name), site)
        handler = functools.partial(QuietHandler, directory=site)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=server.serve_forever)
        thread.start()
        try:
            dom = chromium_dump_dom("http://127.0.0.1:%d/controllers.xml" % server.server_port)
        finally:
            server.shutdown()
            thread.join()
            server.server_close()
        if dom is None:
            self.skipTest("chromium is not installed")
        if "controller-0" not in dom and "<qvr_lbn_page" in dom:
            self.skipTest("this chromium no longer applies XSL stylesheets")
        self.assertIn('id="controller-0"', dom)
        self.assertIn('name="controller_httpport_1"', dom)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    HOST, SOURCE_ROOT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
