"""Sessions of the real cwmpd with the scripted ACS: what ACSs in the field do, and what the agent sends."""

import os
import socket
import subprocess
import sys
import unittest

from cwmp_env import SOURCE, CwmpTestCase

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs  # noqa: E402

MS = "InternetGatewayDevice.ManagementServer."
FIXED_PARAMS = [
    "InternetGatewayDevice.DeviceSummary",
    "InternetGatewayDevice.DeviceInfo.SpecVersion",
    "InternetGatewayDevice.DeviceInfo.HardwareVersion",
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
    "InternetGatewayDevice.ManagementServer.ParameterKey",
    "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress",
]


class SessionCase(CwmpTestCase):
    def run_agent(self, script, settings=(), url=None, **acs_options):
        """Starts the ACS and the agent pointed at it; returns the ACS."""
        acs = ScriptedAcs(script, **acs_options)
        acs.start()
        self.addCleanup(acs.stop)
        self.acs = acs
        self.ctl("set", MS + "URL", url or acs.url, *settings)
        self.agent = self.start_agent()
        return acs

    def check_schema(self):
        bad = [e for e in self.acs.exchanges() if e.schema_ok is False]
        self.assertFalse(bad, "messages that fail the CWMP schema:\n" + self.acs.transcript())

    def explain(self):
        return "\n--- the ACS saw:\n" + self.acs.transcript()


class FirstSessions(SessionCase):
    def test_first_session(self):
        acs = self.run_agent([{}])
        acs.wait_sessions(1)
        inform = acs.messages("Inform")[0]
        # A device fresh from the factory bootstraps with its first ACS.
        self.assertEqual(inform.events, [("0 BOOTSTRAP", ""), ("1 BOOT", "")], self.explain())
        self.assertEqual(inform.id, "1000")
        self.assertEqual(inform.device_id["Manufacturer"], self.get("InternetGatewayDevice.DeviceInfo.Manufacturer"))
        self.assertEqual(inform.device_id["OUI"], self.get("InternetGatewayDevice.DeviceInfo.ManufacturerOUI"))
        self.assertEqual([p[0] for p in inform.params], FIXED_PARAMS)
        self.assertEqual(inform.retry_count, 0)
        kinds = [e.kind for e in acs.exchanges()]
        self.assertEqual(kinds[:2], ["Inform", "Empty"], self.explain())
        self.assertEqual(acs.sessions()[0].state, "done", self.explain())
        self.check_schema()

    def test_field_acs_cookie_digest_and_204(self):
        # Cookie set in the InformResponse and required afterwards; Digest with a qop list on the same connection.
        script = [{"cookie": True, "require_cookie": 403,
                   "auth": {"scheme": "digest", "username": "cpe", "password": "s3cret", "qop": "auth,auth-int"},
                   "requests": [{"method": "GetRPCMethods"}], "end": 204}]
        acs = self.run_agent(script, (MS + "Username", "cpe", MS + "Password", "s3cret"))
        acs.wait_sessions(1)
        self.assertEqual(acs.sessions()[0].state, "done", self.explain())
        verified = [e.auth for e in acs.exchanges("Inform") if e.auth]
        self.assertTrue(any(a["verified"] for a in verified), self.explain())
        self.assertTrue(all(e.cookie_ok is not False for e in acs.exchanges()), self.explain())
        self.assertEqual(len(acs.messages("GetRPCMethodsResponse")), 1, self.explain())
        self.check_schema()

    def test_chunked_answers_and_a_retried_request(self):
        script = [{"inform": {"chunked": 7}, "answers": {"GetRPCMethods": [{"fault": 8005}]},
                   "end": 200}]
        acs = self.run_agent(script, (MS + "OptionFlags", str(0x004)))  # GetRPCMethods in every session
        acs.wait_sessions(1)
        self.assertEqual(len(acs.messages("GetRPCMethods")), 2, "sent again after Fault 8005" + self.explain())
        self.assertEqual(acs.sessions()[0].state, "done", self.explain())
        self.check_schema()


class Events(SessionCase):
    def test_value_change_and_bootstrap(self):
        acs = self.run_agent([{}, {}, {}])
        acs.wait_sessions(1)
        # An actively notified parameter changed on the device: a session reports it.
        self.ctl("set", "InternetGatewayDevice.DeviceInfo.ProvisioningCode", "site-42")
        acs.wait_sessions(2)
        inform = acs.messages("Inform")[1]
        self.assertIn(("4 VALUE CHANGE", ""), inform.events, self.explain())
        # The changed parameter is one of the fixed ones: listed once, with its new value.
        self.assertEqual([p for p in inform.params if p[0] == "InternetGatewayDevice.DeviceInfo.ProvisioningCode"],
                         [("InternetGatewayDevice.DeviceInfo.ProvisioningCode", "site-42", "xsd:string")],
                         self.explain())
        # A new ACS URL: the next session opens with 0 BOOTSTRAP alone.
        self.ctl("set", MS + "URL", acs.url + "/")
        acs.wait_sessions(3)
        self.assertEqual(acs.messages("Inform")[2].events, [("0 BOOTSTRAP", "")], self.explain())
        self.check_schema()

    def test_bootstrap_is_kept_the_moment_the_url_changes(self):
        acs = self.run_agent([{}])
        acs.wait_sessions(1)
        # A new URL where nothing answers yet, and the agent killed before any session reached it.
        self.ctl("set", MS + "URL", "http://127.0.0.1:9/acs")
        self.wait_for_log(self.agent, "Connect to acs server failed")
        self.agent.kill()
        self.agent.wait()
        with ScriptedAcs([{}]) as second:
            self.ctl("set", MS + "URL", second.url)
            self.start_agent()
            second.wait_sessions(1)
            self.assertIn(("0 BOOTSTRAP", ""), second.messages("Inform")[0].events, second.transcript())

    def test_a_factory_reset_bootstraps_again(self):
        # A model whose default URL is this ACS: the device reset by the platform comes back to it.
        acs = ScriptedAcs([{}, {}])
        acs.start()
        self.addCleanup(acs.stop)
        self.acs = acs
        with open(self.env["CWMP_MODEL"]) as f:
            model = f.read().replace('"http://127.0.0.1:9675/acs"', f'"{acs.url}"')
        self.env["CWMP_MODEL"] = os.path.join(self.dir, "reset.model")
        with open(self.env["CWMP_MODEL"], "w") as f:
            f.write(model)
        self.agent = self.start_agent()
        acs.wait_sessions(1)
        self.ctl("factory-reset")
        acs.wait_sessions(2)
        self.assertEqual(sorted(acs.messages("Inform")[1].events), [("0 BOOTSTRAP", ""), ("1 BOOT", "")],
                         self.explain())

    def test_periodic_inform(self):
        acs = self.run_agent([{}, {}], (MS + "PeriodicInformInterval", "3"))  # ticks of 100 ms
        acs.wait_sessions(2)
        self.assertIn(("2 PERIODIC", ""), acs.messages("Inform")[1].events, self.explain())


def reset_peak(pid):
    """Makes VmHWM the resident size of now: the peak of the start-up (the model read) is forgotten."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def vm_kib(pid, field):
    """A "VmXXX:" line of the process's status, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for process {pid}")


class LargeAnswers(SessionCase):
    """Answers far larger than one send buffer go out whole with their Content-Length, over plain HTTP and
    TLS, while the agent's memory stays about one buffer however large the answer."""

    ITEMS = 3000  # 30,000 parameters more, about 4 MB of GetParameterValuesResponse: 16 send buffers
    GROWTH_KIB = 1024  # the peak may grow this much while it answers (the two answers: about 9 MB)

    def big_model(self):
        with open(self.env["CWMP_MODEL"]) as f:
            text = f.read()
        params = "".join(f"param  P{i}  string(64)  w  \"value {i} <&>\"\n" for i in range(10))
        table = ("object X_TEST InternetGatewayDevice.X_Test.\n"
                 f"object X_TEST_ITEM InternetGatewayDevice.X_Test.Item.{{i}}. init={self.ITEMS} max={self.ITEMS}\n"
                 + params)
        at = text.index("object CWMP_CFG")
        path = os.path.join(self.dir, "big.model")
        with open(path, "w") as f:
            f.write(text[:at] + table + text[at:])
        self.env["CWMP_MODEL"] = path

    def whole_tree_answers(self, tls):
        self.big_model()
        script = [{"inform": {"gate": "idle"}, "requests": [
            {"method": "GetParameterValues", "names": ["InternetGatewayDevice."]},
            {"method": "GetParameterNames", "path": "InternetGatewayDevice.", "next_level": False}]}]
        if tls:
            certs = os.path.join(self.dir, "certs")
            subprocess.run([os.path.join(SOURCE, "tools", "make-test-certs"), certs], check=True)
            self.env["CWMP_CERT_DIR"] = certs
            acs = ScriptedAcs(script, cert=os.path.join(certs, "server.crt"), key=os.path.join(certs, "server.key"))
            acs.start()
            self.addCleanup(acs.stop)
            self.acs = acs
            self.ctl("set", MS + "URL", f"https://localhost:{acs.port}/acs")
            self.agent = self.start_agent()
        else:
            acs = self.run_agent(script)
        # The agent idles, its Inform sent and the model loaded, until the ACS answers it.
        acs.wait_messages("Inform", 1, timeout=60)
        reset_peak(self.agent.pid)
        idle = vm_kib(self.agent.pid, "VmHWM")
        acs.open_gate("idle")
        acs.wait_sessions(1, timeout=120)
        peak = vm_kib(self.agent.pid, "VmHWM")
        self.assertEqual(acs.sessions()[0].state, "done", self.explain()[:3000])
        values, = acs.messages("GetParameterValuesResponse")
        names, = acs.messages("GetParameterNamesResponse")
        for answer in (values, names):
            exchange = answer.exchange
            self.assertIsNone(exchange.header("Transfer-Encoding"))
            self.assertEqual(int(exchange.header("Content-Length")), len(exchange.body.encode()))
        self.assertGreater(len(values.exchange.body), 16 * 256 * 1024)
        items = [p for p in values.params if p[0].startswith("InternetGatewayDevice.X_Test.Item.")]
        self.assertEqual(len(items), 10 * self.ITEMS)
        self.assertIn(("InternetGatewayDevice.X_Test.Item.3000.P9", "value 9 <&>", "xsd:string"), items)
        self.assertEqual(len(values.params), values.text.count("<ParameterValueStruct>"))
        self.assertIn(f"cwmp:ParameterValueStruct[{len(values.params)}]", values.text)
        infos = names.args["ParameterList"]
        self.assertGreater(len(infos), 11 * self.ITEMS)  # the instances and their parameters
        self.assertIn(f"cwmp:ParameterInfoStruct[{names.text.count('<ParameterInfoStruct>')}]", names.text)
        self.check_schema()
        # ThreadSanitizer keeps shadow memory for every byte the answer touches: no bound to check there.
        if "thread" not in os.environ.get("CWMP_SANITIZE", ""):
            self.assertLessEqual(peak - idle, self.GROWTH_KIB, f"peak {peak} KiB against {idle} KiB idle")

    def test_whole_tree_answers_over_http(self):
        self.whole_tree_answers(tls=False)

    def test_whole_tree_answers_over_tls(self):
        self.whole_tree_answers(tls=True)


class Queries(SessionCase):
    def test_parameter_queries(self):
        script = [{"requests": [
            {"method": "GetParameterValues", "names": ["InternetGatewayDevice.DeviceInfo.SerialNumber",
                                                       "InternetGatewayDevice.ManagementServer."]},
            {"method": "GetParameterNames", "path": "InternetGatewayDevice.LANDevice.", "next_level": True},
            {"method": "GetParameterAttributes", "names": ["InternetGatewayDevice.DeviceInfo.ProvisioningCode"]},
            {"method": "GetParameterValues", "names": ["InternetGatewayDevice.NoSuchParameter"]}]}]
        acs = self.run_agent(script)
        acs.wait_sessions(1)
        values = acs.messages("GetParameterValuesResponse")[0].params
        self.assertEqual(values[0], ("InternetGatewayDevice.DeviceInfo.SerialNumber",
                                     self.get("InternetGatewayDevice.DeviceInfo.SerialNumber"), "xsd:string"))
        self.assertIn((MS + "Password", "", "xsd:string"), values, "passwords read as empty")
        names = acs.messages("GetParameterNamesResponse")[0].text
        self.assertIn("<Name>InternetGatewayDevice.LANDevice.1.</Name>", names, self.explain())
        attributes = acs.messages("GetParameterAttributesResponse")[0].text
        self.assertIn("<Notification>2</Notification>", attributes, self.explain())
        self.assertEqual(acs.messages("Fault")[0].fault_code, 9005, self.explain())
        self.check_schema()


class Authentication(SessionCase):
    def test_basic_when_the_acs_asks_for_it(self):
        script = [{"auth": {"scheme": "basic", "username": "cpe", "password": "pw"}}]
        acs = self.run_agent(script, (MS + "Username", "cpe", MS + "Password", "pw"))
        acs.wait_sessions(1)
        self.assertTrue(any(e.auth and e.auth["verified"] for e in acs.exchanges("Inform")), self.explain())

    def test_digest_chosen_when_basic_is_offered_too(self):
        # Both schemes in one challenge, Basic first: over plain HTTP the password never goes out as Basic.
        script = [{"auth": {"scheme": "digest", "username": "cpe", "password": "pw", "qop": "auth",
                            "challenge": 'Basic realm="acs", Digest realm="acs", nonce="{nonce}", qop="auth"'}}]
        acs = self.run_agent(script, (MS + "Username", "cpe", MS + "Password", "pw"))
        acs.wait_sessions(1)
        authorizations = [e.header("Authorization") for e in acs.exchanges() if e.header("Authorization")]
        self.assertTrue(authorizations and all(a.startswith("Digest ") for a in authorizations), self.explain())
        self.assertEqual(acs.sessions()[0].state, "done", self.explain())

    def test_no_basic_over_plain_http_after_a_refused_digest(self):
        script = [{"auth": {"scheme": "digest", "username": "cpe", "password": "right", "qop": "auth"}}]
        acs = self.run_agent(script, (MS + "Username", "cpe", MS + "Password", "wrong"))
        acs.wait_messages("Inform", 3)  # the failed session, then the retry after its wait
        authorizations = [e.header("Authorization") or "" for e in acs.exchanges("Inform", session=0)]
        self.assertEqual([a.split(" ")[0] for a in authorizations], ["", "Digest"], self.explain())
        self.assertEqual(acs.messages("Inform")[2].retry_count, 1, self.explain())
        # The retry keeps its back-off: at least 5 ticks of 100 ms.
        failed, retried = acs.exchanges("Inform")[1], acs.exchanges("Inform")[2]
        self.assertGreaterEqual(retried.time - failed.time, 0.35, self.explain())  # 5 ticks, give or take one


class Hold(SessionCase):
    def test_hold_requests(self):
        # Held, the CPE sends its empty POST and answers the ACS's requests; the ACS's empty
        # answer while it is held ends the session as failed, and the next Inform counts it.
        script = [{"inform": {"hold_requests": True}, "requests": [{"method": "GetRPCMethods", "hold_requests": True}]},
                  {}]
        acs = self.run_agent(script)
        acs.wait_sessions(2, timeout=20)
        kinds = [e.kind for e in acs.exchanges(session=acs.sessions()[0].number)]
        self.assertEqual(kinds[:3], ["Inform", "Empty", "GetRPCMethodsResponse"], self.explain())
        self.assertEqual(acs.messages("Inform")[1].retry_count, 1, self.explain())


class Failures(SessionCase):
    """A session that fails looks failed: the retry is armed, the events are kept, nothing blocks the next."""

    def assert_retried(self, acs, events=("1 BOOT", "")):
        retried = acs.messages("Inform")[-1]
        self.assertEqual(retried.retry_count, 1, self.explain())
        if events:
            self.assertIn(events, retried.events, self.explain())

    def test_a_body_cut_short_fails_the_session(self):
        acs = self.run_agent([{"inform": {"cut": 40}}, {}])
        acs.wait_sessions(2)
        self.wait_for_log(self.agent, "HTTP body cut short")
        self.assert_retried(acs)

    def test_a_hold_ends_with_its_session(self):
        # Held by the InformResponse, then the ACS drops the connection: the next session still informs.
        acs = self.run_agent([{"inform": {"hold_requests": True}, "end": {"drop": True}}, {}])
        acs.wait_messages("Inform", 2)
        self.assert_retried(acs, events=None)  # the first InformResponse took the events

    # What cannot follow the empty POST would leave both sides waiting out the
    # 30-second time-out: the session fails at once instead.
    SOAP = ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:cwmp="urn:dslforum-org:cwmp-1-0"><soap:Body>{}</soap:Body></soap:Envelope>')

    def assert_fails_at_once(self, body):
        acs = self.run_agent([{"requests": [{"raw": self.SOAP.format(body)}]}, {}])
        acs.wait_messages("Inform", 2, timeout=10)  # well before 30 seconds
        self.assert_retried(acs, events=None)  # the first InformResponse took the events

    def test_a_second_inform_response_ends_the_session(self):
        self.assert_fails_at_once("<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>")

    def test_a_soap_fault_without_cwmp_detail_ends_the_session(self):
        self.assert_fails_at_once("<soap:Fault><faultcode>Server</faultcode><faultstring>busy</faultstring></soap:Fault>")

    def test_cwmp_fault_8006_ends_the_session(self):
        self.assert_fails_at_once("<soap:Fault><faultcode>Server</faultcode><faultstring>CWMP fault</faultstring>"
                                  "<detail><cwmp:Fault><FaultCode>8006</FaultCode><FaultString>x</FaultString>"
                                  "</cwmp:Fault></detail></soap:Fault>")

    def test_a_redirect_loop_fails_the_session(self):
        acs = self.run_agent({"defaults": {"inform": {"status": 307, "headers": {"Location": "/acs"}}}, "sessions": []})
        self.wait_for_log(self.agent, "more than 5 redirects in a row: the session fails")
        acs.wait_messages("Inform", 7)
        self.assertEqual([m.retry_count for m in acs.messages("Inform")[:7]], [0] * 6 + [1], self.explain())

    def test_a_request_too_long_is_answered_9004_and_the_session_goes_on(self):
        filler = "<X_Filler>" + "x" * (1100 * 1024) + "</X_Filler>"
        acs = self.run_agent([{"requests": [{"body": "<cwmp:GetParameterValues>" + filler + "</cwmp:GetParameterValues>"},
                                            {"method": "GetRPCMethods"}]}])
        acs.wait_sessions(1, timeout=20)
        fault, = acs.messages("Fault")
        self.assertEqual(fault.fault_code, 9004, self.explain()[:3000])
        self.assertEqual(len(acs.messages("GetRPCMethodsResponse")), 1)
        self.assertEqual(acs.sessions()[0].state, "done")

    def test_an_acs_not_up_yet_is_a_failed_session(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.ctl("set", MS + "URL", f"http://127.0.0.1:{port}/acs")
        self.agent = self.start_agent()
        self.wait_for_log(self.agent, "Connect to acs server failed")
        with ScriptedAcs([{}], port=port) as acs:
            self.acs = acs
            acs.wait_sessions(1)
            self.assert_retried(acs)


class Tls(SessionCase):
    def test_session_over_tls_on_another_port(self):
        certs = os.path.join(self.dir, "certs")
        subprocess.run([os.path.join(SOURCE, "tools", "make-test-certs"), certs], check=True)
        self.env["CWMP_CERT_DIR"] = certs
        acs = ScriptedAcs([{}], cert=os.path.join(certs, "server.crt"), key=os.path.join(certs, "server.key"))
        acs.start()
        self.addCleanup(acs.stop)
        self.acs = acs
        self.ctl("set", MS + "URL", f"https://localhost:{acs.port}/acs")
        self.start_agent()
        acs.wait_sessions(1)
        self.assertEqual(acs.sessions()[0].state, "done", self.explain())
        self.check_schema()


class Silent(SessionCase):
    def test_silent_acs_closes_the_session_and_arms_the_retry(self):
        # The ACS never answers the Inform: after 30 seconds the agent closes the session as failed.
        acs = self.run_agent([{"inform": {"delay": 40}}, {}])
        acs.wait_messages("Inform", 2, timeout=60)
        self.assertEqual(acs.messages("Inform")[1].retry_count, 1, self.explain())
        first, retried = acs.exchanges("Inform")[:2]
        self.assertGreaterEqual(retried.time - first.time, 30, self.explain())


if __name__ == "__main__":
    unittest.main()
