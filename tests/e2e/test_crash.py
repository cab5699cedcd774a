"""cwmpctl killed at random instants in the middle of writes never leaves a
state that fails to load, and what loads is a state that existed."""

import os
import random
import signal
import subprocess
import time
import unittest

from cwmp_env import BIN, CwmpTestCase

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
            killed += writer.wait() == -signal.SIGKILL
            interval = int(self.get(INTERVAL))
            code = self.get(CODE)
            self.assertEqual(code, f"code-{interval}", f"round {i}: a half-written change")
            self.assertIn(interval, (last, 10000 + i), f"round {i}: a state that never existed")
            landed += interval == 10000 + i
            last = interval
        # Some writers must have been killed and some have finished, or the test proved nothing.
        self.assertGreater(killed, ROUNDS // 4)
        self.assertGreater(landed, 0)


if __name__ == "__main__":
    unittest.main()
