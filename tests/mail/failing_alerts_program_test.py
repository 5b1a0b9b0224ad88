"""Failing e-mail alerts as the real program shows them, against the
controller emulator, in a network namespace of the test's own:

- a mail server that is down: after the warning time one warning trap
  "E-mail alerts to <server> are failing: <cause>" reaches snmptrapd, a
  further failed try sends no second one, and once the server is back and
  the mail delivered one information trap says so;
- a LAN relay that offers only PLAIN/LOGIN without TLS, on an address that
  is not loopback, set up on the e-mail page with the box off: the mail is
  held and the page's queue shows how many wait, the cause in words and the
  next attempt.

The program's ten minutes before the warning are shortened by
QVRLBN_TEST_MAIL_WARN_MS. Without namespaces the test is skipped (77).

Environment: QV_SERVER (the staged qvrlbnsvr), QV_EMULATOR (qvrlbn_emulator).
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("email", "lib", "snmp"):
    sys.path.insert(0, os.path.join(HERE, "..", folder))
from email_page_test import EmailRigCase  # noqa: E402
from process_rig import bring_loopback_up, free_port, rerun_in_network_namespace  # noqa: E402
from process_rig import wait_for  # noqa: E402
from scripted_tls_test import SmallServer  # noqa: E402
from trap_receiver import Receiver, default_snmptrapd, free_udp_port  # noqa: E402

RELAY = "192.0.2.25"  # only inside the test's own namespace
PASSWORD = "apple-pie"
WITHHELD = "the server offers only PLAIN/LOGIN without TLS; the password was not sent"
LEVEL_INFORMATION, LEVEL_WARNING = 1, 2
GUARD = 60.0  # seconds; only a limit for a hung process, never a speed check


def trap_settings(port, level_flags):
    """The main settings' trap part: one destination on loopback."""
    return ("<snmp><trap><levelflag>%x</levelflag><trap1><ip>127.0.0.1</ip><port>%x</port>"
            "</trap1></trap></snmp>" % (level_flags, port))


class ProgramCase(EmailRigCase):
    """The program with one controller, its e-mail page and its events."""

    def queue(self):
        return {child.tag: child.text or "" for child in self.page({}).find("setting/queue")}

    def set_up_mail(self, server, port, **fields):
        smtp = {"func": "SetSmtp", "smtpadd": server, "port": str(port),
                "fromadd": "raid@example.test", "lognamedd": "", "passdd": "", "enable": "1"}
        smtp.update(fields)
        self.assertEqual(self.page(smtp).findtext("messages/message"), "SMTP settings saved.")
        added = self.page({"func": "AddRecipient", "email": "ops@example.test", "name": "Ops",
                           "check_error": "1"})
        self.assertEqual(added.findtext("messages/message"), "Recipient added.")

    def event(self, level, text):
        done = subprocess.run([os.environ["QV_EMULATOR"], "--dir", self.rig.path("emu"),
                               "--control", "event 0 %s %s" % (level, text)],
                              capture_output=True, text=True, timeout=GUARD)
        self.assertEqual(done.stdout.strip(), "ok queued", done.stderr)

    def try_now(self):
        self.assertEqual(self.page({"func": "TryMailNow"}).findtext("messages/message"),
                         "The queued e-mail alerts are being sent now.")

    def failed_tries(self, cause):
        return self.rig.output.text().count(cause)


@unittest.skipIf(default_snmptrapd() is None, "snmptrapd is not installed")
class WarningTrapTest(ProgramCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qv-failing-alerts-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        trap_port = free_udp_port()
        self.receiver = Receiver(self.folder, [trap_port])
        self.addCleanup(self.receiver.stop)
        # Warnings and information, not errors: the event's own trap does
        # not go out, only what the mail notifier says.
        os.environ["QVRLBN_TEST_MAIL_WARN_MS"] = "1500"
        self.addCleanup(os.environ.pop, "QVRLBN_TEST_MAIL_WARN_MS")
        self.rig_options = {"extra_settings": trap_settings(
            trap_port, LEVEL_WARNING | LEVEL_INFORMATION)}
        super().setUp()

    def trap_texts(self):
        return [trap["bindings"][2][2] for trap in self.receiver.traps()]

    def test_one_warning_while_mails_fail_and_one_trap_when_they_go_again(self):
        port = free_port()  # nothing listens there yet
        self.set_up_mail("127.0.0.1", port, tls="off")
        self.event("E", "Disk failed")
        refused = "the connection to 127.0.0.1:%d failed: Connection refused" % port
        wait_for(lambda: self.failed_tries(refused), "the first failed try", GUARD)

        warning = ("E-mail alerts to 127.0.0.1:%d are failing: %s" % (port, refused)).encode()
        wait_for(self.receiver.traps, "the warning trap", GUARD)
        self.assertEqual(self.trap_texts(), [warning])
        trap = self.receiver.traps()[0]
        self.assertEqual((trap["version"], trap["community"], trap["address"]),
                         ("1", "public", "127.0.0.1"))

        # Another failed try, once the warning is out: no second warning.
        tries = self.failed_tries(refused)
        self.try_now()
        wait_for(lambda: self.failed_tries(refused) > tries, "a second failed try", GUARD)
        self.assertEqual(self.queue()["waiting"], "1")

        server = SmallServer(port=port)
        self.addCleanup(server.close)
        self.try_now()
        wait_for(lambda: b"Disk failed" in server.message, "the mail at the server", GUARD)
        again = ("E-mail alerts to 127.0.0.1:%d are delivered again" % port).encode()
        wait_for(lambda: len(self.receiver.traps()) >= 2, "the trap that mails go again", GUARD)
        self.assertEqual(self.trap_texts(), [warning, again])
        wait_for(lambda: self.queue()["waiting"] == "0", "an empty queue", GUARD)
        # The program said the same on its console.
        self.assertIn("E-mail: " + warning.decode(), self.rig.output.text())
        self.assertIn("E-mail: " + again.decode(), self.rig.output.text())
        self.assertEqual(len(self.receiver.traps()), 2)


class LanRelayPageTest(ProgramCase):
    def test_with_the_box_off_the_page_shows_the_held_mail_and_why(self):
        relay = SmallServer(address=RELAY, auth="PLAIN LOGIN")
        self.addCleanup(relay.close)
        # As the page sends it: the password base64-encoded, the box shown
        # and not ticked.
        self.set_up_mail(RELAY, relay.port, lognamedd="ann",
                         passdd=base64.b64encode(PASSWORD.encode()).decode(),
                         tls="auto", allowplainbox="1")
        self.assertEqual(self.page({}).findtext("setting/smtp/allowplaintext"), "0")
        self.event("E", "Disk failed")
        queue = wait_for(lambda: self.queue().get("lastresult") == "failed" and self.queue(),
                         "the held mail on the page", GUARD)
        self.assertEqual(queue["waiting"], "1")
        self.assertEqual(queue["lastcause"], WITHHELD)
        self.assertRegex(queue["lastattempt"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$")
        self.assertRegex(queue["nextattempt"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$")
        self.assertGreaterEqual(queue["nextattempt"], queue["lastattempt"])
        self.assertIn("orsettingschange", queue)

        html = self.post({}, "-H", "Accept: text/html")
        self.assertRegex(html, r'<td id="queue-waiting">1</td>')
        self.assertIn("failed: " + WITHHELD, html)
        self.assertRegex(html, r'<td id="queue-next">\s*\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC'
                               r' or when the settings change')
        self.assertIn('id="try-now"', html)
        # The relay saw the session, and neither a password nor a mail.
        self.assertGreaterEqual(relay.sessions, 1)
        self.assertFalse([c for c in relay.commands if c.startswith("AUTH")], relay.commands)
        self.assertEqual(relay.message, b"")


if __name__ == "__main__":
    if "--inside" not in sys.argv:
        sys.exit(rerun_in_network_namespace(__file__, sys.argv[1:] + ["--inside"], 280))
    sys.argv.remove("--inside")
    bring_loopback_up()
    if subprocess.run(["ip", "address", "add", RELAY + "/32", "dev", "lo"]).returncode != 0:
        print("the namespace's loopback takes no other address: skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
