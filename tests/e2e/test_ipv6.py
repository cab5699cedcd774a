"""The real cwmpd over IPv6 on the loopback (::1): sessions with an ACS whose URL holds an IPv6 address in
brackets, redirects to one, and connection requests from curl to the agent's IPv6 address."""

import socket
import unittest

from test_connreq import REQUEST, ConnReqCase
from test_dialects import CREDENTIALS, DialectCase, session_script
from test_sessions import MS


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


NO_IPV6 = "this host cannot bind the IPv6 loopback address ::1 (see `ip -6 addr show lo`)"


@unittest.skipUnless(have_ipv6_loopback(), NO_IPV6)
class AcsAtAnIpv6Address(DialectCase):
    def hosts(self, port):
        """The Host headers of the requests that came to port."""
        return {e.header("Host") for e in self.acs.exchanges() if e.port == port}

    def test_session_with_the_acs_at_an_ipv6_address(self):
        # Digest, a session cookie, and the ACS's requests, all over IPv6.
        acs = self.run_agent(session_script("ipv6"), CREDENTIALS, host="::1")
        self.assertTrue(acs.url.startswith("http://[::1]:"), acs.url)
        problems = self.problems_of_the_session("ipv6")
        if self.hosts(acs.port) != {f"[::1]:{acs.port}"}:
            problems.append(f"Host headers {self.hosts(acs.port)}")
        self.assertFalse(problems, "; ".join(problems) + self.explain())

    def test_redirect_to_an_ipv6_address(self):
        # A load balancer at [::1] sends the Inform on to http://[::1]:HOME/acs.
        acs = self.run_agent(session_script("ipv6-balancer"), CREDENTIALS, host="::1", profile="balancer")
        problems = self.problems_of_the_session("ipv6-balancer")
        ports = [e.port for s in acs.sessions()[:1] for e in s.exchanges]
        if ports[:1] != [acs.port] or set(ports[1:]) != {acs.home_port}:
            problems.append(f"the session did not go on at the redirect target (ports {ports}, "
                            f"the URL's {acs.port}, the home {acs.home_port})")
        if self.hosts(acs.home_port) != {f"[::1]:{acs.home_port}"}:
            problems.append(f"Host headers at the redirect target {self.hosts(acs.home_port)}")
        self.assertFalse(problems, "; ".join(problems) + self.explain())


@unittest.skipUnless(have_ipv6_loopback(), NO_IPV6)
class ConnectionRequestsOverIpv6(ConnReqCase):
    def test_curl_over_ipv6_and_ipv4_opens_sessions_that_report_it(self):
        # The agent's URL names ::1: its port and path are those of the bracketed URL.
        self.start(host="::1")
        inform = self.acs.messages("Inform")[0]
        self.assertIn((MS + "ConnectionRequestURL", self.url, "xsd:string"), inform.params, self.explain())
        # One listening socket takes both: IPv6, and IPv4 as a v4-mapped address.
        for sessions, host in ((2, "::1"), (3, "127.0.0.1")):
            (s1, _, _), (s2, _, body) = self.curl(host=host)
            self.assertEqual((s1, s2, body), (401, 200, "Connection Request OK\n"), host)
            self.acs.wait_sessions(sessions)
            self.assertEqual(self.acs.messages("Inform")[sessions - 1].events, [REQUEST], host + self.explain())


if __name__ == "__main__":
    unittest.main()
