"""SendMail (through smtp_send_host) against a scripted SMTP server with
TLS, for what a real server never does: bytes sent right behind the 220
answer to STARTTLS, before the handshake, must not count as the first reply
inside TLS."""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from postfix_rig import make_certificate

HOST = None

CHALLENGE = b"PDEyMzQ1QHNjcmlwdGVkPg=="  # base64 of <12345@scripted>


class ScriptedTlsServer:
    """One connection: EHLO offers STARTTLS only; the answer to STARTTLS
    carries a forged EHLO reply offering PLAIN; inside TLS the real EHLO
    reply offers CRAM-MD5 only. Records the commands seen inside TLS."""

    def __init__(self, cert):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(*cert)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.inside = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        conn.settimeout(10)
        reader = conn.makefile("rb")
        conn.sendall(b"220 scripted ESMTP\r\n")
        while True:
            line = reader.readline()
            if not line:
                return
            if line.startswith(b"EHLO"):
                conn.sendall(b"250-scripted\r\n250 STARTTLS\r\n")
            elif line.startswith(b"STARTTLS"):
                conn.sendall(b"220 go ahead\r\n250-scripted\r\n250 AUTH PLAIN LOGIN\r\n")
                break
        tls = self.context.wrap_socket(conn, server_side=True)
        reader = tls.makefile("rb")
        in_data = False
        while True:
            line = reader.readline()
            if not line:
                break
            if in_data:
                if line == b".\r\n":
                    in_data = False
                    tls.sendall(b"250 2.0.0 queued\r\n")
                continue
            self.inside.append(line.decode("latin-1").rstrip("\r\n"))
            if line.startswith(b"EHLO"):
                tls.sendall(b"250-scripted\r\n250 AUTH CRAM-MD5\r\n")
            elif line.startswith(b"AUTH CRAM-MD5"):
                tls.sendall(b"334 " + CHALLENGE + b"\r\n")
            elif line.startswith(b"AUTH"):
                tls.sendall(b"504 not offered\r\n")
            elif line.startswith(b"DATA"):
                in_data = True
                tls.sendall(b"354 go\r\n")
            elif line.startswith(b"QUIT"):
                tls.sendall(b"221 bye\r\n")
                break
            else:
                tls.sendall(b"250 ok\r\n" if not self.inside[-1].startswith("YW5u")
                            else b"235 2.7.0 ok\r\n")
        tls.close()

    def close(self):
        self.thread.join(15)
        self.listener.close()


class StartTlsInjectionTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qv-mail-tls-")
        self.cert = make_certificate(self.folder, "localhost", ip="127.0.0.1")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_bytes_before_the_handshake_are_dropped(self):
        server = ScriptedTlsServer(self.cert)
        done = subprocess.run(
            [HOST, "--server", "localhost", "--port", str(server.port), "--from", "a@raid.test",
             "--login", "ann", "--tls", "starttls", "--ca", self.cert[0],
             "--rcpt", "bob@example.test", "Bob", "4"],
            env=dict(os.environ, SMTP_HOST_PASSWORD="apple-pie"),
            capture_output=True, text=True, timeout=60)
        server.close()
        self.assertIn("result=0x00000000", done.stdout)
        self.assertEqual(server.inside[0], "EHLO " + socket.gethostname())
        self.assertEqual(server.inside[1], "AUTH CRAM-MD5")
        self.assertFalse([c for c in server.inside if c.startswith("AUTH PLAIN")], server.inside)
        self.assertEqual(server.inside[-1], "QUIT")


class SmallServer:
    """One connection of a scripted server: `helo_only` refuses EHLO as an
    old server does; `cert` offers STARTTLS with that certificate. Records
    every command line, and which came inside TLS."""

    def __init__(self, helo_only=False, cert=None, address="127.0.0.1", auth=None, port=0):
        self.helo_only = helo_only
        self.auth = auth
        self.context = None
        if cert:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*cert)
        self.listener = socket.create_server((address, port))
        self.port = self.listener.getsockname()[1]
        self.commands = []
        self.inside_tls = []
        self.message = b""
        self.sessions = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        # Connection after connection, until the listener is closed.
        self.listener.settimeout(30)
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.sessions += 1
            self._session(conn)

    def _session(self, conn):
        conn.settimeout(10)
        stream, reader, tls = conn, conn.makefile("rb"), False
        stream.sendall(b"220 small ESMTP\r\n")
        in_data = False
        while True:
            try:
                line = reader.readline()
            except OSError:
                break
            if not line:
                break
            if in_data:
                self.message += line
                if line == b".\r\n":
                    in_data = False
                    stream.sendall(b"250 2.0.0 queued\r\n")
                continue
            command = line.decode("latin-1").rstrip("\r\n")
            (self.inside_tls if tls else self.commands).append(command)
            if command.startswith("EHLO"):
                if self.helo_only:
                    stream.sendall(b"502 5.5.2 Error: command not recognized\r\n")
                    continue
                offers = [b"250-small"]
                if self.context and not tls:
                    offers.append(b"250-STARTTLS")
                if self.auth:
                    offers.append(b"250-AUTH " + self.auth.encode())
                stream.sendall(b"\r\n".join(offers) + b"\r\n250 8BITMIME\r\n")
            elif command.startswith("STARTTLS"):
                stream.sendall(b"220 go ahead\r\n")
                try:
                    stream = self.context.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    break
                reader, tls = stream.makefile("rb"), True
            elif command.startswith("AUTH PLAIN"):
                stream.sendall(b"235 2.7.0 ok\r\n")
            elif command.startswith("DATA"):
                in_data = True
                stream.sendall(b"354 go\r\n")
            elif command.startswith("QUIT"):
                stream.sendall(b"221 bye\r\n")
                break
            else:
                stream.sendall(b"250 ok\r\n")
        try:
            stream.close()
        except OSError:
            pass

    def close(self):
        # Ends the accept loop; a session under way still ends by itself.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(30)
        self.listener.close()


def send(port, *options, server="localhost", password=None):
    done = subprocess.run(
        [HOST, "--server", server, "--port", str(port), "--from", "a@raid.test"] + list(options) +
        ["--rcpt", "bob@example.test", "Bob", "4"],
        env=dict(os.environ, SMTP_HOST_PASSWORD=password or ""),
        capture_output=True, text=True, timeout=60)
    return done.stdout


class OpportunisticTest(unittest.TestCase):
    """`auto` delivers where the plain client did: a HELO-only server, and a
    STARTTLS whose certificate the system does not trust (encrypted all the
    same); `starttls` checks strictly."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qv-mail-auto-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_a_helo_only_server_gets_helo_after_its_refusal(self):
        server = SmallServer(helo_only=True)
        out = send(server.port, "--tls", "auto")
        server.close()
        self.assertIn("result=0x00000000", out)
        self.assertIn("; no TLS; last reply: 250 2.0.0 queued", out)
        self.assertEqual([c.split()[0] for c in server.commands[:3]], ["EHLO", "HELO", "MAIL"])

    def test_an_untrusted_certificate_still_gives_an_encrypted_session_under_auto(self):
        cert = make_certificate(self.folder, "localhost", ip="127.0.0.1")
        server = SmallServer(cert=cert)
        out = send(server.port, "--tls", "auto")
        server.close()
        self.assertIn("result=0x00000000", out)
        self.assertRegex(out, r"; TLS not verified: [^;]+; last reply: 250 2\.0\.0 queued")
        self.assertEqual(server.commands, ["EHLO " + socket.gethostname(), "STARTTLS"])
        self.assertIn("MAIL FROM:<a@raid.test>", server.inside_tls)
        self.assertIn(b"\r\n.\r\n", server.message)

    def test_a_trusted_certificate_says_verified_and_starttls_refuses_an_untrusted_one(self):
        cert = make_certificate(self.folder, "localhost", ip="127.0.0.1")
        server = SmallServer(cert=cert)
        out = send(server.port, "--tls", "auto", "--ca", cert[0])
        server.close()
        self.assertIn("; TLS verified; last reply: 250", out)
        server = SmallServer(cert=cert)
        out = send(server.port, "--tls", "starttls")
        server.close()
        self.assertIn("result=0xC000001E", out)
        self.assertIn("(TLS failed: ", out)
        self.assertEqual(server.inside_tls, [], "nothing is sent after a failed check")


if __name__ == "__main__":
    HOST = sys.argv.pop(1)
    unittest.main(verbosity=2)
