"""Process-level tests of the account commands of qvrlbnsvr.

Usage: account_commands_test.py QVRLBNSVR

The program keeps its accounts beside itself, so each test copies it into a
fresh temporary folder. Passwords come from standard input (a pipe) or are
typed at a terminal (a pty made here), where the echo must be off.
"""
import errno
import os
import pty
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

PROGRAM = None
GUARD = 30.0  # seconds; only a limit for a hung process, never a speed check
ACCOUNTS = "qvrlbnusers.conf"
INVALID_NAME = ("Invalid user name: a name is 1 to 32 characters, "
                "each one of A-Z a-z 0-9 . _ -\n")
HASH = r"\$argon2id\$v=19\$m=65536,t=2,p=1\$[A-Za-z0-9+/]+\$[A-Za-z0-9+/]+"


class ProgramCopy:
    """The program copied into a temporary folder of its own."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="qvusers_")
        self.binary = os.path.join(self.folder, "qvrlbnsvr")
        shutil.copy2(PROGRAM, self.binary)
        self.accounts = os.path.join(self.folder, ACCOUNTS)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run(self, args, stdin=b""):
        """Runs with `stdin` on a pipe: exit code, standard output, standard error."""
        result = subprocess.run([self.binary] + args, input=stdin, cwd=self.folder,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=GUARD)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def file_text(self):
        with open(self.accounts) as f:
            return f.read()


class TerminalSession:
    """The program run on a new pty as its controlling terminal."""

    def __init__(self, copy, args):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.execv(copy.binary, [copy.binary] + args)
            finally:
                os._exit(127)
        self.seen = b""

    def read_until(self, text):
        """Everything shown on the terminal until `text` has appeared."""
        give_up = time.monotonic() + GUARD
        while text.encode() not in self.seen:
            if time.monotonic() > give_up:
                raise AssertionError("no %r on the terminal; it shows %r" % (text, self.seen))
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if ready:
                chunk = self._read()
                if not chunk:
                    raise AssertionError("terminal closed before %r: %r" % (text, self.seen))
                self.seen += chunk
        return self.seen.decode()

    def _read(self):
        try:
            return os.read(self.master, 4096)
        except OSError as error:  # EIO once the program has closed its side
            if error.errno == errno.EIO:
                return b""
            raise

    def echo_is_on(self):
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self):
        """The exit status (os.waitpid's) and everything the terminal showed."""
        give_up = time.monotonic() + GUARD
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if ready:
                chunk = self._read()
                if not chunk:
                    break
                self.seen += chunk
            elif time.monotonic() > give_up:
                raise AssertionError("the program did not end; it shows %r" % self.seen)
        _, status = os.waitpid(self.pid, 0)
        return status, self.seen.decode()

    def close(self):
        os.close(self.master)


class AccountCommandsTest(unittest.TestCase):
    def setUp(self):
        self.copy = ProgramCopy()
        self.addCleanup(self.copy.remove)

    def assert_only_names_and_hashes(self, names):
        text = self.copy.file_text()
        users = "".join("    <user>\n        <name>%s</name>\n        <hash>%s</hash>\n"
                        "    </user>\n" % (re.escape(name), HASH) for name in names)
        self.assertRegex(text, "^<users>\n%s</users>\n$" % users if names else "^<users />\n$")
        mode = stat.S_IMODE(os.stat(self.copy.accounts).st_mode)
        self.assertEqual(mode, 0o600, oct(mode))

    def test_scripts_give_the_password_on_standard_input(self):
        run = self.copy.run
        self.assertEqual(run(["-listusers"]), (0, "", "No users.\n"))
        self.assertEqual(run(["-adduser", "admin"], b"first secret\n"),
                         (0, "User admin added.\n", ""))
        # The option in any letter case; the last line needs no line end.
        self.assertEqual(run(["-ADDUSER", "backup.ops-2"], b"other secret"),
                         (0, "User backup.ops-2 added.\n", ""))
        self.assert_only_names_and_hashes(["admin", "backup.ops-2"])
        self.assertEqual(run(["-listusers"]), (0, "admin\nbackup.ops-2\n", ""))
        before = self.copy.file_text()
        self.assertEqual(run(["-passwd", "admin"], b"second secret\r\n"),
                         (0, "Password of user admin changed.\n", ""))
        after = self.copy.file_text()
        self.assertNotEqual(after, before)
        for text in (before, after):
            for secret in ("first", "other", "second", "secret"):
                self.assertNotIn(secret, text)
        self.assert_only_names_and_hashes(["admin", "backup.ops-2"])
        # An administrator's wider mode is narrowed at the next change.
        os.chmod(self.copy.accounts, 0o644)
        self.assertEqual(run(["-deluser", "admin"]), (0, "User admin deleted.\n", ""))
        self.assert_only_names_and_hashes(["backup.ops-2"])
        self.assertEqual(run(["-DelUser", "backup.ops-2"]),
                         (0, "User backup.ops-2 deleted.\nNo user is left: the console needs "
                             "no sign-in, and takes changes only from this host.\n", ""))
        self.assert_only_names_and_hashes([])
        self.assertEqual(sorted(os.listdir(self.copy.folder)), sorted([ACCOUNTS, "qvrlbnsvr"]))

    def test_refusals_say_why_and_exit_with_one(self):
        self.assertEqual(self.copy.run(["-adduser", "admin"], b"secret\n")[0], 0)
        stored = self.copy.file_text()
        cases = [
            (["-adduser", ""], b"x\n", INVALID_NAME),
            (["-adduser", "a" * 33], b"x\n", INVALID_NAME),
            (["-adduser", "a b"], b"x\n", INVALID_NAME),
            (["-adduser", "../etc"], b"x\n", INVALID_NAME),
            (["-adduser", "\u00e9"], b"x\n", INVALID_NAME),
            (["-passwd", "ad:min"], b"x\n", INVALID_NAME),
            (["-deluser", "admin\n"], b"", INVALID_NAME),
            (["-adduser", "admin"], b"x\n", "User admin exists already.\n"),
            (["-passwd", "bob"], b"x\n", "User bob does not exist.\n"),
            (["-deluser", "bob"], b"", "User bob does not exist.\n"),
            (["-adduser", "bob"], b"\n", "The password is empty.\n"),
            (["-adduser", "bob"], b"", "The password is empty.\n"),
            (["-adduser", "bob"], b"p" * 1025 + b"\n", "The password is longer than 1024 bytes.\n"),
        ]
        for args, stdin, error in cases:
            with self.subTest(args=args, stdin=stdin[:10]):
                self.assertEqual(self.copy.run(args, stdin), (1, "", error))
                self.assertEqual(self.copy.file_text(), stored)
        # A missing or extra argument is a usage error, as with the other options.
        for args in (["-adduser"], ["-passwd"], ["-deluser", "a", "b"], ["-listusers", "x"]):
            with self.subTest(args=args):
                code, out, err = self.copy.run(args)
                self.assertEqual((code, err), (255, ""))
                self.assertIn("\t-adduser NAME  to add a console user.\n", out)

    def test_a_damaged_file_is_left_alone(self):
        with open(self.copy.accounts, "w") as f:
            f.write("<users><user><name>admin</name>")
        reason = ("Accounts file %s cannot be read (not XML: Error reading Element value. "
                  "(line 1))" % self.copy.accounts)
        self.assertEqual(self.copy.run(["-adduser", "bob"], b"secret\n"),
                         (1, "", reason + "; nothing was changed.\n"))
        self.assertEqual(self.copy.run(["-listusers"]), (1, "", reason + ".\n"))
        self.assertEqual(self.copy.file_text(), "<users><user><name>admin</name>")

    def test_a_terminal_is_asked_twice_without_echo(self):
        session = TerminalSession(self.copy, ["-adduser", "admin"])
        self.addCleanup(session.close)
        session.read_until("Password: ")
        self.assertFalse(session.echo_is_on())
        session.type("typed secret\n")
        session.read_until("Repeat password: ")
        self.assertFalse(session.echo_is_on())
        session.type("typed secret\n")
        status, shown = session.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (status, shown))
        self.assertEqual(shown, "Password: \r\nRepeat password: \r\nUser admin added.\r\n")
        self.assertTrue(session.echo_is_on())
        self.assert_only_names_and_hashes(["admin"])
        # Both lines pasted at once as the first prompt shows: none is lost
        # or echoed, and two that differ are refused.
        session = TerminalSession(self.copy, ["-passwd", "admin"])
        self.addCleanup(session.close)
        session.read_until("Password: ")
        session.type("one\ntwo\n")
        status, shown = session.finish()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1, (status, shown))
        self.assertEqual(shown, "Password: \r\nRepeat password: \r\nThe passwords do not "
                                "match.\r\n")

    def test_ctrl_c_at_the_prompt_puts_the_echo_back(self):
        before = self.copy.run(["-adduser", "admin"], b"secret\n")
        self.assertEqual(before[0], 0)
        stored = self.copy.file_text()
        session = TerminalSession(self.copy, ["-passwd", "admin"])
        self.addCleanup(session.close)
        session.read_until("Password: ")
        self.assertFalse(session.echo_is_on())
        session.type("half\x03")  # Ctrl-C: the terminal sends SIGINT
        status, _ = session.finish()
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT, status)
        self.assertTrue(session.echo_is_on())
        self.assertEqual(self.copy.file_text(), stored)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
