"""The Windows program under Wine, for the Windows process tests and the
benchmarks: qvrlbnsvr.exe with webguiroot/ and HTML/ in a program folder of
its own, its tool commands and its -test run.

Wine runs with the environment's WINEPREFIX (scripts/test-windows gives its
tree's prefix, whose server already runs), without debug output and
without the Mono and Gecko installers.
"""
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import OutputReader  # noqa: E402

SERVER = os.environ.get("QV_SERVER", "")
GUARD = 120.0  # seconds; only a limit for a hung process, never a speed check


# Wine without address space randomisation, which now and then places a
# mapping where Wine must map the shared user data (the program then ends at
# once with "failed to map the shared user data").
WINE = ["setarch", os.uname().machine, "-R", "wine"]


def wine_environment(extra=None):
    environment = dict(os.environ)
    environment.setdefault("WINEDEBUG", "-all")
    environment.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    environment.update(extra or {})
    return environment


def start_wine_helpers():
    """Starts Wine's server and helper processes with a throw-away command,
    its output to /dev/null: started by a program whose output a caller
    reads, they would inherit that pipe and hold it open."""
    subprocess.run(WINE + ["cmd", "/c", "exit"], env=wine_environment(),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=GUARD)


class WindowsProgram:
    """qvrlbnsvr.exe (`server`, QV_SERVER unless given) copied with the
    console's folders into `folder`/prog."""

    def __init__(self, folder, server=None):
        server = server or SERVER
        self.folder = os.path.join(folder, "prog")
        os.mkdir(self.folder)
        stage = os.path.dirname(server)
        shutil.copy2(server, self.folder)
        for data in ("webguiroot", "HTML"):
            shutil.copytree(os.path.join(stage, data), os.path.join(self.folder, data))
        self.binary = os.path.join(self.folder, os.path.basename(server))
        self.process = None
        self.output = None

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as out:
            out.write(data if isinstance(data, bytes) else data.encode())

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def tool(self, *args, stdin=b""):
        """(exit code, output) of a tool command."""
        done = subprocess.run(WINE + [self.binary, *args], input=stdin, cwd=self.folder,
                              env=wine_environment(), capture_output=True, timeout=GUARD)
        return done.returncode, (done.stdout + done.stderr).decode("latin-1")

    def start(self, emulator_setting):
        """-test with QVRLBN_SCSI_EMULATOR=`emulator_setting`."""
        self.process = subprocess.Popen(
            WINE + [self.binary, "-test"], cwd=self.folder, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=wine_environment({"QVRLBN_SCSI_EMULATOR": emulator_setting}))
        self.output = OutputReader(self.process.stdout)

    def stop(self):
        """Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event); the
        exit code."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            code = self.process.wait(GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.output.join()
        self.process.stdout.close()
        self.process = None
        return code
