"""cwmpd -f: start-up on a fresh state directory, its IPC channel, and the
failures that end it."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

from cwmp_env import BIN, SOURCE, CwmpTestCase

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs  # noqa: E402

MS = "InternetGatewayDevice.ManagementServer."


class StartUp(CwmpTestCase):
    def test_starts_attaches_and_stays_up(self):
        agent = self.start_agent()
        lines = self.wait_for_log(agent, "agent started")
        self.assertIn("ACS http://127.0.0.1:9675/acs", lines[-1])
        self.assertTrue(os.path.exists(os.path.join(self.dir, "run", "ipc.17")))
        time.sleep(0.5)
        self.assertIsNone(agent.poll(), "the agent must stay up")

    def test_first_session_attempt_parses_the_acs_url(self):
        cases = [
            ("http://127.0.0.1:9675/acs", "ACS host 127.0.0.1, port 9675, path /acs"),
            ("https://localhost:8443/tr069/servlet/acs-endpoint-longer-than-31",
             "ACS host localhost, port 8443, path /tr069/servlet/acs-endpoint-longer-than-31, TLS"),
        ]
        for url, says in cases:
            with self.subTest(url):
                self.ctl("set", MS + "URL", url)
                agent = self.start_agent()
                self.wait_for_log(agent, says)
                agent.kill()
                agent.wait()

    def test_ipc_messages_reach_the_agent(self):
        agent = self.start_agent()
        self.wait_for_log(agent, "agent started")
        for kind, code in (("config", 2070), ("value", 2071), ("boot", 2072)):
            self.ctl("notify", kind)
            self.wait_for_log(agent, f"IPC message {code} received")
        # An active parameter changed on the device tells the agent itself.
        self.ctl("set", MS + "ConnectionRequestURL", "http://192.0.2.9:7547/")
        self.wait_for_log(agent, "IPC message 2071 received")

    def test_option_flags_are_read(self):
        self.ctl("set", MS + "OptionFlags", str(0x110))
        agent = self.start_agent()
        self.assertIn("option flags 0x110", self.wait_for_log(agent, "agent started")[-1])


def without_management_server(model):
    """The model's text less every object under InternetGatewayDevice.ManagementServer."""
    blocks = re.split(r"(?m)^(?=object )", model)
    return "".join(b for b in blocks if not re.match(r"object \S+ InternetGatewayDevice\.ManagementServer\.", b))


class FatalStartUp(CwmpTestCase):
    """Each start-up fault ends cwmpd with status 1 and one line naming the cause and its path, port or
    value, in the foreground and as a daemon, whose parent waits for the verdict."""

    # (fault, how the test brings it about: a method that returns the environment and what the line names)
    FAULTS = [
        ("state directory not creatable", "unmakeable_state_dir"),
        ("model missing", "missing_model"),
        ("model without a ManagementServer", "model_without_management_server"),
        ("bad state file", "damaged_state"),
        ("IPC directory not creatable", "unmakeable_run_dir"),
        ("tick not a number", "tick_not_a_number"),
        ("tick zero", "tick_zero"),
        ("connection-request port in use", "port_in_use"),
    ]

    def a_file(self):
        path = os.path.join(self.dir, "a-file")
        with open(path, "w") as f:
            f.write("x")
        return path

    def unmakeable_state_dir(self):
        return {"CWMP_STATE_DIR": self.a_file() + "/state"}, [self.a_file(), "Not a directory"]

    def missing_model(self):
        missing = os.path.join(self.dir, "missing.model")
        return {"CWMP_MODEL": missing}, [missing, "No such file"]

    def model_without_management_server(self):
        path = os.path.join(self.dir, "no-ms.model")
        with open(path, "w") as f:
            f.write(without_management_server(self.read(self.env["CWMP_MODEL"])))
        return {"CWMP_MODEL": path}, [path, "ManagementServer"]

    def damaged_state(self):
        self.ctl("set", MS + "PeriodicInformInterval", "900")
        with open(os.path.join(self.state, "state"), "a") as f:
            f.write("junk\n")
        return {}, [os.path.join(self.state, "state") + ":6:"]

    def unmakeable_run_dir(self):
        return {"CWMP_RUN_DIR": self.a_file() + "/run"}, [self.a_file(), "Not a directory"]

    def tick_not_a_number(self):
        return {"CWMP_TICK_MS": "ten"}, ['CWMP_TICK_MS="ten"', "1..60000"]

    def tick_zero(self):
        return {"CWMP_TICK_MS": "0"}, ['CWMP_TICK_MS="0"']

    def port_in_use(self):
        port = int(re.search(r'ConnectionRequestURL\s+\S+\s+\S+\s+"http://[^:]+:(\d+)/"',
                             self.read(self.env["CWMP_MODEL"])).group(1))
        holder = socket.socket(socket.AF_INET6)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", port))
        holder.listen()
        self.addCleanup(holder.close)
        return {}, [f"port {port}", "Address already in use"]

    def run_cwmpd(self, env, *args):
        p = subprocess.run([os.path.join(BIN, "cwmpd"), *args], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=30)
        return p.returncode, p.stdout, [line for line in p.stderr.splitlines() if line]

    def test_each_fault_is_one_line_and_status_1(self):
        for i, (fault, make) in enumerate(self.FAULTS):
            with self.subTest(fault):
                if i:  # a fresh state and run directory for each
                    self.tearDown()
                    self.setUp()
                env, says = getattr(self, make)()
                for mode in (["-f"], []):
                    rc, out, lines = self.run_cwmpd({**self.env, **env}, *mode)
                    self.assertEqual((rc, out), (1, ""), f"cwmpd {mode}: {lines}")
                    self.assertEqual(len(lines), 1, lines)
                    for word in says:
                        self.assertIn(word, lines[0])
                    self.assertNotIn("shared memory", lines[0])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to run cwmpd as nobody")
    def test_state_directory_not_writable(self):
        os.makedirs(self.state, mode=0o755)
        os.chmod(self.dir, 0o755)
        os.chmod(self.env["CWMP_MODEL"], 0o644)
        env = {**self.env, "CWMP_RUN_DIR": "/tmp"}  # writable by anyone: the state directory is what fails
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            os.path.join(BIN, "cwmpd"), "-f"], env=env, capture_output=True, text=True, timeout=30)
        lines = p.stderr.splitlines()
        self.assertEqual(p.returncode, 1, lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(self.state + ": the state directory is not writable", lines[0])


class Usage(CwmpTestCase):
    def test_help_and_a_bad_option(self):
        p = subprocess.run([os.path.join(BIN, "cwmpd"), "-h"], capture_output=True, text=True, timeout=30)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        for word in ("usage: cwmpd [-f]", "CWMP_STATE_DIR", "CWMP_RUN_DIR", "CWMP_MODEL", "CWMP_CERT_DIR",
                     "CWMP_TICK_MS", "exit status", "1  start-up failed", "2  bad command line"):
            self.assertIn(word, p.stdout)
        p = subprocess.run([os.path.join(BIN, "cwmpd"), "-x"], env=self.env, capture_output=True, text=True,
                           timeout=30)
        self.assertEqual((p.returncode, p.stdout), (2, ""))
        self.assertTrue(p.stderr.startswith("cwmpd: unknown option -x\nusage: cwmpd"), p.stderr)
        self.assertFalse(os.path.exists(self.state), "a bad command line must not start anything")


class Daemon(CwmpTestCase):
    """cwmpd without -f: ready when its parent returns 0, detached from the caller's files, alone on its state."""

    def holder_of_lock(self):
        lock = os.path.join(self.state, "cwmpd.lock")
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
                if any(os.readlink(f"/proc/{pid}/fd/{fd}") == lock for fd in fds):
                    return int(pid)
            except OSError:
                continue
        return None

    def test_ready_on_return_and_detached(self):
        p = subprocess.run([os.path.join(BIN, "cwmpd")], env=self.env, capture_output=True, text=True, timeout=30)
        pid = self.holder_of_lock()
        if pid:
            self.addCleanup(os.kill, pid, signal.SIGKILL)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))
        self.assertIsNotNone(pid, "no process holds the agent's lock")
        # Ready means listening: the IPC socket and the connection-request port are open already.
        self.assertTrue(os.path.exists(os.path.join(self.dir, "run", "ipc.17")))
        port = int(re.search(r":(\d+)/", self.get(MS + "ConnectionRequestURL")).group(1))
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
        # A second agent on the same state is refused, cwmpctl goes on working beside the first.
        for mode in (["-f"], []):
            second = subprocess.run([os.path.join(BIN, "cwmpd"), *mode], env=self.env, capture_output=True,
                                    text=True, timeout=30)
            lines = second.stderr.splitlines()
            self.assertEqual(second.returncode, 1, lines)
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("another cwmpd runs on this state directory", lines[0])
            self.assertIn(self.state, lines[0])
        self.ctl("set", MS + "PeriodicInformInterval", "700")
        self.assertEqual(self.ctl("notify", "value"), (0, "", ""))
        self.assertEqual(self.holder_of_lock(), pid, "the first agent must stay up")


class OlderModelState(CwmpTestCase):
    """A state written under an older data model: its unknown paths are kept aside, the rest runs."""

    OLD_LINES = [
        "value " + MS + "X_RemovedSetting 5",
        "instance InternetGatewayDevice.X_OldTable.1.",
        "value InternetGatewayDevice.X_OldTable.1.Name old\\x0aname",
    ]

    def test_agent_and_cwmpctl_run_on_it(self):
        acs = ScriptedAcs([{}, {}])
        acs.start()
        self.addCleanup(acs.stop)
        self.ctl("set", MS + "URL", acs.url, MS + "PeriodicInformInterval", "900")
        path = os.path.join(self.state, "state")
        text = self.read(path)
        older = text.replace("\nend\n", "\n" + "\n".join(self.OLD_LINES) + "\nend\n")
        with open(path, "w") as f:
            f.write(older)
        agent = self.start_agent()
        logged = "".join(line + "\n" for line in self.wait_for_log(agent, "agent started"))
        for line in self.OLD_LINES:  # once each, naming the file, the line and the path
            where = f"{path}:{older.splitlines().index(line) + 1}: {line.split()[1]} is not in the data model"
            self.assertEqual(logged.count(where), 1, logged)
        acs.wait_sessions(1)
        self.assertTrue(acs.messages("Inform"), acs.transcript())
        # The agent kept them aside: no other process finds them, nor logs them again.
        kept = self.read(os.path.join(self.state, "state.orphans"))
        for line in self.OLD_LINES:
            self.assertIn("\n" + line + "\n", kept)
            self.assertNotIn(line, self.read(path))
        _, out, err = self.ctl("get", MS + "PeriodicInformInterval")
        self.assertEqual((out, err), (MS + "PeriodicInformInterval=900\n", ""))
        self.ctl("set", MS + "PeriodicInformInterval", "1200")
        self.assertEqual(self.get(MS + "PeriodicInformInterval"), "1200")
        self.ctl("factory-reset")
        self.assertEqual(self.get(MS + "PeriodicInformInterval"), "3600")
        self.assertEqual(self.read(os.path.join(self.state, "state.orphans")), kept)
        self.assertIsNone(agent.poll(), "the agent must stay up")


if __name__ == "__main__":
    unittest.main()
