#!/usr/bin/python3
"""Web console throughput and latency beside nginx, in one run.

Starts the emulator (two controllers) and the real server in a temp folder,
and nginx with a temp config on a free loopback port serving the same
webguiroot/images folder; then loads, with wrk for --seconds each at 1 and 5
connections:
  - the console's static start page /index.htm,
  - the console's controllers page /controllers.cgi (XML document),
  - nginx's /index.htm (the same file).
Every wrk run asks for keep-alive on both servers. Prints requests/s and latency (mean, median, 90th, 99th percentile); then the
same three targets fetched --requests times one after another, an HTTP/1.0
request on a fresh connection each (median and 90th percentile). Asserts
nothing. Needs wrk and nginx.

  python3 bench/console_bench.py --build build/release
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "console_e2e"))
import console_rig  # noqa: E402

NGINX_CONFIG = """\
worker_processes 1;
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
{user}
events {{ worker_connections 64; }}
http {{
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  server {{
    listen 127.0.0.1:{port}{tls};
    root {root};
  }}
}}
"""


# TLS as the console speaks it: the same versions and TLS 1.2 suites, the
# server's order, the same certificate and key.
NGINX_TLS = """ ssl;
    ssl_certificate {certificate};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
    ssl_prefer_server_ciphers on"""


class Nginx:
    def __init__(self, root, tls=None):
        """Serves `root`; with `tls` = (certificate file, key file) over HTTPS."""
        self.folder = tempfile.mkdtemp(prefix="qvbench-nginx-")
        self.port = console_rig.free_port()
        self.scheme = "https" if tls else "http"
        tls_text = NGINX_TLS.format(certificate=tls[0], key=tls[1]) if tls else ""
        config = os.path.join(self.folder, "nginx.conf")
        # Run as root, nginx hands its worker to "nobody", which cannot read
        # the private temp folders; the worker stays root then.
        user = "user root;" if os.geteuid() == 0 else ""
        with open(config, "w") as out:
            out.write(NGINX_CONFIG.format(folder=self.folder, port=self.port, root=root,
                                          user=user, tls=tls_text))
        self.process = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx",
                                         "-p", self.folder, "-c", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        console_rig.wait_for(self._listening, "nginx to listen")

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError("nginx ended: " + self.process.stderr.read().decode())
        code, _ = console_rig.run_curl("-k", "-o", "/dev/null", self.url("/index.htm"), limit=5)
        return code == 0

    def url(self, target):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, target)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def read_response(conn):
    """One HTTP response from a socket: (header block, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed before the header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed before the body's end")
        body += chunk
    return head, body


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(url, connections, seconds):
    # The console keeps a connection only when asked to: both sides get the
    # same keep-alive request, or the comparison measures reconnects.
    done = subprocess.run(["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds,
                           "--timeout", "10s", "--latency", "-H", "Connection: Keep-Alive", url],
                          capture_output=True, text=True, timeout=seconds + 60, check=False)
    report = done.stdout
    figures = {"errors": "Socket errors" in report or "Non-2xx" in report}
    figures["rps"] = float(re.search(r"Requests/sec:\s+([\d.]+)", report).group(1))
    figures["mean"] = to_ms(re.search(r"Latency\s+(\S+)", report).group(1))
    for percentile in ("50", "90", "99"):
        found = re.search(r"^\s+%s%%\s+(\S+)" % percentile, report, re.M)
        figures["p" + percentile] = to_ms(found.group(1)) if found else float("nan")
    return figures


def sequential(port, target, count):
    """Latencies (ms) of `count` HTTP/1.0 GETs, one connection each."""
    request = ("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % target).encode()
    latencies = []
    for _ in range(count):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
            conn.sendall(request)
            while conn.recv(65536):
                pass
        latencies.append((time.perf_counter() - start) * 1000.0)
    return latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", help="build folder (stage/qvrlbnsvr, bin/qvrlbn_emulator)")
    parser.add_argument("--server")
    parser.add_argument("--emulator")
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--requests", type=int, default=200)
    options = parser.parse_args()
    if options.build:
        options.server = options.server or os.path.join(options.build, "stage", "qvrlbnsvr")
        options.emulator = options.emulator or os.path.join(options.build, "bin",
                                                            "qvrlbn_emulator")
    if not options.server or not options.emulator:
        parser.error("give --build, or --server and --emulator")
    console_rig.SERVER = os.path.abspath(options.server)
    console_rig.EMULATOR = os.path.abspath(options.emulator)

    rig = console_rig.Rig(controllers=2)
    nginx = None
    try:
        os.chmod(rig.root, 0o755)
        nginx = Nginx(os.path.join(rig.path("prog"), "webguiroot", "images"))
        runs = [("console /index.htm", rig.url("/index.htm")),
                ("console /controllers.cgi", rig.url("/controllers.cgi")),
                ("nginx /index.htm", nginx.url("/index.htm"))]
        print("%-26s %5s %10s %9s %9s %9s %9s %s" % ("target", "conns", "req/s", "mean ms",
                                                     "p50 ms", "p90 ms", "p99 ms", "errors"))
        for connections in (1, 5):
            for name, url in runs:
                f = wrk(url, connections, options.seconds)
                print("%-26s %5d %10.0f %9.3f %9.3f %9.3f %9.3f %s" % (
                    name, connections, f["rps"], f["mean"], f["p50"], f["p90"], f["p99"],
                    "yes" if f["errors"] else "none"))
                sys.stdout.flush()
        print()
        print("%-26s %9s %9s  (%d requests, one connection each)" % (
            "target", "p50 ms", "p90 ms", options.requests))
        for name, port, target in (("console /index.htm", rig.port, "/index.htm"),
                                   ("console /controllers.cgi", rig.port, "/controllers.cgi"),
                                   ("nginx /index.htm", nginx.port, "/index.htm")):
            times = sorted(sequential(port, target, options.requests))
            print("%-26s %9.3f %9.3f" % (name, statistics.median(times),
                                         times[int(len(times) * 0.9)]))
        alive = rig.server.poll() is None
        print("console still running afterwards: %s" % ("yes" if alive else "NO"))
    finally:
        if nginx is not None:
            nginx.stop()
        rig.stop()


if __name__ == "__main__":
    main()
