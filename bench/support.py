"""What bridge.py and window.py both need: their arguments, progress on stderr, medians, stopping a program."""
import os
import shutil
import signal
import subprocess
import sys


def arguments(name):
    """BUILD_DIR and a fresh folder `name` under WORK_DIR, from the command line."""
    if len(sys.argv) != 3:
        sys.exit(f"usage: {name}.py BUILD_DIR WORK_DIR")
    build, work = (os.path.abspath(a) for a in sys.argv[1:])
    work = os.path.join(work, name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    return build, work


def say(text):
    """Progress for the person watching; stdout is kept for the results."""
    print(text, file=sys.stderr, flush=True)


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def stop(proc, timeout=10):
    """SIGTERM, then SIGKILL if it is still there after `timeout` seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
