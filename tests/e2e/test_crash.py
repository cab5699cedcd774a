"""cwmpctl and cwmpd killed at random instants in the middle of writes never leave a state that fails to
load, what loads is a state that existed, and the restarted agent reports every event it still owed."""

import os
import random
import signal
import subprocess
import sys
import time
import unittest

from cwmp_env import BIN, SOURCE, CwmpTestCase, free_port

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs  # noqa: E402

INTERVAL = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval"
CODE = "InternetGatewayDevice.DeviceInfo.ProvisioningCode"
ROUNDS = 150


class KilledWriters(CwmpTestCase):
    def test_sigkill_during_sets(self):
        rng = random.Random(int(os.environ.get("CWMP_TEST_SEED", "2071")))
        ctl = os.path.join(BIN, "cwmpctl")
        # Kill at instants spread over a whole write, however long one takes on this build.
        started = time.monotonic()
        for k in range(3):
            self.ctl("set", INTERVAL, str(9000 + k), CODE, f"code-{9000 + k}")
        whole = (time.monotonic() - started) / 3
        last = 9002
        killed = landed = 0
        for i in range(1, ROUNDS + 1):
            # One change across two objects: both values land or neither does.
            writer = subprocess.Popen([ctl, "set", INTERVAL, str(10000 + i), CODE, f"code-{10000 + i}"],
                                      env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, whole * 1.2))
            writer.send_signal(signal.SIGKILL)
            was_killed = writer.wait() == -signal.SIGKILL
            killed += was_killed
            # A loaded machine makes writes slower or faster than measured first: follow it, so that the
            # kills keep falling inside writes rather than after them.
            whole *= 1.05 if was_killed else 0.85
            interval = int(self.get(INTERVAL))
            code = self.get(CODE)
            self.assertEqual(code, f"code-{interval}", f"round {i}: a half-written change")
            self.assertIn(interval, (last, 10000 + i), f"round {i}: a state that never existed")
            landed += interval == 10000 + i
            last = interval
        # Some writers must have been killed and some have finished, or the test proved nothing.
        self.assertGreater(killed, ROUNDS // 4)
        self.assertGreater(landed, 0)


MS = "InternetGatewayDevice.ManagementServer."
KEY = MS + "ParameterKey"
FORWARDING = "InternetGatewayDevice.Layer3Forwarding.Forwarding."
SOFTWARE = "InternetGatewayDevice.DeviceInfo.SoftwareVersion"
AGENT_ROUNDS = 10


class KilledAgent(CwmpTestCase):
    """The agent killed (SIGKILL) at a random instant after the ACS sent a request, round after round on one
    device. Each restarted agent's first session is checked against what the killed one owed, then brings
    the next round's request."""

    def setUp(self):
        super().setUp()
        self.rng = random.Random(int(os.environ.get("CWMP_TEST_SEED", "2071")))
        self.acs = ScriptedAcs([])
        self.acs.start()
        self.addCleanup(self.acs.stop)
        self.ctl("set", MS + "URL", self.acs.url, MS + "ConnectionRequestURL", f"http://127.0.0.1:{free_port()}/cr")

    def explain(self):
        return "\n--- the ACS saw:\n" + self.acs.transcript(bodies=False)

    def rounds(self, request_of, window, after_kill, owed):
        """request_of(k) is round k's request; the agent is killed up to window seconds after the ACS sent
        it; after_kill(k) checks the store with the agent dead; owed(k, mark) checks what the ACS got since
        exchange number mark once the next agent's session has come. Returns the rounds in which the
        agent was still alive when killed."""
        acs, killed = self.acs, 0
        mark = None
        for k in range(1, AGENT_ROUNDS + 2):
            request = request_of(k) if k <= AGENT_ROUNDS else None
            with acs._lock:
                acs.defaults = {"requests": [request]} if request else {}
                start = len(acs.exchanges())
            agent = self.start_agent()
            # The request goes out after the restarted agent's Inform (and its TransferComplete, if owed).
            sent = acs.wait_for(lambda a: self.take(a, start, request), 60, f"round {k}'s session")
            if mark is not None:
                owed(k - 1, mark)
            if not request:
                break
            mark = sent
            time.sleep(self.rng.uniform(0, window))
            killed += agent.poll() is None
            agent.kill()
            agent.wait()
            after_kill(k)
        return killed

    @staticmethod
    def take(acs, start, request):
        """Under the ACS's lock: the number of the exchange that carried the request out, once it went
        (with no request, of the first session's end); the later sessions then get no request."""
        for e in acs.exchanges()[start:]:
            if (request and e.answer_kind == request["method"]) or (not request and e.answer_kind == "end"):
                acs.defaults = {}
                return e.number
        return None

    def answered(self, method, mark):
        """Whether the agent's answer to the request sent as exchange mark came: what it owes from then."""
        return any(e.kind == method + "Response" for e in self.acs.exchanges() if e.number > mark)

    def informs_since(self, mark):
        return [e.message for e in self.acs.exchanges("Inform") if e.number > mark]

    def test_sigkill_during_set_parameter_values(self):
        last = [self.get(KEY), self.get(MS + "PeriodicInformInterval"), self.get(MS + "PeriodicInformEnable")]

        def request(k):
            return {"method": "SetParameterValues", "key": f"spv-{k}",
                    "params": [[MS + "PeriodicInformInterval", str(1000 + k), "xsd:unsignedInt"],
                               [MS + "PeriodicInformEnable", str(k % 2), "xsd:boolean"]]}

        def after_kill(k):
            now = [self.get(KEY), self.get(MS + "PeriodicInformInterval"), self.get(MS + "PeriodicInformEnable")]
            self.assertIn(now, (last, [f"spv-{k}", str(1000 + k), "true" if k % 2 else "false"]), f"round {k}: a torn change")
            last[:] = now

        def owed(k, mark):
            inform = self.informs_since(mark)[-1]
            self.assertIn(("1 BOOT", ""), inform.events, self.explain())
            self.assertIn((KEY, last[0], "xsd:string"), inform.params, self.explain())

        killed = self.rounds(request, 0.3, after_kill, owed)
        self.assertGreater(killed, 0)

    def test_sigkill_during_add_object(self):
        def instances():
            _, out, _ = self.ctl("get", FORWARDING)
            return {line[len(FORWARDING):].split(".")[0] for line in out.splitlines()}

        last = [self.get(KEY), instances()]

        def after_kill(k):
            key, now = self.get(KEY), instances()
            if key == last[0]:
                self.assertEqual(now, last[1], f"round {k}: an instance without its ParameterKey")
            else:
                self.assertEqual(key, f"add-{k}", f"round {k}")
                self.assertEqual(len(now - last[1]), 1, f"round {k}: the ParameterKey without its instance")
                self.assertLessEqual(last[1], now)
            last[:] = [key, now]

        def owed(k, mark):
            self.assertIn(("1 BOOT", ""), self.informs_since(mark)[-1].events, self.explain())

        killed = self.rounds(lambda k: {"method": "AddObject", "object": FORWARDING, "key": f"add-{k}"}, 0.3,
                             after_kill, owed)
        self.assertGreater(killed, 0)

    def test_sigkill_during_schedule_inform(self):
        # A countdown of 3 ticks (100 ms each): kills fall before it ran out, before its Inform was taken
        # and after.
        def owed(k, mark):
            if not self.answered("ScheduleInform", mark):
                return
            delivered = [m for m in self.informs_since(mark) if ("M ScheduleInform", f"sched-{k}") in m.events]
            self.assertTrue(delivered, f"round {k}: the scheduled Inform was lost" + self.explain())
            self.assertIn(("3 SCHEDULED", ""), delivered[0].events, self.explain())

        killed = self.rounds(lambda k: {"method": "ScheduleInform", "delay_seconds": 3, "key": f"sched-{k}"},
                             0.8, lambda k: self.get(KEY), owed)
        self.assertGreater(killed, 0)

    def test_sigkill_during_download(self):
        files = os.path.join(self.dir, "files")
        os.makedirs(files)
        port_file = os.path.join(self.dir, "files.port")
        server = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tools", "files.py"), "--dir", files,
                                   "--port-file", port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        while not os.path.exists(port_file):
            time.sleep(0.05)
        url = f"http://127.0.0.1:{self.read(port_file).strip()}/"
        payload = os.path.join(self.dir, "payload")
        with open(payload, "wb") as f:
            f.write(b"\x7fELF firmware payload\x00" * 1000)
        versions = [self.get(SOFTWARE)]

        def request(k):
            self.ctl("mkfw", f"crash-{k}", payload, os.path.join(files, f"fw-{k}.img"))
            return {"method": "Download", "key": f"dl-{k}", "file_type": "1 Firmware Upgrade Image",
                    "url": f"{url}fw-{k}.img"}

        def after_kill(k):
            version = self.get(SOFTWARE)
            self.assertIn(version, (versions[-1], f"crash-{k}"), f"round {k}")
            versions.append(version)

        def owed(k, mark):
            # Every Download answered with Status 1 gets its TransferComplete, at the latest in the first
            # session of the restarted agent: a success only when the image runs.
            if not self.answered("Download", mark):
                return
            done = [m for m in self.acs.messages("TransferComplete") if m.exchange.number > mark
                    and m.transfer["command_key"] == f"dl-{k}"]
            self.assertTrue(done, f"round {k}: the Download's outcome was lost" + self.explain())
            ran = versions[k] == f"crash-{k}"
            self.assertEqual(done[0].transfer["fault_code"] == 0, ran, f"round {k}" + self.explain())
            inform = next(m for m in self.acs.messages("Inform", session=done[0].exchange.session))
            self.assertIn(("M Download", f"dl-{k}"), inform.events, self.explain())
            self.assertIn(("7 TRANSFER COMPLETE", ""), inform.events, self.explain())

        killed = self.rounds(request, 1.0, after_kill, owed)
        self.assertGreater(killed, 0)
        self.assertTrue(any(v.startswith("crash-") for v in versions), "no image ever ran: no kill came after one")


if __name__ == "__main__":
    unittest.main()
