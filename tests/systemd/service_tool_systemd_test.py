"""The service-control commands of qvrlbnsvr against a real systemd.

Usage: service_tool_systemd_test.py QVRLBNSVR QVRLBN_EMULATOR PLATFORM_TESTS

A systemd is booted in throw-away namespaces (systemd_rig.py). The program,
copied into a folder of that system with its web pages, installs itself as a
unit, starts it with two emulated controllers, is reached through its console
and a tunnel, refuses pause and continue, stops and uninstalls, each command
giving the texts and exit codes that administrators script against. The
platform layer's own systemd test, skipped on machines without systemd, runs
there too.
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemd_rig  # noqa: E402

PROGRAM = None
EMULATOR = None
PLATFORM_TESTS = None

FOLDER = "/srv/qvrlbnsvr"
UNIT = "qvrlbnsvr.service"
UNIT_FILE = "/etc/systemd/system/qvrlbnsvr.service"
EMULATOR_DIR = "/run/qvrlbn-emulator"
CONSOLE_PORT = 7402   # the default: nothing else listens in this network namespace
TUNNEL_PORT = 7412    # controller 0's web interface
NAME = "QVR Inband Management Server"
RUNNING = "Running (state 4, check point 0, wait hint 0 ms)"


def control_status(state, accepted, check_point, wait_hint):
    return ("\nStatus of Sample_Srv: \n  Service Type: 0x10\n  Current State: 0x%x\n"
            "  Controls Accepted: 0x%x\n  Exit Code: 0\n  Service Specific Exit Code: 0\n"
            "  Check Point: %d\n  Wait Hint: %d\n" % (state, accepted, check_point, wait_hint))


# What -stop may find right after the stop was queued: the stop job queued
# but not yet begun (a loaded machine), systemd already deactivating before
# the service's first report, each of the service's stop-pending reports, or
# the service stopped.
STATUS_AFTER_STOP = [control_status(4, 5, 0, 0),
                     control_status(3, 0, 0, 0), control_status(3, 0, 1, 20000),
                     control_status(3, 0, 2, 20000), control_status(3, 0, 10, 0),
                     control_status(1, 5, 0, 0)]


class ServiceToolSystemdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = systemd_rig.BootedSystemd("tool")
        cls.system.boot()
        cls.addClassCleanup(cls.system.stop)
        staged = os.path.dirname(PROGRAM)
        copy = ["mkdir -p %s %s" % (FOLDER, EMULATOR_DIR),
                "cp '%s' %s/qvrlbnsvr" % (PROGRAM, FOLDER)]
        for data in ("webguiroot", "HTML"):
            if os.path.isdir(os.path.join(staged, data)):
                copy.append("cp -r '%s' %s/" % (os.path.join(staged, data), FOLDER))
        result = cls.system.shell(" && ".join(copy))
        assert result.returncode == 0, result.stderr
        cls.system.write_file("/etc/default/qvrlbnsvr",
                              "QVRLBN_SCSI_EMULATOR=%s\n" % EMULATOR_DIR
                              + systemd_rig.SANITIZER_ENVIRONMENT)
        cls.emulator = cls.system.popen([EMULATOR, "--dir", EMULATOR_DIR, "--controllers", "2"],
                                        stdout=subprocess.PIPE)
        line = cls.emulator.stdout.readline()
        assert line == b"emulator ready\n", line

    def tool(self, option):
        """Runs `qvrlbnsvr option` from the program's folder: (exit code, stdout)."""
        result = self.system.run(["sh", "-c", "cd %s && exec ./qvrlbnsvr %s" % (FOLDER, option)])
        self.assertEqual(result.stderr, b"", option)
        return result.returncode, result.stdout.decode("latin-1")

    def http_get(self, port, target):
        """The status code and body of a GET on loopback inside the system."""
        result = self.system.run(["curl", "-s", "-m", "10", "-w", "\n%{http_code}",
                                  "http://127.0.0.1:%d%s" % (port, target)])
        body, _, code = result.stdout.decode("latin-1").rpartition("\n")
        return code, body

    def print_security_rating(self):
        """Prints systemd's exposure report of the written unit; it must stay OK or better."""
        report, rating = self.system.security_rating(UNIT)
        print("\n" + report, file=sys.stderr)
        self.assertIn(rating, ("SAFE", "OK"), report)

    def test_the_service_manager_against_this_systemd(self):
        result = self.system.run([PLATFORM_TESTS, "--gtest_filter=SystemdServiceManagerTest.*"])
        output = result.stdout.decode("latin-1")
        self.assertEqual(result.returncode, 0, output)
        self.assertNotIn("SKIPPED", output)
        self.assertIn("[  PASSED  ] 3 tests.", output)

    def test_the_whole_life_of_the_service(self):
        system = self.system
        # Install: the unit is written and loaded.
        self.assertEqual(self.tool("-install"),
                         (0, "%s has been successfully installed.\n" % NAME))
        self.assertEqual(system.unit_property(UNIT, "LoadState"), "loaded")
        self.assertEqual(system.unit_property(UNIT, "FragmentPath"), UNIT_FILE)
        self.assertEqual(system.unit_property(UNIT, "Description"), NAME)
        self.assertIn("path=%s/qvrlbnsvr ;" % FOLDER, system.unit_property(UNIT, "ExecStart"))
        self.assertEqual(self.tool("-install"), (0, "Failed to install %s\n" % NAME))
        self.print_security_rating()

        # Start: the worker's report arrives.
        self.assertEqual(self.tool("-start"),
                         (0, "Service start pending.\n%s is running now.\n" % NAME))
        self.assertEqual(system.unit_property(UNIT, "ActiveState"), "active")
        self.assertEqual(system.unit_property(UNIT, "StatusText"), RUNNING)
        self.assertEqual(self.tool("-start"), (255, "StartService"))

        # The settings folder is writable: the tunnel ports were written back.
        settings = system.run(["cat", FOLDER + "/qvrlbnsvr.conf"]).stdout.decode("latin-1")
        self.assertIn("<httpport>1cf4</httpport>", settings)
        self.assertIn("<httpport>1cfe</httpport>", settings)

        # Only the settings are writable: the program, its pages and the
        # system are not.
        for path, writable in ((FOLDER, True), (FOLDER + "/qvrlbnsvr.conf", True),
                               (FOLDER + "/qvrlbnsvr", False), (FOLDER + "/webguiroot", False),
                               (FOLDER + "/HTML", False), ("/etc", False), ("/var/lib", False)):
            self.assertEqual(system.writable_in_service(UNIT, path), writable, path)

        # The console and a tunnel to an emulated controller answer.
        code, body = self.http_get(CONSOLE_PORT, "/controllers.cgi")
        self.assertEqual(code, "200", body)
        code, body = self.http_get(TUNNEL_PORT, "/")
        self.assertEqual(code, "200", body)
        self.assertIn("Model:", body)

        # Pause and continue are not accepted controls.
        self.assertEqual(self.tool("-pause"), (255, "ControlService"))
        self.assertEqual(self.tool("-continue"), (255, "ControlService"))
        self.assertEqual(system.unit_property(UNIT, "ActiveState"), "active")

        # Stop: the service ends on its own with exit code 0.
        code, text = self.tool("-stop")
        self.assertEqual(code, 0)
        self.assertIn(text, STATUS_AFTER_STOP)
        system.wait_property(UNIT, "ActiveState", ["inactive", "failed"])
        self.assertEqual(system.unit_property(UNIT, "ActiveState"), "inactive",
                         system.journal(UNIT))
        self.assertEqual(system.unit_property(UNIT, "ExecMainStatus"), "0")
        self.assertEqual(system.unit_property(UNIT, "Result"), "success")
        self.assertEqual(self.tool("-stop"), (255, "ControlService"))

        # Uninstall: the unit is gone; a second one finds nothing.
        self.assertEqual(self.tool("-uninstall"),
                         (0, "%s has been successfully uninstalled.\n" % NAME))
        self.assertEqual(system.run(["test", "-e", UNIT_FILE]).returncode, 1)
        self.assertEqual(system.unit_property(UNIT, "LoadState"), "not-found")
        self.assertEqual(self.tool("-uninstall"), (0, "Failed to open service.\n"))


    def main_pid_after(self, old_pid, limit):
        """Waits until a new process of the unit is active; its PID."""
        def restarted():
            pid = self.system.unit_property(UNIT, "MainPID")
            active = self.system.unit_property(UNIT, "ActiveState") == "active"
            return pid if active and pid not in ("0", old_pid) else None
        return systemd_rig.wait_for(restarted, "a new process of the unit", limit)

    def test_warnings_reach_the_journal_and_a_crash_or_a_hang_restarts(self):
        system = self.system
        # A refused setting (a warning) and two controllers on one port (the
        # second's bind fails: errors).
        system.write_file(FOLDER + "/qvrlbnsvr.conf",
                          '<?xml version="1.0" ?>\n<root><eventtoken>short</eventtoken>'
                          '<controller0><httpport>%x</httpport></controller0>'
                          '<controller1><httpport>%x</httpport></controller1></root>\n'
                          % (TUNNEL_PORT, TUNNEL_PORT))
        self.addCleanup(system.run, ["rm", "-f", FOLDER + "/qvrlbnsvr.conf"])
        self.assertEqual(self.tool("-install")[0], 0)
        self.addCleanup(self.tool, "-uninstall")
        self.addCleanup(system.run, ["systemctl", "stop", UNIT])
        self.assertEqual(self.tool("-start")[0], 0)
        self.assertEqual(system.unit_property(UNIT, "Restart"), "on-failure")
        self.assertEqual(system.unit_property(UNIT, "WatchdogUSec"), "30s")
        first = system.unit_property(UNIT, "MainPID")

        # journalctl -p warning lists exactly the warning and error lines.
        def lines(*priority):
            result = system.run(["journalctl", "--no-pager", "-o", "cat", "_PID=" + first]
                                + list(priority))
            return result.stdout.decode("latin-1").splitlines()
        systemd_rig.wait_for(lambda: any("Find 2 controller(s)" in l for l in lines()),
                             "the start-up lines in the journal", 30)
        faults = [l for l in lines() if l.startswith(("Warning", "Error", "Setting "))]
        self.assertIn("Setting eventtoken refused: it must be exactly 10 printable ASCII "
                      "characters; the default is used.", faults)
        self.assertIn("Error      : Failed to start listening", faults)
        self.assertEqual(lines("-p", "warning"), faults)
        self.assertNotIn("Find 2 controller(s)", lines("-p", "warning"))

        # A crash: restarted at once.
        system.run(["kill", "-SEGV", first])
        second = self.main_pid_after(first, 30)
        # A hang (every thread stopped, nothing sends the pings): the
        # watchdog restarts it within its 30 s and the 5 s to kill it.
        system.run(["kill", "-STOP", second])
        stopped = time.monotonic()
        self.main_pid_after(second, 60)
        waited = time.monotonic() - stopped
        print("\nrestarted %.1f s after kill -STOP" % waited, file=sys.stderr)
        self.assertLess(waited, 40)
        self.assertEqual(system.unit_property(UNIT, "NRestarts"), "2")


    # Inside the system: a request to controller 1's tunnel half sent, then
    # finished when a line comes on stdin; prints the answer.
    HALF_SENT_REQUEST = (
        "import socket, sys\n"
        "s = socket.create_connection(('127.0.0.1', %d), timeout=30)\n"
        "s.sendall(b'GET / HTTP/1.0\\r\\n')\n"
        "print('sent', flush=True)\n"
        "sys.stdin.readline()\n"
        "s.sendall(b'\\r\\n')\n"
        "answer = b''\n"
        "while True:\n"
        "    chunk = s.recv(65536)\n"
        "    if not chunk: break\n"
        "    answer += chunk\n"
        "sys.stdout.write(answer.decode('latin-1'))\n")

    def test_reload_moves_a_changed_port_without_cutting_other_tunnels(self):
        system = self.system
        moved = TUNNEL_PORT + 100
        other = TUNNEL_PORT + 10  # controller 1's default
        moved_console = CONSOLE_PORT + 200

        def settings(port0, console):
            return ('<?xml version="1.0" ?>\n<root><configport>%x</configport>'
                    '<controller0><httpport>%x</httpport></controller0>'
                    '<controller1><httpport>%x</httpport></controller1></root>\n'
                    % (console, port0, other))
        system.write_file(FOLDER + "/qvrlbnsvr.conf", settings(TUNNEL_PORT, CONSOLE_PORT))
        self.addCleanup(system.run, ["rm", "-f", FOLDER + "/qvrlbnsvr.conf"])
        self.assertEqual(self.tool("-install")[0], 0)
        self.addCleanup(self.tool, "-uninstall")
        self.addCleanup(system.run, ["systemctl", "stop", UNIT])
        self.assertEqual(self.tool("-start")[0], 0)
        pid = system.unit_property(UNIT, "MainPID")
        self.assertIn("Model:", self.http_get(TUNNEL_PORT, "/")[1])
        running = system.popen(["python3", "-c", self.HALF_SENT_REQUEST % other],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(running.kill)
        self.assertEqual(running.stdout.readline(), b"sent\n")

        system.write_file(FOLDER + "/qvrlbnsvr.conf", settings(moved, moved_console))
        result = system.run(["systemctl", "reload", UNIT])
        self.assertEqual(result.returncode, 0, result.stderr)
        systemd_rig.wait_for(lambda: "Settings reloaded" in system.journal(UNIT),
                             "the reload's end in the journal", 30)
        system.wait_property(UNIT, "ActiveState", ["active"])
        self.assertEqual(system.unit_property(UNIT, "MainPID"), pid)
        self.assertIn("Controller 0 now serves port %d (it served port %d)" % (moved, TUNNEL_PORT),
                      system.journal(UNIT))
        code, body = self.http_get(moved, "/")
        self.assertEqual(code, "200", body)
        self.assertIn("Model:", body)
        self.assertEqual(self.http_get(TUNNEL_PORT, "/")[0], "000")  # refused
        # The console moved in the same reload.
        self.assertIn("The console now serves port %d (it served port %d)"
                      % (moved_console, CONSOLE_PORT), system.journal(UNIT))
        self.assertEqual(self.http_get(moved_console, "/controllers.cgi")[0], "200")
        self.assertEqual(self.http_get(CONSOLE_PORT, "/controllers.cgi")[0], "000")
        answer, _ = running.communicate(b"go\n", timeout=30)
        self.assertTrue(answer.startswith(b"HTTP/1."), answer[:100])
        self.assertIn(b"Model:", answer)


class GuardTest(unittest.TestCase):
    """The guard every command inside the booted system goes through."""

    def test_commands_refuse_the_machines_own_root(self):
        self.assertFalse(os.path.exists(systemd_rig.THROWAWAY_MARK))
        result = subprocess.run(systemd_rig.guarded(["touch", "/tmp/qvrlbn-guard-ran"]),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 125)
        self.assertIn(b"refusing to run outside the throw-away root", result.stderr)
        self.assertFalse(os.path.exists("/tmp/qvrlbn-guard-ran"))


if __name__ == "__main__":
    PLATFORM_TESTS = os.path.abspath(sys.argv.pop(3))
    EMULATOR = os.path.abspath(sys.argv.pop(2))
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    reason = systemd_rig.unavailable()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    unittest.main(verbosity=2)
