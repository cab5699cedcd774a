"""cwmpd -f: start-up on a fresh state directory, its IPC channel, and the
failures that end it."""

import os
import sys
import time
import unittest

from cwmp_env import SOURCE, CwmpTestCase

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

    def test_bad_state_ends_the_agent_after_one_line(self):
        self.ctl("set", MS + "PeriodicInformInterval", "900")
        with open(os.path.join(self.state, "state"), "a") as f:
            f.write("junk\n")
        agent = self.start_agent()
        self.assertEqual(agent.wait(timeout=10), 0)
        lines = [line for line in agent.stderr.read().decode().splitlines() if line]
        self.assertEqual(len(lines), 2, lines)  # where the state is bad, then start-up's own line
        self.assertIn(os.path.join(self.state, "state") + ":6:", lines[0])
        self.assertIn("CWMP attach to shared memory faild, ret = 9002", lines[1])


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
