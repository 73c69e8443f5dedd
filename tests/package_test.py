"""The Debian package as a user gets it: `make package` builds it, lintian finds no error in it,
apt installs it on this machine, the installed programs, manuals, desktop entry and icon work
from where they landed (the window under Xvfb, grouped under its launcher by its WM_CLASS), and
apt removes every file again.

It installs onto the machine it runs on (as root, or through sudo), so it runs where that is
allowed: CI's own machine, a developer's box."""

import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from process_support import start_xvfb, wait_for

SOURCE = os.path.abspath(os.environ.get("TAVRO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..")))
VERSION = os.environ["TAVRO_VERSION"]
PROGRAMS = os.environ["TAVRO_PROGRAMS"].split(",")
PACKAGE = "tavro-studio"
APP_ID = "app.tavro.Studio"
DESKTOP_FILE = f"/usr/share/applications/{APP_ID}.desktop"
AS_ROOT = [] if os.geteuid() == 0 else ["sudo"]
APT = AS_ROOT + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]


def run(*args, timeout=600, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=timeout, **kwargs)


def installed():
    ran = run("dpkg-query", "-W", "-f", "${db:Status-Status}", PACKAGE)
    return ran.returncode == 0 and ran.stdout == "installed"


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The package's own build, as `make package` makes it; the Makefile of a test run must not
        # lend it its job server.
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        with tempfile.TemporaryFile("w+") as log:
            built = subprocess.run(["make", "--no-print-directory", "package"], cwd=SOURCE, env=env,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, timeout=5400)
            if built.returncode != 0:
                log.seek(0)
                raise AssertionError("make package failed:\n" + log.read()[-6000:])
        debs = glob.glob(os.path.join(SOURCE, "build", "package", f"{PACKAGE}_*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one package, found {debs}")
        cls.deb = debs[0]
        cls.files = [line.split(None, 5)[5].removeprefix(".") for line in
                     run("dpkg-deb", "-c", cls.deb).stdout.splitlines() if line.startswith("-")]

    def test_lintian_finds_no_error(self):
        ran = run("lintian", "--fail-on", "error", "--tag-display-limit", "0", self.deb)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertNotRegex(ran.stdout, r"(?m)^E: ")

    def test_control_and_contents(self):
        self.assertEqual(os.path.basename(self.deb), f"{PACKAGE}_{VERSION}_{run('dpkg', '--print-architecture').stdout.strip()}.deb")
        control = run("dpkg-deb", "-f", self.deb).stdout
        self.assertIn(f"Version: {VERSION}\n", control)
        depends = re.search(r"^Depends: (.*)$", control, re.M)[1]
        for library in ("libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libssl3", "zlib1g", "libdeflate0"):
            self.assertRegex(depends, rf"(^|, ){re.escape(library)}( |,|$)")

        expected = [f"/usr/bin/{p}" for p in PROGRAMS] + [f"/usr/share/man/man1/{p}.1.gz" for p in PROGRAMS] + [
            DESKTOP_FILE, f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
            "/usr/share/bash-completion/completions/tpack",
            f"/usr/share/doc/{PACKAGE}/copyright", f"/usr/share/doc/{PACKAGE}/changelog.gz"] + [
            f"/usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in (16, 24, 32, 48, 64, 128, 256, 512)]
        self.assertEqual(sorted(set(expected) - set(self.files)), [])
        self.assertEqual(sorted(f for f in self.files if f.startswith("/usr/bin/")),
                         sorted(f"/usr/bin/{p}" for p in PROGRAMS))

        # No path of the machine that built it, in any file: not the sources', not the build's.
        unpacked = tempfile.mkdtemp(prefix="tavro-deb-")
        self.addCleanup(shutil.rmtree, unpacked, True)
        subprocess.run(["dpkg-deb", "-x", self.deb, unpacked], check=True)
        for path in self.files:
            with open(unpacked + path, "rb") as f:
                self.assertNotIn(SOURCE.encode(), f.read(), path)

    def test_installs_works_where_installed_and_removes_cleanly(self):
        if installed():  # left by an interrupted run: start from a machine without it
            self.assertEqual(run(*APT, "remove", PACKAGE).returncode, 0)
        ran = run(*APT, "install", self.deb)
        self.addCleanup(lambda: installed() and run(*APT, "remove", PACKAGE))
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertTrue(installed())

        for program in PROGRAMS:
            with self.subTest(program=program):
                ran = run(f"/usr/bin/{program}", "--version")
                self.assertEqual((ran.returncode, ran.stdout), (0, f"{program} {VERSION}\n"))
                self.assertEqual(run("man", "-w", program).stdout, f"/usr/share/man/man1/{program}.1.gz\n")
        self.assertEqual(run("bash", "-c", "command -v tpack").stdout, "/usr/bin/tpack\n")

        with open(DESKTOP_FILE) as f:
            entry = dict(re.findall(r"^([\w\[\]]+)=(.*)$", f.read(), re.M))
        self.assertEqual(entry["Exec"], "tavro-studio")
        self.assertTrue(os.path.isfile(f"/usr/share/icons/hicolor/48x48/apps/{entry['Icon']}.png"))
        self.assertEqual(self.window_class(), entry["StartupWMClass"])

        ran = run(*APT, "remove", PACKAGE)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertFalse(installed())
        self.assertEqual([f for f in self.files if os.path.lexists(f)], [])
        self.assertNotEqual(run("man", "-w", "tpack").returncode, 0)

    def window_class(self):
        """Starts the installed tavro-studio under Xvfb; the instance name of its window's WM_CLASS,
        which desktops match against the entry's StartupWMClass to group the window under its
        launcher."""
        xvfb, display = start_xvfb("1280x800x24")
        self.addCleanup(lambda: (xvfb.terminate(), xvfb.wait(10)))
        home = tempfile.mkdtemp(prefix="tavro-package-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
        env.update(DISPLAY=display, HOME=home, TAVROSTUDIO_DIR=os.path.join(home, "data"), GSETTINGS_BACKEND="memory",
                   XDG_DATA_HOME=os.path.join(home, "share"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        studio = subprocess.Popen(["/usr/bin/tavro-studio"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def stop():
            if studio.poll() is None:
                studio.kill()
                studio.wait()
            studio.stderr.close()
        self.addCleanup(stop)

        x_env = dict(env, DISPLAY=display)
        windows = []

        def shown():
            found = run("xdotool", "search", "--onlyvisible", "--pid", str(studio.pid), "--name", "^Tavro Studio$",
                        env=x_env, timeout=20).stdout.split()
            windows[:] = found
            return bool(found) or studio.poll() is not None
        self.assertTrue(wait_for(shown, 60), "no window within 60 s")
        self.assertIsNone(studio.poll(), studio.stderr.read() if studio.poll() is not None else "")
        wm_class = run("xprop", "-id", windows[0], "WM_CLASS", env=x_env, timeout=20).stdout
        instance = re.match(r'WM_CLASS\(STRING\) = "([^"]*)", "[^"]*"$', wm_class.strip())
        self.assertIsNotNone(instance, wm_class)

        studio.send_signal(signal.SIGTERM)
        self.assertEqual(studio.wait(timeout=15), 0)
        self.assertEqual(studio.stderr.read(), b"")
        return instance[1]


if __name__ == "__main__":
    unittest.main()
