"""Remote diagnostics of the real cwmpd: the ACS requests a test by SetParameterValues, the agent runs it after
the session, reports "8 DIAGNOSTICS COMPLETE" in a new session, and the ACS reads the results with
GetParameterValues (tools/acs.py is the ACS).

Download and upload tests run against Apache httpd on loopback (apache_front.ApacheFiles, uploads by PUT
through mod_dav). Ping and traceroute run across network namespaces this test makes (their names carry its
pid): the device, two routers and a host in a chain of veth pairs; the agent runs in the device's namespace
with `ip netns exec`, and the ACS listens there too. The host's own namespace gets no address and no route.
Without root or `ip` those tests are skipped, and when nothing else ran the file exits 77."""

import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

from apache_front import ApacheFiles
from cwmp_env import BIN, SOURCE, free_port
from netns import in_netns, main, why_no_namespaces
from test_sessions import MS, SessionCase

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs  # noqa: E402

PING = "InternetGatewayDevice.IPPingDiagnostics."
TRACE = "InternetGatewayDevice.TraceRouteDiagnostics."
DOWNLOAD = "InternetGatewayDevice.DownloadDiagnostics."
UPLOAD = "InternetGatewayDevice.UploadDiagnostics."
COMPLETE = "8 DIAGNOSTICS COMPLETE"
UNKNOWN_TIME = "0001-01-01T00:00:00Z"
TIME_US = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
SESSION_TIMEOUT = 40.0


def spv(obj, params, state="Requested"):
    values = [[obj + name, str(value)] for name, value in params.items()]
    if state is not None:
        values.append([obj + "DiagnosticsState", state])
    return {"method": "SetParameterValues", "params": values, "key": "diag"}


def gpv(obj):
    return {"method": "GetParameterValues", "names": [obj]}


def results_of(message, obj):
    return {name[len(obj):]: value for name, value, _ in message.params if name.startswith(obj)}


class DiagCase(SessionCase):
    def chain(self, steps, start_acs=None, start_agent=None):
        """Runs steps, each (object, params) requested in one session and read in the next, which the test's
        completion opened. Returns, for each step, its object's values and the session that read them."""
        script = []
        for i in range(len(steps) + 1):
            requests = [gpv(steps[i - 1][0])] if i else []
            if i < len(steps):
                requests.append(spv(*steps[i]))
            script.append({"requests": requests})
        self.acs = acs = ScriptedAcs(script)
        (start_acs or (lambda: acs.start()))()
        self.addCleanup(acs.stop)
        self.ctl("set", MS + "URL", acs.url)
        self.agent = (start_agent or self.start_agent)()
        acs.wait_sessions(len(steps) + 1, timeout=SESSION_TIMEOUT)
        found = []
        for i, (obj, _) in enumerate(steps):
            session = i + 1
            self.assertEqual([m.kind for m in acs.messages(session=i) if m.kind.endswith("Response")][-1:],
                             ["SetParameterValuesResponse"], self.explain())
            inform = acs.messages("Inform", session=session)[0]
            self.assertIn(COMPLETE, [code for code, _ in inform.events], f"step {i}" + self.explain())
            answer = [m for m in acs.messages(session=session) if m.kind == "GetParameterValuesResponse"][0]
            found.append(results_of(answer, obj))
        self.check_schema()
        return found


class SpeedTests(DiagCase):
    """Download and upload tests against Apache on loopback."""

    def setUp(self):
        super().setUp()
        self.files = ApacheFiles(users={"u": "p"})
        self.addCleanup(self.files.stop)
        self.files.start()

    def check_times(self, r, name):
        times = [r[t] for t in ("TCPOpenRequestTime", "TCPOpenResponseTime", "ROMTime", "BOMTime", "EOMTime")]
        for t in times:
            self.assertRegex(t, TIME_US, name)
        self.assertEqual(times, sorted(times), name + ": the times of one request in the order they happen")

    def test_download_and_upload(self):
        data = bytes(range(256)) * 1200  # 307200 bytes
        url = self.files.put("speed.bin", data)
        closed = f"http://127.0.0.1:{free_port()}/speed.bin"
        steps = [(DOWNLOAD, {"DownloadURL": url}),
                 (DOWNLOAD, {"DownloadURL": self.files.url_of("missing.bin")}),
                 (DOWNLOAD, {"DownloadURL": closed}),
                 (UPLOAD, {"UploadURL": self.files.url_of("uploads/up.bin"), "TestFileLength": 100003}),
                 (UPLOAD, {"UploadURL": closed, "TestFileLength": 10})]
        got = self.chain(steps)
        ok, missing, refused, up, up_refused = got
        self.assertEqual(ok["DiagnosticsState"], "Completed", ok)
        self.assertEqual(int(ok["TestBytesReceived"]), len(data), ok)
        self.assertGreater(int(ok["TotalBytesReceived"]), len(data), "the response's head counts too")
        self.check_times(ok, "download")
        for name, r, state in (("404", missing, "Error_TransferFailed"),
                               ("no server", refused, "Error_InitConnectionFailed"),
                               ("upload to no server", up_refused, "Error_InitConnectionFailed")):
            # What failed is no measurement: no time, no byte count that could pass for one.
            self.assertEqual(r["DiagnosticsState"], state, name)
            self.assertEqual({r[t] for t in ("ROMTime", "BOMTime", "EOMTime", "TCPOpenRequestTime")},
                             {UNKNOWN_TIME}, name)
            self.assertEqual({v for k, v in r.items() if k.startswith("Total") or k.startswith("Test")} - {"10"},
                             {"0"}, name)
        self.assertEqual(up["DiagnosticsState"], "Completed", up)
        self.assertEqual(int(up["TotalBytesSent"]), 100003, up)
        self.check_times(up, "upload")
        self.assertEqual(self.files.read("uploads/up.bin"), b"x" * 100003, "the bytes Apache stored")
        puts = [r for r in self.files.access_log() if r["method"] == "PUT"]
        self.assertEqual([r["status"] for r in puts], [201], puts)

    def test_only_requested_may_be_written(self):
        script = [{"requests": [spv(PING, {"Host": "127.0.0.1"}, state="Complete"),
                                spv(PING, {}, state="None"),
                                spv(DOWNLOAD, {"DownloadURL": "http://127.0.0.1/x"}, state="Completed")]}]
        acs = self.run_agent(script)
        acs.wait_sessions(1)
        faults = [m for m in acs.messages(session=0) if m.kind == "Fault"]
        self.assertEqual([f.fault["parameters"][0][:2] for f in faults],
                         [(PING + "DiagnosticsState", 9007), (PING + "DiagnosticsState", 9007),
                          (DOWNLOAD + "DiagnosticsState", 9007)], self.explain())
        self.assertEqual(self.get(PING + "Host"), "", "a refused request changes nothing")
        self.assertEqual(self.get(PING + "DiagnosticsState"), "None")

    def test_a_write_stops_the_running_test(self):
        server = DripServer()
        self.addCleanup(server.stop)
        # The download runs (one byte at a time) when the ScheduleInform's session writes the URL anew.
        script = [{"requests": [spv(DOWNLOAD, {"DownloadURL": server.url}),
                                {"method": "ScheduleInform", "delay_seconds": 1, "key": "s"}]},
                  {"requests": [{"method": "GetParameterValues", "names": [DOWNLOAD + "DiagnosticsState"]},
                                spv(DOWNLOAD, {"DownloadURL": server.url + "?again"}, state=None),
                                {"method": "GetParameterValues", "names": [DOWNLOAD + "DiagnosticsState"]}]}]
        acs = self.run_agent(script)
        acs.wait_sessions(2, timeout=SESSION_TIMEOUT)
        states = [m.params[0][1] for m in acs.messages("GetParameterValuesResponse", session=1)]
        self.assertEqual(states, ["Requested", "None"], self.explain())
        self.assertTrue(server.closed.wait(10), "the agent went on reading the stopped test's download")
        time.sleep(1)
        self.assertEqual(self.get(DOWNLOAD + "DiagnosticsState"), "None", "the stopped test wrote its results")
        self.assertEqual(self.get(DOWNLOAD + "EOMTime"), UNKNOWN_TIME)
        self.assertEqual(len(acs.sessions()), 2, "a stopped test reports nothing" + self.explain())

    def test_the_event_outlives_a_restart(self):
        # The agent is killed in the session that reports the completed test, before its InformResponse.
        url = self.files.put("small.bin", b"s" * 1000)
        acs = self.run_agent([{"requests": [spv(DOWNLOAD, {"DownloadURL": url})]}, {"inform": {"delay": 5}}, {}])
        first = acs.wait_messages("Inform", count=2, timeout=SESSION_TIMEOUT)[1]
        self.assertIn(COMPLETE, [c for c, _ in first.events], self.explain())
        self.agent.kill()
        self.agent.wait()
        self.agent = self.start_agent()
        again = acs.wait_messages("Inform", count=3, timeout=SESSION_TIMEOUT)[2]
        self.assertEqual(sorted(c for c, _ in again.events), ["1 BOOT", COMPLETE], self.explain())
        self.assertEqual(self.get(DOWNLOAD + "DiagnosticsState"), "Completed")

    def test_a_restart_leaves_no_test_requested(self):
        # A test that was waiting or running when the agent stopped goes back to None at the next start.
        self.ctl("set", PING + "Host", "127.0.0.1", PING + "DiagnosticsState", "Requested")
        acs = self.run_agent([{}])
        acs.wait_sessions(1)
        self.assertEqual(self.get(PING + "DiagnosticsState"), "None")
        self.assertEqual(self.get(PING + "Host"), "127.0.0.1", "the test's parameters stay")
        self.assertNotIn(COMPLETE, [c for c, _ in acs.messages("Inform")[0].events])


class DripServer:
    """An HTTP server on loopback that announces a large file and sends it one byte every 50 ms, for at most
    60 s; closed is set when the client closes the connection."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/slow.bin"
        self.closed = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(30)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(5)
            try:
                conn.recv(4096)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\nConnection: close\r\n\r\n")
                deadline = time.monotonic() + 60
                while not self.stopping.is_set() and time.monotonic() < deadline:
                    conn.sendall(b"d")
                    time.sleep(0.05)
            except OSError:
                self.closed.set()

    def stop(self):
        self.stopping.set()
        self.listener.close()
        self.thread.join(5)


class Namespaces:
    """The device, two routers and a host, each a network namespace, in a chain of veth pairs:

        dev 10.77.1.2 -- 10.77.1.1 r1 10.77.2.1 -- 10.77.2.2 r2 10.77.3.1 -- 10.77.3.2 host
        (and fd77:N::M/64 the same way)

    with forwarding in the routers and routes both ways. The device resolves names through 127.0.0.1, where
    nothing answers."""

    NODES = ("dev", "r1", "r2", "host")
    LINKS = [("dev", "r1", 1), ("r1", "r2", 2), ("r2", "host", 3)]

    def __init__(self):
        self.tag = f"cwdiag{os.getpid()}"
        self.names = {n: f"{self.tag}-{n}" for n in self.NODES}
        self.made = []

    def ip(self, node, *args):
        subprocess.run(["ip", "-n", self.names[node], *args], check=True, capture_output=True, timeout=20)

    def sysctl(self, node, setting):
        subprocess.run(["ip", "netns", "exec", self.names[node], "sysctl", "-q", "-w", setting], check=True,
                       capture_output=True, timeout=20)

    def make(self):
        for node in self.NODES:
            subprocess.run(["ip", "netns", "add", self.names[node]], check=True, capture_output=True, timeout=20)
            self.made.append(self.names[node])
            self.ip(node, "link", "set", "lo", "up")
            # No duplicate address detection: a link-local address still tentative loses the first packets.
            for scope in ("default", "all"):
                self.sysctl(node, f"net.ipv6.conf.{scope}.accept_dad=0")
        for left, right, net in self.LINKS:
            a, b = f"v{net}a", f"v{net}b"
            self.ip(left, "link", "add", a, "type", "veth", "peer", "name", b, "netns", self.names[right])
            for node, dev, host in ((left, a, 1 if left != "dev" else 2), (right, b, 2 if left != "dev" else 1)):
                self.ip(node, "addr", "add", f"10.77.{net}.{host}/24", "dev", dev)
                self.ip(node, "-6", "addr", "add", f"fd77:{net}::{host}/64", "dev", dev, "nodad")
                self.ip(node, "link", "set", dev, "up")
        for router in ("r1", "r2"):
            for setting in ("net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1",
                            "net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0"):
                self.sysctl(router, setting)
        self.ip("dev", "route", "add", "default", "via", "10.77.1.1")
        self.ip("dev", "-6", "route", "add", "default", "via", "fd77:1::1")
        self.ip("r1", "route", "add", "10.77.3.0/24", "via", "10.77.2.2")
        self.ip("r1", "-6", "route", "add", "fd77:3::/64", "via", "fd77:2::2")
        self.ip("r2", "route", "add", "10.77.1.0/24", "via", "10.77.2.1")
        self.ip("r2", "-6", "route", "add", "fd77:1::/64", "via", "fd77:2::1")
        self.ip("host", "route", "add", "default", "via", "10.77.3.1")
        self.ip("host", "-6", "route", "add", "default", "via", "fd77:3::1")
        # `ip netns exec` puts /etc/netns/NAME/resolv.conf in place of the system's.
        etc = f"/etc/netns/{self.names['dev']}"
        os.makedirs(etc, exist_ok=True)
        self.made.append(etc)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    def remove(self):
        for thing in reversed(self.made):
            if thing.startswith("/"):
                shutil.rmtree(thing, ignore_errors=True)
            else:
                subprocess.run(["ip", "netns", "del", thing], capture_output=True, timeout=20)
        self.made = []

    def run_in(self, node, fn):
        """fn() with this thread in node's namespace: a socket it makes stays there."""
        with in_netns(self.names[node]):
            return fn()


NO_NAMESPACES = why_no_namespaces()


@unittest.skipIf(NO_NAMESPACES, NO_NAMESPACES)
class AcrossRouters(DiagCase):
    def setUp(self):
        super().setUp()
        self.net = Namespaces()
        self.addCleanup(self.net.remove)
        try:
            self.net.make()
        except subprocess.CalledProcessError as e:
            self.skipTest(f"cannot make network namespaces: {' '.join(e.cmd)}: "
                          f"{e.stderr.decode(errors='replace').strip()}")

    def start_in_dev(self):
        agent = subprocess.Popen(["ip", "netns", "exec", self.net.names["dev"], os.path.join(BIN, "cwmpd"), "-f"],
                                 env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.agents.append(agent)
        return agent

    def run_chain(self, steps):
        return self.chain(steps, start_acs=lambda: self.net.run_in("dev", self.acs.start),
                          start_agent=self.start_in_dev)

    def test_ping_and_traceroute(self):
        # The datagram ICMP socket for root's group; the raw one is tested below.
        self.net.sysctl("dev", "net.ipv4.ping_group_range=0 0")
        steps = [(PING, {"Host": "10.77.3.2", "NumberOfRepetitions": 3, "Timeout": 2000, "DataBlockSize": 100,
                         "DSCP": 10}),
                 (PING, {"Host": "fd77:3::2", "NumberOfRepetitions": 2}),
                 (TRACE, {"Host": "10.77.3.2", "NumberOfTries": 2, "Timeout": 2000}),
                 (TRACE, {"Host": "fd77:3::2", "NumberOfTries": 1, "Timeout": 2000}),
                 (TRACE, {"Host": "10.77.3.2", "NumberOfTries": 1, "Timeout": 500, "MaxHopCount": 2}),
                 (PING, {"Host": "10.77.3.99", "NumberOfRepetitions": 3, "Timeout": 300}),
                 (PING, {"Host": "no-such-host.invalid"}),
                 (TRACE, {"Host": "no-such-host.invalid"})]
        ping4, ping6, trace4, trace6, short, silent, unresolved, unresolved_trace = self.run_chain(steps)
        for name, r, count in (("IPv4", ping4, 3), ("IPv6", ping6, 2)):
            self.assertEqual((r["DiagnosticsState"], r["SuccessCount"], r["FailureCount"]), ("Complete", str(count), "0"),
                             name)
            times = [int(r[k]) for k in ("MinimumResponseTime", "AverageResponseTime", "MaximumResponseTime")]
            self.assertEqual(times, sorted(times), name)
        self.assertEqual(trace4["DiagnosticsState"], "Complete", trace4)
        self.assertEqual(self.hops(trace4), ["10.77.1.1", "10.77.2.2", "10.77.3.2"], trace4)
        self.assertEqual(trace4["RouteHopsNumberOfEntries"], "3")
        for i in (1, 2, 3):
            self.assertRegex(trace4[f"RouteHops.{i}.HopRTTimes"], r"^\d+,\d+$", "one time for each try")
            self.assertEqual(trace4[f"RouteHops.{i}.HopErrorCode"], "0")
        self.assertEqual(trace6["DiagnosticsState"], "Complete", trace6)
        self.assertEqual(self.hops(trace6), ["fd77:1::1", "fd77:2::2", "fd77:3::2"], trace6)
        self.assertEqual(short["DiagnosticsState"], "Error_MaxHopCountExceeded", short)
        self.assertEqual(self.hops(short), ["10.77.1.1", "10.77.2.2"], "the hops of the last run only")
        self.assertEqual(short["RouteHopsNumberOfEntries"], "2")
        self.assertEqual((silent["DiagnosticsState"], silent["SuccessCount"], silent["FailureCount"]),
                         ("Complete", "0", "3"), silent)
        self.assertEqual(unresolved["DiagnosticsState"], "Error_CannotResolveHostName", unresolved)
        self.assertEqual(unresolved_trace["DiagnosticsState"], "Error_CannotResolveHostName", unresolved_trace)
        self.assertEqual(unresolved_trace["RouteHopsNumberOfEntries"], "0")
        # The silent host's three probes wait 300 ms each: its report follows the session within seconds.
        ended = self.acs.exchanges(session=5)[-1].time
        reported = self.acs.exchanges("Inform", session=6)[0].time
        self.assertLess(reported - ended, 5.0, self.explain())
        log = "\n".join(self.wait_for_log(self.agent, "ICMP over a datagram socket"))
        self.assertNotIn("over a raw socket", log)

    def test_raw_socket_when_the_group_may_not_ping(self):
        self.net.sysctl("dev", "net.ipv4.ping_group_range=1 0")  # nobody: the agent (root) takes a raw socket
        ping4, ping6, trace = self.run_chain([(PING, {"Host": "10.77.3.2", "NumberOfRepetitions": 2}),
                                              (PING, {"Host": "fd77:3::2", "NumberOfRepetitions": 2}),
                                              (TRACE, {"Host": "10.77.3.2", "NumberOfTries": 1})])
        self.assertEqual((ping4["DiagnosticsState"], ping4["SuccessCount"]), ("Complete", "2"), ping4)
        self.assertEqual((ping6["DiagnosticsState"], ping6["SuccessCount"]), ("Complete", "2"), ping6)
        self.assertEqual(self.hops(trace), ["10.77.1.1", "10.77.2.2", "10.77.3.2"], trace)
        log = "\n".join(self.wait_for_log(self.agent, "ICMP over a raw socket"))
        self.assertNotIn("over a datagram socket", log)

    @staticmethod
    def hops(r):
        count = int(r["RouteHopsNumberOfEntries"])
        numbers = sorted({int(k.split(".")[1]) for k in r if k.startswith("RouteHops.")})
        assert len(numbers) == count, (numbers, count)
        return [r[f"RouteHops.{n}.HopHostAddress"] for n in numbers]


if __name__ == "__main__":
    main(NO_NAMESPACES)
