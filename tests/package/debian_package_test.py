"""The Debian package installed, run, removed and purged in a fresh system.

Usage: debian_package_test.py PACKAGE_DIR QVRLBN_EMULATOR

A systemd is booted in throw-away namespaces (tests/systemd/systemd_rig.py)
with two emulated controllers; /etc/default/qvrlbnsvr names them before the
package comes, and the console port is moved to 8080 in settings restored
into /var/lib/qvrlbnsvr, as an administrator moving a server would. Then
`apt-get install ./qvrlbnsvr_*.deb` must leave the service enabled and
running, the console and a tunnel answering, and console_launcher following
the settings; removal stops the service and keeps the settings, purge deletes
them.
"""
import glob
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "systemd"))
import systemd_rig  # noqa: E402

PACKAGE = None
EMULATOR = None

UNIT = "qvrlbnsvr.service"
EMULATOR_DIR = "/run/qvrlbn-emulator"
SETTINGS_DIR = "/var/lib/qvrlbnsvr"
SETTINGS = SETTINGS_DIR + "/qvrlbnsvr.conf"
CONSOLE_PORT = 8080
TUNNEL_PORT = 7412
RUNNING = "Running (state 4, check point 0, wait hint 0 ms)"
ENVIRONMENT = "QVRLBN_SCSI_EMULATOR=%s\n" % EMULATOR_DIR + systemd_rig.SANITIZER_ENVIRONMENT
STUB = "#!/bin/sh\nprintf '%s\\n' \"$*\" > /tmp/launcher-stub/record\n"


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = systemd_rig.BootedSystemd("package")
        cls.system.boot()
        cls.addClassCleanup(cls.system.stop)
        # A build machine's image may forbid maintainer scripts to start
        # services (Docker's policy-rc.d); a booted system has no such rule.
        cls.system.run(["rm", "-f", "/usr/sbin/policy-rc.d"])
        cls.system.write_file("/etc/default/qvrlbnsvr", ENVIRONMENT)
        cls.system.write_file(SETTINGS, "<root>\n    <configport>1f90</configport>\n</root>\n")
        cls.system.shell("mkdir -p " + EMULATOR_DIR)
        cls.emulator = cls.system.popen([EMULATOR, "--dir", EMULATOR_DIR, "--controllers", "2"],
                                        stdout=subprocess.PIPE)
        line = cls.emulator.stdout.readline()
        assert line == b"emulator ready\n", line

    def apt_get(self, *args):
        result = self.system.run(
            ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q",
             "-o", "Dpkg::Options::=--force-confold"] + list(args), timeout=120)
        self.assertEqual(result.returncode, 0, (result.stdout + result.stderr).decode())
        return result.stdout.decode("latin-1")

    def exists(self, path):
        return self.system.run(["test", "-e", path]).returncode == 0

    def read(self, path):
        return self.system.run(["cat", path]).stdout.decode("latin-1")

    def http_get(self, port, target):
        result = self.system.run(["curl", "-s", "-m", "10", "-w", "\n%{http_code}",
                                  "http://127.0.0.1:%d%s" % (port, target)])
        body, _, code = result.stdout.decode("latin-1").rpartition("\n")
        return code, body

    def test_install_run_remove_purge(self):
        system = self.system
        self.apt_get("install", PACKAGE)

        # Enabled and started by the package, with the emulated controllers.
        self.assertEqual(system.unit_property(UNIT, "UnitFileState"), "enabled")
        system.wait_property(UNIT, "ActiveState", ["active", "failed"])
        self.assertEqual(system.unit_property(UNIT, "ActiveState"), "active",
                         system.journal(UNIT))
        self.assertEqual(system.unit_property(UNIT, "StatusText"), RUNNING)
        journal = system.journal(UNIT)
        self.assertIn("Configuration server runs on port %d" % CONSOLE_PORT, journal)

        report, rating = system.security_rating(UNIT)
        print("\n" + report, file=sys.stderr)
        self.assertIn(rating, ("SAFE", "OK"), report)

        # The console on the restored port and a tunnel answer.
        code, body = self.http_get(CONSOLE_PORT, "/controllers.cgi")
        self.assertEqual(code, "200", body)
        code, body = self.http_get(TUNNEL_PORT, "/")
        self.assertEqual(code, "200", body)
        self.assertIn("Model:", body)

        # Only the settings folder was written: the tunnel ports were added
        # to the restored file, and the program folder holds no settings.
        settings = self.read(SETTINGS)
        self.assertIn("<configport>1f90</configport>", settings)
        self.assertIn("<httpport>1cf4</httpport>", settings)
        listing = system.run(["ls", "-A", "/usr/lib/qvrlbnsvr"]).stdout.decode().split()
        self.assertEqual(sorted(listing), ["HTML", "console_launcher", "qvrlbnsvr",
                                           "qvrlbnsvr.conf", "webguiroot"])
        self.assertEqual(system.run(["readlink", "/usr/lib/qvrlbnsvr/qvrlbnsvr.conf"]).stdout,
                         SETTINGS.encode() + b"\n")

        for path, writable in ((SETTINGS_DIR, True), (SETTINGS, True),
                               (SETTINGS_DIR + "/qvrlbnsvr", False),
                               (SETTINGS_DIR + "/webguiroot", False), ("/usr/lib/qvrlbnsvr", False),
                               ("/etc", False)):
            self.assertEqual(system.writable_in_service(UNIT, path), writable, path)

        # A desktop user's launcher reads the service's settings.
        system.write_file("/tmp/launcher-stub/xdg-open", STUB, mode=0o755)
        system.shell("chmod 777 /tmp/launcher-stub")
        result = system.run(["runuser", "-u", "nobody", "--", "env",
                             "PATH=/tmp/launcher-stub:/usr/bin:/bin",
                             "/usr/lib/qvrlbnsvr/console_launcher"])
        self.assertEqual(result.returncode, 0, result.stderr)
        record = systemd_rig.wait_for(lambda: self.read("/tmp/launcher-stub/record"),
                                      "the launcher's URL")
        self.assertEqual(record, "http://localhost:%d/\n" % CONSOLE_PORT)
        desktop = self.read("/usr/share/applications/qvrlbnsvr-console.desktop")
        self.assertIn("\nExec=/usr/lib/qvrlbnsvr/console_launcher\n", desktop)

        # Removal stops and disables the service and keeps the settings.
        self.apt_get("remove", "qvrlbnsvr")
        self.assertEqual(system.unit_property(UNIT, "ActiveState"), "inactive",
                         system.journal(UNIT))
        self.assertEqual(system.unit_property(UNIT, "LoadState"), "not-found")
        self.assertFalse(self.exists("/etc/systemd/system/multi-user.target.wants/" + UNIT))
        self.assertFalse(self.exists("/usr/lib/qvrlbnsvr/qvrlbnsvr"))
        self.assertEqual(self.read(SETTINGS), settings)
        self.assertEqual(self.read("/etc/default/qvrlbnsvr"), ENVIRONMENT)

        # Purge deletes them.
        self.apt_get("purge", "qvrlbnsvr")
        self.assertFalse(self.exists(SETTINGS_DIR))
        self.assertFalse(self.exists("/etc/default/qvrlbnsvr"))


if __name__ == "__main__":
    EMULATOR = os.path.abspath(sys.argv.pop(2))
    folder = sys.argv.pop(1)
    packages = glob.glob(os.path.join(folder, "qvrlbnsvr_*.deb"))
    if len(packages) != 1:
        print("expected one package in %s, found %r" % (folder, packages))
        sys.exit(1)
    PACKAGE = os.path.abspath(packages[0])
    reason = systemd_rig.unavailable()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    unittest.main(verbosity=2)
