"""Who may change the console's settings, tried against the real program.

The program runs with -test against the controller emulator, inside a
network namespace of the test's own with a second address (OTHER_ADDRESS,
outside the loopback network), so that a client can come from an address
other than the loopback's. Without namespaces the test is skipped (exit code 77).

Without any account, changes are served only to loopback clients; once an
account exists, every page needs credentials (Basic for scripts, the
session cookie for browsers), taken only over HTTPS or from the loopback;
failed sign-ins slow their address down; a change needs a Host header of
this host; sessions end with their account. No password, hash, token or
community shows up in a page, a console line or a response header.

Environment: QV_SERVER (the staged qvrlbnsvr), QV_EMULATOR (qvrlbn_emulator).
"""

import os
import re
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

from access_rig import (OTHER_ADDRESS, AccessRig, add_other_address,  # noqa: E402
                        exchange, session_cookie)
from console_rig import OneRigTestCase  # noqa: E402
from process_rig import bring_loopback_up, rerun_in_network_namespace  # noqa: E402

PASSWORD = "correct horse 7"
OPS_PASSWORD = "battery staple 9"
COMMUNITY = "n0t-public-community"
CHANGE = "func=SetSnmp&trap_client_1=127.0.0.1&trap_port_1=1162&check_error=on"


class AccessTest(OneRigTestCase):
    """One program for the whole class: the cases run in order, from a fresh
    install without accounts to accounts made and deleted."""
    rig_class = AccessRig
    rig_options = {"https": True,
                   "extra_settings": "<snmp><trap><community>%s</community></trap></snmp>"
                                     % COMMUNITY}
    seen = []  # every response header block and body, for the secrets check

    def ask(self, target, *, source=None, address="127.0.0.1", https=False, **options):
        """One request from `source` (the loopback when None) to the console
        on `address` (OTHER_ADDRESS when it comes from there)."""
        if source == OTHER_ADDRESS:
            address = OTHER_ADDRESS
        scheme, port = ("https", self.rig.https_port) if https else ("http", self.rig.port)
        url = "%s://%s:%d%s" % (scheme, address, port, target)
        status, headers, body = exchange(url, source=source, **options)
        self.seen.append((headers, body))
        return status, headers, body

    def settings(self):
        return self.rig.settings()

    def test_1_without_accounts_changes_come_only_from_this_host(self):
        status, _, body = self.ask("/snmp.cgi", source=OTHER_ADDRESS, data=CHANGE)
        self.assertEqual(status, 403)
        self.assertIn("qvrlbnsvr -adduser NAME", body)
        # (The service may still be writing defaults back at its start: only
        # the refused destination must be missing.)
        self.assertNotIn("<port>48a</port>", self.settings())
        self.assertEqual(self.ask("/snmp.cgi", source=OTHER_ADDRESS)[0], 200,
                         "pages are still shown to everyone")

        status, _, _ = self.ask("/snmp.cgi", data=CHANGE)
        self.assertEqual(status, 200)
        self.assertIn("<port>48a</port>", self.settings())
        self.rig.output.wait_match(r"^Change by local, client 127\.0\.0\.1, page "
                                   r"snmp\.cgi\?func=SetSnmp: check_error, trap_client_1, trap_port_1$")
        status, _, body = self.ask("/snmp.cgi", host="rebind.example:%d" % self.rig.port,
                                   data=CHANGE)
        self.assertEqual(status, 403)
        self.assertIn("rebind.example", body)

    def test_2_an_account_made_while_running_closes_every_page(self):
        self.rig.add_user("admin", PASSWORD)
        self.assertEqual(stat.S_IMODE(os.stat(self.rig.users_path()).st_mode), 0o600)
        # The running service sees the new file at the next request.
        status, headers, _ = self.ask("/controllers.cgi")
        self.assertEqual(status, 401)
        self.assertEqual(headers["www-authenticate"], 'Basic realm="qvrlbnsvr", charset="UTF-8"')

    def test_3_credentials_table(self):
        port = self.rig.port
        cases = [
            ("no credentials, this host", {}, 401),
            ("wrong password, this host", {"basic": ("admin", "nope")}, 401),
            ("right Basic, this host", {"basic": ("admin", PASSWORD)}, 200),
            ("right Basic over plain HTTP from elsewhere",
             {"basic": ("admin", PASSWORD), "source": OTHER_ADDRESS}, 403),
            ("no credentials over plain HTTP from elsewhere", {"source": OTHER_ADDRESS}, 403),
            ("a change under a rebinding name",
             {"basic": ("admin", PASSWORD), "host": "rebind.example:%d" % port,
              "data": CHANGE}, 403),
            ("a change under this host's address",
             {"basic": ("admin", PASSWORD), "host": "127.0.0.1:%d" % port, "data": CHANGE}, 200),
            ("right Basic over HTTPS from elsewhere",
             {"basic": ("admin", PASSWORD), "source": OTHER_ADDRESS, "https": True}, 200),
            ("wrong Basic over HTTPS from elsewhere",
             {"basic": ("admin", "nope"), "source": OTHER_ADDRESS, "https": True}, 401),
            ("no credentials over HTTPS from elsewhere",
             {"source": OTHER_ADDRESS, "https": True}, 401),
            ("a change over HTTPS from elsewhere",
             {"basic": ("admin", PASSWORD), "source": OTHER_ADDRESS, "https": True,
              "data": CHANGE}, 200),
            ("a change over HTTPS under a rebinding name",
             {"basic": ("admin", PASSWORD), "source": OTHER_ADDRESS, "https": True,
              "host": "rebind.example:%d" % self.rig.https_port, "data": CHANGE}, 403),
        ]
        for name, options, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.ask("/snmp.cgi", **options)[0], expected)
        self.rig.output.wait_match(r'^Sign-in failed for user "admin", client 127\.0\.0\.1$')
        status, _, body = self.ask("/snmp.cgi", source=OTHER_ADDRESS, accept="text/html")
        self.assertEqual(status, 200)
        self.assertIn("Sign in at https://%s:%d/ instead." % (OTHER_ADDRESS, self.rig.https_port),
                      body)
        self.assertNotIn('id="signin-form"', body, "no password form over plain HTTP")
        status, _, body = self.ask("/snmp.cgi", source=OTHER_ADDRESS, https=True,
                                   accept="text/html")
        self.assertEqual(status, 200)
        self.assertIn('id="signin-form"', body, "the form over HTTPS")

    def test_4_the_sixth_failure_waits(self):
        # An address of its own: the loopback network has many.
        for attempt in range(5):
            status, _, _ = self.ask("/controllers.cgi", address="127.0.0.3", source="127.0.0.3",
                                    basic=("admin", "guess %d" % attempt))
            self.assertEqual(status, 401, attempt)
        status, headers, _ = self.ask("/controllers.cgi", address="127.0.0.3",
                                      source="127.0.0.3", basic=("admin", PASSWORD))
        self.assertEqual(status, 429)
        self.assertEqual(headers["retry-after"], "60")
        self.rig.output.wait_match(r'^Sign-in failed for user "admin", client 127\.0\.0\.3; '
                                   r"further sign-ins from this address wait 60 s$")
        self.assertEqual(self.ask("/controllers.cgi", basic=("admin", PASSWORD))[0], 200,
                         "other addresses are not slowed")

    def sign_in(self, name, password, **where):
        status, headers, _ = self.ask("/signin.cgi", accept="text/html",
                                      data="user=%s&password=%s&next=snmp.cgi"
                                      % (name, password.replace(" ", "+")), **where)
        self.assertEqual(status, 303)
        self.assertEqual(headers["location"], "snmp.cgi")
        flags = "; Path=/; HttpOnly; SameSite=Strict" + ("; Secure" if where.get("https") else "")
        self.assertTrue(headers["set-cookie"].endswith(flags), headers["set-cookie"])
        cookie = session_cookie(headers)
        self.assertIsNotNone(cookie, headers)
        return cookie

    def test_5_a_browser_session_ends_with_its_account(self):
        self.rig.add_user("ops", OPS_PASSWORD)
        cookie = self.sign_in("ops", OPS_PASSWORD)
        status, _, body = self.ask("/snmp.cgi", cookie=cookie, accept="text/html")
        self.assertEqual(status, 200)
        self.assertIn('<span id="user">ops</span>', body)
        self.assertIn('href="signout.cgi"', body)

        code, output = self.rig.tool("-deluser", "ops")
        self.assertEqual(code, 0, output)
        status, _, body = self.ask("/snmp.cgi", cookie=cookie, accept="text/html")
        self.assertIn('id="signin-form"', body, "the deleted user's session has ended")

        remote = {"source": OTHER_ADDRESS, "https": True}
        cookie = self.sign_in("admin", PASSWORD, **remote)
        self.assertEqual(self.ask("/snmp.cgi", cookie=cookie, data=CHANGE, **remote)[0], 200)
        status, _, body = self.ask("/snmp.cgi", cookie=cookie, accept="text/html",
                                   source=OTHER_ADDRESS)
        self.assertNotIn('<span id="user">', body, "the session is not taken over plain HTTP")

        cookie = self.sign_in("admin", PASSWORD)
        self.assertEqual(self.ask("/snmp.cgi", cookie=cookie, data=CHANGE)[0], 200)
        status, _, body = self.ask("/signout.cgi", cookie=cookie, accept="text/html")
        self.assertIn("You have signed out.", body)
        status, _, body = self.ask("/snmp.cgi", cookie=cookie, accept="text/html")
        self.assertIn('id="signin-form"', body, "a change needs a sign-in again")

    def test_6_no_secret_shows_anywhere(self):
        with open(self.rig.users_path()) as users:
            stored = users.read()
        hashes = re.findall(r"\$argon2id\$[^<\s]+", stored)
        self.assertTrue(hashes, stored)
        self.assertNotIn(PASSWORD, stored)
        cookies = set()
        texts = []
        for headers, body in self.seen:
            cookies.add(session_cookie(headers))
            texts.append(body)
            texts.extend("%s: %s" % item for item in headers.items() if item[0] != "set-cookie")
        texts.append(self.rig.output.text())
        tokens = [cookie.split("=", 1)[1] for cookie in cookies if cookie]
        self.assertTrue(tokens)
        for text in texts:
            for secret in [PASSWORD, OPS_PASSWORD, COMMUNITY] + hashes + tokens:
                self.assertNotIn(secret, text)
        for name in ("qvrlbnsvr.conf", "qvrlbnusers.conf"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.rig.path("prog"), name)).st_mode)
            self.assertEqual(mode, 0o600, name)


if __name__ == "__main__":
    if sys.argv[1:] != ["--in-namespace"]:
        sys.exit(rerun_in_network_namespace(__file__, ["--in-namespace"], timeout=280))
    bring_loopback_up()
    if not add_other_address():
        print("no second address can be added in the namespace: skipped")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
