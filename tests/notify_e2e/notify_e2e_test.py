"""Controller events from the emulator to a real trap receiver and a real
mail server, through the real program.

The program runs with -test against the controller emulator (two
controllers). Its settings files are written before it starts: a trap
destination and the trap levels in qvrlbnsvr.conf, the SMTP server, the
SASL login and two recipients in qvrlbnemail.conf. snmptrapd receives the
traps; a private Postfix with Cyrus SASL receives the mails. Everything runs
in a network namespace of its own (`unshare -n`) that has only its loopback;
without namespaces the test is skipped (exit code 77).

One program run covers the first cases (it polls every 10 seconds, so every
case costs a cycle), a second run the restart with mail still queued.
"""

import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("lib", "mail", "snmp"):
    sys.path.insert(0, os.path.join(HERE, "..", folder))
from postfix_rig import PostfixRig  # noqa: E402
from process_rig import (OutputReader, bring_loopback_up, free_port,  # noqa: E402
                         rerun_in_network_namespace, wait_for)
from trap_receiver import Receiver, free_udp_port  # noqa: E402

SERVER = os.environ.get("QV_SERVER", "")
EMULATOR = os.environ.get("QV_EMULATOR", "")
GUARD = 30.0  # seconds; only a limit for a hung process, never a speed check

LOGIN, PASSWORD = "ann", "apple-pie"
ERRORS = "errors@example.test"
WARNINGS = "warnings@example.test"
SENDER = "raid@example.test"
DEFAULT_SUBJECT = "corvane tech raid system information"
LEVEL_WARNING, LEVEL_ERROR = 2, 4

READ_BUFFER, WRITE_BUFFER = 0x3C, 0x3B
# What the program does with every controller in every cycle, in order:
# (operation, data length).
POLL = [(WRITE_BUFFER, 156), (READ_BUFFER, 40), (WRITE_BUFFER, 100), (READ_BUFFER, 2048),
        (WRITE_BUFFER, 18)]
CONTROLLERS = 2


def packed_date(year, month, day, hour, minute, second):
    return ((year - 2000) << 27 | day << 22 | hour << 16 | month << 12 | minute << 6 | second)


def event_line(stamp, controller, text):
    return ("At %s Controller %d:\r\n %s" % (stamp, controller, text)).encode()


def expected_subject():
    """The host name's first IPv4 address, as the mail notifier finds it."""
    try:
        found = socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET,
                                   socket.SOCK_STREAM)
    except OSError:
        found = []
    if not found:
        return DEFAULT_SUBJECT + " (from inbound)"
    return "%s (from inbound %s)" % (DEFAULT_SUBJECT, found[0][4][0])


def main_settings(config_port, trap_port, level_flags, kinds=("v2c-trap",)):
    """qvrlbnsvr.conf: numbers are hexadecimal element texts; tunnel port 0
    builds no tunnel server. `trap_port` may be a list, one port for each
    destination, of the kind in `kinds`."""
    root = ET.Element("root")
    ET.SubElement(root, "configport").text = "%x" % config_port
    ET.SubElement(root, "consolehttpsport").text = "0"
    for index in range(CONTROLLERS):
        ET.SubElement(ET.SubElement(root, "controller%d" % index), "httpport").text = "0"
    trap = ET.SubElement(ET.SubElement(root, "snmp"), "trap")
    ET.SubElement(trap, "levelflag").text = "%x" % level_flags
    ports = trap_port if isinstance(trap_port, list) else [trap_port]
    for number, (port, kind) in enumerate(zip(ports, kinds), 1):
        destination = ET.SubElement(trap, "trap%d" % number)
        ET.SubElement(destination, "ip").text = "127.0.0.1"
        ET.SubElement(destination, "port").text = "%x" % port
        ET.SubElement(destination, "kind").text = kind
    return ET.tostring(root, xml_declaration=True, encoding="utf-8")


def mail_settings(smtp_port, recipients):
    """qvrlbnemail.conf as the program reads it: the password may be stored
    as the plain base64 of itself (it is sealed at the next save)."""
    root = ET.Element("root")
    for name, value in (("byAuthType", "0"), ("byAuth", "1"), ("szLoginName", LOGIN),
                        ("szMailFrom", SENDER),
                        ("szPassword", base64.b64encode(PASSWORD.encode()).decode()),
                        ("szSMTPServer", "127.0.0.1"), ("uPort", str(smtp_port))):
        ET.SubElement(root, name).text = value
    listed = ET.SubElement(root, "Rcpt")
    for address, name, level in recipients:
        entry = ET.SubElement(listed, "recipient")
        ET.SubElement(entry, "byLevel").text = str(level)
        ET.SubElement(entry, "szMailAddress").text = address
        ET.SubElement(entry, "szName").text = name
    return ET.tostring(root, xml_declaration=True, encoding="utf-8")


class Emulator:
    """The controller emulator with a request trace."""

    def __init__(self, folder, controllers=CONTROLLERS, name="emu"):
        self.dir = os.path.join(folder, name)
        os.mkdir(self.dir)
        self.trace = os.path.join(folder, name + "-trace.log")
        self.process = subprocess.Popen(
            [EMULATOR, "--dir", self.dir, "--controllers", str(controllers),
             "--trace", self.trace], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = OutputReader(self.process.stdout)
        self.output.wait_match("^emulator ready$")

    def event(self, controller, level, text, date=None):
        command = "event %d %s %s%s" % (controller, level,
                                        "" if date is None else "date=%X " % date, text)
        reply = self.control(command)
        if reply != "ok queued":
            raise AssertionError("event not queued: %r" % reply)

    def control(self, command):
        done = subprocess.run([EMULATOR, "--dir", self.dir, "--control", command],
                              capture_output=True, text=True, timeout=GUARD)
        return done.stdout.strip() or done.stderr.strip()

    def event_lines(self):
        """The traced requests of the event service (buffer ID 1), parsed."""
        try:
            with open(self.trace) as trace:
                lines = trace.read().splitlines()
        except FileNotFoundError:
            return []
        found = []
        for line in lines:
            match = re.match(r"scsi(\d+) path=(\d+) target=(\d+) lun=(\d+) .*"
                             r"cdb=([0-9a-f]{32}) .*-> (.*)$", line)
            if not match:
                continue
            cdb = bytes.fromhex(match.group(5))
            if cdb[0] not in (READ_BUFFER, WRITE_BUFFER) or cdb[2] != 1:
                continue
            found.append({"port": int(match.group(1)), "target": int(match.group(3)),
                          "operation": cdb[0], "buffer": cdb[2], "instance": cdb[3],
                          "length": int.from_bytes(cdb[6:9], "big"),
                          "verdict": match.group(6), "line": line})
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(GUARD)
        self.output.join()
        self.process.stdout.close()


class CycleWatch:
    """Notes when each poll cycle's first request shows in the trace, and in
    which run of the program."""

    def __init__(self, emulator):
        self.emulator = emulator
        self.run = 0
        self.starts = []  # (run, monotonic time)
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        seen = 0
        while not self._done.wait(0.02):
            count = len(self.emulator.event_lines())
            with self._lock:
                while seen < count:
                    if seen % (len(POLL) * CONTROLLERS) == 0:
                        self.starts.append((self.run, time.monotonic()))
                    seen += 1

    def cycles(self):
        with self._lock:
            return list(self.starts)

    def wait_cycles(self, count, limit=GUARD):
        return wait_for(lambda: len(self.cycles()) >= count, "%d poll cycles" % count, limit)

    def next_run(self):
        with self._lock:
            self.run += 1

    def stop(self):
        self._done.set()
        self._thread.join(5)


class Program:
    """qvrlbnsvr -test in its program folder."""

    def __init__(self, folder, emulator, controllers=CONTROLLERS):
        self.folder = folder
        binary = os.path.join(folder, os.path.basename(SERVER))
        self.process = subprocess.Popen(
            [binary, "-test"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            cwd=folder, env=dict(os.environ, QVRLBN_SCSI_EMULATOR=emulator.dir))
        self.output = OutputReader(self.process.stdout)
        self.output.wait_match(r"^Find %d controller\(s\)$" % controllers)

    def stop(self):
        """SIGTERM; (exit code, seconds until the process ended)."""
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the program did not end on SIGTERM:\n" + self.output.text())
        took = time.monotonic() - started
        self.output.join()
        self.process.stdout.close()
        return code, took

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
            self.output.join()
            self.process.stdout.close()


class NotifyEndToEndTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qvnotify_e2e-")
        os.chmod(self.root, 0o755)  # Postfix's own users reach its folder below
        self.prog = os.path.join(self.root, "prog")
        os.mkdir(self.prog)
        shutil.copy2(SERVER, self.prog)
        staged = os.path.dirname(SERVER)
        for data in ("webguiroot", "HTML"):
            if os.path.isdir(os.path.join(staged, data)):
                shutil.copytree(os.path.join(staged, data), os.path.join(self.prog, data))
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception as error:  # the next ones still run
                print("cleanup failed: %s" % error)
        shutil.rmtree(self.root, ignore_errors=True)

    def start_program(self, emulator, controllers=CONTROLLERS):
        program = Program(self.prog, emulator, controllers)
        self.cleanups.append(program.kill)
        return program

    def assert_trap_texts(self, receiver, expected):
        # An event waits up to one cycle (10 seconds) to be fetched.
        wait_for(lambda: len(receiver.traps()) >= len(expected), "%d traps" % len(expected),
                 GUARD)
        time.sleep(0.3)  # a trap sent by mistake would be logged by now
        traps = receiver.traps()
        self.assertEqual([trap["bindings"][2][2] for trap in traps], expected)
        for trap, line in zip(traps, expected):
            # After the whole line: the level, the controller number, the
            # time and the text alone, as the line gives them.
            controller = int(re.match(rb"At .{19} Controller (\d+):", line).group(1))
            self.assertEqual([(b[1], b[2]) for b in trap["bindings"][4:5]],
                             [("Gauge32", str(controller))])
            self.assertEqual(trap["bindings"][6][2], line.partition(b":\r\n ")[2])
        for trap in traps:
            self.assertEqual((trap["version"], trap["community"], trap["address"]),
                             ("1", "public", "127.0.0.1"))

    def assert_mail(self, mail, recipient, text, level, controller):
        envelope, data = mail
        self.assertEqual(envelope, ["sender=" + SENDER, "recipient=" + recipient])
        head, _, body = data.partition(b"\n\n")
        self.assertIn(("Subject: " + expected_subject()).encode(), head.split(b"\n"))
        alert = [line for line in head.split(b"\n")
                 if line.startswith((b"X-Qvrlbn-", b"Importance:", b"X-Priority:"))]
        expected = [b"X-Qvrlbn-Level: " + level, b"X-Qvrlbn-Controller: %d" % controller]
        if level == b"Error":
            expected += [b"Importance: high", b"X-Priority: 1"]
        self.assertEqual(alert, expected)
        # The sink gets the message with the line ends Postfix keeps (LF).
        self.assertEqual(body.rstrip(b"\n"), text.replace(b"\r\n", b"\n"))

    def assert_cycles_every_10_seconds(self, watch):
        starts = watch.cycles()
        gaps = [later[1] - earlier[1] for earlier, later in zip(starts, starts[1:])
                if earlier[0] == later[0]]
        print("seconds between poll cycles: " + ", ".join("%.2f" % gap for gap in gaps))
        self.assertTrue(gaps)
        for gap in gaps:
            self.assertGreater(gap, 9.5)

    def assert_every_cycle_polls_every_controller(self, emulator):
        requests = emulator.event_lines()
        per_cycle = len(POLL) * CONTROLLERS
        self.assertEqual(len(requests) % per_cycle, 0, "\n".join(r["line"] for r in requests))
        for start in range(0, len(requests), per_cycle):
            cycle = requests[start:start + per_cycle]
            for position, request in enumerate(cycle):
                controller, step = divmod(position, len(POLL))
                with self.subTest(cycle=start // per_cycle, line=request["line"]):
                    self.assertEqual((request["port"], request["target"]), (controller, 1))
                    self.assertEqual((request["operation"], request["length"]), POLL[step])
                    self.assertEqual((request["buffer"], request["instance"]), (1, 65))
                    self.assertTrue(request["verdict"].startswith("ok"), request["verdict"])
        return len(requests) // per_cycle

    def start_peers(self):
        """snmptrapd on a free port and a Postfix not yet started: (trap
        port, receiver, rig)."""
        trap_port = free_udp_port()
        receiver = Receiver(self.root, [trap_port])
        self.cleanups.append(receiver.stop)
        mail_folder = os.path.join(self.root, "postfix")
        os.mkdir(mail_folder)
        postfix = PostfixRig(mail_folder, sasl="cyrus", mechs=("PLAIN",),
                             users={LOGIN: PASSWORD})
        self.cleanups.append(postfix.stop)
        return trap_port, receiver, postfix

    def stop_in_pause(self, emulator):
        """Waits for the end of the cycle under way, and a second more."""
        wait_for(lambda: len(emulator.event_lines()) % (len(POLL) * CONTROLLERS) == 0,
                 "the end of the cycle")
        time.sleep(1)

    def test_events_become_traps_and_mails(self):
        trap_port, receiver, postfix = self.start_peers()
        os.makedirs(postfix.sink)  # nothing delivered yet, before its first start
        emulator = Emulator(self.root)
        self.cleanups.append(emulator.stop)
        watch = CycleWatch(emulator)
        self.cleanups.append(watch.stop)

        with open(os.path.join(self.prog, "qvrlbnsvr.conf"), "wb") as out:
            out.write(main_settings(free_port(), trap_port, LEVEL_WARNING | LEVEL_ERROR))
        with open(os.path.join(self.prog, "qvrlbnemail.conf"), "wb") as out:
            out.write(mail_settings(postfix.port, [(ERRORS, "Errors", LEVEL_ERROR),
                                                   (WARNINGS, "Warnings", LEVEL_WARNING)]))

        # Both are pending when the first cycle runs: one cycle fetches both,
        # controller index 0 first. The mail server is not running yet.
        emulator.event(0, "E", "Disk failed", date=0x2C4E3149)
        emulator.event(1, "W", "Array degraded", date=packed_date(2031, 12, 28, 23, 59, 58))
        disk = event_line("2005-03-17 14:05:09", 1, "Disk failed")
        array = event_line("2031-12-28 23:59:58", 2, "Array degraded")
        program = self.start_program(emulator)
        watch.wait_cycles(1)
        program.output.wait_line(r"^Get event: Array degraded$")
        lines = program.output.snapshot()
        self.assertEqual([line for line in lines if line.startswith("Get event: ")],
                         ["Get event: Disk failed", "Get event: Array degraded"])
        # The traps go out at once, whatever the mail does.
        self.assert_trap_texts(receiver, [disk, array])

        # An information event: neither the trap levels nor a recipient take it.
        emulator.event(0, "I", "Battery charged")
        program.output.wait_line(r"^Get event: Battery charged$", GUARD)
        watch.wait_cycles(3)  # the polls go on while the mail waits
        self.assert_trap_texts(receiver, [disk, array])
        self.assertEqual(postfix.messages(), [])

        postfix.start()
        wait_for(lambda: len(postfix.messages()) >= 2, "the two queued mails", 90)
        mails = postfix.messages()
        by_recipient = {mail[0][1]: mail for mail in mails}
        self.assertEqual(sorted(by_recipient),
                         ["recipient=" + ERRORS, "recipient=" + WARNINGS])
        self.assert_mail(by_recipient["recipient=" + ERRORS], ERRORS, disk, b"Error", 1)
        self.assert_mail(by_recipient["recipient=" + WARNINGS], WARNINGS, array, b"Warning", 2)

        # The mail server goes away again; the next event is trapped at once
        # and its mail waits on disk while the service is stopped.
        postfix.stop()
        fan = event_line("2031-01-02 03:04:05", 1, "Fan stopped")
        emulator.event(0, "E", "Fan stopped", date=packed_date(2031, 1, 2, 3, 4, 5))
        self.assert_trap_texts(receiver, [disk, array, fan])

        # Stopped during its 10-second pause (the cycle that fetched the
        # event has ended).
        self.stop_in_pause(emulator)
        code, took = program.stop()
        print("the program ended %.3f s after SIGTERM in its pause" % took)
        self.assertEqual(code, 0, program.output.text())
        watch.next_run()

        postfix.start()
        program = self.start_program(emulator)
        # The mail left queued by the first run goes out once it runs again.
        mails = wait_for(lambda: len(postfix.messages()) >= 3 and postfix.messages(),
                         "the third mail", 60)
        self.assertEqual(len(mails), 3)
        third = [m for m in mails if m[1].rstrip(b"\n").endswith(b"Fan stopped")]
        self.assertEqual(len(third), 1, mails)
        self.assert_mail(third[0], ERRORS, fan, b"Error", 1)
        wait_for(lambda: any(run == 1 for run, _ in watch.cycles()),
                 "a poll cycle of the second run")
        self.stop_in_pause(emulator)
        code, took = program.stop()
        print("the restarted program ended %.3f s after SIGTERM in its pause" % took)
        self.assertEqual(code, 0, program.output.text())

        # Nothing else was sent: no trap and no mail for the information
        # event, none twice.
        self.assert_trap_texts(receiver, [disk, array, fan])
        self.assertEqual(len(postfix.messages()), 3)
        leftovers = [name for name in os.listdir(self.prog) if "spool" in name]
        self.assertEqual(leftovers, [])
        watch.stop()
        cycles = self.assert_every_cycle_polls_every_controller(emulator)
        print("poll cycles traced: %d" % cycles)
        self.assert_cycles_every_10_seconds(watch)

    def test_a_controller_that_stops_answering_or_is_gone_is_an_alert(self):
        trap_port, receiver, postfix = self.start_peers()
        postfix.start()
        emulator = Emulator(self.root)
        self.cleanups.append(emulator.stop)
        with open(os.path.join(self.prog, "qvrlbnsvr.conf"), "wb") as out:
            out.write(main_settings(free_port(), trap_port, 7))
        with open(os.path.join(self.prog, "qvrlbnemail.conf"), "wb") as out:
            out.write(mail_settings(postfix.port, [(ERRORS, "Errors", LEVEL_ERROR | 1)]))
        program = self.start_program(emulator)
        wait_for(lambda: len(emulator.event_lines()) >= len(POLL) * CONTROLLERS,
                 "the first poll cycle", GUARD)

        # Every reply held longer than the channel's timeout: both controllers
        # stop answering, one alert each, however many cycles it lasts.
        self.assertEqual(emulator.control("delay 4000"), "ok")
        down = r"^Alert: Controller %d \(port %d, path 0, target 1\) is not answering: .+ failed"
        for number in (1, 2):
            program.output.wait_line(down % (number, number - 1), 60)
        # Two more poll cycles of the fault (each some 22 seconds, its
        # transfers timing out): nothing is repeated.
        failed = len(emulator.event_lines())
        wait_for(lambda: len(emulator.event_lines()) >= failed + 4 * CONTROLLERS,
                 "two more cycles", 90)
        self.assertEqual(emulator.control("reset"), "ok")
        up = r"^Alert: Controller %d \(port %d, path 0, target 1\) is answering again$"
        for number in (1, 2):
            program.output.wait_line(up % (number, number - 1), 60)
        lines = program.output.snapshot()
        alerts = [line for line in lines if line.startswith("Alert: ")]
        self.assertEqual(len(alerts), 4, "\n".join(lines))

        traps = wait_for(lambda: len(receiver.traps()) >= 4 and receiver.traps(), "4 traps",
                         GUARD)
        time.sleep(0.3)
        traps = receiver.traps()
        self.assertEqual(len(traps), 4)
        summary = sorted((trap["bindings"][3][2], trap["bindings"][4][2],
                          trap["bindings"][6][2].split(b") is ")[1][:14]) for trap in traps)
        self.assertEqual(summary, [("1", "1", b"answering agai"), ("1", "2", b"answering agai"),
                                   ("3", "1", b"not answering:"), ("3", "2", b"not answering:")])
        for trap in traps:
            # The line is dated like an event's, by the service's clock.
            self.assertRegex(trap["bindings"][2][2],
                             rb"^At \d{4}-\d\d-\d\d \d\d:\d\d:\d\d Controller [12]:\r\n "
                             rb"Controller [12] \(port")
            self.assertEqual(len(trap["bindings"][5][2]), 11)  # DateAndTime in UTC
        mails = wait_for(lambda: len(postfix.messages()) >= 4 and postfix.messages(),
                         "4 mails", 90)
        levels = sorted(re.search(rb"\nX-Qvrlbn-Level: (\w+)\n", data).group(1)
                        for _, data in mails)
        self.assertEqual(levels, [b"Error", b"Error", b"Information", b"Information"])
        code, _ = program.stop()
        self.assertEqual(code, 0, program.output.text())

        # The next start finds only the first controller: the second, found
        # at the last start, is one error alert.
        emulator.stop()
        smaller = Emulator(self.root, controllers=1, name="emu1")
        self.cleanups.append(smaller.stop)
        program = self.start_program(smaller, controllers=1)
        gone = program.output.wait_line(
            r"^Alert: Controller 2 \(.*RCM DEVICE.* at port 1, target 1\), found at the last "
            r"start, was not found$", GUARD)
        traps = wait_for(lambda: len(receiver.traps()) >= 5 and receiver.traps(), "5 traps",
                         GUARD)
        self.assertEqual(traps[4]["bindings"][6][2], gone[len("Alert: "):].encode())
        self.assertEqual(traps[4]["bindings"][3][2], "3")
        time.sleep(12)  # a whole poll cycle: the alert is not repeated
        self.assertEqual(len([line for line in program.output.snapshot()
                              if "was not found" in line]), 1)
        code, _ = program.stop()
        self.assertEqual(code, 0, program.output.text())


class InformEndToEndTest(unittest.TestCase):
    """Informs through the real program (a test of its own, run beside the
    others)."""

    setUp = NotifyEndToEndTest.setUp
    tearDown = NotifyEndToEndTest.tearDown
    start_program = NotifyEndToEndTest.start_program

    def test_an_inform_to_a_receiver_still_down_arrives_without_delaying_the_poll(self):
        # Destination 1 takes informs, and its receiver starts only after the
        # first try; destination 2 takes traps and is up all the time.
        inform_port, trap_port = free_udp_port(), free_udp_port()
        trap_folder = os.path.join(self.root, "traps")
        os.mkdir(trap_folder)
        trap_receiver = Receiver(trap_folder, [trap_port])
        self.cleanups.append(trap_receiver.stop)
        emulator = Emulator(self.root)
        self.cleanups.append(emulator.stop)
        with open(os.path.join(self.prog, "qvrlbnsvr.conf"), "wb") as out:
            out.write(main_settings(free_port(), [inform_port, trap_port], LEVEL_ERROR,
                                    kinds=("v2c-inform", "v2c-trap")))
        program = self.start_program(emulator)
        wait_for(lambda: len(emulator.event_lines()) >= len(POLL) * CONTROLLERS,
                 "the first poll cycle", GUARD)

        def fetched(text):
            """When the program's "Get event" line of `text` was read."""
            line = "Get event: " + text
            program.output.wait_line("^%s$" % re.escape(line), GUARD)
            return next(at for at, seen in program.output.stamped() if seen == line)

        # One event a cycle, each raised once the one before was fetched: the
        # information events are neither trapped nor informed.
        emulator.event(0, "I", "Battery charged")
        before = fetched("Battery charged")
        emulator.event(0, "E", "Disk failed")
        failed = fetched("Disk failed")
        emulator.event(0, "I", "Battery low")
        # The trap of the error goes out at once, beside the inform's try.
        wait_for(lambda: trap_receiver.traps(), "the error's trap", GUARD)
        inform_folder = os.path.join(self.root, "informs")
        os.mkdir(inform_folder)
        inform_receiver = Receiver(inform_folder, [inform_port])
        self.cleanups.append(inform_receiver.stop)
        after = fetched("Battery low")
        # Tried again 15 seconds after the first try, with the receiver up.
        wait_for(lambda: inform_receiver.traps(), "the inform, by a retry", 60)
        arrived = time.monotonic()
        informs = inform_receiver.traps()
        self.assertEqual(len(informs), 1)
        self.assertTrue(informs[0]["bindings"][2][2].endswith(b"Disk failed"))
        self.assertEqual(informs[0]["bindings"][3][1:], ("INTEGER", "3"))
        self.assertEqual([trap["bindings"][6][2] for trap in trap_receiver.traps()],
                         [b"Disk failed"])
        print("seconds between the fetches: %.2f before the inform, %.2f after it; "
              "the inform arrived %.2f after its event was fetched"
              % (failed - before, after - failed, arrived - failed))
        # The next cycle came before the retry, and as soon after the cycle of
        # the error as that came after the one before it.
        self.assertLess(after, arrived)
        self.assertGreaterEqual(arrived - failed, 14)
        self.assertLess(after - failed, (failed - before) + 1.5)
        self.assertNotIn("given up", program.output.text())
        code, _ = program.stop()
        self.assertEqual(code, 0, program.output.text())


if __name__ == "__main__":
    if sys.argv[1:2] != ["--in-namespace"]:
        sys.exit(rerun_in_network_namespace(
            __file__, ["--in-namespace"] + sys.argv[1:], timeout=600))
    bring_loopback_up()
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
