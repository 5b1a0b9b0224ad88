"""A browser signs in to the console over HTTPS, changes a trap destination
and signs out, against the real program.

The test makes a certificate authority of its own, installs a certificate it
signs for localhost as the console's console.crt and console.key, and puts
the authority into a fresh NSS database that headless chromium trusts (its
HOME is the test's). So the browser checks the console's certificate as a
user's browser would, and the session cookie is the Secure one of HTTPS.

Environment: QV_SERVER (the staged qvrlbnsvr), QV_EMULATOR (qvrlbn_emulator).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import browsers  # noqa: E402
from access_rig import AccessRig  # noqa: E402

PASSWORD = "correct horse 7"


def run(*args):
    done = subprocess.run(list(args), capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("%s failed: %s" % (args[0], (done.stdout + done.stderr).decode()))


def make_authority_and_pair(folder):
    """(CA certificate path, console.crt bytes, console.key bytes): a CA, and a
    P-256 certificate for localhost and 127.0.0.1 that it signs."""
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=qv test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    key, csr, crt = (os.path.join(folder, name) for name in ("console.key", "console.csr",
                                                             "console.crt"))
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w") as out:
        out.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "extendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
        "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", extensions)
    with open(crt, "rb") as c, open(ca_crt, "rb") as a, open(key, "rb") as k:
        return ca_crt, c.read() + a.read(), k.read()


def trusting_home(folder, ca_crt):
    """A HOME whose NSS database trusts the CA, as chromium reads it."""
    home = os.path.join(folder, "home")
    database = "sql:" + os.path.join(home, ".pki", "nssdb")
    os.makedirs(os.path.join(home, ".pki", "nssdb"))
    run("certutil", "-N", "-d", database, "--empty-password")
    run("certutil", "-A", "-d", database, "-n", "qv test CA", "-t", "C,,", "-i", ca_crt)
    return home


@unittest.skipUnless(browsers.chromium_path(), "chromium is not installed")
@unittest.skipUnless(shutil.which("certutil"), "certutil (libnss3-tools) is not installed")
class BrowserSignInTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qvsignin-")
        ca_crt, chain, key = make_authority_and_pair(self.folder)
        self.rig = AccessRig(controllers=1, https=True,
                             program_files={"console.crt": chain, "console.key": key})
        self.rig.add_user("admin", PASSWORD)
        self.browser = browsers.DevToolsPipe(env=dict(os.environ,
                                                      HOME=trusting_home(self.folder, ca_crt)))

    def tearDown(self):
        self.browser.close()
        code = self.rig.stop_server()
        output = self.rig.output.text()
        self.rig.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.assertEqual(code, 0, output[-3000:])

    def url(self, page):
        return "https://localhost:%d/%s" % (self.rig.https_port, page)

    def submit(self, form_id):
        self.browser.evaluate("document.getElementById(%s).submit()" % json.dumps(form_id))

    def test_sign_in_change_a_destination_and_sign_out(self):
        browser = self.browser
        browser.open_page(self.url("snmp.cgi"))
        browser.wait_for("document.getElementById('signin-form') !== null")
        self.assertIn("Sign in to use the console.", browser.evaluate("document.body.innerText"))
        browser.evaluate("document.getElementById('user').value = 'admin';"
                         "document.getElementById('password').value = %s" % json.dumps(PASSWORD))
        self.submit("signin-form")
        browser.wait_for("document.getElementById('snmp-form') !== null")
        self.assertEqual(browser.evaluate("document.getElementById('user').textContent"), "admin")

        cookies = browser.call("Network.getCookies", {"urls": [self.url("")]},
                               session=browser.session)["cookies"]
        session = [cookie for cookie in cookies if cookie["name"] == "qvrlbnsvr_session"]
        self.assertEqual(len(session), 1, cookies)
        self.assertTrue(session[0]["httpOnly"])
        self.assertTrue(session[0]["secure"])
        self.assertEqual(session[0]["sameSite"], "Strict")
        self.assertEqual(session[0]["path"], "/")
        self.assertEqual(browser.evaluate("document.cookie"), "", "no script reads the session")

        browser.evaluate("document.querySelector('[name=trap_client_2]').value = '127.0.0.1';"
                         "document.querySelector('[name=trap_port_2]').value = '2162'")
        self.submit("snmp-form")
        browser.wait_for("document.getElementById('saved') !== null && "
                         "document.getElementById('saved').textContent.includes('2162')")
        self.assertIn("<port>872</port>", self.rig.settings())
        self.rig.output.wait_match(r"^Change by admin, client 127\.0\.0\.1, page "
                                   r"snmp\.cgi\?func=SetSnmp: .*trap_client_2")

        browser.evaluate("document.getElementById('signout').click()")
        browser.wait_for("document.body.innerText.includes('You have signed out.')")

        # The change now needs a sign-in again: the form is not even shown.
        browser.open_page(self.url("snmp.cgi"))
        browser.wait_for("document.getElementById('signin-form') !== null")
        # A form sent anyway (as a page of the console would send it) is
        # answered with the sign-in page and changes nothing.
        browser.evaluate(
            "const form = document.createElement('form'); form.method = 'post';"
            "form.action = 'snmp.cgi';"
            "for (const [name, value] of [['func', 'SetSnmp'], ['trap_client_3', '127.0.0.1'],"
            "                             ['trap_port_3', '3162']]) {"
            "  const input = document.createElement('input'); input.name = name;"
            "  input.value = value; form.appendChild(input); }"
            "document.body.appendChild(form); form.submit()")
        browser.wait_for("document.getElementById('signin-form') !== null && "
                         "!document.querySelector('form[action=\"snmp.cgi\"]')")
        self.assertNotIn("<port>c5a</port>", self.rig.settings())


if __name__ == "__main__":
    unittest.main(verbosity=2)
