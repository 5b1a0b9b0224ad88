"""A private Prometheus and Alertmanager for the tests and benchmarks, with a
webhook receiver that records what Alertmanager hands on.

Each listens on a free port of 127.0.0.1 (or the address given) and keeps
its data in a folder of the caller's; stop() ends the process it started.
"""

import json
import os
import shutil
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from process_rig import OutputReader, end_process, free_port, wait_for

PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
ALERTMANAGER = shutil.which("prometheus-alertmanager") or "/usr/bin/prometheus-alertmanager"
GUARD = 60.0  # seconds; only a limit for a hung process, never a speed check


def available():
    """Why the rig cannot run here, or None."""
    for program in (PROMETHEUS, ALERTMANAGER):
        if not os.access(program, os.X_OK):
            return program + " is not installed"
    return None


def http_json(url, data=None, timeout=10):
    request = urllib.request.Request(url, data=data)
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read().decode())


def yaml_list(items):
    return "[" + ", ".join("'%s'" % item for item in items) + "]"


class _Process:
    def _start(self, command, ready_url):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, cwd=self.folder)
        self.output = OutputReader(self.process.stdout)

        def ready():
            if self.process.poll() is not None:
                raise AssertionError("%s ended:\n%s" % (command[0], self.output.text()))
            try:
                with urllib.request.urlopen(ready_url, timeout=2) as answer:
                    return answer.status == 200
            except OSError:
                return False

        wait_for(ready, command[0] + " to be ready", GUARD)

    def stop(self):
        end_process(self.process, self.output, GUARD)


class Prometheus(_Process):
    """Scrapes `targets` ("host:port") as job "qvrlbnsvr" every
    `scrape_interval`, evaluates `rule_files` every `evaluation_interval` and
    sends alerts to `alertmanager` ("host:port", or None). With
    `self_scrape` it also scrapes itself as job "prometheus", the same way: a
    reference for the scrape figures. `basic_auth` (name, password): the
    credentials of its scrapes of the targets. `tls` (ca_file, server_name):
    the targets are scraped over HTTPS, their certificates checked against
    the certificates in ca_file for that name."""

    def __init__(self, folder, targets, rule_files=(), alertmanager=None,
                 scrape_interval="1s", evaluation_interval="1s", address="127.0.0.1",
                 scrape_timeout=None, self_scrape=False, basic_auth=None, tls=None):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.address = "%s:%d" % (address, free_port())
        lines = ["global:",
                 "  scrape_interval: %s" % scrape_interval,
                 "  evaluation_interval: %s" % evaluation_interval]
        if scrape_timeout:
            lines.append("  scrape_timeout: %s" % scrape_timeout)
        lines += ["rule_files: %s" % yaml_list(rule_files),
                  "scrape_configs:",
                  "  - job_name: qvrlbnsvr",
                  "    static_configs:",
                  "      - targets: %s" % yaml_list(targets)]
        if basic_auth:
            lines += ["    basic_auth:",
                      "      username: '%s'" % basic_auth[0],
                      "      password: '%s'" % basic_auth[1]]
        if tls:
            lines += ["    scheme: https",
                      "    tls_config:",
                      "      ca_file: '%s'" % tls[0],
                      "      server_name: '%s'" % tls[1]]
        if self_scrape:
            lines += ["  - job_name: prometheus",
                      "    static_configs:",
                      "      - targets: %s" % yaml_list([self.address])]
        if alertmanager:
            lines += ["alerting:",
                      "  alertmanagers:",
                      "    - static_configs:",
                      "        - targets: %s" % yaml_list([alertmanager])]
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as out:
            out.write("\n".join(lines) + "\n")
        self._start([PROMETHEUS, "--config.file=" + config,
                     "--storage.tsdb.path=" + os.path.join(folder, "data"),
                     "--web.listen-address=" + self.address],
                    "http://%s/-/ready" % self.address)

    def query(self, expression):
        """The instant vector `expression` yields now: [(labels, value)]."""
        url = "http://%s/api/v1/query?%s" % (self.address,
                                             urllib.parse.urlencode({"query": expression}))
        answer = http_json(url)
        if answer.get("status") != "success":
            raise AssertionError("query %r failed: %r" % (expression, answer))
        return [(item["metric"], float(item["value"][1])) for item in answer["data"]["result"]]

    def wait_query(self, expression, condition, what, limit=GUARD):
        """The first result of `expression` for which condition(result) holds."""
        def met():
            result = self.query(expression)
            return result if condition(result) else None
        return wait_for(met, what, limit)

    def samples(self, selector, window):
        """Every sample value of the series `selector` selects over the last
        `window` (such as "5m")."""
        url = "http://%s/api/v1/query?%s" % (
            self.address, urllib.parse.urlencode({"query": "%s[%s]" % (selector, window)}))
        answer = http_json(url)
        return [float(value) for item in answer["data"]["result"]
                for _, value in item["values"]]


class Alertmanager(_Process):
    """Hands every alert, grouped by name and instance within a second, to
    the webhook at `webhook_url`."""

    def __init__(self, folder, webhook_url, address="127.0.0.1"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.address = "%s:%d" % (address, free_port())
        config = os.path.join(folder, "alertmanager.yml")
        with open(config, "w") as out:
            out.write("\n".join([
                "route:",
                "  receiver: test",
                "  group_by: [alertname, instance]",
                "  group_wait: 1s",
                "  group_interval: 1s",
                "  repeat_interval: 1h",
                "receivers:",
                "  - name: test",
                "    webhook_configs:",
                "      - url: '%s'" % webhook_url,
                "        send_resolved: false",
            ]) + "\n")
        self._start([ALERTMANAGER, "--config.file=" + config,
                     "--storage.path=" + os.path.join(folder, "data"),
                     "--web.listen-address=" + self.address,
                     "--cluster.listen-address="],
                    "http://%s/-/ready" % self.address)


class WebhookReceiver:
    """Records the JSON body of every POST it gets (Alertmanager's webhook)."""

    def __init__(self, address="127.0.0.1"):
        self._lock = threading.Lock()
        self._payloads = []
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with receiver._lock:
                    receiver._payloads.append((time.monotonic(), json.loads(body.decode())))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer((address, 0), Handler)
        self.url = "http://%s:%d/" % (address, self._server.server_address[1])
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def alerts(self):
        """(monotonic time received, alert) for every alert handed on."""
        with self._lock:
            return [(when, alert) for when, payload in self._payloads
                    for alert in payload.get("alerts", [])]

    def wait_alert(self, name, limit=GUARD, **labels):
        def found():
            for when, alert in self.alerts():
                given = alert.get("labels", {})
                if given.get("alertname") == name and all(
                        given.get(key) == value for key, value in labels.items()):
                    return when, alert
            return None
        return wait_for(found, "alert %s %r at the webhook" % (name, labels), limit)

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)
