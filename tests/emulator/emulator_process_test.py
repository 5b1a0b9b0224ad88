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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import free_port_run  # noqa: E402


def inquiry_image(path, target):
    header = struct.pack("<HBBBBBBB3xIIII", 44, 0, path, target, 0, 10, 0, 1, 96, 2, 44, 0)
    return header + bytes([0x12] + [0] * 15)


def buffer_image(opcode, buffer_id, instance_id, length, data=b""):
    header = struct.pack("<HBBBBBBB3xIIII", 44, 0, 0, 1, 0, 10, 16, 1, length, 2, 60, 44)
    cdb = bytes([opcode, 0, buffer_id, instance_id, 0, 0,
                 (length >> 16) & 0xFF, (length >> 8) & 0xFF, length & 0xFF] + [0] * 7)
    return header + cdb + bytes(16) + data.ljust(length, b"\0")


def event_records(token):
    magic = b"qvr_stor"
    open_record = struct.pack("<I", 156) + magic + bytes(76) + token + bytes(58)
    query = struct.pack("<I", 100) + magic + bytes([1, 0, 0, 0]) + struct.pack("<II", 768, 770)
    return open_record, query.ljust(100, b"\0")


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

    def test_tcp_ports_beside_the_unix_sockets(self):
        base = free_port_run(4)
        self.start("--controllers", "2", "--device", "3:0:4:RCM DEVICE",
                   "--tcp", "127.0.0.1:%d" % base)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["control", "scsi0", "scsi1", "scsi3", "trace"])
        with self.assertRaises(ConnectionRefusedError, msg="port 2 is absent"):
            socket.create_connection(("127.0.0.1", base + 2), timeout=10)
        tcp = [socket.create_connection(("127.0.0.1", base + n), timeout=10) for n in (0, 1, 3)]
        try:
            self.assertEqual(exchange(tcp[0], inquiry_image(0, 1), 140)[1][60:70], b"RCM DEVICE")
            self.assertEqual(exchange(tcp[2], inquiry_image(0, 4), 140)[1][60:70], b"RCM DEVICE")
            self.assertEqual(exchange(tcp[2], inquiry_image(0, 1), 140), (3, b""))
            # One emulator behind both transports: the streams and the faults
            # are the same, whichever way a request comes.
            connect = b"Socket connect!\0"
            image = buffer_image(0x3B, 7, 3, len(connect), connect)
            self.assertEqual(exchange(tcp[1], image, len(image))[0], 0)
            with self.connect(1) as unix:
                image = buffer_image(0x3C, 7, 3, 64)
                result, body = exchange(unix, image, len(image))
                self.assertEqual((result, body[60:60 + len(connect)]), (0, connect))
            self.assertEqual(self.control("fail 1"), (0, "ok"))
            self.assertEqual(exchange(tcp[0], inquiry_image(0, 1), 140)[0], 1)
            self.assertEqual(self.control("vanish"), (0, "ok"))
            for sock in tcp:
                self.assertEqual(sock.recv(1), b"", "connection closed by vanish")
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", base), timeout=10)
        finally:
            for sock in tcp:
                sock.close()

    def test_a_tcp_port_in_use_is_an_error(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            with tempfile.TemporaryDirectory() as folder:
                done = subprocess.run([EMULATOR, "--dir", folder, "--controllers", "1",
                                       "--tcp", "127.0.0.1:%d" % port],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, "qvrlbn_emulator: cannot listen at 127.0.0.1:%d: "
                                 "Address already in use\n" % port)
                self.assertEqual(os.listdir(folder), [])

    def test_oversized_request_closes_the_connection(self):
        self.start("--controllers", "1")
        with self.connect(0) as sock:
            sock.sendall(struct.pack("<II", 0x1000000 + 61, 60))
            self.assertEqual(sock.recv(1), b"")
        self.assertEqual(self.control("status"), (0, "ok requests=0 refused=0 failed=0"))

    def poll_events(self, token):
        """One event poll of controller 0; the answer to the query."""
        open_record, query = event_records(token)
        with self.connect(0) as sock:
            steps = [(0x3B, open_record), (0x3C, 40), (0x3B, query), (0x3C, 2048),
                     (0x3B, b"Socket disconnect!")]
            answers = []
            for opcode, what in steps:
                if opcode == 0x3B:
                    image = buffer_image(opcode, 1, 65, len(what), what)
                else:
                    image = buffer_image(opcode, 1, 65, what)
                result, body = exchange(sock, image, len(image))
                moved = struct.unpack("<I", body[12:16])[0] if result == 0 else 0
                answers.append((result, body[60:60 + moved]))
                if result != 0:
                    break
            return answers

    def test_event_service_with_the_token_option(self):
        self.start("--controllers", "1", "--event-token", "ABCDEFGHIJ")
        self.assertEqual(self.control("event 0 E date=2C4E3149 Disk failed"), (0, "ok queued"))
        self.assertEqual(self.control("event 0 E date=1G x")[0], 1)
        answers = self.poll_events(b"ABCDEFGHIJ")
        self.assertEqual([result for result, _ in answers], [0] * 5)
        record = answers[3][1]
        self.assertEqual(len(record), 108)
        self.assertEqual(record[4:13], b"qvr_stor\x02")
        self.assertEqual(record[28:29], b"E")
        self.assertEqual(struct.unpack("<I", record[32:36])[0], 0x2C4E3149)
        self.assertEqual(record[96:], b"Disk failed\0")
        # Nothing pending now: a type-1 record.
        self.assertEqual(self.poll_events(b"ABCDEFGHIJ")[3][1][12], 1)
        # The default token is refused when another one was given.
        self.assertEqual(self.poll_events(b"QVRLBN-EVT"), [(1, b"")])
        with open(self.trace) as trace:
            self.assertTrue(trace.read().rstrip().endswith(
                "-> failed service: open record: wrong token"))
        self.assertEqual(self.control("event-fault stuck"), (0, "ok"))
        self.assertEqual(self.poll_events(b"ABCDEFGHIJ")[1], (0, b""))
        self.assertEqual(self.control("event-fault slow"),
                         (1, "error: usage: event-fault none|stuck|magic|short BYTES"))

    def test_wrong_command_line_exits_2(self):
        with tempfile.TemporaryDirectory() as empty:
            for token in ("ABCDEFGHI", "ABCDEFGHIJK"):
                done = subprocess.run([EMULATOR, "--dir", empty, "--controllers", "1",
                                       "--event-token", token], capture_output=True, text=True)
                self.assertEqual(done.returncode, 2)
                self.assertIn("--event-token needs exactly 10 printable ASCII characters",
                              done.stderr)
        done = subprocess.run([EMULATOR, "--controllers", "1"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("--dir DIR is required", done.stderr)
        with tempfile.TemporaryDirectory() as empty:
            done = subprocess.run([EMULATOR, "--dir", empty, "--control", "status"],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 1)


if __name__ == "__main__":
    unittest.main()
