"""Helpers for tests that run the studio's programs as processes."""

import os
import re
import select
import subprocess
import tempfile
import threading
import time
import unittest


WEB_BIN = os.path.abspath(os.environ.get("TAVRO_WEB_BIN", "build/dev/webhost/tavro-studio-web"))
URL_LINE = re.compile(r"http://127\.0\.0\.1:(\d+)/#([0-9a-f]{48})\n")


def start_web_host(data_dir, args=(), env=None, preexec_fn=None):
    """Starts tavro-studio-web on the data directory `data_dir`.

    Returns the process, its page's port and its token, read from the URL line it prints first; a
    process that prints anything else is killed and the test fails.
    """
    proc = subprocess.Popen([WEB_BIN, *args], stdout=subprocess.PIPE,
                            env={**os.environ, "TAVROSTUDIO_DIR": data_dir, **(env or {})}, preexec_fn=preexec_fn)
    try:
        line = first_line(proc)
        match = URL_LINE.fullmatch(line)
        if not match:
            raise AssertionError(f"not the URL line: {line!r}")
    except BaseException:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        raise
    return proc, int(match[1]), match[2]


def read_http_reply(sock):
    """(status, lower-cased headers, body by Content-Length) of one HTTP reply read from a raw socket."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a full reply: {data[:200]!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    while len(body) < int(headers.get("content-length", "0")):
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return int(lines[0].split()[1]), headers, body


def read_files(root):
    """Every file under `root`, by its path relative to it, with its bytes."""
    found = {}
    for top, _, names in os.walk(root):
        for name in names:
            full = os.path.join(top, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, root)] = f.read()
    return found


def first_line(proc, timeout=30):
    """The first stdout line, read byte by byte so nothing after it is taken from the pipe."""
    deadline = time.monotonic() + timeout
    fd, line = proc.stdout.fileno(), b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"no URL line within {timeout} s (got {line!r})")
        byte = os.read(fd, 1)
        if not byte:
            raise AssertionError(f"exited with {proc.wait()} before printing its URL (got {line!r})")
        line += byte
    return line.decode()


def wait_for(predicate, timeout=10):
    """Polls predicate until it holds; False when the deadline passes first."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def stop(proc, sig, timeout=10):
    """Signals proc and waits for its exit status; killed (and failing) past the timeout.

    Returns what is left on its stdout, which is then closed.
    """
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise
    finally:
        rest = b""
        if proc.returncode is not None and proc.stdout is not None and not proc.stdout.closed:
            rest = proc.stdout.read()
            proc.stdout.close()
    return rest


def on_small_disk(mount_point, size, script, env):
    """Runs the shell `script` with a tmpfs of `size` bytes mounted at `mount_point`.

    The mount lives in a user and mount namespace of its own (no real root needed),
    so nothing outside sees it and it is gone when the script ends: the script
    copies out whatever the test looks at. `$DISK` names the mount point inside
    the script. Raises unittest.SkipTest when the machine allows no such namespace.
    """
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        raise unittest.SkipTest("no user namespaces here: " + probe.stderr.decode(errors="replace").strip())
    run = subprocess.run(
        ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
         'mount -t tmpfs -o size="$SIZE" tmpfs "$DISK" || exit 125\n' + script],
        capture_output=True, env={**env, "DISK": mount_point, "SIZE": str(size)}, timeout=120)
    if run.returncode == 125:
        raise unittest.SkipTest("no tmpfs mount here: " + run.stderr.decode(errors="replace").strip())
    return run


def run_with_peak_rss(args, timeout=60):
    """Runs args to its end; returns its CompletedProcess and that one process's peak RSS in KiB.

    Killed past the timeout (a hang guard), which shows as a negative return code.
    """
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(args, stdout=out, stderr=err)
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(args, proc.returncode, out.read(), err.read()), usage.ru_maxrss


def start_xvfb(screen):
    """Starts Xvfb with one screen of the given geometry ("WIDTHxHEIGHTxDEPTH"); returns the
    process and its display name, ":N".

    Xvfb picks a free display itself and names it on a pipe once it accepts clients; guessing
    from /tmp/.X11-unix misses servers whose abstract sockets live in another mount namespace.
    """
    read_end, write_end = os.pipe()
    proc = None
    try:
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
                                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(write_end)
        write_end = -1
        number = b""
        while not number.endswith(b"\n") and select.select([read_end], [], [], 30)[0]:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        number = number.strip()
        if not number.isdigit():
            raise AssertionError(f"Xvfb did not start (exit status {proc.poll()})")
        return proc, f":{number.decode()}"
    except BaseException:
        if proc is not None:
            proc.kill()
            proc.wait()
        raise
    finally:
        for fd in (read_end, write_end):
            if fd >= 0:
                os.close(fd)
