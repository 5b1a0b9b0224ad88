"""Kills a process that saves the settings store at random moments and
checks after every kill that the file is one complete version."""

import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

SAVER = None
KILLS = 30
REPEATS = 8000


def blob_of(version):
    return "%d:" % version + ("%08d" % (version % 100000000)) * REPEATS


def file_text_of(version):
    return ("<root>\n    <data>\n        <blob>" + blob_of(version) +
            "</blob>\n    </data>\n</root>\n")


class KillDuringSaveTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="store_kill_")
        self.path = os.path.join(self.folder, "qvrlbnsvr.conf")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def start_saver(self, *extra):
        return subprocess.Popen([SAVER, self.path] + list(extra),
                                stdout=subprocess.PIPE, text=True)

    def read_start_line(self, saver):
        line = saver.stdout.readline()
        match = re.fullmatch(r"start (\d+)\n", line)
        self.assertIsNotNone(match, "unexpected first line %r" % line)
        return int(match.group(1))

    def version_in_file(self):
        """The version the file holds, after checking it is complete."""
        with open(self.path, "rb") as f:
            data = f.read()
        root = ElementTree.fromstring(data)  # raises if incomplete
        blob = root.find("data/blob").text
        version = int(blob.split(":", 1)[0])
        self.assertEqual(data.decode("ascii"), file_text_of(version))
        return version

    def test_file_is_always_one_complete_version(self):
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        last = 0
        for kill in range(KILLS):
            with self.subTest(kill=kill, seed=seed):
                saver = self.start_saver()
                started = self.read_start_line(saver)
                # The store reads back the version the file holds.
                self.assertEqual(started, last)
                time.sleep(rng.uniform(0.0, 0.03))
                saver.send_signal(signal.SIGKILL)
                saver.wait()
                saver.stdout.close()
                if not os.path.exists(self.path):
                    self.assertEqual(last, 0, "the file vanished")
                    continue
                version = self.version_in_file()
                self.assertGreaterEqual(version, last)
                last = version
        names = set(os.listdir(self.folder))
        # A save killed part-way leaves at most its own temporary file.
        self.assertLessEqual({n for n in names if not n.startswith("qvrlbnsvr.conf.tmp-")},
                             {"qvrlbnsvr.conf"})
        self.assertGreater(last, 0, "no save completed in %d runs" % KILLS)

        # A run left to finish takes over from the last kill's leftovers and
        # removes them.
        saver = self.start_saver("3")
        self.assertEqual(self.read_start_line(saver), last)
        self.assertEqual(saver.wait(), 0)
        saver.stdout.close()
        self.assertEqual(self.version_in_file(), last + 3)
        self.assertEqual(os.listdir(self.folder), ["qvrlbnsvr.conf"])


class SignalDuringSaveTest(KillDuringSaveTest):
    """A stop signal (SIGHUP as SIGTERM) in the middle of saving ends the
    process cleanly: exit 0, the file one complete version, no leftovers;
    stray signals do not end it."""

    def test_sighup_stops_cleanly_between_saves(self):
        for stop in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=stop):
                saver = self.start_saver("--until-stopped")
                self.read_start_line(saver)
                time.sleep(0.05)
                for stray in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
                    saver.send_signal(stray)
                time.sleep(0.05)
                self.assertIsNone(saver.poll(), "a stray signal ended the saver")
                saver.send_signal(stop)
                saver.communicate(timeout=30)
                self.assertEqual(saver.returncode, 0)
                self.assertGreater(self.version_in_file(), 0)
                self.assertEqual(os.listdir(self.folder), ["qvrlbnsvr.conf"])

    test_file_is_always_one_complete_version = None


if __name__ == "__main__":
    SAVER = sys.argv.pop(1)
    unittest.main()
