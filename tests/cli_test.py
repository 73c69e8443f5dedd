"""The tpack command-line tool, run as a script or CI job would run it."""

import hashlib
import json
import os
import re
import subprocess
import tempfile
import unittest

from process_support import on_small_disk

TPACK = os.path.abspath(os.environ.get("TPACK_BIN", "build/dev/cli/tpack"))


def tpack(*args, env=None):
    return subprocess.run([TPACK, *args], capture_output=True, env=env)


class TpackCli(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name, content=None):
        full = os.path.join(self.dir, name)
        if content is not None:
            with open(full, "wb") as f:
                f.write(content if isinstance(content, bytes) else content.encode())
        return full

    def test_new_prints_the_manifest_without_a_trailing_line_feed(self):
        run = tpack("new", "mi-pack", "Mi <Pack>", env={**os.environ, "TZ": "Asia/Tokyo"})
        self.assertEqual(run.returncode, 0, run.stderr)
        out = run.stdout.decode()
        self.assertTrue(out.startswith('{\n  "format": "tpack",\n  "format_version": 1,\n'))
        self.assertTrue(out.endswith('  "mods": [],\n  "repositories": {}\n}'))
        self.assertIn(r'"display_name": "Mi \u003cPack\u003e"', out)
        manifest = json.loads(out)
        self.assertEqual(manifest["display_name"], "Mi <Pack>")
        self.assertTrue(manifest["created_at"].endswith("Z"))
        self.assertEqual(manifest["created_at"], manifest["updated_at"])
        self.assertTrue(manifest["updater"]["url"].endswith("/dl/tavro/modpacks/mi-pack/version.json"))

    def test_fmt_reformats_and_keeps_updated_at(self):
        source = '{"updated_at":"2020-01-01T00:00:00Z","mods":[ {"a":1.50} ],"id":"x","extra":1}'
        path = self.path("manifest.json", source)
        run = tpack("fmt", path)
        self.assertEqual(run.returncode, 0, run.stderr)
        out = run.stdout.decode()
        self.assertIn('"updated_at": "2020-01-01T00:00:00Z"', out)
        self.assertIn('  "mods": [\n    {\n      "a": 1.50\n    }\n  ],\n', out)
        self.assertNotIn("extra", out)
        self.assertFalse(out.endswith("\n"))
        with open(path) as f:
            self.assertEqual(f.read(), source, "without -w the file is left alone")

        run = tpack("fmt", "-w", path)
        self.assertEqual((run.returncode, run.stdout), (0, b""), run.stderr)
        with open(path) as f:
            self.assertEqual(f.read(), out)

    def test_fmt_w_on_a_full_disk_leaves_the_file_whole(self):
        # Fits the disk as it is; its formatted text no longer does.
        source = json.dumps({"id": "x", "display_name": "y" * 20000})
        disk, after = self.path("disk"), self.path("after")
        os.mkdir(disk)
        os.mkdir(after)
        run = on_small_disk(disk, 64 * 1024, """
            printf '%s' "$SOURCE" > "$DISK/manifest.json"
            dd if=/dev/zero of="$DISK/filler" bs=4096 2>/dev/null
            "$TPACK" fmt -w "$DISK/manifest.json" 2> "$AFTER/stderr"
            echo $? > "$AFTER/status"
            cp -a "$DISK/." "$AFTER/"
        """, env={**os.environ, "SOURCE": source, "TPACK": TPACK, "AFTER": after})
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(after, "stderr")) as f:
            self.assertEqual(f.read(), f"tpack: write {disk}/manifest.json: No space left on device\n")
        with open(os.path.join(after, "status")) as f:
            self.assertEqual(f.read(), "1\n")
        with open(os.path.join(after, "manifest.json")) as f:
            self.assertEqual(f.read(), source)
        self.assertEqual(sorted(os.listdir(after)), ["filler", "manifest.json", "status", "stderr"])

    def test_failures_print_the_error_and_exit_1(self):
        bad = self.path("bad.json", '{"id": 5}')
        cases = [
            (("fmt", bad), "tpack: json: id: expected string, found number\n"),
            (("fmt", self.path("missing")), f"tpack: open {self.path('missing')}: No such file or directory\n"),
            (("sha256", self.dir), f"tpack: read {self.dir}: Is a directory\n"),
            (("feed", bad, "https://x"), "tpack: json: id: expected string, found number\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                run = tpack(*args)
                self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (1, b"", stderr))

    def test_misuse_prints_usage_and_exits_2(self):
        for args, usage in [
            ((), "usage: tpack COMMAND"),
            (("new", "only-id"), "usage: tpack new ID NAME\n"),
            (("fmt", "-w"), "usage: tpack fmt [-w] FILE\n"),
            (("fmt", "a", "b"), "usage: tpack fmt [-w] FILE\n"),
            (("feed", "m"), "usage: tpack feed MANIFEST URL [ARCHIVE]\n"),
            (("sha256",), "usage: tpack sha256 FILE\n"),
            (("frobnicate",), 'tpack: unknown command "frobnicate"\nusage: tpack COMMAND'),
        ]:
            with self.subTest(args=args):
                run = tpack(*args)
                self.assertEqual(run.returncode, 2)
                self.assertTrue(run.stderr.decode().startswith(usage), run.stderr)

    def test_help_lists_every_command(self):
        run = tpack("--help")
        self.assertEqual(run.returncode, 0)
        for command in ("new ID NAME", "fmt [-w] FILE", "feed MANIFEST URL [ARCHIVE]", "sha256 FILE"):
            self.assertIn(command, run.stdout.decode())

    def test_help_commands_lists_what_dispatches_one_a_line(self):
        run = tpack("help", "--commands")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        listing = run.stdout.decode()
        lines = listing.splitlines()
        self.assertEqual(listing, "".join(line + "\n" for line in lines))
        self.assertIn("fmt [-w] FILE", lines)
        for spelling in ("-h", "--help"):
            self.assertEqual(tpack(spelling, "--commands").stdout.decode(), listing)
        commands = re.search(r"Commands:\n(.*?)\n\n", tpack("--help").stdout.decode(), re.S)[1]
        self.assertEqual(lines, re.findall(r"^  (\S+ .*?)\s{2,}", commands, re.M))
        # Each listed name reaches its own command: given no arguments, which fit
        # none of them, it answers with the listed line as its usage.
        for line in lines:
            with self.subTest(line=line):
                run = tpack(line.split()[0])
                self.assertEqual((run.returncode, run.stderr.decode()), (2, f"usage: tpack {line}\n"))

    def test_feed_and_sha256_agree_with_hashlib(self):
        archive = self.path("pack.tpack", os.urandom(300_000))
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        run = tpack("sha256", archive)
        self.assertEqual((run.returncode, run.stdout.decode()), (0, digest + "\n"))

        manifest = self.path("manifest.json", tpack("new", "p", "P").stdout)
        run = tpack("feed", manifest, "https://h/p.tpack?v=1&x=2", archive)
        self.assertEqual(run.returncode, 0, run.stderr)
        out = run.stdout.decode()
        self.assertIn(r'"url": "https://h/p.tpack?v=1\u0026x=2"', out)
        feed = json.loads(out)
        self.assertEqual(list(feed), ["version", "notes", "pub_date", "url", "sha256"])
        self.assertEqual((feed["version"], feed["notes"], feed["sha256"]), ("0.1.0", "", digest))

        run = tpack("feed", manifest, "u")
        self.assertNotIn("sha256", json.loads(run.stdout))


if __name__ == "__main__":
    unittest.main()
