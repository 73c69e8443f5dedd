#!/usr/bin/env python3
"""The desktop window's start and weight, beside the floor of its stack.

  window.py BUILD_DIR WORK_DIR

BUILD_DIR is a release build. The peer is bench/minimal_window.c: a GTK 3
window of the studio's size with a WebKitGTK web view showing an empty page.
It is built here with cc and pkg-config, beside bench/paint_probe.c, rather than
by CMake: one file each, no part of what ships, and the release build stays the
one that is measured. Both programs run under their own Xvfb with no window
manager, one at a time, taking turns, each with the same environment
(GSETTINGS_BACKEND=memory and XDG data, config and cache folders of its own
under WORK_DIR, kept from run to run as a user's are); the studio also gets a
data directory of its own there.

First paint: from just before the program is started to the moment the screen
shows the page's own drawing at one pixel of the window, watched from outside by
bench/paint_probe.c through the X server's DAMAGE events. For the studio that
pixel lies in the "Nuevo pack" button, whose lime only the rendered page has;
for the empty page it is white, which only the page draws (GTK paints the
window grey before it). Memory: 3 s after the first paint, the proportional set
size (PSS, from /proc/PID/smaps_rollup) of the program and every process it
started (WebKitWebProcess, WebKitNetworkProcess), added up; PSS counts each
shared library page once across them, where adding up RSS would count it in
every process. Each figure is the median of the runs (BENCH_WINDOW_RUNS, 10
unless set); one more run of each comes first and is not counted. rss_mib is
the studio process's own peak RSS (VmHWM) at that moment.

Prints one JSON object per line on stdout; what it is doing goes to stderr. It
asserts no speed: it reports.
"""
import json
import os
import select
import signal
import subprocess
import time

from support import arguments, median, peak_rss_mib, say, stop

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = int(os.environ.get("BENCH_WINDOW_RUNS", 10))
SETTLE_SECONDS = 3  # after the first paint, before memory is read
PEER = "minimal GTK 3 + WebKitGTK window, empty page"
LIME = ("0,201,0", "139,255,179")  # the page's accent, as the window tests tell it
WHITE = ("250,250,250", "255,255,255")


def compile_c(source, output, packages):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", *packages], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", output, os.path.join(HERE, source), *flags], check=True)
    return output


def start_xvfb():
    """Xvfb on a display it picks itself (it names it on a pipe once it takes clients)."""
    read_end, write_end = os.pipe()
    # -noreset: between two runs no client is connected, and a server that resets then refuses the next one.
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
                             "-br", "-noreset"], pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    try:
        while not number.endswith(b"\n") and select.select([read_end], [], [], 30)[0]:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    finally:
        os.close(read_end)
    if not number.strip().isdigit():
        proc.kill()
        raise RuntimeError(f"Xvfb did not start (exit status {proc.poll()})")
    return proc, f":{number.strip().decode()}"


def descendants(pid):
    """pid and every process below it, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            parents.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        queue.extend(parents.get(current, []))
    return found


def memory(pid):
    """(PSS MiB, RSS MiB) added up over the program's processes, and each process's name and PSS."""
    pss = rss = 0
    parts = []
    for member in descendants(pid):
        try:
            with open(f"/proc/{member}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{member}/smaps_rollup") as f:
                fields = {line.split(":")[0]: int(line.split()[1]) for line in f if line.split()[-1] == "kB"}
        except OSError:
            continue
        pss += fields["Pss"]
        rss += fields["Rss"]
        parts.append((name, fields["Pss"] / 1024))
    return pss / 1024, rss / 1024, parts


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


class Program:
    def __init__(self, name, argv, pixel, colour, env):
        self.name, self.argv, self.pixel, self.colour, self.env = name, argv, pixel, colour, env
        self.paints, self.pss, self.rss, self.peaks = [], [], [], []

    def run_once(self, probe_bin, log):
        """Starts the program, times its first paint, weighs it, stops it."""
        probe = subprocess.Popen([probe_bin, *map(str, self.pixel), *self.colour, "60"], env=self.env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            if probe.stdout.readline().strip() != "ready":
                raise RuntimeError("paint_probe did not start")
            began = time.monotonic()
            proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            probe.stdin.write(f"{proc.pid}\n")
            probe.stdin.flush()
            seen = probe.stdout.readline().strip()
        finally:
            probe.kill()
            probe.wait()
        try:
            if seen in ("", "timeout"):
                raise RuntimeError(f"{self.name}: no first paint within 60 s (see {log.name})")
            paint = float(seen) - began
            time.sleep(max(0.0, paint + SETTLE_SECONDS - (time.monotonic() - began)))
            pss, rss, parts = memory(proc.pid)
            peak = peak_rss_mib(proc.pid)
        finally:
            stop_tree(proc)
        return paint * 1000, pss, rss, peak, parts


def stop_tree(proc):
    """SIGTERM to the program, then waits for it and for every process it started."""
    members = descendants(proc.pid)
    stop(proc)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not all(gone(pid) for pid in members):
        time.sleep(0.05)
    for pid in members:
        if not gone(pid):
            os.kill(pid, signal.SIGKILL)


def main():
    build, work = arguments("window")
    minimal = compile_c("minimal_window.c", os.path.join(work, "minimal_window"), ["gtk+-3.0", "webkit2gtk-4.1"])
    probe = compile_c("paint_probe.c", os.path.join(work, "paint_probe"), ["x11", "xdamage"])
    studio = os.path.join(build, "desktop", "tavro-studio")

    xvfb, display = start_xvfb()
    try:
        def environment(name, **extra):
            home = os.path.join(work, "home-" + name)
            env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "TAVROSTUDIO_DIR",
                                                                    "TAVROMODPACK_DIR")}
            env.update(DISPLAY=display, GSETTINGS_BACKEND="memory", **extra,
                       **{var: os.path.join(home, var.lower()) for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                                          "XDG_CACHE_HOME")})
            return env

        programs = [
            Program("tavro-studio", [studio], (124, 90), LIME,
                    environment("studio", TAVROSTUDIO_DIR=os.path.join(work, "studio-data"))),
            Program("minimal window", [minimal], (550, 380), WHITE, environment("minimal")),
        ]
        with open(os.path.join(work, "programs.log"), "w") as log:
            for run in range(RUNS + 1):
                # Turns alternate who goes first, so neither always follows the other.
                for program in programs if run % 2 == 0 else programs[::-1]:
                    paint, pss, rss, peak, parts = program.run_once(probe, log)
                    label = "warm-up" if run == 0 else f"run {run}"
                    say(f"{program.name}, {label}: first paint {paint:.0f} ms; PSS {pss:.1f} MiB, RSS {rss:.1f} MiB"
                        f" ({', '.join(f'{name} {mib:.1f}' for name, mib in parts)})")
                    if run > 0:
                        program.paints.append(paint)
                        program.pss.append(pss)
                        program.rss.append(rss)
                        program.peaks.append(peak)
    finally:
        xvfb.terminate()
        xvfb.wait()

    ours, peer = programs
    say(f"medians: first paint {median(ours.paints):.0f} ms against {median(peer.paints):.0f} ms; "
        f"PSS {median(ours.pss):.1f} MiB against {median(peer.pss):.1f} MiB; "
        f"RSS added up {median(ours.rss):.1f} MiB against {median(peer.rss):.1f} MiB")
    rows = [(f"window first paint (exec to page drawn, median of {RUNS})", median(ours.paints), median(peer.paints),
             "ms"),
            (f"window memory {SETTLE_SECONDS} s after first paint (PSS of program + WebKit processes, median of "
             f"{RUNS})", median(ours.pss), median(peer.pss), "MiB")]
    for measure, mine, theirs, unit in rows:
        print(json.dumps({"measure": measure, "ours": round(mine, 1), "unit": unit, "goal": "<= 1.3 x peer",
                          "peer": PEER, "theirs": round(theirs, 1), "rss_mib": round(median(ours.peaks), 1)}),
              flush=True)


if __name__ == "__main__":
    main()
