"""lintian finds no error in the package (warnings and notes are printed).

Usage: lintian_check.py PACKAGE_DIR
"""
import glob
import os
import shutil
import subprocess
import sys


def main(folder):
    if shutil.which("lintian") is None:
        print("skipped: lintian is not installed")
        return 77
    packages = glob.glob(os.path.join(folder, "qvrlbnsvr_*.deb"))
    if len(packages) != 1:
        print("expected one package in %s, found %r" % (folder, packages))
        return 1
    return subprocess.run(["lintian", "--pedantic", "--info", "--fail-on", "error", packages[0]],
                          timeout=100).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
