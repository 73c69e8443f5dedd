"""What bridge.py and window.py both need: progress on stderr, medians, stopping a program."""
import signal
import subprocess
import sys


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
