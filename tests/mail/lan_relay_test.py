"""The e-mail notifier (mail_notifier_host) against a LAN relay that offers
only PLAIN and LOGIN and no TLS, on an address that is not loopback: an
older settings file (without allowplaintext) keeps sending the password as
it did; a file with the box off holds the mail, says why in words, and after
the warning time one warning alert says the alerts are failing.

Runs in a network namespace of its own; the relay's address is one the test
gives that namespace's loopback. Without namespaces it is skipped (77)."""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from process_rig import bring_loopback_up, rerun_in_network_namespace, wait_for  # noqa: E402
from scripted_tls_test import SmallServer  # noqa: E402
from notifier_real_server_test import NotifierHost  # noqa: E402
import notifier_real_server_test  # noqa: E402

RELAY = "192.0.2.25"  # only inside the test's own namespace
PASSWORD = "apple-pie"
WITHHELD = "the server offers only PLAIN/LOGIN without TLS; the password was not sent"


def settings_file(port, allow_plain_text):
    """qvrlbnemail.conf as an older program wrote it (allow_plain_text None:
    no such element) or as the page writes it; the password as the base64
    of its bytes, which the notifier reads as well."""
    plain = "" if allow_plain_text is None else (
        "<allowplaintext>%d</allowplaintext>" % allow_plain_text)
    return ("<root><byAuthType>0</byAuthType><byAuth>1</byAuth><szLoginName>ann</szLoginName>"
            "<szMailFrom>alarm@raid.test</szMailFrom><szPassword>%s</szPassword>"
            "<szSMTPServer>%s</szSMTPServer><uPort>%d</uPort>%s"
            "<Rcpt><recipient><byLevel>4</byLevel><szMailAddress>ops@example.test</szMailAddress>"
            "<szName>Ops</szName></recipient></Rcpt></root>"
            % (base64.b64encode(PASSWORD.encode()).decode(), RELAY, port, plain))


class LanRelayTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qv-lan-relay-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.relay = SmallServer(address=RELAY, auth="PLAIN LOGIN")
        self.addCleanup(self.relay.close)

    def host(self, allow_plain_text, **options):
        with open(os.path.join(self.folder, "qvrlbnemail.conf"), "w") as f:
            f.write(settings_file(self.relay.port, allow_plain_text))
        host = NotifierHost(self.folder, **options)
        self.addCleanup(host.close)
        return host

    def test_an_older_file_keeps_sending_the_password_in_plain_text(self):
        host = self.host(None)
        host.ask("start")
        host.event_us("E", "Controller 1: disk failed")
        wait_for(lambda: " delivered" in host.log(), "the delivery", 20)
        # The relay takes PLAIN (it answers LOGIN's first step with no prompt).
        auth = [c for c in self.relay.commands if c.startswith("AUTH")]
        self.assertEqual(auth[-1], "AUTH PLAIN " + base64.b64encode(
            b"ann\0ann\0" + PASSWORD.encode()).decode(), self.relay.commands)
        self.assertIn("; no TLS; last reply: 250 2.0.0 queued", host.log())
        self.assertIn(b"Controller 1: disk failed", self.relay.message)
        host.stop_us()

    def test_with_the_box_off_the_mail_waits_says_why_and_warns_once(self):
        host = self.host(0, first_pause_ms=200, longest_pause_ms=400, warn_ms=1500)
        host.ask("start")
        host.event_us("E", "Controller 1: disk failed")
        wait_for(lambda: WITHHELD in host.log(), "the cause in words", 20)
        self.assertEqual(host.ask("status"), "waiting 1 failed 1 cause " + WITHHELD)
        warning = "alert W E-mail alerts to %s:%d are failing: %s" % (
            RELAY, self.relay.port, WITHHELD)
        wait_for(lambda: warning in host.log(), "the warning alert", 20)
        # Once: more failures give no second warning.
        sessions = self.relay.sessions
        wait_for(lambda: self.relay.sessions >= sessions + 2, "two more tries", 20)
        self.assertEqual(host.log().count("alert W "), 1, host.log())
        self.assertFalse([c for c in self.relay.commands if c.startswith("AUTH")])
        self.assertEqual(self.relay.message, b"")
        host.stop_us()


if __name__ == "__main__":
    if "--inside" not in sys.argv:
        sys.exit(rerun_in_network_namespace(__file__, sys.argv[1:] + ["--inside"], 300))
    sys.argv.remove("--inside")
    bring_loopback_up()
    if subprocess.run(["ip", "address", "add", RELAY + "/32", "dev", "lo"]).returncode != 0:
        print("the namespace's loopback takes no other address: skipped")
        sys.exit(77)
    notifier_real_server_test.HOST = sys.argv.pop(1)
    unittest.main(verbosity=2)
