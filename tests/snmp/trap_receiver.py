"""snmptrapd as a trap receiver for tests: it logs every trap in a format
that shows the version, the community, the destination address and port and
every binding, strings in hex, so that tests compare the bytes exactly."""

import os
import re
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import wait_for  # noqa: E402

SYS_UPTIME = ".1.3.6.1.2.1.1.3.0"
SNMP_TRAP_OID = ".1.3.6.1.6.3.1.1.4.1.0"
SYS_DESCR = ".1.3.6.1.2.1.1.1.0"
END = " END-OF-TRAP"
LOG_FORMAT = "TRAP %s %u %b%V|%v" + END + "\\n"




def default_snmptrapd():
    """snmptrapd from the system folders, or None."""
    return shutil.which("snmptrapd", path="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Receiver:
    """snmptrapd on the given loopback UDP ports, logging to a file."""

    def __init__(self, folder, ports, communities=("public",), address="0.0.0.0",
                 snmptrapd=None, mib_dirs=None, users=()):
        """`mib_dirs`: folders of the trap MIB and the modules it imports;
        given, snmptrapd loads them and logs names and decoded values
        (parse those with parse_named_trap) instead of numbers and hex.
        `users`: SNMPv3 users, (engine ID in hex or None for the receiver's
        own, user, auth protocol, auth pass phrase, priv pass phrase)."""
        self.log = os.path.join(folder, "traps.log")
        conf = os.path.join(folder, "snmptrapd.conf")
        with open(conf, "w") as out:
            for community in communities:
                out.write("authCommunity log %s\n" % community)
            for engine, user, auth, auth_pass, priv_pass in users:
                out.write("createUser %s%s %s %s AES %s\n" % (
                    "-e 0x%s " % engine if engine else "", user, auth, auth_pass, priv_pass))
                out.write("authUser log %s\n" % user)
        state = os.path.join(folder, "state")
        os.makedirs(state, exist_ok=True)
        env = dict(os.environ, SNMP_PERSISTENT_DIR=state, MIBS="", MIBDIRS="")
        output = ["-On", "-Ox", "-Ot", "--hexOutputLength=0"]
        if mib_dirs:
            env.update(MIBDIRS=":".join(mib_dirs), MIBS="SNMPv2-MIB:QVRLBN-TRAP-MIB")
            output = ["-OQ", "-Ot"]
        listen = ",".join("udp:%s:%d" % (address, port) for port in ports)
        self.process = subprocess.Popen(
            [snmptrapd or default_snmptrapd(), "-f", "-Lf", self.log, "-C", "-c", conf, "-n"] +
            output + ["-F", LOG_FORMAT, listen],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        wait_for(lambda: "NET-SNMP version" in self._text() or self.process.poll() is not None,
                 "snmptrapd to start", 10)
        if self.process.poll() is not None:
            raise AssertionError("snmptrapd ended: " + self._text())

    def _text(self):
        try:
            with open(self.log, "rb") as log:
                return log.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def entries(self):
        """Every trap logged so far, as logged."""
        return re.findall(r"TRAP .*?" + END, self._text(), re.S)

    def traps(self):
        """Every trap logged so far, parsed."""
        return [parse_trap(entry) for entry in self.entries()]

    def wait_traps(self, count):
        wait_for(lambda: len(self.traps()) >= count, "%d traps" % count, 10)
        return self.traps()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def parse_trap(entry):
    """{version, community, port, bindings: [(oid, type, value)]}"""
    head, _, bindings = entry[:-len(END)].partition("|")
    match = re.match(r"TRAP (\d) (\S*) UDP: \[[0-9.]+\]:\d+->\[([0-9.]+)\]:(\d+)(.*)$",
                     head, re.S)
    if not match:
        raise AssertionError("unexpected trap line: %r" % entry)
    version, community, address, port, first = match.groups()
    parsed = []
    for binding in [first.strip()] + bindings.split("|"):
        oid, _, value = binding.partition(" = ")
        kind, _, data = value.partition(": ")
        if not data:
            kind, data = "Timeticks", kind
        if kind == "Hex-STRING":
            data = bytes.fromhex(data)
        parsed.append((oid.strip(), kind, data.strip() if isinstance(data, str) else data))
    return {"version": version, "community": community, "address": address,
            "port": int(port), "bindings": parsed}


def parse_named_trap(entry):
    """The bindings of a trap logged with the MIB loaded: [(name, value)],
    values as snmptrapd decodes them."""
    bindings = entry[:-len(END)].partition("|")[2]
    first = re.sub(r"^TRAP .*?->\[[0-9.]+\]:\d+", "", entry.partition("|")[0], flags=re.S)
    return [tuple(part.strip() for part in binding.partition(" = ")[::2])
            for binding in [first] + bindings.split("|")]
