#!/usr/bin/env python3
"""Scripted ACS: the server side of the end-to-end tests and of the demo.

It speaks CWMP 1.0 over HTTP/1.1 (TLS when given a certificate and key), reads every message of the CPE
with a real XML parser, checks it against the CWMP schema when ../shared/schema/check-cwmp is beside the
repository, answers from a script and records every exchange. Python 3 standard library only.

As a module:

    from acs import ScriptedAcs
    with ScriptedAcs([{"requests": [{"method": "GetParameterValues", "names": ["X."]}]}]) as acs:
        ...                            # point the CPE at acs.url
        acs.wait_sessions(1)
        print(acs.transcript())

As a command: python3 tools/acs.py --port N [--cert C --key K] --script FILE.json [--sessions N]

Script format (plain JSON data)
-------------------------------
A script is a list of sessions, or {"defaults": SESSION, "sessions": [SESSION, ...]}; the keys of
"defaults" apply to every session that does not give them, and to every session past the end of the
list. The N-th Inform that opens a session takes the N-th entry. A SESSION is a dict, all keys optional:

  "auth":     {"scheme": "digest" | "basic", "username": U, "password": P, "realm": "acs",
               "qop": "auth,auth-int" (null: no qop, and credentials must then come without qop, nc
               and cnonce), "algorithm": null | "MD5" | "MD5-sess",
               "opaque": true (a fresh value with each challenge) or a fixed value: the credentials
               must echo it, "nonce_per_connection": a nonce is good only on the connection that got it,
               "challenge": raw WWW-Authenticate text, "{nonce}" and "{opaque}" replaced (default: built
               from the above), "close": close the connection after each 401}
              The Inform must carry valid credentials; until it does it is answered 401 with a fresh
              nonce. Later requests that carry credentials are checked too.
  "cookie":   true (a generated "cwmpsid" cookie) or a Set-Cookie value such as "sid=7; Path=/",
              sent with the answer to the Inform.
  "require_cookie": 401 | 403 (true means 403): refuse a later POST of the session without the cookie.
  "inform":   ANSWER to the Inform; also "max_envelopes" (default 1).
  "answers":  {"TransferComplete": ANSWER or [ANSWER, ...], "GetRPCMethods": ..., ...}: answers to the
              CPE's own requests, a list used one per request, then the default answer (the method's
              response; "methods" lists the ACS's methods for GetRPCMethodsResponse; an unknown method
              gets fault 8000).
  "requests": [REQUEST, ...]: sent one by one, the first after the first message of the CPE that is not a
              request of its own (its empty POST), each next one after the CPE's answer to the previous.
  "end":      204 | 200 | ANSWER with "status" 204 or 200 (an empty 200 has Content-Length: 0):
              the answer once the requests are used up. Default 204.

ANSWER keys, all optional: "fault": code or {"code", "string", "faultcode"} (a SOAP Fault in place of the
response), "raw": body text sent as it is, "status": HTTP status (default 200), "headers": {name: value},
"hold_requests": true/false (a cwmp:HoldRequests header), "id": cwmp:ID (default: the CPE's ID),
"chunked": true or a chunk size, "delay": seconds to wait first, "gate": NAME: wait first until the test calls
open_gate(NAME) (at most GATE_SECONDS; a session held open while the test looks at the CPE), "drop": close the connection without
answering, "close": answer, then close the connection, "cut": N: send the head and only N bytes of what
follows it, then close (a Content-Length that promises more than comes).
Faults of a broken or hostile server (each closes the connection when it is done; a stream without end
stops when the CPE closes, or after FAULT_STREAM_SECONDS): "reset": N: the head and N bytes, then a TCP
reset; "pad": N: N bytes of white space after the body, counted in its Content-Length; "endless": true:
a chunked body whose chunks never end; "endless_headers": true: the status line, then header lines
without end; "drip": S: the answer one byte every S seconds; "status_line": text sent in place of the
status line.

REQUEST: {"method": NAME, ARGUMENTS..., ANSWER keys except "fault"}, or {"body": "<cwmp:X>...</cwmp:X>"}
(wrapped in an envelope), or {"raw": whole body}. The cwmp:ID defaults to "acs-<session>-<n>".
ARGUMENTS by method (see REQUEST_ARGUMENTS):
  GetParameterValues, GetParameterAttributes: "names": [path, ...]
  GetParameterNames: "path", "next_level" (bool)
  SetParameterValues: "params": [[name, value] or [name, value, xsd type] or {"name","value","type"}],
                      "key" (ParameterKey)
  SetParameterAttributes: "params": [{"name", "notification": 0-2 or null, "access_list": [..] or null}]
  AddObject, DeleteObject: "object", "key"     Reboot: "key"     ScheduleInform: "delay_seconds", "key"
  Download: "key", "file_type", "url", "username", "password", "file_size", "target", "delay_seconds",
            "success_url", "failure_url"
  Upload: "key", "file_type", "url", "username", "password", "delay_seconds"
  FactoryReset, GetRPCMethods: none

HTTP profiles: ScriptedAcs(..., profile=NAME) (--profile NAME) makes every answer look like one kind of
server in the field (see PROFILES): "node" (a node-based ACS), "servlet" (a servlet container),
"balancer" (a load balancer in front of the ACS, listening on a second port that is the session's home).
A profile is a table: its "session" keys are defaults under the script's, its "auth" keys are defaults
under each session's "auth", the rest says how answers are written. None keeps the plain dialect.

Sessions: a session begins with an Inform and ends when the ACS sends its end answer ("done"), drops the
connection as scripted ("dropped"), the CPE closes its connection first ("closed"; a later POST with
the session's cookie resumes it) or a new session begins ("abandoned"). A POST is placed in the session
of its cookie, else of its connection, else (an Inform with credentials) in the session that challenged
it, else an Inform opens a new session and anything else joins the latest open one.
"""

import argparse
import base64
import collections
import email.utils
import hashlib
import hmac
import http.client
import json
import os
import re
import secrets
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from http import HTTPStatus
from xml.sax.saxutils import escape

SOAP_ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP_ENC_NS = "http://schemas.xmlsoap.org/soap/encoding/"
XSD_NS = "http://www.w3.org/2001/XMLSchema"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
CWMP_NS = "urn:dslforum-org:cwmp-1-0"
CWMP_NS_STEM = "urn:dslforum-org:cwmp-"

MAX_LINE = 8192            # request line and each header line
MAX_HEADERS = 100
MAX_BODY = 16 << 20
IDLE_TIMEOUT = 30.0        # a keep-alive connection with nothing to read for this long is closed
HANDSHAKE_TIMEOUT = 5.0
CHUNK_SIZE = 100           # piece size of a chunked answer unless the script names one
CHECK_TIMEOUT = 30.0
FAULT_STREAM_SECONDS = 120.0   # the longest an endless or dripped answer goes on
GATE_SECONDS = 20.0            # the longest an answer waits at its gate: less than the CPE's wait for an answer
ENDLESS_PIECE = 1024           # bytes of one chunk or header line of an endless answer
ENDLESS_PAUSE = 0.005          # seconds between two of them: endless, not a flood of the machine
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA_CHECKER = os.path.normpath(os.path.join(REPO, "..", "shared", "schema", "check-cwmp"))

ARRAYS = {"Event", "ParameterList", "MethodList", "ParameterNames", "AccessList"}
CPE_REQUESTS_ANSWERED = {"Inform": "InformResponse", "TransferComplete": "TransferCompleteResponse",
                         "GetRPCMethods": "GetRPCMethodsResponse",
                         "RequestDownload": "RequestDownloadResponse"}
ACS_METHODS = ["Inform", "GetRPCMethods", "TransferComplete"]
FAULT_TEXTS = {8000: "Method not supported", 8001: "Request denied", 8002: "Internal error",
               8003: "Invalid arguments", 8004: "Resources exceeded", 8005: "Retry request"}
CLIENT_FAULTS = {8003, 9003, 9005, 9006, 9007, 9008}


# ---------------------------------------------------------------------------------------------------
# Reading the CPE's messages


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _ns(tag):
    return tag[1:].split("}", 1)[0] if tag.startswith("{") else ""


def _child(elem, name):
    if elem is None:
        return None
    for c in elem:
        if _local(c.tag) == name:
            return c
    return None


def _text(elem, name):
    c = _child(elem, name)
    return None if c is None else (c.text or "")


def _int(text):
    try:
        return int(text.strip())
    except (AttributeError, ValueError):
        return None


def _attr(elem, local):
    for k, v in elem.attrib.items():
        if _local(k) == local:
            return v
    return None


def _data(elem):
    """An element as plain data: its text when it has no children, a list for an array, else a dict
    by child name (a repeated name holds a list)."""
    children = list(elem)
    if _local(elem.tag) in ARRAYS or _attr(elem, "arrayType") is not None:
        return [_data(c) for c in children]
    if not children:
        return elem.text or ""
    counts = collections.Counter(_local(c.tag) for c in children)
    out = {}
    for c in children:
        name = _local(c.tag)
        if counts[name] > 1:
            out.setdefault(name, []).append(_data(c))
        else:
            out[name] = _data(c)
    return out


class CpeMessage:
    """One message as parsed. kind is the method's name ("Inform", "GetParameterValuesResponse", ...),
    "Fault", "Empty" (no body) or "Malformed" (problems says why)."""

    def __init__(self, text=""):
        self.kind = "Empty"
        self.text = text
        self.id = None                 # text of cwmp:ID
        self.must_understand = None    # its SOAP-ENV:mustUnderstand attribute
        self.header = {}               # every header element: local name -> text
        self.namespace = None          # namespace of the method element
        self.args = {}                 # the method element as data (see _data)
        self.params = []               # every ParameterValueStruct: (name, value, xsi:type)
        self.problems = []
        # Inform
        self.device_id = {}
        self.events = []               # (EventCode, CommandKey)
        self.max_envelopes = None
        self.current_time = None
        self.retry_count = None
        # Fault: {"faultcode", "faultstring", "code", "string", "parameters": [(name, code, string)]}
        self.fault = None
        # TransferComplete: {"command_key", "fault_code" (int, None when not a number), "fault_string",
        # "start_time", "complete_time"} (texts as sent)
        self.transfer = None
        self.exchange = None           # the Exchange that carried it, when received by the ACS

    @property
    def fault_code(self):
        return self.fault["code"] if self.fault else None

    def __repr__(self):
        return f"<CpeMessage {self.kind} ID {self.id!r}>"


def parse_cpe_message(body):
    """Parses one POST body (bytes or text) of the CPE; never raises."""
    raw = body.encode() if isinstance(body, str) else bytes(body)
    msg = CpeMessage(raw.decode("utf-8", errors="replace"))
    if not raw.strip():
        if raw:
            msg.problems.append("the body holds only white space")
        return msg
    try:
        root = ET.fromstring(raw)
    except ET.ParseError as e:
        msg.kind = "Malformed"
        msg.problems.append(f"not well-formed XML: {e}")
        return msg
    if _local(root.tag) != "Envelope":
        msg.kind = "Malformed"
        msg.problems.append(f"the root element is {_local(root.tag)}, not Envelope")
        return msg
    if _ns(root.tag) != SOAP_ENV_NS:
        msg.problems.append(f"the Envelope is in namespace {_ns(root.tag)!r}")
    _parse_header(msg, _child(root, "Header"))
    body_elem = _child(root, "Body")
    methods = list(body_elem) if body_elem is not None else []
    if not methods:
        msg.kind = "Malformed"
        msg.problems.append("no Body" if body_elem is None else "an empty Body")
        return msg
    if len(methods) > 1:
        msg.problems.append(f"the Body holds {len(methods)} elements; the first is taken")
    method = methods[0]
    msg.kind, msg.namespace = _local(method.tag), _ns(method.tag)
    if msg.kind == "Fault" and msg.namespace == SOAP_ENV_NS:
        _parse_fault(msg, method)
        return msg
    if not msg.namespace.startswith(CWMP_NS_STEM):
        msg.problems.append(f"{msg.kind} is in namespace {msg.namespace!r}")
    msg.args = _data(method) if len(method) else {}
    for s in method.iter():
        if _local(s.tag) == "ParameterValueStruct":
            value = _child(s, "Value")
            msg.params.append((_text(s, "Name"), None if value is None else (value.text or ""),
                               None if value is None else value.get(f"{{{XSI_NS}}}type")))
    if msg.kind == "Inform":
        _parse_inform(msg, method)
    elif msg.kind == "TransferComplete":
        _parse_transfer_complete(msg, method)
    return msg


def _parse_header(msg, header):
    for h in header if header is not None else []:
        msg.header[_local(h.tag)] = h.text or ""
        if _local(h.tag) == "ID" and _ns(h.tag).startswith(CWMP_NS_STEM):
            msg.id = h.text or ""
            msg.must_understand = h.get(f"{{{SOAP_ENV_NS}}}mustUnderstand")


def _parse_fault(msg, fault):
    detail = _child(_child(fault, "detail"), "Fault")
    msg.fault = {"faultcode": _text(fault, "faultcode"), "faultstring": _text(fault, "faultstring"),
                 "code": _int(_text(detail, "FaultCode")), "string": _text(detail, "FaultString"),
                 "parameters": []}
    for p in detail if detail is not None else []:
        if _local(p.tag) == "SetParameterValuesFault":
            msg.fault["parameters"].append((_text(p, "ParameterName"), _int(_text(p, "FaultCode")),
                                            _text(p, "FaultString")))
    if detail is None:
        msg.problems.append("a Fault without cwmp:Fault detail")


def _parse_inform(msg, inform):
    device = _child(inform, "DeviceId")
    msg.device_id = {_local(c.tag): c.text or "" for c in device} if device is not None else {}
    for e in _child(inform, "Event") if _child(inform, "Event") is not None else []:
        msg.events.append((_text(e, "EventCode"), _text(e, "CommandKey")))
    msg.max_envelopes = _int(_text(inform, "MaxEnvelopes"))
    msg.current_time = _text(inform, "CurrentTime")
    msg.retry_count = _int(_text(inform, "RetryCount"))


def _parse_transfer_complete(msg, method):
    fault = _child(method, "FaultStruct")
    msg.transfer = {"command_key": _text(method, "CommandKey"), "fault_code": _int(_text(fault, "FaultCode")),
                    "fault_string": _text(fault, "FaultString"), "start_time": _text(method, "StartTime"),
                    "complete_time": _text(method, "CompleteTime")}
    if msg.transfer["fault_code"] is None:
        msg.problems.append("a TransferComplete without a numeric FaultStruct FaultCode")


# ---------------------------------------------------------------------------------------------------
# Writing the ACS's messages


def envelope(method_xml, cwmp_id=None, hold_requests=None, namespace=CWMP_NS):
    """A whole SOAP envelope around method_xml, with cwmp:ID and cwmp:HoldRequests when given."""
    header = []
    if cwmp_id is not None:
        header.append(f'<cwmp:ID SOAP-ENV:mustUnderstand="1">{escape(str(cwmp_id))}</cwmp:ID>\n')
    if hold_requests is not None:
        header.append(f'<cwmp:HoldRequests SOAP-ENV:mustUnderstand="1">{1 if hold_requests else 0}'
                      '</cwmp:HoldRequests>\n')
    head = "<SOAP-ENV:Header>\n" + "".join(header) + "</SOAP-ENV:Header>\n" if header else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<SOAP-ENV:Envelope xmlns:SOAP-ENV="{SOAP_ENV_NS}" xmlns:SOAP-ENC="{SOAP_ENC_NS}" '
            f'xmlns:xsd="{XSD_NS}" xmlns:xsi="{XSI_NS}" xmlns:cwmp="{namespace}">\n'
            f"{head}<SOAP-ENV:Body>\n{method_xml}\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n")


def _el(name, value):
    if isinstance(value, bool):
        value = 1 if value else 0
    return f"<{name}>{escape(str(value))}</{name}>\n"


def _strings(name, items):
    items = list(items)
    return (f'<{name} SOAP-ENC:arrayType="xsd:string[{len(items)}]">\n'
            + "".join(_el("string", i) for i in items) + f"</{name}>\n")


def _value_structs(params):
    out = []
    for p in params:
        if isinstance(p, dict):
            name, value, kind = p["name"], p.get("value", ""), p.get("type", "xsd:string")
        else:
            name, value, kind = p[0], p[1], (p[2] if len(p) > 2 else "xsd:string")
        if isinstance(value, bool):
            value = 1 if value else 0
        out.append(f"<ParameterValueStruct>\n{_el('Name', name)}"
                   f'<Value xsi:type="{escape(kind)}">{escape(str(value))}</Value>\n'
                   "</ParameterValueStruct>\n")
    return (f'<ParameterList SOAP-ENC:arrayType="cwmp:ParameterValueStruct[{len(out)}]">\n'
            + "".join(out) + "</ParameterList>\n")


def _attribute_structs(params):
    out = []
    for p in params:
        notification, access = p.get("notification"), p.get("access_list")
        out.append("<SetParameterAttributesStruct>\n" + _el("Name", p["name"])
                   + _el("NotificationChange", notification is not None)
                   + _el("Notification", notification or 0)
                   + _el("AccessListChange", access is not None)
                   + _strings("AccessList", access or []) + "</SetParameterAttributesStruct>\n")
    return (f'<ParameterList SOAP-ENC:arrayType="cwmp:SetParameterAttributesStruct[{len(out)}]">\n'
            + "".join(out) + "</ParameterList>\n")


def _transfer(a, upload):
    parts = [_el("CommandKey", a.get("key", "")),
             _el("FileType", a.get("file_type", "1 Vendor Configuration File" if upload
                                   else "1 Firmware Upgrade Image")),
             _el("URL", a.get("url", "")), _el("Username", a.get("username", "")),
             _el("Password", a.get("password", ""))]
    if not upload:
        parts += [_el("FileSize", a.get("file_size", 0)), _el("TargetFileName", a.get("target", ""))]
    parts.append(_el("DelaySeconds", a.get("delay_seconds", 0)))
    if not upload:
        parts += [_el("SuccessURL", a.get("success_url", "")), _el("FailureURL", a.get("failure_url", ""))]
    return "".join(parts)


# method -> (argument names, writer of the method element's content)
REQUEST_ARGUMENTS = {
    "GetParameterValues": ({"names"}, lambda a: _strings("ParameterNames", a.get("names", []))),
    "GetParameterAttributes": ({"names"}, lambda a: _strings("ParameterNames", a.get("names", []))),
    "GetParameterNames": ({"path", "next_level"}, lambda a: _el("ParameterPath", a.get("path", ""))
                          + _el("NextLevel", bool(a.get("next_level", False)))),
    "SetParameterValues": ({"params", "key"}, lambda a: _value_structs(a.get("params", []))
                           + _el("ParameterKey", a.get("key", ""))),
    "SetParameterAttributes": ({"params"}, lambda a: _attribute_structs(a.get("params", []))),
    "AddObject": ({"object", "key"}, lambda a: _el("ObjectName", a.get("object", ""))
                  + _el("ParameterKey", a.get("key", ""))),
    "DeleteObject": ({"object", "key"}, lambda a: _el("ObjectName", a.get("object", ""))
                     + _el("ParameterKey", a.get("key", ""))),
    "Reboot": ({"key"}, lambda a: _el("CommandKey", a.get("key", ""))),
    "FactoryReset": (set(), lambda a: ""),
    "ScheduleInform": ({"delay_seconds", "key"}, lambda a: _el("DelaySeconds", a.get("delay_seconds", 0))
                       + _el("CommandKey", a.get("key", ""))),
    "GetRPCMethods": (set(), lambda a: ""),
    "Download": ({"key", "file_type", "url", "username", "password", "file_size", "target",
                  "delay_seconds", "success_url", "failure_url"}, lambda a: _transfer(a, False)),
    "Upload": ({"key", "file_type", "url", "username", "password", "delay_seconds"},
               lambda a: _transfer(a, True)),
}


def method_element(name, content=""):
    return f"<cwmp:{name}>\n{content}</cwmp:{name}>" if content else f"<cwmp:{name}></cwmp:{name}>"


def request_body(entry, cwmp_id, namespace=CWMP_NS):
    """The SOAP text of one ACS request of the script (see REQUEST in the module's notes)."""
    if "raw" in entry:
        return entry["raw"]
    if "body" in entry:
        method = entry["body"]
    else:
        method = method_element(entry["method"], REQUEST_ARGUMENTS[entry["method"]][1](entry))
    return envelope(method, cwmp_id, entry.get("hold_requests"), namespace)


def fault_body(code, string=None, faultcode=None, cwmp_id=None, hold_requests=None, namespace=CWMP_NS):
    """A SOAP Fault with a cwmp:Fault detail."""
    string = FAULT_TEXTS.get(code, "Fault") if string is None else string
    faultcode = faultcode or ("Client" if code in CLIENT_FAULTS else "Server")
    return envelope("<SOAP-ENV:Fault>\n" + _el("faultcode", faultcode) + _el("faultstring", "CWMP fault")
                    + "<detail>\n<cwmp:Fault>\n" + _el("FaultCode", code) + _el("FaultString", string)
                    + "</cwmp:Fault>\n</detail>\n</SOAP-ENV:Fault>", cwmp_id, hold_requests, namespace)


def response_body(method, entry, cwmp_id, namespace=CWMP_NS):
    """The ACS's answer to a request of the CPE: its response, or the Fault the entry asks for."""
    hold = entry.get("hold_requests")
    if "fault" in entry:
        f = entry["fault"] if isinstance(entry["fault"], dict) else {"code": entry["fault"]}
        return fault_body(f["code"], f.get("string"), f.get("faultcode"), cwmp_id, hold, namespace)
    if method == "Inform":
        content = _el("MaxEnvelopes", entry.get("max_envelopes", 1))
    elif method == "GetRPCMethods":
        content = _strings("MethodList", entry.get("methods", ACS_METHODS))
    elif method in CPE_REQUESTS_ANSWERED:
        content = ""
    else:
        return fault_body(8000, cwmp_id=cwmp_id, hold_requests=hold, namespace=namespace)
    return envelope(method_element(CPE_REQUESTS_ANSWERED[method], content), cwmp_id, hold, namespace)


# ---------------------------------------------------------------------------------------------------
# Authentication


def _md5(text):
    return hashlib.md5(text.encode() if isinstance(text, str) else text).hexdigest()


def digest_response(username, realm, password, method, uri, nonce, nc=None, cnonce=None, qop=None,
                    algorithm=None, body=b"", binary_sess=False):
    """The Digest request-digest of RFC 2617 (32 lowercase hex characters). For MD5-sess, binary_sess
    takes the raw 16 bytes of H(user:realm:password) into the session key, as the RFC's sample code
    does, instead of its hex text."""
    base = hashlib.md5(f"{username}:{realm}:{password}".encode())
    ha1 = base.hexdigest()
    if (algorithm or "").lower() == "md5-sess":
        ha1 = _md5((base.digest() if binary_sess else ha1.encode()) + f":{nonce}:{cnonce}".encode())
    a2 = f"{method}:{uri}"
    if qop == "auth-int":
        a2 += ":" + _md5(body)
    ha2 = _md5(a2)
    if qop:
        return _md5(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
    return _md5(f"{ha1}:{nonce}:{ha2}")


_AUTH_PARAM = re.compile(r'\s*([^\s=,]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^,]*?)\s*(?:,|$)')


def parse_auth_params(text):
    """The name=value pairs of a Digest challenge or credentials; names in lower case."""
    out = {}
    for m in _AUTH_PARAM.finditer(text):
        value = m.group(2)
        if value.startswith('"') and value.endswith('"') and len(value) >= 2:
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        out[m.group(1).lower()] = value
    return out


def _challenge(auth, nonce, opaque=None):
    if auth.get("challenge"):
        return auth["challenge"].replace("{nonce}", nonce).replace("{opaque}", opaque or "")
    realm = auth.get("realm", "acs")
    if auth.get("scheme", "digest").lower() == "basic":
        return f'Basic realm="{realm}"'
    parts = [f'realm="{realm}"', f'nonce="{nonce}"']
    qop = auth.get("qop", "auth,auth-int")
    if qop:
        parts.append(f'qop="{qop}"')
    if auth.get("algorithm"):
        parts.append(f"algorithm={auth['algorithm']}")
    if opaque is not None:
        parts.append(f'opaque="{opaque}"')
    return "Digest " + ", ".join(parts)


def _opaque_of(auth):
    """The opaque value of a new challenge: None (none sent), fresh or fixed."""
    opaque = auth.get("opaque")
    if opaque is None or opaque is False:
        return None
    return secrets.token_hex(16) if opaque is True else str(opaque)


def verify_authorization(header, auth, method, uri, body, nonces, connection=None):
    """Checks an Authorization header against the session's auth settings. nonces holds the nonces
    given, or maps each to {"connection": number of the connection that got it, "opaque": value sent
    with it or None}. Returns a dict: scheme, fields (what the CPE sent), verified (bool), reason (why
    not, or how), opaque_ok (whether the challenge's opaque came back; None when it had none) and
    nonce_connection (the connection that got the nonce, when known)."""
    result = {"scheme": None, "fields": {}, "verified": False, "reason": "", "opaque_ok": None,
              "nonce_connection": None}
    scheme, _, rest = header.strip().partition(" ")
    result["scheme"] = scheme
    want = auth.get("scheme", "digest").lower()
    if scheme.lower() == "basic":
        try:
            user, sep, password = base64.b64decode(rest.strip(), validate=True).decode().partition(":")
        except (ValueError, UnicodeDecodeError):
            result["reason"] = "Basic credentials that are not Base64 of user:password"
            return result
        result["fields"] = {"username": user, "password": password}
        if want != "basic":
            result["reason"] = "Basic credentials where Digest was asked"
        elif not sep or user != auth.get("username") or password != auth.get("password"):
            result["reason"] = "wrong user name or password"
        else:
            result["verified"] = True
        return result
    if scheme.lower() != "digest":
        result["reason"] = f"unknown scheme {scheme!r}"
        return result
    f = result["fields"] = parse_auth_params(rest)
    given = nonces.get(f.get("nonce")) if isinstance(nonces, dict) else None
    if given:
        result["nonce_connection"] = given.get("connection")
        if given.get("opaque") is not None:
            result["opaque_ok"] = f.get("opaque") == given["opaque"]
    result["reason"] = _digest_problem(f, auth, want, uri, nonces) or _binding_problem(
        f, auth, result, connection)
    if result["reason"]:
        return result
    qop, algorithm = f.get("qop"), f.get("algorithm")
    given = f.get("response", "").lower()
    for binary in (False, True):
        expected = digest_response(f.get("username"), f.get("realm"), auth.get("password", ""), method,
                                   f.get("uri"), f.get("nonce"), f.get("nc"), f.get("cnonce"), qop, algorithm,
                                   body, binary)
        if given == expected:
            result["verified"] = True
            result["reason"] = "md5-sess key from the binary HA1" if binary else "correct response"
            return result
        if (algorithm or "").lower() != "md5-sess":
            break
    result["reason"] = "wrong response (password, method, uri, nc, cnonce or body)"
    return result


def _digest_problem(f, auth, want, uri, nonces):
    """Why Digest credentials cannot be right before any hashing, or ""."""
    offered = [q.strip() for q in (auth.get("qop", "auth,auth-int") or "").split(",") if q.strip()]
    algorithm = f.get("algorithm") or "MD5"   # absent (or empty) is MD5
    if want != "digest":
        return "Digest credentials where Basic was asked"
    if f.get("username") != auth.get("username"):
        return f"user name {f.get('username')!r}"
    if f.get("realm") != auth.get("realm", "acs"):
        return f"realm {f.get('realm')!r}"
    if f.get("nonce") not in nonces:
        return f"nonce {f.get('nonce')!r} was not given by this ACS"
    if f.get("uri") != uri:
        return f"uri {f.get('uri')!r} is not the request target {uri!r}"
    if offered and f.get("qop") not in offered:
        return f"qop {f.get('qop')!r} was not offered ({', '.join(offered)})"
    if not offered and (f.get("qop") or f.get("nc") or f.get("cnonce")):
        return "qop, nc or cnonce where no qop was offered"
    if f.get("qop") and not (f.get("nc") and f.get("cnonce")):
        return "qop without nc or cnonce"
    if algorithm.lower() != (auth.get("algorithm") or "MD5").lower():
        return f"algorithm {algorithm!r}"
    return ""


def _binding_problem(f, auth, result, connection):
    """Why credentials do not belong with their challenge (opaque, connection), or ""."""
    if result["opaque_ok"] is False:
        return f"opaque {f.get('opaque')!r} is not the challenge's"
    got = result["nonce_connection"]
    if auth.get("nonce_per_connection") and got is not None and got != connection:
        return f"nonce given on connection {got}, used on connection {connection}"
    return ""


# ---------------------------------------------------------------------------------------------------
# Script checks


FAULT_KEYS = {"reset", "pad", "endless", "endless_headers", "drip", "status_line"}
ANSWER_KEYS = {"fault", "raw", "status", "headers", "hold_requests", "id", "chunked", "delay", "gate", "drop",
               "close", "cut"} | FAULT_KEYS
END_KEYS = {"status", "headers", "chunked", "delay", "drop", "close", "cut"} | FAULT_KEYS
AUTH_KEYS = {"scheme", "username", "password", "realm", "qop", "algorithm", "challenge", "close", "opaque",
             "nonce_per_connection"}
SESSION_KEYS = {"auth", "cookie", "require_cookie", "inform", "answers", "requests", "end"}


def _unknown(where, entry, allowed):
    if not isinstance(entry, dict):
        raise ValueError(f"{where}: expected an object, got {entry!r}")
    extra = set(entry) - allowed
    if extra:
        raise ValueError(f"{where}: unknown key(s) {', '.join(sorted(extra))}")


def check_session(entry, where="session"):
    """Raises ValueError naming the first mistake of a session's script."""
    _unknown(where, entry, SESSION_KEYS)
    if entry.get("auth") is not None:
        _unknown(f"{where}.auth", entry["auth"], AUTH_KEYS)
        if entry["auth"].get("scheme", "digest").lower() not in ("digest", "basic"):
            raise ValueError(f"{where}.auth: scheme must be digest or basic")
    if "inform" in entry:
        _unknown(f"{where}.inform", entry["inform"], ANSWER_KEYS | {"max_envelopes"})
    for method, answers in entry.get("answers", {}).items():
        for i, a in enumerate(answers if isinstance(answers, list) else [answers]):
            _unknown(f"{where}.answers.{method}[{i}]", a, ANSWER_KEYS | {"methods"})
    for i, r in enumerate(entry.get("requests", [])):
        at = f"{where}.requests[{i}]"
        common = ANSWER_KEYS - {"fault"}
        if isinstance(r, dict) and ("raw" in r or "body" in r):
            _unknown(at, r, common | {"body"})
        elif isinstance(r, dict) and r.get("method") in REQUEST_ARGUMENTS:
            _unknown(at, r, common | {"method"} | REQUEST_ARGUMENTS[r["method"]][0])
        else:
            raise ValueError(f"{at}: needs raw, body or one of the methods {', '.join(REQUEST_ARGUMENTS)}")
    end = entry.get("end", 204)
    if not isinstance(end, int):
        _unknown(f"{where}.end", end, END_KEYS)
        end = end.get("status", 204)
    if end not in (200, 204):
        raise ValueError(f"{where}.end: status must be 204 or 200")


def load_script(script):
    """Normalises a script to (defaults, [session, ...]) after checking it."""
    if script is None:
        script = []
    if isinstance(script, dict):
        _unknown("script", script, {"defaults", "sessions"})
        defaults, sessions = script.get("defaults", {}), list(script.get("sessions", []))
    else:
        defaults, sessions = {}, list(script)
    check_session(defaults, "defaults")
    for i, s in enumerate(sessions):
        check_session(s, f"session {i}")
    return defaults, sessions


# ---------------------------------------------------------------------------------------------------
# HTTP profiles: how kinds of servers in the field write their answers


# Keys of a profile (all optional):
#   "session": defaults of every session, under the script's (e.g. {"cookie": True})
#   "auth": defaults of a session's "auth", under the script's
#   "session_cookie": the form of the generated session cookie ("cookie": true)
#   "cookies": more Set-Cookie values sent with the InformResponse
#   "challenge_cookie": a Set-Cookie value sent with each 401 of a session (one value per session)
#   "challenge_body": (content type, text) of a 401
#   "redirect": a status: the listening port of the URL answers every POST with it, Location the same
#               path on a second listening port (the session's home)
#   "reason": the reason phrase of every status line ("" leaves it empty, the space kept)
#   "content_type": Content-Type of the SOAP answers
#   "chunked": send every answer that has a body chunked
#   "headers": [(name, value)] more headers of every answer; {date} is the time, {etag} a weak entity tag
#              (the header is left out of answers without a body)
#   "lower_case_headers": every header name in lower case
# In the cookie forms {hex} and {HEX} are 32 random hex digits, {token} random URL-safe text, {long}
# 3072 random characters, {expires} the time in an hour, {path} the ACS's path; each is drawn per session.
PROFILES = {
    "node": {
        "session": {"cookie": True},
        "auth": {"qop": "auth,auth-int", "nonce_per_connection": True},
        "session_cookie": "connect.sid=s%3A{token}.{token}",
        "challenge_body": ("text/plain; charset=utf-8", "Unauthorized"),
        "content_type": "text/xml; charset=utf-8",
        "headers": [("X-Powered-By", "Express"), ("ETag", 'W/"{etag}"'), ("Date", "{date}"),
                    ("Connection", "keep-alive"), ("Keep-Alive", "timeout=5")],
        "lower_case_headers": True,
    },
    "servlet": {
        "session": {"cookie": True},
        "auth": {"qop": "auth", "algorithm": "MD5", "opaque": True},
        "session_cookie": "JSESSIONID={HEX}; Path={path}; HttpOnly",
        "challenge_body": ("text/html;charset=utf-8",
                           "<!doctype html><html lang=\"en\"><head><title>HTTP Status 401 - Unauthorized"
                           "</title></head><body><h1>HTTP Status 401 - Unauthorized</h1></body></html>"),
        "reason": "",
        "content_type": "text/xml;charset=UTF-8",
        "chunked": True,
    },
    "balancer": {
        "session": {"cookie": True},
        "auth": {"qop": None, "close": True},
        "session_cookie": "ACSSESSIONID={hex}; Path=/",
        "cookies": ["lb_state={long}; Path=/",
                    "lb_route={hex}; Path=/; Expires={expires}; Max-Age=3600; SameSite=Lax; Priority=High"],
        "challenge_cookie": "lb_auth={hex}; Path=/",
        "redirect": 307,
    },
}
PROFILE_KEYS = {"session", "auth", "session_cookie", "cookies", "challenge_cookie", "challenge_body", "redirect",
                "reason", "content_type", "chunked", "headers", "lower_case_headers"}
_COOKIE_FILLS = {
    "hex": lambda path: secrets.token_hex(16),
    "HEX": lambda path: secrets.token_hex(16).upper(),
    "token": lambda path: secrets.token_urlsafe(24),
    "long": lambda path: secrets.token_urlsafe(2304),
    "expires": lambda path: email.utils.formatdate(time.time() + 3600, usegmt=True),
    "path": lambda path: path,
}


def load_profile(profile):
    """A profile's table from its name (see PROFILES), a table as is, or {} for None."""
    if profile is None:
        return {}
    if isinstance(profile, str):
        if profile not in PROFILES:
            raise ValueError(f"unknown profile {profile!r} (known: {', '.join(sorted(PROFILES))})")
        return PROFILES[profile]
    _unknown("profile", profile, PROFILE_KEYS)
    return profile


def fill_cookie(form, path="/"):
    """A Set-Cookie value from a profile's form, each placeholder drawn afresh."""
    return re.sub(r"\{(\w+)\}", lambda m: _COOKIE_FILLS[m.group(1)](path), form)


def _cookie_pair(set_cookie):
    name, _, value = set_cookie.split(";", 1)[0].strip().partition("=")
    return name, value


# ---------------------------------------------------------------------------------------------------
# Records


class Exchange:
    """One HTTP request of the CPE and what the ACS did with it."""

    def __init__(self, number, when, connection, port=None):
        self.number, self.time, self.connection = number, when, connection
        self.wall = time.time()        # when it came, as the system clock tells (logs of other servers)
        self.port = port               # the listening port the request came to
        self.session = None            # number of the session, None outside any
        self.request_line, self.headers, self.body = "", [], ""
        self.message = None            # CpeMessage
        self.schema_ok, self.schema_output = None, ""   # None: not checked (no checker, no body, trouble)
        self.auth = None               # verify_authorization's result when credentials came
        self.cookie_ok = None          # whether the session's cookie came, once there is one
        self.cookies_missing = None    # names of the cookies set earlier in the session that did not come
                                       # back with their values ([]: all came; None: none set yet)
        self.answers_request = None    # (method, ID) of the ACS request this message answers
        self.status, self.reason, self.answer_headers, self.answer_body = None, "", [], ""
        self.answer_kind = ""          # "InformResponse", "GetParameterValues", "Fault 8005", "end", ...
        self.chunked, self.dropped, self.closed = False, False, False
        self.notes = []

    @property
    def kind(self):
        return self.message.kind if self.message else None

    @property
    def id(self):
        return self.message.id if self.message else None

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def answer_header(self, name):
        return next((v for k, v in self.answer_headers if k.lower() == name.lower()), None)

    def summary(self):
        what = [self.kind or "?"]
        if self.id is not None:
            what.append(f"ID {self.id}")
        msg = self.message
        if msg and msg.events:
            what.append("[" + ", ".join(code + (f" {key!r}" if key else "") for code, key in msg.events) + "]")
        if msg and msg.fault_code is not None:
            what.append(f"{msg.fault_code} {msg.fault['string']}")
        if msg and msg.transfer:
            t = msg.transfer
            what.append(f"key {t['command_key']!r} fault {t['fault_code']}"
                        + (f" {t['fault_string']!r}" if t["fault_string"] else "")
                        + f" {t['start_time']} - {t['complete_time']}")
        if self.answers_request:
            what.append(f"(answers {self.answers_request[0]} {self.answers_request[1]})")
        if self.schema_ok is not None:
            what.append("schema ok" if self.schema_ok else "SCHEMA FAILS")
        if self.auth:
            what.append(f"{self.auth['scheme']} auth " + ("ok" if self.auth["verified"] else
                                                          f"REFUSED: {self.auth['reason']}"))
        if self.cookies_missing:
            what.append("NO COOKIE " + ", ".join(self.cookies_missing))
        elif self.cookie_ok is False:
            what.append("NO COOKIE")
        answer = "dropped" if self.dropped else f"{self.status} {self.answer_kind}".rstrip()
        if self.closed:
            answer += ", then closed"
        where = f"session {self.session}" if self.session is not None else "no session"
        return (f"#{self.number} +{self.time:.3f}s conn {self.connection} {where}: {' '.join(what)}"
                f" -> {answer}")

    def format(self, bodies=True):
        lines = [self.summary()]
        lines += [f"  ! {n}" for n in self.notes + (self.message.problems if self.message else [])]
        if self.schema_ok is False or (self.schema_ok is None and self.schema_output):
            lines += [f"  ! {line}" for line in self.schema_output.splitlines()]
        lines.append(f"  > {self.request_line}")
        lines += [f"  > {k}: {v}" for k, v in self.headers]
        if bodies and self.body:
            lines.append("  >")
            lines += [f"  > {line}" for line in self.body.splitlines()]
        if self.status is not None:
            lines.append(f"  < HTTP/1.1 {self.status} {self.reason}".rstrip())
            lines += [f"  < {k}: {v}" for k, v in self.answer_headers]
            if bodies and self.answer_body:
                lines.append("  <")
                lines += [f"  < {line}" for line in self.answer_body.splitlines()]
        return "\n".join(lines)


class Event:
    """Something that is not an exchange: a connection, a TLS failure, a connection request."""

    def __init__(self, when, text):
        self.time, self.text = when, text

    def format(self, bodies=True):
        return f"-- +{self.time:.3f}s {self.text}"


class Session:
    """One CWMP session: its script, state and exchanges."""

    def __init__(self, number, config):
        self.number, self.config = number, config
        self.state = "open"            # open, done, dropped, closed, abandoned
        self.exchanges, self.connections = [], []
        self.cookie = None             # (name, value) once set
        self.cookies_set = []          # (name, value) of every cookie the ACS set in the session
        self.challenge_cookie = None   # the profile's cookie of the 401s, drawn once
        self.redirected = None         # Location of the redirect that sent the session to its home
        self.authenticated = not config.get("auth")
        self.challenges = 0
        self.inform_answered = False
        self.next_request = 0
        self.pending = None            # (method, ID) of the ACS request awaiting its answer
        self.answer_counts = collections.Counter()
        self.printed = 0               # exchanges already printed by the command

    @property
    def ended(self):
        return self.state != "open"

    def messages(self, kind=None):
        return [e.message for e in self.exchanges if kind is None or e.kind == kind]

    def transcript(self, bodies=True):
        head = f"== session {self.number}: {self.state}, connections {self.connections}"
        return "\n".join([head] + [e.format(bodies) for e in self.exchanges])


class _Request:
    def __init__(self, line, headers, body):
        self.line, self.headers, self.body = line, headers, body
        self.method, self.target, self.version = line.split(" ")

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def cookies(self):
        out = set()
        for k, v in self.headers:
            if k.lower() == "cookie":
                for piece in re.split(r"[;,]", v):
                    name, sep, value = piece.strip().partition("=")
                    if sep and not name.startswith("$"):
                        out.add((name, value.strip('"')))
        return out


class _Answer:
    def __init__(self, status=200, body="", kind="", headers=None, entry=None):
        entry = entry or {}
        self.status, self.body, self.kind = status, body, kind
        self.reason = _reason(status)
        self.content_type = "text/xml; charset=utf-8"
        self.headers = list(headers or [])
        self.script_headers = list(entry.get("headers", {}).items())
        self.profile_headers = []
        self.lower_case = False
        self.chunked = entry.get("chunked", False)
        self.chunked_by_script = "chunked" in entry
        self.delay = entry.get("delay", 0)
        self.gate = entry.get("gate")
        self.drop = bool(entry.get("drop"))
        self.cut = entry.get("cut")  # bytes of the body sent before the connection is closed
        self.reset = entry.get("reset")  # the same, then a TCP reset in place of the close
        self.pad = int(entry.get("pad", 0))
        self.endless, self.endless_headers = bool(entry.get("endless")), bool(entry.get("endless_headers"))
        self.drip = entry.get("drip")
        self.status_line = entry.get("status_line")
        if self.endless:
            self.chunked = True
        self.close = (bool(entry.get("close")) or self.cut is not None or self.reset is not None
                      or self.endless or self.endless_headers or self.drip is not None)

    def wire_headers(self, length=None):
        """The headers as sent: framing first, then the profile's, the ACS's own, the script's.
        length: the body's length on the wire when it is not that of the body's text."""
        out = []
        if self.body:
            out.append(("Content-Type", self.content_type))
        if self.chunked and self.status != 204:
            out.append(("Transfer-Encoding", "chunked"))
        elif self.status != 204:
            out.append(("Content-Length", str(len(self.body.encode()) if length is None else length)))
        out += [(k, v) for k, v in self.profile_headers if not (self.close and k.lower() in ("connection",
                                                                                             "keep-alive"))]
        out += self.headers + self.script_headers
        if self.close:
            out.append(("Connection", "close"))
        return [(k.lower(), v) for k, v in out] if self.lower_case else out


class _Connection:
    def __init__(self, number, peer, port=None):
        self.number, self.peer, self.port = number, peer, port
        self.sock = None
        self.session = None
        self.closed_by_acs = False


class _BadRequest(Exception):
    pass


def _read_line(reader):
    line = reader.readline(MAX_LINE + 1)
    if len(line) > MAX_LINE:
        raise _BadRequest("a line longer than %d bytes" % MAX_LINE)
    return line


def _read_request(reader, sock, reason="Continue"):
    """One HTTP request from reader, or None when the peer closed between requests. A client that
    waits for 100 Continue gets it before its body is read."""
    line = _read_line(reader)
    while line in (b"\r\n", b"\n"):   # stray empty lines before a request are allowed
        line = _read_line(reader)
    if not line:
        return None
    text = line.decode("latin-1").rstrip("\r\n")
    if len(text.split(" ")) != 3:
        raise _BadRequest(f"bad request line {text!r}")
    headers = []
    while True:
        h = _read_line(reader)
        if not h:
            raise _BadRequest("the connection closed inside the headers")
        if h in (b"\r\n", b"\n"):
            break
        name, sep, value = h.decode("latin-1").rstrip("\r\n").partition(":")
        if not sep or not name or name != name.strip() or len(headers) >= MAX_HEADERS:
            raise _BadRequest(f"bad header line {h!r}")
        headers.append((name, value.strip()))
    request = _Request(text, headers, b"")
    if (request.header("Expect") or "").lower() == "100-continue":
        sock.sendall(f"HTTP/1.1 100 {reason}\r\n\r\n".encode())
    request.body = _read_body(reader, request)
    return request


def _read_body(reader, request):
    coding = request.header("Transfer-Encoding")
    if coding is not None:
        if coding.lower().split(",")[-1].strip() != "chunked":
            raise _BadRequest(f"Transfer-Encoding {coding!r}")
        return _read_chunks(reader)
    lengths = {v.strip() for k, v in request.headers if k.lower() == "content-length"}
    if not lengths:
        return b""
    if len(lengths) > 1 or not all(c.isdigit() for c in next(iter(lengths))):
        raise _BadRequest(f"Content-Length {sorted(lengths)}")
    n = int(next(iter(lengths)))
    if n > MAX_BODY:
        raise _BadRequest(f"a body of {n} bytes")
    body = reader.read(n)
    if len(body) != n:
        raise _BadRequest(f"the connection closed after {len(body)} of {n} body bytes")
    return body


def _read_chunks(reader):
    body = b""
    while True:
        size = _read_line(reader).split(b";")[0].strip()
        try:
            n = int(size, 16)
        except ValueError:
            raise _BadRequest(f"bad chunk size {size!r}") from None
        if n == 0:
            break
        if len(body) + n > MAX_BODY:
            raise _BadRequest("a chunked body too long")
        data = reader.read(n)
        if len(data) != n or _read_line(reader) not in (b"\r\n", b"\n"):
            raise _BadRequest("a chunk cut short")
        body += data
    while _read_line(reader) not in (b"\r\n", b"\n", b""):   # trailers
        pass
    return body


# ---------------------------------------------------------------------------------------------------
# The server


def url_host(host):
    """host as a URL or a Host header writes it: an IPv6 address in brackets."""
    return f"[{host}]" if ":" in host else host


def _address(peer):
    """A peer's address and port, unambiguous for IPv6 too: [::1]:40000."""
    return f"{url_host(peer[0])}:{peer[1]}"


class ScriptedAcs:
    """The scripted ACS. start() and stop(), or use it as a context manager."""

    def __init__(self, script=None, port=0, host="127.0.0.1", cert=None, key=None, client_ca=None,
                 schema="auto", path="/acs", idle_timeout=IDLE_TIMEOUT, on_session_end=None,
                 on_event=None, profile=None, home_port=0):
        self.defaults, self.script = load_script(script)
        self.profile = profile if isinstance(profile, str) else None   # the name, when given by name
        self.dialect = load_profile(profile)
        check_session(self.dialect.get("session", {}), "profile.session")
        _unknown("profile.auth", self.dialect.get("auth", {}), AUTH_KEYS)
        self.host, self.port, self.path = host, port, path
        self.home_port = home_port     # the second port of a redirecting profile
        self.idle_timeout = idle_timeout
        self.on_session_end, self.on_event = on_session_end, on_event
        if schema == "auto":
            schema = SCHEMA_CHECKER if os.path.exists(SCHEMA_CHECKER) else None
        self.checker = schema or None
        self.tls = None
        if cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(cert, key)
            if client_ca:
                self.tls.verify_mode = ssl.CERT_REQUIRED
                self.tls.load_verify_locations(client_ca)
        self.connection_requests = []   # one dict per connection_request() call
        self._lock = threading.Condition()
        self._log, self._exchanges, self._sessions = [], [], []
        self._connections = {}
        self._connection_count = 0
        self._nonces = {}              # nonce -> {"connection", "opaque"}
        self._stopping = threading.Event()
        self._gates = collections.defaultdict(threading.Event)  # name -> opened
        self._listeners = []
        self._threads = []
        self._start = time.monotonic()

    # -- life

    @property
    def url(self):
        return self._url(self.port, self.path)

    @property
    def home_url(self):
        """Where a redirecting profile sends each session; the URL itself otherwise."""
        return self._url(self.home_port or self.port, self.path)

    def _url(self, port, target):
        """A URL of this server: an IPv6 address in brackets (RFC 3986)."""
        return f"{'https' if self.tls else 'http'}://{url_host(self.host)}:{port}{target}"

    @property
    def redirects(self):
        return bool(self.dialect.get("redirect"))

    def start(self):
        ports = [self.port] + ([self.home_port] if self.redirects else [])
        for i, port in enumerate(ports):
            family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
            listener = socket.create_server((self.host, port), family=family)
            listener.settimeout(0.2)
            self._listeners.append(listener)
            port = listener.getsockname()[1]
            if i == 0:
                self.port = port
            else:
                self.home_port = port
            t = threading.Thread(target=self._accept_loop, args=(listener, port), name=f"acs-accept-{port}",
                                 daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop(self):
        self._stopping.set()
        for name in list(self._gates):
            self.open_gate(name)
        for listener in self._listeners:
            listener.close()
        with self._lock:
            socks = [c.sock for c in self._connections.values() if c.sock]
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in list(self._threads):
            t.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def add_session(self, entry):
        """Appends one session to the script (also while running)."""
        check_session(entry, f"session {len(self.script)}")
        with self._lock:
            self.script.append(entry)

    # -- accessors

    def exchanges(self, kind=None, session=None):
        with self._lock:
            return [e for e in self._exchanges
                    if (kind is None or e.kind == kind) and (session is None or e.session == session)]

    def messages(self, kind=None, session=None):
        return [e.message for e in self.exchanges(kind, session)]

    def sessions(self):
        with self._lock:
            return list(self._sessions)

    def transcript(self, bodies=True):
        with self._lock:
            return "\n".join(entry.format(bodies) for entry in self._log)

    def wait_for(self, predicate, timeout=10.0, what="the condition"):
        """Waits until predicate(self) is true (it runs under the ACS's lock) and returns its value;
        raises AssertionError with the transcript on time-out."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                value = predicate(self)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
        raise AssertionError(f"timed out waiting for {what}; the ACS saw:\n{self.transcript()}")

    def wait_sessions(self, count=1, timeout=10.0):
        """Waits until count sessions have ended; returns them."""
        return self.wait_for(lambda acs: [s for s in acs._sessions if s.ended][:count]
                             if sum(s.ended for s in acs._sessions) >= count else None,
                             timeout, f"{count} ended session(s)")

    def wait_messages(self, kind, count=1, timeout=10.0):
        """Waits until count messages of kind have come; returns them."""
        return self.wait_for(lambda acs: [e.message for e in acs._exchanges if e.kind == kind][:count]
                             if sum(e.kind == kind for e in acs._exchanges) >= count else None,
                             timeout, f"{count} {kind} message(s)")

    def open_gate(self, name):
        """Lets the answers waiting at the gate name (and later ones) go."""
        with self._lock:
            gate = self._gates[name]
        gate.set()

    # -- connection requests

    def connection_request(self, url, username=None, password=None, timeout=2.0):
        """A connection request as an ACS makes it; records it and returns the final HTTP status, or
        None when the CPE could not be reached."""
        record = connection_request(url, username, password, timeout)
        with self._lock:
            self.connection_requests.append(record)
        steps = ", ".join(str(s) for s in record["statuses"]) or "no answer"
        self._event(f"connection request GET {url}: {steps}"
                    + (f" ({record['error']})" if record["error"] else ""))
        return record["status"]

    # -- internals

    def _now(self):
        return time.monotonic() - self._start

    def _event(self, text):
        with self._lock:
            self._log.append(Event(self._now(), text))
            self._lock.notify_all()
        if self.on_event:
            self.on_event(text)

    def _accept_loop(self, listener, port):
        while not self._stopping.is_set():
            try:
                sock, peer = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self._lock:
                self._connection_count += 1
                number = self._connection_count
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)   # chunks go out as written
            conn = _Connection(number, peer, port)
            t = threading.Thread(target=self._serve, args=(sock, conn), name=f"acs-conn-{number}",
                                 daemon=True)
            self._threads = [x for x in self._threads if x.is_alive()] + [t]
            t.start()

    def _serve(self, sock, conn):
        with self._lock:
            self._connections[conn.number] = conn
            conn.sock = sock
        try:
            if self.tls:
                sock.settimeout(HANDSHAKE_TIMEOUT)
                try:
                    sock = self.tls.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self._event(f"conn {conn.number} from {_address(conn.peer)}: "
                                f"TLS handshake failed: {e}")
                    return
                conn.sock = sock
            self._event(f"conn {conn.number} from {_address(conn.peer)}"
                        + (f" to port {conn.port}" if self.redirects else "")
                        + (f" ({sock.version()})" if self.tls else ""))
            sock.settimeout(self.idle_timeout)
            self._serve_requests(sock, conn)
        finally:
            try:
                sock.close()
            except OSError:
                pass
            self._connection_closed(conn)

    def _serve_requests(self, sock, conn):
        with sock.makefile("rb") as reader:
            while self._serve_one(sock, conn, reader):
                pass

    def _serve_one(self, sock, conn, reader):
        """Reads and answers one request; returns whether the connection stays open."""
        if self._stopping.is_set():
            return False
        try:
            request = _read_request(reader, sock, self.dialect.get("reason", "Continue"))
        except _BadRequest as e:
            self._event(f"conn {conn.number}: {e}; answered 400")
            self._send(sock, self._dress(_Answer(400, kind="bad request", entry={"close": True})))
            conn.closed_by_acs = True
            return False
        except ConnectionResetError:
            self._event(f"conn {conn.number} reset by the CPE")
            return False
        except OSError as e:
            if not self._stopping.is_set():
                self._event(f"conn {conn.number}: {e}")
            return False
        if request is None:
            self._event(f"conn {conn.number} closed by the CPE")
            return False
        return self._exchange(sock, conn, request)

    def _exchange(self, sock, conn, request):
        """Handles one request; returns whether the connection stays open."""
        ex = Exchange(0, self._now(), conn.number, conn.port)
        ex.request_line, ex.headers = request.line, request.headers
        ex.body = request.body.decode("utf-8", errors="replace")
        ex.message = parse_cpe_message(request.body) if request.method == "POST" else CpeMessage()
        ex.message.exchange = ex
        if request.method != "POST":
            ex.message.kind = request.method
        elif self.checker and request.body.strip():
            ex.schema_ok, ex.schema_output = self._check_schema(request.body, ex.message.namespace)
        ended = []
        with self._lock:
            ex.number = len(self._exchanges) + 1
            answer = self._dress(self._decide(conn, request, ex, ended))
            _fill_answer(ex, answer)
            self._exchanges.append(ex)
            self._log.append(ex)
            self._lock.notify_all()
        if answer.gate is not None:
            with self._lock:
                gate = self._gates[answer.gate]
            gate.wait(GATE_SECONDS)
        if answer.delay:
            self._stopping.wait(answer.delay)
        keep = not answer.drop and self._send(sock, answer) and not answer.close
        if answer.reset is not None:
            # No FIN first: the socket's last close sends a reset (SO_LINGER with a zero time-out).
            conn.closed_by_acs = True
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif answer.drop or answer.close:
            conn.closed_by_acs = True
            try:
                sock.shutdown(socket.SHUT_RDWR)   # the reader still holds the socket: close() alone waits
            except OSError:
                pass
        for s in ended:
            self._session_ended(s)
        wants_close = (request.header("Connection") or "").lower() == "close" or request.version == "HTTP/1.0"
        return keep and not wants_close

    def _check_schema(self, body, namespace):
        version = {CWMP_NS_STEM + "1-1": "1-1", CWMP_NS_STEM + "1-2": "1-2"}.get(namespace, "1-0")
        try:
            p = subprocess.run(["sh", self.checker, "-n", version, "-"], input=body, capture_output=True,
                               timeout=CHECK_TIMEOUT)
        except (OSError, subprocess.TimeoutExpired) as e:
            return None, f"schema checker trouble: {e}"
        output = (p.stdout + p.stderr).decode(errors="replace").strip()
        verdict = {0: True, 1: False}.get(p.returncode)
        if verdict is None:
            output = f"schema checker trouble (exit {p.returncode}): {output}"
        return verdict, output

    # -- the script

    def _decide(self, conn, request, ex, ended):
        """Places the exchange in its session and chooses the answer (under the lock)."""
        msg = ex.message
        if request.method != "POST":
            return _Answer(405, kind="not a POST", headers=[("Allow", "POST")])
        session, how = self._find_session(conn, request, msg, ended)
        if session is None:
            ex.notes.append("outside any session")
            return _Answer(204, kind="no session")
        ex.session = session.number
        session.exchanges.append(ex)
        if session.state == "closed":
            session.state = "open"
            ex.notes.append(f"session {session.number} resumed ({how})")
        if conn.number not in session.connections:
            session.connections.append(conn.number)
        conn.session = session
        if session.cookies_set:
            came = request.cookies()
            ex.cookies_missing = [n for n, v in session.cookies_set if (n, v) not in came]
        if self.redirects and conn.port == self.port:
            answer = self._redirect(session, request, msg)
        else:
            answer = (self._authenticate(session, request, ex, conn)
                      or self._check_cookie(session, request, ex))
        if answer is None:
            answer = self._script_answer(session, msg, ex)
        for name, value in answer.headers:
            if name.lower() == "set-cookie":
                pair = _cookie_pair(value)
                session.cookies_set = [c for c in session.cookies_set if c[0] != pair[0]] + [pair]
        if answer.drop:
            session.state = "dropped"
        if session.ended:
            ended.append(session)
        return answer

    def _find_session(self, conn, request, msg, ended):
        live = [s for s in self._sessions if s.state in ("open", "closed")]
        is_new_inform = msg.kind == "Inform"
        cookies = request.cookies()
        for s in reversed(live):
            if s.cookie and s.cookie in cookies and not (is_new_inform and s.inform_answered):
                return s, "cookie"
        s = conn.session
        if s in live and not (is_new_inform and s.inform_answered):
            return s, "connection"
        if is_new_inform and self.redirects and conn.port == self.home_port:
            for s in reversed(live):
                if s.redirected and not s.inform_answered:
                    return s, "redirect"
        if is_new_inform:
            if request.header("Authorization"):
                for s in reversed(live):
                    if s.challenges and not s.authenticated and not s.inform_answered:
                        return s, "credentials"
            for s in live:
                s.state = "abandoned"
                ended.append(s)
            number = len(self._sessions)
            entry = self.script[number] if number < len(self.script) else {}
            config = {**self.dialect.get("session", {}), **self.defaults, **entry}
            if config.get("auth"):
                config["auth"] = {**self.dialect.get("auth", {}), **config["auth"]}
            session = Session(number, config)
            self._sessions.append(session)
            return session, "new"
        return (live[-1], "latest open session") if live else (None, "")

    def _redirect(self, session, request, msg):
        """The answer of a redirecting profile's first port: the same target on the home port."""
        location = self._url(self.home_port, request.target)
        if msg.kind == "Inform" and not session.inform_answered:
            session.redirected = location
        status = self.dialect["redirect"]
        return _Answer(status, kind="redirect", headers=[("Location", location)])

    def _authenticate(self, session, request, ex, conn):
        auth = session.config.get("auth")
        if not auth:
            return None
        header = request.header("Authorization")
        if header:
            ex.auth = verify_authorization(header, auth, request.method, request.target, request.body,
                                           self._nonces, conn.number)
        if ex.auth and ex.auth["verified"]:
            session.authenticated = True
            return None
        if session.authenticated and not header:
            return None
        session.challenges += 1
        nonce, opaque = secrets.token_hex(16), _opaque_of(auth)
        self._nonces[nonce] = {"connection": conn.number, "opaque": opaque}
        headers = [("WWW-Authenticate", _challenge(auth, nonce, opaque))]
        if self.dialect.get("challenge_cookie"):
            if session.challenge_cookie is None:
                session.challenge_cookie = fill_cookie(self.dialect["challenge_cookie"], self.path)
            headers.append(("Set-Cookie", session.challenge_cookie))
        answer = _Answer(401, kind="challenge", headers=headers, entry={"close": auth.get("close")})
        if self.dialect.get("challenge_body"):
            answer.content_type, answer.body = self.dialect["challenge_body"]
        return answer

    def _check_cookie(self, session, request, ex):
        if not session.cookie or not session.inform_answered:
            return None
        ex.cookie_ok = session.cookie in request.cookies()
        refuse = session.config.get("require_cookie")
        if ex.cookie_ok or not refuse:
            return None
        return _Answer(403 if refuse is True else refuse, kind="refused: no session cookie")

    def _script_answer(self, session, msg, ex):
        cfg = session.config
        if msg.kind == "Inform" and not session.inform_answered:
            entry = cfg.get("inform", {})
            answer = self._soap_answer(entry, response_body("Inform", entry, entry.get("id", msg.id)),
                                       "InformResponse")
            if not answer.drop:
                session.inform_answered = True
                self._set_cookie(session, answer)
            return answer
        if msg.kind not in ("Empty", "Fault", "Malformed") and not msg.kind.endswith("Response"):
            answers = cfg.get("answers", {}).get(msg.kind, [])
            answers = answers if isinstance(answers, list) else [answers]
            n = session.answer_counts[msg.kind]
            session.answer_counts[msg.kind] += 1
            entry = answers[n] if n < len(answers) else {}
            kind = CPE_REQUESTS_ANSWERED.get(msg.kind, "Fault 8000")
            return self._soap_answer(entry, response_body(msg.kind, entry, entry.get("id", msg.id)), kind)
        if session.pending:
            ex.answers_request = session.pending
            method, wanted = session.pending
            if msg.id != wanted:
                ex.notes.append(f"the ID {msg.id!r} is not that of {method}, {wanted!r}")
            if msg.kind not in (method + "Response", "Fault"):
                ex.notes.append(f"{method} answered with {msg.kind}")
            session.pending = None
        return self._next_request(session)

    def _next_request(self, session):
        requests = session.config.get("requests", [])
        if session.next_request >= len(requests):
            end = session.config.get("end", 204)
            entry = {"status": end} if isinstance(end, int) else end
            answer = _Answer(entry.get("status", 204), kind="end", entry=entry)
            if not answer.drop:
                session.state = "done"
            return answer
        entry = requests[session.next_request]
        session.next_request += 1
        cwmp_id = entry.get("id", f"acs-{session.number}-{session.next_request}")
        method = entry.get("method") or _method_of(entry)
        session.pending = (method, cwmp_id)
        return self._soap_answer(entry, request_body(entry, cwmp_id), method)

    def _soap_answer(self, entry, body, kind):
        if "raw" in entry:
            body = entry["raw"]
        if "fault" in entry:
            f = entry["fault"]
            kind = f"Fault {f['code'] if isinstance(f, dict) else f}"
        return _Answer(entry.get("status", 200), body, kind, entry=entry)

    def _set_cookie(self, session, answer):
        cookie = session.config.get("cookie")
        if cookie is True:
            form = self.dialect.get("session_cookie")
            cookie = fill_cookie(form, self.path) if form else f"cwmpsid={secrets.token_hex(8)}; Path=/"
        if cookie:
            session.cookie = _cookie_pair(cookie)
            answer.headers.append(("Set-Cookie", cookie))
        for form in self.dialect.get("cookies", []):
            answer.headers.append(("Set-Cookie", fill_cookie(form, self.path)))

    def _dress(self, answer):
        """Writes the answer in the profile's dialect."""
        d = self.dialect
        if "reason" in d:
            answer.reason = d["reason"]
        if "content_type" in d and answer.kind != "challenge":
            answer.content_type = d["content_type"]
        if d.get("chunked") and answer.body and not answer.chunked_by_script:
            answer.chunked = True
        body = answer.body.encode()
        fills = {"date": email.utils.formatdate(usegmt=True),
                 "etag": f"{len(body):x}-{base64.b64encode(hashlib.sha1(body).digest()).decode()[:27]}"}
        answer.profile_headers = [(k, v.format(**fills)) for k, v in d.get("headers", [])
                                  if body or "{etag}" not in v]
        answer.lower_case = bool(d.get("lower_case_headers"))
        return answer

    def _send(self, sock, answer):
        """Writes the answer; False when the connection failed."""
        status_line = answer.status_line if answer.status_line is not None else \
            f"HTTP/1.1 {answer.status} {answer.reason}"
        body = answer.body.encode() + b" " * answer.pad
        head = [status_line] + [f"{k}: {v}" for k, v in answer.wire_headers(len(body))]
        head_bytes = ("\r\n".join(head) + "\r\n\r\n").encode()
        pieces = [head_bytes]
        if answer.endless_headers:
            pieces = [(status_line + "\r\n").encode()]
        elif answer.endless:
            pass   # the chunks come from _endless
        elif answer.chunked and answer.status != 204:
            size = CHUNK_SIZE if answer.chunked is True else int(answer.chunked)
            pieces += [b"%x\r\n" % len(body[i:i + size]) + body[i:i + size] + b"\r\n"
                       for i in range(0, len(body), size)] + [b"0\r\n\r\n"]
        elif body:
            pieces[0] += body
        cut = answer.reset if answer.reset is not None else answer.cut
        if cut is not None:  # the head whole, then only so many bytes of what follows it
            pieces = [b"".join(pieces)[:len(head_bytes) + int(cut)]]
        try:
            if answer.drip is not None:
                return self._drip(sock, b"".join(pieces), float(answer.drip))
            for p in pieces:
                sock.sendall(p)
            if answer.endless or answer.endless_headers:
                return self._endless(sock, answer.endless_headers)
        except OSError:
            return False
        return True

    def _drip(self, sock, data, pause):
        """Sends data one byte every pause seconds; False when the peer went away or time ran out."""
        deadline = time.monotonic() + FAULT_STREAM_SECONDS
        for i in range(len(data)):
            if self._stopping.wait(pause) or time.monotonic() > deadline:
                return False
            sock.sendall(data[i:i + 1])
        return True

    def _endless(self, sock, headers):
        """Chunks (or header lines) without end, until the peer closes or time runs out; always False."""
        deadline = time.monotonic() + FAULT_STREAM_SECONDS
        filler = b"x" * ENDLESS_PIECE
        piece = (b"X-Filler: " + filler[:ENDLESS_PIECE - 12] + b"\r\n") if headers else \
            (b"%x\r\n" % ENDLESS_PIECE + filler + b"\r\n")
        while time.monotonic() < deadline and not self._stopping.wait(ENDLESS_PAUSE):
            sock.sendall(piece)
        return False

    def _connection_closed(self, conn):
        ended = []
        with self._lock:
            self._connections.pop(conn.number, None)
            s = conn.session
            # A connection to a redirecting front is no connection of the session: it goes on at its home.
            front = self.redirects and conn.port == self.port
            if (s and s.state == "open" and s.connections[-1] == conn.number and not conn.closed_by_acs
                    and not front and not self._stopping.is_set()):
                s.state = "closed"
                ended.append(s)
            self._lock.notify_all()
        for s in ended:
            self._session_ended(s)

    def _session_ended(self, session):
        self._event(f"session {session.number} {session.state}")
        if self.on_session_end:
            self.on_session_end(session)


def _method_of(entry):
    if "body" in entry:
        m = re.match(r"\s*<(?:[\w.-]+:)?([\w.-]+)", entry["body"])
        return m.group(1) if m else "?"
    parsed = parse_cpe_message(entry["raw"])
    return parsed.kind


def _reason(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def _fill_answer(ex, answer):
    """Copies the answer into the record."""
    ex.answer_kind, ex.dropped, ex.closed = answer.kind, answer.drop, answer.close
    if answer.drop:
        return
    ex.status, ex.reason = answer.status, answer.reason
    ex.answer_headers, ex.answer_body = answer.wire_headers(len(answer.body.encode()) + answer.pad), answer.body
    ex.chunked = bool(answer.chunked) and answer.status != 204


# ---------------------------------------------------------------------------------------------------
# Connection requests


def udp_connection_request(address, username, password, cn=None, ts=None, request_id=None, copies=3,
                           sig=None, source=None):
    """A UDP connection request (one datagram, sent `copies` times as ACSs do) to address "host:port"
    (IPv6 in brackets): GET http://host:port?ts=T&id=I&un=U&cn=C&sig=S HTTP/1.1 with a Host header.
    S is the hex HMAC-SHA1 keyed with password over T, I, U and C; `sig` replaces it (a forged one).
    `source` ("host", port) binds the sending socket, with SO_REUSEPORT: an ACS behind its STUN server
    sends from the server's address and port, the one a NAT that filters by endpoint lets in. Returns the datagram sent (bytes); nothing comes
    back."""
    ts = str(int(time.time()) if ts is None else ts)
    request_id = request_id if request_id is not None else f"{secrets.randbits(48):x}"
    cn = cn if cn is not None else f"{secrets.randbits(32):08x}"
    if sig is None:
        sig = hmac.new(password.encode(), (ts + request_id + username + cn).encode(), hashlib.sha1).hexdigest()
    query = urllib.parse.urlencode([("ts", ts), ("id", request_id), ("un", username), ("cn", cn),
                                    ("sig", sig)], quote_via=urllib.parse.quote, safe="")
    data = f"GET http://{address}?{query} HTTP/1.1\r\nHost: {address}\r\n\r\n".encode()
    host, _, port = address.rpartition(":")
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        if source:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)  # beside a STUN server on its port
            s.bind(source)
        for _ in range(copies):
            s.sendto(data, (host, int(port)))
    return data


def connection_request(url, username=None, password=None, timeout=2.0):
    """GET url as an ACS does: first without credentials, then, after a 401, with Digest (or Basic when
    that is all the CPE offers). Returns a dict: status (final, or None), statuses, challenge,
    authorization (what was sent), body (final) and error."""
    record = {"url": url, "status": None, "statuses": [], "challenge": None, "authorization": None,
              "body": "", "error": None}
    parts = urllib.parse.urlsplit(url)
    target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    try:
        status, challenge, body = _get(parts, target, None, timeout)
        record["statuses"].append(status)
        if status == 401 and username is not None and challenge:
            record["challenge"] = challenge
            record["authorization"] = _credentials(challenge, username, password or "", target)
            status, _, body = _get(parts, target, record["authorization"], timeout)
            record["statuses"].append(status)
        record["status"], record["body"] = status, body
    except (OSError, http.client.HTTPException) as e:
        record["error"] = f"{type(e).__name__}: {e}"
    return record


def _get(parts, target, authorization, timeout):
    if parts.scheme == "https":
        context = ssl.create_default_context()
        context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
        conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443, timeout=timeout,
                                           context=context)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=timeout)
    try:
        conn.request("GET", target, headers={"Authorization": authorization} if authorization else {})
        response = conn.getresponse()
        body = response.read().decode(errors="replace")
        challenges = response.msg.get_all("WWW-Authenticate") or []
        digest = [c for c in challenges if c.strip().lower().startswith("digest")]
        return response.status, (digest or challenges or [None])[0], body
    finally:
        conn.close()


def _credentials(challenge, username, password, target):
    scheme, _, rest = challenge.strip().partition(" ")
    if scheme.lower() == "basic":
        return "Basic " + base64.b64encode(f"{username}:{password}".encode()).decode()
    c = parse_auth_params(rest)
    offered = [q.strip() for q in c.get("qop", "").split(",") if q.strip()]
    qop = "auth" if "auth" in offered else ("auth-int" if "auth-int" in offered else None)
    nc, cnonce = "00000001", secrets.token_hex(8)
    response = digest_response(username, c.get("realm", ""), password, "GET", target, c.get("nonce", ""),
                               nc, cnonce, qop, c.get("algorithm"))
    fields = [f'username="{username}"', f'realm="{c.get("realm", "")}"', f'nonce="{c.get("nonce", "")}"',
              f'uri="{target}"']
    if "algorithm" in c:
        fields.append(f"algorithm={c['algorithm']}")
    if qop:
        fields += [f"qop={qop}", f"nc={nc}", f'cnonce="{cnonce}"']
    if "opaque" in c:
        fields.append(f'opaque="{c["opaque"]}"')
    fields.append(f'response="{response}"')
    return "Digest " + ", ".join(fields)


# ---------------------------------------------------------------------------------------------------
# The command


def main(argv=None):
    p = argparse.ArgumentParser(description="Scripted ACS: answers a CPE from a JSON script and prints "
                                "each session's transcript when it ends. The script format is described "
                                "at the top of this file and in tools/README.md.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on, IPv4 or IPv6 such as ::1 "
                   "(default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one (default)")
    p.add_argument("--cert", help="server certificate (PEM): serve HTTPS")
    p.add_argument("--key", help="the certificate's private key (PEM)")
    p.add_argument("--client-ca", help="ask the CPE for a client certificate issued by this CA")
    p.add_argument("--script", help="JSON script; without one every session is Inform, empty POST, 204")
    p.add_argument("--sessions", type=int, default=0, help="exit after this many sessions ended (0: run "
                   "until killed)")
    p.add_argument("--path", default="/acs", help="path of the URL printed at start (any path is served)")
    p.add_argument("--profile", choices=sorted(PROFILES), help="answer as this kind of server does: node, "
                   "servlet or balancer (which also listens on --home-port, the target of its redirects)")
    p.add_argument("--home-port", type=int, default=0, help="the balancer profile's second port (default: a "
                   "free one)")
    p.add_argument("--port-file", help="write the port number to this file once listening")
    p.add_argument("--brief", action="store_true", help="leave the message bodies out of the transcript")
    p.add_argument("--no-schema", action="store_true", help="do not check messages against the schema")
    p.add_argument("--connection-request", metavar="URL", help="only send one connection request to URL "
                   "(with --username and --password), print the status and exit")
    p.add_argument("--username", help="user name of the connection request")
    p.add_argument("--password", default="", help="password of the connection request")
    p.add_argument("--udp-connection-request", metavar="HOST:PORT", help="only send one UDP connection "
                   "request (three copies) to HOST:PORT, the CPE's UDPConnectionRequestAddress, with "
                   "--username and --password, and exit")
    args = p.parse_args(argv)

    if args.udp_connection_request:
        data = udp_connection_request(args.udp_connection_request, args.username or "", args.password)
        print(f"UDP connection request to {args.udp_connection_request}: {data.decode().splitlines()[0]}")
        return 0

    if args.connection_request:
        record = connection_request(args.connection_request, args.username, args.password)
        print(f"connection request {args.connection_request}: "
              f"{' then '.join(map(str, record['statuses'])) or 'no answer'}"
              + (f" ({record['error']})" if record["error"] else ""))
        return 0 if record["status"] == 200 else 1
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    script = None
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    done = threading.Event()
    out = threading.Lock()
    ended = []

    def show(text):
        with out:
            print(text, flush=True)

    def session_end(session):
        with acs._lock:
            new = session.exchanges[session.printed:]
            session.printed = len(session.exchanges)
            text = "\n".join([f"== session {session.number}: {session.state}"]
                             + [e.format(not args.brief) for e in new])
        show(text)
        if session.number not in ended:
            ended.append(session.number)
        if args.sessions and len(ended) >= args.sessions:
            done.set()

    def event(text):
        if not text.startswith("session "):   # those come with the session's transcript
            show(f"-- {text}")

    try:
        acs = ScriptedAcs(script, args.port, args.host, args.cert, args.key, args.client_ca,
                          None if args.no_schema else "auto", args.path, on_session_end=session_end,
                          on_event=event, profile=args.profile, home_port=args.home_port)
    except ValueError as e:
        p.error(f"script: {e}")
    acs.start()
    show(f"acs: listening on {acs.url}" + (f" as {args.profile}" if args.profile else "")
         + (f", sessions redirected to {acs.home_url}" if acs.redirects else "")
         + ("" if acs.checker else " (no schema checks)"))
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(f"{acs.port}\n")
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    acs.stop()
    for s in acs.sessions():
        if s.printed < len(s.exchanges):
            session_end(s)
    failing = sum(e.schema_ok is False for e in acs.exchanges())
    show(f"acs: {len(acs.sessions())} session(s), {len(acs.exchanges())} exchange(s), "
         f"{failing} failing the schema")
    return 0


if __name__ == "__main__":
    sys.exit(main())
