"""The program's metrics as a real Prometheus scrapes them, and its alert
rules as a real Prometheus evaluates them and a real Alertmanager hands
them on.

The program runs with -test against the controller emulator (two
controllers, a request trace); the emulator relays controller 0's tunnel
to a web server of the test, and the e-mail settings name an SMTP server of
the test that answers only when told to. The console has an account, whose
Basic credentials Prometheus scrapes with. A second program, on an emulated
controller of its own, stands for another host: it is killed, for the
daemon-down alert. Prometheus scrapes both every second on their HTTPS
ports, checking each self-made certificate (by the name "localhost", which
it names) against the certificates the programs wrote, and evaluates
packaging/prometheus/qvrlbnsvr.rules.yml every second; Alertmanager hands
what fires to a webhook receiver of the test.
Everything runs in a network namespace of its own (`unshare -n`) that has
only its loopback; without namespaces, or without Prometheus, the test is
skipped (exit code 77).
"""

import base64
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("lib", "notify_e2e", "mail", "snmp"):
    sys.path.insert(0, os.path.join(HERE, "..", folder))
from notify_e2e_test import mail_settings  # noqa: E402
from process_rig import (OutputReader, bring_loopback_up, end_process, free_port,  # noqa: E402
                         rerun_in_network_namespace, wait_for)
import prometheus_rig  # noqa: E402
from prometheus_rig import Alertmanager, Prometheus, WebhookReceiver  # noqa: E402

SERVER = os.environ.get("QV_SERVER", "")
EMULATOR = os.environ.get("QV_EMULATOR", "")
RULES = os.environ.get("QV_RULES", "")
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
GUARD = 30.0  # seconds; only a limit for a hung process, never a speed check
# The controller alert waits a minute after the first scrape that sees the
# controller down, which comes within a poll cycle of the fault.
ALERT_GUARD = 150.0
CONTROLLERS = 2
DOWNLOAD_BYTES = 16 * 1024 * 1024
SCRAPER = ("prometheus", "scrape-secret")
READ_BUFFER, WRITE_BUFFER = 0x3C, 0x3B


def settings_text(config_port, https_port, tunnel_port=0):
    """Controller 0's tunnel on `tunnel_port` (0: none), controller 1's none."""
    return ("<?xml version=\"1.0\" ?>\n<root><configport>%x</configport>"
            "<consolehttpsport>%x</consolehttpsport>"
            "<controller0><httpport>%x</httpport></controller0>"
            "<controller1><httpport>0</httpport></controller1></root>\n"
            % (config_port, https_port, tunnel_port))


class BigFileServer:
    """Serves DOWNLOAD_BYTES at /big over HTTP/1.0: the far end of the tunnel."""

    def __init__(self):
        body = bytes(range(256)) * (DOWNLOAD_BYTES // 256)

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.body = body
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


class StalledSmtpServer:
    """Takes SMTP connections and says nothing until released: an SMTP
    session that stays under way for as long as the test likes. Released, it
    answers 421 and closes (a temporary failure)."""

    def __init__(self):
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._released = threading.Event()
        self._lock = threading.Lock()
        self.sessions = 0  # guarded by _lock
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self.sessions += 1
            threading.Thread(target=self._hold, args=(conn,), daemon=True).start()

    def _hold(self, conn):
        with conn:
            self._released.wait()
            try:
                conn.sendall(b"421 test server closing\r\n")
            except OSError:
                pass

    def session_count(self):
        with self._lock:
            return self.sessions

    def release(self):
        self._released.set()

    def stop(self):
        self.release()
        self._listener.close()


class Emulator:
    """`controllers` emulated controllers in `folder`/`name`; their tunnels
    relayed to 127.0.0.1:`relay_port` when given."""

    def __init__(self, folder, controllers, relay_port=None, name="emu"):
        self.dir = os.path.join(folder, name)
        os.mkdir(self.dir)
        self.trace = os.path.join(folder, name + "-trace.log")
        command = [EMULATOR, "--dir", self.dir, "--controllers", str(controllers),
                   "--trace", self.trace]
        if relay_port:
            command += ["--relay", "127.0.0.1:%d" % relay_port]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = OutputReader(self.process.stdout)
        self.output.wait_match("^emulator ready$")

    def control(self, command):
        done = subprocess.run([EMULATOR, "--dir", self.dir, "--control", command],
                              capture_output=True, text=True, timeout=GUARD)
        if not done.stdout.startswith("ok"):
            raise AssertionError("%s: %r %r" % (command, done.stdout, done.stderr))

    def trace_lines(self):
        try:
            with open(self.trace) as trace:
                return trace.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(GUARD)
        self.output.join()
        self.process.stdout.close()


def is_poll_request(line):
    """A READ/WRITE BUFFER of the event service (buffer 1, instance 65)."""
    match = re.search(r"cdb=([0-9a-f]{32})", line)
    if not match:
        return False
    cdb = bytes.fromhex(match.group(1))
    return cdb[0] in (READ_BUFFER, WRITE_BUFFER) and cdb[2] == 1 and cdb[3] == 65


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Scraper:
    """GET /metrics on one kept-alive connection, as Prometheus does, with
    Basic `credentials` (name, password) when given."""

    def __init__(self, port, credentials=None, https=False):
        self._port = port
        self._https = https
        self._conn = None
        self._headers = {"Connection": "keep-alive"}
        if credentials:
            token = base64.b64encode(("%s:%s" % credentials).encode()).decode()
            self._headers["Authorization"] = "Basic " + token
        self.last_headers = {}

    def scrape(self):
        """(seconds taken, status, body)."""
        for attempt in (0, 1):
            if self._conn is None and self._https:
                # The console's own certificate; what it is checked against
                # is the HTTPS tests' business.
                self._conn = http.client.HTTPSConnection(
                    "127.0.0.1", self._port, timeout=GUARD,
                    context=ssl._create_unverified_context())
            elif self._conn is None:
                self._conn = http.client.HTTPConnection("127.0.0.1", self._port, timeout=GUARD)
            started = time.perf_counter()
            try:
                self._conn.request("GET", "/metrics", headers=self._headers)
                answer = self._conn.getresponse()
                body = answer.read()
                self.last_headers = dict(answer.getheaders())
            except (OSError, http.client.HTTPException):
                # The console closed a kept connection: open another once.
                self._conn.close()
                self._conn = None
                if attempt:
                    raise
                continue
            took = time.perf_counter() - started
            if answer.getheader("Connection", "").lower() != "keep-alive":
                self._conn.close()
                self._conn = None
            return took, answer.status, body.decode()
        raise AssertionError("unreachable")

    def close(self):
        if self._conn is not None:
            self._conn.close()


def sample(body, name):
    """The value of the one sample line `name` (with its labels) in `body`."""
    for line in body.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    raise AssertionError("no sample %s in:\n%s" % (name, body))


class Daemon:
    """The real program with -test in a program folder of its own under
    `folder`, on `emulator`'s controllers, with the account SCRAPER and a
    self-made console certificate. `mail` (bytes): its e-mail settings."""

    def __init__(self, folder, emulator, controllers, tunnel_port=0, mail=None):
        self.folder = folder
        os.mkdir(folder)
        shutil.copy2(SERVER, folder)
        staged = os.path.dirname(SERVER)
        for data in ("webguiroot", "HTML"):
            shutil.copytree(os.path.join(staged, data), os.path.join(folder, data))
        self.console_port, self.https_port = free_port(), free_port()
        with open(os.path.join(folder, "qvrlbnsvr.conf"), "w") as out:
            out.write(settings_text(self.console_port, self.https_port, tunnel_port))
        if mail is not None:
            with open(os.path.join(folder, "qvrlbnemail.conf"), "wb") as out:
                out.write(mail)
        binary = os.path.join(folder, os.path.basename(SERVER))
        added = subprocess.run([binary, "-adduser", SCRAPER[0]], cwd=folder,
                               input=(SCRAPER[1] + "\n").encode(), capture_output=True,
                               timeout=GUARD)
        if added.returncode != 0:
            raise AssertionError("-adduser: %r" % (added.stdout + added.stderr))
        self.process = subprocess.Popen(
            [binary, "-test"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=folder,
            env=dict(os.environ, QVRLBN_SCSI_EMULATOR=emulator.dir))
        self.output = OutputReader(self.process.stdout)
        try:
            self.output.wait_match(r"^Find %d controller\(s\)$" % controllers)
            self.output.wait_match(r"^Configuration server \(HTTPS\) runs on port %d$"
                                   % self.https_port)
        except AssertionError:
            self.stop()
            raise
        # Prometheus scrapes the HTTPS port, by the name the certificate has.
        self.instance = "127.0.0.1:%d" % self.https_port

    def certificate(self):
        with open(os.path.join(self.folder, "console.crt")) as pem:
            return pem.read()

    def kill(self):
        self.process.kill()
        self.process.wait(GUARD)

    def stop(self):
        end_process(self.process, self.output, GUARD)


class PrometheusEndToEndTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qvprometheus-")
        self.cleanups = []
        self.addCleanup(shutil.rmtree, self.root, True)
        self.web = self.started(BigFileServer())
        self.smtp = self.started(StalledSmtpServer())
        self.emulator = self.started(Emulator(self.root, CONTROLLERS, self.web.port))
        self.tunnel_port = free_port()
        self.daemon = self.started(Daemon(
            os.path.join(self.root, "prog"), self.emulator, CONTROLLERS, self.tunnel_port,
            mail_settings(self.smtp.port, [("ops@example.test", "Ops", 7)])))
        self.program = self.daemon.process
        self.console_port, self.https_port = self.daemon.console_port, self.daemon.https_port
        # A second host's daemon, on one controller of its own: the one that
        # dies.
        self.doomed = self.started(Daemon(
            os.path.join(self.root, "doomed"),
            self.started(Emulator(self.root, 1, name="doomed-emu")), 1))
        trusted = os.path.join(self.root, "trusted.pem")
        with open(trusted, "w") as out:
            out.write(self.daemon.certificate() + self.doomed.certificate())
        self.webhook = self.started(WebhookReceiver())
        self.alertmanager = self.started(Alertmanager(os.path.join(self.root, "am"),
                                                      self.webhook.url))
        self.prometheus = self.started(Prometheus(
            os.path.join(self.root, "prom"), [self.daemon.instance, self.doomed.instance],
            [RULES], self.alertmanager.address, basic_auth=SCRAPER,
            tls=(trusted, "localhost")))
        # The main daemon's series only.
        self.own = 'instance="%s"' % self.daemon.instance

    def started(self, part):
        self.addCleanup(part.stop)
        return part

    def query(self, name, labels=""):
        """The main daemon's series of metric `name` (with more `labels`)."""
        return self.prometheus.query("%s{%s}" % (name, ",".join(filter(None, (self.own, labels)))))

    def controller_up(self):
        return {labels["controller"]: value
                for labels, value in self.query("qvrlbnsvr_controller_up")}

    def targets_up(self):
        return {labels["instance"]: value
                for labels, value in self.prometheus.query('up{job="qvrlbnsvr"}')}

    def download_through_tunnel(self, result):
        with socket.create_connection(("127.0.0.1", self.tunnel_port), timeout=GUARD) as conn:
            conn.sendall(b"GET /big HTTP/1.0\r\n\r\n")
            received = bytearray()
            while True:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    break
                received += chunk
        result["bytes"] = bytes(received)

    def test_scraped_alerted_and_never_in_the_way(self):
        # Both daemons scraped by Prometheus over HTTPS, their certificates
        # checked and the account's credentials taken; every controller
        # answers.
        both = {self.daemon.instance: 1.0, self.doomed.instance: 1.0}
        wait_for(lambda: self.targets_up() == both, "both targets up")
        wait_for(lambda: len(self.controller_up()) == CONTROLLERS, "both controllers")
        self.assertEqual(self.controller_up(), {"0": 1.0, "1": 1.0})
        self.assertEqual([value for _, value in self.prometheus.query(
            'qvrlbnsvr_controllers{instance="%s"}' % self.doomed.instance)], [1.0])

        # The second daemon is killed: its target goes down while the rest
        # of the test runs, and a minute later the rule's alert for it
        # reaches the webhook (waited for at the end).
        killed = time.monotonic()
        self.doomed.kill()
        wait_for(lambda: self.targets_up() == dict(both, **{self.doomed.instance: 0.0}),
                 "the killed daemon's target down")
        infos = self.query("qvrlbnsvr_controller_info")
        self.assertEqual(sorted((i["controller"], i["port"], i["target"], i["product"])
                                for i, _ in infos),
                         [("0", "0", "1", "RCM DEVICE"), ("1", "1", "1", "RCM DEVICE")])

        # Without credentials, or with a wrong password, a scrape is told to
        # bring Basic credentials; the failure is counted.
        for credentials in (None, (SCRAPER[0], "wrong")):
            stranger = Scraper(self.console_port, credentials)
            _, status, _ = stranger.scrape()
            stranger.close()
            self.assertEqual(status, 401, credentials)
            self.assertTrue(stranger.last_headers.get("WWW-Authenticate", "").startswith("Basic"),
                            stranger.last_headers)

        # What a scrape gets passes promtool's checks.
        scraper = Scraper(self.console_port, SCRAPER)
        self.addCleanup(scraper.close)
        _, status, body = scraper.scrape()
        self.assertEqual(status, 200)
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=body.encode(),
                                 capture_output=True, timeout=GUARD)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, b""))
        self.assertEqual(sample(body, "qvrlbnsvr_signin_failures_total"), 1)
        # The HTTPS port serves the same page.
        secure = Scraper(self.https_port, SCRAPER, https=True)
        _, status, secure_body = secure.scrape()
        secure.close()
        self.assertEqual(status, 200)
        self.assertIn('qvrlbnsvr_controller_up{controller="1"} 1\n', secure_body)

        # An error event counts for its controller and level, and its alert
        # reaches the webhook through Alertmanager. Its mail starts an SMTP
        # session that the test's server leaves hanging.
        self.emulator.control("event 1 E Disk 3 failed")
        wait_for(lambda: [value for _, value in self.query(
            "qvrlbnsvr_events_total", 'controller="1",level="error"')] == [1.0],
            "the error event counted", GUARD)
        others = {(labels["controller"], labels["level"]): value for labels, value in
                  self.query("qvrlbnsvr_events_total")}
        self.assertEqual(others, {("0", "information"): 0, ("0", "warning"): 0,
                                  ("0", "error"): 0, ("1", "information"): 0,
                                  ("1", "warning"): 0, ("1", "error"): 1})
        self.webhook.wait_alert("QvrlbnsvrErrorEvent", GUARD, controller="1", level="error")
        wait_for(lambda: self.smtp.session_count() == 1, "the event mail's SMTP session")

        # A 16 MiB tunnel download while the SMTP session hangs: every scrape
        # is answered, and none waits for either.
        download = {}
        downloader = threading.Thread(target=self.download_through_tunnel, args=(download,))
        downloader.start()
        times = []
        while downloader.is_alive() or len(times) < 100:
            took, status, body = scraper.scrape()
            self.assertEqual(status, 200)
            self.assertTrue(body.endswith("\n"), body[-200:])
            times.append(took)
        downloader.join()
        head, _, got = download["bytes"].partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head)
        self.assertEqual(got, self.web.body)
        self.assertEqual(self.smtp.session_count(), 1, "the session was still under way")
        print("scrapes during a 16 MiB tunnel download and a hanging SMTP session: %d, "
              "p50 %.2f ms, p99 %.2f ms, max %.2f ms"
              % (len(times), 1000 * percentile(times, 0.5), 1000 * percentile(times, 0.99),
                 1000 * max(times)))
        _, _, body = scraper.scrape()
        self.assertGreaterEqual(sample(
            body, 'qvrlbnsvr_tunnel_bytes_total{controller="0",direction="from_controller"}'),
            DOWNLOAD_BYTES)
        self.assertEqual(sample(body, 'qvrlbnsvr_tunnel_connections_total{controller="0"}'), 1)
        self.assertEqual(sample(body, "qvrlbnsvr_mail_queue_messages"), 1)
        durations = self.prometheus.query(
            'quantile_over_time(0.99, scrape_duration_seconds{%s}[5m])' % self.own)
        print("Prometheus's own scrape duration, p99 over the run: %.2f ms"
              % (1000 * durations[0][1]))

        # Scrapes send nothing to a controller: whatever the trace gains
        # meanwhile is the poller's.
        before = len(self.emulator.trace_lines())
        for _ in range(200):
            self.assertEqual(scraper.scrape()[1], 200)
        added = self.emulator.trace_lines()[before:]
        self.assertEqual([line for line in added if not is_poll_request(line)], [])

        # The SMTP session ends (a temporary failure) and is counted so.
        self.smtp.release()
        wait_for(lambda: [value for _, value in self.query(
            "qvrlbnsvr_mail_failures_total", 'class="temporary"')] == [1.0],
            "the failed session counted")

        # Replies delayed past the transfer time limit: the controllers stop
        # answering, controller_up drops to 0, and a minute later the rule's
        # alert reaches the webhook.
        self.emulator.control("delay 4000")
        self.addCleanup(self.emulator.control, "delay 0")
        wait_for(lambda: self.controller_up() == {"0": 0.0, "1": 0.0},
                 "both controllers down", GUARD)
        print("controllers seen not answering")
        for controller in ("0", "1"):
            self.webhook.wait_alert("QvrlbnsvrControllerNotAnswering", ALERT_GUARD,
                                    controller=controller, instance=self.daemon.instance)
        _, alert = self.webhook.wait_alert("QvrlbnsvrControllerNotAnswering", ALERT_GUARD)
        self.assertEqual(alert["labels"]["severity"], "critical")
        self.assertEqual(alert["labels"]["job"], "qvrlbnsvr")
        self.assertIn("is not answering", alert["annotations"]["summary"])

        # The killed daemon's alert came, not before the rule's minute had
        # passed (less a scrape interval or two: the scrape that found the
        # daemon gone may have begun just before the kill); the daemon that
        # runs has none.
        when, alert = self.webhook.wait_alert("QvrlbnsvrDown", ALERT_GUARD,
                                              instance=self.doomed.instance)
        print("the killed daemon's alert came %.1f s after the kill" % (when - killed))
        self.assertGreaterEqual(when - killed, 58.0)
        self.assertEqual((alert["labels"]["severity"], alert["labels"]["job"]),
                         ("critical", "qvrlbnsvr"))
        self.assertEqual(alert["annotations"]["summary"],
                         "qvrlbnsvr on %s does not answer" % self.doomed.instance)
        self.assertEqual([a for _, a in self.webhook.alerts()
                          if a["labels"]["alertname"] == "QvrlbnsvrDown"
                          and a["labels"]["instance"] != self.doomed.instance], [])
        self.assertEqual(self.program.poll(), None, self.daemon.output.text())


if __name__ == "__main__":
    if sys.argv[1:2] != ["--in-namespace"]:
        missing = prometheus_rig.available()
        if missing:
            print(missing + ": skipped")
            sys.exit(77)
        sys.exit(rerun_in_network_namespace(
            __file__, ["--in-namespace"] + sys.argv[1:], timeout=600))
    bring_loopback_up()
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
