"""The trap MIB module passes smilint at its most detailed level, and its
notification has the OID the notifier sends."""

import os
import subprocess
import sys
import unittest

SMILINT, BASE_MIBS, MIB = sys.argv[1:4]
SMIDUMP = os.path.join(os.path.dirname(SMILINT), "smidump")


def run(program, *args):
    env = dict(os.environ, SMIPATH=BASE_MIBS)
    return subprocess.run([program, *args], env=env, capture_output=True, text=True,
                          timeout=60)


class TrapMib(unittest.TestCase):
    def test_smilint_reports_nothing(self):
        result = run(SMILINT, "-s", "-l", "6", MIB)
        self.assertEqual(result.stdout + result.stderr, "")

    @unittest.skipUnless(os.path.exists(SMIDUMP), "smidump missing")
    def test_the_notification_is_enterprise_1_1_0_1_with_sysdescr(self):
        result = run(SMIDUMP, "-f", "identifiers", MIB)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = [line.split() for line in result.stdout.splitlines()]
        notifications = [row for row in rows if len(row) == 4 and row[2] == "notification"]
        self.assertEqual(notifications,
                         [["QVRLBN-TRAP-MIB", "qvrlbnControllerEvent", "notification",
                           "1.3.6.1.4.1.32473.1.1.0.1"]])
        with open(MIB, encoding="ascii") as source:
            self.assertIn("OBJECTS     { sysDescr }", source.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
