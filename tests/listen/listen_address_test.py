"""The real server's console and tunnel ports on the listen address of the
settings file, against the controller emulator.

Linux routes all of 127.0.0.0/8 to the loopback interface, so a listener on
every interface answers on 127.0.0.2 too, one on 127.0.0.1 alone does not.
"""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tunnel"))
import tunnel_rig as rig  # noqa: E402

OWN = "127.0.0.1"
OTHER_LOOPBACK = "127.0.0.2"
NOT_OF_THIS_HOST = "192.0.2.1"  # reserved for documentation


def settings_text(console_port, tunnel_port, address):
    return ("<root><configport>%x</configport><consolehttpsport>0</consolehttpsport>"
            "<listenaddress>%s</listenaddress>"
            "<controller0><httpport>%x</httpport><listenaddress>%s</listenaddress>"
            "</controller0></root>" % (console_port, address, tunnel_port, address))


def get(host, port, path):
    """The whole answer to a GET, waiting for the port to listen first."""
    def attempt():
        try:
            return socket.create_connection((host, port), timeout=30)
        except ConnectionRefusedError:
            return None
    with rig.wait_for(attempt, "%s:%d to listen" % (host, port)) as conn:
        conn.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        return rig.receive_all(conn)


def refused(host, port):
    try:
        socket.create_connection((host, port), timeout=10).close()
    except ConnectionRefusedError:
        return True
    return False


class ServerFixture(unittest.TestCase):
    """A folder, the emulator with one controller, and two free ports; the
    server, once started, is stopped after the test (exit code 0 checked)."""

    def setUp(self):
        self.folder = rig.Folder()
        self.addCleanup(self.folder.cleanup)
        self.emulator = rig.Emulator(self.folder.path, 1)
        self.server = None
        self.console_port = rig.free_port()
        self.tunnel_port = rig.free_port()

    def tearDown(self):
        server_code = self.server.stop() if self.server else 0
        self.assertEqual(server_code, 0, self.server.output.text() if self.server else "")
        self.assertEqual(self.emulator.stop(), 0)

    def start(self, address):
        self.server = rig.Server(self.folder.path, self.emulator,
                                 settings_text(self.console_port, self.tunnel_port, address))
        self.server.wait_started(1)


class ListenAddressTest(ServerFixture):
    def assert_console_answers(self, host):
        head, body = rig.split_response(get(host, self.console_port, "/controllers.cgi"))
        self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
        self.assertIn(b"<httpport>%d</httpport>" % self.tunnel_port, body)

    def assert_tunnel_answers(self, host):
        head, body = rig.split_response(get(host, self.tunnel_port, "/"))
        self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
        self.assertIn(b"(port 0)", body)

    def test_an_own_address_keeps_console_and_tunnel_on_it_alone(self):
        self.start(OWN)
        self.assert_console_answers(OWN)
        self.assert_tunnel_answers(OWN)
        self.assertTrue(refused(OTHER_LOOPBACK, self.console_port))
        self.assertTrue(refused(OTHER_LOOPBACK, self.tunnel_port))
        self.assertNotIn("listenaddress", self.server.output.text())

    def test_an_address_not_of_this_host_is_refused_with_one_line_each(self):
        # The start waits for it a second (instead of the minute) first.
        os.environ["QVRLBN_TEST_LISTEN_WAIT_MS"] = "1000"
        self.addCleanup(os.environ.pop, "QVRLBN_TEST_LISTEN_WAIT_MS")
        self.start(NOT_OF_THIS_HOST)
        for host in (OWN, OTHER_LOOPBACK):
            self.assert_console_answers(host)
            self.assert_tunnel_answers(host)
        lines = [line for line in self.server.output.snapshot() if "listenaddress" in line]
        self.assertEqual(lines, [
            'Setting listenaddress "192.0.2.1" of /root is not an address of this host; '
            "the console listens on every interface",
            'Setting listenaddress "192.0.2.1" of /root/controller0 is not an address of '
            "this host; the tunnel of controller 0 listens on every interface",
        ])
        waits = [line for line in self.server.output.snapshot() if "Listen address" in line]
        self.assertEqual(waits, [
            "Listen address 192.0.2.1 of /root is not an address of this host yet; waiting up "
            "to 1 s for it",
            "Listen address 192.0.2.1 of /root did not appear within 1 s",
        ])
        # The value stays as the administrator wrote it.
        self.assertEqual(self.server.settings().count("<listenaddress>192.0.2.1</listenaddress>"),
                         2)


if __name__ == "__main__":
    unittest.main()
