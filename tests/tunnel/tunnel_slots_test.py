"""The tunnel's slots against clients that hold them without a word, and the
tunnel's idle limit, with the real server and the emulator.

Run one group with: tunnel_slots_test.py -v HoardingTest
"""

import socket
import sys
import time
import unittest

import tunnel_rig as rig
from process_rig import HoardingClients  # noqa: E402  (tests/lib, on the path the rig sets)


def settings_text(port, idle_seconds=None):
    idle = "" if idle_seconds is None else "<idletimeout>%x</idletimeout>" % idle_seconds
    return ("<root><configport>%x</configport><consolehttpsport>0</consolehttpsport>"
            "<controller0><httpport>%x</httpport>%s</controller0></root>"
            % (rig.free_port(), port, idle))


def connects(emulator):
    return sum(1 for _, length in emulator.stream_writes() if length == 16)


def disconnects(emulator):
    return sum(1 for _, length in emulator.stream_writes() if length == 19)


class SlotsCase(unittest.TestCase):
    idle_seconds = None

    def setUp(self):
        self.folder = rig.Folder()
        self.addCleanup(self.folder.cleanup)
        self.emulator = rig.Emulator(self.folder.path)
        self.port = rig.free_port()
        self.server = rig.Server(self.folder.path, self.emulator,
                                 settings_text(self.port, self.idle_seconds))
        self.server.wait_started(1)

    def tearDown(self):
        server_code = self.server.stop()
        emulator_code = self.emulator.stop()
        self.assertEqual(server_code, 0, self.server.output.text())
        self.assertEqual(emulator_code, 0)


class HoardingTest(SlotsCase):
    def test_five_silent_clients_of_one_address_leave_room_for_another(self):
        rig.connect(self.port).close()  # listening; its stream ends at once
        rig.wait_for(lambda: disconnects(self.emulator) == 1, "the probe's disconnect")
        hoarders = HoardingClients(self.port, 5, source="127.0.0.2", reconnect=False)
        try:
            rig.wait_for(lambda: connects(self.emulator) == 6, "five silent streams")
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", self.port), timeout=30,
                                          source_address=("127.0.0.1", 0)) as browser:
                browser.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                head, body = rig.split_response(rig.receive_all(browser))
            print("answered after %.1f s" % (time.monotonic() - started), file=sys.stderr)
            self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
            self.assertIn(b'<table id="disks">', body)
            # The hoarder whose stream was closed notices it on its own
            # thread, perhaps only after the browser's answer is in.
            rig.wait_for(lambda: hoarders.counts()[1] >= 1, "a silent stream to be closed")
            _, closed = hoarders.counts()
            self.assertEqual(closed, 1, "one silent stream made room, the others stay")
        finally:
            hoarders.stop()


class TricklingTest(SlotsCase):
    def test_fifty_trickling_clients_of_one_address_leave_room_for_another(self):
        rig.connect(self.port).close()  # listening; its stream ends at once
        rig.wait_for(lambda: disconnects(self.emulator) == 1, "the probe's disconnect")
        # A request whose headers never end: the controller never answers.
        request = b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 10000
        tricklers = HoardingClients(self.port, 50, source="127.0.0.2", reconnect=True,
                                    trickle=request)
        try:
            rig.wait_for(lambda: len(trickling_streams(self.emulator)) >= 5,
                         "five trickling streams")
            rig.wait_for(lambda: tricklers.counts()[0] >= 50, "fifty trickling connections")
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", self.port), timeout=30,
                                          source_address=("127.0.0.1", 0)) as browser:
                browser.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                head, body = rig.split_response(rig.receive_all(browser))
            waited = time.monotonic() - started
            print("answered after %.1f s; the trickling clients made %d connections, %d of "
                  "them closed by the server" % ((waited,) + tricklers.counts()), file=sys.stderr)
            self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
            self.assertIn(b'<table id="disks">', body)
            # A bound that shows the rule at work (without it the request
            # waits behind the trickling clients for a minute or more).
            self.assertLess(waited, 10.0)
        finally:
            tricklers.stop()


def trickling_streams(emulator):
    """Instances whose stream got bytes other than the connect and
    disconnect messages."""
    return {instance for instance, length in emulator.stream_writes() if length not in (16, 19)}


class IdleLimitTest(SlotsCase):
    idle_seconds = 1

    def test_a_silent_stream_is_closed_after_the_limit_from_the_settings(self):
        conn = rig.connect(self.port)
        with conn:
            rig.wait_for(lambda: connects(self.emulator) == 1, "the connect message")
            conn.settimeout(0.3)
            with self.assertRaises(socket.timeout, msg="still open before the limit"):
                conn.recv(1)
            # Far below the 15-minute default: a limit not read from the
            # settings fails here.
            conn.settimeout(30)
            self.assertEqual(conn.recv(1), b"", "closed by the server")
        rig.wait_for(lambda: disconnects(self.emulator) == 1, "the disconnect message")
        head, _ = rig.split_response(rig.http_get(self.port))
        self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)


if __name__ == "__main__":
    unittest.main()
