"""The ACS's methods against the real cwmpd: each answer checked against the store afterwards (through
cwmpctl) and against the CWMP schema."""

import os
import re
import unittest

from cwmp_env import SOURCE
from test_sessions import FIXED_PARAMS, MS, SessionCase

DI = "InternetGatewayDevice.DeviceInfo."
LH = "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement."
FWD = "InternetGatewayDevice.Layer3Forwarding.Forwarding."


class MethodCase(SessionCase):
    def answers(self, acs, session=0):
        """The CPE's messages of a session after its Inform and empty POST, in order."""
        number = acs.sessions()[session].number
        return [e.message for e in acs.exchanges(session=number) if e.kind not in ("Inform", "Empty")]

    def status(self, message):
        self.assertNotEqual(message.kind, "Fault", self.explain())
        return int(message.args["Status"])


class SetValues(MethodCase):
    def test_set_parameter_values(self):
        script = [{"requests": [
            {"method": "SetParameterValues", "key": "spv-1",
             "params": [[LH + "DomainName", "home.example"], [MS + "PeriodicInformInterval", "7200", "xsd:unsignedInt"],
                        [LH + "MinAddress", "192.168.1.20"]]},
            {"method": "SetParameterValues", "key": "spv-2",
             "params": [["InternetGatewayDevice.NoSuch", "1"], [DI + "ModelName", "m"], [LH + "DomainName", "x"],
                        [LH + "DHCPLeaseTime", "soon", "xsd:int"]]},
            {"method": "SetParameterValues", "key": "spv-3",
             "params": [[LH + "DomainName", "one"], [LH + "DomainName", "two"]]},
            {"method": "SetParameterValues", "key": "spv-4",
             "params": [[LH + "IPInterface.1.IPInterfaceIPAddress", "192.168.9.1"]]}]},
            {}]
        acs = self.run_agent(script)
        acs.wait_sessions(2, timeout=20)
        done, listed, twice, reboot = self.answers(acs)
        self.assertEqual(self.status(done), 0)
        self.assertEqual(listed.fault_code, 9003, self.explain())
        # Every failing parameter, the latest found first; nothing written.
        self.assertEqual([(name, code) for name, code, _ in listed.fault["parameters"]],
                         [(LH + "DHCPLeaseTime", 9007), (DI + "ModelName", 9008), ("InternetGatewayDevice.NoSuch", 9005)],
                         self.explain())
        self.assertEqual(twice.fault["parameters"][0][:2], (LH + "DomainName", 9005), self.explain())
        # The address takes effect after a reboot: Status 1, and the agent restarts once the session ended.
        self.assertEqual(self.status(reboot), 1)
        self.assertEqual(acs.messages("Inform")[1].events, [("1 BOOT", "")], self.explain())
        self.assertEqual(self.get(LH + "DomainName"), "home.example")
        self.assertEqual(self.get(MS + "PeriodicInformInterval"), "7200")
        self.assertEqual(self.get(LH + "IPInterface.1.IPInterfaceIPAddress"), "192.168.9.1")
        self.assertEqual(self.get(MS + "ParameterKey"), "spv-4")
        self.check_schema()


    def test_text_xml_cannot_carry_is_refused_and_later_informs_stay_valid(self):
        # Stored, either would make every later Inform (which carries the ParameterKey) and every
        # GetParameterValuesResponse malformed.
        def spv(value, key):
            return {"body": '<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType="cwmp:ParameterValueStruct[1]">'
                            f"<ParameterValueStruct><Name>{LH}DomainName</Name>"
                            f'<Value xsi:type="xsd:string">{value}</Value></ParameterValueStruct></ParameterList>'
                            f"<ParameterKey>{key}</ParameterKey></cwmp:SetParameterValues>"}
        script = [{"requests": [spv("bad&#xFFFE;", "k1"), spv("fine", "&#xFFFF;"),
                                {"method": "GetParameterValues", "names": [LH + "DomainName"]}]}, {}]
        acs = self.run_agent(script, (MS + "PeriodicInformInterval", "10"))
        acs.wait_sessions(2, timeout=20)
        value, key, values = self.answers(acs)
        self.assertEqual(value.fault_code, 9003, self.explain())
        self.assertEqual([p[:2] for p in value.fault["parameters"]], [(LH + "DomainName", 9007)], self.explain())
        self.assertEqual(key.fault_code, 9003, self.explain())
        self.assertEqual(values.params[0][:2], (LH + "DomainName", "lan"), self.explain())
        second = acs.messages("Inform")[1]
        self.assertEqual(second.kind, "Inform", self.explain())
        self.assertIn((MS + "ParameterKey", ""), [p[:2] for p in second.params], self.explain())
        self.assertEqual(self.get(LH + "DomainName"), "lan")
        self.check_schema()


class Attributes(MethodCase):
    def test_set_parameter_attributes(self):
        script = [{"requests": [
            {"method": "SetParameterAttributes",
             "params": [{"name": DI + "ProvisioningCode", "notification": 0},
                        {"name": LH + "DomainName", "notification": 2, "access_list": ["Subscriber"]}]},
            {"method": "GetParameterAttributes", "names": [DI + "ProvisioningCode", LH + "DomainName"]},
            {"method": "SetParameterAttributes",
             "params": [{"name": LH + "DNSServers", "notification": 1},
                        {"name": DI + "UpTime", "notification": 2}]},
            {"method": "SetParameterAttributes", "params": [{"name": LH + "DNSServers", "notification": 3}]}]},
            {}]
        acs = self.run_agent(script)
        acs.wait_sessions(1)
        done, attributes, refused, three = self.answers(acs)
        self.assertEqual(done.kind, "SetParameterAttributesResponse", self.explain())
        read = {s["Name"]: s for s in attributes.args["ParameterList"]}
        self.assertEqual(read[DI + "ProvisioningCode"]["Notification"], "0", self.explain())
        self.assertEqual(read[LH + "DomainName"]["Notification"], "2", self.explain())
        self.assertEqual(read[LH + "DomainName"]["AccessList"], ["Subscriber"], self.explain())
        # UpTime changes all the time: active notification is refused, and DNSServers is left as it was.
        self.assertEqual(refused.fault_code, 9009, self.explain())
        self.assertEqual(three.fault_code, 9802, self.explain())
        # What the attributes mean: a change on the device reports DomainName now, and neither
        # ProvisioningCode (notification off) nor DNSServers (its change was refused with UpTime's).
        self.ctl("set", DI + "ProvisioningCode", "quiet", LH + "DNSServers", "192.168.1.2",
                 LH + "DomainName", "loud.example")
        acs.wait_sessions(2)
        inform = acs.messages("Inform")[1]
        self.assertIn(("4 VALUE CHANGE", ""), inform.events, self.explain())
        self.assertEqual([p[0] for p in inform.params[len(FIXED_PARAMS):]], [LH + "DomainName"], self.explain())
        self.check_schema()


class Objects(MethodCase):
    def test_add_and_delete_objects(self):
        adds = [{"method": "AddObject", "object": FWD, "key": f"add-{n}"} for n in range(1, 17)]
        script = [{"requests": [
            *adds,
            {"method": "AddObject", "object": FWD, "key": "full"},
            {"method": "SetParameterValues", "key": "set-5", "params": [[FWD + "5.Enable", "1", "xsd:boolean"]]},
            {"method": "GetParameterNames", "path": FWD + "5.", "next_level": True},
            {"method": "DeleteObject", "object": FWD + "4.", "key": "del-4"},
            {"method": "DeleteObject", "object": FWD + "4.", "key": "del-again"},
            {"method": "AddObject", "object": "InternetGatewayDevice.LANDevice.", "key": "static"}]}]
        acs = self.run_agent(script)
        acs.wait_sessions(1, timeout=20)
        answers = self.answers(acs)
        added = answers[:16]
        full, set5, names, deleted, again, static = answers[16:]
        self.assertEqual([int(a.args["InstanceNumber"]) for a in added], list(range(1, 17)), self.explain())
        self.assertEqual(full.fault_code, 9001, "the table holds 16" + self.explain())
        self.assertEqual(self.status(set5), 0)
        listed = [p["Name"] for p in names.args["ParameterList"]]
        self.assertIn(FWD + "5.Enable", listed, self.explain())
        self.assertEqual(self.status(deleted), 0)
        self.assertEqual(again.fault_code, 9005, self.explain())
        self.assertEqual(static.fault_code, 9001, self.explain())
        self.assertEqual(self.get(FWD + "5.Enable"), "true")
        self.assertNotEqual(self.ctl("get", FWD + "4.Enable", check=False)[0], 0, "instance 4 is gone")
        self.assertEqual(self.get(MS + "ParameterKey"), "del-4")
        self.check_schema()


class Device(MethodCase):
    def test_reboot_carries_its_command_key_into_the_next_boot(self):
        script = [{"requests": [{"method": "GetRPCMethods"}, {"method": "Reboot", "key": "rb-7"}]}, {}, {}]
        acs = self.run_agent(script, (MS + "PeriodicInformInterval", "10"))  # a third session after a second
        acs.wait_sessions(3, timeout=20)
        methods = self.answers(acs)[0].args["MethodList"]
        self.assertEqual(len(methods), 13, self.explain())
        self.assertEqual(methods[:3], ["GetRPCMethods", "SetParameterValues", "GetParameterValues"])
        informs = acs.messages("Inform")
        self.assertEqual(sorted(informs[1].events), [("1 BOOT", ""), ("M Reboot", "rb-7")], self.explain())
        # Reported once: the InformResponse took it.
        self.assertNotIn(("M Reboot", "rb-7"), informs[2].events, self.explain())
        self.check_schema()

    def test_reboot_and_factory_reset_in_one_session_reset_the_device(self):
        acs = self.start_acs([{"requests": [{"method": "Reboot", "key": "both"}, {"method": "FactoryReset"}]}, {}])
        self.use_model_with_acs(acs.url)
        self.ctl("set", LH + "DomainName", "custom.example")
        self.agent = self.start_agent()
        acs.wait_sessions(2, timeout=20)
        reboot, reset = self.answers(acs)
        self.assertEqual((reboot.kind, reset.kind), ("RebootResponse", "FactoryResetResponse"), self.explain())
        self.assertIn(("1 BOOT", ""), acs.messages("Inform")[1].events, self.explain())
        self.assertEqual(self.get(LH + "DomainName"), "lan", "the factory defaults are back")
        self.check_schema()

    def test_schedule_inform(self):
        script = [{"requests": [{"method": "ScheduleInform", "delay_seconds": 0, "key": "never"},
                                {"method": "ScheduleInform", "delay_seconds": 5, "key": "si-1"}]}, {}]
        acs = self.run_agent(script, (MS + "PeriodicInformInterval", "600"))
        acs.wait_sessions(2, timeout=20)
        refused, scheduled = self.answers(acs)
        self.assertEqual(refused.fault_code, 9003, self.explain())
        self.assertEqual(scheduled.kind, "ScheduleInformResponse", self.explain())
        inform = acs.messages("Inform")[1]
        self.assertEqual(sorted(inform.events), [("3 SCHEDULED", ""), ("M ScheduleInform", "si-1")], self.explain())
        # Five ticks of 100 ms after the request.
        waited = inform.exchange.time - scheduled.exchange.time
        self.assertGreaterEqual(waited, 0.45, self.explain())
        self.check_schema()

    def start_acs(self, script):
        from acs import ScriptedAcs
        acs = ScriptedAcs(script)
        acs.start()
        self.addCleanup(acs.stop)
        self.acs = acs
        return acs

    def use_model_with_acs(self, url):
        """The device's factory defaults name this ACS, as an operator's firmware would."""
        model = self.read(self.env["CWMP_MODEL"])
        model, n = re.subn(r'^(param\s+URL\s+string\(255\)\s+w\s+)"[^"]*"', rf'\1"{url}"', model, flags=re.M)
        self.assertEqual(n, 1)
        path = os.path.join(self.dir, "igd.model")
        with open(path, "w") as f:
            f.write(model)
        self.env["CWMP_MODEL"] = path


if __name__ == "__main__":
    unittest.main()
