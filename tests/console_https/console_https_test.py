"""The console's HTTPS port in the real program, against the emulator.

The program makes its own certificate in a fresh program folder; openssl
x509 checks what it holds, curl fetches pages over HTTPS trusting exactly
that certificate, and openssl s_client tries each protocol version. An
administrator's own pair is used as it is; one that does not fit gives one
line and plain HTTP only; port 0 switches HTTPS off.
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "console_e2e"))
from console_rig import OneRigTestCase, Rig, run_curl, split_response, wait_for  # noqa: E402

FINGERPRINT_LINE = r"^SHA-256 fingerprint of the console's certificate: ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})$"


def openssl(*args, stdin=b""):
    """(exit code, stdout and stderr as text) of one openssl command."""
    done = subprocess.run(["openssl", *args], input=stdin, capture_output=True, timeout=60)
    return done.returncode, (done.stdout + done.stderr).decode("latin-1")


def listening_ports(pid):
    """The TCP ports that process `pid` listens on (IPv4)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        found = re.match(r"socket:\[(\d+)\]$", target)
        if found:
            inodes.add(found.group(1))
    ports = set()
    with open("/proc/%d/net/tcp" % pid) as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                ports.add(int(fields[1].split(":")[1], 16))
    return ports


def make_pair(folder, name):
    """A P-256 key and a self-signed certificate for `name`, made by openssl."""
    key = os.path.join(folder, name + ".key")
    crt = os.path.join(folder, name + ".crt")
    code, text = openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-keyout", key, "-out", crt, "-days", "2",
                         "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:localhost")
    assert code == 0, text
    with open(crt, "rb") as c, open(key, "rb") as k:
        return c.read(), k.read()


class HttpsRigCase(OneRigTestCase):
    """One program with HTTPS for the class."""
    rig_options = {"https": True}

    def prog(self, name):
        return os.path.join(self.rig.path("prog"), name)

    def https_url(self, host="localhost", target="/"):
        return "https://%s:%d%s" % (host, self.rig.https_port, target)

    def wait_https(self):
        def attempt():
            try:
                socket.create_connection(("127.0.0.1", self.rig.https_port), timeout=5).close()
                return True
            except OSError:
                return False
        wait_for(attempt, "the console's HTTPS port %d" % self.rig.https_port)

    def curl_https(self, *args, host="localhost", target="/"):
        return run_curl("-i", "--cacert", self.prog("console.crt"), *args,
                        self.https_url(host, target))


class SelfMadeCertificateTest(HttpsRigCase):
    def test_the_certificate_is_ec_p256_for_this_hosts_names(self):
        out = self.rig.output
        made = out.wait_line(r"^Made a self-signed certificate for the console in ")
        self.assertIn(self.prog("console.crt"), made)
        out.wait_line(r"^Configuration server \(HTTPS\) runs on port %d$" % self.rig.https_port)
        code, text = openssl("x509", "-in", self.prog("console.crt"), "-noout", "-text")
        self.assertEqual(code, 0, text)
        self.assertIn("Public Key Algorithm: id-ecPublicKey", text)
        self.assertIn("NIST CURVE: P-256", text)
        self.assertIn("Signature Algorithm: ecdsa-with-SHA256", text)
        san = re.search(r"X509v3 Subject Alternative Name: *\n *(.*)", text).group(1)
        names = [name.strip() for name in san.split(",")]
        self.assertIn("DNS:localhost", names)
        self.assertIn("IP Address:127.0.0.1", names)
        hostname = socket.gethostname()
        if hostname != "localhost":
            self.assertIn("DNS:" + hostname, names)
        self.assertIn("CA:FALSE", text)
        self.assertIn("TLS Web Server Authentication", text)

    def test_the_printed_fingerprint_is_the_certificates(self):
        printed = re.match(FINGERPRINT_LINE, self.rig.output.wait_line(FINGERPRINT_LINE)).group(1)
        code, text = openssl("x509", "-in", self.prog("console.crt"), "-noout", "-fingerprint",
                             "-sha256")
        self.assertEqual(code, 0, text)
        self.assertEqual(text.strip(), "sha256 Fingerprint=" + printed)

    def test_the_key_is_private_and_matches(self):
        self.wait_https()
        self.assertEqual(os.stat(self.prog("console.key")).st_mode & 0o777, 0o600)
        code, key = openssl("pkey", "-in", self.prog("console.key"), "-pubout")
        self.assertEqual(code, 0, key)
        code, certificate = openssl("x509", "-in", self.prog("console.crt"), "-noout", "-pubkey")
        self.assertEqual(key, certificate)

    def test_the_pages_answer_over_https(self):
        self.wait_https()
        for host, target, text in (("localhost", "/", b"<controller id=\"0\">"),
                                   ("127.0.0.1", "/controllers.cgi", b"<controllers"),
                                   ("localhost", "/controllers.xsl", b"xsl:stylesheet")):
            with self.subTest(host=host, target=target):
                code, raw = self.curl_https(host=host, target=target)
                self.assertEqual(code, 0, raw)
                status, _, body = split_response(raw)
                self.assertIn(" 200 ", status)
                self.assertIn(text, body)
        # Several requests on one kept-alive TLS connection.
        url = self.https_url(target="/controllers.xsl")
        code, raw = run_curl("--cacert", self.prog("console.crt"), "-H", "Connection: Keep-Alive",
                             "-w", "%{http_code} %{num_connects}\n",
                             "-o", "/dev/null", url, "-o", "/dev/null", url, "-o", "/dev/null", url)
        self.assertEqual(code, 0, raw)
        self.assertEqual(raw.split(b"\n")[:3], [b"200 1", b"200 0", b"200 0"], raw)

    def test_only_tls_1_2_and_1_3_are_accepted(self):
        self.wait_https()
        # SECLEVEL=0 keeps the client's own OpenSSL from refusing the old
        # versions by itself: the refusal shown is the server's.
        for option, accepted in (("-tls1", False), ("-tls1_1", False), ("-tls1_2", True),
                                 ("-tls1_3", True)):
            with self.subTest(option=option):
                args = ["s_client", "-connect", "127.0.0.1:%d" % self.rig.https_port, option,
                        "-brief", "-CAfile", self.prog("console.crt")]
                if not accepted:
                    args += ["-cipher", "DEFAULT@SECLEVEL=0"]
                code, text = openssl(*args)
                self.assertEqual(code == 0, accepted, text)
                if accepted:
                    self.assertIn("Verification: OK", text)
                    self.assertRegex(text, r"Protocol version: TLSv1\.[23]")
                    self.assertRegex(text, r"Ciphersuite: \S*(GCM|CHACHA20)")
                else:
                    self.assertRegex(text, r"alert protocol version|unsupported protocol|"
                                     r"no protocols available", text)

    def test_plain_http_on_the_https_port_is_told_to_use_https(self):
        self.wait_https()
        code, raw = run_curl("-i", "http://127.0.0.1:%d/" % self.rig.https_port)
        self.assertEqual(code, 0, raw)
        status, _, body = split_response(raw)
        self.assertEqual(status, "HTTP/1.0 400 Bad Request")
        self.assertIn(b"https://", body)
        # The plain port goes on as ever.
        code, raw = run_curl("-i", self.rig.url("/controllers.xsl"))
        self.assertIn(" 200 ", split_response(raw)[0])


class OwnCertificateTest(unittest.TestCase):
    """An administrator's pair is used as it is; one that does not fit
    leaves the console on plain HTTP."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qvconsole_https-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder])

    def run_rig(self, files):
        rig = Rig(controllers=1, https=True, program_files=files)
        self.addCleanup(rig.stop)
        rig.output.wait_line(r"^Find 1 controller\(s\)$")
        return rig

    def test_an_own_pair_is_served_and_its_fingerprint_printed(self):
        certificate, key = make_pair(self.folder, "own")
        rig = self.run_rig({"console.crt": certificate, "console.key": key})
        line = rig.output.wait_line(FINGERPRINT_LINE)
        code, text = openssl("x509", "-noout", "-fingerprint", "-sha256", stdin=certificate)
        self.assertEqual(text.strip(), "sha256 Fingerprint=" + re.match(FINGERPRINT_LINE, line).group(1))
        rig.output.wait_line(r"^Configuration server \(HTTPS\) runs on port %d$" % rig.https_port)
        self.assertNotIn("Made a self-signed", rig.output.text())
        crt = os.path.join(self.folder, "own.crt")
        code, raw = run_curl("-i", "--cacert", crt, "https://localhost:%d/controllers.xsl"
                             % rig.https_port)
        self.assertEqual(code, 0, raw)
        self.assertIn(" 200 ", split_response(raw)[0])
        with open(os.path.join(rig.path("prog"), "console.crt"), "rb") as kept:
            self.assertEqual(kept.read(), certificate)
        self.assertEqual(rig.stop_server(), 0)

    def test_a_key_of_another_certificate_leaves_plain_http_only(self):
        certificate, _ = make_pair(self.folder, "one")
        _, other_key = make_pair(self.folder, "two")
        rig = self.run_rig({"console.crt": certificate, "console.key": other_key})
        prog = rig.path("prog")
        line = rig.output.wait_line(r"^The console has no HTTPS: ")
        self.assertEqual(line, "The console has no HTTPS: %s/console.key does not belong to the "
                         "certificate %s/console.crt: the key does not belong to the certificate"
                         % (prog, prog))
        code, raw = run_curl("-i", rig.url("/controllers.xsl"))
        self.assertIn(" 200 ", split_response(raw)[0])
        self.assertNotIn("(HTTPS)", rig.output.text())
        self.assertNotIn(rig.https_port, listening_ports(rig.server.pid))
        self.assertEqual(rig.stop_server(), 0)


class HttpsOffTest(unittest.TestCase):
    def test_port_zero_listens_on_no_tls_port_and_makes_no_certificate(self):
        rig = Rig(controllers=1)  # consolehttpsport 0
        self.addCleanup(rig.stop)
        rig.output.wait_line(r"^Find 1 controller\(s\)$")
        tunnel = rig.controller_ports[0][0]
        wait_for(lambda: rig.port in listening_ports(rig.server.pid), "the console to listen")
        self.assertEqual(listening_ports(rig.server.pid), {rig.port, tunnel})
        self.assertNotIn("HTTPS", rig.output.text())
        self.assertFalse(os.path.exists(os.path.join(rig.path("prog"), "console.crt")))
        self.assertFalse(os.path.exists(os.path.join(rig.path("prog"), "console.key")))
        self.assertIn("<consolehttpsport>0</consolehttpsport>", rig.settings())
        self.assertEqual(rig.stop_server(), 0)


if __name__ == "__main__":
    unittest.main()
