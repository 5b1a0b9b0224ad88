#!/usr/bin/python3
"""A fleet of storage servers, watched as a large site watches them: N
daemons, each with its own emulated controller in a network namespace of its
own, all on one bridge, with one Prometheus scraping every daemon, one
snmptrapd and one Postfix. Prints one table.

Started by bench/fleet, which builds first. One error event is raised on
every daemon at once, twice: with the mail server up, and with the mail
server down for the first 60 seconds. For each round: the time from the
event to its trap at snmptrapd and to its mail in the mailbox (p50, p99,
max) and how many alerts were lost (traps and mails that never came). Then
Prometheus's scrape duration (p99 over every scrape of the run) beside its
scrape of itself, and the daemons' median and largest RSS after the start
and at the end.

Everything runs inside a network namespace that the bench makes first (the
hub, holding the bridge, Prometheus, snmptrapd and Postfix); each daemon's
namespace hangs on the bridge through a veth pair. No packet leaves them.
Needs root. Stops by itself within 10 minutes, whatever happens. Asserts
nothing: what was lost shows as figures.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

BENCH = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(BENCH, "..", "tests")
for folder in ("lib", "mail", "snmp"):
    sys.path.insert(0, os.path.join(TESTS, folder))
from postfix_rig import PostfixRig  # noqa: E402
from process_rig import wait_for  # noqa: E402
from prometheus_rig import Prometheus, available as prometheus_missing  # noqa: E402
from trap_receiver import Receiver, default_snmptrapd  # noqa: E402

NAMESPACE_MARK = "QV_FLEET_IN_NAMESPACE"
HUB = "10.77.0.1"
NETWORK = "10.77.0.0/16"
BRIDGE = "qvfleet0"
CONSOLE_PORT = 7402
TRAP_PORT = 1162
SMTP_PORT = 2525
RECIPIENT = "ops@example.test"
LIMIT_S = 570.0       # the whole run, start to end: within 10 minutes
ROUND_LIMIT_S = 60.0  # how long a round waits for its alerts with the mail server up
MAIL_DOWN_S = 60.0
# With the mail server down, a mail is tried at once, after 30 s and after
# 60 s more (the retry pauses double): it arrives about 100 s after its event.
DOWN_ROUND_LIMIT_S = 200.0
STARTED = time.monotonic()


def log(text):
    print("[%6.1f s] %s" % (time.monotonic() - STARTED, text), file=sys.stderr, flush=True)


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command), done.stderr.strip()))
    return done.stdout


def address_of(index):
    return "10.77.%d.%d" % (1 + index // 250, 1 + index % 250)


class Processes:
    """Every process the bench starts, so that the deadline can end them all."""

    def __init__(self):
        self._lock = threading.Lock()
        self._all = []

    def start(self, command, **options):
        process = subprocess.Popen(command, **options)
        with self._lock:
            self._all.append(process)
        return process

    def end_all(self):
        with self._lock:
            running = [p for p in self._all if p.poll() is None]
        for process in running:
            process.terminate()
        for process in running:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


PROCESSES = Processes()


def main_settings():
    root = ElementTree.Element("root")
    trap = ElementTree.SubElement(ElementTree.SubElement(root, "snmp"), "trap")
    ElementTree.SubElement(trap, "levelflag").text = "7"
    destination = ElementTree.SubElement(trap, "trap1")
    ElementTree.SubElement(destination, "ip").text = HUB
    ElementTree.SubElement(destination, "port").text = "%x" % TRAP_PORT
    return ElementTree.tostring(root, xml_declaration=True, encoding="utf-8")


def mail_settings():
    root = ElementTree.Element("root")
    for name, value in (("byAuthType", "0"), ("byAuth", "0"), ("szMailFrom", "raid@example.test"),
                        ("szSMTPServer", HUB), ("uPort", str(SMTP_PORT))):
        ElementTree.SubElement(root, name).text = value
    entry = ElementTree.SubElement(ElementTree.SubElement(root, "Rcpt"), "recipient")
    ElementTree.SubElement(entry, "byLevel").text = "7"
    ElementTree.SubElement(entry, "szMailAddress").text = RECIPIENT
    ElementTree.SubElement(entry, "szName").text = "Ops"
    return ElementTree.tostring(root, xml_declaration=True, encoding="utf-8")


def place(source, target):
    """`target` as a hard link of `source` where the file system allows, a
    copy otherwise: the program finds its folder through the path it was
    started by."""
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


class Host:
    """One storage server: a network namespace on the bridge, an emulated
    controller and the daemon."""

    def __init__(self, index, root, build):
        self.index = index
        self.address = address_of(index)
        self.folder = os.path.join(root, "host%03d" % index)
        self.emulator_dir = os.path.join(self.folder, "emu")
        self.prog = os.path.join(self.folder, "prog")
        os.makedirs(self.emulator_dir)
        os.makedirs(self.prog)
        self._build = build
        # The namespace lives as long as this process holds it.
        self.holder = PROCESSES.start(["unshare", "-n", "sleep", "infinity"])
        own = os.readlink("/proc/self/ns/net")
        wait_for(lambda: self._namespace() not in (None, own), "host %d's namespace" % index, 20)
        self._wire()
        self.emulator = None
        self.daemon = None

    def _namespace(self):
        try:
            return os.readlink("/proc/%d/ns/net" % self.holder.pid)
        except OSError:
            return None

    def _inside(self, command):
        return ["nsenter", "-t", str(self.holder.pid), "-n"] + command

    def _wire(self):
        outer, inner = "qvh%d" % self.index, "qvd%d" % self.index
        run(["ip", "link", "add", outer, "type", "veth", "peer", "name", inner])
        run(["ip", "link", "set", inner, "netns", str(self.holder.pid)])
        run(["ip", "link", "set", outer, "master", BRIDGE, "up"])
        run(self._inside(["ip", "link", "set", "lo", "up"]))
        run(self._inside(["ip", "address", "add", self.address + "/16", "dev", inner]))
        run(self._inside(["ip", "link", "set", inner, "up"]))

    def start(self):
        stage = os.path.join(self._build, "stage")
        place(os.path.join(stage, "qvrlbnsvr"), os.path.join(self.prog, "qvrlbnsvr"))
        for data in ("webguiroot", "HTML"):
            os.symlink(os.path.join(stage, data), os.path.join(self.prog, data))
        with open(os.path.join(self.prog, "qvrlbnsvr.conf"), "wb") as out:
            out.write(main_settings())
        with open(os.path.join(self.prog, "qvrlbnemail.conf"), "wb") as out:
            out.write(mail_settings())
        emulator = os.path.join(self._build, "bin", "qvrlbn_emulator")
        self.emulator_log = os.path.join(self.folder, "emulator.log")
        with open(self.emulator_log, "wb") as out:
            self.emulator = PROCESSES.start(
                self._inside([emulator, "--dir", self.emulator_dir, "--controllers", "1"]),
                stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: "emulator ready" in self._read(self.emulator_log),
                 "host %d's emulator" % self.index, 30)
        self.daemon_log = os.path.join(self.folder, "daemon.log")
        with open(self.daemon_log, "wb") as out:
            self.daemon = PROCESSES.start(
                self._inside([os.path.join(self.prog, "qvrlbnsvr"), "-test"]), stdout=out,
                stderr=subprocess.STDOUT, cwd=self.prog,
                env=dict(os.environ, QVRLBN_SCSI_EMULATOR=self.emulator_dir))
        wait_for(lambda: "Configuration server runs on port" in self._read(self.daemon_log),
                 "host %d's daemon" % self.index, 30)

    @staticmethod
    def _read(path):
        with open(path, "rb") as log_file:
            return log_file.read().decode("latin-1")

    def raise_event(self, text):
        emulator = os.path.join(self._build, "bin", "qvrlbn_emulator")
        done = subprocess.run([emulator, "--dir", self.emulator_dir, "--control",
                               "event 0 E " + text], capture_output=True, text=True, timeout=30)
        return done.stdout.strip() == "ok queued"

    def rss_kib(self):
        try:
            with open("/proc/%d/status" % self.daemon.pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None


def make_hub():
    run(["ip", "link", "set", "lo", "up"])
    run(["ip", "link", "add", BRIDGE, "type", "bridge"])
    run(["ip", "address", "add", HUB + "/16", "dev", BRIDGE])
    run(["ip", "link", "set", BRIDGE, "up"])


def percentiles(values):
    if not values:
        return "-"
    ordered = sorted(values)

    def at(fraction):
        return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]
    return "%.2f / %.2f / %.2f s" % (at(0.5), at(0.99), ordered[-1])


MARK = re.compile(rb"fleet round (\d+) host (\d+):")


def marked(texts, round_number):
    """{host index: first text} of those that carry this round's mark."""
    found = {}
    for text in texts:
        match = MARK.search(text)
        if match and int(match.group(1)) == round_number:
            found.setdefault(int(match.group(2)), text)
    return found


def trap_texts(receiver):
    texts = []
    for trap in receiver.traps():
        value = trap["bindings"][2][2]
        texts.append(value if isinstance(value, bytes) else value.encode("latin-1"))
    return texts


def run_round(number, hosts, receiver, postfix, mail_down_s, limit_s, deadline):
    log("round %d: one error event on each of %d daemons%s" % (
        number, len(hosts), ", the mail server down for %d s" % mail_down_s if mail_down_s else ""))
    if mail_down_s:
        postfix.stop()
    raised = {}
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        def fire(host):
            raised[host.index] = time.monotonic()
            return host.raise_event("fleet round %d host %d: disk 2 failed" % (number, host.index))
        refused = list(pool.map(fire, hosts)).count(False)
    started = min(raised.values())
    restarted = not mail_down_s
    trap_seen, mail_seen = {}, {}
    give_up = min(deadline, started + limit_s)
    while time.monotonic() < give_up:
        now = time.monotonic()
        if not restarted and now - started >= mail_down_s:
            postfix.start()
            restarted = True
            log("round %d: mail server up again" % number)
        for index in marked(trap_texts(receiver), number):
            trap_seen.setdefault(index, now)
        for index in marked([data for _, data in postfix.messages()], number):
            mail_seen.setdefault(index, now)
        if len(trap_seen) == len(hosts) and len(mail_seen) == len(hosts):
            break
        time.sleep(0.1)
    if not restarted:
        postfix.start()
    trap_delays = [trap_seen[i] - raised[i] for i in trap_seen]
    mail_delays = [mail_seen[i] - raised[i] for i in mail_seen]
    log("round %d: %d traps, %d mails" % (number, len(trap_seen), len(mail_seen)))
    return {"traps": trap_delays, "mails": mail_delays, "refused": refused,
            "lost traps": len(hosts) - len(trap_seen), "lost mails": len(hosts) - len(mail_seen)}


def rss_figures(hosts):
    values = [kib for kib in (host.rss_kib() for host in hosts) if kib is not None]
    if not values:
        return "-"
    return "%.1f / %.1f MiB" % (statistics.median(values) / 1024, max(values) / 1024)


def scrape_p99(prometheus, job):
    values = sorted(prometheus.samples('scrape_duration_seconds{job="%s"}' % job, "10m"))
    if not values:
        return "-", 0
    return "%.2f ms" % (1000 * values[min(len(values) - 1, int(0.99 * len(values)))]), len(values)


def print_table(rows):
    width = max(len(row[0]) for row in rows)
    value_width = max(len(row[1]) for row in rows)
    for name, value, reference in rows:
        print("%-*s  %-*s  %s" % (width, name, value_width, value, reference))


def fleet(options):
    deadline = STARTED + LIMIT_S
    root = tempfile.mkdtemp(prefix="qvfleet-")
    os.chmod(root, 0o755)  # Postfix's own users reach its folder below
    hosts = []
    receiver = postfix = prometheus = None
    try:
        make_hub()
        log("making %d namespaces on the bridge" % options.daemons)
        for index in range(options.daemons):
            hosts.append(Host(index, root, options.build))
        for part in ("traps", "postfix"):
            os.makedirs(os.path.join(root, part))
        receiver = Receiver(os.path.join(root, "traps"), [TRAP_PORT], address=HUB)
        postfix = PostfixRig(os.path.join(root, "postfix"), sasl=None, address=HUB,
                             networks=NETWORK, port=SMTP_PORT)
        postfix.start()
        log("starting %d emulators and daemons" % len(hosts))
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(Host.start, hosts))
        prometheus = Prometheus(os.path.join(root, "prometheus"),
                                ["%s:%d" % (host.address, CONSOLE_PORT) for host in hosts],
                                scrape_interval="1s", evaluation_interval="1s",
                                scrape_timeout="1s", self_scrape=True)
        prometheus.wait_query('count(up{job="qvrlbnsvr"} == 1)',
                              lambda r: r and r[0][1] == len(hosts), "every daemon scraped", 120)
        log("every daemon is scraped")
        rss_at_start = rss_figures(hosts)
        rounds = [run_round(1, hosts, receiver, postfix, 0, ROUND_LIMIT_S, deadline),
                  run_round(2, hosts, receiver, postfix, MAIL_DOWN_S, DOWN_ROUND_LIMIT_S,
                            deadline)]
        fleet_p99, fleet_count = scrape_p99(prometheus, "qvrlbnsvr")
        self_p99, _ = scrape_p99(prometheus, "prometheus")
        rows = [("daemons (cores %d, load %.1f)" % (os.cpu_count(), os.getloadavg()[0]),
                 str(len(hosts)), "")]
        for number, result, title in ((1, rounds[0], "mail server up"),
                                      (2, rounds[1], "mail server down for the first 60 s")):
            rows += [("round %d (%s)" % (number, title), "", ""),
                     ("  event -> trap  p50 / p99 / max", percentiles(result["traps"]),
                      "a poll every 10 s"),
                     ("  event -> mail  p50 / p99 / max", percentiles(result["mails"]),
                      "a poll every 10 s" + (", retries after 30 s and 60 s more"
                                             if number == 2 else "")),
                     ("  alerts lost (traps + mails)",
                      "%d + %d" % (result["lost traps"], result["lost mails"]), "must be 0"),
                     ("  events the emulators refused", str(result["refused"]), "0")]
        rows += [("scrape duration p99 (%d scrapes)" % fleet_count, fleet_p99,
                  "target 5 ms; Prometheus scraping itself: " + self_p99),
                 ("daemon RSS median / largest", rss_figures(hosts),
                  "after the start: " + rss_at_start)]
        print_table(rows)
    finally:
        log("stopping")
        for part in (prometheus, receiver, postfix):
            if part is not None:
                try:
                    part.stop()
                except Exception as error:  # the others still stop
                    log("stop failed: %s" % error)
        PROCESSES.end_all()
        if options.keep:
            log("kept %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)


def end_at_the_limit():
    log("the run reached its limit of %d s: ending everything" % LIMIT_S)
    PROCESSES.end_all()
    os._exit(3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="build folder (stage/ and bin/)")
    parser.add_argument("--daemons", type=int, default=50, help="how many (1 to 1000)")
    parser.add_argument("--keep", action="store_true", help="keep the folder of the run")
    options = parser.parse_args()
    if not 1 <= options.daemons <= 1000:
        parser.error("--daemons takes 1 to 1000")
    if os.environ.get(NAMESPACE_MARK) != "1":
        if os.geteuid() != 0:
            sys.exit("bench/fleet: needs root (network namespaces, a bridge, Postfix)")
        for program, why in ((prometheus_missing(), "Prometheus"),
                             (None if default_snmptrapd() else "snmptrapd", "snmptrapd"),
                             (None if shutil.which("postfix") else "postfix", "Postfix")):
            if program:
                sys.exit("bench/fleet: %s is missing (%s; scripts/packages.txt)" % (why, program))
        inner = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)]
                               + sys.argv[1:], env=dict(os.environ, **{NAMESPACE_MARK: "1"}))
        sys.exit(inner.returncode)
    watchdog = threading.Timer(LIMIT_S + 15, end_at_the_limit)
    watchdog.daemon = True
    watchdog.start()
    signal.signal(signal.SIGTERM, lambda *_: end_at_the_limit())
    fleet(options)


if __name__ == "__main__":
    main()
