"""The e-mail notifier (through the mail_notifier_host program) against a
private Postfix with Cyrus SASL: events are queued on disk and delivered by
the mail thread, also when the server comes up only later or the notifier is
stopped and started again in between; a slow server never holds up
NotifyEvent."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from postfix_rig import PostfixRig, wait_for

HOST = None  # the mail_notifier_host program, from the command line
PASSWORD = "apple-pie"
DEFAULT_SUBJECT = "corvane tech raid system information"
SPOOL_PREFIX = "qvrlbnemail.spool."


def expected_subject():
    """The subject the notifier builds: the host name's first IPv4 address."""
    try:
        found = socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET,
                                   socket.SOCK_STREAM)
    except OSError:
        found = []
    if not found:
        return DEFAULT_SUBJECT + " (from inbound)"
    return "%s (from inbound %s)" % (DEFAULT_SUBJECT, found[0][4][0])


class NotifierHost:
    """One mail_notifier_host process on `folder`."""

    def __init__(self, folder, first_pause_ms=200, longest_pause_ms=1000, wrapper=(),
                 log_folder=None, warn_ms=None):
        self.folder = folder
        self.log_path = os.path.join(log_folder or folder,
                                     "notifier-%d.log" % time.monotonic_ns())
        self._log = open(self.log_path, "w")
        env = dict(os.environ, SMTP_HOST_PASSWORD=PASSWORD)
        if warn_ms is not None:
            env["MAIL_HOST_WARN_MS"] = str(warn_ms)
        self.process = subprocess.Popen(
            list(wrapper) + [HOST, folder, str(first_pause_ms), str(longest_pause_ms)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log, text=True,
            env=env)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def configure(self, port, recipients):
        assert self.ask("settings 127.0.0.1 %d" % port) == "ok"
        for address, name, level in recipients:
            assert self.ask("rcpt %s %s %d" % (address, name, level)) == "ok"

    def event_us(self, letter, text):
        answer = self.ask("event %s %s" % (letter, text))
        assert answer.startswith("returned "), answer
        return int(answer.split()[1])

    def stop_us(self):
        answer = self.ask("stop")
        assert answer.startswith("stopped "), answer
        return int(answer.split()[1])

    def close(self):
        """Ends the process; a failing exit (a sanitizer's report, say) fails the test."""
        if self.process.stdin.closed:
            return
        self.process.stdin.close()
        code = self.process.wait(20)
        self.process.stdout.close()
        self._log.close()
        if code != 0:
            raise AssertionError("mail_notifier_host ended with %d:\n%s" % (code, self.log()))

    def log(self):
        with open(self.log_path) as f:
            return f.read()


def spooled(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(SPOOL_PREFIX))


RECIPIENTS = (("errors@example.test", "Errors", 4), ("warnings@example.test", "Warnings", 6),
              ("info@example.test", "Info", 1))


class NotifierRealServerTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("postfix") is None:
            self.skipTest("needs root and Postfix (scripts/install-deps)")
        self.folder = tempfile.mkdtemp(prefix="qv-notifier-")
        os.chmod(self.folder, 0o755)
        self.spool = os.path.join(self.folder, "program")
        os.makedirs(self.spool)
        self.rigs = []
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.close()
        for rig in self.rigs:
            rig.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def rig(self, start=True):
        folder = os.path.join(self.folder, "pf%d" % len(self.rigs))
        os.makedirs(folder)
        rig = PostfixRig(folder, sasl="cyrus", mechs=["PLAIN"])
        self.rigs.append(rig)
        if start:
            rig.start()
        return rig

    def host(self, **options):
        host = NotifierHost(self.spool, **options)
        self.hosts.append(host)
        return host

    def assert_one_message(self, rig, recipients, body):
        envelope, data = rig.wait_message(30)
        self.assertEqual(envelope, ["sender=alarm@raid.test"] +
                         ["recipient=" + r for r in recipients])
        head, _, delivered = data.partition(b"\n\n")
        self.assertIn("Subject: " + expected_subject(), head.decode().split("\n"))
        self.assertEqual(delivered, body.encode() + b"\n")

    def test_an_event_reaches_the_matching_recipients_only(self):
        rig = self.rig()
        host = self.host()
        host.configure(rig.port, RECIPIENTS)
        self.assertEqual(host.ask("start"), "ok")
        host.event_us("W", "Controller 1: disk 2 is degraded")
        self.assert_one_message(rig, ["warnings@example.test"], "Controller 1: disk 2 is degraded")
        wait_for(lambda: not spooled(self.spool), "an empty spool", 20)
        host.event_us("X", "Controller 1: an unknown level")
        wait_for(lambda: len(rig.messages()) == 2, "the second message", 30)
        # The sink's file names do not follow the order of arrival.
        envelopes = [e for e, data in rig.messages() if data.endswith(b"unknown level\n")]
        self.assertEqual(envelopes, [["sender=alarm@raid.test", "recipient=info@example.test"]])
        host.stop_us()
        self.assertIn("delivered", host.log())
        self.assertNotIn(PASSWORD, host.log())

    def test_a_mail_queued_while_the_server_is_down_arrives_once_it_is_up(self):
        rig = self.rig(start=False)  # its port is chosen; nothing listens yet
        host = self.host()
        host.configure(rig.port, RECIPIENTS)
        host.ask("start")
        host.event_us("E", "Controller 2: volume 1 failed")
        wait_for(lambda: "retried in" in host.log(), "a failed try", 20)
        self.assertIn("ended with 0xFFFFFFFF (the connection to 127.0.0.1:%d failed: "
                      "Connection refused); last reply: none" % rig.port, host.log())
        self.assertEqual(len(spooled(self.spool)), 1)
        rig.start()
        self.assert_one_message(rig, ["errors@example.test", "warnings@example.test"],
                                "Controller 2: volume 1 failed")
        wait_for(lambda: not spooled(self.spool), "an empty spool", 20)
        host.stop_us()

    def test_a_mail_refused_for_now_arrives_once_the_server_takes_it(self):
        rig = self.rig(start=False)
        # Its port first answers every connection with "421".
        busy = socket.socket()
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("127.0.0.1", rig.port))
        busy.listen(5)
        def refuse():
            while True:
                try:
                    connection, _ = busy.accept()
                except OSError:
                    return
                connection.sendall(b"421 4.3.2 busy, try later\r\n")
                connection.close()
        threading.Thread(target=refuse, daemon=True).start()
        host = self.host()
        host.configure(rig.port, RECIPIENTS)
        host.ask("start")
        host.event_us("E", "Controller 2: volume 1 failed")
        wait_for(lambda: "last reply: 421 4.3.2 busy, try later" in host.log(), "a refusal", 20)
        self.assertIn("retried in", host.log())
        busy.shutdown(socket.SHUT_RDWR)
        busy.close()
        rig.start()
        self.assert_one_message(rig, ["errors@example.test", "warnings@example.test"],
                                "Controller 2: volume 1 failed")
        wait_for(lambda: not spooled(self.spool), "an empty spool", 20)
        host.stop_us()

    def test_a_mail_left_by_a_stopped_notifier_is_delivered_by_the_next(self):
        rig = self.rig(start=False)
        first = self.host()
        first.configure(rig.port, RECIPIENTS)
        first.ask("start")
        first.event_us("E", "Controller 3: battery failed")
        wait_for(lambda: "retried in" in first.log(), "a failed try", 20)
        first.stop_us()
        first.close()
        self.assertEqual(len(spooled(self.spool)), 1)
        rig.start()
        second = self.host()
        second.ask("start")
        self.assert_one_message(rig, ["errors@example.test", "warnings@example.test"],
                                "Controller 3: battery failed")
        wait_for(lambda: not spooled(self.spool), "an empty spool", 20)
        second.stop_us()

    def test_a_descriptor_limit_reached_and_released_loses_nothing(self):
        rig = self.rig(start=False)
        host = self.host(first_pause_ms=300, longest_pause_ms=1000)
        host.configure(rig.port, RECIPIENTS)
        host.event_us("E", "Controller 1: queued before the limit")
        host.ask("start")
        wait_for(lambda: "retried in" in host.log(), "a failed try", 20)
        self.assertTrue(host.ask("hog").startswith("hogging "))
        host.event_us("E", "Controller 1: came during the limit")
        wait_for(lambda: "Too many open files" in host.log(), "the limit in the log", 20)
        self.assertIn("held in memory", host.log())
        rig.start()
        self.assertEqual(host.ask("release"), "ok")
        # No new event: the next due try delivers both, in order.
        wait_for(lambda: len(rig.messages()) == 2, "both messages", 30)
        wait_for(lambda: not spooled(self.spool), "an empty spool", 20)
        bodies = sorted(data.partition(b"\n\n")[2] for _, data in rig.messages())
        self.assertEqual(bodies, [b"Controller 1: came during the limit\n",
                                  b"Controller 1: queued before the limit\n"])
        host.stop_us()

    def test_a_spool_file_at_the_largest_number_replaces_no_queued_mail(self):
        rig = self.rig(start=False)
        host = self.host()
        host.configure(rig.port, RECIPIENTS)
        host.event_us("E", "Controller 1: first")
        planted = os.path.join(self.spool, SPOOL_PREFIX + "9" * 20)
        with open(planted, "wb") as f:
            f.write(b"qvmail 1\nqueued %d\nlevel 4\nsubject 1\nbody 7\n\nSplanted"
                    % int(time.time()))
        host.event_us("E", "Controller 1: second")
        host.event_us("E", "Controller 1: third")
        self.assertEqual(len(spooled(self.spool)), 4)
        rig.start()
        host.ask("start")
        wait_for(lambda: len(rig.messages()) == 4, "four messages", 30)
        bodies = sorted(data.partition(b"\n\n")[2] for _, data in rig.messages())
        self.assertEqual(bodies, [b"Controller 1: first\n", b"Controller 1: second\n",
                                  b"Controller 1: third\n", b"planted\n"])
        host.stop_us()

    def test_a_100_mb_spool_file_is_set_aside_and_memory_stays_small(self):
        rig = self.rig()
        host = self.host()
        host.configure(rig.port, RECIPIENTS)
        big = os.path.join(self.spool, SPOOL_PREFIX + "%020d" % 1)
        with open(big, "wb") as f:
            f.truncate(100 * 1024 * 1024)
        host.event_us("E", "Controller 1: after the big file")
        host.ask("start")
        self.assert_one_message(rig, ["errors@example.test", "warnings@example.test"],
                                "Controller 1: after the big file")
        self.assertIn("dropped (larger than 1048576 bytes, not read)", host.log())
        self.assertFalse(os.path.exists(big))
        with open("/proc/%d/status" % host.process.pid) as status:
            peak = int(re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.M).group(1))
        self.assertLess(peak, 64 * 1024, "peak resident memory %d kB" % peak)
        host.stop_us()

    def test_a_full_disk_holds_the_mail_until_space_is_back(self):
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace can be made")
        rig = self.rig()
        # The program folder is a small tmpfs in the host's own mount namespace.
        wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs -o size=1m qv-spool "$1" && shift && exec "$@"', "sh",
                   self.spool]
        host = NotifierHost(self.spool, wrapper=wrapper, log_folder=self.folder)
        self.hosts.append(host)
        host.configure(rig.port, RECIPIENTS)
        host.ask("start")
        self.assertEqual(host.ask("fill"), "filled")
        host.event_us("E", "Controller 2: written once there is room")
        wait_for(lambda: "No space left on device" in host.log(), "the full disk in the log", 20)
        self.assertIn("held in memory until it can be written", host.log())
        self.assertEqual(host.ask("status").split()[:2], ["waiting", "1"])
        self.assertEqual(rig.messages(), [])
        self.assertEqual(host.ask("unfill"), "ok")
        self.assert_one_message(rig, ["errors@example.test", "warnings@example.test"],
                                "Controller 2: written once there is room")
        host.stop_us()

    def test_a_slow_server_does_not_hold_up_the_event_or_the_stop(self):
        # A server that takes the connection and never greets.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(5)
        accepted = []
        threading.Thread(target=lambda: accepted.append(listener.accept()), daemon=True).start()
        try:
            host = self.host()
            host.configure(listener.getsockname()[1], RECIPIENTS)
            host.ask("start")
            host.event_us("E", "first")
            wait_for(lambda: accepted, "the session's connection", 20)
            # The session now waits for the greeting; the next event is
            # queued without waiting for it.
            self.assertLess(host.event_us("E", "second"), 1_000_000)
            self.assertEqual(len(spooled(self.spool)), 2)
            self.assertLess(host.stop_us(), 2_000_000)
            self.assertEqual(len(spooled(self.spool)), 2, host.log())
            self.assertIn("cut by the stop", host.log())
        finally:
            for connection, _ in accepted:
                connection.close()
            listener.close()


if __name__ == "__main__":
    HOST = sys.argv.pop(1)
    unittest.main(verbosity=2)
