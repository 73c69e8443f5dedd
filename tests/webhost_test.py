"""tavro-studio-web driven as a browser drives it: its page, its operations, its event stream and its shell log."""

import base64
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import zipfile

from process_support import read_files, start_web_host, stop, wait_for

NO_ACTION = {"tool": "", "phase": "", "message": "", "pack_id": "", "at": ""}
EXPORT_DIALOG = {
    "kind": "save-file",
    "title": "Exportar .tpack",
    "filters": [{"name": "Tavro Pack (.tpack)", "pattern": "*.tpack"}],
    "suggested": "mi-pack-0.1.0.tpack",
}
IMPORT_DIALOG = {
    "kind": "open-file",
    "title": "Importar .tpack / .tavropack",
    "filters": [{"name": "Tavro Pack", "pattern": "*.tpack;*.tavropack;*.zip;*.json"}],
    "suggested": "",
}


def listen_addresses(port):
    """Local addresses (as /proc/net/tcp spells them) with a listener on port; None where /proc cannot tell."""
    found, readable = set(), False
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        readable = True
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            address, hex_port = local.rsplit(":", 1)
            if state == "0A" and int(hex_port, 16) == port:
                found.add(address)
    return found if readable else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebHost:
    """One tavro-studio-web process on its own data directory, stopped at the test's cleanup."""

    def __init__(self, test, data_dir, *args):
        self.dir = data_dir
        self.lock_path = os.path.join(data_dir, "studio.lock")
        self.proc, self.port, self.token = start_web_host(data_dir, args)
        test.addCleanup(self.stop)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if not self.proc.stdout.closed:
            self.rest = stop(self.proc, sig, timeout)  # what followed the address line
        return self.proc.wait()

    def http(self, method, path, body=None, headers=None, port=None):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=10)
        try:
            conn.request(method, path, body, headers or {})
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def shell(self, method, path, body=None, token=None):
        return self.http(method, path, body, {"X-Shell-Token": token or self.token})

    def call(self, name, *args):
        status, _, body = self.shell("POST", f"/_shell/call/{name}", json.dumps(list(args)))
        assert status == 200, (name, status, body)
        return json.loads(body)

    def queue(self, *answers):
        status, _, body = self.shell("POST", "/_shell/dialogs", json.dumps(list(answers)))
        assert status == 200, (status, body)

    def log(self):
        status, _, body = self.shell("GET", "/_shell/log")
        assert status == 200, (status, body)
        return json.loads(body)

    def bridge(self):
        assert wait_for(lambda: os.path.exists(self.lock_path)), "no lock file"
        with open(self.lock_path) as f:
            return json.load(f)

    def post_event(self, event):
        lock = self.bridge()
        status, _, body = self.http("POST", "/event", json.dumps(event),
                                    {"X-Tavromodpack-Token": lock["token"]}, port=lock["port"])
        assert (status, body) == (200, b'{"ok":true}\n'), (status, body)


class EventStream:
    """A subscriber to /_shell/events; next() gives each event as {"name": ..., "data": ...}."""

    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.conn.request("GET", f"/_shell/events?token={token}")
        self.resp = self.conn.getresponse()

    def next(self):
        data = None
        for _ in range(100):
            line = self.resp.readline()
            if not line:
                raise AssertionError("the event stream ended")
            line = line.rstrip(b"\r\n")
            if line.startswith(b":"):
                continue  # a comment, such as a keep-alive
            if not line and data is not None:
                event = json.loads(data)
                assert list(event) == ["name", "data"], event
                return event
            # The page listens with onmessage: a named SSE event ("event: ...") would never reach it.
            assert line.startswith(b"data: ") and data is None, line
            data = line[len(b"data: "):]
        raise AssertionError("no event in 100 lines")

    def close(self):
        self.conn.close()


class WebHostTest(unittest.TestCase):
    def setUp(self):
        # A quote and a non-ASCII letter: paths reach the page inside JSON texts.
        tmp = tempfile.TemporaryDirectory(prefix='web "q" \u00f1-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.workspace = os.path.join(self.dir, "workspace")

    def start(self, *args):
        return WebHost(self, self.dir, *args)

    def test_prints_its_url_once_and_exits_cleanly_on_a_signal(self):
        tokens = set()
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                host = self.start()
                tokens.add(host.token)
                self.assertTrue(os.path.isdir(self.workspace))
                lock = host.bridge()
                self.assertEqual(lock["pid"], host.proc.pid)
                for port in (host.port, lock["port"]):
                    self.assertIn(listen_addresses(port), ({"0100007F"}, None), f"port {port} beyond loopback")
                # An open event stream never ends by itself; shut-down must not wait for it.
                stream = EventStream(host.port, host.token)
                self.addCleanup(stream.close)
                self.assertEqual(host.stop(sig, timeout=6), 0)
                self.assertFalse(os.path.exists(host.lock_path))
                self.assertEqual(host.rest, b"", "one line only on stdout")
        self.assertEqual(len(tokens), 2, "a new token each run")

    def test_port_option_and_quit_operation(self):
        port = free_port()
        host = self.start("--port", str(port))
        self.assertEqual(host.port, port)
        self.assertEqual(host.call("Quit"), {"ok": True, "result": None})
        self.assertEqual(host.stop(timeout=6), 0)
        self.assertFalse(os.path.exists(host.lock_path))

    def test_serves_the_page_with_the_adapter_before_the_app_script(self):
        host = self.start()
        status, headers, body = host.http("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"), headers["Content-Type"])
        page = body.decode()
        scripts = list(re.finditer(r"<script\b([^>]*)>(.*?)</script>", page, re.S))
        sources = [re.search(r"""\bsrc=["']?([^"' >]+)""", tag[1]) for tag in scripts]
        # The page's own scripts are its files, beside index.html; the shell's come from /_shell/.
        own = [n for n, src in enumerate(sources) if src and not src[1].startswith("/_shell/")]
        self.assertIn("app.js", [sources[n][1].removeprefix("./").removeprefix("/") for n in own], "no app.js script tag")
        first = own[0]

        def code(n):
            """A script's text: inline, or fetched as the browser would fetch it, without a token."""
            if sources[n] is None:
                return scripts[n][2]
            status, headers, body = host.http("GET", urllib.parse.urljoin("/", sources[n][1]))
            self.assertEqual(status, 200, sources[n][1])
            self.assertIn("javascript", headers["Content-Type"])
            return body.decode()

        # Only a script that runs before the page's own can have the adapter ready for it.
        self.assertTrue(any("window.tavroShell" in code(n) for n in range(first)), "no shell adapter before the page's scripts")
        for n in own:
            code(n)  # each of the page's scripts is served, as JavaScript

        for path, status in [("/app.js", 200), ("/style.css", 200), ("/nope.js", 404), ("/app.js/x", 404)]:
            with self.subTest(path=path):
                self.assertEqual(host.http("GET", path)[0], status)
        for path in ["/../../../../../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                     "/..%2f..%2f..%2f..%2f..%2f..%2f..%2fetc%2fpasswd"]:
            with self.subTest(path=path):
                status, _, body = host.http("GET", path)
                self.assertIn(status, (400, 403, 404))
                self.assertNotIn(b"root:", body)

    def test_host_header_must_name_this_server(self):
        host = self.start()
        port, other = host.port, host.port + 1 if host.port < 65535 else host.port - 1
        call = ("POST", "/_shell/call/Version", b"[]", {"X-Shell-Token": host.token})
        page = ("GET", "/", None, {})
        events = ("GET", f"/_shell/events?token={host.token}", None, {})
        log = ("GET", "/_shell/log", None, {"X-Shell-Token": host.token})
        for name in (f"127.0.0.1:{port}", f"localhost:{port}"):
            for method, path, body, headers in (page, call):
                with self.subTest(host=name, path=path):
                    self.assertEqual(host.http(method, path, body, {**headers, "Host": name})[0], 200)
        for name in (f"evil.example:{port}", f"127.0.0.1:{other}", f"localhost:{other}", "127.0.0.1",
                     f"127.0.0.1:{port}.evil.example", f"evil.example:{port}@127.0.0.1:{port}"):
            for method, path, body, headers in (page, call, events, log):
                with self.subTest(host=name, path=path):
                    self.assertEqual(host.http(method, path, body, {**headers, "Host": name})[0], 403)

        for request in (b"GET / HTTP/1.1\r\n\r\n", b"GET / HTTP/1.0\r\n\r\n", b"GET / HTTP/1.1\r\nHost:\r\n\r\n"):
            with self.subTest(request=request), socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                status = s.recv(64).split(b" ")[1]
                self.assertIn(status, (b"400", b"403"))

        # curl naming the server "localhost", as a browser would, without leaving 127.0.0.1.
        run = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                              "--resolve", f"localhost:{port}:127.0.0.1", "-H", f"X-Shell-Token: {host.token}",
                              "--data-binary", "[]", f"http://localhost:{port}/_shell/call/Version"],
                             capture_output=True, timeout=30)
        self.assertEqual(run.stdout, b"200", run.stderr)

    def test_shell_routes_need_the_token(self):
        host = self.start()
        token = host.token
        wrong = [None, "", token[:-1] + ("0" if token[-1] != "0" else "1"), token.upper(), token + "0", token[:-1]]
        for bad in wrong:
            headers = {} if bad is None else {"X-Shell-Token": bad}
            with self.subTest(token=bad):
                self.assertEqual(host.http("POST", "/_shell/call/Version", b"[]", headers)[0], 401)
                self.assertEqual(host.http("GET", "/_shell/log", None, headers)[0], 401)
                self.assertEqual(host.http("POST", "/_shell/dialogs", b'["/x"]', headers)[0], 401)
                query = "" if bad is None else f"?token={bad}"
                self.assertEqual(host.http("GET", f"/_shell/events{query}")[0], 401)
        self.assertEqual(host.http("POST", f"/_shell/call/Version?token={token}", b"[]")[0], 401)
        for name in ("Nope", "version", "", "Version/x"):
            with self.subTest(name=name):
                self.assertEqual(host.shell("POST", f"/_shell/call/{name}", b"[]")[0], 404)

    def test_operations_answer_with_their_result_or_their_error(self):
        host = self.start()
        bridge_port = host.bridge()["port"]
        for name, args, reply in [
            ("Version", [], {"ok": True, "result": "1.0.0"}),
            ("WorkDir", [], {"ok": True, "result": self.workspace}),
            ("ListProjects", [], {"ok": True, "result": []}),
            ("MCPConnectedHint", [], {"ok": True, "result": f"127.0.0.1:{bridge_port}"}),
            ("LastMCPAction", [], {"ok": True, "result": NO_ACTION}),
            ("LoadProject", ["nope"],
             {"ok": False, "error": f"open {self.workspace}/nope/manifest.json: No such file or directory"}),
            ("SaveProject", [{"display_name": "x"}], {"ok": False, "error": "falta id"}),
        ]:
            with self.subTest(name=name):
                self.assertEqual(host.call(name, *args), reply)

        made = host.call("NewProject", "Mi Pack", "")
        self.assertTrue(made["ok"], made)
        manifest = made["result"]
        self.assertEqual(manifest["id"], "mi-pack")
        listed = host.call("ListProjects")
        self.assertEqual(len(listed["result"]), 1, listed)
        self.assertIn("mi-pack", json.dumps(listed["result"]))
        self.assertEqual(host.call("LoadProject", "mi-pack"), {"ok": True, "result": manifest})

        manifest["display_name"] = 'Otro <nombre> "\u00f1"'
        self.assertTrue(host.call("SaveProject", manifest)["ok"])
        self.assertEqual(host.call("LoadProject", "mi-pack")["result"]["display_name"], manifest["display_name"])
        self.assertTrue(os.path.isfile(os.path.join(self.workspace, "mi-pack", "manifest.json")))
        url = host.call("DefaultUpdaterURL", "mi-pack")["result"]
        self.assertRegex(url, r"^https://[^/]+/dl/tavro/modpacks/mi-pack/version\.json$")

        # Arguments that do not fit are the operation's error or a refused request, never a dead host.
        self.assertFalse(host.call("LoadProject")["ok"])
        for body in (b"not json", b'{"a": 1}', b""):
            with self.subTest(body=body):
                status, _, reply = host.shell("POST", "/_shell/call/LoadProject", body)
                self.assertIn(status, (200, 400))
                if status == 200:
                    self.assertFalse(json.loads(reply)["ok"])
        self.assertEqual(host.call("Version"), {"ok": True, "result": "1.0.0"})

    def test_a_fifo_or_a_device_chosen_as_icon_or_archive_is_refused_at_once_and_sigterm_still_ends_it(self):
        host = self.start()
        self.assertTrue(host.call("NewProject", "Mi Pack", "")["ok"])
        fifo = os.path.join(self.dir, "icono.png")
        os.mkfifo(fifo)
        for operation, args, path in [("SetIconFromDialog", ["mi-pack"], fifo),
                                      ("SetIconFromDialog", ["mi-pack"], "/dev/zero"),
                                      ("ImportTPack", [], fifo)]:
            with self.subTest(operation=operation, path=path):
                host.queue(path)
                self.assertEqual(host.call(operation, *args), {"ok": False, "error": f"{path} no es un archivo normal"})
        self.assertFalse(os.path.exists(os.path.join(self.workspace, "mi-pack", "icon.png")))
        self.assertEqual(host.stop(), 0)

    def test_dialogs_take_queued_answers_in_order_and_the_log_keeps_every_request(self):
        host = self.start()
        self.assertTrue(host.call("NewProject", "Mi Pack", "")["ok"])
        first, second = os.path.join(self.dir, "first.tpack"), os.path.join(self.dir, "second.tpack")

        self.assertEqual(host.call("ImportTPack"), {"ok": True, "result": None})
        # A refused queue request queues nothing: the next dialog still cancels.
        self.assertEqual(host.shell("POST", "/_shell/dialogs", json.dumps([first]), token="0" * 48)[0], 401)
        self.assertEqual(host.call("ExportTPack", "mi-pack"), {"ok": True, "result": ""})
        self.assertEqual(host.call("WindowMinimise"), {"ok": True, "result": None})

        host.queue(first, "", second)
        for answer in (first, "", second, ""):
            with self.subTest(answer=answer):
                self.assertEqual(host.call("ExportTPack", "mi-pack"), {"ok": True, "result": answer})
        for path in (first, second):
            with zipfile.ZipFile(path) as archive:
                self.assertIn("manifest.json", archive.namelist())
        self.assertEqual(host.call("WindowToggleMaximise"), {"ok": True, "result": None})

        host.queue(os.path.join(self.dir, "missing.tpack"))
        failed = host.call("ImportTPack")
        self.assertFalse(failed["ok"], failed)
        self.assertTrue(failed["error"])

        asked = [entry for entry in host.log() if entry["kind"] != "log"]
        self.assertEqual(asked, [
            IMPORT_DIALOG, EXPORT_DIALOG, {"kind": "window", "command": "minimise"},
            EXPORT_DIALOG, EXPORT_DIALOG, EXPORT_DIALOG, EXPORT_DIALOG,
            {"kind": "window", "command": "toggle-maximise"}, IMPORT_DIALOG,
        ])

    def test_events_reach_every_subscriber_connected_at_the_time(self):
        host = self.start()
        first, second = EventStream(host.port, host.token), EventStream(host.port, host.token)
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        for stream in (first, second):
            self.assertEqual(stream.resp.status, 200)
            self.assertTrue(stream.resp.headers["Content-Type"].startswith("text/event-stream"))

        # A line feed in the data must stay escaped inside the single data line.
        message = 'dos\nl\u00edneas "<&>"'
        host.post_event({"tool": "t", "phase": "start", "message": message, "at": "x"})
        action = {"tool": "t", "phase": "start", "message": message, "pack_id": "", "at": "x"}
        for stream in (first, second):
            self.assertEqual(stream.next(), {"name": "mcp:action", "data": action})

        first.close()  # a departed subscriber must not disturb the others
        host.post_event({"pack_id": "p", "phase": "refresh", "at": "y"})
        action = {"tool": "", "phase": "refresh", "message": "", "pack_id": "p", "at": "y"}
        self.assertEqual(second.next(), {"name": "mcp:action", "data": action})
        self.assertEqual(second.next(), {"name": "mcp:refresh", "data": "p"})
        self.assertEqual(host.call("LastMCPAction"), {"ok": True, "result": action})


if __name__ == "__main__":
    unittest.main()


class LongWorkTest(unittest.TestCase):
    """Export and import of a pack of about 200 MB, watched through the event stream and cancelled mid-way."""

    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory(prefix="web-long-")
        cls.tmp = tmp
        cls.dir = tmp.name
        cls.pack = os.path.join(cls.dir, "workspace", "mi-pack")
        os.makedirs(os.path.join(cls.pack, "mods"))
        with open(os.path.join(cls.pack, "manifest.json"), "w") as f:
            json.dump({"id": "mi-pack", "display_name": "Mi Pack", "pack_version": "0.1.0"}, f)
        # Base64 of random bytes: Deflate has real work on it (it shrinks to three quarters), where bytes
        # that cannot shrink are only copied and the export is over before anyone can watch or cancel it.
        for n in range(4):
            with open(os.path.join(cls.pack, "mods", f"mod{n}.jar"), "wb") as f:
                for _ in range(50):
                    f.write(base64.b64encode(os.urandom(3 << 18)))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.host = WebHost(self, self.dir)
        self.stream = EventStream(self.host.port, self.host.token)
        self.addCleanup(self.stream.close)

    def progress_events(self, until):
        """The stream's tpack:progress data until `until(data)` holds for one of them."""
        seen = []
        while True:
            event = self.stream.next()
            if event["name"] != "tpack:progress":
                continue
            seen.append(event["data"])
            if until(event["data"]):
                return seen

    def call_long(self, name, *args):
        """A call that may outlast the HTTP client's 10 s timeout on a busy machine."""
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=300)
        try:
            conn.request("POST", f"/_shell/call/{name}", json.dumps(list(args)), {"X-Shell-Token": self.host.token})
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def in_background(self, name, *args):
        result = {}
        thread = threading.Thread(target=lambda: result.update(self.call_long(name, *args)))
        thread.start()
        return thread, result

    def test_export_reports_progress_to_its_total_and_a_listener_changes_no_byte(self):
        watched, quiet = os.path.join(self.dir, "watched.tpack"), os.path.join(self.dir, "quiet.tpack")
        self.host.queue(watched)
        thread, result = self.in_background("ExportTPack", "mi-pack")
        events = self.progress_events(lambda data: data["done"] == data["total"])
        thread.join(300)
        self.assertEqual(result, {"ok": True, "result": watched})
        self.assertGreaterEqual(len(events), 3, events)
        self.assertEqual({(e["op"], e["pack_id"]) for e in events}, {("export", "mi-pack")})
        self.assertEqual(len({e["total"] for e in events}), 1)
        self.assertGreater(events[0]["total"], 200 << 20)
        self.assertEqual([e["done"] for e in events], sorted(e["done"] for e in events))

        self.stream.close()
        self.host.queue(quiet)
        self.assertEqual(self.call_long("ExportTPack", "mi-pack"), {"ok": True, "result": quiet})
        # The same bytes but for the manifest, whose updated_at each export stamps with its own second:
        # every other entry's compressed data, byte for byte.
        def raw_entries(path):
            entries = {}
            with zipfile.ZipFile(path) as archive, open(path, "rb") as f:
                for info in archive.infolist():
                    f.seek(info.header_offset + 26)
                    name_len, extra_len = int.from_bytes(f.read(2), "little"), int.from_bytes(f.read(2), "little")
                    f.seek(name_len + extra_len, os.SEEK_CUR)
                    entries[info.filename] = (info.CRC, f.read(info.compress_size))
            return entries
        first, second = raw_entries(watched), raw_entries(quiet)
        self.assertEqual(list(first), list(second))
        for name in first:
            if name != "manifest.json":
                self.assertTrue(first[name] == second[name], name)

    def test_cancel_operation_stops_an_export_and_leaves_no_file(self):
        chosen = os.path.join(self.dir, "cancelled.tpack")
        self.host.queue(chosen)
        thread, result = self.in_background("ExportTPack", "mi-pack")
        self.progress_events(lambda data: True)
        self.assertEqual(self.host.call("CancelOperation"), {"ok": True, "result": None})
        thread.join(10)
        self.assertFalse(thread.is_alive())
        self.assertEqual(result, {"ok": False, "error": "cancelado"})
        self.assertFalse(os.path.exists(chosen))
        self.assertEqual([n for n in os.listdir(self.dir) if "cancelled" in n], [])

    def test_a_cancelled_import_leaves_the_pack_as_it_was(self):
        archive = os.path.join(self.dir, "import.tpack")
        if not os.path.exists(archive):
            self.host.queue(archive)
            self.assertTrue(self.call_long("ExportTPack", "mi-pack")["ok"])
            self.progress_events(lambda data: data["done"] == data["total"])
        workspace = os.path.join(self.dir, "workspace")
        before = read_files(self.pack)

        self.host.queue(archive)
        thread, result = self.in_background("ImportTPack", "replace")
        # Past any report the export before it may still have queued.
        first = self.progress_events(lambda data: data["op"] == "import")[-1]
        self.assertEqual((first["op"], first["pack_id"]), ("import", "mi-pack"))
        self.host.call("CancelOperation")
        thread.join(10)
        self.assertEqual(result, {"ok": False, "error": "cancelado"})
        self.assertEqual(read_files(self.pack), before)
        self.assertEqual([n for n in os.listdir(workspace) if n.startswith("_import_")], [])

    def test_sigterm_during_an_export_of_a_gigabyte_cancels_it_and_ends_cleanly(self):
        grande = os.path.join(self.dir, "workspace", "grande")
        os.makedirs(grande, exist_ok=True)
        with open(os.path.join(grande, "manifest.json"), "w") as f:
            json.dump({"id": "grande", "display_name": "Grande", "pack_version": "0.1.0"}, f)
        with open(os.path.join(grande, "datos.bin"), "wb") as f:
            f.truncate(1 << 30)  # sparse: nothing to write, every byte still read and compressed
        chosen = os.path.join(self.dir, "interrupted.tpack")
        self.host.queue(chosen)
        thread, _ = self.in_background("ExportTPack", "grande")
        self.progress_events(lambda data: True)
        self.host.proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        # Hang guard, generous for a shared machine: the cancel stops the export within a chunk.
        self.assertEqual(self.host.proc.wait(timeout=10), 0)
        print(f"\nSIGTERM during the export: exited {time.monotonic() - signalled:.2f} s after it", flush=True)
        thread.join(10)
        self.assertFalse(os.path.exists(self.host.lock_path))
        self.assertEqual([n for n in os.listdir(self.dir) if "interrupted" in n], [])
