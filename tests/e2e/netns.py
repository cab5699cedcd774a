"""Network namespaces for the tests that need a network of their own (a NAT, routers): whether this machine
can make them, a thread moved into one, and a test file's exit code when it could not run any test."""

import ctypes
import os
import shutil
import subprocess
import sys
import unittest

CLONE_NEWNET = 0x40000000
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for e2e tests
_libc = ctypes.CDLL(None, use_errno=True)


def why_no_namespaces(tools=("ip",)):
    """None when this machine can make network namespaces and has tools; else the reason, for a skip."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in tools:
        if not shutil.which(tool):
            return f"no {tool} (scripts/deps installs it)"
    probe = f"cwmp-probe-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True, timeout=30).returncode != 0:
        return "ip netns add is refused here"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=30)
    return None


class in_netns:
    """Runs the with-block's calling thread in a namespace: sockets made inside stay there, so a scripted ACS
    (a thread of this process) can listen in a test's network."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.old = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        new = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if _libc.setns(new, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(new)

    def __exit__(self, *exc):
        try:
            if _libc.setns(self.old, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(self.old)


def main(no_namespaces):
    """unittest's main for a file whose tests need namespaces: when every test was skipped because
    no_namespaces (a reason, or None) says the machine cannot make them, the file exits SKIPPED, so that CTest
    shows a skip and not a pass."""
    result = unittest.main(exit=False, verbosity=2).result
    if no_namespaces and result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        print(f"every test skipped: {no_namespaces}")
        sys.exit(SKIPPED)
    sys.exit(0 if result.wasSuccessful() else 1)
