"""The scripted ACS of tools/acs.py, driven by a small CPE written here: whole sessions, authentication,
cookies, how the answers are framed, dropped connections, connection requests, the schema verdicts it
records, and its command line."""

import base64
import contextlib
import hashlib
import http.client
import http.server
import json
import os
import re
import secrets
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

SOURCE = os.environ.get("CWMP_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                            "../..")
TOOLS = os.path.join(SOURCE, "tools")
sys.path.insert(0, TOOLS)

import acs  # noqa: E402
from acs import ScriptedAcs, parse_cpe_message  # noqa: E402

HAVE_CHECKER = os.path.exists(acs.SCHEMA_CHECKER)

# The CPE's messages, written as the agent writes them.
ENVELOPE = ('<?xml version="1.0" encoding="UTF-8" ?>\n'
            '<SOAP-ENV:Envelope SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/" '
            'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:cwmp="urn:dslforum-org:cwmp-1-0">\n'
            '<SOAP-ENV:Header>\n<cwmp:ID SOAP-ENV:mustUnderstand="1">{id}</cwmp:ID>\n</SOAP-ENV:Header>\n'
            '<SOAP-ENV:Body>\n{body}</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n')
IGD = "InternetGatewayDevice."
INFORM_PARAMS = [
    (IGD + "DeviceSummary", "InternetGatewayDevice:1.1[](Baseline:1, EthernetLAN:1, EthernetWAN:1, Time:1, "
                            "IPPing:1, TraceRoute:1, Download:1, Upload:1)"),
    (IGD + "DeviceInfo.SpecVersion", "1.0"),
    (IGD + "DeviceInfo.HardwareVersion", "VG-100 rev B"),
    (IGD + "DeviceInfo.SoftwareVersion", "2.4.1"),
    (IGD + "DeviceInfo.ProvisioningCode", "a<b&c"),
    (IGD + "ManagementServer.ConnectionRequestURL", "http://127.0.0.1:7547/cr"),
    (IGD + "ManagementServer.ParameterKey", ""),
    (IGD + "LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress", "192.168.1.1"),
]


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def soap(cwmp_id, body):
    return ENVELOPE.format(id=cwmp_id, body=body)


def param_list(params):
    structs = "".join(f"<ParameterValueStruct>\n<Name>{esc(n)}</Name>\n"
                      f'<Value xsi:type="xsd:string">{esc(v)}</Value>\n</ParameterValueStruct>\n'
                      for n, v in params)
    return ('<ParameterList xsi:type="SOAP-ENC:Array" '
            f'SOAP-ENC:arrayType="cwmp:ParameterValueStruct[{len(params)}]">\n{structs}</ParameterList>\n')


def inform(cwmp_id="1000", events=(("1 BOOT", ""),), retry=0):
    """retry None leaves RetryCount out, which the schema refuses."""
    structs = "".join(f"<EventStruct>\n<EventCode>{c}</EventCode>\n<CommandKey>{esc(k)}</CommandKey>\n"
                      "</EventStruct>\n" for c, k in events)
    return soap(cwmp_id, "<cwmp:Inform>\n<DeviceId>\n<Manufacturer>Vesper Networks</Manufacturer>\n"
                "<OUI>5C3A91</OUI>\n<ProductClass>VG-100</ProductClass>\n"
                "<SerialNumber>VG1002148A0017</SerialNumber>\n</DeviceId>\n"
                f'<Event xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="cwmp:EventStruct[{len(events)}]">\n'
                f"{structs}</Event>\n<MaxEnvelopes>1</MaxEnvelopes>\n"
                "<CurrentTime>2024-05-01T10:00:00</CurrentTime>\n"
                + ("" if retry is None else f"<RetryCount>{retry}</RetryCount>\n")
                + param_list(INFORM_PARAMS) + "</cwmp:Inform>\n")


def message(cwmp_id, method, content=""):
    return soap(cwmp_id, f"<cwmp:{method}>" + (f"\n{content}" if content else "") + f"</cwmp:{method}>\n")


def transfer_complete(cwmp_id, key, code="0", string="", start="2024-05-01T10:00:01",
                      complete="2024-05-01T10:00:09"):
    return message(cwmp_id, "TransferComplete", f"<CommandKey>{key}</CommandKey>\n<FaultStruct>\n"
                   f"<FaultCode>{code}</FaultCode>\n<FaultString>{string}</FaultString>\n</FaultStruct>\n"
                   f"<StartTime>{start}</StartTime>\n<CompleteTime>{complete}</CompleteTime>")


def set_values_fault(cwmp_id, name, code, text):
    return soap(cwmp_id, "\t\t<SOAP-ENV:Fault>\n\t\t\t<faultcode>Client</faultcode>\n"
                "\t\t\t<faultstring>CWMP fault</faultstring>\n"
                "\t\t\t<detail>\n\t\t\t\t<cwmp:Fault>\n\t\t\t\t\t<FaultCode>9003</FaultCode>\n"
                "\t\t\t\t\t<FaultString>Invalid arguments</FaultString>\n"
                "\t\t\t\t\t<SetParameterValuesFault>\n"
                f"\t\t\t\t\t\t<ParameterName>{name}</ParameterName>\n"
                f"\t\t\t\t\t\t<FaultCode>{code}</FaultCode>\n"
                f"\t\t\t\t\t\t<FaultString>{text}</FaultString>\n\t\t\t\t\t</SetParameterValuesFault>\n"
                "\t\t\t\t</cwmp:Fault>\n\t\t\t</detail>\n\t\t</SOAP-ENV:Fault>\n")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest(challenge, username, password, qop, algorithm=None, body="", uri="/acs", opaque=True):
    """The CPE's Digest credentials, as the agent writes them (qop and algorithm quoted). qop None
    answers without qop, nc and cnonce. The challenge's opaque is echoed when opaque is True; a text
    is sent in its place, False leaves it out."""
    c = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
    cnonce, nc = secrets.token_hex(8), "00000001"
    ha1 = md5(f"{username}:{c['realm']}:{password}")
    if algorithm == "MD5-sess":
        ha1 = md5(f"{ha1}:{c['nonce']}:{cnonce}")
    ha2 = md5(f"POST:{uri}" + (f":{md5(body)}" if qop == "auth-int" else ""))
    fields = f'Digest username="{username}", realm="{c["realm"]}", '
    if qop is None:
        response = md5(f"{ha1}:{c['nonce']}:{ha2}")
    else:
        response = md5(f"{ha1}:{c['nonce']}:{nc}:{cnonce}:{qop}:{ha2}")
        fields += f'qop="{qop}", nc={nc}, cnonce="{cnonce}", '
    fields += f'algorithm="{algorithm or "MD5"}", uri="{uri}", nonce="{c["nonce"]}", response="{response}"'
    if opaque is True and "opaque" in c:
        fields += f', opaque="{c["opaque"]}"'
    elif isinstance(opaque, str):
        fields += f', opaque="{opaque}"'
    return fields


def basic(username, password):
    return "Basic " + base64.b64encode(f"{username}:{password}".encode()).decode()


class Reply:
    def __init__(self, status_line, headers, body, closed):
        self.status_line, self.headers, self.body, self.closed = status_line, headers, body, closed
        self.status = int(status_line.split(" ")[1])

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


class RawCpe:
    """A CPE on a plain socket, to see answers exactly as written: the status line, header names,
    framing, and whether the ACS closed the connection. It keeps every cookie it is given."""

    def __init__(self, port):
        self.port, self.cookies, self.sock = port, {}, None
        self.reconnect()

    def reconnect(self, port=None):
        self.close()
        self.port = port or self.port
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.reader = self.sock.makefile("rb")

    def post(self, body="", leave_out=(), **headers):
        """One request with the cookies held (less those named in leave_out); returns the Reply."""
        data = body.encode()
        cookies = "; ".join(f"{k}={v}" for k, v in self.cookies.items() if k not in leave_out)
        head = ["POST /acs HTTP/1.1", f"Host: 127.0.0.1:{self.port}", f"Content-Length: {len(data)}"]
        head += [f"Cookie: {cookies}"] * bool(cookies) + [f"{k}: {v}" for k, v in headers.items()]
        self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + data)
        status_line = self.reader.readline().decode("latin-1").rstrip("\r\n")
        fields = []
        while (line := self.reader.readline()) not in (b"\r\n", b""):
            name, _, value = line.decode("latin-1").rstrip("\r\n").partition(":")
            fields.append((name, value.strip()))
        reply = Reply(status_line, fields, "", False)
        if (reply.header("Transfer-Encoding") or "").lower() == "chunked":
            text = b""
            while (size := int(self.reader.readline().split(b";")[0], 16)) > 0:
                text += self.reader.read(size)
                self.reader.readline()
            self.reader.readline()
            reply.body = text.decode()
        else:
            reply.body = self.reader.read(int(reply.header("Content-Length") or 0)).decode()
        for value in reply.all("Set-Cookie"):
            name, _, rest = value.split(";")[0].partition("=")
            self.cookies[name.strip()] = rest.strip()
        if (reply.header("Connection") or "").lower() == "close":
            reply.closed = self.reader.read(1) == b""   # the ACS closes: no more bytes, end of stream
        return reply

    def close(self):
        if self.sock:
            self.reader.close()
            self.sock.close()


class Cpe:
    """The CPE side: a keep-alive connection to the ACS that keeps its session cookie."""

    def __init__(self, server, context=None):
        self.server, self.context = server, context
        self.cookie = None
        self.conn = None
        self.reconnect()

    def reconnect(self):
        if self.conn:
            self.conn.close()
        if self.context:
            self.conn = http.client.HTTPSConnection("localhost", self.server.port, timeout=5,
                                                    context=self.context)
        else:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=5)

    def post(self, body="", **headers):
        """One request; returns the response and its body as text."""
        h = {"User-Agent": "TR069_AGENT/1.0", "Connection": "keep-alive",
             "Content-Type": "text/xml; charset=utf-8"}
        if body:
            h["SOAPAction"] = ""
        if self.cookie:
            h["Cookie"] = self.cookie
        h.update(headers)
        self.conn.request("POST", "/acs", body=body.encode(), headers=h)
        response = self.conn.getresponse()
        text = response.read().decode()
        if response.getheader("Set-Cookie"):
            self.cookie = response.getheader("Set-Cookie").split(";")[0]
        return response, text

    def close(self):
        self.conn.close()


@contextlib.contextmanager
def explain(server):
    """Adds what the ACS saw to any failure inside."""
    try:
        yield
    except unittest.SkipTest:
        raise
    except Exception as e:
        raise AssertionError(f"{type(e).__name__}: {e}\n--- the ACS saw:\n{server.transcript()}") from e


class AcsCase(unittest.TestCase):
    @contextlib.contextmanager
    def running(self, script=None, **options):
        server = ScriptedAcs(script, **options).start()
        try:
            with explain(server):
                yield server
        finally:
            server.stop()

    def cpe(self, server, context=None):
        cpe = Cpe(server, context)
        self.addCleanup(cpe.close)
        return cpe


class Sessions(AcsCase):
    def test_a_whole_session_of_requests_is_parsed_answered_and_recorded(self):
        script = [{"cookie": True, "requests": [
            {"method": "GetParameterValues", "names": [IGD + "DeviceInfo."]},
            {"method": "SetParameterValues", "params": [[IGD + "ManagementServer.PeriodicInformInterval", 60,
                                                         "xsd:unsignedInt"]], "key": "k&1"},
            {"method": "Reboot", "key": "boot-7", "id": "reboot-id"}]}]
        with self.running(script) as server:
            cpe = self.cpe(server)
            r, body = cpe.post(inform(events=[("1 BOOT", ""), ("M Reboot", "rk<1>")], retry=2))
            answer = parse_cpe_message(body)
            self.assertEqual((r.status, answer.kind, answer.id, answer.args), (200, "InformResponse", "1000",
                                                                               {"MaxEnvelopes": "1"}))
            self.assertTrue(cpe.cookie.startswith("cwmpsid="))

            _, body = cpe.post()
            gpv = parse_cpe_message(body)
            self.assertEqual((gpv.kind, gpv.id, gpv.args), ("GetParameterValues", "acs-0-1",
                                                            {"ParameterNames": [IGD + "DeviceInfo."]}))
            _, body = cpe.post(message(gpv.id, "GetParameterValuesResponse",
                                       param_list([(IGD + "DeviceInfo.UpTime", "42")])))
            spv = parse_cpe_message(body)
            self.assertEqual((spv.kind, spv.id, spv.args["ParameterKey"]),
                             ("SetParameterValues", "acs-0-2", "k&1"))
            self.assertEqual(spv.params,
                             [(IGD + "ManagementServer.PeriodicInformInterval", "60", "xsd:unsignedInt")])
            _, body = cpe.post(set_values_fault(spv.id, IGD + "ManagementServer.PeriodicInformInterval", 9007,
                                                "Invalid parameter value"))
            reboot = parse_cpe_message(body)
            self.assertEqual((reboot.kind, reboot.id, reboot.args),
                             ("Reboot", "reboot-id", {"CommandKey": "boot-7"}))
            r, body = cpe.post(message(reboot.id, "RebootResponse"))
            self.assertEqual((r.status, body), (204, ""))

            session, = server.wait_sessions(1)
            self.assertEqual(session.state, "done")
            got = server.messages()
            self.assertEqual([m.kind for m in got], ["Inform", "Empty", "GetParameterValuesResponse", "Fault",
                                                     "RebootResponse"])
            sent = server.messages("Inform")[0]
            self.assertEqual(sent.device_id, {"Manufacturer": "Vesper Networks", "OUI": "5C3A91",
                                              "ProductClass": "VG-100", "SerialNumber": "VG1002148A0017"})
            self.assertEqual(sent.events, [("1 BOOT", ""), ("M Reboot", "rk<1>")])
            self.assertEqual((sent.max_envelopes, sent.current_time, sent.retry_count, sent.must_understand),
                             (1, "2024-05-01T10:00:00", 2, "1"))
            self.assertEqual(sent.params, [(n, v, "xsd:string") for n, v in INFORM_PARAMS])
            fault = server.messages("Fault")[0].fault
            self.assertEqual((fault["faultcode"], fault["code"], fault["parameters"]),
                             ("Client", 9003, [(IGD + "ManagementServer.PeriodicInformInterval", 9007,
                                                "Invalid parameter value")]))
            exchanges = server.exchanges()
            self.assertEqual([e.answers_request for e in exchanges[2:]],
                             [("GetParameterValues", "acs-0-1"), ("SetParameterValues", "acs-0-2"),
                              ("Reboot", "reboot-id")])
            self.assertEqual([e.notes for e in exchanges], [[]] * 5, "IDs and kinds of the answers agree")
            self.assertEqual([e.cookie_ok for e in exchanges], [None, True, True, True, True])
            self.assertEqual([e.schema_ok for e in exchanges],
                             [True, None, True, True, True] if HAVE_CHECKER else [None] * 5)
            transcript = server.transcript()
            for e in exchanges:
                self.assertIn(e.summary(), transcript)
                self.assertIn(e.request_line, transcript)
            self.assertIn("-> 204 end", transcript)

    def test_a_post_without_the_cookie_is_refused_and_the_cookie_resumes_the_session(self):
        for refusal in (401, 403):
            with self.subTest(refusal=refusal), self.running(
                    [{"cookie": "sid=s1; Path=/", "require_cookie": refusal,
                      "requests": [{"method": "GetRPCMethods"}]}]) as server:
                cpe = self.cpe(server)
                r, _ = cpe.post(inform())
                self.assertEqual((r.status, cpe.cookie), (200, "sid=s1"))
                cpe.cookie = None
                r, body = cpe.post()
                self.assertEqual((r.status, body), (refusal, ""))
                cpe.cookie = "sid=s1"
                cpe.reconnect()
                _, body = cpe.post()
                self.assertEqual(parse_cpe_message(body).kind, "GetRPCMethods")
                r, _ = cpe.post(message("acs-0-1", "GetRPCMethodsResponse",
                                        '<MethodList SOAP-ENC:arrayType="xsd:string[1]">\n'
                                        "<string>GetRPCMethods</string>\n</MethodList>\n"))
                self.assertEqual(r.status, 204)
                session, = server.sessions()
                self.assertEqual((session.state, session.connections), ("done", [1, 2]))
                self.assertEqual([e.cookie_ok for e in session.exchanges], [None, False, True, True])

    def test_answers_to_the_cpe_requests_and_their_framing(self):
        script = [{"inform": {"hold_requests": True, "max_envelopes": 3, "chunked": 16, "delay": 0.05},
                   "answers": {"TransferComplete": [{"fault": 8005}]}, "end": 200},
                  {}]
        with self.running(script) as server:
            cpe = self.cpe(server)
            r, body = cpe.post(inform(events=[("7 TRANSFER COMPLETE", ""), ("M Download", "dl-1")]))
            answer = parse_cpe_message(body)
            self.assertEqual((r.getheader("Transfer-Encoding"), r.getheader("Content-Length")),
                             ("chunked", None))
            self.assertEqual((answer.kind, answer.header.get("HoldRequests"), answer.args["MaxEnvelopes"]),
                             ("InformResponse", "1", "3"))

            _, body = cpe.post(transfer_complete("1001", "dl-1"))
            answer = parse_cpe_message(body)
            self.assertEqual((answer.kind, answer.id, answer.fault_code), ("Fault", "1001", 8005))
            _, body = cpe.post(transfer_complete("1002", "dl-1"))
            self.assertEqual(parse_cpe_message(body).kind, "TransferCompleteResponse")
            _, body = cpe.post(message("1003", "GetRPCMethods"))
            answer = parse_cpe_message(body)
            self.assertEqual((answer.kind, answer.id), ("GetRPCMethodsResponse", "1003"))
            self.assertIn("Inform", answer.args["MethodList"])
            r, body = cpe.post()
            self.assertEqual((r.status, r.getheader("Content-Length"), body), (200, "0", ""))

            r, body = cpe.post(inform("1004"))
            self.assertEqual((r.getheader("Transfer-Encoding"), parse_cpe_message(body).header),
                             (None, {"ID": "1004"}))
            r, body = cpe.post()
            self.assertEqual((r.status, r.getheader("Content-Length"), body), (204, None, ""))
            first, second = server.wait_sessions(2)
            self.assertEqual([e.answer_kind for e in first.exchanges],
                             ["InformResponse", "Fault 8005", "TransferCompleteResponse",
                              "GetRPCMethodsResponse", "end"])
            self.assertEqual(server.messages("TransferComplete")[0].transfer,
                             {"command_key": "dl-1", "fault_code": 0, "fault_string": "",
                              "start_time": "2024-05-01T10:00:01", "complete_time": "2024-05-01T10:00:09"})
            self.assertIn("TransferComplete ID 1001 key 'dl-1' fault 0 2024-05-01T10:00:01 - 2024-05-01T10:00:09",
                          server.transcript())
            self.assertEqual(((first.state, second.state)), ("done", "done"))

    def test_a_dropped_connection_ends_the_session_and_the_next_inform_opens_another(self):
        with self.running([{"requests": [{"method": "Reboot", "key": "r", "drop": True}]}]) as server:
            cpe = self.cpe(server)
            cpe.post(inform())
            with self.assertRaises(ConnectionError):
                cpe.post()
            dropped = server.exchanges()[-1]
            self.assertEqual((dropped.dropped, dropped.status, server.sessions()[0].state),
                             (True, None, "dropped"))
            self.assertIn("-> dropped", server.transcript())
            cpe.reconnect()
            r, body = cpe.post(inform("1001"))
            self.assertEqual((r.status, parse_cpe_message(body).kind, len(server.sessions())),
                             (200, "InformResponse", 2))

    def test_over_tls_and_a_refused_handshake_is_recorded(self):
        if not shutil.which("openssl"):
            self.skipTest("no openssl to make certificates")
        certs = tempfile.mkdtemp(prefix="acs-certs-")
        self.addCleanup(shutil.rmtree, certs, True)
        subprocess.run(["sh", os.path.join(TOOLS, "make-test-certs"), certs], check=True, timeout=60)
        cert, key = os.path.join(certs, "server.crt"), os.path.join(certs, "server.key")
        with self.running(cert=cert, key=key) as server:
            self.assertTrue(server.url.startswith("https://127.0.0.1:"))
            cpe = self.cpe(server, ssl.create_default_context(cafile=os.path.join(certs, "ca.crt")))
            r, body = cpe.post(inform())
            self.assertEqual(parse_cpe_message(body).kind, "InformResponse")
            self.assertEqual(cpe.post()[0].status, 204)
            doubting = self.cpe(server,
                                ssl.create_default_context(cafile=os.path.join(certs, "other-ca.crt")))
            with self.assertRaises(ssl.SSLError):
                doubting.post(inform("1001"))
            server.wait_for(lambda s: "TLS handshake failed" in s.transcript(), 5, "the failed handshake")
            self.assertEqual(len(server.sessions()), 1)


class Authentication(AcsCase):
    def test_digest_and_basic_credentials_are_verified(self):
        rows = [
            # what the ACS asks, the credentials the CPE gives for a challenge, whether they pass
            ("Digest qop auth", {}, lambda ch: digest(ch, "cpe", "secret", "auth"), True),
            ("Digest, wrong password", {}, lambda ch: digest(ch, "cpe", "wrong", "auth"), False),
            ("Digest, qop cut at the comma", {}, lambda ch: digest(ch, "cpe", "secret", "aut"), False),
            ("Digest, another uri", {}, lambda ch: digest(ch, "cpe", "secret", "auth", uri="/other"), False),
            ("Digest MD5-sess", {"algorithm": "MD5-sess"},
             lambda ch: digest(ch, "cpe", "secret", "auth", "MD5-sess"), True),
            ("Digest auth-int hashes the body", {"qop": "auth-int"},
             lambda ch: digest(ch, "cpe", "secret", "auth-int", body=inform()), True),
            ("Basic", {"scheme": "basic"}, lambda ch: basic("cpe", "secret"), True),
            ("Basic, wrong password", {"scheme": "basic"}, lambda ch: basic("cpe", "secret!"), False),
            ("Basic where Digest is asked", {}, lambda ch: basic("cpe", "secret"), False),
        ]
        script = [{"auth": {"username": "cpe", "password": "secret", **asked}} for _, asked, _, _ in rows]
        with self.running(script) as server:
            for number, (name, asked, credentials, passes) in enumerate(rows):
                with self.subTest(name), explain(server):
                    cpe = self.cpe(server)
                    r, _ = cpe.post(inform())
                    challenge = r.getheader("WWW-Authenticate")
                    self.assertEqual(r.status, 401)
                    if asked.get("scheme") == "basic":
                        self.assertEqual(challenge, 'Basic realm="acs"')
                    else:
                        self.assertRegex(challenge, r'^Digest realm="acs", nonce="[0-9a-f]{32}", qop="'
                                         + re.escape(asked.get("qop", "auth,auth-int")) + '"')
                    r, body = cpe.post(inform(), Authorization=credentials(challenge))
                    self.assertEqual(r.status, 200 if passes else 401)
                    last = server.exchanges(session=number)[-1]
                    self.assertEqual(last.auth["verified"], passes, last.auth["reason"])
                    if passes:
                        self.assertEqual(parse_cpe_message(body).kind, "InformResponse")
                        self.assertEqual(cpe.post()[0].status, 204)
                    elif challenge.startswith("Digest"):
                        self.assertNotEqual(r.getheader("WWW-Authenticate"), challenge,
                                            "a fresh nonce each time")

    def test_digest_follows_the_worked_example_of_rfc_2617(self):
        self.assertEqual(acs.digest_response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                                             "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                                             "00000001", "0a4f113b", "auth"),
                         "6629fae49393a05397450978507c4ef1")


IMF_FIXDATE = r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT"


class Profiles(AcsCase):
    """Each HTTP profile answers as the kind of server it stands for."""

    # profile: the Inform's status line, the end's, headers of the InformResponse (name: pattern, None:
    # absent), whether every header name is in lower case
    WIRE = {
        None: ("HTTP/1.1 200 OK", "HTTP/1.1 204 No Content",
               {"Content-Type": r"text/xml; charset=utf-8", "Content-Length": r"\d+"}, False),
        "node": ("HTTP/1.1 200 OK", "HTTP/1.1 204 No Content",
                 {"content-type": r"text/xml; charset=utf-8", "content-length": r"\d+",
                  "x-powered-by": "Express", "etag": r'W/"[0-9a-f]+-[\w+/]+"', "date": IMF_FIXDATE,
                  "set-cookie": r"connect\.sid=s%3A[\w-]+\.[\w-]+"}, True),
        "servlet": ("HTTP/1.1 200 ", "HTTP/1.1 204 ",
                    {"Content-Type": r"text/xml;charset=UTF-8", "Transfer-Encoding": "chunked",
                     "Content-Length": None, "Set-Cookie": r"JSESSIONID=[0-9A-F]{32}; Path=/acs; HttpOnly"},
                    False),
        "balancer": ("HTTP/1.1 200 OK", "HTTP/1.1 204 No Content",
                     {"Content-Type": r"text/xml; charset=utf-8", "Set-Cookie": r"ACSSESSIONID=[0-9a-f]{32}; Path=/"},
                     False),
    }

    def test_answers_are_written_in_the_profile_dialect(self):
        for profile, (informed, ended, fields, lower) in self.WIRE.items():
            with self.subTest(profile), self.running([{"requests": [{"method": "GetRPCMethods"}]}],
                                                     profile=profile) as server:
                cpe = RawCpe(server.home_port or server.port)
                self.addCleanup(cpe.close)
                r = cpe.post(inform())
                self.assertEqual((r.status_line, parse_cpe_message(r.body).kind), (informed, "InformResponse"))
                for name, pattern in fields.items():
                    if pattern is None:
                        self.assertIsNone(r.header(name), name)
                    else:
                        self.assertIn(name, [k for k, _ in r.headers])
                        self.assertRegex(r.header(name), f"^{pattern}$")
                if lower:
                    self.assertEqual([k for k, _ in r.headers], [k.lower() for k, _ in r.headers])
                self.assertEqual(parse_cpe_message(cpe.post().body).kind, "GetRPCMethods")
                r = cpe.post(message("acs-0-1", "GetRPCMethodsResponse",
                                     '<MethodList SOAP-ENC:arrayType="xsd:string[1]">\n'
                                     "<string>Inform</string>\n</MethodList>\n"))
                self.assertEqual((r.status_line, r.body), (ended, ""))
                session, = server.wait_sessions(1)
                self.assertEqual(session.state, "done")
                self.assertEqual([e.cookies_missing for e in session.exchanges],
                                 [None, None, None] if profile is None else [None, [], []])

    def test_the_balancer_sets_long_cookies_with_attributes_in_several_headers(self):
        with self.running([{}], profile="balancer") as server:
            cpe = RawCpe(server.home_port)
            self.addCleanup(cpe.close)
            cookies = cpe.post(inform()).all("Set-Cookie")
            self.assertEqual([c.split("=")[0] for c in cookies], ["ACSSESSIONID", "lb_state", "lb_route"])
            self.assertGreaterEqual(len(cookies[1].split(";")[0]), 3072)
            self.assertRegex(cookies[2], rf"^lb_route=\w+; Path=/; Expires={IMF_FIXDATE}; Max-Age=3600; "
                             "SameSite=Lax; Priority=High$")
            cpe.post(leave_out={"lb_state"})
            self.assertEqual(server.exchanges()[-1].cookies_missing, ["lb_state"])

    def test_digest_in_each_profile(self):
        rows = [
            # profile, the challenge, what the CPE answers with, on a new connection, whether it passes
            ("node", r'Digest realm="acs", nonce="\w+", qop="auth,auth-int"',
             dict(qop="auth"), False, True),
            ("node", None, dict(qop="auth"), True, False),
            ("servlet", r'Digest realm="acs", nonce="\w+", qop="auth", algorithm=MD5, opaque="[0-9a-f]{32}"',
             dict(qop="auth"), False, True),
            ("servlet", None, dict(qop="auth", opaque=False), False, False),
            ("servlet", None, dict(qop="auth", opaque="0123abcd"), False, False),
            ("balancer", r'Digest realm="acs", nonce="\w+"', dict(qop=None), True, True),
            ("balancer", None, dict(qop="auth"), True, False),
        ]
        for profile, challenge, credentials, reconnect, passes in rows:
            with self.subTest(profile=profile, credentials=credentials, reconnect=reconnect), self.running(
                    [{"auth": {"username": "cpe", "password": "pw"}}], profile=profile) as server:
                cpe = RawCpe(server.home_port or server.port)
                self.addCleanup(cpe.close)
                r = cpe.post(inform())
                self.assertEqual(r.status, 401)
                if challenge:
                    self.assertRegex(r.header("WWW-Authenticate"), f"^{challenge}$")
                # The balancer sets a cookie on the 401 and closes the connection after it.
                self.assertEqual((r.closed, bool(r.all("Set-Cookie"))), (profile == "balancer",) * 2)
                if reconnect:
                    cpe.reconnect()
                r = cpe.post(inform(), Authorization=digest(r.header("WWW-Authenticate"), "cpe", "pw",
                                                            **credentials))
                self.assertEqual(r.status, 200 if passes else 401)
                last = server.exchanges()[-1]
                self.assertEqual(last.auth["verified"], passes, last.auth["reason"])
                self.assertEqual(last.auth["opaque_ok"], credentials.get("opaque", True) is True
                                 if profile == "servlet" else None)
                self.assertEqual(last.cookies_missing, [] if profile == "balancer" else None)

    def test_the_balancer_sends_each_session_to_its_home_port(self):
        with self.running([{"auth": {"username": "cpe", "password": "pw"}}, {}], profile="balancer") as server:
            self.assertNotEqual(server.home_port, server.port)
            cpe = RawCpe(server.port)
            self.addCleanup(cpe.close)
            r = cpe.post(inform())
            self.assertEqual((r.status_line, r.header("Location"), r.header("Content-Length")),
                             ("HTTP/1.1 307 Temporary Redirect", server.home_url, "0"))
            cpe.reconnect(server.home_port)
            r = cpe.post(inform())
            self.assertEqual((r.status, r.closed), (401, True))
            cpe.reconnect()
            r = cpe.post(inform(), Authorization=digest(r.header("WWW-Authenticate"), "cpe", "pw", None))
            self.assertEqual(r.status, 200)
            self.assertEqual(cpe.post().status, 204)
            session, = server.wait_sessions(1)
            self.assertEqual((session.state, session.redirected), ("done", server.home_url))
            self.assertEqual([(e.port, e.status) for e in session.exchanges],
                             [(server.port, 307), (server.home_port, 401), (server.home_port, 200),
                              (server.home_port, 204)])
            self.assertEqual([e.cookies_missing for e in session.exchanges], [None, None, [], []])
            # The next session is sent home again.
            cpe.reconnect(server.port)
            self.assertEqual(cpe.post(inform("1001")).status, 307)
            self.assertEqual(len(server.sessions()), 2)


class DigestCheckingServer(http.server.BaseHTTPRequestHandler):
    """A connection-request server: GET answered 200 only with right Digest credentials."""
    user, password, realm, nonces = "acs", "crpass", "cpe", set()

    def do_GET(self):
        f = {k: a or b for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|([^\s,]+))',
                                                  self.headers.get("Authorization", ""))}
        ha1 = md5(f"{self.user}:{self.realm}:{self.password}")
        ha2 = md5(f"GET:{self.path}")
        expected = md5(f"{ha1}:{f.get('nonce')}:{f.get('nc')}:{f.get('cnonce')}:auth:{ha2}")
        if (f.get("nonce") in self.nonces and f.get("username") == self.user and f.get("qop") == "auth"
                and f.get("uri") == self.path and f.get("response") == expected):
            self.send_response(200)
        else:
            nonce = secrets.token_hex(16)
            self.nonces.add(nonce)
            self.send_response(401)
            self.send_header("WWW-Authenticate",
                             f'Digest realm="{self.realm}", nonce="{nonce}", algorithm="MD5", qop="auth"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class ConnectionRequests(AcsCase):
    def test_connection_request_authenticates_with_digest(self):
        cr = http.server.ThreadingHTTPServer(("127.0.0.1", 0), DigestCheckingServer)
        threading.Thread(target=cr.serve_forever, daemon=True).start()
        self.addCleanup(cr.server_close)
        self.addCleanup(cr.shutdown)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            nobody = s.getsockname()[1]
        url = f"http://127.0.0.1:{cr.server_address[1]}/cr"
        with self.running() as server:
            for password, status, statuses in (("crpass", 200, [401, 200]), ("wrong", 401, [401, 401])):
                with self.subTest(password=password):
                    self.assertEqual(server.connection_request(url, "acs", password), status)
                    self.assertEqual(server.connection_requests[-1]["statuses"], statuses)
            self.assertIsNone(server.connection_request(f"http://127.0.0.1:{nobody}/cr", "acs", "x"))
            self.assertIn(f"connection request GET {url}: 401, 200", server.transcript())


class Schema(AcsCase):
    def setUp(self):
        if not HAVE_CHECKER:
            self.skipTest("no schema checker beside the repository")

    def test_every_message_the_acs_builds_is_valid(self):
        samples = {
            "GetParameterValues": {"names": [IGD + "DeviceInfo.", IGD + "ManagementServer.URL"]},
            "GetParameterAttributes": {"names": [IGD + "DeviceInfo.SoftwareVersion"]},
            "GetParameterNames": {"path": IGD, "next_level": True},
            "SetParameterValues": {"params": [
                [IGD + "ManagementServer.PeriodicInformEnable", True, "xsd:boolean"],
                {"name": IGD + "DeviceInfo.ProvisioningCode", "value": "a<b"}], "key": "pk-1"},
            "SetParameterAttributes": {"params": [{"name": IGD + "ManagementServer.URL", "notification": 2,
                                                   "access_list": ["Subscriber"]},
                                                  {"name": IGD + "DeviceInfo.", "notification": None}]},
            "AddObject": {"object": IGD + "LANDevice.1.WLANConfiguration.", "key": "add"},
            "DeleteObject": {"object": IGD + "LANDevice.1.WLANConfiguration.2.", "key": "del"},
            "Reboot": {"key": "rk"},
            "FactoryReset": {},
            "ScheduleInform": {"delay_seconds": 30, "key": "si"},
            "GetRPCMethods": {},
            "Download": {"key": "dl", "url": "http://127.0.0.1:8080/fw.img", "file_size": 1024,
                         "target": "fw.img"},
            "Upload": {"key": "ul", "url": "http://127.0.0.1:8080/upload", "username": "u", "password": "p"},
        }
        self.assertEqual(set(samples), set(acs.REQUEST_ARGUMENTS), "every request the script offers")
        texts = [(m, acs.request_body({"method": m, **a}, f"id-{m}")) for m, a in samples.items()]
        answered = {"Inform": {"hold_requests": False}, "TransferComplete": {}, "GetRPCMethods": {}}
        texts += [(m + "Response", acs.response_body(m, a, f"id-{m}Response")) for m, a in answered.items()]
        texts.append(("Fault", acs.fault_body(8005, cwmp_id="id-Fault", hold_requests=True)))
        for kind, text in texts:
            with self.subTest(kind):
                check = subprocess.run(["sh", acs.SCHEMA_CHECKER, "-"], input=text.encode(),
                                       capture_output=True)
                self.assertEqual(check.returncode, 0, check.stderr.decode() + text)
                parsed = parse_cpe_message(text)
                self.assertEqual((parsed.kind, parsed.id, parsed.problems), (kind, f"id-{kind}", []))

    def test_a_message_that_fails_the_schema_is_recorded_as_failing(self):
        with self.running() as server:
            r, body = self.cpe(server).post(inform(retry=None))
            self.assertEqual(parse_cpe_message(body).kind, "InformResponse", "the test decides, not the ACS")
            recorded, = server.exchanges()
            self.assertEqual((recorded.kind, recorded.schema_ok), ("Inform", False))
            self.assertIn("RetryCount", recorded.schema_output)
            self.assertIn("SCHEMA FAILS", server.transcript())


class Parsing(unittest.TestCase):
    def test_any_prefix_is_read_and_broken_messages_are_named(self):
        agent = inform()
        renamed = (agent.replace("SOAP-ENV:", "s:").replace("xmlns:SOAP-ENV", "xmlns:s")
                   .replace("cwmp:", "c:").replace("xmlns:cwmp", "xmlns:c"))
        unprefixed = agent.replace("<cwmp:Inform>", '<Inform xmlns="urn:dslforum-org:cwmp-1-0">').replace(
            "</cwmp:Inform>", "</Inform>")
        rows = [
            ("the agent's prefixes", agent, "Inform", "1000"),
            ("other prefixes", renamed, "Inform", "1000"),
            ("a default namespace on the method", unprefixed, "Inform", "1000"),
            ("a failed transfer", transfer_complete("7", "k&lt;1", "9010", "Download failed",
                                                     "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"),
             "TransferComplete", "7"),
            ("a transfer fault that is no number", transfer_complete("8", "k", "x"), "TransferComplete", "8"),
            ("no body", "", "Empty", None),
            ("not XML", agent[:200], "Malformed", None),
            ("no Body element", re.sub(r"<SOAP-ENV:Body>.*</SOAP-ENV:Body>\n", "", agent, flags=re.S),
             "Malformed", "1000"),
        ]
        reference = parse_cpe_message(agent)
        for name, text, kind, cwmp_id in rows:
            with self.subTest(name):
                parsed = parse_cpe_message(text)
                self.assertEqual((parsed.kind, parsed.id), (kind, cwmp_id))
                if kind == "Inform":
                    self.assertEqual((parsed.events, parsed.params, parsed.device_id, parsed.problems),
                                     (reference.events, reference.params, reference.device_id, []))
                elif kind == "Malformed":
                    self.assertTrue(parsed.problems)
                elif cwmp_id == "7":
                    self.assertEqual(parsed.transfer, {"command_key": "k<1", "fault_code": 9010,
                                                       "fault_string": "Download failed",
                                                       "start_time": "0001-01-01T00:00:00Z",
                                                       "complete_time": "0001-01-01T00:00:00Z"})
                    self.assertEqual(parsed.problems, [])
                elif cwmp_id == "8":
                    self.assertIsNone(parsed.transfer["fault_code"])
                    self.assertIn("a TransferComplete without a numeric FaultStruct FaultCode", parsed.problems)


class Command(unittest.TestCase):
    def run_acs(self, *args, **kw):
        return subprocess.Popen([sys.executable, os.path.join(TOOLS, "acs.py"), *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)

    def test_the_command_serves_a_script_and_prints_the_transcript(self):
        work = tempfile.mkdtemp(prefix="acs-cmd-")
        self.addCleanup(shutil.rmtree, work, True)
        script = os.path.join(work, "script.json")
        with open(script, "w") as f:
            json.dump([{"requests": [{"method": "GetRPCMethods"}]}], f)
        proc = self.run_acs("--port", "0", "--script", script, "--sessions", "1", "--brief", "--profile", "node")
        self.addCleanup(proc.kill)
        first = proc.stdout.readline()
        port = int(re.match(r"acs: listening on http://127\.0\.0\.1:(\d+)/acs as node", first).group(1))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        self.addCleanup(conn.close)
        for body in (inform(), "", message("acs-0-1", "GetRPCMethodsResponse",
                                            '<MethodList SOAP-ENC:arrayType="xsd:string[1]">\n'
                                            "<string>Inform</string>\n</MethodList>\n")):
            conn.request("POST", "/acs", body=body.encode())
            response = conn.getresponse()
            response.read()
            self.assertIn("x-powered-by", [k for k, _ in response.getheaders()])
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("== session 0: done", out)
        self.assertIn("Empty NO COOKIE connect.sid -> 200 GetRPCMethods", out)
        self.assertIn("acs: 1 session(s), 3 exchange(s), 0 failing the schema", out)

        with open(script, "w") as f:
            json.dump({"sessions": [{"requets": []}]}, f)
        proc = self.run_acs("--script", script)
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("session 0: unknown key(s) requets", err)
        proc = self.run_acs("--help")
        out, _ = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("--sessions", out)


if __name__ == "__main__":
    unittest.main()
