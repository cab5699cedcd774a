"""cwmpctl status with the real cwmpd and the scripted ACS: in a session, between sessions, after a failed one,
and with the agent gone."""

import json
import os
import socket
import sys
import time
import unittest

from cwmp_env import SLOWDOWN, SOURCE, CwmpTestCase

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs  # noqa: E402

MS = "InternetGatewayDevice.ManagementServer."
DI = "InternetGatewayDevice.DeviceInfo."


class StatusCase(CwmpTestCase):
    def run_agent(self, script):
        acs = ScriptedAcs(script)
        acs.start()
        self.addCleanup(acs.stop)
        self.acs = acs
        self.ctl("set", MS + "URL", acs.url)
        self.agent = self.start_agent()
        return acs

    def status(self):
        """cwmpctl status --json, parsed by a real JSON reader."""
        _, out, _ = self.ctl("status", "--json")
        return json.loads(out)

    def human(self):
        _, out, _ = self.ctl("status")
        return out

    def wait_status(self, predicate, what, timeout=10):
        """The agent writes its file when something changes: waits for the change the test caused."""
        deadline, s = time.monotonic() + timeout * SLOWDOWN, None
        while True:
            if os.path.exists(os.path.join(self.env["CWMP_RUN_DIR"], "status")):
                s = self.status()
                if predicate(s):
                    return s
            if time.monotonic() > deadline:
                exited = [a.poll() for a in self.agents]
                self.fail(f"no status with {what}; the last one: {s}; the agents' exit codes: {exited}")
            time.sleep(0.05)

    def explain(self):
        return "\n--- the ACS saw:\n" + self.acs.transcript()


class InAndBetweenSessions(StatusCase):
    def test_during_a_session(self):
        acs = self.run_agent([{"inform": {"gate": "look"}}])
        acs.wait_messages("Inform")
        # The ACS holds its InformResponse: the agent is in the session now.
        s = self.status()
        self.assertEqual(s["state"], "session", s)
        self.assertTrue(0 <= time.time() - s["since"] < 30, s)
        self.assertEqual(s["sessions"][-1]["result"], "running", s)
        self.assertEqual(s["sessions"][-1]["events"], ["0 BOOTSTRAP", "1 BOOT"], s)
        self.assertEqual(s["pid"], self.agent.pid)
        self.assertRegex(self.human(), r"(?m)^state +in session since ")
        acs.open_gate("look")
        acs.wait_sessions(1)
        s = self.wait_status(lambda s: s["state"] == "idle", "the session ended")
        self.assertEqual(s["pending_events"], [], s)

    def test_between_sessions_the_last_one_with_its_rpcs(self):
        script = [{"requests": [
            {"method": "GetParameterValues", "names": [DI + "SoftwareVersion"]},
            {"method": "SetParameterValues", "params": [["InternetGatewayDevice.NoSuchThing", "1"]]},
            {"method": "GetParameterValues", "names": ["InternetGatewayDevice.NoSuch."]},
        ]}]
        acs = self.run_agent(script)
        acs.wait_sessions(1)
        s = self.wait_status(lambda s: s["state"] == "idle" and s["sessions"], "an ended session")
        self.assertEqual(len(s["sessions"]), 1, s)
        last = s["sessions"][-1]
        self.assertEqual((last["result"], last["reason"]), ("ok", ""), s)
        self.assertEqual(last["events"], ["0 BOOTSTRAP", "1 BOOT"], s)
        self.assertLessEqual(last["start"], last["end"])
        self.assertEqual(last["rpcs"], [
            {"method": "GetParameterValues", "result": "ok"},
            {"method": "SetParameterValues", "result": "fault", "fault_code": 9003},
            {"method": "GetParameterValues", "result": "fault", "fault_code": 9005},
        ], self.explain())
        # What the ACS got agrees with what the status says it answered.
        self.assertEqual([m.fault_code for m in acs.messages("Fault")], [9003, 9005], self.explain())
        self.assertEqual((s["retry_count"], s["retry_due"], s["pending_events"]), (0, 0, []), s)
        self.assertEqual(s["acs_url"], acs.url)
        self.assertEqual(s["connection_request_url"], self.get(MS + "ConnectionRequestURL"))
        self.assertGreater(s["periodic_due"], 0)  # the model's default has periodic Informs on
        out = self.human()
        self.assertRegex(out, r"(?m)^state +idle since ")
        self.assertRegex(out, r"(?m)^ +SetParameterValues +fault 9003$")
        self.assertRegex(out, r"(?m)^ +GetParameterValues +ok$")
        self.assertRegex(out, r"(?m)^ACS URL +" + acs.url.replace(".", r"\.") + "$")


class FailedSession(StatusCase):
    def test_waiting_to_retry_keeps_the_events(self):
        # A port nothing listens on: the connect fails at once. A one-second tick keeps the retry wait
        # (5 to 9 ticks) long enough to look at.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.env["CWMP_TICK_MS"] = "1000"
        self.ctl("set", MS + "URL", f"http://127.0.0.1:{port}/acs")
        self.agent = self.start_agent()
        s = self.wait_status(lambda s: s["state"] == "retry", "a failed session")
        now = time.time()
        self.assertEqual(s["state"], "retry", s)
        self.assertEqual(s["retry_count"], 1, s)
        self.assertGreater(s["retry_due"], now, s)
        self.assertTrue(0 < s["retry_in"] <= 9, s)
        self.assertEqual(s["pending_events"], ["0 BOOTSTRAP", "1 BOOT"], s)
        self.assertEqual((s["sessions"][-1]["result"], s["sessions"][-1]["reason"]), ("failed", "connect"), s)
        self.assertEqual(s["sessions"][-1]["events"], ["0 BOOTSTRAP", "1 BOOT"], s)
        out = self.human()
        self.assertRegex(out, r"(?m)^state +waiting to retry: next attempt in \d+ s")
        self.assertRegex(out, r"(?m)^retry count +1$")
        self.assertRegex(out, r"(?m)^pending events +0 BOOTSTRAP, 1 BOOT$")


class AgentGone(StatusCase):
    def test_no_file_and_a_stale_file(self):
        rc, out, err = self.ctl("status", check=False)
        self.assertNotEqual(rc, 0)
        self.assertEqual((out, err.strip()), ("", "cwmpctl: agent not running"))
        self.ctl("set", MS + "URL", "http://127.0.0.1:9/acs")
        agent = self.start_agent()
        self.wait_status(lambda s: s["pid"] == agent.pid, "the agent's pid")
        agent.kill()
        agent.wait()
        # The file stays behind; its pid is gone.
        self.assertTrue(os.path.exists(os.path.join(self.env["CWMP_RUN_DIR"], "status")))
        for args in (("status",), ("status", "--json")):
            rc, out, err = self.ctl(*args, check=False)
            self.assertNotEqual(rc, 0, args)
            self.assertEqual((out, err.strip()), ("", "cwmpctl: agent not running"), args)


if __name__ == "__main__":
    unittest.main()
