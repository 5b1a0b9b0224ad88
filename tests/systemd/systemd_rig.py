"""A real systemd for tests, booted in throw-away namespaces.

systemd runs as PID 1 of private PID, mount, network and cgroup namespaces
whose root is an overlay of / with its upper layer on a tmpfs: whatever it or
the tests change (units, packages, /etc, /var) vanishes with it, and nothing
it starts can reach the host's /tmp, devices or network (it has loopback
only). It is never booted on the real root: systemd-tmpfiles would empty the
host's /tmp and the default target would start every installed service.

Needs root. Talk to it with run() (nsenter into its namespaces); stop() ends
it with SIGKILL to its PID, which takes the whole namespace with it.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from process_rig import wait_for  # noqa: E402,F401

TARGET = "qvrlbn-test.target"

# Made in the overlay's upper layer (a tmpfs) before systemd boots, so it
# exists only in the throw-away root. Booting and every command run inside
# check it: a machine whose own root is an overlay too (a container) does not
# pass for the throw-away root, and neither do the host's namespaces, should
# the rig's PID have died and been reused.
THROWAWAY_MARK = "/.qvrlbn-throwaway-root"

# Runs the command given after it only inside the throw-away root; exit code
# 125 and a line on stderr anywhere else.
GUARD = ('[ -e %s ] && [ "$(stat -f -c %%T /)" = overlayfs ] || '
         '{ echo "refusing to run outside the throw-away root: $*" >&2; exit 125; }; '
         'exec "$@"' % THROWAWAY_MARK)

# Lines for a unit's environment file. In a sanitized build the leak checker
# stops the process's threads with ptrace at exit, which the unit's system
# call filter refuses; leaks are the other tests' concern. Plain builds
# ignore the variable.
SANITIZER_ENVIRONMENT = "ASAN_OPTIONS=detect_leaks=0\n"

# Units that would touch the host although the root is an overlay (kernel
# settings, modules, binfmt, pstore, device nodes, the clock, partitions) or
# reach out of loopback (time sync, the daily apt timers), or are pointless here.
MASKED = [
    "systemd-sysctl.service", "systemd-modules-load.service",
    "systemd-tmpfiles-setup-dev.service", "systemd-binfmt.service",
    "proc-sys-fs-binfmt_misc.automount", "proc-sys-fs-binfmt_misc.mount",
    "systemd-pstore.service", "systemd-timesyncd.service", "kmod-static-nodes.service",
    "systemd-repart.service", "systemd-firstboot.service", "systemd-machine-id-commit.service",
    "systemd-pcrphase.service", "systemd-pcrphase-sysinit.service",
    "dev-hugepages.mount", "sys-kernel-debug.mount", "sys-kernel-tracing.mount",
    "sys-kernel-config.mount", "sys-fs-fuse-connections.mount", "timers.target",
    "systemd-udevd.service", "systemd-udev-trigger.service", "systemd-hwdb-update.service",
]

TARGET_TEXT = """[Unit]
Description=qvrlbnsvr test system
Requires=dbus.service
After=dbus.service
AllowIsolate=yes
"""

# Runs as PID 1 of the new namespaces: builds the root, then becomes systemd.
BOOT = r"""
set -eu
work=$1 masked=$2
mount -t tmpfs -o mode=0755 qvrlbn-layers "$work"
mkdir "$work/upper" "$work/work" "$work/root"
mount -t overlay qvrlbn-root -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
root=$work/root
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount -o remount,bind,ro "$root/sys"
mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
mount -t tmpfs -o mode=0755 dev "$root/dev"
for node in null zero full random urandom tty; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
mount -t tmpfs -o mode=0755 run "$root/run"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
mkdir -p "$root/run/systemd/system"
for unit in $masked; do ln -s /dev/null "$root/run/systemd/system/$unit"; done
printf '%s' "$TARGET_TEXT" > "$root/run/systemd/system/qvrlbn-test.target"
ip link set lo up
touch "$root$THROWAWAY_MARK"
mkdir -p "$root/.oldroot"
cd "$root"
pivot_root . .oldroot
# systemd-tmpfiles empties /tmp at boot: systemd starts only when / is the
# throw-away overlay (marked above), never the machine's own root.
exec chroot . /bin/sh -c 'umount -l /.oldroot && rmdir /.oldroot
exec /bin/sh -c "$GUARD" guard env -i container=qvrlbn-test /lib/systemd/systemd --system --unit=qvrlbn-test.target'
"""


def guarded(args):
    """`args` run through GUARD: only inside the throw-away root."""
    return ["/bin/sh", "-c", GUARD, "guard"] + list(args)


def _cgroup2_root():
    for path in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup"):
        if os.path.isfile(os.path.join(path, "cgroup.procs")) and \
                os.path.exists(os.path.join(path, "cgroup.controllers")):
            return path
    return None


def _root_is_a_mount_point(mountinfo="/proc/self/mountinfo"):
    """Whether / is a mount point of this process's mount namespace. In a
    chroot into a plain folder (as Debian's package builders run test suites)
    it is not: the mounts above the chroot are not listed, and neither
    unshare's private propagation nor pivot_root accepts such a root."""
    try:
        with open(mountinfo) as f:
            return any(line.split()[4] == "/" for line in f if len(line.split()) > 4)
    except OSError:
        return False


def unavailable():
    """Why no systemd can be booted here, or None."""
    if os.geteuid() != 0:
        return "booting systemd in namespaces needs root"
    if not _root_is_a_mount_point():
        return ("the root directory is not a mount point (a chroot): "
                "no private mount namespace can be given to a systemd")
    for tool in ("unshare", "nsenter", "pivot_root", "ip"):
        if shutil.which(tool) is None:
            return tool + " is missing"
    if not os.path.exists("/lib/systemd/systemd") or shutil.which("dbus-daemon") is None:
        return "systemd or dbus is not installed"
    root = _cgroup2_root()
    if root is None or not os.access(root, os.W_OK):
        return "no writable cgroup2 hierarchy to give systemd a subtree of its own"
    return None


class BootedSystemd:
    def __init__(self, name):
        self.name = name
        self.pid = None
        self._work = None
        self._cgroup = None
        self._unshare = None
        self._log = None

    def boot(self, limit=30.0):
        self._work = tempfile.mkdtemp(prefix="qvsd_")
        # A cgroup of its own, so that this systemd's units never meet those
        # of another test's systemd on the same machine.
        self._cgroup = os.path.join(_cgroup2_root(), "qvrlbn-%s-%d" % (self.name, os.getpid()))
        os.makedirs(self._cgroup, exist_ok=True)
        procs = os.path.join(self._cgroup, "cgroup.procs")

        def enter_cgroup():
            with open(procs, "w") as f:
                f.write(str(os.getpid()))

        self._log = tempfile.TemporaryFile()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TARGET_TEXT": TARGET_TEXT,
               "THROWAWAY_MARK": THROWAWAY_MARK, "GUARD": GUARD}
        self._unshare = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount", "--propagation", "private", "--net",
             "--cgroup", "sh", "-c", BOOT, "boot", self._work, " ".join(MASKED)],
            preexec_fn=enter_cgroup, env=env, stdin=subprocess.DEVNULL,
            stdout=self._log, stderr=subprocess.STDOUT)
        give_up = time.monotonic() + limit
        while self.pid is None:
            self.pid = self._child_of(self._unshare.pid)
            self._check_alive(give_up)
        while self.run(["systemctl", "is-active", "--quiet", TARGET]).returncode != 0:
            self._check_alive(give_up)
            time.sleep(0.1)

    def _check_alive(self, give_up):
        if self._unshare.poll() is not None or time.monotonic() > give_up:
            self._log.seek(0)
            output = self._log.read().decode("latin-1") + self._own_account()
            self.stop()
            raise AssertionError("systemd did not come up:\n" + output)

    def _own_account(self):
        """What a systemd that runs but never reached the target says of itself:
        its journal and its failed units and waiting jobs. (As PID 1 of a
        container it sends its own messages to a /dev/null stdout.)"""
        if self.pid is None or self._unshare.poll() is not None:
            return ""
        text = ""
        for args in (["journalctl", "--no-pager", "-b", "-n", "100"],
                     ["systemctl", "--no-pager", "--failed"],
                     ["systemctl", "--no-pager", "list-jobs"]):
            try:
                result = self.run(args, timeout=10, stderr=subprocess.STDOUT)
                text += "$ %s\n%s" % (" ".join(args), result.stdout.decode("latin-1"))
            except subprocess.TimeoutExpired:
                text += "$ %s\n(no answer within 10 s)\n" % " ".join(args)
        return text

    @staticmethod
    def _child_of(pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = f.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def command(self, args):
        return (["nsenter", "-t", str(self.pid), "-m", "-p", "-n", "--"] +
                guarded(args))

    def run(self, args, timeout=60, **kwargs):
        """Runs a command inside; its stdout and stderr as bytes."""
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(self.command(args), timeout=timeout, **kwargs)

    def popen(self, args, **kwargs):
        return subprocess.Popen(self.command(args), **kwargs)

    def shell(self, script, timeout=60):
        return self.run(["sh", "-c", script], timeout=timeout)

    def write_file(self, path, text, mode=0o644):
        result = self.run(["sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1" && chmod %o "$1"'
                           % mode, "write", path], input=text.encode())
        if result.returncode != 0:
            raise AssertionError("cannot write %s: %s" % (path, result.stderr))

    def unit_property(self, unit, name):
        result = self.run(["systemctl", "show", "-P", name, unit])
        return result.stdout.decode().strip()

    def wait_property(self, unit, name, wanted, limit=30.0):
        give_up = time.monotonic() + limit
        while True:
            value = self.unit_property(unit, name)
            if value in wanted:
                return value
            if time.monotonic() > give_up:
                raise AssertionError("%s %s stayed %r, wanted one of %r"
                                     % (unit, name, value, wanted))
            time.sleep(0.1)

    def writable_in_service(self, unit, path):
        """Whether the running unit's main process may write `path` (its mounts)."""
        pid = self.unit_property(unit, "MainPID")
        return self.run(["nsenter", "-t", pid, "-m", "test", "-w", path]).returncode == 0

    def security_rating(self, unit):
        """systemd-analyze security's report on the unit, and its overall rating
        ("SAFE", "OK", "MEDIUM", ...), or None when it printed none."""
        result = self.run(["systemd-analyze", "security", "--no-pager", unit])
        report = result.stdout.decode("utf-8", "replace")
        for line in report.splitlines():
            if "Overall exposure level" in line:
                return report, line.split(":", 1)[1].split()[1]
        return report + result.stderr.decode("utf-8", "replace"), None

    def journal(self, unit):
        return self.run(["journalctl", "--no-pager", "-o", "cat", "-u", unit]).stdout.decode(
            "latin-1")

    def stop(self):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.pid = None
        if self._unshare is not None:
            try:
                self._unshare.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            self._unshare = None
        if self._cgroup is not None:
            self._remove_cgroup(self._cgroup)
            self._cgroup = None
        if self._work is not None:
            shutil.rmtree(self._work, ignore_errors=True)
            self._work = None

    @staticmethod
    def _remove_cgroup(path):
        # Everything in it died with PID 1; the cgroups systemd made remain.
        for _ in range(50):
            for folder, subfolders, _files in os.walk(path, topdown=False):
                try:
                    os.rmdir(folder)
                except OSError:
                    pass
            if not os.path.exists(path):
                return
            time.sleep(0.1)


