"""Helpers for tests that run the studio's programs as processes."""

import os
import select
import subprocess
import time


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
