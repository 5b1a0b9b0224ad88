"""The Windows zip: cpack in the Windows build, then what the zip holds and
the unpacked programs run under Wine.

Environment: QV_BUILD (the Windows build tree), QV_SOURCE (the source tree).
scripts/test-windows runs it through CTest with the tree's Wine prefix.
"""
import os
import shutil
import struct
import subprocess
import sys
import re
import tempfile
import unittest
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "lib"))
sys.path.insert(0, os.path.join(here, "..", "launcher"))
from console_launcher_test import STUB  # noqa: E402
from process_rig import wait_for  # noqa: E402
from windows_rig import WINE, wine_environment  # noqa: E402

BUILD = os.environ.get("QV_BUILD", "")
SOURCE = os.environ.get("QV_SOURCE", "")
GUARD = 120.0  # seconds; only a limit for a hung process

PROGRAMS = ["qvrlbnsvr.exe", "console_launcher.exe"]
USAGE = ("Usage:QVR Proxy [Option]\n"
         "Options:\n"
         "\t-install    to install this service.\n"
         "\t-uninstall  to install this service.\n"
         "\t-start      to start QVR Proxy.\n"
         "\t-stop\t\t  to stop QVR Proxy.\n")


def source_files(folder):
    """The files under SOURCE/folder, as zip names below the top folder."""
    names = []
    for root, _, files in os.walk(os.path.join(SOURCE, folder)):
        for name in files:
            names.append(os.path.relpath(os.path.join(root, name), SOURCE).replace(os.sep, "/"))
    return names


def pe_machine(data):
    """The machine field of a PE image's file header, or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


class WindowsZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qvzip_")
        made = subprocess.run(["cpack", "-G", "ZIP", "--config",
                               os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.work],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=GUARD)
        if made.returncode != 0:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError("cpack failed:\n" + made.stdout.decode(errors="replace"))
        made = [name for name in os.listdir(cls.work) if name.endswith(".zip")]
        if len(made) != 1 or not re.fullmatch(r"qvrlbnsvr-\d+\.\d+\.\d+-win64\.zip", made[0]):
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError("cpack made %r" % made)
        cls.top = made[0][:-len(".zip")]
        cls.version = cls.top.split("-")[1]
        cls.zip = zipfile.ZipFile(os.path.join(cls.work, made[0]))
        cls.unpacked = os.path.join(cls.work, "unpacked")
        cls.zip.extractall(cls.unpacked)
        cls.folder = os.path.join(cls.unpacked, cls.top)

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_it_holds_the_programs_the_pages_and_the_readme_in_one_folder(self):
        files = sorted(n for n in self.zip.namelist() if not n.endswith("/"))
        expected = PROGRAMS + ["README.txt"] + source_files("webguiroot") + source_files("HTML")
        self.assertEqual(files, sorted(self.top + "/" + name for name in expected))

    def test_the_pages_are_the_source_trees_own(self):
        for name in source_files("webguiroot") + source_files("HTML"):
            with open(os.path.join(SOURCE, name), "rb") as f:
                self.assertEqual(self.zip.read(self.top + "/" + name), f.read(), name)

    def test_the_programs_are_64_bit_windows_programs_without_debug_sections(self):
        for name in PROGRAMS:
            data = self.zip.read(self.top + "/" + name)
            self.assertEqual(pe_machine(data), 0x8664, name)  # IMAGE_FILE_MACHINE_AMD64
            self.assertNotIn(b".debug_info", data, name)

    def test_the_readme_has_windows_line_ends_and_the_version(self):
        text = self.zip.read(self.top + "/README.txt")
        self.assertNotIn(b"\n", text.replace(b"\r\n", b""))
        self.assertNotIn(b"@", text)
        self.assertIn(("Server %s for 64-bit Windows" % self.version).encode(), text.splitlines()[0])
        for command in (b"qvrlbnsvr -install", b"qvrlbnsvr -start", b"qvrlbnsvr -stop",
                        b"qvrlbnsvr -uninstall", b"QVRLBN_SCSI_EMULATOR=tcp:"):
            self.assertIn(command, text)

    def wine(self, program, *args, env=None):
        return subprocess.run(WINE + [os.path.join(self.folder, program)] + list(args),
                              cwd=self.folder, env=wine_environment(env),
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=GUARD)

    def test_the_unpacked_program_runs_and_prints_its_usage(self):
        # Linked statically: no DLL beside it is needed.
        result = self.wine("qvrlbnsvr.exe", "-usage")
        self.assertEqual(result.returncode, 255, result.stderr)
        # The six lines of the service commands first; the account commands' follow.
        self.assertTrue(result.stdout.replace(b"\r\n", b"\n").decode().startswith(USAGE),
                        result.stdout)

    def test_the_unpacked_launcher_opens_the_default_console(self):
        stubs = os.path.join(self.work, "bin")
        os.makedirs(stubs, exist_ok=True)
        record = os.path.join(self.work, "record")
        with open(os.path.join(stubs, "xdg-open"), "w") as f:
            f.write(STUB.format(record=record))
        os.chmod(os.path.join(stubs, "xdg-open"), 0o755)
        env = {"PATH": stubs + ":" + os.environ.get("PATH", "")}
        result = self.wine("console_launcher.exe", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)

        def recorded():
            try:
                with open(record) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return None
        self.assertEqual(wait_for(recorded, "the xdg-open call", GUARD),
                         ["1|http://localhost:7402/|"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
