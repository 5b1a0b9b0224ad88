"""The Debian package installed, run, removed and purged in a fresh system.

Usage: debian_package_test.py PACKAGE_DIR QVRLBN_EMULATOR

A systemd is booted in throw-away namespaces (tests/systemd/systemd_rig.py)
with two emulated controllers, which /etc/default/qvrlbnsvr names before the
package comes. `apt-get install ./qvrlbnsvr_*.deb` must leave the service
enabled and running, the console and a tunnel answering, and the settings in
/var/lib/qvrlbnsvr, the only place it may write; after the administrator
moves the console to port 8080 there and restarts the service, the console
and console_launcher follow. Removal stops the service and keeps the
settings, purge deletes them.
"""
import glob
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "systemd"))
import systemd_rig  # noqa: E402

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

PACKAGE = None
EMULATOR = None

UNIT = "qvrlbnsvr.service"
EMULATOR_DIR = "/run/qvrlbn-emulator"
SETTINGS_DIR = "/var/lib/qvrlbnsvr"
SETTINGS = SETTINGS_DIR + "/qvrlbnsvr.conf"
ACCOUNTS = SETTINGS_DIR + "/qvrlbnusers.conf"
DEFAULT_CONSOLE_PORT = 7402
DEFAULT_HTTPS_PORT = 7403
MOVED_CONSOLE_PORT = 8080  # 1f90
TUNNEL_PORT = 7412
RUNNING = "Running (state 4, check point 0, wait hint 0 ms)"
ENVIRONMENT = "QVRLBN_SCSI_EMULATOR=%s\n" % EMULATOR_DIR + systemd_rig.SANITIZER_ENVIRONMENT
STUB_FOLDER = "/tmp/launcher-stub"
STUB = "#!/bin/sh\nprintf '%%s\\n' \"$*\" > %s/record\n" % STUB_FOLDER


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

    def http_get(self, port, target, credentials=None):
        login = ["-u", "%s:%s" % credentials] if credentials else []
        result = self.system.run(["curl", "-s", "-m", "10", "-w", "\n%{http_code}", *login,
                                  "http://127.0.0.1:%d%s" % (port, target)])
        body, _, code = result.stdout.decode("latin-1").rpartition("\n")
        return code, body

    def console_port_in_journal(self):
        lines = [line for line in self.system.journal(UNIT).splitlines()
                 if line.startswith("Configuration server runs on port ")]
        return int(lines[-1].rsplit(" ", 1)[1]) if lines else None

    def assert_console_answers(self, port, credentials=None):
        code, body = self.http_get(port, "/controllers.cgi", credentials)
        self.assertEqual(code, "200", body)

    def launcher_url(self):
        """The URL a desktop user's console_launcher hands to (a stub) xdg-open."""
        self.system.run(["rm", "-f", STUB_FOLDER + "/record"])
        result = self.system.run(["runuser", "-u", "nobody", "--", "env",
                                  "PATH=%s:/usr/bin:/bin" % STUB_FOLDER,
                                  "/usr/lib/qvrlbnsvr/console_launcher"])
        self.assertEqual(result.returncode, 0, result.stderr)
        return systemd_rig.wait_for(lambda: self.read(STUB_FOLDER + "/record"),
                                    "the launcher's URL").rstrip("\n")

    def test_install_run_remove_purge(self):
        system = self.system
        self.apt_get("install", PACKAGE)

        # Enabled and started by the package, with the emulated controllers.
        self.assertEqual(system.unit_property(UNIT, "UnitFileState"), "enabled")
        system.wait_property(UNIT, "ActiveState", ["active", "failed"])
        self.assertEqual(system.unit_property(UNIT, "ActiveState"), "active",
                         system.journal(UNIT))
        self.assertEqual(system.unit_property(UNIT, "StatusText"), RUNNING)
        self.assertEqual(self.console_port_in_journal(), DEFAULT_CONSOLE_PORT)

        report, rating = system.security_rating(UNIT)
        print("\n" + report, file=sys.stderr)
        self.assertIn(rating, ("SAFE", "OK"), report)

        # The console and a tunnel answer.
        self.assert_console_answers(DEFAULT_CONSOLE_PORT)
        code, body = self.http_get(TUNNEL_PORT, "/")
        self.assertEqual(code, "200", body)
        self.assertIn("Model:", body)

        # The console also answers over HTTPS, with the certificate it made
        # for itself beside the settings; the key is root's alone.
        result = system.run(["curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}",
                             "--cacert", SETTINGS_DIR + "/console.crt",
                             "https://localhost:%d/controllers.cgi" % DEFAULT_HTTPS_PORT])
        self.assertEqual(result.stdout, b"200", result.stderr)
        self.assertEqual(system.run(["stat", "-c", "%a", SETTINGS_DIR + "/console.key"]).stdout,
                         b"600\n")
        self.assertIn("SHA-256 fingerprint of the console's certificate: ", system.journal(UNIT))

        # The metrics page answers from inside the hardened unit, and the
        # alert rules lie where the scrape job's example loads them from.
        code, body = self.http_get(DEFAULT_CONSOLE_PORT, "/metrics")
        self.assertEqual(code, "200", body)
        self.assertIn('qvrlbnsvr_controller_up{controller="0"} 1\n', body)
        for name in ("qvrlbnsvr.rules.yml", "qvrlbnsvr.rules.test.yml", "README.md"):
            self.assertTrue(self.exists("/usr/share/doc/qvrlbnsvr/prometheus/" + name), name)
        # The trap MIB where Net-SNMP's tools look for MIB files, as in the tree.
        with open(os.path.join(SOURCE_DIR, "snmp", "QVRLBN-TRAP-MIB.txt")) as mib:
            self.assertEqual(self.read("/usr/share/snmp/mibs/QVRLBN-TRAP-MIB.txt"), mib.read())

        # The settings went to the settings folder, the only one the service
        # may write; the program folder only links to them.
        self.assertIn("<httpport>1cf4</httpport>", self.read(SETTINGS))
        listing = system.run(["ls", "-A", "/usr/lib/qvrlbnsvr"]).stdout.decode().split()
        self.assertEqual(sorted(listing), ["HTML", "console_launcher", "qvrlbnconsole.conf",
                                           "qvrlbnsvr", "qvrlbnsvr.conf", "qvrlbnusers.conf",
                                           "webguiroot"])
        self.assertEqual(system.run(["readlink", "/usr/lib/qvrlbnsvr/qvrlbnsvr.conf"]).stdout,
                         SETTINGS.encode() + b"\n")

        # The account commands on the PATH write the service's accounts file
        # through the program folder's link, which stays a link.
        added = system.run(["/usr/sbin/qvrlbnsvr", "-adduser", "admin"], input=b"secret\n")
        self.assertEqual((added.returncode, added.stdout, added.stderr),
                         (0, b"User admin added.\n", b""))
        self.assertEqual(system.run(["readlink", "/usr/lib/qvrlbnsvr/qvrlbnusers.conf"]).stdout,
                         ACCOUNTS.encode() + b"\n")
        self.assertEqual(system.run(["stat", "-c", "%a %F", ACCOUNTS]).stdout,
                         b"600 regular file\n")
        self.assertIn("<name>admin</name>", self.read(ACCOUNTS))
        self.assertEqual(system.run(["/usr/sbin/qvrlbnsvr", "-listusers"]).stdout, b"admin\n")
        for path, writable in ((SETTINGS_DIR, True), (SETTINGS, True), (ACCOUNTS, True),
                               (SETTINGS_DIR + "/qvrlbnsvr", False),
                               (SETTINGS_DIR + "/webguiroot", False), ("/usr/lib/qvrlbnsvr", False),
                               ("/etc", False)):
            self.assertEqual(system.writable_in_service(UNIT, path), writable, path)

        # The menu entry's launcher opens the console as a desktop user.
        desktop = self.read("/usr/share/applications/qvrlbnsvr-console.desktop")
        self.assertIn("\nExec=/usr/lib/qvrlbnsvr/console_launcher\n", desktop)
        system.write_file(STUB_FOLDER + "/xdg-open", STUB, mode=0o755)
        system.run(["chmod", "777", STUB_FOLDER])
        self.assertEqual(self.launcher_url(), "http://localhost:%d/" % DEFAULT_CONSOLE_PORT)

        # The administrator moves the console; the service and the launcher follow.
        result = system.run(["sed", "-i", "s|<root>|<root><configport>1f90</configport>|",
                             SETTINGS])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(system.run(["systemctl", "restart", UNIT]).returncode, 0)
        self.assertEqual(self.console_port_in_journal(), MOVED_CONSOLE_PORT)
        # With an account, the console's pages need it.
        self.assertEqual(self.http_get(MOVED_CONSOLE_PORT, "/controllers.cgi")[0], "401")
        self.assert_console_answers(MOVED_CONSOLE_PORT, ("admin", "secret"))
        self.assertEqual(self.launcher_url(), "http://localhost:%d/" % MOVED_CONSOLE_PORT)
        settings = self.read(SETTINGS)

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
