"""The test e-mail against a mail server that answers every step 9 s late.

The console sends the test e-mail outside its response lock: a page asked
for while the session with the server is under way is answered at once, and
a second test e-mail asked for meanwhile is refused with a message instead
of waiting. Before, the whole console waited for the session.

Environment: QV_SERVER (the staged qvrlbnsvr), QV_EMULATOR (qvrlbn_emulator).
"""

import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from access_rig import AccessRig, exchange  # noqa: E402

LATE_S = 9.0


class LateMailServer:
    """Accepts one SMTP connection on loopback and waits LATE_S before its
    greeting; the test closes it once it has seen what it needs."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.connected = threading.Event()
        self.greeted = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        connection, _ = self.listener.accept()
        self.connected.set()
        with connection:
            if not self.done.wait(LATE_S):
                connection.sendall(b"220 late.example ESMTP\r\n")
                self.greeted.set()
                self.done.wait(LATE_S)

    def close(self):
        self.done.set()
        self.thread.join(timeout=30)
        self.listener.close()


class SlowMailServerTest(unittest.TestCase):
    def setUp(self):
        self.rig = AccessRig(controllers=1)
        self.server = LateMailServer()

    def tearDown(self):
        self.server.close()
        code = self.rig.stop_server()
        output = self.rig.output.text()
        self.rig.stop()
        self.assertEqual(code, 0, output[-3000:])

    def post(self, body):
        return exchange("http://127.0.0.1:%d/email.cgi" % self.rig.port, data=body)

    def test_pages_are_answered_while_the_server_is_slow(self):
        setup = ("func=SetSmtp&smtpadd=127.0.0.1&port=%d&fromadd=raid@example.test"
                 "&lognamedd=&passdd=&enable=on&tls=off" % self.server.port)
        self.assertEqual(self.post(setup)[0], 200)
        self.assertEqual(self.post("func=AddRecipient&email=ops@example.test&name=Ops"
                                   "&check_error=on")[0], 200)

        answers = {}
        sending = threading.Thread(
            target=lambda: answers.setdefault("test", self.post("func=TestEmail")))
        sending.start()
        self.assertTrue(self.server.connected.wait(60), "the test e-mail reached the server")

        started = time.monotonic()
        status, _, body = exchange("http://127.0.0.1:%d/controllers.cgi" % self.rig.port)
        elapsed = time.monotonic() - started
        self.assertEqual(status, 200)
        self.assertFalse(self.server.greeted.is_set(),
                         "the page was answered before the server's first late step")
        print("controllers page answered in %.1f ms during the test e-mail" % (elapsed * 1000))

        status, _, body = self.post("func=TestEmail")
        self.assertEqual(status, 200)
        self.assertIn("A test e-mail is being sent already", body)
        self.assertFalse(self.server.greeted.is_set())

        self.server.close()
        sending.join(timeout=120)
        self.assertIn("Failed to send test e-mail", answers["test"][2])


if __name__ == "__main__":
    unittest.main(verbosity=2)
