"""Both servers of tavro-studio-web, the page's and the agent bridge, attacked from local processes.

Idle connections up to the descriptor limit, a subscriber that never reads, endless lines, requests in
every form HTTP/1.1 allows, SIGTERM while both servers are busy or hold half-sent requests, and a second studio on one
data directory.
"""

import contextlib
import http.client
import json
import os
import resource
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

from process_support import WEB_BIN, read_http_reply, start_web_host, stop, wait_for

MIB = 1 << 20


class Studio:
    """A tavro-studio-web process, its page's address and its bridge's, found through the lock file."""

    def __init__(self, test, data_dir, descriptors=None, env=None):
        def lower_limit():
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        self.dir = data_dir
        self.lock_path = os.path.join(data_dir, "studio.lock")
        self.proc, self.web_port, self.web_token = start_web_host(data_dir, env=env, preexec_fn=lower_limit)
        test.addCleanup(self.stop)
        assert wait_for(lambda: os.path.exists(self.lock_path)), "no lock file"
        with open(self.lock_path, "rb") as f:
            self.lock_bytes = f.read()
        lock = json.loads(self.lock_bytes)
        self.bridge_port, self.bridge_token = lock["port"], lock["token"]

    def stop(self, timeout=10):
        if not self.proc.stdout.closed:
            stop(self.proc, signal.SIGTERM, timeout)
        return self.proc.returncode

    def host(self):
        return f"127.0.0.1:{self.web_port}"

    def call(self, name, *args):
        conn = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=10)
        try:
            conn.request("POST", f"/_shell/call/{name}", json.dumps(list(args)), {"X-Shell-Token": self.web_token})
            reply = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        assert reply["ok"], (name, reply)
        return reply["result"]

    def health(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.bridge_port, timeout=10)
        try:
            conn.request("GET", "/health", headers={"X-Tavromodpack-Token": self.bridge_token})
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read()) if resp.status == 200 else None
        finally:
            conn.close()

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_memory(self):
        """The process's peak resident memory, in bytes."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            line = next(line for line in f if line.startswith("VmHWM:"))
        return int(line.split()[1]) * 1024


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def closed_by_server(sock):
    """Whether the server ends the connection (within the hang guard) rather than waiting for more."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def zero_pack(path, blocks, mods):
    """A .tpack of `mods` mods of `blocks` × 16 MiB of zeros each: a few MiB on disk, a long extraction.

    After a full flush Deflate starts afresh, so every block compresses to the same bytes and the stream is
    one block's output repeated. Under 4 GiB an entry's sizes fit the plain ZIP fields.
    """
    block = bytes(16 * MIB)
    deflate = zlib.compressobj(1, zlib.DEFLATED, -15)
    unit = deflate.compress(block) + deflate.flush(zlib.Z_FULL_FLUSH)
    data = unit * blocks + deflate.flush()
    crc = 0
    for _ in range(blocks):
        crc = zlib.crc32(block, crc)
    manifest = b'{"id":"zeros","display_name":"Zeros"}'
    entries = [(b"manifest.json", 0, manifest, zlib.crc32(manifest), len(manifest))]
    entries += [(f"mods/zeros-{n}.jar".encode(), 8, data, crc, len(block) * blocks) for n in range(mods)]
    out, central = b"", b""
    for name, method, payload, checksum, size in entries:
        fields = struct.pack("<HHHHHIIIHH", 20, 0x800, method, 0, 0x21, checksum, len(payload), size, len(name), 0)
        central += b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHII", 0, 0, 0, 0, len(out)) + name
        out += b"PK\x03\x04" + fields + name + payload
    out += central + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(central), len(out), 0)
    with open(path, "wb") as f:
        f.write(out)


class HostAbuseTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="abuse-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def start(self, **kwargs):
        return Studio(self, self.dir, **kwargs)

    def test_requests_in_every_form_http11_allows(self):
        studio = self.start()
        bridge, web = studio.bridge_port, studio.web_port
        token = f"X-Tavromodpack-Token: {studio.bridge_token}\r\n"
        shell = f"X-Shell-Token: {studio.web_token}\r\n"
        good = f"Host: {studio.host()}\r\n"
        # port, request head (without its blank line), status
        cases = [
            (bridge, f"GET http://127.0.0.1:{bridge}/health HTTP/1.1\r\nHost: 127.0.0.1\r\n{token}", 200),
            (bridge, f"GET HTTP://localhost:{bridge}/%68ealth?x=1 HTTP/1.1\r\nHost: x\r\n{token}", 200),
            (bridge, f"GET /%68%65alth HTTP/1.1\r\nHost: x\r\n{token}", 200),
            (bridge, f"GET /health HTTP/1.0\r\n{token}", 200),
            (bridge, f"GET /health%2F HTTP/1.1\r\nHost: x\r\n{token}", 404),
            (bridge, f"GET http://127.0.0.1:{bridge} HTTP/1.1\r\nHost: x\r\n{token}", 404),
            (bridge, f"GET /health%zz HTTP/1.1\r\nHost: x\r\n{token}", 400),
            (bridge, f"GET /health%6 HTTP/1.1\r\nHost: x\r\n{token}", 400),
            (bridge, f"GET health HTTP/1.1\r\nHost: x\r\n{token}", 400),
            (bridge, f"GET ftp://127.0.0.1:{bridge}/health HTTP/1.1\r\nHost: x\r\n{token}", 400),
            (bridge, f"GET http://me@127.0.0.1:{bridge}/health HTTP/1.1\r\nHost: x\r\n{token}", 400),
            (bridge, f"GET /health HTTP/1.1\r\nHost: x\r\nHost: x\r\n{token}", 400),
            (bridge, f"GET /health HTTP/1.1\r\n{token}", 400),
            # The target's host wins over the Host header, both ways.
            (web, f"GET http://{studio.host()}/_shell/log HTTP/1.1\r\nHost: evil.example\r\n{shell}", 200),
            (web, f"GET http://evil.example/_shell/log HTTP/1.1\r\n{good}{shell}", 403),
            (web, f"GET /%5Fshell/log HTTP/1.1\r\n{good}{shell}", 200),
            (web, f"GET /%61pp.js HTTP/1.1\r\n{good}", 200),
            (web, f"GET / HTTP/1.1\r\n{good}{good}", 400),
        ]
        for port, head, status in cases:
            with self.subTest(request=head.split("\r\n")[0], port=port), connect(port) as s:
                s.sendall(head.encode() + b"\r\n")
                self.assertEqual(read_http_reply(s)[0], status)

    def test_refused_requests_end_their_connection(self):
        studio = self.start()
        bridge, web = studio.bridge_port, studio.web_port
        token = f"X-Tavromodpack-Token: {studio.bridge_token}\r\n"
        good = f"Host: {studio.host()}\r\n"
        # port, request, status, whether the connection ends after the reply
        cases = [
            (bridge, "GET /health HTTP/1.1\r\nHost: x\r\nX-Tavromodpack-Token: 00\r\n\r\n", 401, True),
            (bridge, f"POST /event HTTP/1.1\r\nHost: x\r\n{token}Content-Length: 5\r\n\r\n[1,2]", 400, True),
            (bridge, "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404, False),
            (bridge, f"GET /health HTTP/1.1\r\nHost: x\r\n{token}\r\n", 200, False),
            (web, f"GET /_shell/log HTTP/1.1\r\n{good}X-Shell-Token: 00\r\n\r\n", 401, True),
            (web, f"GET /_shell/events?token=00 HTTP/1.1\r\n{good}\r\n", 401, True),
            (web, "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, True),
            (web, f"GET / HTTP/1.1\r\n{good}\r\n", 200, False),
        ]
        for port, request, status, ends in cases:
            with self.subTest(request=request.split("\r\n")[0], status=status), connect(port) as s:
                s.sendall(request.encode())
                got, headers, _ = read_http_reply(s)
                self.assertEqual(got, status)
                self.assertEqual(headers.get("connection") == "close", ends, headers)
                if ends:
                    self.assertTrue(closed_by_server(s))
                else:
                    s.sendall(b"GET /nope HTTP/1.1\r\nHost: " + studio.host().encode() + b"\r\n\r\n")
                    self.assertEqual(read_http_reply(s)[0], 404)

    def test_idle_connections_up_to_the_descriptor_limit_leave_the_studio_quiet_and_reachable(self):
        studio = self.start(descriptors=128)
        keep_alive = {studio.bridge_port: b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
                      studio.web_port: f"GET / HTTP/1.1\r\nHost: {studio.host()}\r\n\r\n".encode()}
        idle = {}
        with contextlib.ExitStack() as stack:
            for port, request in keep_alive.items():
                idle[port] = []
                for n in range(200):  # more than the studio has descriptors, on each server
                    s = stack.enter_context(connect(port))
                    if n % 2 == 0:  # half of them answered and kept alive, half silent
                        s.sendall(request)
                        read_http_reply(s)
                    idle[port].append(s)

            began = studio.cpu_seconds()
            time.sleep(3)
            self.assertLess(studio.cpu_seconds() - began, 3 * 0.05, "5% of a core or more while clients idle")

            for port, request in keep_alive.items():
                with self.subTest(port=port):
                    self.assertTrue(closed_by_server(idle[port][0]), "the connection idle the longest stays")
                    latest = idle[port][-2]  # the last one answered; the silent ones meet the header deadline
                    latest.sendall(request)
                    self.assertIn(read_http_reply(latest)[0], (200, 404))
            self.assertEqual(studio.health()[0], 200)
            self.assertEqual(studio.call("Version"), "1.0.0")

    def test_a_subscriber_that_never_reads_is_dropped_with_memory_bounded(self):
        # Under AddressSanitizer freed blocks wait in a quarantine, which would be counted as ours.
        asan = os.environ.get("ASAN_OPTIONS", "")
        studio = self.start(env={"ASAN_OPTIONS": f"{asan}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"})
        stalled = socket.socket()
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", studio.web_port))
        stalled.sendall(f"GET /_shell/events?token={studio.web_token} HTTP/1.1\r\nHost: {studio.host()}\r\n\r\n"
                        .encode())

        agent = http.client.HTTPConnection("127.0.0.1", studio.bridge_port, timeout=30)
        self.addCleanup(agent.close)

        def post(message):
            agent.request("POST", "/event", json.dumps({"tool": "t", "message": message}),
                          {"X-Tavromodpack-Token": studio.bridge_token})
            resp = agent.getresponse()
            self.assertEqual((resp.status, resp.read()), (200, b'{"ok":true}\n'))

        post("x" * (512 << 10))  # the allocator warms up before the baseline
        baseline = studio.peak_memory()
        for _ in range(200):  # 100 MiB of events for a client that takes none
            post("x" * (512 << 10))
        self.assertLess(studio.peak_memory() - baseline, 32 * MIB)

        stalled.settimeout(10)
        received = 0
        while chunk := stalled.recv(MIB):  # what was queued, then the end
            received += len(chunk)
        self.assertLess(received, 16 * MIB)

        conn = http.client.HTTPConnection("127.0.0.1", studio.web_port, timeout=10)
        self.addCleanup(conn.close)
        conn.request("GET", f"/_shell/events?token={studio.web_token}")
        fresh = conn.getresponse()
        post("after")
        line = fresh.readline()
        self.assertTrue(line.startswith(b"data: ") and b'"message":"after"' in line, line[:200])

    def test_endless_lines_are_cut_off(self):
        studio = self.start()
        call = (f"POST /_shell/call/Version HTTP/1.1\r\nHost: {studio.host()}\r\nX-Shell-Token: {studio.web_token}\r\n"
                "Transfer-Encoding: chunked\r\n\r\n")
        event = (f"POST /event HTTP/1.1\r\nHost: x\r\nX-Tavromodpack-Token: {studio.bridge_token}\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n")
        endless = b"a" * (64 << 10)
        # port, what comes before the line that never ends, status
        cases = [
            (studio.bridge_port, event + "1;ext=", 400),
            (studio.web_port, call + "1;ext=", 400),
            (studio.bridge_port, event + "2\r\n{}\r\n0\r\nX-Trailer: ", 400),
            (studio.web_port, f"GET / HTTP/1.1\r\nHost: {studio.host()}\r\nX-Long: ", 431),
        ]
        for port, start, status in cases:
            with self.subTest(start=start.split("\r\n")[0] + " ... " + start[-20:]), connect(port) as s:
                s.sendall(start.encode())
                try:
                    for _ in range(16):  # 1 MiB of one line
                        s.sendall(endless)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # cut off even sooner
                self.assertEqual(read_http_reply(s)[0], status)
                self.assertTrue(closed_by_server(s))

    def test_sigterm_while_both_servers_are_busy_ends_the_studio_within_two_seconds(self):
        def export(studio):
            self.assertEqual(studio.call("NewProject", "Big", "")["id"], "big")
            with open(os.path.join(self.dir, "workspace", "big", "big.bin"), "wb") as f:
                f.truncate(4 << 30)  # sparse: nothing on disk, minutes of Deflate
            return "ExportTPack", ["big"], os.path.join(self.dir, "big.tpack")

        def import_(studio):
            archive = os.path.join(self.dir, "zeros.tpack")
            zero_pack(archive, 240, 3)  # 11 GiB to extract, some seconds of it before the signal
            return "ImportTPack", [], archive

        for case in (export, import_):
            with self.subTest(case=case.__name__):
                studio = self.start()
                operation, args, answer = case(studio)
                conn = http.client.HTTPConnection("127.0.0.1", studio.web_port, timeout=10)
                self.addCleanup(conn.close)
                conn.request("POST", "/_shell/dialogs", json.dumps([answer]), {"X-Shell-Token": studio.web_token})
                self.assertEqual(conn.getresponse().read(), b'{"ok":true}\n')

                running = connect(studio.web_port)
                self.addCleanup(running.close)
                body = json.dumps(args).encode()
                running.sendall(f"POST /_shell/call/{operation} HTTP/1.1\r\nHost: {studio.host()}\r\n"
                                f"X-Shell-Token: {studio.web_token}\r\nContent-Length: {len(body)}\r\n\r\n"
                                .encode() + body)
                # And the bridge in the middle of a request, its body still coming.
                trickling = connect(studio.bridge_port)
                self.addCleanup(trickling.close)
                trickling.sendall(f"POST /event HTTP/1.1\r\nHost: x\r\nX-Tavromodpack-Token: {studio.bridge_token}\r\n"
                                  "Content-Length: 100\r\n\r\n{".encode())
                time.sleep(0.5)
                running.setblocking(False)
                with self.assertRaises(BlockingIOError, msg="the call ended before the signal"):
                    running.recv(1)

                studio.proc.send_signal(signal.SIGTERM)
                # The deadline is 2 s; the guard leaves a second for a loaded machine.
                self.assertEqual(studio.proc.wait(timeout=3), 0)
                self.assertFalse(os.path.exists(studio.lock_path))
                # The stop cancels a running export or import: its call answers
                # "cancelado" on the way out, or is cut off with the process.
                running.setblocking(True)
                running.settimeout(5)
                reply = b""
                while chunk := running.recv(65536):
                    reply += chunk
                if reply:
                    self.assertIn(b"cancelado", reply)
                studio.stop()

    def test_sigterm_with_requests_half_sent_to_both_servers_ends_the_studio_within_two_seconds(self):
        studio = self.start()
        heads = {
            studio.bridge_port: f"POST /event HTTP/1.1\r\nHost: x\r\nX-Tavromodpack-Token: {studio.bridge_token}\r\n",
            studio.web_port: f"POST /_shell/call/Version HTTP/1.1\r\nHost: {studio.host()}\r\n"
                             f"X-Shell-Token: {studio.web_token}\r\n",
        }
        # Where each client falls silent: inside the header, inside the body, inside a chunk.
        pauses = ["Content-Le", "Content-Length: 100\r\n\r\n[", "Transfer-Encoding: chunked\r\n\r\n10\r\n["]
        for port, head in heads.items():
            for pause in pauses:
                s = connect(port)
                self.addCleanup(s.close)
                s.sendall((head + pause).encode())
        # A request on each server answered after them: the half-sent ones have been taken in.
        self.assertEqual(studio.health()[0], 200)
        self.assertEqual(studio.call("Version"), "1.0.0")

        studio.proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        self.assertEqual(studio.proc.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - signalled, 2, "the stop waited for clients that send nothing more")
        self.assertFalse(os.path.exists(studio.lock_path))

    def test_a_second_studio_on_the_data_directory_leaves_the_first_ones_lock_file(self):
        # One studio per data directory: the second start names the first and ends, touching nothing of it.
        first = self.start()
        refused = subprocess.run([WEB_BIN], env={**os.environ, "TAVROSTUDIO_DIR": self.dir},
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stdout, f"http://127.0.0.1:{first.web_port}/#{first.web_token}\n".encode())
        with open(first.lock_path, "rb") as f:
            self.assertEqual(f.read(), first.lock_bytes)
        status, health = first.health()
        self.assertEqual((status, health["pid"]), (200, first.proc.pid))
        self.assertEqual(first.stop(), 0)
        self.assertFalse(os.path.exists(first.lock_path))

        # Once the first has quit, the directory is free for the next.
        second = self.start()
        status, health = second.health()
        self.assertEqual((status, health["pid"]), (200, second.proc.pid))
        self.assertEqual(second.stop(), 0)
        self.assertFalse(os.path.exists(second.lock_path))


if __name__ == "__main__":
    unittest.main()
