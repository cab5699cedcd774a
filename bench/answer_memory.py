#!/usr/bin/env python3
"""The agent's memory while it answers whole-tree GetParameterValues and GetParameterNames on a large model.

Runs the real cwmpd against the scripted ACS on loopback, on the default model enlarged by a table of N
parameters (ten per instance, as bench_rpc's), and prints the agent's private memory (Private_Dirty of
/proc/PID/smaps_rollup) and peak resident memory (VmHWM) idle, before the ACS answers its Inform, and at
the peak of the answers. Private_Dirty is sampled every millisecond while the answers go out, so its peak is
a lower bound; VmHWM is the kernel's own peak and misses nothing (reset when the agent idles, through
/proc/PID/clear_refs, so that the start-up's peak does not hide the answers'). Times nothing.

    bench/answer_memory.py [--bin BUILD/bin] [--params 100000] [--tls]
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs  # noqa: E402

MS = "InternetGatewayDevice.ManagementServer."


def kib(pid, path, field):
    with open(f"/proc/{pid}/{path}") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} in /proc/{pid}/{path}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def model(path, params):
    with open(os.path.join(SOURCE, "data", "igd.model")) as f:
        text = f.read()
    text = re.sub(r'^(param\s+ConnectionRequestURL\s+\S+\s+\S+\s+"http://127\.0\.0\.1:)7547/"',
                  rf'\g<1>{free_port()}/"', text, flags=re.M)
    items = params // 10
    table = ("object X_BENCH InternetGatewayDevice.X_Bench.\n"
             f"object X_BENCH_ITEM InternetGatewayDevice.X_Bench.Item.{{i}}. init={items} max={items}\n"
             + "".join(f"param  P{i}  string(64)  w  \"value {i} <&>\"\n" for i in range(10)))
    at = text.index("object CWMP_CFG")
    with open(path, "w") as f:
        f.write(text[:at] + table + text[at:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(SOURCE, "build", "bin"))
    ap.add_argument("--params", type=int, default=100000)
    ap.add_argument("--tls", action="store_true")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="cwmp-answer-memory-")
    env = dict(os.environ, CWMP_STATE_DIR=os.path.join(work, "state"), CWMP_RUN_DIR=os.path.join(work, "run"),
               CWMP_MODEL=os.path.join(work, "big.model"), CWMP_TICK_MS="100")
    model(env["CWMP_MODEL"], args.params)
    script = [{"inform": {"gate": "idle"}, "requests": [
        {"method": "GetParameterValues", "names": ["InternetGatewayDevice."]},
        {"method": "GetParameterNames", "path": "InternetGatewayDevice.", "next_level": False}]}]
    options = {}
    if args.tls:
        certs = os.path.join(work, "certs")
        subprocess.run([os.path.join(SOURCE, "tools", "make-test-certs"), certs], check=True,
                       stdout=subprocess.DEVNULL)
        env["CWMP_CERT_DIR"] = certs
        options = {"cert": os.path.join(certs, "server.crt"), "key": os.path.join(certs, "server.key")}
    acs = ScriptedAcs(script, **options)
    acs.start()
    agent = None
    try:
        url = f"https://localhost:{acs.port}/acs" if args.tls else acs.url
        subprocess.run([os.path.join(args.bin, "cwmpctl"), "set", MS + "URL", url], env=env, check=True)
        agent = subprocess.Popen([os.path.join(args.bin, "cwmpd"), "-f"], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        acs.wait_messages("Inform", 1, timeout=300)
        idle_private = kib(agent.pid, "smaps_rollup", "Private_Dirty")
        # The peak so far is the start-up's (the model read whole): start counting from now.
        with open(f"/proc/{agent.pid}/clear_refs", "w") as f:
            f.write("5")
        idle_hwm = kib(agent.pid, "status", "VmHWM")
        peak = [idle_private]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], kib(agent.pid, "smaps_rollup", "Private_Dirty"))
                time.sleep(0.001)

        sampler = threading.Thread(target=sample)
        sampler.start()
        acs.open_gate("idle")
        acs.wait_sessions(1, timeout=600)
        done.set()
        sampler.join()
        hwm = kib(agent.pid, "status", "VmHWM")
        values, = acs.messages("GetParameterValuesResponse")
        names, = acs.messages("GetParameterNamesResponse")
        print(f"model: default + {args.params} parameters, {'TLS' if args.tls else 'plain HTTP'}")
        print(f"GetParameterValuesResponse {len(values.exchange.body)} bytes, {len(values.params)} parameters; "
              f"GetParameterNamesResponse {len(names.exchange.body)} bytes, "
              f"{names.text.count('<ParameterInfoStruct>')} names; session {acs.sessions()[0].state}")
        print(f"Private_Dirty idle {idle_private} KiB, peak sampled {peak[0]} KiB: +{peak[0] - idle_private} KiB")
        print(f"VmHWM idle {idle_hwm} KiB, after the answers {hwm} KiB: +{hwm - idle_hwm} KiB")
    finally:
        if agent:
            agent.kill()
            agent.wait()
        acs.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
