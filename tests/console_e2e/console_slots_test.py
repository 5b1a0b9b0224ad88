"""The console's slots against fifteen clients of one address that connect
again whenever they are closed, with the real program and the emulator.

Run with: console_slots_test.py -v HoardingTest
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))

from console_rig import Rig, run_curl, split_response, wait_for  # noqa: E402
from process_rig import HoardingClients  # noqa: E402


class HoardingTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(controllers=1)  # the console's own 30 s idle limit
        self.addCleanup(self.rig.stop)

    def test_an_administrator_gets_in_past_fifteen_reconnecting_clients(self):
        hoarders = HoardingClients(self.rig.port, 15, source="127.0.0.2", reconnect=True)
        try:
            wait_for(lambda: hoarders.counts()[0] >= 15, "fifteen connections")
            started = time.monotonic()
            # Below the idle limit: the slots must be freed by the hoarders
            # giving way, not by their silence running out.
            code, raw = run_curl("-i", "--interface", "127.0.0.1", "--max-time", "20",
                                 self.rig.url("/index.htm"))
            waited = time.monotonic() - started
            self.assertEqual(code, 0, "curl failed")
            status, _, body = split_response(raw)
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertIn(b"QVR Inband Management Server", body)
            print("answered after %.1f s, %d connections by the hoarders, %d closed"
                  % ((waited,) + hoarders.counts()), file=sys.stderr)
            self.assertGreater(hoarders.counts()[1], 0)
        finally:
            hoarders.stop()
        self.assertEqual(self.rig.stop_server(), 0, self.rig.output.text()[-3000:])


if __name__ == "__main__":
    unittest.main()
