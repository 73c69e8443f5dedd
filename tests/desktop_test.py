"""tavro-studio as a user meets it: the real window under Xvfb and openbox, looked at with
xprop, xwininfo and ImageMagick, clicked and typed into with xdotool, and its studio reached
over HTTP the way an agent reaches it."""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import zipfile

from process_support import WEB_BIN, start_web_host, start_xvfb, stop, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
DESKTOP = os.path.abspath(os.environ.get("TAVRO_DESKTOP_BIN")
                          or os.path.join(HERE, "..", "build", "dev", "desktop", "tavro-studio"))
SHOTS = os.path.join(HERE, "desktop-screenshots")
TITLE = "Tavro Studio"
CHOOSER = "Elegir icono / foto del pack"
SAVE_CHOOSER = "Exportar .tpack"
IMPORT_CHOOSER = "Importar .tpack / .tavropack"

# Window coordinates of what the page draws at the window's normal size, 1100x760.
NEW_PACK = (124, 90)
IMPORT_BUTTON = (124, 136)
ICON_BUTTON = (792, 95)
EXPORT_BUTTON = (1005, 95)
ICON_PREVIEW = (300, 104)
HEADER_GAP = (550, 28)
FIRST_PROJECT = (12, 200, 237, 258)  # the rail's first entry in the project list
PACK_TITLE = (340, 75, 740, 112)
STATUS_TEXT = (70, 732, 700, 754)
POLICY_TAB = (518, 186)  # the editor's "Política" tab
FIRST_POLICY_BOX = (360, 268)  # the label of that tab's first checkbox
# The header's window buttons, by how far their centres sit from the window's right edge.
CLOSE, MAXIMISE, MINIMISE = 30, 64, 98
BACKGROUND = (10, 10, 12)  # the window settings' background colour, painted opaque


def button_centre(width, from_right):
    return width - from_right, 28


class Shot:
    """One capture of a window, as rows of RGB bytes."""

    def __init__(self, ppm):
        head = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
        if head is None:
            raise AssertionError(f"not a capture: {ppm[:20]!r}")
        self.width, self.height = int(head[1]), int(head[2])
        self.data = ppm[head.end():]

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.data[at:at + 3])

    def crop(self, box):
        x0, y0, x1, y1 = box
        return b"".join(self.data[(y * self.width + x0) * 3:(y * self.width + x1) * 3] for y in range(y0, y1))


def lime(rgb):
    return rgb[1] > 200 and rgb[0] < 140 and rgb[2] < 180


def unpainted(rgb):
    return rgb == (0, 0, 0)  # the window's own background: the page draws nothing this dark


def red(rgb):
    return rgb[0] > 200 and rgb[1] < 40 and rgb[2] < 40


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class Run:
    """One start of the program with its own data directory."""

    def __init__(self, proc, data, stderr, lock, window):
        self.proc, self.data, self.stderr, self.lock, self.window = proc, data, stderr, lock, window
        self.lock_path = os.path.join(data, "studio.lock")

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.lock["port"], timeout=10)
        try:
            headers = {"X-Tavromodpack-Token": self.lock["token"]}
            if body is not None:
                headers["Content-Type"] = "application/json"
                body = json.dumps(body)
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, json.loads(response.read())
        finally:
            connection.close()


class NoDisplayTest(unittest.TestCase):
    def test_without_a_display_it_says_so_and_exits_0_at_once(self):
        data = tempfile.mkdtemp(prefix="tavro-desktop-")
        self.addCleanup(shutil.rmtree, data, True)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(GSETTINGS_BACKEND="memory", TAVROSTUDIO_DIR=data)
        started = time.monotonic()
        ran = subprocess.run([DESKTOP], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        self.assertEqual(ran.returncode, 0)
        self.assertEqual(ran.stderr, b"Error: cannot open display: DISPLAY is not set\n")
        self.assertLess(time.monotonic() - started, 5)
        self.assertFalse(os.path.exists(os.path.join(data, "studio.lock")))


class DesktopWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers = []
        cls.home = tempfile.mkdtemp(prefix="tavro-desktop-home-")
        try:
            cls.display = cls.start_xvfb()
            # GTK's recent files, WebKit's caches and openbox's log stay out of the real home.
            cls.xenv = dict(os.environ, DISPLAY=cls.display, **{
                var: os.path.join(cls.home, var.lower()) for var in ("XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                                      "XDG_CACHE_HOME")})
            wm_log = open(os.path.join(cls.home, "openbox.log"), "w+")
            cls.servers.insert(0, subprocess.Popen(["openbox", "--sm-disable"], env=cls.xenv, stdin=subprocess.DEVNULL,
                                                   stdout=wm_log, stderr=wm_log))
            with wm_log:
                if not wait_for(lambda: cls.servers[0].poll() is not None
                                or "window id" in cls.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 30) \
                        or cls.servers[0].poll() is not None:
                    wm_log.seek(0)
                    raise AssertionError(f"openbox did not come up on {cls.display} (exit status "
                                         f"{cls.servers[0].poll()}): {wm_log.read().strip()}")
        except BaseException:
            cls.tearDownClass()
            raise
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        for proc in cls.servers:  # the window manager before its server
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def start_xvfb(cls):
        proc, display = start_xvfb("1400x900x24")
        cls.servers.append(proc)
        return display

    @classmethod
    def x(cls, *args, timeout=20):
        return subprocess.run(args, env=cls.xenv, capture_output=True, text=True, timeout=timeout).stdout

    # ---- One run of the program ----------------------------------------------------------

    def launch(self):
        data = tempfile.mkdtemp(prefix="tavro-desktop-")
        self.addCleanup(shutil.rmtree, data, True)
        stderr = tempfile.TemporaryFile()
        self.addCleanup(stderr.close)
        env = dict(self.xenv, GSETTINGS_BACKEND="memory", TAVROSTUDIO_DIR=data)
        proc = subprocess.Popen([DESKTOP], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=stderr)
        self.addCleanup(self.reap, proc)
        lock_path = os.path.join(data, "studio.lock")
        self.assertTrue(wait_for(lambda: read_json(lock_path) or proc.poll() is not None, 30), "no studio.lock")
        self.assertIsNone(proc.poll(), "exited during start-up")
        self.assertTrue(wait_for(lambda: self.find_window(TITLE, proc.pid), 30), "the window never showed")
        run = Run(proc, data, stderr, read_json(lock_path), self.find_window(TITLE, proc.pid))
        # The page is up once its lime "Nuevo pack" button is painted.
        self.assertTrue(wait_for(lambda: lime(self.grab(run).pixel(*NEW_PACK)), 30), "the page never painted")
        return run

    @staticmethod
    def reap(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)

    def stop(self, run, sig):
        run.proc.send_signal(sig)
        return run.proc.wait(timeout=8)

    def assert_ended_cleanly(self, run, status):
        self.assertEqual(status, 0)
        self.assertFalse(os.path.exists(run.lock_path), "studio.lock outlived the program")
        self.assertEqual(run.errors().decode(errors="replace"), "")

    # ---- Looking and touching ------------------------------------------------------------

    def grab(self, run):
        return Shot(subprocess.run(["import", "-window", run.window, "-depth", "8", "ppm:-"], env=self.xenv,
                                   capture_output=True, timeout=20).stdout)

    def settled(self, run):
        """A capture taken once the page has stopped changing."""
        shots = [self.grab(run)]

        def still():
            time.sleep(0.3)
            shots.append(self.grab(run))
            return shots[-1].data == shots[-2].data
        self.assertTrue(wait_for(still, 15), "the page kept changing")
        return shots[-1]

    def save_shot(self, run, name):
        path = os.path.join(SHOTS, name)
        subprocess.run(["import", "-window", run.window, path], env=self.xenv, check=True, timeout=20)
        return path

    def geometry(self, run):
        info = self.x("xwininfo", "-id", run.window)
        return tuple(int(re.search(label + r":\s+(-?\d+)", info)[1])
                     for label in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def click(self, run, x, y):
        self.x("xdotool", "mousemove", "--window", run.window, str(x), str(y), "click", "1")

    def key(self, *keys):
        self.x("xdotool", "key", "--delay", "60", *keys)

    def type_over(self, text):
        """Replaces what the focused text field holds."""
        self.key("ctrl+a")
        self.x("xdotool", "type", "--delay", "40", text)

    def find_window(self, name, pid=None):
        by_pid = ["--all", "--pid", str(pid)] if pid else []  # name and pid both, not either
        ids = self.x("xdotool", "search", "--onlyvisible", *by_pid, "--name", f"^{re.escape(name)}$").split()
        return ids[0] if ids else None

    def start_again(self, data, program=DESKTOP):
        """Another start of `program` on the data directory `data`, which ends by itself."""
        return subprocess.run([program], env=dict(self.xenv, GSETTINGS_BACKEND="memory", TAVROSTUDIO_DIR=data),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)

    def active(self, run):
        """True while the run's window is the one with the focus."""
        active = self.x("xdotool", "getactivewindow").strip()
        return active.isdigit() and int(active) == int(run.window, 0)

    def hidden(self, run):
        return "_NET_WM_STATE_HIDDEN" in self.x("xprop", "-id", run.window, "_NET_WM_STATE")

    def dialog(self, run):
        """The window's script dialog while one is open: a window of the program other than its own."""
        ids = self.x("xdotool", "search", "--onlyvisible", "--pid", str(run.proc.pid), "--name",
                     f"^{re.escape(TITLE)}$").split()
        others = [i for i in ids if i != run.window]
        return others[0] if others else None

    def answer_prompt(self, run, keys=(), text=None, seen=None):
        """Waits for a prompt other than `seen`, types `text` (over the suggestion, which
        starts selected) and presses `keys`; returns the prompt's window."""
        self.assertTrue(wait_for(lambda: self.dialog(run) not in (None, seen), 15), "no prompt")
        prompt = self.dialog(run)
        self.assertTrue(wait_for(lambda: prompt in self.x("xdotool", "getactivewindow"), 10), "the prompt has no focus")
        if text is not None:
            self.x("xdotool", "type", "--delay", "40", text)
        if keys:
            self.key(*keys)
        return prompt

    def create_pack(self, run, typed, name=None):
        """Nuevo pack, answering its two prompts (name None accepts the suggestion); the
        pack's manifest as written."""
        self.click(run, *NEW_PACK)
        first = self.answer_prompt(run, ["Return"], typed)
        second = self.answer_prompt(run, ["Return"], name, seen=first)
        self.assertTrue(wait_for(lambda: self.dialog(run) is None, 15), "a prompt stayed")
        slug = re.sub(r"[^a-z0-9_-]", "", typed.strip().lower().replace(" ", "-"))
        path = os.path.join(run.data, "workspace", slug, "manifest.json")
        self.assertTrue(wait_for(lambda: read_json(path) is not None, 15), f"no {path}")
        self.assertNotEqual(first, second)
        return read_json(path)

    # ---- The tests -----------------------------------------------------------------------

    def test_window_properties_studio_and_sigterm(self):
        run = self.launch()
        props = self.x("xprop", "-id", run.window)
        self.assertIn(f'_NET_WM_NAME(UTF8_STRING) = "{TITLE}"', props)
        self.assertRegex(props, r'WM_CLASS\(STRING\) = "tavro-studio", ')
        self.assertIn("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0,", props)
        self.assertIn("program specified minimum size: 880 by 560", props)
        self.assertEqual(self.geometry(run)[2:], (1100, 760))
        with self.subTest("window icon"):
            icon = self.x("xprop", "-id", run.window, "-len", "8", "_NET_WM_ICON")
            self.assertTrue(icon.startswith("_NET_WM_ICON(CARDINAL) = "), f"no window icon: {icon.strip()}")

        self.assertTrue(os.path.isdir(os.path.join(run.data, "workspace")))
        self.assertEqual(sorted(run.lock), ["pid", "port", "started_at", "token"])
        self.assertEqual(run.lock["pid"], run.proc.pid)
        status, health = run.request("GET", "/health")
        self.assertEqual(status, 200)
        self.assertEqual(health["workdir"], os.path.join(run.data, "workspace"))

        self.assert_ended_cleanly(run, self.stop(run, signal.SIGTERM))

    def test_sigint_ends_it_as_cleanly(self):
        run = self.launch()
        self.assert_ended_cleanly(run, self.stop(run, signal.SIGINT))

    def test_first_frame_is_the_background_colour(self):
        data = tempfile.mkdtemp(prefix="tavro-desktop-")
        self.addCleanup(shutil.rmtree, data, True)
        proc = subprocess.Popen([DESKTOP], env=dict(self.xenv, GSETTINGS_BACKEND="memory", TAVROSTUDIO_DIR=data),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.reap, proc)
        # The first capture once the window is mapped, before or after the page has drawn:
        # never black, nor anything but the page or the background colour.
        self.assertTrue(wait_for(lambda: self.find_window(TITLE, proc.pid), 30), "the window never showed")
        run = Run(proc, data, None, None, self.find_window(TITLE, proc.pid))
        first = self.grab(run)
        self.assertGreater(first.width, 0)
        colours = {first.data[i:i + 3] for i in range(0, len(first.data), 3)}
        self.assertNotIn(b"\0\0\0", colours, "black in the first frame")
        if not lime(first.pixel(*NEW_PACK)):  # the page has not drawn yet
            self.assertEqual(colours, {bytes(BACKGROUND)}, "the first frame is not the background colour")
        self.assertTrue(wait_for(lambda: lime(self.grab(run).pixel(*NEW_PACK)), 30), "the page never painted")

    def test_new_pack_prompts_are_the_windows_own(self):
        run = self.launch()
        self.click(run, *NEW_PACK)
        self.assertTrue(wait_for(lambda: self.dialog(run), 15), "no prompt")
        prompt = self.dialog(run)
        props = self.x("xprop", "-id", prompt)
        self.assertIn(f'_NET_WM_NAME(UTF8_STRING) = "{TITLE}"', props)
        self.assertIn("_NET_WM_WINDOW_TYPE_DIALOG", props)
        self.assertRegex(props, rf"WM_TRANSIENT_FOR\(WINDOW\): window id # {int(run.window, 0):#x}")
        self.assertIn("_NET_WM_STATE_MODAL", props)
        time.sleep(0.5)
        subprocess.run(["import", "-window", prompt, os.path.join(SHOTS, "prompt.png")], env=self.xenv, check=True,
                       timeout=20)

        # Escape cancels: nothing is created and the page goes on.
        self.key("Escape")
        self.assertTrue(wait_for(lambda: self.dialog(run) is None, 15), "the prompt stayed")
        time.sleep(1)
        self.assertEqual(os.listdir(os.path.join(run.data, "workspace")), [])

        # Typed over the selected suggestion, Enter accepts; Enter takes the name's suggestion, the id as typed.
        manifest = self.create_pack(run, "Pack Uno")
        self.assertEqual((manifest["id"], manifest["display_name"]), ("pack-uno", "Pack Uno"))
        # Escape on the name keeps the id as the name.
        self.click(run, *NEW_PACK)
        first = self.answer_prompt(run, ["Return"], "pack-dos")
        self.answer_prompt(run, ["Escape"], seen=first)
        path = os.path.join(run.data, "workspace", "pack-dos", "manifest.json")
        self.assertTrue(wait_for(lambda: read_json(path) is not None, 15), f"no {path}")
        self.assertEqual(read_json(path)["display_name"], "pack-dos")

        # A prompt still open when the studio is told to end does not hold it up.
        self.click(run, *NEW_PACK)
        self.answer_prompt(run)
        self.assert_ended_cleanly(run, self.stop(run, signal.SIGTERM))

    def test_new_pack_then_its_icon(self):
        run = self.launch()
        empty_list = self.settled(run).crop(FIRST_PROJECT)
        manifest = self.create_pack(run, "pack-uno", "Primer Pack")
        self.assertEqual((manifest["id"], manifest["display_name"]), ("pack-uno", "Primer Pack"))
        self.assertNotEqual(self.settled(run).crop(FIRST_PROJECT), empty_list, "the new pack is not listed")
        self.save_shot(run, "new-pack.png")

        picture = os.path.join(run.data, "rojo.png")
        subprocess.run(["convert", "-size", "64x64", "xc:red", picture], check=True, timeout=20)
        icon = os.path.join(run.data, "workspace", "pack-uno", "icon.png")
        # A cancelled chooser leaves the pack without an icon.
        self.click(run, *ICON_BUTTON)
        self.assertTrue(wait_for(lambda: self.find_window(CHOOSER), 15), "no file chooser")
        self.key("Escape")
        self.assertTrue(wait_for(lambda: not self.find_window(CHOOSER), 15), "the chooser stayed")
        self.assertFalse(os.path.exists(icon))

        self.click(run, *ICON_BUTTON)
        self.assertTrue(wait_for(lambda: self.find_window(CHOOSER), 15), "no file chooser")
        self.key("ctrl+l")
        self.x("xdotool", "type", "--delay", "30", picture)
        time.sleep(1)  # a Return while the location bar still completes the path picks no file
        self.key("Return")
        self.assertTrue(wait_for(lambda: read_bytes(icon) == read_bytes(picture), 15),
                        "icon.png is not the picture chosen")
        self.assertTrue(wait_for(lambda: red(self.grab(run).pixel(*ICON_PREVIEW)), 15), "the preview is not red")
        self.save_shot(run, "pack-icon.png")
        self.assert_ended_cleanly(run, self.stop(run, signal.SIGTERM))

    def test_an_import_onto_a_taken_id_asks_and_the_keyboard_answers(self):
        run = self.launch()
        self.create_pack(run, "pack-tres", "Tercero")
        archive = os.path.join(run.data, "tres.tpack")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("manifest.json", json.dumps({"id": "pack-tres", "display_name": "Importado"}))
        workspace = os.path.join(run.data, "workspace")
        # The question's focus starts on the copy; shift+Tab goes back to "Reemplazar", before it.
        for keys, folders, name in [(["Escape"], ["pack-tres"], "Tercero"),
                                    (["Return"], ["pack-tres", "pack-tres-2"], "Tercero"),
                                    (["shift+Tab", "Return"], ["pack-tres", "pack-tres-2"], "Importado")]:
            with self.subTest(keys=keys):
                before = self.settled(run)
                self.click(run, *IMPORT_BUTTON)
                self.assertTrue(wait_for(lambda: self.find_window(IMPORT_CHOOSER), 15), "no file chooser")
                self.key("ctrl+l")
                self.x("xdotool", "type", "--delay", "30", archive)
                time.sleep(1)  # as for the icon: let the location bar finish completing the path
                self.key("Return")
                self.assertTrue(wait_for(lambda: not self.find_window(IMPORT_CHOOSER), 15), "the chooser stayed")
                # The question is the page's own: the status bar changes only once it is answered.
                self.assertTrue(wait_for(lambda: self.grab(run).crop(FIRST_PROJECT) != before.crop(FIRST_PROJECT), 15),
                                "no question drawn")
                self.key(*keys)
                self.assertTrue(wait_for(lambda: sorted(os.listdir(workspace)) == folders, 15),
                                f"{keys}: {os.listdir(workspace)}")
                self.assertTrue(wait_for(lambda: read_json(os.path.join(workspace, "pack-tres", "manifest.json"))
                                         ["display_name"] == name, 15), keys)
        self.assertEqual(read_json(os.path.join(workspace, "pack-tres-2", "manifest.json"))["id"], "pack-tres-2")
        self.assert_ended_cleanly(run, self.stop(run, signal.SIGTERM))

    def test_agent_event_reloads_the_open_pack(self):
        run = self.launch()
        self.create_pack(run, "pack-dos", "Segundo Pack")
        before = self.settled(run)
        path = os.path.join(run.data, "workspace", "pack-dos", "manifest.json")
        manifest = read_json(path)
        manifest["display_name"] = "Cambiado"
        with open(path, "w") as f:
            json.dump(manifest, f, indent=2)
        status, answer = run.request("POST", "/event",
                                     {"tool": "t", "phase": "ok", "message": "hola", "pack_id": "pack-dos"})
        self.assertEqual((status, answer), (200, {"ok": True}))

        def redrawn():
            shot = self.grab(run)
            return shot.crop(PACK_TITLE) != before.crop(PACK_TITLE) and \
                shot.crop(STATUS_TEXT) != before.crop(STATUS_TEXT)
        self.assertTrue(wait_for(redrawn, 15), "the title or the status bar stayed as it was")
        self.save_shot(run, "agent-event.png")
        self.assert_ended_cleanly(run, self.stop(run, signal.SIGTERM))

    def test_maximise_restore_and_minimise(self):
        run = self.launch()
        self.click(run, *button_centre(1100, MAXIMISE))
        self.assertTrue(wait_for(lambda: self.geometry(run) == (0, 0, 1400, 900), 15),
                        f"not maximised: {self.geometry(run)}")
        self.assertTrue(wait_for(lambda: not unpainted(self.grab(run).pixel(1395, 895)), 15),
                        "the page does not fill the maximised window")
        self.save_shot(run, "maximised.png")
        self.click(run, *button_centre(1400, MAXIMISE))
        self.assertTrue(wait_for(lambda: self.geometry(run)[2:] == (1100, 760), 15),
                        f"not restored: {self.geometry(run)}")

        self.click(run, *button_centre(1100, MINIMISE))
        self.assertTrue(wait_for(lambda: "_NET_WM_STATE_HIDDEN" in self.x("xprop", "-id", run.window,
                                                                           "_NET_WM_STATE"), 15), "not iconified")
        self.assertIsNone(self.find_window(TITLE))

    def test_close_button_ends_the_program(self):
        run = self.launch()
        self.click(run, *button_centre(1100, CLOSE))
        self.assert_ended_cleanly(run, run.proc.wait(timeout=10))

    def test_closing_with_unsaved_edits_asks_first(self):
        run = self.launch()
        # The pack is written on disk and opened by an agent event, as an agent's work opens in the studio.
        path = os.path.join(run.data, "workspace", "guardia", "manifest.json")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            json.dump({"id": "guardia", "display_name": "Guardia"}, f)
        manifest = read_json(path)
        before = self.settled(run)
        self.assertEqual(run.request("POST", "/event", {"tool": "t", "phase": "ok", "message": "abierto",
                                                        "pack_id": "guardia"})[0], 200)
        self.assertTrue(wait_for(lambda: self.grab(run).crop(PACK_TITLE) != before.crop(PACK_TITLE), 15),
                        "the pack never opened")
        self.settled(run)
        self.click(run, *POLICY_TAB)
        self.click(run, *FIRST_POLICY_BOX)  # its label: a click ticks or clears the box

        # The window manager's close (openbox's Alt+F4) puts the question: the page dims under it.
        # Escape cancels it, and the window stays.
        asking = lambda: not lime(self.grab(run).pixel(*NEW_PACK))
        self.key("alt+F4")
        self.assertTrue(wait_for(asking, 15), "no question before closing")
        self.save_shot(run, "unsaved-question.png")
        self.key("Escape")
        self.assertTrue(wait_for(lambda: not asking(), 15), "the question stayed")
        time.sleep(0.5)
        self.assertIsNone(run.proc.poll(), "cancel closed the window")
        self.assertEqual(self.find_window(TITLE, run.proc.pid), run.window)

        # Asked again, "Descartar" (next to "Guardar", which has the focus) closes without saving.
        self.key("alt+F4")
        self.assertTrue(wait_for(asking, 15), "no question the second time")
        self.key("Tab", "Return")
        self.assert_ended_cleanly(run, run.proc.wait(timeout=15))
        self.assertEqual(read_json(path), manifest)

    def test_closing_during_an_export_of_a_gigabyte_ends_at_once_and_leaves_no_archive(self):
        run = self.launch()
        self.create_pack(run, "grande", "Grande")
        self.settled(run)  # the editor of the new pack, with its buttons, is on screen
        # Sparse, so that it costs nothing to make; the export still reads and compresses every byte.
        with open(os.path.join(run.data, "workspace", "grande", "datos.bin"), "wb") as f:
            f.truncate(1 << 30)
        out = os.path.join(run.data, "salida")
        os.mkdir(out)
        self.click(run, *EXPORT_BUTTON)
        self.assertTrue(wait_for(lambda: self.find_window(SAVE_CHOOSER), 15), "no save dialog")
        self.type_over(os.path.join(out, "grande.tpack"))
        time.sleep(1)  # as for the icon: let the entry finish completing the path
        self.key("Return")
        self.assertTrue(wait_for(lambda: os.listdir(out), 15), "the export never began writing")
        self.assertTrue(wait_for(lambda: not self.find_window(SAVE_CHOOSER), 15), "the save dialog stayed")

        # Hang guard only; the window goes at once and the cancel ends the export within a chunk. Under
        # the thread sanitizer the first click after the dialog may only give the window back its focus.
        for _ in range(3):
            self.click(run, *button_centre(1100, CLOSE))
            clicked = time.monotonic()
            if wait_for(lambda: self.find_window(TITLE, run.proc.pid) is None, 8):
                break
        self.assertIsNone(self.find_window(TITLE, run.proc.pid), "the window stayed")
        self.assert_ended_cleanly(run, run.proc.wait(timeout=20))
        print(f"\nclosed during the export: exited {time.monotonic() - clicked:.2f} s after the click", flush=True)
        self.assertEqual(os.listdir(out), [], "a partial archive was left")

    def test_a_second_start_brings_the_first_window_forward(self):
        run = self.launch()
        beside = self.launch()  # another data directory: a studio of its own, opened on top
        self.assertTrue(wait_for(lambda: self.active(beside), 15), "the newer window has no focus")

        ran = self.start_again(run.data)
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, "", ""))
        self.assertTrue(wait_for(lambda: self.active(run), 15), "the first window stayed behind")
        self.assertEqual(read_json(run.lock_path), run.lock, "studio.lock no longer names the first studio")
        self.assertEqual(read_json(beside.lock_path), beside.lock)

        self.x("xdotool", "windowminimize", run.window)
        self.assertTrue(wait_for(lambda: self.hidden(run), 15), "not minimised")
        ran = self.start_again(run.data)
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, "", ""))
        self.assertTrue(wait_for(lambda: not self.hidden(run) and self.active(run), 15),
                        "the minimised window was not restored with the focus")
        self.assertIn("Map State: IsViewable", self.x("xwininfo", "-id", run.window))
        self.assertEqual(sorted(self.x("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(TITLE)}$").split()),
                         sorted([run.window, beside.window]), "a second start opened a window")

        self.assert_ended_cleanly(beside, self.stop(beside, signal.SIGTERM))
        self.assertEqual(read_json(run.lock_path), run.lock)
        self.assert_ended_cleanly(run, self.stop(run, signal.SIGTERM))

    def test_window_and_web_host_on_one_data_directory(self):
        run = self.launch()
        ran = self.start_again(run.data, WEB_BIN)
        self.assertEqual(ran.returncode, 1)
        self.assertEqual(ran.stdout, "")
        self.assertEqual(ran.stderr, f"tavro-studio-web: la ventana de Tavro Studio ya tiene abierto {run.data}; "
                                     "cerrala o usá otro TAVROSTUDIO_DIR\n")
        self.assertEqual(read_json(run.lock_path), run.lock)

        served = tempfile.mkdtemp(prefix="tavro-desktop-web-")
        self.addCleanup(shutil.rmtree, served, True)
        host, port, token = start_web_host(served)
        self.addCleanup(stop, host, signal.SIGTERM)
        lock = read_json(os.path.join(served, "studio.lock"))
        ran = self.start_again(served)
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, f"http://127.0.0.1:{port}/#{token}\n", ""))
        self.assertEqual(read_json(os.path.join(served, "studio.lock")), lock)
        self.assertIsNone(host.poll())
        self.assertEqual(self.x("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(TITLE)}$").split(),
                         [run.window], "a window opened for the web host's directory")
        self.assert_ended_cleanly(run, self.stop(run, signal.SIGTERM))

    def test_dragging_the_header_moves_the_window(self):
        run = self.launch()
        x0, y0, _, _ = self.geometry(run)
        self.x("xdotool", "mousemove", "--window", run.window, *map(str, HEADER_GAP), "mousedown", "1")
        time.sleep(0.5)  # the page asks the shell to start the move; the button must still be down then
        for step in range(1, 11):
            self.x("xdotool", "mousemove", str(x0 + HEADER_GAP[0] - 12 * step), str(y0 + HEADER_GAP[1] + 8 * step))
            time.sleep(0.05)
        self.x("xdotool", "mouseup", "1")
        # openbox may settle the first move a few pixels off the pointer's path.
        def followed():
            x, y, _, _ = self.geometry(run)
            return abs(x - (x0 - 120)) <= 15 and abs(y - (y0 + 80)) <= 15
        self.assertTrue(wait_for(followed, 10), f"moved from {(x0, y0)} to {self.geometry(run)[:2]}")


    def test_dragging_the_bottom_right_corner_resizes_the_window(self):
        run = self.launch()
        x0, y0, width, height = self.geometry(run)
        # Within the few pixels of the edge that belong to the frameless window, not to the page.
        self.x("xdotool", "mousemove", "--window", run.window, str(width - 2), str(height - 2), "mousedown", "1")
        for step in range(1, 11):
            self.x("xdotool", "mousemove", str(x0 + width - 2 - 10 * step), str(y0 + height - 2 - 6 * step))
            time.sleep(0.05)
        self.x("xdotool", "mouseup", "1")
        def followed():
            x, y, w, h = self.geometry(run)
            return (x, y) == (x0, y0) and abs(w - (width - 100)) <= 15 and abs(h - (height - 60)) <= 15
        self.assertTrue(wait_for(followed, 10), f"from {(x0, y0, width, height)} to {self.geometry(run)}")


if __name__ == "__main__":
    unittest.main()
