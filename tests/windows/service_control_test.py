"""The Windows program's service-control commands against Wine's service
control manager: -install (the current folder's program, its path in
quotes), -start (the manager shows it RUNNING and the service serves its
console), -stop, -uninstall, and their refusals.

Usage: service_control_test.py QVRLBNSVR_EXE

Runs in the Wine prefix of the environment (WINEPREFIX), whose server the
caller keeps running (scripts/test-windows does).
"""
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import free_port, wait_for  # noqa: E402

PROGRAM = None
GUARD = 120.0  # seconds; only a limit for a hung process, never a speed check
NAME = "QVR Inband Management Server"
SERVICE = "Qvrlbnsvr"
FAILED = 255  # the process exit code -1, as Wine hands it on

STOP_STATUS = re.compile(
    r"\nStatus of Sample_Srv: \n"
    r"  Service Type: 0x10\n"
    r"  Current State: 0x(?P<state>[0-9a-f]+)\n"
    r"  Controls Accepted: 0x(?P<accepted>[0-9a-f]+)\n"
    r"  Exit Code: 0\n"
    r"  Service Specific Exit Code: 0\n"
    r"  Check Point: (?P<check_point>\d+)\n"
    r"  Wait Hint: (?P<wait_hint>\d+)\n\Z")


def wine(*args, cwd=None):
    return subprocess.run(["wine", *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=GUARD)


def manager_state():
    """The state `sc query` shows ("RUNNING", "STOPPED", ...), or None when
    the manager knows no such service."""
    found = re.search(r"STATE\s*:\s*\d+\s+(\w+)", wine("sc", "query", SERVICE).stdout)
    return found.group(1) if found else None


def registered_command_line():
    """The command line the manager keeps for the service (Wine's `sc qc`
    shows none: its registry entry)."""
    found = re.search(r"ImagePath\s+REG_\w+\s+(.*)", wine(
        "reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE,
        "/v", "ImagePath").stdout)
    return found.group(1).rstrip("\r") if found else None


def console_answers(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", "/")
        return connection.getresponse().status
    except OSError:
        return None
    finally:
        connection.close()


class ServiceControlTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qvwinsvc-")
        # The program with its web root, in a folder of its own, which the
        # installed service's settings files land in.
        shutil.copytree(os.path.dirname(PROGRAM), os.path.join(self.folder, "prog"))
        self.prog = os.path.join(self.folder, "prog")
        self.port = free_port()
        with open(os.path.join(self.prog, "qvrlbnsvr.conf"), "w") as settings:
            settings.write("<root><configport>%x</configport>"
                           "<consolehttpsport>0</consolehttpsport></root>" % self.port)

    def tearDown(self):
        # Whatever the test left behind: the prefix outlives it.
        self.command("-stop")
        wait_for(lambda: manager_state() in (None, "STOPPED"), "the service to stop", GUARD)
        self.command("-uninstall")
        shutil.rmtree(self.folder, ignore_errors=True)

    def command(self, option, cwd=None):
        result = wine(os.path.join(self.prog, os.path.basename(PROGRAM)), option,
                      cwd=cwd or self.prog)
        return result.returncode, result.stdout

    def test_install_registers_the_current_folder_in_quotes(self):
        # The current folder, not the program's; a blank in its name cannot
        # split the command line.
        other = os.path.join(self.folder, "other dir")
        os.mkdir(other)
        self.assertEqual(self.command("-install", cwd=other),
                         (0, NAME + " has been successfully installed.\n"))
        windows_path = wine("winepath", "-w", other).stdout.strip()
        self.assertEqual(registered_command_line(), '"%s\\qvrlbnsvr.exe"' % windows_path)
        self.assertEqual(self.command("-uninstall", cwd=other),
                         (0, NAME + " has been successfully uninstalled.\n"))

    def test_install_start_stop_uninstall(self):
        self.assertEqual(self.command("-install"),
                         (0, NAME + " has been successfully installed.\n"))
        self.assertEqual(manager_state(), "STOPPED")
        self.assertEqual(self.command("-install"), (0, "Failed to install %s\n" % NAME))
        self.assertEqual(self.command("-stop"), (FAILED, "ControlService"))

        self.assertEqual(self.command("-start"),
                         (0, "Service start pending.\n%s is running now.\n" % NAME))
        self.assertEqual(manager_state(), "RUNNING")
        wait_for(lambda: console_answers(self.port) == 200, "the service's console", GUARD)
        self.assertEqual(self.command("-start"), (FAILED, "StartService"))
        self.assertEqual(self.command("-pause"), (FAILED, "ControlService"))
        self.assertEqual(manager_state(), "RUNNING")

        code, text = self.command("-stop")
        self.assertEqual(code, 0, text)
        status = STOP_STATUS.match(text)
        self.assertIsNotNone(status, text)
        # The manager answers with the service's last report: one of the
        # stop's pending steps, or stopped already.
        reported = (int(status["state"], 16), int(status["accepted"], 16),
                    int(status["check_point"]), int(status["wait_hint"]))
        self.assertIn(reported, [(3, 0, 1, 20000), (3, 0, 2, 20000), (3, 0, 10, 0),
                                 (1, 5, 0, 0)])
        wait_for(lambda: manager_state() == "STOPPED", "the manager to show it stopped", GUARD)
        wait_for(lambda: console_answers(self.port) is None, "the console to close", GUARD)

        self.assertEqual(self.command("-uninstall"),
                         (0, NAME + " has been successfully uninstalled.\n"))
        self.assertIsNone(manager_state())
        self.assertEqual(self.command("-uninstall"), (0, "Failed to open service.\n"))
        self.assertEqual(self.command("-start"), (0, "Failed to open service.\n"))
        self.assertEqual(self.command("-stop"), (FAILED, "OpenService"))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
