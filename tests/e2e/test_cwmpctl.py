"""cwmpctl on a fresh state directory: reading, writing, instances, files."""

import os
import stat
import unittest

from cwmp_env import CwmpTestCase

MS = "InternetGatewayDevice.ManagementServer."
WAN_IP = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1."
PORT_MAPPING = WAN_IP + "PortMapping."


class Reading(CwmpTestCase):
    def test_subtree_of_device_info(self):
        _, out, _ = self.ctl("get", "InternetGatewayDevice.DeviceInfo.")
        lines = out.splitlines()
        names = [line.split("=", 1)[0] for line in lines]
        for name in ("Manufacturer", "ManufacturerOUI", "ProductClass", "SerialNumber", "SpecVersion",
                     "HardwareVersion", "SoftwareVersion", "ProvisioningCode", "UpTime"):
            self.assertIn("InternetGatewayDevice.DeviceInfo." + name, names)
        self.assertTrue(all(n.startswith("InternetGatewayDevice.DeviceInfo.") for n in names))
        self.assertEqual(int(self.get("InternetGatewayDevice.DeviceInfo.UpTime")) >= 0, True)

    def test_passwords_read_as_empty(self):
        self.ctl("set", MS + "Password", "s3cret")
        self.assertEqual(self.get(MS + "Password"), "")
        self.assertIn("s3cret", self.read(os.path.join(self.state, "state")))  # kept for the agent, privately
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.state, "state")).st_mode), 0o600)

    def test_unknown_path(self):
        rc, out, err = self.ctl("get", "InternetGatewayDevice.NoSuchThing.", check=False)
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        self.assertEqual(len(err.splitlines()), 1, err)


class Writing(CwmpTestCase):
    def test_set_persists_across_processes(self):
        self.ctl("set", MS + "URL", "https://acs.example.net:7548/cwmp", MS + "PeriodicInformInterval", "600")
        self.assertEqual(self.get(MS + "URL"), "https://acs.example.net:7548/cwmp")
        self.assertEqual(self.get(MS + "PeriodicInformInterval"), "600")
        # The device writes what is read-only to the ACS.
        self.ctl("set", MS + "ConnectionRequestURL", "http://192.0.2.7:7547/")
        self.assertEqual(self.get(MS + "ConnectionRequestURL"), "http://192.0.2.7:7547/")

    def test_bad_sets_change_nothing(self):
        self.ctl("set", MS + "PeriodicInformInterval", "600")
        before = self.read(os.path.join(self.state, "state"))
        # Each refusal names the parameter and what it takes.
        cases = [
            ("unknown parameter", [MS + "NoSuchParameter", "1"], [MS + "NoSuchParameter: unknown parameter"]),
            ("wrong type", [MS + "PeriodicInformEnable", "maybe"],
             [MS + 'PeriodicInformEnable: invalid value "maybe": not a boolean']),
            ("out of range", [MS + "PeriodicInformInterval", "0"],
             [MS + 'PeriodicInformInterval: invalid value "0": not an unsignedInt in 1..4294967295']),
            ("not a number", [MS + "PeriodicInformInterval", "ten"], ["invalid value", "not an unsignedInt"]),
            ("too long", [MS + "ParameterKey", "k" * 33], ["invalid value", "not a string of at most 32 characters"]),
            ("not in the enumeration", [WAN_IP + "ConnectionType", "Tunnel"],
             ["ConnectionType: invalid value", "not one of Unconfigured, IP_Routed, IP_Bridged"]),
            ("password echoed", [MS + "Password", "s" * 300], ['Password: invalid value "(hidden)"']),
            ("computed", ["InternetGatewayDevice.DeviceInfo.UpTime", "5"], ["DeviceInfo.UpTime: not writable"]),
            ("computed beside a good one", ["InternetGatewayDevice.DeviceInfo.ProvisioningCode", "p",
                                            "InternetGatewayDevice.DeviceInfo.UpTime", "5"],
             ["InternetGatewayDevice.DeviceInfo.UpTime: not writable"]),
            ("an object", [MS, "1"], ["unknown parameter"]),
            ("good then bad", [MS + "PeriodicInformInterval", "700", MS + "PeriodicInformEnable", "2"],
             ["PeriodicInformEnable: invalid value"]),
            ("odd arguments", [MS + "URL"], ["PATH VALUE"]),
        ]
        for fault, args, says in cases:
            with self.subTest(fault):
                rc, out, err = self.ctl("set", *args, check=False)
                self.assertEqual((rc, out), (1, ""))
                self.assertEqual(len(err.splitlines()), 1, err)
                for words in says:
                    self.assertIn(words, err)
                self.assertNotIn("s" * 300, err)
                self.assertEqual(self.read(os.path.join(self.state, "state")), before)
        self.assertEqual(self.get(MS + "PeriodicInformInterval"), "600")

    def test_instances(self):
        _, out, _ = self.ctl("add", PORT_MAPPING)
        self.assertEqual(out, PORT_MAPPING + "1.\n")
        self.ctl("set", PORT_MAPPING + "1.ExternalPort", "8080", PORT_MAPPING + "1.PortMappingProtocol", "TCP")
        self.assertEqual(self.get(PORT_MAPPING + "1.ExternalPort"), "8080")
        _, out, _ = self.ctl("add", PORT_MAPPING)
        self.assertEqual(out, PORT_MAPPING + "2.\n")
        self.ctl("del", PORT_MAPPING + "1.")
        rc, _, err = self.ctl("get", PORT_MAPPING + "1.", check=False)
        self.assertEqual(rc, 1)
        rc, _, err = self.ctl("del", "InternetGatewayDevice.LANDevice.1.", check=False)
        self.assertEqual(rc, 1)
        self.assertIn("not allowed", err)
        self.assertEqual(self.get(
            "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.PortMappingNumberOfEntries"), "1")

    def test_notify_without_agent(self):
        rc, _, err = self.ctl("notify", "value", check=False)
        self.assertEqual(rc, 1)
        self.assertIn("no agent", err)
        rc, _, err = self.ctl("notify", "reboot", check=False)
        self.assertEqual(rc, 1)


ENVIRONMENT = ("CWMP_STATE_DIR", "CWMP_RUN_DIR", "CWMP_MODEL", "CWMP_CERT_DIR", "CWMP_TICK_MS")


class Usage(CwmpTestCase):
    def test_help_lists_verbs_and_environment(self):
        for flag in ("-h", "--help"):
            rc, out, err = self.ctl(flag)
            self.assertEqual(err, "")
            for word in ("get PATH", "set PATH VALUE", "add OBJECT.", "notify config|value|boot", "-d DIR",
                         "exit status", *ENVIRONMENT):
                self.assertIn(word, out)

    def test_bad_command_lines_say_what_is_wrong(self):
        cases = [
            ("unknown verb", ["frobnicate"], 'unknown verb "frobnicate"'),
            ("-d without a directory", ["-d"], "-d needs a state directory"),
            ("notify of an unknown kind", ["notify", "reboot"], "notify needs config, value or boot, not reboot"),
        ]
        for fault, args, says in cases:
            with self.subTest(fault):
                rc, out, err = self.ctl(*args, check=False)
                self.assertEqual((rc, out), (1, ""))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(says, err)
        rc, out, err = self.ctl(check=False)  # no verb at all: the usage
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("usage: cwmpctl", err)

    def test_success_is_silent_but_for_what_a_verb_prints(self):
        backup, payload = os.path.join(self.dir, "backup"), os.path.join(self.dir, "payload")
        with open(payload, "wb") as f:
            f.write(b"image")
        silent = [
            ["set", MS + "PeriodicInformInterval", "900"],
            ["add", PORT_MAPPING],  # prints its path: checked below
            ["del", PORT_MAPPING + "1."],
            ["backup", backup],
            ["restore", backup],
            ["factory-reset"],
            ["mkfw", "2.0.0", payload, os.path.join(self.dir, "fw.img")],
        ]
        for args in silent:
            with self.subTest(args[0]):
                rc, out, err = self.ctl(*args)
                self.assertEqual(err, "")
                self.assertEqual(out, PORT_MAPPING + "1.\n" if args[0] == "add" else "")
        self.assertEqual(self.ctl("get", MS + "PeriodicInformInterval")[1:], (MS + "PeriodicInformInterval=3600\n", ""))


class Files(CwmpTestCase):
    def test_backup_restore_and_factory_reset(self):
        backup = os.path.join(self.dir, "config.txt")
        self.ctl("set", MS + "PeriodicInformInterval", "900", MS + "Password", "pw")
        self.ctl("add", PORT_MAPPING)
        self.ctl("backup", backup)
        text = self.read(backup)
        self.assertNotIn("pw\n", text)
        self.assertEqual(stat.S_IMODE(os.stat(backup).st_mode), 0o600)
        self.ctl("factory-reset")
        self.assertEqual(self.get(MS + "PeriodicInformInterval"), "3600")
        self.ctl("restore", backup)
        self.assertEqual(self.get(MS + "PeriodicInformInterval"), "900")
        self.assertEqual(self.ctl("get", PORT_MAPPING)[0], 0)
        with open(backup, "a") as f:
            f.write("value " + MS + "PeriodicInformInterval 5\n")  # after the end line
        rc, _, err = self.ctl("restore", backup, check=False)
        self.assertEqual(rc, 1)

    def test_mkfw_makes_an_image(self):
        payload, image = os.path.join(self.dir, "payload"), os.path.join(self.dir, "fw.img")
        with open(payload, "wb") as f:
            f.write(os.urandom(4096))
        self.ctl("mkfw", "2.1.0", payload, image)
        head = self.read(image, "rb")[:200]
        self.assertTrue(head.startswith(b"cwmp-firmware 1\nversion 2.1.0\nlength 4096\nsha256 "))

    def test_corrupt_state_is_named_and_kept(self):
        self.ctl("set", MS + "PeriodicInformInterval", "900")
        path = os.path.join(self.state, "state")
        with open(path, "a") as f:
            f.write("garbage\n")
        corrupt = self.read(path)
        rc, out, err = self.ctl("get", MS + "URL", check=False)
        self.assertEqual(rc, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn(path + ":6:", err)
        rc, _, _ = self.ctl("set", MS + "URL", "http://x/", check=False)
        self.assertEqual(rc, 1)
        self.assertEqual(self.read(path), corrupt)
        # A factory reset is the way out of any state: the damaged file keeps a name of its own.
        self.ctl("factory-reset")
        self.assertEqual(self.read(path + ".bad"), corrupt)
        self.assertEqual(self.get(MS + "PeriodicInformInterval"), "3600")


if __name__ == "__main__":
    unittest.main()
