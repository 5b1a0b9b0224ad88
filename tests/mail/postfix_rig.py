"""Private Postfix instances (and a Dovecot auth service behind them) for the
mail tests: everything lives in one temporary folder, listens on loopback
ports only and hands every message to a sink that writes it to a file, so
nothing leaves this machine."""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import free_port, wait_for  # noqa: E402

SINK_SCRIPT = r'''import os, sys
folder, queue_id, sender = sys.argv[1], sys.argv[2], sys.argv[3]
recipients = sys.argv[4:]
data = sys.stdin.buffer.read()
path = os.path.join(folder, queue_id)
with open(path + ".tmp", "wb") as out:
    out.write(("sender=%s\n" % sender).encode())
    for r in recipients:
        out.write(("recipient=%s\n" % r).encode())
    out.write(b"\n")
    out.write(data)
os.rename(path + ".tmp", path + ".eml")
'''

MASTER_CF = """\
{listen} inet n - n - - smtpd
{implicit}
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
tlsmgr    unix  - - n 1000? 1 tlsmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
sink      unix  - n n - - pipe flags= user=nobody argv=/usr/bin/python3 {dir}/sink.py {dir}/sink ${{queue_id}} ${{sender}} ${{recipient}}
"""

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {dir}/queue
data_directory = {dir}/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
maillog_file = {dir}/maillog
maillog_file_prefixes = {dir}
myhostname = localhost
mydomain = localdomain
myorigin = $myhostname
mydestination =
inet_interfaces = {address}
inet_protocols = ipv4
mynetworks = {networks}
relayhost =
default_transport = sink
relay_transport = sink
local_transport = sink
virtual_transport = sink
sink_destination_recipient_limit = 100
alias_maps =
alias_database =
local_recipient_maps =
biff = no
smtputf8_enable = no
smtpd_banner = $myhostname ESMTP
smtpd_recipient_restrictions = check_recipient_access inline:{{ {{ refused@example.test = 550 5.1.1 refused here }} }}, permit_mynetworks, reject_unauth_destination
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
smtpd_sasl_auth_enable = {sasl_enable}
smtpd_sasl_security_options = noanonymous
smtpd_sasl_local_domain = $myhostname
smtpd_tls_auth_only = no
"""

CYRUS_CF = """\
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
cyrus_sasl_config_path = {dir}/sasl
"""

DOVECOT_CF = """\
smtpd_sasl_type = dovecot
smtpd_sasl_path = {dir}/dovecot-run/auth-client
"""

TLS_CF = """\
smtpd_tls_security_level = may
smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
"""

DOVECOT_CONF = """\
base_dir = {dir}/dovecot-run
state_dir = {dir}/dovecot-state
log_path = {dir}/dovecot.log
protocols =
listen = 127.0.0.1
ssl = no
shutdown_clients = yes
auth_mechanisms = {mechs}
auth_realms = localhost
auth_default_realm = localhost
auth_verbose = yes
auth_failure_delay = 0
default_internal_user = dovecot
default_login_user = dovenull
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%n {dir}/dovecot-users
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home=/nonexistent
}}
service auth {{
  unix_listener auth-client {{
    mode = 0666
  }}
}}
"""


def make_certificate(folder, name, ip=None):
    """A self-signed certificate (its own CA) for `name`; (cert, key) paths."""
    cert = os.path.join(folder, name + ".crt")
    key = os.path.join(folder, name + ".key")
    alt = "DNS:" + name + (",IP:" + ip if ip else "")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=" + name, "-addext", "subjectAltName=" + alt,
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o644)
    return cert, key


class PostfixRig:
    """One private Postfix instance. `sasl` is "cyrus", "dovecot" or None;
    `mechs` the mechanism names the SASL side offers. It listens on
    `address` and relays for `networks` (loopback unless told otherwise: a
    bench's own network namespaces)."""

    def __init__(self, folder, sasl="cyrus", mechs=("PLAIN",), users=None, cert=None,
                 implicit_tls=False, address="127.0.0.1", networks="127.0.0.0/8", port=None):
        self.dir = folder
        self.address = address
        self.networks = networks
        self.sasl = sasl
        self.mechs = list(mechs)
        self.users = users or {"ann": "apple-pie"}
        self.cert = cert
        self.port = port or free_port()
        self._port_drawn = port is None  # a drawn port may be drawn again
        self.implicit_port = free_port() if implicit_tls else None
        self.sink = os.path.join(folder, "sink")
        self._dovecot = None
        self._postfix = None
        self._started = False

    def _write(self, name, text, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, mode)
        return path

    def start(self):
        os.chmod(self.dir, 0o755)
        os.makedirs(self.sink, exist_ok=True)
        os.chmod(self.sink, 0o777)
        for sub in ("queue", "data"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        postfix = pwd.getpwnam("postfix")
        os.chown(os.path.join(self.dir, "data"), postfix.pw_uid, postfix.pw_gid)
        self._write("sink.py", SINK_SCRIPT)
        main = MAIN_CF.format(dir=self.dir, sasl_enable="yes" if self.sasl else "no",
                              address=self.address, networks=self.networks)
        if self.sasl == "cyrus":
            main += CYRUS_CF.format(dir=self.dir)
            self._setup_cyrus()
        elif self.sasl == "dovecot":
            main += DOVECOT_CF.format(dir=self.dir)
            self._setup_dovecot()
        if self.cert:
            main += TLS_CF.format(cert=self.cert[0], key=self.cert[1])
        self._write("main.cf", main)
        # A port drawn free may be taken by a test running alongside before
        # postfix binds it: postfix then says so and ends, and is started
        # again on other ports.
        for attempt in range(5 if self._port_drawn else 1):
            if attempt > 0:
                self.port = free_port()
                self.implicit_port = free_port() if self.implicit_port else None
            if self._start_on_ports():
                return
        raise AssertionError("postfix found no free port:\n%s" % self.log())

    def _start_on_ports(self):
        """Starts postfix on self.port (and self.implicit_port): True once it
        answers, False when a port was taken; raises on other failures."""
        implicit = ""
        if self.implicit_port:
            implicit = ("127.0.0.1:%d inet n - n - - smtpd -o smtpd_tls_wrappermode=yes"
                        " -o smtpd_tls_security_level=encrypt" % self.implicit_port)
        self._write("master.cf", MASTER_CF.format(listen="%s:%d" % (self.address, self.port),
                                                  implicit=implicit, dir=self.dir))
        taken_before = self.log().count("Address already in use")
        # In the foreground, so the master process is this test's child and
        # is reaped by it.
        self._postfix = subprocess.Popen(["postfix", "-c", self.dir, "start-fg"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._started = True
        wait_for(lambda: self._postfix.poll() is not None or self._answers(self.port),
                 "postfix on port %d" % self.port, 20)
        if self._postfix.poll() is None:
            return True
        errors = self._postfix.stderr.read()
        self._postfix.stderr.close()
        # The mail log may be written a moment after the master has ended.
        give_up = time.monotonic() + 5
        while time.monotonic() < give_up:
            if self.log().count("Address already in use") > taken_before:
                return False
            time.sleep(0.05)
        raise AssertionError("postfix did not start: %s\n%s" % (errors, self.log()))

    def _answers(self, port):
        try:
            with socket.create_connection((self.address, port), timeout=2) as probe:
                return probe.recv(100).startswith(b"220")
        except OSError:
            return False

    def _setup_cyrus(self):
        sasl = os.path.join(self.dir, "sasl")
        os.makedirs(sasl, exist_ok=True)
        db = os.path.join(self.dir, "sasldb2")
        with open(os.path.join(sasl, "smtpd.conf"), "w") as out:
            out.write("pwcheck_method: auxprop\nauxprop_plugin: sasldb\n"
                      "sasldb_path: %s\nmech_list: %s\n" % (db, " ".join(self.mechs)))
        for user, password in self.users.items():
            subprocess.run(["saslpasswd2", "-f", db, "-u", "localhost", "-c", "-p", user],
                           input=password.encode(), check=True)
        postfix = pwd.getpwnam("postfix")
        os.chown(db, postfix.pw_uid, postfix.pw_gid)
        os.chmod(db, 0o600)

    def _setup_dovecot(self):
        lines = "".join("%s:{PLAIN}%s\n" % (u, p) for u, p in self.users.items())
        self._write("dovecot-users", lines, 0o644)
        conf = self._write("dovecot.conf", DOVECOT_CONF.format(
            dir=self.dir, mechs=" ".join(m.lower() for m in self.mechs)))
        self._dovecot = subprocess.Popen(["dovecot", "-F", "-c", conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(os.path.join(self.dir, "dovecot-run", "auth-client")),
                 "dovecot's auth socket", 20)

    def stop(self):
        # "postfix stop" signals the master through its pid file; the
        # foreground start-up script ends when the master does. Dovecot's
        # master leaves on SIGTERM.
        if self._postfix is not None and self._postfix.poll() is None:
            subprocess.run(["postfix", "-c", self.dir, "stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self._dovecot is not None and self._dovecot.poll() is None:
            self._dovecot.terminate()
        for process in (self._postfix, self._dovecot):
            if process is not None:
                try:
                    process.wait(20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                if process.stderr is not None:
                    process.stderr.close()
        self._postfix = None
        self._dovecot = None
        self._started = False

    def messages(self):
        """The delivered messages: (envelope lines, message bytes) each."""
        found = []
        for name in sorted(os.listdir(self.sink)):
            if name.endswith(".eml"):
                with open(os.path.join(self.sink, name), "rb") as f:
                    envelope, _, data = f.read().partition(b"\n\n")
                found.append((envelope.decode().splitlines(), data))
        return found

    def wait_message(self, limit=20):
        return wait_for(lambda: self.messages(), "a delivered message", limit)[0]

    def log(self):
        try:
            with open(os.path.join(self.dir, "maillog"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""
