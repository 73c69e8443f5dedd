"""Several programs writing one pack at once: agents, the studio's save through the web host and tpack.

Every change a program was told succeeded must be in the pack at the end, and the manifest must read
whole at every moment. TAVRO_SOAK_SECONDS sets how long the writers run (`make soak` runs them for 30 s).
"""

import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from process_support import start_web_host, stop

MCP_BIN = os.path.abspath(os.environ.get("TAVRO_MCP_BIN", "build/dev/agent/tavro-mcp"))
TPACK_BIN = os.path.abspath(os.environ.get("TPACK_BIN", "build/dev/cli/tpack"))
SOAK_SECONDS = float(os.environ.get("TAVRO_SOAK_SECONDS", "5"))


class Agent:
    """One tavro-mcp process, spoken to line by line; calls may overlap."""

    def __init__(self, test, data_dir):
        self.proc = subprocess.Popen([MCP_BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env={**os.environ, "TAVROSTUDIO_DIR": data_dir})
        self.lock = threading.Lock()
        self.pending = {}
        self.next_id = 0
        self.reader = threading.Thread(target=self.read_answers, daemon=True)
        self.reader.start()
        test.addCleanup(self.close)
        self.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                    "clientInfo": {"name": "writers", "version": "1"}}).result(30)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def read_answers(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            with self.lock:
                future = self.pending.pop(message.get("id"), None)
            if future:
                future.set_result(message)

    def send(self, message):
        with self.lock:
            self.proc.stdin.write((json.dumps(message) + "\n").encode())
            self.proc.stdin.flush()

    def request(self, method, params):
        future = concurrent.futures.Future()
        with self.lock:
            self.next_id += 1
            request_id = self.next_id
            self.pending[request_id] = future
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        return future

    def start(self, tool, arguments):
        """The tool's call, under way: a future of (ok, structured result or error text)."""
        answer = self.request("tools/call", {"name": tool, "arguments": arguments})
        outcome = concurrent.futures.Future()

        def settle(done):
            result = done.result()["result"]
            if result.get("isError"):
                outcome.set_result((False, result["content"][0]["text"]))
            else:
                outcome.set_result((True, result["structuredContent"]))
        answer.add_done_callback(settle)
        return outcome

    def call(self, tool, arguments):
        return self.start(tool, arguments).result(60)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(30)
        self.proc.stdout.close()


def manifest_of(pack_dir):
    with open(os.path.join(pack_dir, "manifest.json"), encoding="utf-8") as f:
        return json.load(f)


class PackWritersTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavro-writers-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.workspace = os.path.join(self.dir, "workspace")
        os.makedirs(self.workspace)

    def write_pack(self, root, pack_id, display_name, files=()):
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "manifest.json"), "wb") as manifest:
            subprocess.run([TPACK_BIN, "new", pack_id, display_name], check=True, stdout=manifest)
        for name in files:
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(name)

    def test_an_import_takes_its_turn_among_the_edits_of_its_pack(self):
        source = os.path.join(self.dir, "source", "race")
        self.write_pack(source, "race", "importado", ["overrides/from-archive.cfg"])
        archive = os.path.join(self.dir, "race.tpack")
        subprocess.run([TPACK_BIN, "export", source, archive], check=True)
        agent = Agent(self, self.dir)
        race = os.path.join(self.workspace, "race")
        for round_ in range(8):
            shutil.rmtree(race, ignore_errors=True)
            self.write_pack(race, "race", "viejo")
            calls = [agent.start("import_pack", {"path": archive, "mode": "replace"})]
            calls += [agent.start("add_mod", {"pack_id": "race", "mod": {"id": f"m{round_}-{i}"}}) for i in range(6)]
            outcomes = [c.result(60) for c in calls]
            self.assertTrue(all(ok for ok, _ in outcomes), outcomes)
            manifest = manifest_of(race)
            # The archive's files go with the archive's manifest, never with the one it replaced.
            self.assertTrue(os.path.exists(os.path.join(race, "overrides", "from-archive.cfg")))
            self.assertEqual(manifest["display_name"], "importado", round_)
            added = {f"m{round_}-{i}" for i in range(6)}
            self.assertLessEqual({mod["id"] for mod in manifest["mods"] or []}, added)

    def test_agents_the_studio_and_tpack_lose_no_acknowledged_change(self):
        pack = os.path.join(self.workspace, "soak")
        self.write_pack(pack, "soak", "Soak")
        agents = [Agent(self, self.dir), Agent(self, self.dir)]
        host, port, token = start_web_host(self.dir)
        self.addCleanup(stop, host, signal.SIGTERM)
        def studio_call(name, *args):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            try:
                conn.request("POST", f"/_shell/call/{name}", json.dumps(list(args)), {"X-Shell-Token": token})
                reply = json.loads(conn.getresponse().read())
            finally:
                conn.close()
            self.assertTrue(reply["ok"], reply)
            return reply["result"]

        deadline = time.monotonic() + SOAK_SECONDS
        start = manifest_of(pack)
        acked = {"mods": set(), "author": start["author"], "description": start["description"]}
        failures = []
        guard = threading.Lock()

        def agent_writer(index):
            n = 0
            while time.monotonic() < deadline:
                n += 1
                ok, result = agents[index].call("add_mod", {"pack_id": "soak", "mod": {"id": f"a{index}-{n}"}})
                if not ok:
                    failures.append(result)
                    continue
                with guard:
                    acked["mods"].add(f"a{index}-{n}")
                if index == 1 and n % 3 == 0:
                    ok, result = agents[index].call("update_pack", {"pack_id": "soak", "changes": {"author": f"b{n}"}})
                    if ok:
                        with guard:
                            acked["author"] = f"b{n}"
                    else:
                        failures.append(result)

        def studio_writer():
            n = 0
            while time.monotonic() < deadline:
                n += 1
                loaded = studio_call("LoadProject", "soak")
                studio_call("SaveProject", {**loaded, "description": f"s{n}"}, loaded)
                with guard:
                    acked["description"] = f"s{n}"

        def tpack_writer():
            while time.monotonic() < deadline:
                done = subprocess.run([TPACK_BIN, "fmt", "-w", os.path.join(pack, "manifest.json")],
                                      stderr=subprocess.PIPE)
                if done.returncode != 0:
                    failures.append(done.stderr.decode())

        torn = []

        def reader():
            while time.monotonic() < deadline:
                try:
                    manifest_of(pack)
                except (ValueError, OSError) as error:
                    torn.append(repr(error))

        threads = [threading.Thread(target=agent_writer, args=(0,)), threading.Thread(target=agent_writer, args=(1,)),
                   threading.Thread(target=studio_writer), threading.Thread(target=tpack_writer),
                   threading.Thread(target=reader)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

        self.assertEqual(failures, [])
        self.assertEqual(torn, [])
        manifest = manifest_of(pack)
        self.assertGreater(len(acked["mods"]), 10)
        self.assertEqual({mod["id"] for mod in manifest["mods"]}, acked["mods"])
        self.assertEqual(manifest["description"], acked["description"])
        self.assertEqual(manifest["author"], acked["author"])


if __name__ == "__main__":
    unittest.main()
