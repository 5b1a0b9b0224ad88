"""console_launcher started as a program, with a recording xdg-open on PATH.

Usage: console_launcher_test.py CONSOLE_LAUNCHER

Each test copies the launcher into a fresh folder (it reads qvrlbnsvr.conf
beside itself) and puts a stub xdg-open first on PATH that appends its
arguments, one line per call, to a record file.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import wait_for  # noqa: E402

LAUNCHER = None
GUARD = 20.0  # seconds; only a limit for a hung process

STUB = """#!/bin/sh
printf '%s|' "$#" "$@" >> "{record}.part"
echo >> "{record}.part"
cat "{record}.part" > "{record}.new" && mv "{record}.new" "{record}"
"""


class LauncherCopy:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qvlaunch_")
        self.folder = os.path.join(self.root, "prog")
        os.makedirs(self.folder)
        self.binary = os.path.join(self.folder, "console_launcher")
        shutil.copy2(LAUNCHER, self.binary)
        self.stubs = os.path.join(self.root, "bin")
        os.makedirs(self.stubs)
        self.record = os.path.join(self.root, "record")

    def install_stub(self):
        stub = os.path.join(self.stubs, "xdg-open")
        with open(stub, "w") as f:
            f.write(STUB.format(record=self.record))
        os.chmod(stub, 0o755)

    def write_settings(self, text):
        with open(os.path.join(self.folder, "qvrlbnsvr.conf"), "w") as f:
            f.write(text)

    def run(self, path=None):
        env = dict(os.environ)
        env["PATH"] = path if path is not None else self.stubs + ":" + env.get("PATH", "")
        return subprocess.run([self.binary, "ignored", "--arguments"], env=env,
                              cwd=self.root, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=GUARD)

    def calls(self, count):
        """The stub's argument lines once `count` calls have been recorded."""
        def ready():
            try:
                with open(self.record) as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                return None
            return lines if len(lines) >= count else None
        return wait_for(ready, "%d xdg-open calls" % count, GUARD)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class ConsoleLauncherTest(unittest.TestCase):
    def setUp(self):
        self.copy = LauncherCopy()
        self.addCleanup(self.copy.close)

    def assert_handed_on(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"")

    def test_without_settings_the_default_console_is_opened(self):
        self.copy.install_stub()
        self.assert_handed_on(self.copy.run())
        self.assertEqual(self.copy.calls(1), ["1|http://localhost:7402/|"])

    def test_a_changed_console_port_is_followed(self):
        self.copy.install_stub()
        self.copy.write_settings("<root>\n    <configport>1f90</configport>\n"
                                 "    <controller0>\n        <httpport>1cf4</httpport>\n"
                                 "    </controller0>\n</root>\n")
        self.assert_handed_on(self.copy.run())
        self.assertEqual(self.copy.calls(1), ["1|http://localhost:8080/|"])

    def test_a_console_on_one_address_is_opened_on_that_address(self):
        # 127.0.0.1 is the loopback interface's own address on every host.
        self.copy.install_stub()
        self.copy.write_settings("<root><configport>1f90</configport>"
                                 "<listenaddress>127.0.0.1</listenaddress></root>")
        self.assert_handed_on(self.copy.run())
        self.assertEqual(self.copy.calls(1), ["1|http://127.0.0.1:8080/|"])

    def test_an_address_the_service_refuses_leaves_the_host_name(self):
        self.copy.install_stub()
        self.copy.write_settings("<root><listenaddress>192.0.2.1</listenaddress></root>")
        self.assert_handed_on(self.copy.run())
        self.assertEqual(self.copy.calls(1), ["1|http://localhost:7402/|"])

    def test_an_unreadable_settings_file_gives_the_default(self):
        self.copy.install_stub()
        self.copy.write_settings("<root><configport>1f90</configport>")  # cut short
        self.assert_handed_on(self.copy.run())
        self.assertEqual(self.copy.calls(1), ["1|http://localhost:7402/|"])

    def test_started_twice_it_hands_the_url_on_twice(self):
        self.copy.install_stub()
        self.copy.write_settings("<root><configport>2710</configport></root>")
        self.assert_handed_on(self.copy.run())
        self.assertEqual(self.copy.calls(1), ["1|http://localhost:10000/|"])
        self.assert_handed_on(self.copy.run())
        self.assertEqual(self.copy.calls(2), ["1|http://localhost:10000/|"] * 2)

    def test_without_xdg_open_it_says_so_and_fails(self):
        result = self.copy.run(path=self.copy.stubs)  # the stub folder, left empty
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr,
                         b"console_launcher: cannot open http://localhost:7402/: "
                         b"No such file or directory\n")

    def test_an_xdg_open_that_cannot_be_run_is_a_failure(self):
        stub = os.path.join(self.copy.stubs, "xdg-open")
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(stub, 0o644)  # not executable; nothing else on PATH
        result = self.copy.run(path=self.copy.stubs)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(
            b"console_launcher: cannot open http://localhost:7402/: "), result.stderr)


if __name__ == "__main__":
    LAUNCHER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
