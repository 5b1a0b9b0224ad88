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


if __name__ == "__main__":
    HOST = sys.argv.pop(1)
    unittest.main(verbosity=2)
