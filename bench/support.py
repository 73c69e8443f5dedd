"""What the suite's scripts share: arguments, progress on stderr, medians, stopping a
program, its peak memory, and a web host to measure against."""
import os
import re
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


def peak_rss_mib(pid):
    """The process's peak resident set so far (VmHWM), in MiB."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) / 1024 for line in f if line.startswith("VmHWM:"))


class WebHost:
    """tavro-studio-web from BUILD_DIR on a data directory of its own, started and ready.

    It prints its page's address once startup is done, bridge and lock file included.
    """

    def __init__(self, build, data):
        self.data = data
        self.proc = subprocess.Popen([os.path.join(build, "webhost", "tavro-studio-web")],
                                     env=dict(os.environ, TAVROSTUDIO_DIR=data), stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        match = re.match(r"http://127\.0\.0\.1:(\d+)/#(\S+)", self.proc.stdout.readline())
        if not match:
            stop(self.proc)
            raise RuntimeError(f"tavro-studio-web ended during start-up (exit status {self.proc.poll()})")
        self.base, self.token = f"http://127.0.0.1:{match[1]}", match[2]

    def curl(self, path, body):
        """A shell command posting body to one of the host's routes, as the page would."""
        return f"curl -sS -f -X POST -H 'X-Shell-Token: {self.token}' --data-binary '{body}' {self.base}{path}"

    def stop(self):
        stop(self.proc, timeout=30)
