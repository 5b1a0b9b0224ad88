"""At start the real server waits for a listen address that is not yet an
address of this host, and listens on it once it is there: the address is
added to the loopback interface of a network namespace of the test's own
while the server waits."""

import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tunnel"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import tunnel_rig as rig  # noqa: E402
from process_rig import bring_loopback_up, rerun_in_network_namespace  # noqa: E402
from listen_address_test import ServerFixture, get, refused, settings_text  # noqa: E402

LATER = "192.0.2.1"  # added to the namespace's loopback during the test


def ip(*args):
    return subprocess.run(["ip", "address"] + list(args) + [LATER + "/32", "dev", "lo"],
                          capture_output=True)


class ListenAddressWaitTest(ServerFixture):
    def setUp(self):
        super().setUp()
        self.addCleanup(ip, "del")

    def test_an_address_that_comes_during_the_wait_is_listened_on(self):
        self.server = rig.Server(self.folder.path, self.emulator,
                                 settings_text(self.console_port, self.tunnel_port, LATER))
        what = "Listen address %s of /root" % LATER
        self.server.output.wait_line("^%s is not an address of this host yet; waiting up to 60 s "
                                     "for it$" % what)
        self.assertEqual(ip("add").returncode, 0)
        self.server.output.wait_line("^%s is there$" % what)
        self.server.wait_started(1)
        head, _ = rig.split_response(get(LATER, self.console_port, "/controllers.cgi"))
        self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
        head, body = rig.split_response(get(LATER, self.tunnel_port, "/"))
        self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
        self.assertIn(b"(port 0)", body)
        self.assertTrue(refused("127.0.0.1", self.console_port))
        self.assertTrue(refused("127.0.0.1", self.tunnel_port))
        text = self.server.output.text()
        self.assertNotIn("did not appear", text)
        self.assertNotIn("listens on every interface", text)
        # The tunnel's address was there by the time its turn came.
        self.assertNotIn("of /root/controller0 is not", text)


if __name__ == "__main__":
    if "--inside" not in sys.argv:
        sys.exit(rerun_in_network_namespace(__file__, sys.argv[1:] + ["--inside"], 280))
    sys.argv.remove("--inside")
    bring_loopback_up()
    if ip("add").returncode != 0 or ip("del").returncode != 0:
        print("the namespace's loopback takes no other address: skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
