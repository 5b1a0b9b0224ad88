"""The traps of the trap notifier as a real snmptrapd receives them.

The host program drives one TrapNotifier with the Net-SNMP sender; snmptrapd
logs every trap in a format that shows the version, the community, the
destination address and port and every binding, strings in hex, so that the
bytes are compared exactly.

Everything runs in a network namespace of its own (`unshare -n`) that has
only its loopback: there the standard trap port 162 is free, and one
receiver socket bound to 0.0.0.0 gets the traps for 127.0.0.1 and 127.0.0.3
in the order they were sent (two sockets would be read in any order).
Without namespaces the test is skipped (exit code 77).
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HOST, SNMPTRAPD = sys.argv[1:3]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import (OutputReader, bring_loopback_up,  # noqa: E402
                         rerun_in_network_namespace, wait_for)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trap_receiver  # noqa: E402
from trap_receiver import free_udp_port, parse_trap  # noqa: E402,F401

from trap_receiver import SYS_DESCR, SYS_UPTIME, SNMP_TRAP_OID  # noqa: E402,F401
from trap_receiver import parse_named_trap  # noqa: E402

# The trap MIB and the folder of the base modules it imports (the test of the
# names is skipped without them).
TRAP_MIB = os.environ.get("QV_TRAP_MIB", "")
BASE_MIBS = os.environ.get("QV_BASE_MIBS", "")


def alert_oids(enterprise=32473):
    return [".1.3.6.1.4.1.%d.1.3.%d.0" % (enterprise, n) for n in (1, 2, 3, 4)]


def date_and_time(year, month, day, hour, minute, second, utc=False):
    octets = bytes([year >> 8, year & 0xFF, month, day, hour, minute, second, 0])
    return octets + (b"+\0\0" if utc else b"")


def hexed(data):
    return data.hex() if data else "-"


def write_settings(path, values):
    """A main settings file with `values`: {(path, name): text}."""
    root = ET.Element("root")
    for (where, name), text in values.items():
        node = root
        for piece in where.strip("/").split("/")[1:]:
            child = node.find(piece)
            node = child if child is not None else ET.SubElement(node, piece)
        ET.SubElement(node, name).text = text
    ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)


class Receiver(trap_receiver.Receiver):
    def __init__(self, folder, ports, communities=("public",), address="0.0.0.0",
                 mib_dirs=None, users=()):
        super().__init__(folder, ports, communities, address, snmptrapd=SNMPTRAPD,
                         mib_dirs=mib_dirs, users=users)


class Host:
    """The host program with its console lines."""

    def __init__(self, settings, inform_interval_ms=None):
        args = [HOST, settings] + ([str(inform_interval_ms)] if inform_interval_ms else [])
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = b""

    def run(self, command):
        """The console bytes the command printed, and its result."""
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()
        printed = b""
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError("host ended: %r" % (self.output + printed))
            match = re.fullmatch(rb"done (-?\d+)\n", line)
            if match:
                self.output += printed
                return printed, int(match.group(1))
            printed += line

    def close(self):
        self.process.stdin.close()
        code = self.process.wait(10)
        self.process.stdout.close()
        if code != 0:
            raise AssertionError("host exit code %d" % code)


class TrapTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="snmptrapd_test-")
        self.settings = os.path.join(self.folder, "qvrlbnsvr.conf")
        self.receivers = []
        self.hosts = []

    def tearDown(self):
        for receiver in self.receivers:
            receiver.stop()
        for host in self.hosts:
            host.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, values, ports, communities=("public",), inform_interval_ms=None):
        write_settings(self.settings, values)
        receiver = Receiver(self.folder, ports, communities)
        self.receivers.append(receiver)
        host = Host(self.settings, inform_interval_ms)
        self.hosts.append(host)
        return receiver, host

    def assert_trap(self, trap, port, text, community="public", enterprise=32473):
        """A trap of SendTrap or SendTestTrap: no controller, the time in UTC,
        the text also alone."""
        self.assertEqual(trap["version"], "1")  # v2c
        self.assertEqual(trap["community"], community)
        self.assertEqual(trap["port"], port)
        oids = [binding[0] for binding in trap["bindings"]]
        self.assertEqual(oids, [SYS_UPTIME, SNMP_TRAP_OID, SYS_DESCR] + alert_oids(enterprise))
        self.assertEqual(trap["bindings"][4][1:], ("Gauge32", "0"))
        self.assertEqual(len(trap["bindings"][5][2]), 11)  # DateAndTime with the zone
        self.assertEqual(trap["bindings"][5][2][8:], b"+\0\0")
        self.assertEqual(trap["bindings"][6][2] or b"", text if text else b"")
        self.assertEqual(trap["bindings"][1][1:],
                         ("OID", ".1.3.6.1.4.1.%d.1.1.0.1" % enterprise))
        self.assertEqual(trap["bindings"][2][1], "Hex-STRING" if text else "STRING")
        self.assertEqual(trap["bindings"][2][2] or b"", text if text else b"")

    def test_one_event_sends_to_destinations_1_and_3(self):
        port = free_udp_port()
        receiver, host = self.start({
            ("/root/snmp/trap", "levelflag"): "5",
            ("/root/snmp/trap/trap1", "ip"): "127.0.0.1",
            ("/root/snmp/trap/trap1", "port"): "%x" % port,
            ("/root/snmp/trap/trap3", "ip"): "127.0.0.3",
            ("/root/snmp/trap/trap3", "port"): "%x" % port,
        }, [port])
        printed, _ = host.run("load")
        self.assertEqual(printed,
                         b"Set trap client 127.0.0.1 %d\r\n" % port +
                         b"Set trap client  0\r\nInvalid Address:  \n" +
                         b"Set trap client 127.0.0.3 %d\r\n" % port)

        accented = "Contr\u00f4leur 1: d\u00e9faut \u2013 \u00e9t\u00e9".encode() + b"\xff\x01"
        long_text = bytes((i * 7) % 95 + 32 for i in range(2000))
        host.run("trap %d %s" % (ord("I"), hexed(accented)))
        host.run("trap %d %s" % (ord("W"), hexed(b"left out by the flags")))
        host.run("trap %d %s" % (ord("E"), hexed(long_text)))
        _, count = host.run("test %s" % hexed(b"marker"))
        self.assertEqual(count, 2)

        receiver.wait_traps(6)
        time.sleep(0.2)  # anything sent by mistake would be logged by now
        traps = receiver.traps()
        self.assertEqual(len(traps), 6)
        expected = [(accented, "127.0.0.1"), (accented, "127.0.0.3"),
                    (long_text, "127.0.0.1"), (long_text, "127.0.0.3"),
                    (b"marker", "127.0.0.1"), (b"marker", "127.0.0.3")]
        for trap, (text, address) in zip(traps, expected):
            with self.subTest(address=address, text=text[:20]):
                self.assertEqual(trap["address"], address)
                self.assert_trap(trap, port, text)

    def test_community_and_enterprise_come_from_the_settings(self):
        port = free_udp_port()
        receiver, host = self.start({
            ("/root/snmp/trap", "levelflag"): "2",
            ("/root/snmp/trap", "community"): "s3cret",
            ("/root/snmp/trap", "enterprise"): "1234",
            ("/root/snmp/trap/trap2", "ip"): "127.0.0.1",
            ("/root/snmp/trap/trap2", "port"): "%x" % port,
        }, [port], communities=("s3cret",))
        printed, _ = host.run("load")
        self.assertNotIn(b"s3cret", printed)
        host.run("trap %d %s" % (ord("W"), hexed(b"warning")))
        traps = receiver.wait_traps(1)
        self.assert_trap(traps[0], port, b"warning", community="s3cret", enterprise=0x1234)

    def test_without_settings_nothing_is_sent(self):
        port = free_udp_port()
        receiver, host = self.start({}, [port])
        printed, _ = host.run("load")
        once = b"Set trap client  0\r\nInvalid Address:  \n"
        self.assertEqual(printed, once * 3)
        host.run("flags 7")
        host.run("trap %d %s" % (ord("E"), hexed(b"nowhere")))
        self.assertEqual(host.run("test %s" % hexed(b"nowhere"))[1], 0)
        _, result = host.run("client 1 %s %d" % (hexed(b"127.0.0.1"), port))
        self.assertEqual(result, 0)
        self.assertEqual(host.run("test %s" % hexed(b"marker"))[1], 1)
        traps = receiver.wait_traps(1)
        time.sleep(0.2)
        self.assertEqual([trap["bindings"][2][2] for trap in receiver.traps()], [b"marker"])

    def test_bad_addresses_are_refused_and_nothing_is_sent(self):
        port = free_udp_port()
        receiver, host = self.start({}, [port])
        cases = [
            (b"300.1.1.1", b"300.1.1.1"),
            (b"1.2.3", b"1.2.3"),
            (b"a.b.c.d", b"a.b.c.d"),
            (b"1234567890" * 4, b"1234567890" * 4),
            (b"%n%n%n%n", b"%n%n%n%n"),
            (b"127.0.0.1\r\nSet trap client 6.6.6.6 162",
             b"127.0.0.1\\x0D\\x0ASet trap client 6.6.6.6 162"),
            (b"127.0.0.1\n", b"127.0.0.1\\x0A"),
            (b"localhost", b"localhost"),
        ]
        for address, shown in cases:
            with self.subTest(address=address):
                printed, result = host.run("client 1 %s %d" % (hexed(address), port))
                self.assertEqual(result, -1)
                self.assertEqual(printed, b"Invalid Address: " + shown + b" \n")
        self.assertEqual(host.run("test %s" % hexed(b"nothing"))[1], 0)
        host.run("client 2 %s %d" % (hexed(b"127.0.0.1"), port))
        self.assertEqual(host.run("test %s" % hexed(b"marker"))[1], 1)
        receiver.wait_traps(1)
        time.sleep(0.2)
        self.assertEqual([trap["bindings"][2][2] for trap in receiver.traps()], [b"marker"])

    def test_a_session_that_cannot_be_made_is_reported_for_each_destination(self):
        port = free_udp_port()
        receiver, host = self.start({}, [port])
        host.run("client 1 %s %d" % (hexed(b"127.0.0.1"), port))
        host.run("client 3 %s %d" % (hexed(b"127.0.0.3"), port))
        result = host.run("nofiles")[1]
        if result == 77:
            self.skipTest("the sanitizers' checks need descriptors of their own")
        self.assertEqual(result, 0)
        printed, count = host.run("test %s" % hexed(b"no socket"))
        self.assertEqual(count, 0)
        lines = printed.split(b"\n")
        self.assertEqual(len(lines), 3, printed)
        self.assertEqual(lines[2], b"")
        for line, address in zip(lines, [b"127.0.0.1", b"127.0.0.3"]):
            # The library's text follows the fixed one.
            self.assertRegex(line, rb"^SNMP\+\+ Session Create Fail, .*" + re.escape(address) +
                             rb".*\(Too many open files\)$")
        time.sleep(0.2)
        self.assertEqual(receiver.traps(), [])

    def test_port_0_goes_to_the_standard_trap_port(self):
        receiver, host = self.start({}, [162])
        self.assertEqual(host.run("client 3 %s 0" % hexed(b"127.0.0.1"))[1], 0)
        self.assertEqual(host.run("test %s" % hexed(b"to port 162"))[1], 1)
        trap = receiver.wait_traps(1)[0]
        self.assert_trap(trap, 162, b"to port 162")


    def test_alerts_carry_level_controller_time_and_text_after_the_three(self):
        port = free_udp_port()
        receiver, host = self.start({
            ("/root/snmp/trap", "levelflag"): "7",
            ("/root/snmp/trap/trap1", "ip"): "127.0.0.1",
            ("/root/snmp/trap/trap1", "port"): "%x" % port,
        }, [port])
        host.run("load")
        # The text's bytes travel unchanged, control bytes too.
        text = b"Disk\r\n\x1b[31mfailed"
        cases = [("E", 3, "3", (2005, 3, 17, 14, 5, 9)),
                 ("W", 2, "1", (2031, 12, 28, 23, 59, 58)),
                 ("I", 1, "4", (2000, 1, 1, 0, 0, 0))]
        for letter, _, controller, when in cases:
            line = b"At ... Controller " + controller.encode() + b":\r\n " + text
            host.run("alert %d %s %s %s %s" % (ord(letter), controller,
                                                " ".join(map(str, when)), hexed(line),
                                                hexed(text)))
        traps = receiver.wait_traps(len(cases))
        self.assertEqual(len(traps), len(cases))
        for trap, (letter, level, controller, when) in zip(traps, cases):
            with self.subTest(letter=letter):
                bindings = trap["bindings"]
                self.assertEqual([b[0] for b in bindings],
                                 [SYS_UPTIME, SNMP_TRAP_OID, SYS_DESCR] + alert_oids())
                self.assertTrue(bindings[2][2].endswith(b"Controller " + controller.encode() +
                                                        b":\r\n " + text))
                self.assertEqual(bindings[3][1:], ("INTEGER", str(level)))
                self.assertEqual(bindings[4][1:], ("Gauge32", controller))
                self.assertEqual(bindings[5][2], date_and_time(*when))
                self.assertEqual(bindings[6][2], text)

    def test_sysuptime_is_the_time_since_the_notifier_started(self):
        port = free_udp_port()
        receiver, host = self.start({}, [port])
        started = time.monotonic()
        host.run("client 1 %s %d" % (hexed(b"127.0.0.1"), port))
        time.sleep(1.5)  # the uptime must have grown past this
        host.run("test %s" % hexed(b"uptime"))
        trap = receiver.wait_traps(1)[0]
        ticks = int(re.match(r"\d+", trap["bindings"][0][2]).group(0))
        upper = (time.monotonic() - started) * 100 + 100
        self.assertGreaterEqual(ticks, 150)
        self.assertLess(ticks, upper)  # not the host's uptime

    @unittest.skipUnless(TRAP_MIB and BASE_MIBS, "the trap MIB or the base modules missing")
    def test_with_the_mib_loaded_snmptrapd_names_every_binding(self):
        port = free_udp_port()
        write_settings(self.settings, {
            ("/root/snmp/trap", "levelflag"): "7",
            ("/root/snmp/trap/trap1", "ip"): "127.0.0.1",
            ("/root/snmp/trap/trap1", "port"): "%x" % port,
        })
        receiver = Receiver(self.folder, [port],
                            mib_dirs=[os.path.dirname(TRAP_MIB), BASE_MIBS])
        self.receivers.append(receiver)
        host = Host(self.settings)
        self.hosts.append(host)
        host.run("load")
        for letter, controller in (("E", 1), ("W", 2), ("I", 3)):
            host.run("alert %d %d 2005 3 17 14 5 9 %s %s" % (
                ord(letter), controller, hexed(b"line"), hexed(b"Disk failed")))
        host.run("test %s" % hexed(b"marker"))
        receiver.wait_traps(4)
        named = [parse_named_trap(entry) for entry in receiver.entries()]
        for bindings, (level, controller) in zip(named, [("error", "1"), ("warning", "2"),
                                                         ("information", "3"),
                                                         ("information", "0")]):
            with self.subTest(level=level):
                names = [name for name, _ in bindings]
                self.assertEqual(names[1:], [
                    "SNMPv2-MIB::snmpTrapOID.0", "SNMPv2-MIB::sysDescr.0",
                    "QVRLBN-TRAP-MIB::qvrlbnEventLevel.0",
                    "QVRLBN-TRAP-MIB::qvrlbnEventController.0",
                    "QVRLBN-TRAP-MIB::qvrlbnEventTime.0", "QVRLBN-TRAP-MIB::qvrlbnEventText.0"])
                values = dict(bindings)
                self.assertEqual(values["SNMPv2-MIB::snmpTrapOID.0"],
                                 "QVRLBN-TRAP-MIB::qvrlbnControllerEvent")
                self.assertEqual(values["QVRLBN-TRAP-MIB::qvrlbnEventLevel.0"], level)
                self.assertEqual(values["QVRLBN-TRAP-MIB::qvrlbnEventController.0"], controller)
        self.assertEqual(dict(named[0])["QVRLBN-TRAP-MIB::qvrlbnEventTime.0"], "2005-3-17,14:5:9.0")
        self.assertEqual(dict(named[0])["QVRLBN-TRAP-MIB::qvrlbnEventText.0"], '"Disk failed"')

    def test_an_inform_sent_while_the_receiver_is_down_arrives_by_a_retry(self):
        port = free_udp_port()
        write_settings(self.settings, {
            ("/root/snmp/trap", "levelflag"): "4",
            ("/root/snmp/trap/trap1", "ip"): "127.0.0.1",
            ("/root/snmp/trap/trap1", "port"): "%x" % port,
            ("/root/snmp/trap/trap1", "kind"): "v2c-inform",
        })
        host = Host(self.settings)
        self.hosts.append(host)
        host.run("load")
        sent = time.monotonic()
        host.run("trap %d %s" % (ord("E"), hexed(b"Disk failed")))
        self.assertEqual(host.run("pending 1")[1], 1)
        # Only now does the receiver start: the first try found no one.
        receiver = Receiver(self.folder, [port])
        self.receivers.append(receiver)
        wait_for(lambda: receiver.traps(), "the inform", 60)
        arrived = time.monotonic()
        wait_for(lambda: host.run("pending 1")[1] == 0, "the acknowledgement", 30)
        traps = receiver.traps()
        self.assertEqual(len(traps), 1)
        self.assert_trap(traps[0], port, b"Disk failed")
        # A retry comes 15 seconds after the first try at the soonest.
        self.assertGreaterEqual(arrived - sent, 14)
        printed, _ = host.run("pending 1")
        self.assertEqual(printed, b"", "acknowledged: no line")

    def test_an_inform_never_acknowledged_is_given_up_with_one_line(self):
        port = free_udp_port()
        # Tries 0.5 s apart: the schedule of 15 s is the test above's.
        _, host = self.start({}, [free_udp_port()], inform_interval_ms=500)
        host.run("client 1 %s %d" % (hexed(b"127.0.0.1"), port))
        host.run("kind 1 v2c-inform")
        self.assertEqual(host.run("test %s" % hexed(b"lost"))[1], 1)
        # 1 try and 3 retries; nobody listens on `port`.
        wait_for(lambda: host.run("pending 1")[1] == 0, "the inform given up", 90)
        self.assertEqual(host.output.count(b"was not acknowledged"), 1)
        self.assertIn(b"Inform to 127.0.0.1 port %d (lost) was not acknowledged after 3 "
                      b"retries, given up\n" % port, host.output)

    def v3_host(self, port, kind, auth_pass=b"auth-phrase-1", auth="SHA-256"):
        """A host with destination 1 of `kind` (a v3 kind) to `port`, informs
        tried 0.5 s apart, and the engine ID it made (hex)."""
        write_settings(self.settings, {})
        host = Host(self.settings, inform_interval_ms=500)
        self.hosts.append(host)
        host.run("client 1 %s %d" % (hexed(b"127.0.0.1"), port))
        self.assertEqual(host.run("kind 1 %s" % kind)[1], 0)
        self.assertEqual(host.run("usm 1 nms %s %s %s" % (auth, hexed(auth_pass),
                                                          hexed(b"priv-phrase-1")))[1], 0)
        engine = host.run("engineid")[0].decode().strip()
        self.assertRegex(engine, r"^80007ED905[0-9A-F]{16}$")
        return host, engine

    def v3_receiver(self, port, engine):
        # A folder of its own: its log holds only what it received.
        folder = tempfile.mkdtemp(dir=self.folder)
        receiver = Receiver(folder, [port], communities=(), users=[
            (engine, "nms", "SHA-256", "auth-phrase-1", "priv-phrase-1"),
            (None, "nms", "SHA-256", "auth-phrase-1", "priv-phrase-1")])
        self.receivers.append(receiver)
        return receiver

    def test_snmpv3_authpriv_traps_and_informs_are_decoded(self):
        for kind in ("v3-trap", "v3-inform"):
            with self.subTest(kind=kind):
                port = free_udp_port()
                host, engine = self.v3_host(port, kind)
                receiver = self.v3_receiver(port, engine)
                self.assertEqual(host.run("test %s" % hexed(b"over v3"))[1], 1)
                trap = receiver.wait_traps(1)[0]
                self.assertEqual(trap["version"], "3")
                self.assertEqual(trap["community"], "nms")  # %u: the security name
                self.assertEqual(trap["bindings"][2][2], b"over v3")
                self.assertEqual(trap["bindings"][6][2], b"over v3")
                if kind == "v3-inform":
                    wait_for(lambda: host.run("pending 1")[1] == 0, "the acknowledgement", 30)
                self.assertNotIn(b"phrase", host.output)

    def test_a_wrong_pass_phrase_is_decoded_by_no_one_and_said_once(self):
        port = free_udp_port()
        host, engine = self.v3_host(port, "v3-inform", auth_pass=b"wrong-phrase")
        receiver = self.v3_receiver(port, engine)
        host.run("test %s" % hexed(b"first"))
        host.run("test %s" % hexed(b"second"))
        # 1 try and 3 retries each, all refused.
        wait_for(lambda: host.run("pending 1")[1] == 0, "both informs given up", 60)
        self.assertEqual(receiver.traps(), [])
        refusals = [line for line in host.output.split(b"\n") if b"failed:" in line]
        self.assertEqual(len(refusals), 1, host.output)
        self.assertRegex(refusals[0], rb"^Inform to 127\.0\.0\.1 port \d+ \(first\) failed: "
                                      rb"Authentication failure")
        self.assertEqual(host.output.count(b"was not acknowledged after 3 retries"), 2)
        self.assertNotIn(b"phrase", host.output)
        # A trap with the wrong pass phrase is dropped by the receiver alone.
        host.run("kind 1 v3-trap")
        host.run("test %s" % hexed(b"dropped"))
        host.run("kind 1 v2c-trap")
        host.run("test %s" % hexed(b"marker"))  # no v2c community: dropped too
        time.sleep(0.5)
        self.assertEqual(receiver.traps(), [])

    def test_weaker_snmpv3_settings_are_refused(self):
        write_settings(self.settings, {})
        host = Host(self.settings)
        self.hosts.append(host)
        for auth, auth_pass in (("MD5", b"auth-phrase-1"), ("SHA", b"auth-phrase-1"),
                                ("SHA-256", b"short")):
            with self.subTest(auth=auth, auth_pass=auth_pass):
                self.assertEqual(host.run("usm 1 nms %s %s %s" % (
                    auth, hexed(auth_pass), hexed(b"priv-phrase-1")))[1], -1)


if __name__ == "__main__":
    if sys.argv[3:] != ["--in-namespace"]:
        sys.exit(rerun_in_network_namespace(__file__, [HOST, SNMPTRAPD, "--in-namespace"],
                                            timeout=240))
    bring_loopback_up()
    unittest.main(argv=sys.argv[:1])
