"""The agent bridge's HTTP side, met as an agent meets it: through the lock file, with real clients."""

import contextlib
import datetime
import http.client
import json
import os
import re
import select
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from process_support import WEB_BIN, read_http_reply, start_web_host, stop, wait_for

PORTS = range(18764, 18772)
LOCK = re.compile(rb'\{\n  "pid": (\d+),\n  "port": (\d+),\n  "token": "([0-9a-f]{48})",\n'
                  rb'  "started_at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\n\}')
ORDER = ("tool", "phase", "message", "pack_id", "detail", "at")
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def near_now(text):
    at = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    return abs(datetime.datetime.now(datetime.timezone.utc) - at) < datetime.timedelta(hours=1)


def hold(stack, port):
    """Listens on port as some other program would; False when the port is already taken."""
    s = stack.enter_context(socket.socket())
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # TIME_WAIT from earlier tests is no owner
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        return False
    s.listen()
    return True


class WebHost:
    """A tavro-studio-web process, which starts the bridge; the bridge is found through the lock file."""

    def __init__(self, test, data_dir):
        self.lock_path = os.path.join(data_dir, "studio.lock")
        self.proc, self.web_port, self.web_token = start_web_host(data_dir)
        test.addCleanup(self.stop)

    def stop(self, timeout=10):
        stop(self.proc, signal.SIGTERM, timeout)
        return self.proc.returncode

    def lock(self):
        """The lock file's bytes and its fields (pid, port, token, started_at)."""
        assert wait_for(lambda: os.path.exists(self.lock_path)), "no lock file"
        with open(self.lock_path, "rb") as f:
            raw = f.read()
        match = LOCK.fullmatch(raw)
        assert match, raw
        self.port, self.token = int(match[2]), match[3].decode()
        return raw, int(match[1]), self.port, self.token, match[4].decode()

    def web(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=10)
        try:
            conn.request(method, path, body, {"X-Shell-Token": self.web_token})
            resp = conn.getresponse()
            assert resp.status == 200, (path, resp.status)
            return json.loads(resp.read())
        finally:
            conn.close()

    def call(self, name, *args):
        reply = self.web("POST", f"/_shell/call/{name}", json.dumps(list(args)))
        assert reply["ok"], reply
        return reply["result"]

    def events(self):
        """A subscriber to the page's event stream."""
        conn = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=10)
        conn.request("GET", f"/_shell/events?token={self.web_token}")
        resp = conn.getresponse()
        assert resp.status == 200, resp.status

        def next_event():
            data = None
            for _ in range(100):
                line = resp.readline().rstrip(b"\r\n")
                if line.startswith(b":"):
                    continue
                if not line and data is not None:
                    return json.loads(data)
                assert line.startswith(b"data: "), line
                data = line[len(b"data: "):]
            raise AssertionError("no event in 100 lines")

        return conn, next_event


class BridgeHttpTest(unittest.TestCase):
    def setUp(self):
        # "&", "<" and ">" in the data directory: /health must escape them inside its JSON.
        tmp = tempfile.TemporaryDirectory(prefix="bridge&<x>-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def start(self):
        self.host = WebHost(self, self.dir)
        return self.host

    def bridge(self, method, path, body=None, token=True, headers=None):
        headers = dict(headers or {})
        if token is not None:
            headers["X-Tavromodpack-Token"] = self.host.token if token is True else token
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=10)
        try:
            conn.request(method, path, body, headers)
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def assert_error(self, reply, status, message):
        got, headers, body = reply
        self.assertEqual(got, status)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertNotIn("Allow", headers)
        if message is not None:
            self.assertEqual(body, message)

    def test_lock_file_names_the_bridge_until_shutdown(self):
        with contextlib.ExitStack() as probe:
            expected = next((p for p in PORTS if hold(probe, p)), None)
        if expected is None:
            self.skipTest("every bridge port is taken on this machine")
        tokens = set()
        for run in range(2):
            host = self.start()
            raw, pid, port, token, started_at = host.lock()
            tokens.add(token)
            self.assertEqual((pid, port), (host.proc.pid, expected))
            self.assertTrue(near_now(started_at), started_at)
            self.assertEqual(stat.S_IMODE(os.stat(host.lock_path).st_mode), 0o600)
            self.assertEqual(host.call("MCPConnectedHint"), f"127.0.0.1:{port}")
            if os.path.exists("/proc/net/tcp"):
                with open("/proc/net/tcp") as f:
                    rows = [row.split() for row in f.read().splitlines()[1:]]
                self.assertIn(f"0100007F:{port:04X}", [row[1] for row in rows if row[3] == "0A"])
                self.assertNotIn(f"00000000:{port:04X}", [row[1] for row in rows if row[3] == "0A"])
            self.assertEqual(host.stop(), 0)
            self.assertFalse(os.path.exists(host.lock_path))
        self.assertEqual(len(tokens), 2, "a new token each run")

    def test_takes_the_first_free_port_of_its_range(self):
        for held, expected in [({18764}, 18765), (set(range(18764, 18771)), 18771), ({18764, 18765, 18767}, 18766)]:
            with self.subTest(held=sorted(held)), contextlib.ExitStack() as stack:
                if not all(hold(stack, p) for p in sorted(held | {expected})):
                    self.skipTest("a bridge port is taken on this machine")
                stack.close()  # frees everything, then holds only `held` again
                for p in sorted(held):
                    self.assertTrue(hold(stack, p))
                host = self.start()
                self.assertEqual(host.lock()[2], expected)
                self.assertEqual(host.stop(), 0)

    def test_without_a_free_port_the_studio_runs_without_bridge(self):
        with contextlib.ExitStack() as stack:
            if not all(hold(stack, p) for p in PORTS):
                self.skipTest("a bridge port is taken on this machine")
            host = self.start()

            def logged():
                return [e for e in host.web("GET", "/_shell/log")
                        if e.get("kind") == "log" and e.get("text", "").startswith("MCP bridge: ")]

            self.assertTrue(wait_for(logged), "the failure is not logged")
            entry = logged()[0]
            self.assertEqual(entry["level"], "error")
            self.assertTrue(entry["text"].startswith("MCP bridge: no hay puerto local para MCP: "), entry)
            self.assertFalse(os.path.exists(host.lock_path))
            self.assertEqual(host.call("MCPConnectedHint"), "127.0.0.1:0")
            self.assertEqual(host.call("Version"), "1.0.0")
            self.assertEqual(host.stop(), 0)

    def test_method_is_checked_before_the_token(self):
        self.start().lock()
        for method, path in [("HEAD", "/health"), ("POST", "/health"), ("DELETE", "/health"), ("OPTIONS", "/health"),
                             ("GET", "/event"), ("HEAD", "/event"), ("PUT", "/event")]:
            for token in (True, None, "0" * 48):
                with self.subTest(method=method, path=path, token=token):
                    reply = self.bridge(method, path, b"{}" if method in ("POST", "PUT") else None, token)
                    self.assert_error(reply, 405, b"" if method == "HEAD" else b"method\n")

    def test_token_must_match_exactly(self):
        token = self.start().lock()[3]
        for bad in (None, "", token.upper(), token[:-1], token + "0", " " + token + "x"):
            with self.subTest(token=bad):
                self.assert_error(self.bridge("GET", "/health", token=bad), 401, b"unauthorized\n")
                self.assert_error(self.bridge("POST", "/event", b"{broken", token=bad), 401, b"unauthorized\n")
        self.assert_error(self.bridge("GET", f"/health?token={token}", token=None), 401, b"unauthorized\n")
        for name in ("x-tavromodpack-token", "X-TAVROMODPACK-TOKEN"):
            with self.subTest(header=name):
                self.assertEqual(self.bridge("GET", "/health", token=None, headers={name: token})[0], 200)

    def test_health_reports_the_studio_on_a_kept_alive_connection(self):
        host = self.start()
        host.lock()
        workdir = json.dumps(os.path.join(self.dir, "workspace"))
        for char, escape in (("&", "\\u0026"), ("<", "\\u003c"), (">", "\\u003e")):
            workdir = workdir.replace(char, escape)
        expected = f'{{"app":"tavromodpack","ok":true,"pid":{host.proc.pid},"workdir":{workdir}}}\n'.encode()
        with socket.create_connection(("127.0.0.1", host.port), timeout=10) as s:
            for _ in range(3):
                s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavromodpack-Token: {host.token}\r\n\r\n"
                          .encode())
                status, headers, body = read_http_reply(s)
                self.assertEqual((status, body), (200, expected))
                self.assertTrue(headers["content-type"].startswith("application/json"), headers)

    def test_kept_alive_requests_arrive_together_or_in_pieces(self):
        host = self.start()
        host.lock()
        health = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavromodpack-Token: {host.token}\r\n\r\n".encode()
        body = b'{"tool":"pipe","phase":"start"}'
        event = (f"POST /event HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavromodpack-Token: {host.token}\r\n"
                 f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
        with socket.create_connection(("127.0.0.1", host.port), timeout=10) as s:
            replies = s.makefile("rb")

            def next_reply():
                status = int(replies.readline().split()[1])
                length = 0
                while (line := replies.readline()) not in (b"\r\n", b""):
                    name, _, value = line.decode("latin-1").partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                return status, replies.read(length)

            s.sendall(health + event + health)  # pipelined: all three in one segment
            self.assertEqual([next_reply()[0] for _ in range(3)], [200, 200, 200])
            header_end = event.index(b"\r\n\r\n")
            for cuts in ([7], [40, header_end + 2], [header_end + 4, header_end + 10]):
                with self.subTest(cuts=cuts):
                    for start, end in zip([0] + cuts, cuts + [len(event)]):
                        s.sendall(event[start:end])
                        time.sleep(0.2)
                    self.assertEqual(next_reply(), (200, b'{"ok":true}\n'))

            # The header deadline also holds a kept-alive connection's next request, from its first byte.
            s.sendall(health[:20])
            began = time.monotonic()
            replies.read()  # until the server closes the connection
            self.assertLess(time.monotonic() - began, 8)
            self.assertGreater(time.monotonic() - began, 2)

    def test_unknown_paths_are_not_found(self):
        self.start().lock()
        for path in ("/health/", "/Health", "/", "/event/x", "/EVENT", "/healthz"):
            for method, token in (("GET", True), ("POST", True), ("GET", None)):
                with self.subTest(path=path, method=method, token=token):
                    self.assert_error(self.bridge(method, path, b"{}", token), 404, b"404 page not found\n")

    def test_invalid_events_are_refused_and_change_nothing(self):
        host = self.start()
        host.lock()
        conn, next_event = host.events()
        self.addCleanup(conn.close)
        kept = {"tool": "keep", "phase": "start", "message": "", "pack_id": "", "at": "then"}
        self.assertEqual(self.bridge("POST", "/event", json.dumps(kept))[0], 200)
        self.assertEqual(next_event()["data"], kept)

        def event_of_size(n):
            return b'{"tool":"' + b"a" * (n - 11) + b'"}'

        bad = [b"", b"{", b"[]", b'"text"', b"5", b'{"tool": 5}', b'{"tool": {"a": "b"}}', b'{"at": ["x"]}',
               b'{"message": true}', event_of_size(1048577), event_of_size(2 * 1048576)]
        for body in bad:
            with self.subTest(body=body[:30], size=len(body)):
                reply = self.bridge("POST", "/event", body)
                self.assert_error(reply, 400, None)
                self.assertTrue(reply[2].endswith(b"\n") and reply[2].strip(), reply[2])
        self.assertEqual(host.call("LastMCPAction"), kept)

        # The largest event accepted; also the next thing the page hears, so nothing above reached it.
        self.assertEqual(self.bridge("POST", "/event", event_of_size(1048576))[0], 200)
        self.assertEqual(next_event()["data"]["tool"], "a" * (1048576 - 11))

    def test_events_are_completed_and_relayed_to_the_page(self):
        host = self.start()
        host.lock()
        conn, next_event = host.events()
        self.addCleanup(conn.close)
        blank = {"tool": "", "phase": "ok", "message": "", "pack_id": "", "at": None}
        text = 'l\u00ednea\n"<b>&"'
        # body, the relayed action (an "at" of None is the current time), the pack to refresh
        cases = [
            ('{"tool":"build","phase":"ok","message":"m","pack_id":"p1","detail":"d","at":"2024-01-02T03:04:05Z"}',
             {"tool": "build", "phase": "ok", "message": "m", "pack_id": "p1", "detail": "d",
              "at": "2024-01-02T03:04:05Z"}, "p1"),
            ("{}", blank, None),
            ("null", blank, None),
            ('{"tool":null,"phase":null,"message":null,"pack_id":null,"detail":null,"at":null}', blank, None),
            ('{"TOOL":"a","Message":"hi","Pack_ID":"p2","pack-id":"no","Phase":"refresh","tool":"b","detail":""}',
             {**blank, "tool": "b", "message": "hi", "pack_id": "p2", "phase": "refresh"}, "p2"),
            ('{"pack_id":"p3","phase":"OK"}', {**blank, "pack_id": "p3", "phase": "OK"}, None),
            ('{"pack_id":"p3","phase":"start"}', {**blank, "pack_id": "p3", "phase": "start"}, None),
            ('{"pack_id":"p3","phase":"error","detail":"boom"}',
             {**blank, "pack_id": "p3", "phase": "error", "detail": "boom"}, None),
            ('{"pack_id":"p4"}', {**blank, "pack_id": "p4"}, "p4"),
            ('{"phase":"refresh"}', {**blank, "phase": "refresh"}, None),
            (json.dumps({"tool": "t", "message": text, "at": "ayer"}), {**blank, "tool": "t", "message": text,
                                                                        "at": "ayer"}, None),
        ]
        for body, action, refresh in cases:
            with self.subTest(body=body):
                status, headers, reply = self.bridge("POST", "/event", body)
                self.assertEqual((status, reply), (200, b'{"ok":true}\n'))
                self.assertTrue(headers["Content-Type"].startswith("application/json"))
                event = next_event()
                self.assertEqual(event["name"], "mcp:action")
                data = event["data"]
                if action["at"] is None:
                    self.assertRegex(data.get("at", ""), f"^{TIME}$")
                    self.assertTrue(near_now(data["at"]), data)
                    action = {**action, "at": data["at"]}
                # Key order is part of what the page receives: detail, when there is one, sits before at.
                self.assertEqual(list(data.items()), [(k, action[k]) for k in ORDER if k in action])
                if refresh is not None:
                    self.assertEqual(next_event(), {"name": "mcp:refresh", "data": refresh})
                self.assertEqual(host.call("LastMCPAction"), action)

        # Curl sends "Expect: 100-continue" with a larger body; the bridge must still read it.
        big = json.dumps({"tool": "curl", "phase": "start", "message": "x" * 4000, "at": "z"})
        run = subprocess.run(["curl", "-sS", "-H", f"X-Tavromodpack-Token: {host.token}", "-H",
                              "Content-Type: application/json", "--data-binary", big,
                              f"http://127.0.0.1:{host.port}/event"], capture_output=True, timeout=30)
        self.assertEqual(run.stdout, b'{"ok":true}\n', run.stderr)
        self.assertEqual(next_event()["data"]["tool"], "curl", "no refresh may come between")

    def test_slow_header_is_cut_off_while_others_are_served(self):
        self.start().lock()
        request = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavromodpack-Token: {self.host.token}\r\n\r\n"
        slow = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
        self.addCleanup(slow.close)
        began, cut_after = time.monotonic(), None
        for byte in request.encode()[:20]:
            try:
                slow.send(bytes([byte]))
                if select.select([slow], [], [], 1)[0]:
                    while slow.recv(4096):  # whatever it says before closing (a 408, say), then the end
                        pass
                    cut_after = time.monotonic() - began
            except OSError:
                cut_after = time.monotonic() - began
            if cut_after is not None:
                break
            self.assertEqual(self.bridge("GET", "/health")[0], 200, "another client waits on the slow one")
        self.assertIsNotNone(cut_after, "a client sending its header byte by byte is never cut off")
        self.assertLess(cut_after, 8)

    def test_idle_kept_alive_connection_is_still_served(self):
        self.start().lock()
        request = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavromodpack-Token: {self.host.token}\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as s:
            s.sendall(request.encode())
            self.assertEqual(read_http_reply(s)[0], 200)
            time.sleep(6)  # longer than the header deadline: idleness alone does not count against it
            s.sendall(request.encode())
            self.assertEqual(read_http_reply(s)[0], 200)

    def test_two_hundred_clients_at_once(self):
        self.start().lock()
        request = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavromodpack-Token: {self.host.token}\r\n\r\n"
        with contextlib.ExitStack() as stack:
            clients = [stack.enter_context(socket.create_connection(("127.0.0.1", self.host.port), timeout=10))
                       for _ in range(200)]
            busy = clients[20:]  # the first twenty only connect and stay silent
            for _ in range(2):
                for s in busy:
                    s.sendall(request.encode())
                for n, s in enumerate(busy):
                    self.assertEqual(read_http_reply(s)[0], 200, f"client {n}")

    def test_shutdown_does_not_wait_for_a_request_in_flight(self):
        host = self.start()
        host.lock()
        with socket.create_connection(("127.0.0.1", host.port), timeout=10) as s:
            s.sendall(f"POST /event HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavromodpack-Token: {host.token}\r\n"
                      f"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{{\"tool\":".encode())
            self.assertEqual(self.bridge("GET", "/health")[0], 200)  # the partial request has been taken in
            host.proc.send_signal(signal.SIGTERM)
            began = time.monotonic()
            for _ in range(12):  # the body keeps trickling in while the studio shuts down
                try:
                    s.send(b" ")
                except OSError:
                    break
                if host.proc.poll() is not None:
                    break
                time.sleep(0.5)
            self.assertEqual(host.proc.wait(timeout=max(0.1, 6 - (time.monotonic() - began))), 0)
        self.assertFalse(os.path.exists(host.lock_path))


class OneStudioPerDataDirectoryTest(unittest.TestCase):
    """A second tavro-studio-web on a data directory meets the studio already there."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="bridge-one-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def second(self, data_dir=None):
        return subprocess.run([WEB_BIN], env={**os.environ, "TAVROSTUDIO_DIR": data_dir or self.dir},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)

    def test_a_second_web_host_names_the_first_and_exits_1(self):
        first = WebHost(self, self.dir)
        raw = first.lock()[0]
        ran = self.second()
        self.assertEqual(ran.returncode, 1)
        self.assertEqual(ran.stdout, f"http://127.0.0.1:{first.web_port}/#{first.web_token}\n")
        self.assertEqual(ran.stderr, f"tavro-studio-web: otro tavro-studio-web ya sirve {self.dir} en esa dirección\n")
        with open(first.lock_path, "rb") as f:
            self.assertEqual(f.read(), raw, "the lock file still names the first")
        self.assertEqual(first.call("Version"), "1.0.0")
        self.assertNotIn("present", [e.get("command") for e in first.web("GET", "/_shell/log")],
                         "asking which studio runs brings nothing forward")

        # Another data directory is another studio, side by side.
        other = tempfile.TemporaryDirectory(prefix="bridge-two-")
        self.addCleanup(other.cleanup)
        beside = WebHost(self, other.name)
        self.assertNotEqual(beside.lock()[3], first.lock()[3])
        self.assertEqual(beside.stop(), 0)
        self.assertEqual(first.stop(), 0)

    def test_a_killed_studio_blocks_no_start(self):
        first = WebHost(self, self.dir)
        first.lock()
        first.proc.kill()
        first.proc.wait()
        self.assertTrue(os.path.exists(first.lock_path), "a killed studio leaves its lock file")
        began = time.monotonic()
        second = WebHost(self, self.dir)
        self.assertLess(time.monotonic() - began, 8)
        self.assertEqual(second.lock()[1], second.proc.pid)
        self.assertEqual(second.stop(), 0)

    def test_studio_and_focus_answer_only_with_the_token(self):
        host = WebHost(self, self.dir)
        token = host.lock()[3]
        address = json.dumps(f"http://127.0.0.1:{host.web_port}/#{host.web_token}")
        answer = f'{{"address":{address},"kind":"web","ok":true}}\n'.encode()

        def ask(method, path, sent):
            headers = {} if sent is None else {"X-Tavromodpack-Token": sent}
            conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
            try:
                conn.request(method, path, None, headers)
                resp = conn.getresponse()
                return resp.status, resp.read()
            finally:
                conn.close()

        for method, path in (("GET", "/studio"), ("POST", "/focus")):
            for bad in (None, "", token.upper(), token[:-1], token + "0"):
                with self.subTest(path=path, token=bad):
                    self.assertEqual(ask(method, path, bad), (401, b"unauthorized\n"))
            with self.subTest(path=path, method="wrong"):
                self.assertEqual(ask("POST" if method == "GET" else "GET", path, token), (405, b"method\n"))
        self.assertEqual([e for e in host.web("GET", "/_shell/log") if e.get("command") == "present"], [])
        self.assertEqual(ask("GET", "/studio", token), (200, answer))
        self.assertEqual(ask("POST", "/focus", token), (200, answer))
        self.assertEqual([e for e in host.web("GET", "/_shell/log") if e.get("command") == "present"],
                         [{"kind": "window", "command": "present"}])


if __name__ == "__main__":
    unittest.main()
