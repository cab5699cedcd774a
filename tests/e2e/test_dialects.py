"""Whole sessions of the real cwmpd with ACSs that talk the HTTP of servers in the field: a node-based ACS,
a servlet container, a load balancer in front of the ACS (tools/acs.py's profiles), and Apache httpd
checking Digest itself in front of the scripted ACS."""

import http.client
import os
import sys
import unittest

from apache_front import ApacheFront
from cwmp_env import SOURCE
from test_sessions import MS, SessionCase

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs, parse_cpe_message  # noqa: E402
from test_acs import digest, inform  # noqa: E402

USER, PASSWORD = "cpe", "s3cret"
SERIAL = "InternetGatewayDevice.DeviceInfo.SerialNumber"
PROVISIONING = "InternetGatewayDevice.DeviceInfo.ProvisioningCode"
CREDENTIALS = (MS + "Username", USER, MS + "Password", PASSWORD)


def session_script(name, auth=True):
    """Inform (authenticated by the ACS when auth), the session cookie required afterwards, a
    GetParameterValues and a SetParameterValues from the ACS, then 204."""
    session = {"cookie": True, "require_cookie": 403, "end": 204, "requests": [
        {"method": "GetParameterValues", "names": [SERIAL]},
        {"method": "SetParameterValues", "key": f"dialect-{name}", "params": [[PROVISIONING, f"via-{name}"]]}]}
    if auth:
        session["auth"] = {"username": USER, "password": PASSWORD}
    return [session]


class DialectCase(SessionCase):
    def problems_of_the_session(self, name):
        """What went wrong in the first session, as a list of sentences (empty when it all went right)."""
        acs = self.acs
        try:
            session = acs.wait_sessions(1)[0]
        except AssertionError:
            return ["no session ended at the ACS"]
        exchanges = session.exchanges
        problems = []
        if session.state != "done":
            problems.append(f"the session ended {session.state}, not done")
        refused = [f"#{e.number}: {e.auth['reason']}" for e in exchanges if e.auth and not e.auth["verified"]]
        if session.config.get("auth") and not any(e.auth and e.auth["verified"] for e in exchanges
                                                  if e.kind == "Inform"):
            problems.append("no Inform's credentials verified" + (f" (refused {'; '.join(refused)})"
                                                                  if refused else ""))
        missing = [f"#{e.number}: {', '.join(e.cookies_missing)}" for e in exchanges if e.cookies_missing]
        if missing:
            problems.append("cookies that did not come back: " + "; ".join(missing))
        kinds = [e.kind for e in exchanges if e.kind != "Inform"]
        if kinds != ["Empty", "GetParameterValuesResponse", "SetParameterValuesResponse"]:
            problems.append(f"after the Inform came {kinds}")
        if session.state == "done" and self.get(PROVISIONING) != f"via-{name}":
            problems.append("the SetParameterValues was not applied")
        if any(e.schema_ok is False for e in acs.exchanges()):
            problems.append("messages that fail the CWMP schema")
        return problems


class Dialects(DialectCase):
    def run_profile(self, profile):
        self.run_agent(session_script(profile), CREDENTIALS, profile=profile)
        return self.problems_of_the_session(profile)

    def test_node_based_acs(self):
        # Lower-case header names, a cookie without attributes, a nonce good only on its connection.
        problems = self.run_profile("node")
        self.assertFalse(problems, "; ".join(problems) + self.explain())

    def test_servlet_container(self):
        # Empty reason phrases, chunked answers, a cookie with Path and HttpOnly, an opaque to echo.
        problems = self.run_profile("servlet")
        self.assertFalse(problems, "; ".join(problems) + self.explain())

    def test_load_balancer_in_front(self):
        # The Inform is sent on with 307 to the session's home; long cookies with attributes, one set on
        # the 401 that closes its connection; Digest without qop.
        problems = self.run_profile("balancer")
        acs = self.acs
        ports = [e.port for s in acs.sessions()[:1] for e in s.exchanges]
        if ports[:1] != [acs.port] or set(ports[1:]) != {acs.home_port}:
            problems.append(f"the session did not go on at the redirect target (ports {ports}, "
                            f"the URL's {acs.port}, the home {acs.home_port})")
        if self.get(MS + "URL") != acs.url:
            problems.append(f"the store's URL became {self.get(MS + 'URL')}")
        self.assertFalse(problems, "; ".join(problems) + self.explain())


class ApacheInFront(DialectCase):
    def test_apache_checks_digest_in_front_of_the_acs(self):
        # Apache's own nonces, an opaque to echo and a nonce count it checks; the ACS asks for nothing.
        self.acs = acs = ScriptedAcs(session_script("apache", auth=False)).start()
        self.addCleanup(acs.stop)
        front = ApacheFront(acs.url, {USER: PASSWORD})
        self.addCleanup(front.stop)
        front.start()
        self.ctl("set", MS + "URL", front.url, *CREDENTIALS)
        self.agent = self.start_agent()
        problems = self.problems_of_the_session("apache")
        log = front.access_log(len(acs.exchanges()) + 1)
        if not any(r["status"] == 401 for r in log):
            problems.append("Apache never challenged")
        refused = [r["authorization"] for r in log if r["status"] == 401 and r["authorization"]]
        if refused:
            problems.append(f"Apache refused the credentials {refused[0]}")
        if any(not (e.header("Authorization") or "").startswith("Digest ") for e in acs.exchanges()):
            problems.append("requests reached the ACS without Digest credentials")
        self.assertFalse(problems, "; ".join(problems) + self.explain() + "\n--- Apache:\n" + front.logs())


class Front(unittest.TestCase):
    """The Apache front itself, with a client written here: it lets only right credentials through."""

    def test_only_right_credentials_reach_the_acs(self):
        with ScriptedAcs([{}]) as acs, ApacheFront(acs.url, {USER: PASSWORD}) as front:
            conn = http.client.HTTPConnection("127.0.0.1", front.port, timeout=5)
            self.addCleanup(conn.close)
            rows = [("no credentials", None, 401),
                    ("a wrong password", lambda ch: digest(ch, USER, "wrong", "auth"), 401),
                    ("the opaque left out", lambda ch: digest(ch, USER, PASSWORD, "auth", opaque=False), 401),
                    ("right credentials", lambda ch: digest(ch, USER, PASSWORD, "auth"), 200)]
            challenge = None
            for name, credentials, status in rows:
                with self.subTest(name):
                    headers = {"Authorization": credentials(challenge)} if credentials else {}
                    conn.request("POST", "/acs", body=inform().encode(), headers=headers)
                    r = conn.getresponse()
                    body = r.read().decode()
                    self.assertEqual(r.status, status, front.logs())
                    challenge = r.getheader("WWW-Authenticate") or challenge
                    if status == 401:
                        self.assertRegex(challenge, r'^Digest realm="acs", nonce="[^"]+", algorithm=MD5, '
                                         r'opaque="\w+", domain="/acs", (stale=true, )?qop="auth"$')
            self.assertEqual(parse_cpe_message(body).kind, "InformResponse")
            reached, = acs.exchanges()
            self.assertEqual(reached.header("Authorization"), headers["Authorization"])
            self.assertEqual([(r["user"], r["status"]) for r in front.access_log(len(rows))],
                             [(None, 401), (USER, 401), (USER, 401), (USER, 200)])


if __name__ == "__main__":
    unittest.main()
