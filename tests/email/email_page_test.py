"""The e-mail page of the real program, against the controller emulator: its
changes over HTTP as curl sends them, its forms filled and submitted in
headless chromium, and its test e-mail against a private Postfix with SASL.

Environment: QV_SERVER (the staged qvrlbnsvr), QV_EMULATOR (qvrlbn_emulator).
Run one group with: email_page_test.py -v EmailPageCurlTest
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "console_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "mail"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import browsers  # noqa: E402
from console_rig import Rig, run_curl, split_response  # noqa: E402
from process_rig import free_port, wait_for  # noqa: E402

PARAMETER_ERROR = "Parameter error."
PORT_MESSAGE = "Port number should be in the range 1 to 65535."
NAME_MESSAGE = "Name can only contain ''-'',''_'',letters and numbers."
SAVED = "SMTP settings saved."
ADDED = "Recipient added."
DELETED = "Recipient deleted."
LEVELS_CHANGED = "Recipient levels changed."
TEST_SENT = "Test e-mail sent."
PASSWORD = "apple-pie"


def good_smtp(**changes):
    """The SMTP form as the page accepts it; a value None drops the parameter."""
    params = {"func": "SetSmtp", "smtpadd": "10.0.0.2", "fromadd": "a", "lognamedd": "",
              "passdd": "", "port": "25", "enable": "1"}
    params.update(changes)
    return {name: value for name, value in params.items() if value is not None}


def good_recipient(**changes):
    params = {"func": "AddRecipient", "email": "ops@example.test", "name": "Ops",
              "check_error": "1"}
    params.update(changes)
    return {name: value for name, value in params.items() if value is not None}


class EmailRigCase(unittest.TestCase):
    rig_options = {}  # more options of the rig, set before setUp

    def setUp(self):
        self.rig = Rig(controllers=1, **self.rig_options)
        self.addCleanup(self._stop_rig)

    def _stop_rig(self):
        output = ""
        try:
            code = self.rig.stop_server()
            output = self.rig.output.text()
        finally:
            self.rig.stop()
        self.assertEqual(code, 0, output[-3000:])

    def mail_path(self):
        return os.path.join(self.rig.path("prog"), "qvrlbnemail.conf")

    def mail_file(self):
        """The e-mail settings file's text, empty when there is none."""
        try:
            with open(self.mail_path(), encoding="utf-8") as settings:
                return settings.read()
        except FileNotFoundError:
            return ""

    def stored(self):
        """(settings {element: text}, [(address, name, level)]) of the file."""
        root = ElementTree.fromstring(self.mail_file())
        settings = {child.tag: child.text or "" for child in root if child.tag != "Rcpt"}
        recipients = [(r.findtext("szMailAddress") or "", r.findtext("szName") or "",
                       int(r.findtext("byLevel")))
                      for r in root.iterfind("Rcpt/recipient")]
        return settings, recipients

    def post(self, params, *options):
        """Sends the form to email.cgi; the response body as text."""
        args = ["-i"]
        for name, value in params.items():
            args += ["--data-urlencode", "%s=%s" % (name, value)]
        code, raw = run_curl(*args, *options, self.rig.url("/email.cgi"))
        self.assertEqual(code, 0)
        status, _, body = split_response(raw)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        return body.decode("utf-8")

    def page(self, params):
        """The page document's root after posting `params`."""
        text = self.post(params)
        self.assertIn('<?xml-stylesheet type="text/xsl" href="email.xsl" ?>', text)
        return ElementTree.fromstring(text)

    def messages(self, page):
        return [(m.get("type"), m.text) for m in page.iterfind("messages/message")]


class EmailPageCurlTest(EmailRigCase):
    def test_without_a_file_the_page_has_no_smtp_and_no_recipients(self):
        for params in ({}, {"func": "ShowEmail"}, {"func": "other"}):
            with self.subTest(params=params):
                page = self.page(params)
                self.assertEqual(page.get("title"), "EMAIL Management")
                self.assertIsNone(page.find("setting/smtp"))
                self.assertEqual(list(page.find("setting/recipients")), [])
                self.assertEqual(self.messages(page), [])
        self.assertFalse(os.path.exists(self.mail_path()))

    def test_smtp_settings_cases(self):
        long_text = "x" * 64
        cases = [
            # label, changes, message (None: saved), stored uPort, stored byAuth
            ("as sent", {}, None, "25", "0"),
            ("notification off", {"enable": None}, None, "25", "2"),
            ("login", {"lognamedd": "ann", "passdd": PASSWORD}, None, "25", "1"),
            ("no port", {"port": None}, None, "0", "0"),
            ("port 65535", {"port": "65535"}, None, "65535", "0"),
            ("no password", {"passdd": None}, PARAMETER_ERROR, None, None),
            ("port 0", {"port": "0"}, PORT_MESSAGE, None, None),
            ("port 65536", {"port": "65536"}, PORT_MESSAGE, None, None),
            ("port 2a", {"port": "2a"}, PORT_MESSAGE, None, None),
            # 2^32 + 25: a 32-bit reading would wrap it around to 25.
            ("port past 32 bits", {"port": "4294967321"}, PORT_MESSAGE, None, None),
            ("64-character server", {"smtpadd": long_text}, PARAMETER_ERROR, None, None),
            ("64-character sender", {"fromadd": long_text}, PARAMETER_ERROR, None, None),
            ("unknown TLS choice", {"tls": "sometimes"}, PARAMETER_ERROR, None, None),
        ]
        for label, changes, message, port, by_auth in cases:
            with self.subTest(label=label):
                before = self.mail_file()
                page = self.page(good_smtp(**changes))
                if message is not None:
                    self.assertEqual(self.messages(page), [("error", message)])
                    self.assertEqual(self.mail_file(), before)
                    continue
                self.assertEqual(self.messages(page), [("info", SAVED)])
                settings, _ = self.stored()
                self.assertEqual(settings["szSMTPServer"], "10.0.0.2")
                self.assertEqual(settings["uPort"], port)
                self.assertEqual(settings["byAuth"], by_auth)
                self.assertEqual(settings["byAuthType"], "0")
                smtp = page.find("setting/smtp")
                self.assertEqual(smtp.get("enabled"), "0" if by_auth == "2" else "1")
                self.assertEqual([child.tag for child in smtp],
                                 ["server", "from", "logname", "port", "tls", "passwordstored",
                                  "allowplaintext"])
                self.assertEqual(smtp.findtext("port"), port)

    def test_the_tls_choice_is_shown_and_saved_and_kept_when_not_sent(self):
        self.assertEqual(self.page(good_smtp(tls="implicit")).findtext("setting/smtp/tls"),
                         "implicit")
        self.assertEqual(self.stored()[0]["tls"], "implicit")
        # A form without the choice (an older page, a script) keeps it.
        self.assertEqual(self.page(good_smtp(port="465")).findtext("setting/smtp/tls"),
                         "implicit")
        self.assertEqual(self.stored()[0]["uPort"], "465")

    def test_recipient_cases(self):
        cases = [
            # label, params, message (None: added), stored name
            ("a leading blank is trimmed", good_recipient(email="bob@x.test", name=" Bob_1"),
             None, "Bob_1"),
            ("an empty name", good_recipient(email="anon@x.test", name=""), None, ""),
            ("a blank inside", good_recipient(email="bs@x.test", name="Bob Smith"),
             NAME_MESSAGE, None),
            ("no level", good_recipient(email="nl@x.test", check_error=None),
             PARAMETER_ERROR, None),
            ("no address", good_recipient(email=None), PARAMETER_ERROR, None),
            ("128-character address", good_recipient(email="a" * 128), PARAMETER_ERROR, None),
            ("listed already", good_recipient(email="bob@x.test"),
             "The address 'bob@x.test' is listed already.", None),
        ]
        expected = []
        for label, params, message, name in cases:
            with self.subTest(label=label):
                before = self.mail_file()
                page = self.page(params)
                if message is not None:
                    self.assertEqual(self.messages(page), [("error", message)])
                    self.assertEqual(self.mail_file(), before)
                    continue
                self.assertEqual(self.messages(page), [("info", ADDED)])
                expected.append((params["email"], name, 4))
                self.assertEqual(self.stored()[1], expected)
                shown = [(r.findtext("email"), r.findtext("name") or "",
                          [child.tag for child in r][2:]) for r in page.iterfind(
                              "setting/recipients/recipient")]
                self.assertEqual(shown, [(e, n, ["error"]) for e, n, _ in expected])

    def test_levels_and_deletion_in_name_order(self):
        for address, checks in (("a@x.test", ("check_info",)),
                                ("b@x.test", ("check_warn", "check_error")),
                                ("c@x.test", ("check_info", "check_warn", "check_error"))):
            params = {"func": "AddRecipient", "email": address, "name": "N"}
            params.update({check: "1" for check in checks})
            self.assertEqual(self.messages(self.page(params)), [("info", ADDED)])
        page = self.page({})
        levels = [[child.text for child in r][2:]
                  for r in page.iterfind("setting/recipients/recipient")]
        self.assertEqual(levels, [[" Information"], [" Warning", " Error"],
                                  [" Information", " Warning", " Error"]])
        self.assertEqual([r[2] for r in self.stored()[1]], [1, 6, 7])
        # check_0 comes first: it names an address that is not listed, so the
        # deletion stops there and b stays.
        page = self.page({"func": "DeleteRecipient", "check_1": "b@x.test",
                          "check_0": "missing@x.test"})
        self.assertEqual(self.messages(page),
                         [("error", "Failed to delete recipient 'missing@x.test'.")])
        self.assertEqual(len(self.stored()[1]), 3)
        page = self.page({"func": "DeleteRecipient", "check_1": "c@x.test",
                          "check_0": "a@x.test"})
        self.assertEqual(self.messages(page), [("info", DELETED)])
        self.assertEqual(self.stored()[1], [("b@x.test", "N", 6)])
        # A recipient's levels change in place.
        page = self.page({"func": "SetRecipientLevels", "email": "b@x.test",
                          "check_info": "1"})
        self.assertEqual(self.messages(page), [("info", LEVELS_CHANGED)])
        self.assertEqual(self.stored()[1], [("b@x.test", "N", 1)])

    def test_line_breaks_in_every_smtp_value_are_refused(self):
        self.page(good_recipient())
        before = self.mail_file()
        for line_break in ("\r", "\n", "\r\n"):
            injected = "x" + line_break + "RCPT TO:<victim@evil.test>"
            for form, field in ((good_smtp, "smtpadd"), (good_smtp, "fromadd"),
                                (good_smtp, "lognamedd"), (good_recipient, "email"),
                                (good_recipient, "name")):
                with self.subTest(field=field, line_break=repr(line_break)):
                    page = self.page(form(**{field: injected}))
                    self.assertEqual(self.messages(page), [("error", PARAMETER_ERROR)])
                    self.assertEqual(self.mail_file(), before)

    def test_the_password_is_never_shown_nor_stored_in_the_clear(self):
        page_text = self.post(good_smtp(lognamedd="ann", passdd=PASSWORD))
        html = self.post({}, "-H", "Accept: text/html")
        self.assertIn('id="passdd"', html)
        self.assertNotRegex(html, r'name="passdd"[^>]*value=')
        for where, text in (("page", page_text), ("html", html), ("file", self.mail_file()),
                            ("output", self.rig.output.text())):
            with self.subTest(where=where):
                self.assertNotIn(PASSWORD, text)
        self.assertEqual(os.stat(self.mail_path()).st_mode & 0o777, 0o600)
        self.assertTrue(os.path.exists(os.path.join(self.rig.path("prog"),
                                                    "qvrlbnemail.key")))

    def test_the_rendered_page_and_the_links_to_it(self):
        self.post(good_smtp(tls="starttls"))
        self.post(good_recipient())
        html = self.post({}, "-H", "Accept: text/html")
        for needle in ('<form class="fields" id="smtp-form"', 'name="smtpadd" maxlength="63"',
                       'value="10.0.0.2"', '<option value="starttls" selected',
                       '<table id="recipients">', 'name="check_1" value="ops@example.test"',
                       'id="add-form"', 'name="func" value="TestEmail"',
                       '<a href="controllers.cgi">Controllers</a>',
                       '<a href="snmp.cgi">SNMP</a>'):
            with self.subTest(needle=needle):
                self.assertIn(needle, html)
        with open(os.path.join(self.rig.path("prog"), "webguiroot/images/index.htm")) as index:
            self.assertIn('href="email.cgi"', index.read())


class EmailQueueTest(EmailRigCase):
    """The alerts waiting to be sent, on the page of the real program: an
    event from the emulator that the server refuses shows with its cause,
    and "Try now" sends it once the server is there."""

    def event(self, level, text):
        done = subprocess.run([os.environ["QV_EMULATOR"], "--dir", self.rig.path("emu"),
                               "--control", "event 0 %s %s" % (level, text)],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.stdout.strip(), "ok queued", done.stderr)

    def queue(self):
        page = self.page({})
        return {child.tag: child.text or "" for child in page.find("setting/queue")}

    def test_a_waiting_alert_is_shown_with_its_cause_and_try_now_sends_it(self):
        from scripted_tls_test import SmallServer
        port = free_port()
        self.page(good_smtp(smtpadd="127.0.0.1", port=str(port), fromadd="raid@example.test",
                            tls="off"))
        self.page(good_recipient())
        self.assertEqual(self.queue(), {"waiting": "0"})
        self.event("E", "Disk failed")
        # The poll fetches it within a cycle; the first try fails at once.
        queue = wait_for(lambda: self.queue().get("lastresult") == "failed" and self.queue(),
                         "the failed try on the page", 60)
        self.assertEqual(queue["waiting"], "1")
        self.assertEqual(queue["lastcause"], "the connection to 127.0.0.1:%d failed: "
                                             "Connection refused" % port)
        self.assertRegex(queue["lastattempt"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$")
        self.assertIn("nextattempt", queue)
        html = self.post({}, "-H", "Accept: text/html")
        self.assertIn('id="try-now"', html)
        self.assertIn("failed: the connection to 127.0.0.1:%d failed: Connection refused" % port,
                      html)

        server = SmallServer(port=port)
        self.addCleanup(server.close)
        page = self.page({"func": "TryMailNow"})
        self.assertEqual(self.messages(page),
                         [("info", "The queued e-mail alerts are being sent now.")])
        wait_for(lambda: b"Disk failed" in server.message, "the mail at the server", 60)
        queue = wait_for(lambda: self.queue().get("waiting") == "0" and self.queue(),
                         "an empty queue", 30)
        self.assertEqual(queue["lastresult"], "delivered")


@unittest.skipIf(browsers.chromium_path() is None, "chromium is not installed")
class EmailPageChromiumTest(EmailRigCase):
    def setUp(self):
        super().setUp()
        self.browser = browsers.DevToolsPipe()
        self.addCleanup(self.browser.close)

    def submit(self, script, button, done):
        """Runs `script` on the page, clicks `button`, waits for `done`."""
        self.browser.evaluate("document.title = 'old'; true")
        self.browser.evaluate(script + "; document.querySelector('%s').click(); true" % button)
        self.browser.wait_for("document.readyState === 'complete' && "
                              "document.title === 'EMAIL Management' && (%s)" % done)
        self.assertIsNone(self.browser.evaluate("document.querySelector('.message.error')"),
                          self.browser.evaluate("document.body.innerText"))

    def test_the_forms_change_the_file(self):
        self.browser.open_page(self.rig.url("/index.htm"))
        self.browser.wait_for("document.querySelector('a[href=\"email.cgi\"]') !== null")
        self.browser.evaluate("document.querySelector('a[href=\"email.cgi\"]').click(); true")
        # The form comes before the recipients in the page: wait for the
        # whole page, not only for the form's element.
        self.browser.wait_for("document.readyState === 'complete' && "
                              "document.title === 'EMAIL Management' && "
                              "document.querySelector('#smtp-form') !== null")
        self.assertEqual(self.browser.evaluate("document.querySelector('#no-recipients') "
                                               "!== null"), True)

        self.submit("document.querySelector('#smtpadd').value = 'mail.example.test';"
                    "document.querySelector('#port').value = '587';"
                    "document.querySelector('#fromadd').value = 'raid@example.test';"
                    "document.querySelector('#lognamedd').value = 'ann';"
                    "document.querySelector('#passdd').value = '%s';"
                    "document.querySelector('#tls').value = 'starttls';"
                    "document.querySelector('#enable').checked = false" % PASSWORD,
                    "#save-smtp", "document.querySelector('#smtpadd').value === "
                                  "'mail.example.test'")
        settings, _ = self.stored()
        self.assertEqual((settings["szSMTPServer"], settings["uPort"], settings["szMailFrom"],
                          settings["szLoginName"], settings["byAuth"], settings["tls"]),
                         ("mail.example.test", "587", "raid@example.test", "ann", "3",
                          "starttls"))
        shown = self.browser.evaluate(
            "[document.querySelector('#port').value, document.querySelector('#tls').value,"
            " document.querySelector('#enable').checked, document.querySelector('#passdd').value]")
        self.assertEqual(shown, ["587", "starttls", False, ""])

        for address, name, boxes in (("ops@example.test", "Ops", ("#add-warn",)),
                                     ("boss@example.test", "Boss", ("#add-info",))):
            ticks = ";".join("document.querySelector('%s').checked = true" % box
                             for box in boxes)
            self.submit("document.querySelector('#email').value = '%s';"
                        "document.querySelector('#name').value = '%s';%s"
                        % (address, name, ticks), "#add-recipient",
                        "document.body.innerText.includes('%s')" % address)
        self.assertEqual(self.stored()[1], [("ops@example.test", "Ops", 6),
                                            ("boss@example.test", "Boss", 5)])

        self.submit("document.querySelector('input[value=\"ops@example.test\"]').checked = true",
                    "#delete-recipients",
                    "!document.body.innerText.includes('ops@example.test')")
        self.assertEqual(self.stored()[1], [("boss@example.test", "Boss", 5)])
        self.assertNotIn(PASSWORD, self.browser.evaluate("document.documentElement.outerHTML"))
        self.assertNotIn(PASSWORD, self.rig.output.text())


    def message(self):
        return self.browser.evaluate(
            "(function () { var m = document.querySelector('.message');"
            " return m ? [m.className, m.querySelector('.text').innerText] : null; })()")

    def click_and_wait(self, script, button):
        """As submit, but whatever message comes; the message shown."""
        self.browser.evaluate("document.title = 'old'; true")
        self.browser.evaluate(script + "; document.querySelector('%s').click(); true" % button)
        self.browser.wait_for("document.readyState === 'complete' && "
                              "document.title === 'EMAIL Management'")
        return self.message()

    def test_confirmations_the_duplicate_the_password_and_levels_in_place(self):
        self.browser.open_page(self.rig.url("/email.cgi"))
        self.browser.wait_for("document.querySelector('#smtp-form') !== null")
        self.assertTrue(self.browser.evaluate("document.querySelector('#no-password') !== null"))
        fill = ("document.querySelector('#smtpadd').value = 'mail.example.test';"
                "document.querySelector('#fromadd').value = 'raid@example.test';"
                "document.querySelector('#lognamedd').value = 'ann';")
        self.assertEqual(self.click_and_wait(
            fill + "document.querySelector('#passdd').value = '%s'" % PASSWORD, "#save-smtp"),
            ["message info", SAVED])
        self.assertTrue(self.browser.evaluate(
            "document.querySelector('#password-stored') !== null"))
        # Saved again without typing the password: it is kept.
        self.assertEqual(self.click_and_wait("true", "#save-smtp"), ["message info", SAVED])
        self.assertTrue(self.browser.evaluate(
            "document.querySelector('#password-stored') !== null"))
        self.assertNotEqual(self.stored()[0]["szPassword"], "")
        # The plain-text box shows its warning while it is on.
        self.assertFalse(self.browser.evaluate(
            "document.querySelector('#plaintext-warning') !== null"))
        self.click_and_wait("document.querySelector('#allowplain').checked = true", "#save-smtp")
        self.assertTrue(self.browser.evaluate(
            "document.querySelector('#plaintext-warning') !== null"))
        self.assertEqual(self.stored()[0]["allowplaintext"], "1")

        add = ("document.querySelector('#email').value = 'ops@example.test';"
               "document.querySelector('#name').value = 'Ops'")
        self.assertEqual(self.click_and_wait(add, "#add-recipient"), ["message info", ADDED])
        self.assertEqual(self.click_and_wait(add, "#add-recipient"),
                         ["message error", "The address 'ops@example.test' is listed already."])
        self.assertEqual(self.stored()[1], [("ops@example.test", "Ops", 4)])

        self.assertEqual(self.click_and_wait(
            "document.querySelector('input[form=\"levels-1\"][name=\"check_info\"]')"
            ".checked = true", "#save-levels-1"), ["message info", LEVELS_CHANGED])
        self.assertEqual(self.stored()[1], [("ops@example.test", "Ops", 5)])
        self.assertTrue(self.browser.evaluate(
            "document.querySelector('input[form=\"levels-1\"][name=\"check_info\"]').checked"))

        self.assertEqual(self.click_and_wait(
            "document.querySelector('input[name=\"check_1\"]').checked = true",
            "#delete-recipients"), ["message info", DELETED])
        self.assertEqual(self.stored()[1], [])
        self.assertNotIn(PASSWORD, self.browser.evaluate("document.documentElement.outerHTML"))


class TestEmailTest(EmailRigCase):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="qv-emailpage-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def set_server(self, port, password=PASSWORD):
        page = self.page(good_smtp(smtpadd="127.0.0.1", port=str(port),
                                   fromadd="alarm@raid.test", lognamedd="ann",
                                   passdd=password, tls="off"))
        self.assertEqual(self.messages(page), [("info", SAVED)])

    def add_recipients(self):
        for address, name, check in (("ann@example.test", "Ann", "check_error"),
                                     ("bob@example.test", "Bob", "check_info")):
            self.page(good_recipient(email=address, name=name, **{
                "check_error": None, check: "1"}))

    def postfix(self):
        if os.geteuid() != 0 or shutil.which("postfix") is None:
            self.skipTest("needs root and Postfix (scripts/install-deps)")
        from postfix_rig import PostfixRig
        os.chmod(self.folder, 0o755)
        rig = PostfixRig(self.folder, sasl="cyrus", mechs=["PLAIN"],
                         users={"ann": PASSWORD})
        self.addCleanup(rig.stop)
        rig.start()
        return rig

    def test_delivered_to_every_recipient_through_the_real_server(self):
        rig = self.postfix()
        self.set_server(rig.port)
        self.add_recipients()
        page = self.page({"func": "TestEmail"})
        [(kind, text)] = self.messages(page)
        self.assertEqual(kind, "info", rig.log())
        # The server's answer is shown.
        self.assertRegex(text, r"^Test e-mail sent\. SMTP session with 127\.0\.0\.1:%d ended "
                               r"with 0x00000000; no TLS; last reply: 250 2\.0\.0 Ok: queued as "
                         % rig.port)
        envelope, data = rig.wait_message()
        self.assertEqual(envelope, ["sender=alarm@raid.test", "recipient=ann@example.test",
                                    "recipient=bob@example.test"])
        self.assertIn(b"\nSubject: corvane tech raid system information (test e-mail)\n", data)
        self.assertIn(b"This is a test e-mail of the QVR Inband Management Server.", data)
        wait_for(lambda: "sasl_username=ann" in rig.log(), "the SASL login in the mail log")
        # The levels stored are left as they were.
        self.assertEqual([r[2] for r in self.stored()[1]], [4, 1])
        self.assertNotIn(PASSWORD, ElementTree.tostring(page).decode())
        self.assertNotIn(PASSWORD, self.rig.output.text())

    def test_a_wrong_password_shows_the_code_and_the_servers_reply(self):
        rig = self.postfix()
        self.set_server(rig.port, password="wrong-pie")
        self.add_recipients()
        page = self.page({"func": "TestEmail"})
        [(kind, text)] = self.messages(page)
        self.assertEqual(kind, "error")
        self.assertRegex(text, r"^Failed to send test e-mail: SMTP session with "
                               r"127\.0\.0\.1:%d ended with 0xC000001B \(the server refused the "
                               r"login\); no TLS; last reply: 535 " % rig.port)
        self.assertNotIn("wrong-pie", text)
        self.assertNotIn("wrong-pie", self.rig.output.text())
        self.assertEqual(rig.messages(), [])

    def test_a_closed_port_shows_the_error_code(self):
        port = free_port()
        self.set_server(port)
        self.add_recipients()
        page = self.page({"func": "TestEmail"})
        self.assertEqual(self.messages(page), [
            ("error", "Failed to send test e-mail: SMTP session with 127.0.0.1:%d ended with "
                      "0xFFFFFFFF (the connection to 127.0.0.1:%d failed: Connection refused); "
                      "last reply: none" % (port, port))])
        html = self.post({"func": "TestEmail"}, "-H", "Accept: text/html")
        self.assertRegex(html, r'<div class="message error" role="alert">\s*'
                               r'<strong>Error: </strong>\s*<span class="text">'
                               r'Failed to send test e-mail')
        self.assertNotIn(PASSWORD, self.rig.output.text())
        # A link (GET) only shows the page; only the form's POST sends.
        code, raw = run_curl(self.rig.url("/email.cgi?func=TestEmail"))
        self.assertEqual(code, 0)
        self.assertEqual(self.messages(ElementTree.fromstring(raw)), [])

    def test_saving_with_an_empty_password_keeps_the_login_working_and_the_box_removes_it(self):
        rig = self.postfix()
        self.set_server(rig.port)
        self.add_recipients()
        # The form saved again as the page gives it: the password field empty.
        page = self.page(good_smtp(smtpadd="127.0.0.1", port=str(rig.port),
                                   fromadd="alarm@raid.test", lognamedd="ann", passdd="",
                                   tls="off", allowplainbox="1"))
        self.assertEqual(self.messages(page), [("info", SAVED)])
        self.assertEqual(page.findtext("setting/smtp/passwordstored"), "1")
        page = self.page({"func": "TestEmail"})
        self.assertEqual(self.messages(page)[0][0], "info", self.messages(page))
        rig.wait_message()
        # The box removes it: the login then fails.
        page = self.page(good_smtp(smtpadd="127.0.0.1", port=str(rig.port),
                                   fromadd="alarm@raid.test", lognamedd="ann", passdd="",
                                   clearpass="1", tls="off"))
        self.assertEqual(page.findtext("setting/smtp/passwordstored"), "0")
        page = self.page({"func": "TestEmail"})
        [(kind, text)] = self.messages(page)
        self.assertEqual(kind, "error")
        self.assertIn("0xC000001B (the server refused the login)", text)

    def test_without_recipients_nothing_is_sent(self):
        self.set_server(free_port())
        page = self.page({"func": "TestEmail"})
        self.assertEqual(self.messages(page), [
            ("error", "Failed to send test e-mail: there are no recipients.")])


if __name__ == "__main__":
    unittest.main()
