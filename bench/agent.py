#!/usr/bin/env python3
"""tavro-mcp, the studio's MCP agent, as an assistant's client meets it.

  agent.py MODS_JSON BUILD_DIR WORK_DIR

BUILD_DIR is a release build; MODS_JSON is the suite's 10,000-mod manifest.
Two figures, each the median of its runs:

- start: from spawning tavro-mcp to its answer to `initialize`, the first thing
  every client waits for;
- add_mod: in one session, from writing a tools/call of add_mod on the
  10,000-mod pack to its answer: the manifest read, the list checked for the
  id, the entry appended and the file written (the first call is a warm-up).

No studio runs, so the agent reports to nobody (it finds no studio.lock).
Prints one JSON object per line on stdout; it asserts no speed: it reports.
"""
import json
import os
import shutil
import subprocess
import sys
import time

from support import median, peak_rss_mib, say

RUNS = 30


def message(**fields):
    return (json.dumps({"jsonrpc": "2.0", **fields}) + "\n").encode()


INITIALIZE = message(id=0, method="initialize",
                     params={"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}})


def spawn(binary, data):
    return subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env={**os.environ, "TAVROSTUDIO_DIR": data})


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: agent.py MODS_JSON BUILD_DIR WORK_DIR")
    mods_json, build, work = (os.path.abspath(a) for a in sys.argv[1:])
    binary = os.path.join(build, "agent", "tavro-mcp")
    data = os.path.join(work, "agent")
    shutil.rmtree(data, ignore_errors=True)
    pack = os.path.join(data, "workspace", "many-mods")
    os.makedirs(pack)
    shutil.copy(mods_json, os.path.join(pack, "manifest.json"))

    say("agent: start to initialize")
    starts = []
    for _ in range(RUNS):
        began = time.perf_counter()
        proc = spawn(binary, data)
        proc.stdin.write(INITIALIZE)
        proc.stdin.flush()
        reply = proc.stdout.readline()
        starts.append((time.perf_counter() - began) * 1000)
        assert b'"protocolVersion"' in reply, reply
        proc.stdin.close()
        proc.wait()

    say("agent: add_mod on 10,000 mods")
    proc = spawn(binary, data)
    proc.stdin.write(INITIALIZE)
    proc.stdin.flush()
    proc.stdout.readline()
    calls = []
    for i in range(RUNS + 1):
        request = message(id=i + 1, method="tools/call",
                          params={"name": "add_mod", "arguments": {"pack_id": "many-mods", "mod": {"id": f"bench-{i}"}}})
        began = time.perf_counter()
        proc.stdin.write(request)
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        elapsed = (time.perf_counter() - began) * 1000
        assert "isError" not in reply["result"], reply
        if i:
            calls.append(elapsed)
    rss = peak_rss_mib(proc.pid)
    proc.stdin.close()
    proc.wait()

    print(json.dumps(dict(measure=f"agent: start to initialize reply (median of {RUNS})", ours=median(starts),
                          unit="ms", goal="< 20 ms")))
    print(json.dumps(dict(measure=f"agent: add_mod, 10,000 mods (median of {RUNS})", ours=median(calls), unit="ms",
                          goal="< 50 ms", rss_mib=rss)))


if __name__ == "__main__":
    main()
