"""The SNMP page of the real program over HTTP, against the controller
emulator: what it stores and shows, bad input, the hand-over of changed
destinations to the running notifier (traps received by a real snmptrapd on
loopback), the rendered form in headless chromium, and the start-up lines of
the trap notifier.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "snmp"))
import browsers  # noqa: E402
import trap_receiver  # noqa: E402
from console_rig import OneRigTestCase, Rig  # noqa: E402

PORT_ERROR = "Port number should be in the range 1 to 65535."
ADDRESS_ERROR = "Invalid IP address."
DESTINATION_COMMUNITY_ERROR = ("The community of a destination must be 1 to 63 characters without "
                               "control characters.")
TRAP_PATH = ("snmp", "trap")


class SnmpRigCase(OneRigTestCase):
    """One program for the whole class; every test starts from settings it
    writes through the page itself."""

    def post(self, params, accept=None):
        """The page document answering a POST of `params` (a list of pairs)."""
        body = urllib.parse.urlencode(params).encode()
        request = urllib.request.Request(self.rig.url("/snmp.cgi"), data=body, method="POST")
        if accept:
            request.add_header("Accept", accept)
        with urllib.request.urlopen(request, timeout=30) as answer:
            self.assertEqual(answer.status, 200)
            return answer.read().decode("utf-8")

    def page(self, params):
        text = self.post(params)
        return text, ET.fromstring(text.encode())

    def stored(self):
        """{K: (ip, port)} and the level byte from the settings file, which
        must be well-formed."""
        root = ET.parse(self.rig.settings_path()).getroot()
        trap = root.find("snmp/trap")
        destinations = {}
        levels = None
        if trap is not None:
            if trap.find("levelflag") is not None:
                levels = int(trap.find("levelflag").text, 16)
            for child in trap:
                match = re.fullmatch(r"trap(\d+)", child.tag)
                if match:
                    port = child.find("port")
                    destinations[int(match.group(1))] = (
                        child.findtext("ip") or "",
                        int(port.text, 16) if port is not None else None)
        return destinations, levels

    def reset(self, destinations):
        """Stores `destinations` ({K: (ip, port)}, sent as traps) and levels 7
        through the page."""
        params = [("func", "SetSnmp"), ("check_info", ""), ("check_warn", ""),
                  ("check_error", "")]
        for index, (ip, port) in destinations.items():
            params += [("trap_port_%d" % index, str(port) if port else ""),
                       ("trap_client_%d" % index, ip), ("trap_kind_%d" % index, "v2c-trap")]
        _, document = self.page(params)
        self.assertIsNone(document.find("messages"))


def shown(document):
    """{K: (ip, port)} as the page shows them, and its level element names."""
    snmp = document.find("snmp")
    clients = {int(c.get("id")): (c.findtext("ip") or "", int(c.findtext("port")))
               for c in snmp.findall("client")}
    return clients, [e.tag for e in snmp if e.tag not in ("client", "community")]


def messages(document):
    return [(m.get("type"), m.text) for m in document.findall("messages/message")]


EARLIER = {1: ("10.0.0.1", 101), 2: ("10.0.0.2", 102), 3: ("10.0.0.3", 103)}


class SnmpHttpTest(SnmpRigCase):
    def test_start_up_lines_come_before_the_console_line(self):
        lines = self.rig.output.snapshot()
        console = lines.index("Configuration server runs on port %d" % self.rig.port)
        self.assertEqual(lines[:console],
                         ["Set trap client  0", "Invalid Address:  "] * 3)

    def test_cases(self):
        kept = dict(EARLIER)
        cases = [
            ("one destination, error level",
             [("trap_port_1", "162"), ("trap_client_1", "192.168.0.10"), ("check_error", "")],
             {1: ("192.168.0.10", 162)}, 4, []),
            ("no check parameters clear the levels", [], {}, 0, []),
            ("empty port and address remove destination 2",
             [("trap_port_2", ""), ("trap_client_2", "")], {2: ("", 0)}, 0, []),
            ("a bad port stops there, the levels are stored",
             [("trap_port_1", "70000"), ("trap_port_3", "200"), ("trap_client_3", "10.9.9.9"),
              ("check_warn", "")], {}, 2, [("error", PORT_ERROR)]),
            ("an address without its port changes nothing",
             [("trap_client_2", "10.0.0.99")], {}, 0, []),
            ("an address that does not scan skips its destination only",
             [("trap_port_1", "162"), ("trap_client_1", "a.b.c.d"), ("trap_port_2", "5"),
              ("trap_client_2", "10.5.5.5")], {2: ("10.5.5.5", 5)}, 0,
             [("error", ADDRESS_ERROR)]),
            ("an address the notifier refuses is stored and reported",
             [("trap_port_3", "162"), ("trap_client_3", "300.1.1.1")],
             {3: ("300.1.1.1", 162)}, 0, [("error", ADDRESS_ERROR)]),
        ]
        for name, params, changed, levels, expected_messages in cases:
            with self.subTest(name):
                self.reset(EARLIER)
                _, document = self.page([("func", "SetSnmp")] + params)
                expected = {**kept, **changed}
                destinations, stored_levels = self.stored()
                self.assertEqual({k: destinations[k] for k in (1, 2, 3)}, expected)
                self.assertEqual(stored_levels, levels)
                clients, level_tags = shown(document)
                self.assertEqual(clients, expected)
                self.assertEqual(level_tags, [tag for bit, tag in
                                              ((1, "information"), (2, "warning"), (4, "error"))
                                              if levels & bit])
                self.assertEqual(messages(document), expected_messages)

    def test_the_document_is_exact(self):
        self.reset({1: ("192.168.0.10", 162), 2: ("", 0), 3: ("10.0.0.3", 65535)})
        self.page([("func", "SetSnmp"), ("check_info", ""), ("check_error", "")])
        text, _ = self.page([("func", "ShowSnmp")])
        # Another test of the class may have stored a community, SNMPv3
        # credentials and the engine ID: those lines are checked apart.
        stored = ET.parse(self.rig.settings_path()).getroot().findtext("snmp/trap/community")
        usm = re.findall(r'^            <usm user="[^"]*" auth="SHA-(?:256|512)" '
                         r'authpass="(?:none|stored)" privpass="(?:none|stored)" />\n'
                         r'            <community stored="(?:no|yes)" />\n', text, re.M)
        self.assertEqual(len(usm), 3, text)
        text = re.sub(r'^            <(?:usm|community) [^\n]*\n|'
                      r'^        <engineid>[0-9A-F]+</engineid>\n', "", text, flags=re.M)
        self.assertEqual(text, (
            '<?xml version="1.0" encoding="UTF-8" standalone="no" ?>\n'
            '<?xml-stylesheet type="text/xsl" href="snmp.xsl" ?>\n'
            '<qvr_lbn_page title="SNMP Management">\n'
            '    <snmp>\n'
            '        <client id="1">\n            <ip>192.168.0.10</ip>\n'
            '            <port>162</port>\n            <kind>v2c-trap</kind>\n        </client>\n'
            '        <client id="2">\n            <ip></ip>\n'
            '            <port>0</port>\n            <kind>v2c-trap</kind>\n        </client>\n'
            '        <client id="3">\n            <ip>10.0.0.3</ip>\n'
            '            <port>65535</port>\n            <kind>v2c-trap</kind>\n        </client>\n'
            '        <community stored="%s" />\n'
            '        <information> Information</information>\n'
            '        <error> Error</error>\n'
            '    </snmp>\n'
            '</qvr_lbn_page>\n') % ("yes" if stored else "no"))

    def test_kind_and_community_are_stored_and_the_community_never_shown(self):
        self.reset(EARLIER)
        secret = "n0t-public-community"
        text, document = self.page([("func", "SetSnmp"), ("trap_port_2", "102"),
                                    ("trap_client_2", "10.0.0.2"), ("trap_kind_2", "v2c-inform"),
                                    ("trap_community", secret)])
        self.assertEqual(messages(document), [])
        kinds = {int(c.get("id")): c.findtext("kind") for c in document.findall("snmp/client")}
        self.assertEqual(kinds, {1: "v2c-trap", 2: "v2c-inform", 3: "v2c-trap"})
        self.assertEqual(document.find("snmp/community").get("stored"), "yes")
        root = ET.parse(self.rig.settings_path()).getroot()
        self.assertEqual(root.findtext("snmp/trap/trap2/kind"), "v2c-inform")
        self.assertEqual(root.findtext("snmp/trap/community"), secret)
        # An empty field keeps it; no page and no console line shows it.
        self.page([("func", "SetSnmp"), ("trap_community", "")])
        root = ET.parse(self.rig.settings_path()).getroot()
        self.assertEqual(root.findtext("snmp/trap/community"), secret)
        shown_text, _ = self.page([("func", "ShowSnmp")])
        rendered = self.post([("func", "ShowSnmp")], accept="text/html")
        self.assertIn('name="trap_community"', rendered)
        for page in (text, shown_text, rendered):
            self.assertNotIn(secret, page)
        self.assertFalse([line for line in self.rig.output.snapshot() if secret in line])
        _, document = self.page([("func", "SetSnmp"), ("trap_port_1", "101"),
                                 ("trap_client_1", "10.0.0.1"), ("trap_kind_1", "v3-carrier")])
        self.assertEqual(messages(document), [("error", "Unknown trap kind.")])

    def test_a_destinations_own_community_is_stored_sealed_and_never_shown(self):
        self.reset(EARLIER)
        secret = "own-dest-community"
        text, document = self.page([("func", "SetSnmp"), ("trap_port_2", "102"),
                                    ("trap_client_2", "10.0.0.2"), ("trap_community_2", secret)])
        self.assertEqual(messages(document), [])
        stored = {int(c.get("id")): c.find("community").get("stored")
                  for c in document.findall("snmp/client")}
        self.assertEqual(stored, {1: "no", 2: "yes", 3: "no"})
        with open(self.rig.settings_path(), encoding="utf-8") as settings_file:
            settings = settings_file.read()
        self.assertTrue(ET.fromstring(settings).findtext("snmp/trap/trap2/community"))
        # Empty keeps it; control bytes are refused and keep it too.
        for value, expected in (("", []), ("a\r\nb", [("error", DESTINATION_COMMUNITY_ERROR)])):
            with self.subTest(value=value):
                _, document = self.page([("func", "SetSnmp"), ("trap_port_2", "102"),
                                         ("trap_client_2", "10.0.0.2"),
                                         ("trap_community_2", value)])
                self.assertEqual(messages(document), expected)
                root = ET.parse(self.rig.settings_path()).getroot()
                self.assertEqual(root.findtext("snmp/trap/trap2/community"),
                                 ET.fromstring(settings).findtext("snmp/trap/trap2/community"))
        shown_text, _ = self.page([("func", "ShowSnmp")])
        rendered = self.post([("func", "ShowSnmp")], accept="text/html")
        self.assertIn('name="trap_community_2"', rendered)
        for where in (settings, text, shown_text, rendered,
                      "\n".join(self.rig.output.snapshot())):
            self.assertNotIn(secret, where)

    def test_snmpv3_pass_phrases_are_stored_sealed_and_never_shown(self):
        self.reset(EARLIER)
        auth, priv = "auth-secret-phrase", "priv-secret-phrase"
        v3 = [("func", "SetSnmp"), ("trap_port_3", "103"), ("trap_client_3", "10.0.0.3"),
              ("trap_kind_3", "v3-trap"), ("trap_user_3", "nms"), ("trap_auth_3", "SHA-512")]
        _, document = self.page(v3 + [("trap_authpass_3", auth), ("trap_privpass_3", "short")])
        self.assertEqual(messages(document)[0][0], "error")
        _, document = self.page(v3 + [("trap_auth_3", "MD5"), ("trap_authpass_3", auth),
                                      ("trap_privpass_3", priv)])
        self.assertIn("SHA-256 or SHA-512", messages(document)[0][1])
        text, document = self.page(v3 + [("trap_authpass_3", auth), ("trap_privpass_3", priv)])
        self.assertEqual(messages(document), [])
        usm = document.find("snmp/client[@id='3']/usm")
        self.assertEqual((usm.get("user"), usm.get("auth"), usm.get("authpass"),
                          usm.get("privpass")), ("nms", "SHA-512", "stored", "stored"))
        self.assertRegex(document.findtext("snmp/engineid"), r"^80007ED905[0-9A-F]{16}$")
        with open(self.rig.settings_path(), encoding="utf-8") as stored:
            settings = stored.read()
        root = ET.fromstring(settings)
        self.assertEqual(root.findtext("snmp/trap/trap3/kind"), "v3-trap")
        self.assertTrue(root.findtext("snmp/trap/trap3/authpass"))
        rendered = self.post([("func", "ShowSnmp")], accept="text/html")
        self.assertIn('name="trap_authpass_3"', rendered)
        for where in (settings, text, rendered, "\n".join(self.rig.output.snapshot())):
            self.assertNotIn("secret-phrase", where)
        self.reset(EARLIER)

    def test_bad_input_is_refused_and_the_file_stays_well_formed(self):
        long_address = "1" * 40
        addresses = ["300.1.1.1", "1.2.3", "a.b.c.d", long_address, "%n", "%n.%n.%n.%n",
                     "10.0.0.7\r\nInvalid", "10.0.0.7\nSet trap client 6.6.6.6 1", "\r\n",
                     "1.2.3.4\x01\x1b[2J", "1.2.3.4<a>&amp;"]
        ports = ["-1", "70000", "1e3", "%n", "\r\n"]
        for address in addresses:
            for port in ports:
                with self.subTest(address=address, port=port):
                    self.reset(EARLIER)
                    _, document = self.page([("func", "SetSnmp"), ("trap_port_1", port),
                                             ("trap_client_1", address)])
                    destinations, _ = self.stored()
                    shown_clients, _ = shown(document)
                    # Destinations 2 and 3 are untouched whatever the input.
                    self.assertEqual(destinations[2], EARLIER[2])
                    self.assertEqual(destinations[3], EARLIER[3])
                    self.assertEqual(len(messages(document)), 1, messages(document))
                    # Nothing the notifier refuses is reported as working.
                    self.assertIn(messages(document)[0][1], (PORT_ERROR, ADDRESS_ERROR))
                    self.assertEqual(shown_clients[2], EARLIER[2])
        # No console line was started by a value from the page.
        for line in self.rig.output.snapshot():
            self.assertFalse(line.startswith("Set trap client 6.6.6.6"), line)
            self.assertFalse(line.startswith("Invalid\\"), line)


    def test_only_destinations_1_to_3_are_stored(self):
        self.reset(EARLIER)
        before = os.path.getsize(self.rig.settings_path())
        params = [("func", "SetSnmp")]
        for index in range(4, 404):
            params += [("trap_port_%x" % index, "162"), ("trap_client_%d" % index, "10.1.1.1")]
        params += [("trap_port_0", "162"), ("trap_client_0", "10.1.1.1")]
        for _ in range(5):
            _, document = self.page(params)
            self.assertEqual(messages(document), [])
        destinations, _ = self.stored()
        self.assertEqual(sorted(destinations), [1, 2, 3])
        self.assertEqual(destinations, EARLIER)
        # Only the levels changed (7 to 0): the file did not grow.
        self.assertLessEqual(os.path.getsize(self.rig.settings_path()), before)


class SnmpFullTempFolderTest(SnmpRigCase):
    """The program's temporary folder is a full tmpfs (in this test's own
    mount namespace): its pages cannot be written as files."""

    @classmethod
    def setUpClass(cls):
        def mount_small_tmpfs(rig):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "qvfull", rig.path("tmp")],
                           check=True)
        cls.rig = Rig(controllers=1, prepare=mount_small_tmpfs)
        # Fill what the program's page folder left free.
        with open(os.path.join(cls.rig.path("tmp"), "filler"), "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"\0" * 4096)
            except OSError:
                pass

    @classmethod
    def tearDownClass(cls):
        os.remove(os.path.join(cls.rig.path("tmp"), "filler"))
        try:
            super().tearDownClass()
        finally:
            subprocess.run(["umount", cls.rig.path("tmp")])

    def test_a_change_is_stored_and_answered_with_its_page(self):
        self.reset(EARLIER)
        _, document = self.page([("func", "SetSnmp"), ("trap_port_2", "2162"),
                                 ("trap_client_2", "10.7.7.7")])
        self.assertEqual(shown(document)[0][2], ("10.7.7.7", 2162))
        self.assertEqual(self.stored()[0][2], ("10.7.7.7", 2162))
        # A refused change is answered with its message.
        _, document = self.page([("func", "SetSnmp"), ("trap_port_1", "70000")])
        self.assertEqual(messages(document), [("error", PORT_ERROR)])
        # The rendered page too.
        html = self.post([("func", "ShowSnmp")], accept="text/html")
        self.assertIn("10.7.7.7", html)
        self.rig.output.wait_line("could not be written: .*No space left on device; "
                                  "the page is sent from memory")


class SnmpTrapTest(SnmpRigCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qvsnmp_e2e-")
        self.ports = [trap_receiver.free_udp_port() for _ in range(2)]
        self.receiver = trap_receiver.Receiver(self.folder, self.ports, address="127.0.0.1")
        self.addCleanup(self.receiver.stop)

    def send_test_trap(self):
        _, document = self.page([("func", "TestTrap")])
        return messages(document)

    def received(self, count):
        return [(t["port"], t["bindings"][-1][2]) for t in self.receiver.wait_traps(count)]

    def test_a_changed_destination_takes_the_very_next_trap(self):
        first, second = self.ports
        self.reset({1: ("127.0.0.1", first), 2: ("", 0), 3: ("", 0)})
        self.assertEqual(self.send_test_trap(), [("info", "Test trap sent to 1 destination(s).")])
        self.assertEqual(len(self.received(1)), 1)
        self.assertEqual(self.received(1)[0][0], first)
        text = self.received(1)[0][1]
        self.assertRegex(text.decode("latin-1"), r"^Test trap from qvrlbnsvr on \S+$")

        # Destination 1 moves to the second port; no restart.
        self.page([("func", "SetSnmp"), ("trap_port_1", str(second)),
                   ("trap_client_1", "127.0.0.1")])
        self.send_test_trap()
        self.assertEqual([port for port, _ in self.received(2)], [first, second])

    def test_each_destination_gets_its_own_community_or_the_default(self):
        folder = tempfile.mkdtemp(dir=self.folder)
        ports = [trap_receiver.free_udp_port() for _ in range(2)]
        receiver = trap_receiver.Receiver(folder, ports, communities=("public", "own-c"),
                                          address="127.0.0.1")
        self.addCleanup(receiver.stop)
        self.reset({1: ("127.0.0.1", ports[0]), 2: ("127.0.0.1", ports[1]), 3: ("", 0)})
        _, document = self.page([("func", "SetSnmp"), ("trap_port_2", str(ports[1])),
                                 ("trap_client_2", "127.0.0.1"), ("trap_community_2", "own-c")])
        self.assertEqual(messages(document), [])
        self.send_test_trap()
        traps = receiver.wait_traps(2)
        self.assertEqual({t["port"]: t["community"] for t in traps},
                         {ports[0]: "public", ports[1]: "own-c"})
        self.reset({1: ("", 0), 2: ("", 0), 3: ("", 0)})

    def test_bad_input_sends_only_to_the_valid_destination(self):
        first, _ = self.ports
        sent = 0
        for address in ["300.1.1.1", "1.2.3", "a.b.c.d", "1" * 40, "%n", "1.2.3.4junk",
                        "127.0.0.1\r\n"]:
            with self.subTest(address=address):
                self.reset({1: ("127.0.0.1", first), 2: ("", 0), 3: ("", 0)})
                self.page([("func", "SetSnmp"), ("trap_port_2", "162"),
                           ("trap_client_2", address), ("check_error", "")])
                self.assertEqual(self.send_test_trap(),
                                 [("info", "Test trap sent to 1 destination(s).")])
                sent += 1
                self.assertEqual({port for port, _ in self.received(sent)}, {first})


class SnmpChromiumTest(SnmpRigCase):
    def test_the_form_is_shown_and_a_change_is_stored(self):
        self.reset({1: ("10.0.0.1", 101), 2: ("", 0), 3: ("", 0)})
        browser = browsers.DevToolsPipe()
        try:
            browser.open_page(self.rig.url("/snmp.cgi"))
            browser.wait_for("document.querySelector('[name=trap_client_1]') !== null")
            self.assertEqual(browser.evaluate("document.title"), "SNMP Management")
            self.assertEqual(
                browser.evaluate("document.querySelector('[name=trap_client_1]').value"),
                "10.0.0.1")
            self.assertTrue(browser.evaluate("document.querySelector('#check_info').checked"))
            self.assertIsNotNone(browser.evaluate(
                "document.querySelector('nav a.current[href=\"snmp.cgi\"]') && 1"))
            self.assertNotEqual(browser.evaluate(
                "document.querySelector('#version').textContent"), "")
            # The new fields: a kind per destination, one community field
            # that never holds the stored community.
            self.assertEqual(browser.evaluate(
                "document.querySelector('[name=trap_kind_1]').value"), "v2c-trap")
            self.assertEqual(browser.evaluate(
                "document.querySelector('#trap_community').type"), "password")
            self.assertEqual(browser.evaluate(
                "document.querySelector('#trap_community').value"), "")
            self.assertEqual(browser.evaluate(
                "[...document.querySelectorAll('[name=trap_kind_1] option')]"
                ".map(o => o.value).join(' ')"), "v2c-trap v2c-inform v3-trap v3-inform")
            for field in ("trap_authpass_1", "trap_privpass_1"):
                self.assertEqual(browser.evaluate(
                    "document.querySelector('[name=%s]').type" % field), "password")
            self.assertEqual(browser.evaluate(
                "document.querySelector('[name=trap_auth_1]').value"), "SHA-256")
            browser.evaluate(
                "document.querySelector('[name=trap_client_2]').value = '192.0.2.20';"
                "document.querySelector('[name=trap_port_2]').value = '1620';"
                "document.querySelector('#check_info').checked = false;"
                "document.querySelector('[name=trap_kind_2]').value = 'v2c-inform';"
                "document.querySelector('#trap_community').value = 'chromium-secret';"
                "document.querySelector('[name=trap_community_2]').value = 'chromium-own';"
                "document.querySelector('#save').click(); true")
            browser.wait_for("document.readyState === 'complete' && "
                             "document.querySelector('[name=trap_client_2]') && "
                             "document.querySelector('[name=trap_client_2]')"
                             ".getAttribute('value') === '192.0.2.20'")
            saved = browser.evaluate("document.querySelector('#saved').textContent")
            self.assertIn("192.0.2.20 port 1620", saved)
            self.assertIsNone(browser.evaluate("document.querySelector('.message.error')"))
            self.assertFalse(browser.evaluate("document.querySelector('#check_info').checked"))
            self.assertEqual(browser.evaluate(
                "document.querySelector('[name=trap_kind_2]').value"), "v2c-inform")
            self.assertEqual(browser.evaluate(
                "document.querySelector('#trap_community').value"), "")
            self.assertEqual(browser.evaluate(
                "document.querySelector('[name=trap_community_2]').type"), "password")
            self.assertEqual(browser.evaluate(
                "document.querySelector('[name=trap_community_2]').value"), "")
            self.assertEqual(browser.evaluate(
                "document.querySelector('[name=trap_community_2]').placeholder"),
                "stored; leave empty to keep it")
            self.assertEqual(browser.evaluate(
                "document.querySelector('[name=trap_community_1]').placeholder"), "the default")
            html = browser.evaluate("document.documentElement.outerHTML")
            self.assertNotIn("chromium-secret", html)
            self.assertNotIn("chromium-own", html)
        finally:
            browser.close()
        destinations, levels = self.stored()
        self.assertEqual(destinations[2], ("192.0.2.20", 1620))
        self.assertEqual(destinations[1], ("10.0.0.1", 101))
        self.assertEqual(levels, 6)
        with open(self.rig.settings_path(), encoding="utf-8") as settings_file:
            settings = settings_file.read()
        self.assertTrue(ET.fromstring(settings).findtext("snmp/trap/trap2/community"))
        self.assertNotIn("chromium-own", settings)


def in_own_mount_namespace():
    """Reruns this script with its arguments in a mount namespace of its own
    (for a tmpfs that only this test sees); exits with its code, or 77 when no
    such namespace can be made here."""
    if os.environ.get("QV_OWN_MOUNTS") == "1":
        return
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if os.geteuid() != 0 or probe.returncode != 0:
        print("skipped: no mount namespace of its own can be made here")
        sys.exit(77)
    inner = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                            os.path.abspath(__file__)] + sys.argv[1:],
                           env=dict(os.environ, QV_OWN_MOUNTS="1"))
    sys.exit(inner.returncode)


if __name__ == "__main__":
    if "SnmpFullTempFolderTest" in sys.argv:
        in_own_mount_namespace()
    unittest.main()
