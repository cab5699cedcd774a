"""Faults of the network and of the ACS, each inflicted on one session of the real cwmpd by the scripted ACS.

For every row the agent must stay up and answering, count the session as failed (the next Inform's
RetryCount, the retry wait run down), keep every event the failed session was to report, and report them
all in the next good session. The rows run side by side, a device each, because some take the agent's
whole time-outs (30 seconds of silence, the one-minute deadline of a response)."""

import concurrent.futures
import os
import subprocess
import sys
import unittest

from cwmp_env import BIN, SANITIZER_MARKS, SOURCE, CwmpTestCase, free_port

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs  # noqa: E402

MS = "InternetGatewayDevice.ManagementServer."
CODE = "InternetGatewayDevice.DeviceInfo.ProvisioningCode"
CR_USER, CR_PASSWORD = "acs", "cr-secret"
WAIT = 150.0   # the longest row takes the response deadline of a minute; sanitizer builds are slower

# name, the faulty session's script (acs.py session keys), a log line of the agent that names the fault
ROWS = [
    ("a connection reset in the middle of a body", {"inform": {"reset": 40}}, "HTTP body cut short"),
    ("an ACS silent past the agent's 30-second time-out", {"inform": {"delay": 40}}, "select time out"),
    ("a 10 MB body", {"inform": {"pad": 10 << 20}}, "the agent takes in"),
    ("an endless chunked body", {"inform": {"endless": True}}, "not read whole within"),
    ("a 401 on every answer", {"auth": {"scheme": "digest", "username": "nobody", "password": "x"}}, "Digest refused"),
    ("a garbage status line", {"inform": {"status_line": "\x16\x03\x01 garbage\x00 2OO"}}, "first line"),
    ("a Content-Length longer than the body, then the close", {"inform": {"cut": 40}}, "HTTP body cut short"),
    ("a byte a second", {"inform": {"drip": 1}}, "not read whole within"),
    ("header lines without end", {"inform": {"endless_headers": True}}, "header section longer"),
]


class Device:
    """One row: a device of its own (state, run directory, connection-request port, agent, ACS)."""

    def __init__(self, case, number, fault):
        self.number = number
        self.key = f"sched-{number}"
        base = os.path.join(case.dir, f"row-{number}")
        self.env = dict(case.env, CWMP_STATE_DIR=os.path.join(base, "state"), CWMP_RUN_DIR=os.path.join(base, "run"))
        self.log_path = os.path.join(base, "agent.log")
        self.cr_url = f"http://127.0.0.1:{free_port()}/cr"
        # 0: a good session that schedules an Inform and stays open while a parameter changes on the
        # device; 1: the fault; 2: the retry; 3: the connection request made after it.
        setup = {"requests": [{"method": "ScheduleInform", "delay_seconds": 1, "key": self.key}],
                 "end": {"status": 204, "delay": 3}}
        self.acs = ScriptedAcs([setup, fault, {}, {}])
        self.agent = None

    def ctl(self, *args):
        p = subprocess.run([os.path.join(BIN, "cwmpctl"), *args], env=self.env, capture_output=True, text=True,
                           timeout=60)
        if p.returncode != 0:
            raise AssertionError(f"cwmpctl {' '.join(args)}: {p.stderr}")
        return p.stdout

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def run(self):
        """Drives the row to its end; returns (the faulty session's Inform, the retry's, the connection
        request's status). Raises AssertionError with the ACS's transcript when a step never comes."""
        os.makedirs(os.path.dirname(self.log_path))
        self.acs.start()
        self.ctl("set", MS + "URL", self.acs.url, MS + "ConnectionRequestURL", self.cr_url,
                 MS + "ConnectionRequestUsername", CR_USER, MS + "ConnectionRequestPassword", CR_PASSWORD)
        with open(self.log_path, "wb") as log:  # a file, not a pipe: nobody need read it while rows run
            self.agent = subprocess.Popen([os.path.join(BIN, "cwmpd"), "-f"], env=self.env,
                                          stdout=subprocess.DEVNULL, stderr=log)
        self.acs.wait_messages("Empty", 1, timeout=WAIT)
        # While session 0 waits for its end: a device-side change (deferred) beside the scheduled Inform.
        self.ctl("set", CODE, f"row-{self.number}")
        self.acs.wait_sessions(2, timeout=WAIT)
        retry = self.acs.wait_for(lambda acs: next(iter(acs.messages("Inform", session=2)), None), WAIT,
                                  "the Inform of the retry")
        self.acs.wait_sessions(3, timeout=WAIT)
        status = self.acs.connection_request(self.cr_url, CR_USER, CR_PASSWORD)
        self.acs.wait_sessions(4, timeout=WAIT)
        return self.acs.messages("Inform", session=1)[0], retry, status

    def stop(self):
        self.acs.stop()
        if self.agent and self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()


class Faults(CwmpTestCase):
    def test_each_fault_fails_one_session_and_loses_no_event(self):
        devices = [Device(self, n, fault) for n, (_, fault, _) in enumerate(ROWS)]
        for d in devices:
            self.addCleanup(d.stop)
        with concurrent.futures.ThreadPoolExecutor(len(devices)) as pool:
            futures = [pool.submit(d.run) for d in devices]
            concurrent.futures.wait(futures)
        for (name, _, fault_line), device, future in zip(ROWS, devices, futures):
            with self.subTest(name):
                self.check_row(device, future, fault_line)

    def check_row(self, device, future, fault_line):
        error = future.exception()
        why = f"\n--- the ACS saw:\n{device.acs.transcript(bodies=False)}\n--- the agent said:\n{device.log()}"
        self.assertIsNone(error, f"{error}{why}")
        faulty, retry, cr_status = future.result()
        owed = {("3 SCHEDULED", ""), ("M ScheduleInform", device.key), ("4 VALUE CHANGE", "")}
        self.assertTrue(owed <= set(faulty.events), "the faulty session carried the events" + why)
        # The failed session was counted and its wait run down before the retry.
        self.assertEqual(retry.retry_count, 1, why)
        self.assertIn("CPE Error Retry", device.log(), why)
        self.assertIn(fault_line, device.log(), "the fault the row means" + why)
        # Nothing the failed session owed is lost, the changed value included.
        self.assertTrue(owed <= set(retry.events), why)
        self.assertIn((CODE, f"row-{device.number}", "xsd:string"), retry.params, why)
        # Still up and answering: a connection request brings a session, the store reads.
        self.assertEqual(cr_status, 200, why)
        self.assertIn(("6 CONNECTION REQUEST", ""), device.acs.messages("Inform", session=3)[0].events, why)
        self.assertEqual(device.ctl("get", CODE), f"{CODE}=row-{device.number}\n")
        self.assertIsNone(device.agent.poll(), "the agent ended" + why)
        marks = [m for m in SANITIZER_MARKS if m in device.log()]
        self.assertFalse(marks, "the sanitizer reported" + why)


class FullDisk(CwmpTestCase):
    """The state directory on a small tmpfs filled to the last byte: a write of the state fails whole."""

    def mount_small_state_dir(self):
        os.makedirs(self.state)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", self.state],
                           capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest(f"no tmpfs for the state directory: mount says {p.stderr.strip()!r} "
                          "(it needs root and the right to mount)")
        self.addCleanup(subprocess.run, ["umount", "-l", self.state])

    def fill(self):
        """Fills the file system of the state directory; returns the filler's path."""
        path = os.path.join(self.state, "filler")
        with open(path, "wb", buffering=0) as f:
            for size in (65536, 4096, 1):
                try:
                    while True:
                        f.write(b"\0" * size)
                except OSError:
                    pass
        return path

    def test_a_full_disk_keeps_the_old_state_and_answers_9002(self):
        self.mount_small_state_dir()
        interval = MS + "PeriodicInformInterval"
        sets = [{"method": "SetParameterValues", "key": "on-full-disk",
                 "params": [[interval, "777", "xsd:unsignedInt"], [CODE, "full", "xsd:string"]]}]
        acs = ScriptedAcs([{}, {"requests": sets}, {"requests": sets}])
        acs.start()
        self.addCleanup(acs.stop)
        self.ctl("set", MS + "URL", acs.url, MS + "ConnectionRequestURL", f"http://127.0.0.1:{free_port()}/cr")
        agent = self.start_agent()
        acs.wait_sessions(1)
        before = [self.get(interval), self.get(CODE), self.get(MS + "ParameterKey")]
        filler = self.fill()
        # The device's own write: refused with a clear line, nothing changed.
        rc, _, err = self.ctl("set", CODE, "device-side", check=False)
        self.assertNotEqual(rc, 0)
        self.assertIn("No space left on device", err)
        self.assertIn("nothing was changed", err)
        self.assertEqual([self.get(interval), self.get(CODE), self.get(MS + "ParameterKey")], before)
        # The ACS's write: fault 9002, nothing changed, the agent still up.
        self.ctl("notify", "value")
        acs.wait_sessions(2, timeout=30)
        fault, = acs.messages("Fault", session=1)
        self.assertEqual(fault.fault_code, 9002, acs.transcript())
        self.wait_for_log(agent, "No space left on device")
        self.assertEqual([self.get(interval), self.get(CODE), self.get(MS + "ParameterKey")], before)
        self.assertFalse(os.path.exists(os.path.join(self.state, "state.new")), "the half-written file stays")
        # Room again: the same request goes through.
        os.unlink(filler)
        self.ctl("notify", "value")
        acs.wait_sessions(3, timeout=30)
        self.assertEqual(len(acs.messages("SetParameterValuesResponse", session=2)), 1, acs.transcript())
        self.assertEqual([self.get(interval), self.get(CODE), self.get(MS + "ParameterKey")],
                         ["777", "full", "on-full-disk"])
        self.assertIsNone(agent.poll())


if __name__ == "__main__":
    unittest.main()
