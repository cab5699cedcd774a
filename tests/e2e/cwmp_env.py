"""Test helper: a fresh state and run directory, cwmpctl and cwmpd on it."""

import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("CWMP_BIN_DIR") or os.path.join(os.path.dirname(__file__), "../../build/bin")
SOURCE = os.environ.get("CWMP_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "../..")


# Sanitizer builds run the agent several times slower: waits that stand for a peer's patience (an ACS
# gives a connection request about two seconds) are stretched by this factor there.
SLOWDOWN = 3 if os.environ.get("CWMP_SANITIZE") else 1


_ports_handed_out = set()


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        try:
            s = socket.socket(family)
        except OSError:
            continue  # no IPv6 on this host
        with s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((address, port))
            except OSError:
                return False
    return True


def free_port():
    """A TCP port for an agent to listen on: an agent whose port is taken does not start. Picked below the
    system's ephemeral range, so that no client connection of a test running beside takes it as its local
    port between the pick and the agent's bind; bindable on every address now; never handed out twice."""
    rng = random.SystemRandom()
    high = min(_ephemeral_low(), 32768)
    while True:
        port = rng.randrange(high // 2, high)
        if port not in _ports_handed_out and _bindable(port):
            _ports_handed_out.add(port)
            return port


SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


class CwmpTestCase(unittest.TestCase):
    """Each test gets its own state directory, run directory and environment."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cwmp-e2e-")
        self.state = os.path.join(self.dir, "state")
        self.env = dict(os.environ)
        self.env.update({
            "CWMP_STATE_DIR": self.state,
            "CWMP_RUN_DIR": os.path.join(self.dir, "run"),
            "CWMP_MODEL": self.model_with_free_port(),
            "CWMP_TICK_MS": "100",
        })
        self.agents = []
        self.unread = {}  # log text read from each agent and not yet looked at
        self.seen = {}    # log text of each agent already looked at

    def tearDown(self):
        reports = []
        for agent in self.agents:
            if agent.poll() is None:
                agent.kill()
            agent.wait()
            log = self.seen.get(agent.pid, "") + "\n".join(self.unread.get(agent.pid, [])) + agent.stderr.read().decode(
                errors="replace")
            agent.stderr.close()
            reports += [log[log.index(m):] for m in SANITIZER_MARKS if m in log]
        shutil.rmtree(self.dir, ignore_errors=True)
        # A sanitizer build's agent reports what it found on its log and goes on: that fails the test.
        self.assertFalse(reports, "the agent's sanitizer reported:\n" + "\n".join(reports))

    def model_with_free_port(self):
        """The default model, but for a connection-request port of this test's own: an agent whose port is
        taken does not start, and tests run side by side."""
        model = self.read(os.path.join(SOURCE, "data", "igd.model"))
        port = free_port()
        model, n = re.subn(r'^(param\s+ConnectionRequestURL\s+\S+\s+\S+\s+"http://127\.0\.0\.1:)7547/"',
                           rf'\g<1>{port}/"', model, flags=re.M)
        self.assertEqual(n, 1, "the model's default ConnectionRequestURL moved")
        path = os.path.join(self.dir, "test.model")
        with open(path, "w") as f:
            f.write(model)
        return path

    @staticmethod
    def read(path, mode="r"):
        with open(path, mode) as f:
            return f.read()

    def ctl(self, *args, check=True):
        """Runs cwmpctl; returns (exit status, stdout, stderr)."""
        p = subprocess.run([os.path.join(BIN, "cwmpctl"), *args], env=self.env,
                           capture_output=True, text=True, timeout=30)
        if check:
            self.assertEqual(p.returncode, 0, f"cwmpctl {' '.join(args)}: {p.stderr}")
        return p.returncode, p.stdout, p.stderr

    def get(self, path):
        _, out, _ = self.ctl("get", path)
        self.assertTrue(out.startswith(path + "="), out)
        return out.rstrip("\n").split("=", 1)[1]

    def start_agent(self):
        agent = subprocess.Popen([os.path.join(BIN, "cwmpd"), "-f"], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.agents.append(agent)
        return agent

    def wait_for_log(self, agent, text, timeout=10):
        """Reads the agent's log until a line holds text; returns the lines read
        up to that one. Lines after it are kept for the next call."""
        fd = agent.stderr.fileno()
        os.set_blocking(fd, False)
        pending = self.unread.setdefault(agent.pid, [""])
        lines, deadline = [], time.monotonic() + timeout
        while True:
            *complete, partial = pending
            for i, line in enumerate(complete):
                if text in line:
                    lines += complete[:i + 1]
                    pending[:] = complete[i + 1:] + [partial]
                    self.seen[agent.pid] = self.seen.get(agent.pid, "") + "".join(l + "\n" for l in complete[:i + 1])
                    return lines
            lines += complete
            self.seen[agent.pid] = self.seen.get(agent.pid, "") + "".join(l + "\n" for l in complete)
            pending[:] = [partial]
            if time.monotonic() > deadline:
                break
            try:
                chunk = os.read(fd, 65536).decode(errors="replace")
            except BlockingIOError:
                chunk = None
            if chunk:
                pending[:] = (pending[0] + chunk).split("\n")
            elif chunk == "" or agent.poll() is not None:
                break
            else:
                time.sleep(0.02)
        self.fail(f"no log line with {text!r}; the agent said:\n" + "\n".join(lines + pending))
