"""SendMail (through the smtp_send_host program) against real mail servers:
private Postfix instances on free loopback ports with Cyrus SASL or with
Dovecot's auth service behind them, with and without TLS. Every message goes
to a sink that keeps it whole for the checks."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from postfix_rig import PostfixRig, make_certificate, wait_for

HOST = None  # the smtp_send_host program, from the command line
PASSWORD = "apple-pie"

OK = "0x00000000"
AUTH_FAILED = "0xC000001B"
TLS_UNAVAILABLE = "0xC000001D"
TLS_FAILED = "0xC000001E"

BODY = b"Disk 3 of volume 1 failed.\r\n.\r\n.hidden line\r\nlast line"
DELIVERED_BODY = b"Disk 3 of volume 1 failed.\n.\n.hidden line\nlast line\n"


def send(port, password=PASSWORD, server="127.0.0.1", tls="off", ca=None, login="ann",
         recipients=(("bob@example.test", "Bob", 4),), extra=(), subject=b"Disk 3 failed",
         body_bytes=BODY):
    """Runs one SendMail; (result code text, summary line)."""
    with tempfile.NamedTemporaryFile() as body:
        body.write(body_bytes)
        body.flush()
        args = [HOST, "--server", server, "--port", str(port), "--from", "alarm@raid.test",
                "--login", login, "--tls", tls, "--subject", subject,
                "--body-file", body.name, "--level", "4"]
        if ca:
            args += ["--ca", ca]
        for address, name, level in recipients:
            args += ["--rcpt", address, name, str(level)]
        args += list(extra)
        env = dict(os.environ, SMTP_HOST_PASSWORD=password)
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
    fields = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    return fields.get("result"), fields.get("summary", "")


class RigCase(unittest.TestCase):
    """Gives each test a folder and stops its servers afterwards."""

    def setUp(self):
        if os.geteuid() != 0 or shutil.which("postfix") is None:
            self.skipTest("needs root and Postfix (scripts/install-deps)")
        self.folder = tempfile.mkdtemp(prefix="qv-mail-")
        os.chmod(self.folder, 0o755)  # the servers' own users work below it
        self.rigs = []

    def tearDown(self):
        for rig in self.rigs:
            rig.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def rig(self, **options):
        folder = os.path.join(self.folder, "pf%d" % len(self.rigs))
        os.makedirs(folder)
        rig = PostfixRig(folder, **options)
        self.rigs.append(rig)
        rig.start()
        return rig

    def wait_log(self, rig, text):
        return wait_for(lambda: text in rig.log(), repr(text) + " in the mail log", 20)


class SaslMechanisms:
    """The login tests, run once per SASL back end."""

    SASL = None

    def test_each_mechanism_logs_in_alone(self):
        for mech in ("LOGIN", "CRAM-MD5", "PLAIN", "DIGEST-MD5"):
            with self.subTest(mech=mech):
                rig = self.rig(sasl=self.SASL, mechs=[mech])
                result, summary = send(rig.port)
                self.assertEqual(result, OK, summary + "\n" + rig.log())
                self.wait_log(rig, "sasl_method=%s, sasl_username=ann@localhost" % mech)
                rig.stop()

    def test_cram_md5_comes_before_plain(self):
        rig = self.rig(sasl=self.SASL, mechs=["PLAIN", "CRAM-MD5"])
        result, summary = send(rig.port)
        self.assertEqual(result, OK, summary)
        self.wait_log(rig, "sasl_method=CRAM-MD5")
        self.assertNotIn("sasl_method=PLAIN", rig.log())

    def test_a_wrong_password_fails_and_the_next_mechanism_is_tried(self):
        rig = self.rig(sasl=self.SASL, mechs=["LOGIN", "CRAM-MD5"])
        result, summary = send(rig.port, password="wrong-pie")
        self.assertEqual(result, AUTH_FAILED, summary)
        self.assertNotIn("wrong-pie", summary)
        self.assertRegex(summary, r"last reply: 535 5\.7\.8 Error: authentication failed")
        self.wait_log(rig, "auth=0/2")
        log = rig.log()
        self.assertIn("LOGIN authentication failed", log)
        self.assertIn("CRAM-MD5 authentication failed", log)
        self.assertEqual(rig.messages(), [])


class CyrusSaslTest(SaslMechanisms, RigCase):
    SASL = "cyrus"


class DovecotSaslTest(SaslMechanisms, RigCase):
    SASL = "dovecot"


class DeliveredMessageTest(RigCase):
    def test_the_message_arrives_whole_with_its_headers(self):
        rig = self.rig(sasl="cyrus", mechs=["CRAM-MD5"])
        recipients = (("ann@example.test", "Ann", 4), ("refused@example.test", "Refused", 6),
                      ("info@example.test", "Info", 1), ("bob@example.test", "Bob", 4))
        result, summary = send(rig.port, recipients=recipients)
        self.assertEqual(result, OK, summary + "\n" + rig.log())
        self.assertRegex(summary, r"^SMTP session with 127\.0\.0\.1:%d ended with 0x00000000; "
                                  r"no TLS; last reply: 250 2\.0\.0 Ok: queued as \w+$" % rig.port)
        envelope, data = rig.wait_message()
        self.assertEqual(envelope, ["sender=alarm@raid.test", "recipient=ann@example.test",
                                    "recipient=bob@example.test"])
        head, _, body = data.partition(b"\n\n")
        lines = head.decode().split("\n")
        # Postfix puts its Received header first; ours follow in order.
        while lines[0].startswith(("Received:", "\t")):
            lines.pop(0)
        host = socket.gethostname()
        self.assertEqual(len(lines), 10, lines)
        self.assertEqual(lines[0], 'From: "alarm@raid.test"<alarm@raid.test>')
        # 79 characters on one line: folded before the last address.
        self.assertEqual(lines[1], "To: Ann <ann@example.test>,Refused <refused@example.test>,")
        self.assertEqual(lines.pop(2), " Bob <bob@example.test>")
        self.assertEqual(lines[2], "Subject: Disk 3 failed")
        self.assertRegex(lines[3], r"^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                                   r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                                   r"\d\d:\d\d:\d\d [+-]\d{4}$")
        self.assertEqual(lines[4], "X-Mailer: Quillmark-SMTP v1.0")
        self.assertRegex(lines[5], r"^Message-ID: <[0-9a-f]{32}@%s>$" % re.escape(host))
        self.assertEqual(lines[6:], ["MIME-Version: 1.0",
                                     "Content-Type: text/plain; charset=UTF-8",
                                     "Content-Transfer-Encoding: 8bit"])
        self.assertEqual(body, DELIVERED_BODY)

    def test_subjects_and_bodies_in_utf8_and_latin1_and_a_long_to_decode(self):
        import email
        import email.policy
        rig = self.rig(sasl="cyrus", mechs=["CRAM-MD5"])
        recipients = tuple(("operator%d@example.test" % i, "Operator%d" % i, 4) for i in range(8))
        cases = {
            "utf-8": "Lüfter 2 ausgefallen – Gehäuse überhitzt, bitte sofort prüfen " * 2,
            "iso-8859-1": "Lüfter 2 ausgefallen, Gehäuse überhitzt",
        }
        for charset, subject in cases.items():
            result, summary = send(rig.port, recipients=recipients, subject=subject.encode(charset),
                                   body_bytes=("Temperatur 70 °C: " + subject).encode(charset))
            self.assertEqual(result, OK, summary + "\n" + rig.log())
        messages = wait_for(lambda: len(rig.messages()) == 2 and rig.messages(), "two messages", 20)
        seen = {}
        for _, data in messages:
            message = email.message_from_bytes(data, policy=email.policy.default)
            seen[message.get_content_charset()] = message
            head = data.partition(b"\n\n")[0].decode("ascii")
            self.assertTrue(all(len(line) <= 78 for line in head.split("\n")
                                if not line.startswith("Received") and not line.startswith("\t")),
                            head)
            to_lines = re.search(r"^To: .*?(?=^\S)", head + "\nEnd", re.M | re.S).group(0)
            self.assertGreater(to_lines.count("\n"), 1, to_lines)
            self.assertEqual([a.addr_spec for a in message["To"].addresses],
                             [r[0] for r in recipients])
        self.assertEqual(sorted(seen), ["iso-8859-1", "utf-8"])
        for charset, subject in cases.items():
            self.assertEqual(str(seen[charset]["Subject"]), subject)
            self.assertEqual(seen[charset].get_content(), "Temperatur 70 °C: " + subject + "\n")


class TlsTest(RigCase):
    def setUp(self):
        super().setUp()
        self.cert = make_certificate(self.folder, "localhost", ip="127.0.0.1")

    def test_starttls_with_the_servers_certificate(self):
        for mode in ("starttls", "auto"):
            with self.subTest(mode=mode):
                rig = self.rig(sasl="cyrus", mechs=["PLAIN"], cert=self.cert)
                result, summary = send(rig.port, server="localhost", tls=mode, ca=self.cert[0])
                self.assertEqual(result, OK, summary + "\n" + rig.log())
                self.assertIn("; TLS verified; ", summary)
                envelope, data = rig.wait_message()
                self.assertIn(b"with ESMTPSA", data)
                rig.stop()

    def test_auto_delivers_encrypted_past_an_untrusted_certificate(self):
        rig = self.rig(sasl="cyrus", mechs=["PLAIN"], cert=self.cert)
        result, summary = send(rig.port, server="localhost", tls="auto")
        self.assertEqual(result, OK, summary + "\n" + rig.log())
        self.assertRegex(summary, r"; TLS not verified: [^;]+; last reply: 250 ")
        envelope, data = rig.wait_message()
        self.assertIn(b"with ESMTPSA", data)

    def test_a_dotted_address_is_checked_against_the_certificate(self):
        rig = self.rig(sasl="cyrus", mechs=["PLAIN"], cert=self.cert)
        result, summary = send(rig.port, server="127.0.0.1", tls="starttls", ca=self.cert[0])
        self.assertEqual(result, OK, summary)

    def test_required_tls_against_a_server_without_it(self):
        rig = self.rig(sasl="cyrus", mechs=["PLAIN"])
        result, summary = send(rig.port, tls="starttls")
        self.assertEqual(result, TLS_UNAVAILABLE, summary)
        self.wait_log(rig, "ehlo=1 quit=1")
        self.assertNotIn("sasl_method", rig.log())
        self.assertEqual(rig.messages(), [])

    def test_a_certificate_for_another_name_ends_the_session(self):
        other = make_certificate(self.folder, "other.test")
        rig = self.rig(sasl="cyrus", mechs=["PLAIN"], cert=other)
        result, summary = send(rig.port, server="localhost", tls="starttls", ca=other[0])
        self.assertEqual(result, TLS_FAILED, summary)
        self.assertIn("(TLS failed: hostname mismatch)", summary)
        self.wait_log(rig, "starttls=")
        self.assertNotIn("sasl_method", rig.log())

    def test_an_untrusted_certificate_ends_the_session(self):
        rig = self.rig(sasl="cyrus", mechs=["PLAIN"], cert=self.cert)
        result, summary = send(rig.port, server="localhost", tls="starttls")
        self.assertEqual(result, TLS_FAILED, summary)
        self.assertEqual(rig.messages(), [])

    def test_implicit_tls(self):
        rig = self.rig(sasl="cyrus", mechs=["LOGIN"], cert=self.cert, implicit_tls=True)
        result, summary = send(rig.implicit_port, server="localhost", tls="implicit",
                               ca=self.cert[0])
        self.assertEqual(result, OK, summary + "\n" + rig.log())
        envelope, data = rig.wait_message()
        self.assertIn(b"with ESMTPSA", data)

    def test_implicit_tls_against_a_plain_port_fails(self):
        rig = self.rig(sasl="cyrus", mechs=["LOGIN"], cert=self.cert)
        result, summary = send(rig.port, server="localhost", tls="implicit", ca=self.cert[0])
        self.assertEqual(result, TLS_FAILED, summary)


if __name__ == "__main__":
    HOST = sys.argv.pop(1)
    unittest.main(verbosity=2)
