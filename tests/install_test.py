"""The studio as `cmake --install` lays it out, in a temporary prefix: the programs' --help and
--version, the manuals as man renders them, the desktop entry and AppStream metadata under their
validators, the theme's icons and tpack's bash completion."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

BUILD = os.environ.get("TAVRO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "dev"))
VERSION = os.environ["TAVRO_VERSION"]
APP_ID = "app.tavro.Studio"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def setUpModule():
    global PREFIX, BIN, SHARE
    PREFIX = tempfile.mkdtemp(prefix="tavro-install-")
    ran = subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], capture_output=True, text=True)
    if ran.returncode != 0:
        raise AssertionError(f"cmake --install failed: {ran.stdout}{ran.stderr}")
    BIN, SHARE = os.path.join(PREFIX, "bin"), os.path.join(PREFIX, "share")


def tearDownModule():
    shutil.rmtree(PREFIX, ignore_errors=True)


def programs():
    return sorted(os.listdir(BIN))


def run(*args, env=None):
    return subprocess.run(args, capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=60)


def help_text(program):
    return run(os.path.join(BIN, program), "--help").stdout


def manual(program):
    """The manual as man renders it at 80 columns, and what groff warned about."""
    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    ran = run("man", "--warnings", "-l", os.path.join(SHARE, "man", "man1", program + ".1.gz"), env=env)
    return ran.stdout, ran.stderr


def sections(text):
    """The rendered manual's sections by heading."""
    found, heading = {}, None
    for line in text.splitlines():
        if re.match(r"[A-Z][A-Z ]+$", line):
            heading = line
            found[heading] = []
        elif heading:
            found[heading].append(line)
    return {name: "\n".join(body) for name, body in found.items()}


def tpack_commands():
    """Each command of `tpack --help` with its argument names, as ("export", "PROJECT_DIR ARCHIVE")."""
    commands = re.search(r"Commands:\n(.*?)\n\n", help_text("tpack"), re.S)[1]
    return [re.match(r"  (\S+) (.*?)\s{2,}", line).groups() for line in commands.splitlines()]


class ProgramOptions(unittest.TestCase):
    def test_every_program_answers_help_and_version_on_standard_output(self):
        self.assertTrue({"tpack", "tavro-studio-web"} <= set(programs()), programs())
        for program in programs():
            with self.subTest(program=program):
                ran = run(os.path.join(BIN, program), "--help")
                self.assertEqual((ran.returncode, ran.stderr), (0, ""))
                self.assertTrue(ran.stdout.startswith(f"usage: {program}"), ran.stdout)
                for option in ("--help", "--version"):
                    self.assertIn(option, ran.stdout)

                ran = run(os.path.join(BIN, program), "--version")
                self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, f"{program} {VERSION}\n", ""))

    def test_the_window_ignores_every_other_argument(self):
        studio = os.path.join(BIN, "tavro-studio")
        if not os.path.exists(studio):
            self.skipTest("built without the desktop window")
        data = tempfile.mkdtemp(prefix="tavro-args-")
        self.addCleanup(shutil.rmtree, data, True)
        # Without a display the window cannot open: what it then says shows that it tried.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(TAVROSTUDIO_DIR=data, GSETTINGS_BACKEND="memory")
        no_window = (0, "", "Error: cannot open display: DISPLAY is not set\n")
        for args, expected in [
            ((), no_window),
            (("--port", "1", "pack.tpack", "-v", "--"), no_window),
            (("--help=yes", "--versions", "help"), no_window),
            (("file.tpack", "--version"), (0, f"tavro-studio {VERSION}\n", "")),
            (("-x", "-h"), (0, help_text("tavro-studio"), "")),
        ]:
            with self.subTest(args=args):
                ran = run(studio, *args, env=env)
                self.assertEqual((ran.returncode, ran.stdout, ran.stderr), expected)


class Manuals(unittest.TestCase):
    def test_every_program_has_a_manual_that_renders_cleanly(self):
        for program in programs():
            with self.subTest(program=program):
                text, warnings = manual(program)
                self.assertEqual(warnings, "")
                found = sections(text)
                for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                                "FILES", "SEE ALSO"):
                    self.assertIn(heading, found)
                self.assertTrue(found["NAME"].strip().startswith(program + " - "), found["NAME"])
                self.assertIn(f"Tavro Studio {VERSION}", text.splitlines()[-1])
                self.assertIn("studio.lock", found["FILES"])
                # Every option of --help is in the manual, under its own name.
                options = re.search(r"^Options:\n((?:  .*\n)+)", help_text(program), re.M)[1]
                for option in set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", options)):
                    self.assertIn(option, found["OPTIONS"])

    def test_tpack_manual_lists_every_command_with_its_arguments(self):
        found = sections(manual("tpack")[0])
        listed = re.findall(r"^       (\w+)(.*)$", found["COMMANDS"], re.M)
        self.assertEqual([(name, args.strip()) for name, args in listed],
                         [(name, args.lower()) for name, args in tpack_commands()])
        self.assertEqual(re.findall(r"^       (\d)$", found["EXIT STATUS"], re.M), ["0", "1", "2"])
        for variable in ("TAVROSTUDIO_DIR", "TAVROMODPACK_DIR"):
            self.assertIn(variable, found["ENVIRONMENT"])


class DesktopMetadata(unittest.TestCase):
    def setUp(self):
        self.desktop = os.path.join(SHARE, "applications", APP_ID + ".desktop")
        self.metainfo = os.path.join(SHARE, "metainfo", APP_ID + ".metainfo.xml")
        if not os.path.exists(os.path.join(BIN, "tavro-studio")):
            self.skipTest("built without the desktop window")

    def test_validators_pass_without_a_remark(self):
        ran = run("desktop-file-validate", self.desktop)
        self.assertEqual((ran.returncode, ran.stdout + ran.stderr), (0, ""))
        ran = run("appstreamcli", "validate", "--no-net", "--explain", self.metainfo)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertNotRegex(ran.stdout, r"(?m)^[EWI]: ", ran.stdout)

    def test_metainfo_names_the_desktop_entry_the_version_and_the_programs(self):
        component = ElementTree.parse(self.metainfo).getroot()
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("launchable[@type='desktop-id']"), APP_ID + ".desktop")
        self.assertEqual([r.get("version") for r in component.iter("release")], [VERSION])
        self.assertEqual(sorted(b.text for b in component.iter("binary")), programs())
        for tag in ("summary", "screenshots/screenshot/caption"):
            with self.subTest(tag=tag):
                self.assertEqual(sorted(e.get(XML_LANG, "en") for e in component.findall(tag)), ["en", "es"])
        paragraphs = component.findall("description/p")
        self.assertEqual(sum(1 for p in paragraphs if p.get(XML_LANG) == "es") * 2, len(paragraphs))

    def test_icon_at_every_size_of_the_theme_the_largest_as_the_window_shows_it(self):
        with open(self.desktop) as f:
            icon = re.search(r"^Icon=(.*)$", f.read(), re.M)[1]
        theme = os.path.join(SHARE, "icons", "hicolor")
        sizes = sorted(int(d.split("x")[0]) for d in os.listdir(theme))
        self.assertEqual((sizes[0], sizes[-1]), (16, 512))
        self.assertTrue({16, 24, 32, 48, 64, 128, 256, 512} <= set(sizes), sizes)
        for size in sizes:
            with self.subTest(size=size):
                with open(os.path.join(theme, f"{size}x{size}", "apps", icon + ".png"), "rb") as f:
                    head = f.read(26)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack(">IIBB", head[16:26]), (size, size, 8, 6))  # RGBA, 8 bits
        with open(os.path.join(theme, "512x512", "apps", icon + ".png"), "rb") as themed, \
                open(os.path.join(BUILD, "desktop", "icon", "tavro-studio.png"), "rb") as built_in:
            self.assertEqual(themed.read(), built_in.read())


class Completion(unittest.TestCase):
    """tpack's bash completion, called as bash calls it on Tab."""

    def complete(self, *words, path=None):
        """What Tab offers after `words`, with the installed tpack first on PATH unless `path` is given."""
        script = os.path.join(SHARE, "bash-completion", "completions", "tpack")
        quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
        env = dict(os.environ, PATH=path if path is not None else BIN + os.pathsep + os.environ["PATH"])
        ran = subprocess.run([shutil.which("bash"), "--norc", "--noprofile", "-c",
                              f'source "$0"; COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; _tpack; '
                              'printf "%s\\n" "${COMPREPLY[@]}"', script],
                             cwd=self.folder, env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(ran.stderr, "")
        return sorted(filter(None, ran.stdout.split("\n")))

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tavro-completion-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.mkdir(os.path.join(self.folder, "mi pack"))
        for name in ("mi-pack.tpack", "manifest.json"):
            open(os.path.join(self.folder, name), "w").close()

    def test_commands_are_those_of_help(self):
        self.assertEqual(self.complete("tpack", ""),
                         sorted([name for name, _ in tpack_commands()] + ["help", "--help", "--version"]))

    def test_arguments(self):
        files = ["manifest.json", "mi pack", "mi-pack.tpack"]
        for words, expected in [
            (("tpack", "ex"), ["export", "extract"]),
            (("tpack", "export", ""), ["mi pack"]),
            (("tpack", "export", "mi pack", ""), files),
            (("tpack", "extract", "mi-pack.tpack", "m"), ["mi pack"]),
            (("tpack", "fmt", "-"), ["-w"]),
            (("tpack", "fmt", "ma"), ["manifest.json"]),
            (("tpack", "fmt", "-w", "ma"), ["manifest.json"]),
            (("tpack", "fmt", "-w", "manifest.json", ""), []),
            (("tpack", "new", ""), []),
            (("tpack", "feed", "manifest.json", ""), []),
            (("tpack", "feed", "manifest.json", "https://h/p.tpack", "mi-"), ["mi-pack.tpack"]),
            (("tpack", "legacy", "id", "ma"), ["manifest.json"]),
            (("tpack", "sha256", "manifest.json", ""), []),
            (("tpack", "nonsense", ""), []),
            (("tpack", "", ""), []),
        ]:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)

    def test_asks_the_tpack_it_completes_for(self):
        # A tpack of another version, with a command and an option this one lacks:
        # the completion keeps no list of its own.
        other = tempfile.mkdtemp(prefix="tavro-other-tpack-")
        self.addCleanup(shutil.rmtree, other, True)
        with open(os.path.join(other, "tpack"), "w") as f:
            f.write('#!/bin/sh\n[ "$1 $2" = "help --commands" ] && printf "sign [-k] [-n] OUT_DIR FILE\\n"\n')
        os.chmod(os.path.join(other, "tpack"), 0o755)
        nowhere = os.path.join(self.folder, "mi pack")
        for words, path, expected in [
            (("tpack", ""), nowhere, []),
            (("tpack", "export", ""), nowhere, []),
            ((os.path.join(BIN, "tpack"), "ex"), nowhere, ["export", "extract"]),
            (("tpack", ""), other, ["--help", "--version", "help", "sign"]),
            (("tpack", "sign", "-"), other, ["-k", "-n"]),
            (("tpack", "sign", "-n", "-k", ""), other, ["mi pack"]),
            (("tpack", "sign", "mi pack", "mi"), other, ["mi pack", "mi-pack.tpack"]),
        ]:
            with self.subTest(words=words, path=path):
                self.assertEqual(self.complete(*words, path=path), expected)


if __name__ == "__main__":
    unittest.main()
