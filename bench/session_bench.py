#!/usr/bin/env python3
"""The real cwmpd against a minimal responder: the CPU time of a whole session, and how long a
connection request takes to bring the Inform's first byte (bench/README.md, docs/performance.md).

  bench/session_bench.py --bin BUILD/bin --client BUILD/bench/session_client [--sessions N] [--requests N]
  bench/session_bench.py ... --smoke      a few sessions and requests: checks that everything runs, times nothing

sessions: the agent informs every tick (CWMP_TICK_MS 10, PeriodicInformInterval 1) against the responder:
Inform, InformResponse, empty POST, 204, plain and over TLS. Its CPU time (all its threads, from
/proc/PID/task/*/schedstat) over N sessions, against session_client (C++, OpenSSL) sending the bytes the agent
sent, reading the same answers from the same responder over new connections, N times.
connreq: with connection-request authentication switched off (option 0x080), the time from the GET's first
byte to the Inform's first byte at the responder, median over N requests, against a TCP ping-pong of the same
client over loopback.
"""

import argparse
import os
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
MS = "InternetGatewayDevice.ManagementServer."
OPT_DIS_CONN_REQ_AUTH = 0x080
INFORM_RESPONSE = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
                   b'<soap-env:Envelope xmlns:soap-env="http://schemas.xmlsoap.org/soap/envelope/" '
                   b'xmlns:cwmp="urn:dslforum-org:cwmp-1-0"><soap-env:Header>'
                   b'<cwmp:ID soap-env:mustUnderstand="1">%s</cwmp:ID></soap-env:Header><soap-env:Body>'
                   b'<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>'
                   b'</soap-env:Body></soap-env:Envelope>')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_request(conn, buf):
    """One HTTP request off conn: (its bytes, what follows), or (None, b"") at the close."""
    while b"\r\n\r\n" not in buf:
        more = conn.recv(65536)
        if not more:
            return None, b""
        buf += more
    head, _, rest = buf.partition(b"\r\n\r\n")
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        more = conn.recv(65536)
        if not more:
            return None, b""
        rest += more
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


class Responder:
    """The minimal ACS: 200 with an InformResponse to a POST with a body, 204 to an empty one. Notes when each
    connection's first byte came, and keeps the first session's requests (the client replays them)."""

    def __init__(self, context=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.context = context
        self.sessions = 0
        self.first_bytes = []
        self.requests = []
        self.cond = threading.Condition()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        with conn:
            if self.context:
                try:
                    conn = self.context.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    return
            first = conn.recv(65536)
            with self.cond:
                self.first_bytes.append(time.perf_counter())
                self.cond.notify_all()
            buf, kept = first, []
            while True:
                req, buf = read_request(conn, buf)
                if req is None:
                    return
                kept.append(req)
                if not req.split(b"\r\n\r\n", 1)[1]:  # the empty POST: the session ends
                    conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
                    break
                m = re.search(rb"<cwmp:ID[^>]*>([^<]*)</cwmp:ID>", req)
                answer = INFORM_RESPONSE % (m.group(1) if m else b"1")
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: %d\r\n\r\n"
                             % len(answer) + answer)
            with self.cond:
                if not self.requests:
                    self.requests = kept
                self.sessions += 1
                self.cond.notify_all()
            try:
                conn.recv(1)  # the client's close
            except OSError:
                pass

    def wait(self, what, timeout=30):
        with self.cond:
            if not self.cond.wait_for(what, timeout):
                raise SystemExit("the responder waited in vain")

    def close(self):
        self.sock.close()


class Agent:
    def __init__(self, bindir, work, acs_url, tick_ms, settings, cert_dir=None):
        self.work = work
        self.cr_port = free_port()
        model = open(os.path.join(SOURCE, "data", "igd.model")).read()
        model, n = re.subn(r'^(param\s+ConnectionRequestURL\s+\S+\s+\S+\s+"http://127\.0\.0\.1:)7547/"',
                           rf'\g<1>{self.cr_port}/"', model, flags=re.M)
        assert n == 1, "the model's default ConnectionRequestURL moved"
        with open(os.path.join(work, "bench.model"), "w") as f:
            f.write(model)
        # The run directory on tmpfs, as /run is on a device: the status file is rewritten a few times a session.
        self.run_dir = tempfile.mkdtemp(prefix="cwmp-bench-run-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.env = dict(os.environ, CWMP_STATE_DIR=os.path.join(work, "state"), CWMP_RUN_DIR=self.run_dir,
                        CWMP_MODEL=os.path.join(work, "bench.model"), CWMP_TICK_MS=str(tick_ms))
        if cert_dir:
            self.env["CWMP_CERT_DIR"] = cert_dir
        subprocess.run([os.path.join(bindir, "cwmpctl"), "set", MS + "URL", acs_url, *settings], env=self.env,
                       check=True)
        self.log = open(os.path.join(self.run_dir, "cwmpd.log"), "wb")  # copied to $CWMP_BENCH_KEEP_LOG
        # CWMP_BENCH_WRAP: a command to run the agent under (valgrind --tool=callgrind ...); its figures are then not the agent's.
        wrap = os.environ.get("CWMP_BENCH_WRAP", "").split()
        self.proc = subprocess.Popen([*wrap, os.path.join(bindir, "cwmpd"), "-f"], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        print(f"agent pid {self.proc.pid}", file=sys.stderr, flush=True)  # for perf record -p, strace -p

    def cpu_ns(self):
        """CPU time of all the agent's threads so far (schedstat: nanoseconds on a CPU)."""
        total = 0
        task = f"/proc/{self.proc.pid}/task"
        for tid in os.listdir(task):
            try:
                with open(f"{task}/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass  # a thread that just ended
        return total

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        if os.environ.get("CWMP_BENCH_KEEP_LOG"):
            shutil.copy(self.log.name, os.environ["CWMP_BENCH_KEEP_LOG"])
        shutil.rmtree(self.run_dir, ignore_errors=True)


def tls_files(work):
    certs = os.path.join(work, "certs")
    subprocess.run([os.path.join(SOURCE, "tools", "make-test-certs"), certs], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certs, "server.crt"), os.path.join(certs, "server.key"))
    return certs, context


def sessions(args, work, tls):
    """Agent and client CPU per session, in microseconds."""
    certs, context = tls_files(work) if tls else (None, None)
    responder = Responder(context)
    scheme = "https" if tls else "http"
    agent = Agent(args.bin, work, f"{scheme}://127.0.0.1:{responder.port}/acs", 10,
                  [MS + "PeriodicInformEnable", "true", MS + "PeriodicInformInterval", "1"], certs)
    try:
        responder.wait(lambda: responder.sessions >= 3)  # the boot session and two periodic ones
        start, cpu0 = responder.sessions, agent.cpu_ns()
        responder.wait(lambda: responder.sessions >= start + args.sessions, timeout=60 + args.sessions)
        agent_us = (agent.cpu_ns() - cpu0) / 1000 / (responder.sessions - start)
    finally:
        agent.stop()
    replay = os.path.join(work, "session.requests")
    with open(replay, "wb") as f:
        f.write(b"".join(responder.requests[:2]))
    if os.environ.get("CWMP_BENCH_KEEP_REQUESTS"):  # the first session's requests, to compare builds' bytes
        shutil.copy(replay, os.environ["CWMP_BENCH_KEEP_REQUESTS"] + "." + ("tls" if tls else "plain"))
    client = [args.client, "127.0.0.1", str(responder.port), str(args.sessions), replay]
    runs = [client]
    if tls:
        client.append(os.path.join(certs, "ca.crt"))
        # The agent's TLS set-up: a new context, the CA file and the client pair read at every session.
        runs.append(client + [os.path.join(certs, "cpe.crt"), os.path.join(certs, "cpe.key"), "vesper"])
    client_us = []
    for run in runs:
        out = subprocess.run(run, check=True, capture_output=True, text=True).stdout
        client_us.append(float(re.search(r"cpu_us_per_session (\S+)", out).group(1)))
    responder.close()
    return agent_us, client_us


def connreq(args, work):
    """Median time from the GET to the Inform's first byte, and of a ping-pong, in microseconds."""
    responder = Responder()
    tick_ms = 1000
    agent = Agent(args.bin, work, f"http://127.0.0.1:{responder.port}/acs", tick_ms,
                  [MS + "OptionFlags", str(OPT_DIS_CONN_REQ_AUTH), MS + "PeriodicInformEnable", "false"])
    latencies = []
    try:
        responder.wait(lambda: responder.sessions >= 1)  # the boot session
        for _ in range(args.requests):
            time.sleep(tick_ms / 1000 * 1.05)  # one early start per tick: the next request may start at once
            seen, done = len(responder.first_bytes), responder.sessions
            with socket.create_connection(("127.0.0.1", agent.cr_port)) as c:
                t0 = time.perf_counter()
                c.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                answer = c.recv(4096)
            if not answer.startswith(b"HTTP/1.1 200"):
                raise SystemExit(f"connection request answered {answer[:40]!r}")
            responder.wait(lambda: len(responder.first_bytes) > seen and responder.sessions > done)
            latencies.append((responder.first_bytes[seen] - t0) * 1e6)
    finally:
        agent.stop()
        responder.close()
    return statistics.median(latencies), ping_pong(args.requests)


def ping_pong(n):
    """Median loopback round trip of one byte over an open TCP connection, this same client."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def echo():
        conn, _ = server.accept()
        with conn:
            while data := conn.recv(64):
                conn.sendall(data)

    threading.Thread(target=echo, daemon=True).start()
    times = []
    with socket.create_connection(server.getsockname()) as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(n):
            t0 = time.perf_counter()
            c.sendall(b"x")
            c.recv(64)
            times.append((time.perf_counter() - t0) * 1e6)
    server.close()
    return statistics.median(times)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--sessions", type=int, default=300)
    p.add_argument("--requests", type=int, default=50)
    p.add_argument("--smoke", action="store_true")
    p.add_argument("--only", choices=["plain", "tls", "connreq"])
    args = p.parse_args()
    if args.smoke:
        args.sessions, args.requests = 3, 2
    for part in ("plain", "tls", "connreq"):
        if args.only and part != args.only:
            continue
        work = tempfile.mkdtemp(prefix="cwmp-bench-")
        try:
            if part == "connreq":
                cr, rtt = connreq(args, work)
                print(f"connreq: GET to Inform's first byte {cr:.0f} us (median of {args.requests}), "
                      f"ping-pong {rtt:.0f} us, ratio {cr / rtt:.1f}")
            else:
                agent_us, client_us = sessions(args, work, part == "tls")
                print(f"session {part}: agent {agent_us:.0f} us CPU per session, client {client_us[0]:.0f} us, "
                      f"ratio {agent_us / client_us[0]:.2f} ({args.sessions} sessions)")
                if len(client_us) > 1:
                    print(f"session {part}: client with the agent's per-session TLS set-up {client_us[1]:.0f} us, "
                          f"ratio {agent_us / client_us[1]:.2f}")
        finally:
            shutil.rmtree(work, ignore_errors=True)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
