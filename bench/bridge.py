#!/usr/bin/env python3
"""The agent bridge under load, beside nginx serving a static file.

  bridge.py BUILD_DIR WORK_DIR

BUILD_DIR is a release build. The web host (tavro-studio-web, which starts the
same bridge as the window) runs with a data directory of its own under WORK_DIR
and no page attached, so each event is stored and handed to no subscriber: what
is measured is the HTTP path, the token check, the body's parse and the store.
wrk sends keep-alive POST /event requests (bench/bridge_event.lua) at 1
connection on 1 thread and at 64 connections on 2 threads; nginx gets the same
wrk settings as GET of a 12-byte file, with as many worker processes (2) as the
bridge has server threads, access log off and no limit on requests per kept-alive
connection, since the bridge has none either.

Both servers run side by side and take turns, several rounds of a few seconds
each, and each figure is the median of its rounds: on a shared machine the
background load changes from one second to the next, and turns spread it over
both. wrk's latency percentiles are corrected for coordinated omission (a stall
counts for the requests that would have been sent during it), so a scheduling
hiccup of the machine shows in the p99 of either server.

Prints one JSON object per line on stdout; what it is doing goes to stderr. It
asserts no speed: it reports.
"""
import json
import os
import shutil
import socket
import subprocess
import time

from support import WebHost, arguments, median, peak_rss_mib, say, stop

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "bridge_event.lua")
SECONDS = 5  # per round
ROUNDS = 3
WARMUP_SECONDS = 2
LOADS = [(1, 1), (64, 2)]  # (connections, wrk threads)
REPLY = b'{"ok":true}\n'  # what the bridge answers an event; nginx serves the same bytes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(check, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.02)
    return False


def wrk(url, connections, threads, seconds, token=None):
    """wrk's figures for one run: requests per second and latency percentiles in ms."""
    env = dict(os.environ)
    env.pop("BENCH_TOKEN", None)
    if token:
        env["BENCH_TOKEN"] = token
    run = subprocess.run(["wrk", "--latency", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "-s", LUA, url], env=env, capture_output=True, text=True, check=True)
    line = next((l for l in run.stdout.splitlines() if l.startswith("wrk-json ")), None)
    if line is None:
        raise RuntimeError(f"wrk printed no summary:\n{run.stdout}{run.stderr}")
    figures = json.loads(line[len("wrk-json "):])
    if figures["non_2xx"]:
        raise RuntimeError(f"{url}: {figures['non_2xx']} of {figures['requests']} replies were not 2xx")
    if figures["socket_errors"]:
        say(f"  note: {figures['socket_errors']} socket errors")
    return {"rps": figures["requests"] / figures["seconds"],
            **{k.replace("_us", "_ms"): figures[k] / 1000 for k in ("p50_us", "p99_us", "max_us")}}


def start_bridge(build, work, processes):
    data = os.path.join(work, "data")
    os.makedirs(data)
    host = WebHost(build, data)
    processes.append(host.proc)
    with open(os.path.join(data, "studio.lock")) as f:
        lock = json.load(f)
    return host.proc, f"http://127.0.0.1:{lock['port']}/event", lock["token"]


def start_nginx(work, processes):
    root = os.path.join(work, "nginx")
    os.makedirs(os.path.join(root, "www"))
    os.makedirs(os.path.join(root, "temp"))
    with open(os.path.join(root, "www", "ok.json"), "wb") as f:
        f.write(REPLY)
    port = free_port()
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
master_process on;
worker_processes 2;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 1000000000;
  client_body_temp_path {root}/temp;
  proxy_temp_path {root}/temp;
  fastcgi_temp_path {root}/temp;
  uwsgi_temp_path {root}/temp;
  scgi_temp_path {root}/temp;
  server {{
    listen 127.0.0.1:{port};
    root {root}/www;
  }}
}}
""")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"  # sbin is often off a user's PATH
    proc = subprocess.Popen([nginx, "-p", root, "-e", os.path.join(root, "error.log"), "-c", conf],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes.append(proc)

    def answers():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return proc.poll() is not None
    if not wait_for(answers) or proc.poll() is not None:
        raise RuntimeError(f"nginx did not start; see {root}/error.log")
    return proc, f"http://127.0.0.1:{port}/ok.json"


def measure(servers):
    """For each load, ROUNDS turns of every server; the median of each figure per server and load."""
    for name, url, token in servers:
        say(f"{name}: warm-up {WARMUP_SECONDS} s")
        wrk(url, 64, 2, WARMUP_SECONDS, token)
    results = {}
    for connections, threads in LOADS:
        runs = {name: [] for name, _, _ in servers}
        for round_number in range(1, ROUNDS + 1):
            for name, url, token in servers:
                figures = wrk(url, connections, threads, SECONDS, token)
                runs[name].append(figures)
                say(f"{name}: {connections:>2} connections, {threads} threads, round {round_number}: "
                    f"{figures['rps']:>8.0f} requests/s, p50 {figures['p50_ms']:.3f} ms, "
                    f"p99 {figures['p99_ms']:.3f} ms, max {figures['max_ms']:.3f} ms")
        for name, figures in runs.items():
            results[name, connections] = {key: median([f[key] for f in figures]) for key in figures[0]}
    return results


def main():
    build, work = arguments("bridge")

    processes = []
    try:
        bridge, bridge_url, token = start_bridge(build, work, processes)
        _, nginx_url = start_nginx(work, processes)
        results = measure([("bridge", bridge_url, token), ("nginx", nginx_url, None)])
        rss = peak_rss_mib(bridge.pid)
    finally:
        for proc in processes:
            stop(proc)
    say(f"bridge peak RSS (VmHWM): {rss:.1f} MiB")

    for connections, _ in LOADS:
        mine, peer = results["bridge", connections], results["nginx", connections]
        label = f"{connections} connection{'s' if connections > 1 else ''}"
        rows = [(f"agent bridge POST /event, {label}: requests/s", mine["rps"], peer["rps"], "req/s",
                 ">= 0.5 x peer"),
                (f"agent bridge POST /event, {label}: p99 latency", mine["p99_ms"], peer["p99_ms"], "ms",
                 "< 5 ms" if connections == 64 else "report only")]
        for measure_name, value, peer_value, unit, goal in rows:
            print(json.dumps({"measure": measure_name, "ours": round(value, 3), "unit": unit, "goal": goal,
                              "peer": "nginx 2 workers, GET static file", "theirs": round(peer_value, 3),
                              "rss_mib": round(rss, 1)}, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
