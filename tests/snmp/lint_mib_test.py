"""The trap MIB module passes smilint at its most detailed level, and its
notification has the OID the notifier sends."""

import os
import shutil
import subprocess
import sys
import tempfile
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
    def test_the_notification_and_its_objects_have_the_oids_the_notifier_sends(self):
        result = run(SMIDUMP, "-f", "identifiers", MIB)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = [line.split() for line in result.stdout.splitlines()]
        sent = [row for row in rows if len(row) == 4 and row[2] in ("notification", "scalar")]
        prefix = "1.3.6.1.4.1.32473.1."
        self.assertEqual(sent, [
            ["QVRLBN-TRAP-MIB", "qvrlbnControllerEvent", "notification", prefix + "1.0.1"],
            ["QVRLBN-TRAP-MIB", "qvrlbnEventLevel", "scalar", prefix + "3.1"],
            ["QVRLBN-TRAP-MIB", "qvrlbnEventController", "scalar", prefix + "3.2"],
            ["QVRLBN-TRAP-MIB", "qvrlbnEventTime", "scalar", prefix + "3.3"],
            ["QVRLBN-TRAP-MIB", "qvrlbnEventText", "scalar", prefix + "3.4"]])
        with open(MIB, encoding="ascii") as source:
            # The order of the notification's bindings after the first two.
            self.assertIn("OBJECTS     { sysDescr, qvrlbnEventLevel, qvrlbnEventController,\n"
                          "                  qvrlbnEventTime, qvrlbnEventText }", source.read())

    @unittest.skipUnless(shutil.which("snmptranslate"), "snmptranslate missing")
    def test_snmptranslate_loads_the_module(self):
        with tempfile.TemporaryDirectory() as state:
            env = dict(os.environ, SNMP_PERSISTENT_DIR=state, MIBS="QVRLBN-TRAP-MIB",
                       MIBDIRS=os.path.dirname(MIB) + ":" + BASE_MIBS)
            result = subprocess.run(["snmptranslate", "-On", "QVRLBN-TRAP-MIB::qvrlbnEventText",
                                     "QVRLBN-TRAP-MIB::qvrlbnControllerEvent"],
                                    env=env, capture_output=True, text=True, timeout=60)
        # Only the library's note about its state folder, no complaint.
        self.assertEqual([line for line in result.stderr.splitlines()
                          if not line.startswith("Created directory: ")], [])
        self.assertEqual(result.stdout.split(), [".1.3.6.1.4.1.32473.1.3.4",
                                                 ".1.3.6.1.4.1.32473.1.1.0.1"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
