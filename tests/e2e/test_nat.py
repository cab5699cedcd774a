"""Connection requests through a NAT, with real parts: the agent in a "home" network namespace behind a
"router" namespace that masquerades with nftables, and in an "operator" namespace the scripted ACS and
coturn's turnserver as the STUN server. The agent learns its binding from coturn, reports it in an Inform,
and a UDP connection request sent to that binding crosses the NAT and starts a session. A STUN server of the
test's own (ScriptedStun) stands in where a binding must change on cue.

Every address lives in the namespaces this test makes (the host's own gets none, and no route); their
names carry the test's pid, and everything made is removed, and every process killed, even when a test
fails. Where namespaces cannot be made (not root, no ip, nft or turnserver) every test skips, and the
file exits with 77, which CTest counts as skipped.

Linux's NAT keeps a UDP mapping for the one remote address and port it was made towards (it filters by
endpoint): an ACS reaches the binding through the STUN server's address and port, which is where its
datagrams are sent from here (coturn shares its port with SO_REUSEPORT)."""

import os
import struct
import threading
import socket
import subprocess
import sys
import tempfile
import time

from cwmp_env import BIN, SLOWDOWN, SOURCE, CwmpTestCase, free_port
from netns import in_netns, main, why_no_namespaces

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs, udp_connection_request  # noqa: E402

MS = "InternetGatewayDevice.ManagementServer."
PASSWORD = "cr-s3cret"
REQUEST = ("6 CONNECTION REQUEST", "")
VALUE_CHANGE = ("4 VALUE CHANGE", "")
HOME_ADDR, ROUTER_HOME, ROUTER_OUT, OPERATOR = "10.77.1.2", "10.77.1.1", "10.77.2.1", "10.77.2.2"


def _run(*cmd, check=True):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=30, check=check)


NO_NAMESPACES = why_no_namespaces(("ip", "nft", "turnserver", "ss"))


class NatCase(CwmpTestCase):
    serial = 0

    def setUp(self):
        if NO_NAMESPACES:
            self.skipTest(NO_NAMESPACES)
        super().setUp()
        NatCase.serial += 1
        tag = f"{os.getpid()}-{NatCase.serial}"
        self.home, self.router, self.operator = (f"cwmp-{n}-{tag}" for n in ("home", "nat", "op"))
        for ns in (self.home, self.router, self.operator):
            _run("ip", "netns", "add", ns)
            self.addCleanup(_run, "ip", "netns", "del", ns, check=False)
            _run("ip", "-n", ns, "link", "set", "lo", "up")
        # Both veth pairs are made inside the router's namespace, their other ends moved straight on:
        # the host's namespace never holds one.
        _run("ip", "-n", self.router, "link", "add", "home0", "type", "veth", "peer", "name", "eth0",
             "netns", self.home)
        _run("ip", "-n", self.router, "link", "add", "wan0", "type", "veth", "peer", "name", "eth0",
             "netns", self.operator)
        for ns, dev, addr in ((self.home, "eth0", HOME_ADDR), (self.router, "home0", ROUTER_HOME),
                              (self.router, "wan0", ROUTER_OUT), (self.operator, "eth0", OPERATOR)):
            _run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            _run("ip", "-n", ns, "link", "set", dev, "up")
        _run("ip", "-n", self.home, "route", "add", "default", "via", ROUTER_HOME)
        _run("ip", "netns", "exec", self.router, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        nat = ("table ip nat {\n  chain post {\n    type nat hook postrouting priority srcnat;\n"
               '    oifname "wan0" masquerade\n  }\n}\n')
        subprocess.run(["ip", "netns", "exec", self.router, "nft", "-f", "-"], input=nat, text=True,
                       check=True, timeout=30)
        self.port = free_port()  # the agent's connection-request port, TCP and UDP
        self.stun_port = free_port()
        self.agent = None

    def start_stun(self, *options):
        """coturn as a plain STUN server in the operator's namespace, nothing of it outside the test's
        folder; options are more of turnserver's."""
        work = tempfile.mkdtemp(prefix="turn-", dir=self.dir)
        self.turn_log = os.path.join(work, "log")
        log = open(self.turn_log, "w")
        self.addCleanup(log.close)
        turn = subprocess.Popen(
            ["ip", "netns", "exec", self.operator, "turnserver", "-n", "--stun-only", "--no-cli", "--no-tls",
             "--no-dtls", f"--listening-ip={OPERATOR}", f"--listening-port={self.stun_port}",
             f"--pidfile={work}/pid", f"--userdb={work}/db", "--log-file=stdout", "--simple-log", *options],
            stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(turn.wait)
        self.addCleanup(turn.kill)
        deadline = time.monotonic() + 10
        while f"{OPERATOR}:{self.stun_port}" not in self.udp_sockets(self.operator):
            self.assertIsNone(turn.poll(), "turnserver ended:\n" + self.read(self.turn_log))
            self.assertLess(time.monotonic(), deadline, "turnserver never listened")
            time.sleep(0.1)

    def start_acs(self, script=None):
        with in_netns(self.operator):
            self.acs = ScriptedAcs(script, host=OPERATOR)
            self.acs.start()
        self.addCleanup(self.acs.stop)

    def start_home_agent(self, *settings):
        self.ctl("set", MS + "URL", self.acs.url, MS + "ConnectionRequestURL",
                 f"http://{HOME_ADDR}:{self.port}/cr", MS + "ConnectionRequestUsername", "acs",
                 MS + "ConnectionRequestPassword", PASSWORD, MS + "PeriodicInformEnable", "false", *settings)
        self.agent = subprocess.Popen(["ip", "netns", "exec", self.home, os.path.join(BIN, "cwmpd"), "-f"],
                                      env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.agents.append(self.agent)  # killed and its log read by CwmpTestCase.tearDown

    @staticmethod
    def udp_sockets(ns):
        return _run("ip", "netns", "exec", ns, "ss", "-u", "-a", "-n").stdout

    def agent_udp_open(self):
        return f":{self.port} " in self.udp_sockets(self.home)

    def explain(self):
        return "\n--- the ACS saw:\n" + self.acs.transcript(bodies=False)

    def informs(self):
        return self.acs.messages("Inform")

    def send_udp(self, address, **kw):
        """A UDP connection request from the STUN server's address and port (see the module's note)."""
        with in_netns(self.operator):
            return udp_connection_request(address, kw.pop("username", "acs"), kw.pop("password", PASSWORD),
                                          source=(OPERATOR, self.stun_port), **kw)

    def reported_address(self):
        """Waits for the Inform that reports the binding as a value change; checks it is the NAT's; returns
        it once the sessions are over."""
        informs = self.acs.wait_for(
            lambda acs: [m for m in acs.messages("Inform")
                         if any(p[0] == MS + "UDPConnectionRequestAddress" and p[1] for p in m.params)],
            timeout=20 * SLOWDOWN, what="an Inform with the UDP connection-request address")
        address = dict((p[0], p[1]) for p in informs[0].params)[MS + "UDPConnectionRequestAddress"]
        self.assertIn(VALUE_CHANGE, informs[0].events, self.explain())
        self.assertEqual(address.rpartition(":")[0], ROUTER_OUT, "the address is the NAT's, not the agent's own")
        self.assertEqual(self.get(MS + "NATDetected"), "true")
        self.assertEqual(self.get(MS + "UDPConnectionRequestAddress"), address)
        self.acs.wait_for(lambda acs: all(s.ended for s in acs.sessions()), what="the sessions' end")
        return address

    def assert_no_new_session(self, before, what):
        time.sleep(3 * SLOWDOWN)
        self.assertEqual(len(self.informs()), before, f"{what} started a session" + self.explain())


class UdpConnectionRequestThroughNat(NatCase):
    def test_binding_learned_reported_and_reached_through_the_nat(self):
        self.start_stun()
        self.start_acs()
        # No STUNServerAddress: the ACS URL's host, where coturn runs too.
        self.start_home_agent(MS + "STUNEnable", "true", MS + "STUNServerPort", str(self.stun_port),
                              MS + "STUNMinimumKeepAlivePeriod", "2")
        address = self.reported_address()
        mapped_port = address.rpartition(":")[2]

        # A request signed with the connection-request password starts one session: its copies count once.
        before = len(self.informs())
        good = self.send_udp(address, ts=1800000000, request_id="r1")
        self.assertEqual(self.acs.wait_messages("Inform", before + 1, timeout=10 * SLOWDOWN)[-1].events,
                         [REQUEST], self.explain())
        self.acs.wait_for(lambda acs: all(s.ended for s in acs.sessions()), what="the session's end")

        # A copy that comes late starts none.
        before = len(self.informs())
        with in_netns(self.operator), socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            s.bind((OPERATOR, self.stun_port))
            s.sendto(good, (ROUTER_OUT, int(mapped_port)))
        self.assert_no_new_session(before, "a late copy")
        self.wait_for_log(self.agent, "UDP connection request dropped")

        # A new request does; then nothing that is not a new request of the ACS's.
        self.send_udp(address, ts=1800000100, request_id="r2")
        self.assertEqual(self.acs.wait_messages("Inform", before + 1, timeout=10 * SLOWDOWN)[-1].events,
                         [REQUEST], self.explain())
        self.acs.wait_for(lambda acs: all(s.ended for s in acs.sessions()), what="the session's end")
        before = len(self.informs())
        self.send_udp(address, ts=1800000000, request_id="r1", copies=1)               # a replay
        self.send_udp(address, ts=1800000200, request_id="r3", sig="0" * 40)           # a wrong signature
        self.send_udp(address, ts=1800000200, request_id="r4", username="admin")       # a wrong user
        self.send_udp(address, ts=1800000200, request_id="r5", password="guess")       # a wrong password
        self.send_udp(address, ts=1800000050, request_id="r6")                         # an older timestamp
        self.assert_no_new_session(before, "a replay or a forged request")

        # And the path still works.
        self.send_udp(address, ts=1800000300, request_id="r7")
        self.assertEqual(self.acs.wait_messages("Inform", before + 1, timeout=10 * SLOWDOWN)[-1].events,
                         [REQUEST], self.explain())


class StunServerWithCredentials(NatCase):
    def test_a_401_is_answered_with_the_long_term_credentials(self):
        self.start_stun("--secure-stun", "--lt-cred-mech", "--realm=stun.example.org", "--user=cpe-0017:stun-pw")
        self.start_acs()
        self.start_home_agent(MS + "STUNEnable", "true", MS + "STUNServerPort", str(self.stun_port),
                              MS + "STUNUsername", "cpe-0017", MS + "STUNPassword", "stun-pw")
        address = self.reported_address()
        before = len(self.informs())
        self.send_udp(address)
        self.assertEqual(self.acs.wait_messages("Inform", before + 1, timeout=10 * SLOWDOWN)[-1].events,
                         [REQUEST], self.explain())

    def test_wrong_credentials_learn_nothing(self):
        self.start_stun("--secure-stun", "--lt-cred-mech", "--realm=stun.example.org", "--user=cpe-0017:stun-pw")
        self.start_acs()
        self.start_home_agent(MS + "STUNEnable", "true", MS + "STUNServerPort", str(self.stun_port),
                              MS + "STUNUsername", "cpe-0017", MS + "STUNPassword", "guess")
        self.wait_for_log(self.agent, "refused the credentials of cpe-0017", timeout=10 * SLOWDOWN)
        self.assertEqual(self.get(MS + "UDPConnectionRequestAddress"), "")


class ScriptedStun:
    """A STUN server of the test's own, for what coturn cannot be made to do: answer each Binding Request
    with the mapped address the test sets (a binding that changes). It records the attributes of every
    request: {type: value}."""

    def __init__(self, host, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.mapped = ("192.0.2.10", 4000)
        self.requests = []
        self.lock = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(2048)
            except OSError:
                continue
            if len(data) < 20 or data[4:8] != b"\x21\x12\xa4\x42":
                continue
            attrs, at = {}, 20
            while at + 4 <= len(data):
                kind, length = struct.unpack_from("!HH", data, at)
                attrs[kind] = data[at + 4:at + 4 + length]
                at += 4 + (length + 3) // 4 * 4
            with self.lock:
                self.requests.append(attrs)
                host, port = self.mapped
                self.lock.notify_all()
            addr = bytes(a ^ b for a, b in zip(socket.inet_aton(host), data[4:8]))
            value = struct.pack("!BBH", 0, 1, port ^ 0x2112) + addr
            body = struct.pack("!HH", 0x0020, len(value)) + value
            self.sock.sendto(struct.pack("!HH", 0x0101, len(body)) + data[4:20] + body, peer)

    def wait(self, predicate, what, timeout=10):
        with self.lock:
            if not self.lock.wait_for(lambda: predicate(self.requests), timeout * SLOWDOWN):
                raise AssertionError(f"the STUN server never saw {what}: {self.requests}")

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


class BindingThatChanges(NatCase):
    def test_binding_change_is_announced_and_its_report_waits_for_the_limit(self):
        with in_netns(self.operator):
            stun = ScriptedStun(OPERATOR, self.stun_port)
        self.addCleanup(stun.stop)
        self.start_acs()
        self.start_home_agent(MS + "STUNEnable", "true", MS + "STUNServerPort", str(self.stun_port),
                              MS + "STUNMinimumKeepAlivePeriod", "1",
                              MS + "UDPConnectionRequestAddressNotificationLimit", "3600")
        self.acs.wait_for(lambda acs: any((MS + "UDPConnectionRequestAddress", "192.0.2.10:4000", "xsd:string")
                                          in m.params for m in acs.messages("Inform")),
                          timeout=20 * SLOWDOWN, what="the first binding reported")
        self.assertEqual(self.get(MS + "NATDetected"), "true")
        with stun.lock:
            first = list(stun.requests)
        self.assertTrue(first and all(r.get(0xC001) == b"dslforum.org/TR-111 " for r in first), first)
        self.assertFalse(any(0xC002 in r for r in first), "BINDING-CHANGE before any change")

        with stun.lock:
            stun.mapped, seen = ("192.0.2.10", 4001), len(stun.requests)
        stun.wait(lambda rs: any(0xC002 in r for r in rs[seen:]), "a request with BINDING-CHANGE")
        # Within the notification limit the new binding is not reported yet.
        before = len(self.informs())
        self.assert_no_new_session(before, "a binding change within the notification limit")
        self.assertEqual(self.get(MS + "UDPConnectionRequestAddress"), "192.0.2.10:4000")


class StunSwitchedByTheAcs(NatCase):
    def test_no_socket_while_off_and_an_unreachable_server_never_stops_the_tcp_path(self):
        # The boot session turns STUN on towards a server that does not exist.
        self.start_acs([{"requests": [{"method": "SetParameterValues", "params": [
            [MS + "STUNEnable", "true", "xsd:boolean"], [MS + "STUNServerAddress", "10.77.2.99"],
            [MS + "STUNServerPort", str(self.stun_port), "xsd:unsignedInt"]]}]}])
        self.start_home_agent()
        self.wait_for_log(self.agent, f"connection requests served on port {self.port}")
        self.assertFalse(self.agent_udp_open(), "a UDP socket while STUNEnable is false:\n" +
                         self.udp_sockets(self.home))
        self.acs.wait_sessions(1, timeout=20 * SLOWDOWN)
        # Taken after the session, without a restart.
        self.wait_for_log(self.agent, "STUN on: server 10.77.2.99")
        self.assertTrue(self.agent_udp_open(), self.udp_sockets(self.home))

        # The STUN server never answers; a TCP connection request still starts a session.
        before = len(self.informs())
        curl = _run("ip", "netns", "exec", self.home, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                    "--max-time", "5", "--digest", "-u", f"acs:{PASSWORD}", f"http://{HOME_ADDR}:{self.port}/cr",
                    check=False)
        self.assertEqual(curl.stdout, "200", curl.stderr)
        self.assertEqual(self.acs.wait_messages("Inform", before + 1, timeout=10 * SLOWDOWN)[-1].events,
                         [REQUEST], self.explain())

        # Off again from the device's side: the socket goes.
        self.ctl("set", MS + "STUNEnable", "false")
        self.wait_for_log(self.agent, "STUN off")
        self.assertFalse(self.agent_udp_open(), self.udp_sockets(self.home))


if __name__ == "__main__":
    main(NO_NAMESPACES)
