"""Connection requests to the real cwmpd: curl and the scripted ACS as the requesters, the ACS's sessions
as the proof that the agent heard them."""

import http.client
import os
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

from cwmp_env import SLOWDOWN, SOURCE, CwmpTestCase, free_port

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs, digest_response, parse_auth_params, url_host  # noqa: E402

MS = "InternetGatewayDevice.ManagementServer."
PASSWORD = "cr-s3cret"
REQUEST = ("6 CONNECTION REQUEST", "")
BASE64 = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
OPT_DIS_CONN_REQ_AUTH, OPT_RETURN_503 = 0x080, 0x100
MAX_CLIENTS, MAX_PER_PEER = 32, 4  # the server's bounds on connections read at once, all and per peer


def responses(text):
    """The (status, headers, body) of each HTTP answer curl -i printed, in order."""
    out = []
    for part in text.split("HTTP/1.1 ")[1:]:
        head, _, body = part.partition("\r\n\r\n")
        lines = head.split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
        out.append((int(lines[0][:3]), headers, body))
    return out


class ConnReqCase(CwmpTestCase):
    def setUp(self):
        super().setUp()
        # A race or a memory fault found by a sanitizer ends the agent, and the test with it.
        self.env["TSAN_OPTIONS"] = (self.env.get("TSAN_OPTIONS", "") + " halt_on_error=1").strip()
        self.agent = None

    def tearDown(self):
        alive = self.agent is None or self.agent.poll() is None
        super().tearDown()
        self.assertTrue(alive, "the agent ended during the test")

    def start(self, script=None, flags=0, host="127.0.0.1"):
        """The ACS on host, then the agent with its connection-request URL on a free port of host; returns
        once the agent listens and its boot session is over."""
        self.acs = ScriptedAcs(script, host=host)
        self.acs.start()
        self.addCleanup(self.acs.stop)
        self.host, self.port = host, free_port()
        self.url = f"http://{url_host(host)}:{self.port}/cr"
        self.ctl("set", MS + "URL", self.acs.url, MS + "ConnectionRequestURL", self.url,
                 MS + "ConnectionRequestUsername", "acs", MS + "ConnectionRequestPassword", PASSWORD,
                 MS + "OptionFlags", str(flags))
        self.agent = self.start_agent()
        self.wait_for_log(self.agent, f"connection requests served on port {self.port}")
        self.acs.wait_sessions(1)

    def explain(self):
        return "\n--- the ACS saw:\n" + self.acs.transcript(bodies=False)

    def curl(self, *args, user=("acs", PASSWORD), path="/cr", host=None):
        """curl as the requester (Digest when user is given) to host, the agent's own by default; the
        answers it printed."""
        cmd = ["curl", "-s", "-i", "-g", "--max-time", "5", *args]  # -g: brackets are an IPv6 address
        if user:
            cmd += ["--digest", "-u", f"{user[0]}:{user[1]}"]
        url = f"http://{url_host(host or self.host)}:{self.port}{path}"
        p = subprocess.run(cmd + [url], capture_output=True, timeout=10)
        self.assertEqual(p.returncode, 0, p.stderr)
        return responses(p.stdout.decode())  # not as text: its line ends are the answer's

    def get(self, authorization=None, source=None):
        """One hand-made GET of the connection-request path, from the address source if given:
        (status, headers, body)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=10,
                                          source_address=(source, 0) if source else None)
        try:
            conn.request("GET", "/cr", headers={"Authorization": authorization} if authorization else {})
            r = conn.getresponse()
            return r.status, r.msg, r.read().decode()
        finally:
            conn.close()

    def challenge(self, answer=None):
        status, headers, _ = answer or self.get()
        self.assertEqual(status, 401)
        text = headers["WWW-Authenticate"]
        self.assertTrue(text.startswith("Digest "), text)
        c = parse_auth_params(text[len("Digest "):])
        self.assertEqual(len(c["nonce"]), 32, text)
        self.assertLessEqual(set(c["nonce"]), BASE64, text)
        self.assertEqual(c["domain"], "/", text)
        return c

    @staticmethod
    def digest(nonce, nc="00000001", username="acs", password=PASSWORD, realm="vg100.gateway",
               algorithm="MD5", cnonce="0a4f113b"):
        response = digest_response(username, realm, password, "GET", "/cr", nonce, nc, cnonce, "auth", algorithm)
        fields = [f'username="{username}"', f'realm="{realm}"', f'nonce="{nonce}"', 'uri="/cr"']
        if algorithm is not None:
            fields.append(f"algorithm={algorithm}")
        fields += ["qop=auth", f"nc={nc}", f'cnonce="{cnonce}"', f'response="{response}"']
        return "Digest " + ", ".join(fields)

    def value_change(self, value):
        """A value change on the device: the session it starts shows which other events were pending."""
        self.ctl("set", "InternetGatewayDevice.DeviceInfo.ProvisioningCode", value)


class Requests(ConnReqCase):
    def test_curl_request_opens_a_session_that_reports_it(self):
        self.start()
        (s1, h1, _), (s2, h2, body) = self.curl()
        self.assertEqual((s1, s2, body), (401, 200, "Connection Request OK\n"))
        self.assertEqual((h2["Server"], h2["Connection"]), ("tr069 http server", "close"))
        # rspauth proves that the agent knows the password: RFC 2617's digest with an empty method.
        nonce = parse_auth_params(h1["WWW-Authenticate"][len("Digest "):])["nonce"]
        info = parse_auth_params(h2["Authentication-Info"])
        self.assertEqual(info["rspauth"], digest_response("acs", "vg100.gateway", PASSWORD, "", "/cr", nonce,
                                                          info["nc"], info["cnonce"], "auth"))
        self.acs.wait_sessions(2)
        self.assertEqual(self.acs.messages("Inform")[1].events, [REQUEST], self.explain())

    def test_scripted_acs_request_is_reported_once_not_again_in_the_retry(self):
        self.start([{}, {"inform": {"status": 500}}, {}])
        self.assertEqual(self.acs.connection_request(self.url, "acs", PASSWORD), 200, self.explain())
        informs = self.acs.wait_messages("Inform", 3)  # the failed session, then its retry
        self.assertIn(REQUEST, informs[1].events, self.explain())
        self.assertNotIn(REQUEST, informs[2].events, self.explain())
        self.assertEqual(informs[2].retry_count, 1, self.explain())

    def test_request_starts_its_session_before_the_next_tick_once_per_tick(self):
        """The session of a connection request starts at once, not at the next tick; a second request within
        the same tick length waits for the tick, as every session did before."""
        self.env["CWMP_TICK_MS"] = "60000"  # no tick comes during the test
        self.acs = ScriptedAcs()
        self.acs.start()
        self.addCleanup(self.acs.stop)
        self.host, self.port = "127.0.0.1", free_port()
        self.url = f"http://{self.host}:{self.port}/cr"
        self.ctl("set", MS + "URL", self.acs.url, MS + "ConnectionRequestURL", self.url,
                 MS + "ConnectionRequestUsername", "acs", MS + "ConnectionRequestPassword", PASSWORD)
        self.agent = self.start_agent()
        self.wait_for_log(self.agent, f"connection requests served on port {self.port}")
        self.assertEqual(self.acs.connection_request(self.url, "acs", PASSWORD), 200, self.explain())
        self.acs.wait_sessions(1)  # a tick away it would have waited a minute
        self.assertIn(REQUEST, self.acs.messages("Inform")[0].events, self.explain())
        self.assertEqual(self.acs.connection_request(self.url, "acs", PASSWORD), 200, self.explain())
        time.sleep(2 * SLOWDOWN)
        self.assertEqual(len(self.acs.sessions()), 1, self.explain())

    def test_post_and_another_path_are_not_found(self):
        self.start()
        # A POST's body is never read; the 404 must reach curl all the same, not be lost to a reset.
        for args, path in ((["--data-binary", "x" * 6000], "/cr"), ([], "/other"), ([], "/cr/")):
            (status, _, body), = self.curl(*args, user=None, path=path)
            self.assertEqual((status, body), (404, "File not found\n"), (args, path))
        self.value_change("after-404")
        self.assertEqual(self.acs.wait_messages("Inform", 2)[1].events, [("4 VALUE CHANGE", "")],
                         "a refused request raises nothing" + self.explain())


class Refusals(ConnReqCase):
    def test_wrong_credentials_get_a_new_challenge(self):
        self.start()
        nonces = set()
        for user in (("acs", "wrong"), ("admin", PASSWORD)):
            answers = self.curl(user=user)
            self.assertEqual([a[0] for a in answers], [401, 401], user)
            nonces.update(self.challenge(a)["nonce"] for a in answers)
        for name, change in (("no algorithm", {"algorithm": None}), ("MD5-sess", {"algorithm": "MD5-sess"}),
                             ("SHA-256", {"algorithm": "SHA-256"})):
            nonce = self.challenge()["nonce"]
            refused = self.challenge(self.get(self.digest(nonce, **change)))
            self.assertNotEqual(refused["nonce"], nonce, name)
            nonces.update((nonce, refused["nonce"]))
        self.assertEqual(len(nonces), 10, "every 401 brings a new nonce")
        self.value_change("after-401")
        self.assertEqual(self.acs.wait_messages("Inform", 2)[1].events, [("4 VALUE CHANGE", "")],
                         "a refused request raises nothing" + self.explain())

    def test_earlier_nonce_replaced_nonce_and_replayed_nc(self):
        self.start()
        earlier = self.challenge()["nonce"]
        self.challenge()
        self.assertEqual(self.get(self.digest(earlier))[0], 200)  # a nonce of an earlier 401 still counts
        self.challenge()  # one peer holds two nonces: a third takes the place of its oldest
        self.challenge(self.get(self.digest(earlier, nc="00000002")))
        nonce = self.challenge()["nonce"]
        self.assertEqual(self.get(self.digest(nonce, nc="00000002"))[0], 200)
        refused = self.challenge(self.get(self.digest(nonce, nc="00000001")))  # a smaller nc
        good = self.digest(refused["nonce"])
        self.assertEqual(self.get(good)[0], 200)
        self.challenge(self.get(good))  # the same request again
        self.acs.wait_sessions(2)
        self.assertEqual(self.acs.messages("Inform")[1].events, [REQUEST], self.explain())


class Options(ConnReqCase):
    def test_503_while_a_session_runs(self):
        self.start([{}, {"inform": {"delay": 2}}, {}, {}], flags=OPT_RETURN_503)
        self.value_change("busy")
        self.acs.wait_messages("Inform", 2)  # the ACS holds its answer: the session is in progress
        (_, _, _), (status, _, body) = self.curl()
        self.assertEqual((status, body), (503, "Server Unavailable\n"))
        self.acs.wait_sessions(2)
        self.value_change("idle")
        self.assertEqual(self.acs.wait_messages("Inform", 3)[2].events, [("4 VALUE CHANGE", "")],
                         "the 503 raised nothing" + self.explain())
        self.acs.wait_sessions(3)
        self.assertEqual(self.curl()[-1][0], 200)
        self.assertEqual(self.acs.wait_messages("Inform", 4)[3].events, [REQUEST], self.explain())

    def test_no_authentication_when_switched_off(self):
        self.start(flags=OPT_DIS_CONN_REQ_AUTH)
        (status, headers, body), = self.curl(user=None)
        self.assertEqual((status, body), (200, "Connection Request OK\n"))
        self.assertNotIn("Authentication-Info", headers)
        self.assertEqual(self.acs.wait_messages("Inform", 2)[1].events, [REQUEST], self.explain())


class Jamming(ConnReqCase):
    """Strangers without credentials must not keep the ACS's connection request from succeeding."""

    def fds(self):
        return len(os.listdir(f"/proc/{self.agent.pid}/fd"))

    def threads(self):
        return len(os.listdir(f"/proc/{self.agent.pid}/task"))

    def accept_queue(self):
        """Connections to the agent's port that wait for its accept: the rx_queue of the listening socket."""
        port_hex = f"{self.port:04X}"
        for table in ("/proc/net/tcp6", "/proc/net/tcp"):
            if os.path.exists(table):
                for line in self.read(table).splitlines()[1:]:
                    f = line.split()
                    if f[1].endswith(":" + port_hex) and f[3] == "0A":
                        return int(f[4].split(":")[1], 16)
        self.fail("no listening socket")

    def connect(self, held, source):
        s = socket.create_connection((self.host, self.port), timeout=10, source_address=(source, 0))
        held.append(s)
        return s

    def connect_all(self, held, sources):
        """Connections from each of sources opened at once, as a flood opens them (not one after another,
        each waiting for the agent); returns them (non-blocking) when all are open, or after ten seconds."""
        pending = []
        for source in sources:
            s = socket.socket()
            held.append(s)
            s.bind((source, 0))
            s.setblocking(False)
            s.connect_ex((self.host, self.port))
            pending.append(s)
        deadline = time.monotonic() + 10
        while pending and time.monotonic() < deadline:
            _, ready, _ = select.select([], pending, [], 0.1)
            pending = [s for s in pending if s not in ready]
        return held[len(held) - len(sources):]

    def hold(self):
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        return held

    def test_a_strangers_challenge_between_challenge_and_answer(self):
        self.start()
        mine = self.challenge()["nonce"]
        theirs = self.challenge(self.get(source="127.0.0.2"))["nonce"]
        self.assertNotEqual(theirs, mine)
        # The ACS answers its own challenge, by hand: RFC 2617's MD5 with qop auth.
        status, headers, body = self.get(self.digest(mine))
        self.assertEqual((status, body), (200, "Connection Request OK\n"), headers)
        self.assertEqual(self.acs.wait_messages("Inform", 2)[1].events, [REQUEST], self.explain())

    def test_one_peer_holds_a_few_connections(self):
        self.start()
        base, held = self.fds(), self.hold()
        for _ in range(12):
            self.connect(held, "127.0.0.5")  # idle
        for _ in range(200):  # until the agent took them all off the queue
            if self.accept_queue() == 0:
                break
            time.sleep(0.01)
        self.assertLessEqual(self.fds(), base + MAX_PER_PEER + 2, "a new connection closes the peer's oldest")
        # Their client sees the close of the oldest at once; the newest are read on.
        held[0].settimeout(10)
        self.assertEqual(held[0].recv(100), b"")

    def test_flood_leaves_the_acs_its_request(self):
        self.start([{}, {}, {}, {}])
        base_fds, base_threads, held = self.fds(), self.threads(), self.hold()
        # 100 idle, from ten addresses (more than the server reads at once), 3 slow and 30 quick ones.
        flood = self.connect_all(held, [f"127.0.0.{10 + i % 10}" for i in range(100)] + ["127.0.0.4"] * 3 +
                                 ["127.0.0.3"] * 30)
        drips, burst = flood[100:103], flood[103:]
        stop = threading.Event()

        def drip():  # a request head one byte at a time, never finished
            for byte in b"GET /cr HTTP/1.1\r\nHost: cpe\r\nX-Slow: " + b"s" * 200:
                for s in drips:
                    try:
                        s.send(bytes([byte]))
                    except OSError:
                        pass
                if stop.wait(0.02):
                    return
        dripper = threading.Thread(target=drip, daemon=True)
        dripper.start()
        self.addCleanup(dripper.join)
        self.addCleanup(stop.set)
        for s in burst:  # unauthenticated GETs, each drawing a 401 and a nonce if it is read
            try:
                s.send(b"GET /cr HTTP/1.1\r\nHost: cpe\r\n\r\n")
            except OSError:
                pass  # closed already: the server keeps four of one peer's connections

        # Amid all that, the scripted ACS within the two seconds an ACS gives each step, then curl (a real
        # challenge-then-answer client).
        self.assertEqual(self.acs.connection_request(self.url, "acs", PASSWORD, timeout=2.0 * SLOWDOWN), 200, self.explain())
        (s1, _, _), (s2, _, body) = self.curl("--max-time", "30")
        self.assertEqual((s1, s2, body), (401, 200, "Connection Request OK\n"))
        self.assertLessEqual(self.fds(), base_fds + MAX_CLIENTS + 4, "connections are read from a bounded set")
        self.assertLessEqual(self.threads(), base_threads + 1, "no thread per connection")
        informs = self.acs.wait_messages("Inform", 2)
        self.assertEqual(informs[1].events, [REQUEST], self.explain())

        stop.set()
        for s in held:
            s.close()
        self.wait_for_log(self.agent, "oldest closed")
        # The agent is still whole: one more request opens one more session.
        self.acs.wait_sessions(len(self.acs.messages("Inform")))
        self.assertEqual(self.curl()[-1][0], 200)
        self.assertIn(REQUEST, self.acs.wait_messages("Inform", len(informs) + 1)[-1].events, self.explain())
        for _ in range(500):  # every connection of the flood closed
            if self.fds() <= base_fds + 1:
                break
            time.sleep(0.02)
        self.assertLessEqual(self.fds(), base_fds + 1)


class Robustness(ConnReqCase):
    def test_idle_or_slow_connection_does_not_hold_the_server(self):
        self.start([{}, {}, {}])
        for sent, answer in ((b"", b""), (b"GET /cr HTTP/1.1\r\n", b"HTTP/1.1 401 ")):  # and never the rest
            with socket.create_connection(("127.0.0.1", self.port)) as client:
                client.sendall(sent)
                # The scripted ACS gives up after two seconds, as ACSs do.
                self.assertEqual(self.acs.connection_request(self.url, "acs", PASSWORD, timeout=2.0 * SLOWDOWN), 200,
                                 self.explain())
                client.settimeout(3)
                self.assertTrue(client.recv(100).startswith(answer), "judged by what it sent, then closed")
        informs = self.acs.wait_messages("Inform", 3)
        self.assertEqual([i.events for i in informs[1:]], [[REQUEST], [REQUEST]], self.explain())

    def test_listening_socket_is_not_inherited_by_the_restarted_agent(self):
        # A device restart executes the agent again; an inherited socket would keep it off its port.
        self.start()
        port_hex = f"{self.port:04X}"
        # An IPv6 listener (taking IPv4 too) is listed in tcp6, an IPv4 one in tcp.
        lines = [line for table in ("/proc/net/tcp", "/proc/net/tcp6") if os.path.exists(table)
                 for line in self.read(table).splitlines()[1:]]
        inode = next(line.split()[9] for line in lines
                     if line.split()[1].endswith(":" + port_hex) and line.split()[3] == "0A")
        fds = f"/proc/{self.agent.pid}/fd"
        fd = next(n for n in os.listdir(fds) if os.readlink(os.path.join(fds, n)) == f"socket:[{inode}]")
        flags = next(line for line in self.read(f"/proc/{self.agent.pid}/fdinfo/{fd}").splitlines()
                     if line.startswith("flags:"))
        self.assertTrue(int(flags.split()[1], 8) & os.O_CLOEXEC, flags)


if __name__ == "__main__":
    unittest.main()
