"""The qvrlbn_emulator program: start-up line, transport, control client, stop."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

EMULATOR = sys.argv.pop(1) if len(sys.argv) > 1 else "qvrlbn_emulator"


def inquiry_image(path, target):
    header = struct.pack("<HBBBBBBB3xIIII", 44, 0, path, target, 0, 10, 0, 1, 96, 2, 44, 0)
    return header + bytes([0x12] + [0] * 15)


def exchange(sock, image, out_size):
    sock.sendall(struct.pack("<II", len(image), out_size) + image)
    head = b""
    while len(head) < 8:
        chunk = sock.recv(8 - len(head))
        if not chunk:
            raise EOFError
        head += chunk
    result, count = struct.unpack("<II", head)
    body = b""
    while len(body) < count:
        body += sock.recv(count - len(body))
    return result, body


class EmulatorProcess(unittest.TestCase):
    def start(self, *layout):
        self.tearDown()
        self.dir = tempfile.mkdtemp(prefix="qvemu-")
        self.trace = os.path.join(self.dir, "trace")
        self.proc = subprocess.Popen(
            [EMULATOR, "--dir", self.dir, "--trace", self.trace, *layout],
            stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.proc.stdout.readline(), "emulator ready\n")

    def tearDown(self):
        proc = getattr(self, "proc", None)
        if proc:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            self.proc = None
        if getattr(self, "dir", None):
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def control(self, command):
        done = subprocess.run([EMULATOR, "--dir", self.dir, "--control", command],
                              capture_output=True, text=True, timeout=30)
        return done.returncode, done.stdout.strip()

    def connect(self, port):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect(os.path.join(self.dir, "scsi%d" % port))
        return sock

    def test_layout_sockets_inquiry_and_clean_stop(self):
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop):
                self.start("--controllers", "1", "--device", "2:0:5:RCM DEVICE")
                self.assertEqual(sorted(os.listdir(self.dir)), ["control", "scsi0", "scsi2", "trace"])
                with self.connect(0) as sock:
                    result, body = exchange(sock, inquiry_image(0, 1), 140)
                    self.assertEqual(result, 0)
                    self.assertEqual(len(body), 140)
                    self.assertEqual(body[44 + 16:44 + 36], b"RCM DEVICE      0001")
                    self.assertEqual(struct.unpack("<I", body[12:16])[0], 96)
                    result, body = exchange(sock, inquiry_image(0, 2), 140)
                    self.assertEqual((result, body), (3, b""))
                    bad = bytearray(inquiry_image(0, 0))
                    bad[6] = 6
                    self.assertEqual(exchange(sock, bytes(bad), 140), (2, b""))
                self.proc.send_signal(stop)
                self.assertEqual(self.proc.wait(timeout=10), 0)
                self.assertEqual(os.listdir(self.dir), ["trace"])
                with open(self.trace) as trace:
                    lines = trace.read().splitlines()
                self.assertEqual(len(lines), 3)
                self.assertTrue(lines[0].endswith("-> ok moved=96"), lines[0])
                self.assertTrue(lines[1].endswith("-> failed no-device"), lines[1])
                self.assertTrue(lines[2].endswith("-> refused CdbLength 6, expected 10"), lines[2])

    def test_control_client_and_vanish(self):
        self.start("--controllers", "2")
        self.assertEqual(self.control("fail 1"), (0, "ok"))
        self.assertEqual(self.control("nonsense"), (1, "error: unknown command 'nonsense'"))
        with self.connect(1) as sock:
            self.assertEqual(exchange(sock, inquiry_image(0, 1), 140)[0], 1)
            self.assertEqual(exchange(sock, inquiry_image(0, 1), 140)[0], 0)
            self.assertEqual(self.control("vanish"), (0, "ok"))
            self.assertEqual(sock.recv(1), b"", "connection closed by vanish")
        self.assertEqual(sorted(os.listdir(self.dir)), ["control", "trace"])
        self.assertEqual(self.control("status"), (0, "ok requests=2 refused=0 failed=1"))

    def test_oversized_request_closes_the_connection(self):
        self.start("--controllers", "1")
        with self.connect(0) as sock:
            sock.sendall(struct.pack("<II", 0x1000000 + 61, 60))
            self.assertEqual(sock.recv(1), b"")
        self.assertEqual(self.control("status"), (0, "ok requests=0 refused=0 failed=0"))

    def test_wrong_command_line_exits_2(self):
        done = subprocess.run([EMULATOR, "--controllers", "1"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("--dir DIR is required", done.stderr)
        with tempfile.TemporaryDirectory() as empty:
            done = subprocess.run([EMULATOR, "--dir", empty, "--control", "status"],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 1)


if __name__ == "__main__":
    unittest.main()
