"""tpack's archive commands (export, manifest, extract), checked against ZIP tools we did not write."""

import dataclasses
import datetime
import json
import os
import random
import re
import resource
import stat
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile
import zlib

import raw_zip
from process_support import on_small_disk, read_files, run_with_peak_rss

# Absolute, because some runs below change the child's working directory.
TPACK = os.path.abspath(os.environ.get("TPACK_BIN", "build/dev/cli/tpack"))
# Peer tools print entry names through the locale; keep UTF-8 names intact.
PEER_ENV = {**os.environ, "LC_ALL": "C.UTF-8"}


def tpack(*args, cwd=None):
    # A timeout turns an export that keeps archiving its own output into a failure, not a hang.
    return subprocess.run([TPACK, *args], capture_output=True, cwd=cwd, timeout=120)


def peer(*args, cwd=None):
    return subprocess.run(list(args), capture_output=True, cwd=cwd, env=PEER_ENV, timeout=120)


def write_tree(root, files):
    """files maps a relative path to bytes, or to None for an (empty) directory."""
    for name, content in files.items():
        full = os.path.join(root, name)
        if content is None:
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Unseekable:
    """A write-only stream: zipfile then falls back to data descriptors."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def corrupt_stored(path, marker):
    """Swaps a marker inside a stored entry's data for bytes of the same length, so only the CRC tells."""
    data = read(path)
    assert data.count(marker) == 1, "the marker must sit once, in the entry data"
    with open(path, "wb") as f:
        f.write(data.replace(marker, marker.swapcase()))


class ArchiveCli(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)

    def tearDown(self):
        self._dir.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def ok(self, *args, cwd=None):
        run = tpack(*args, cwd=cwd)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        self.assertEqual(run.stderr, b"")
        return run.stdout

    def fmt(self, manifest):
        """The manifest text tpack writes for `manifest` (a dict), as the fmt command prints it."""
        src = self.path("fmt-input.json")
        write_tree(self.dir, {"fmt-input.json": json.dumps(manifest).encode()})
        return self.ok("fmt", src)

    def default_feed_url(self, pack_id):
        return json.loads(self.ok("new", pack_id, "X"))["updater"]["url"]

    def zip_of(self, name, entries):
        """A Python-made archive; entries are (ZipInfo or name, bytes, compression)."""
        path = self.path(name)
        with zipfile.ZipFile(path, "w") as zf:
            for info, content, method in entries:
                zf.writestr(info, content, method)
        return path

    # --- export -------------------------------------------------------------------------

    PROJECT = {
        "exports/version.json": b'{"version": "0.1.0"}',
        "icon.png": b"\x89PNG\r\n" + bytes(range(256)) * 40,
        "overrides/B.txt": b"upper first in byte order\n",
        "overrides/a.txt": b"a" * 5000,
        "overrides/empty.cfg": b"",
        "overrides/sub/z.txt": b"deep\n",
        "overrides/\u00f1and\u00fa.txt": "\u00f1".encode(),
        # Sorting whole paths would put this before overrides/…; a per-directory walk puts it after.
        "overrides-notes.txt": b"notes",
        "empty": None,
        "overrides/nothing/inside": None,
    }
    WALK_ORDER = [
        "exports/version.json",
        "icon.png",
        "manifest.json",
        "overrides/B.txt",
        "overrides/a.txt",
        "overrides/empty.cfg",
        "overrides/sub/z.txt",
        "overrides/\u00f1and\u00fa.txt",
        "overrides-notes.txt",
    ]
    MANIFEST = {
        "format": "zip",
        "format_version": 7,
        "id": "demo",
        "display_name": "Demo",
        "created_at": "2000-01-01T00:00:00Z",
        "updated_at": "2000-01-01T00:00:00Z",
        "updater": {"url": "", "channel": "beta"},
    }
    MODS = '[{"file": "a.jar", "weight": 1.50}]'

    def make_project(self, name="project", manifest=MANIFEST, files=PROJECT):
        root = self.path(name)
        write_tree(root, files)
        text = json.dumps(manifest)
        if "mods" not in manifest:
            # Spliced in as text: raw members must keep their exact spelling ("1.50").
            text = text[:-1] + ', "mods": ' + self.MODS + "}"
        write_tree(root, {"manifest.json": text.encode()})
        return root

    def assert_written_by_us(self, archive, project):
        data = read(archive)
        # Empty comment, and nothing after the end record: a rewrite truncated the old file.
        self.assertEqual(data[-22:-18], b"PK\x05\x06")
        self.assertEqual(data[-2:], b"\0\0")
        with zipfile.ZipFile(archive) as zf:
            self.assertIsNone(zf.testzip())
            self.assertEqual(zf.comment, b"")
            for info in zf.infolist():
                with self.subTest(entry=info.filename):
                    self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                    self.assertEqual(info.date_time, (1980, 0, 0, 0, 0, 0), "DOS date and time 0")
                    self.assertEqual((info.external_attr, info.extra, info.comment), (0, b"", b""))
                    self.assertTrue(info.flag_bits & 0x800, "names are flagged UTF-8")
                    sig, flags, method, dos_time, dos_date = struct.unpack_from("<I2xHHHH", data, info.header_offset)
                    name_len, extra_len = struct.unpack_from("<HH", data, info.header_offset + 26)
                    self.assertEqual((sig, method, dos_time, dos_date, extra_len), (0x04034B50, 8, 0, 0, 0))
                    self.assertTrue(flags & 0x800)
                    self.assertEqual(zf.read(info), read(os.path.join(project, info.filename)))
            return zf.namelist()

    def test_export_rewrites_the_manifest_and_archives_every_file_in_walk_order(self):
        project = self.make_project()
        archive = self.path("out", "not", "yet", "demo.tpack")
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        self.assertEqual(self.ok("export", project, archive), b"")
        after = datetime.datetime.now(datetime.timezone.utc)

        text = read(os.path.join(project, "manifest.json"))
        self.assertEqual(self.ok("fmt", os.path.join(project, "manifest.json")), text, "written as tpack writes manifests")
        self.assertIn(b'"weight": 1.50', text, "raw members are carried verbatim")
        manifest = json.loads(text)
        self.assertRegex(manifest["updated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        stamped = datetime.datetime.strptime(manifest["updated_at"], "%Y-%m-%dT%H:%M:%S%z")
        self.assertTrue(before <= stamped <= after, (before, stamped, after))

        self.assertEqual(self.assert_written_by_us(archive, project), self.WALK_ORDER)
        # The archived manifest reads back exactly as the file on disk.
        self.assertEqual(self.ok("manifest", archive), text)

    def test_export_sets_format_and_fills_an_empty_updater(self):
        beta = {"url": "", "channel": "beta"}
        mirror = {"url": "https://mirror.invalid/v.json", "channel": "beta"}
        stable_p = {"url": self.default_feed_url("p"), "channel": "stable"}
        for given, updater in [
            ({"id": "p", "updater": beta}, stable_p),
            ({"id": "p"}, stable_p),
            ({"id": "p", "updater": mirror}, mirror),
            ({"id": "", "updater": beta}, beta),
            ({"updater": {"url": "", "channel": ""}}, {"url": "", "channel": ""}),
        ]:
            with self.subTest(given=given):
                given = {"format": "old", "format_version": 9, "created_at": "2000-01-01T00:00:00Z", **given}
                project = self.make_project(manifest=given, files={})
                self.ok("export", project, self.path("p.tpack"))
                got = json.loads(read(os.path.join(project, "manifest.json")))
                expected = json.loads(self.fmt({**given, "mods": json.loads(self.MODS)}))
                expected.update(format="tpack", format_version=1, updater=updater, updated_at=got["updated_at"])
                self.assertEqual(got, expected)

    def test_export_failures_touch_neither_manifest_nor_archive(self):
        old_archive = b"not replaced"
        empty = self.path("empty-project")
        os.mkdir(empty)
        bad = self.make_project("bad", manifest={"id": 5})
        bad_text = read(os.path.join(bad, "manifest.json"))
        cause = tpack("fmt", os.path.join(bad, "manifest.json")).stderr.decode()
        self.assertTrue(cause.startswith("tpack: "), cause)
        missing = os.path.join(empty, "manifest.json")
        for project, stderr in [
            (empty, f"tpack: leer manifest: open {missing}: No such file or directory\n"),
            (bad, "tpack: parse manifest: " + cause[len("tpack: "):]),
        ]:
            with self.subTest(project=project):
                fresh = self.path("new-dir", "x.tpack")
                existing = self.path("existing.tpack")
                write_tree(self.dir, {"existing.tpack": old_archive})
                for archive in (fresh, existing):
                    run = tpack("export", project, archive)
                    self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (1, b"", stderr))
                self.assertFalse(os.path.exists(os.path.dirname(fresh)), "not even the parent is made")
                self.assertEqual(read(existing), old_archive)
        self.assertEqual(read(os.path.join(bad, "manifest.json")), bad_text)

    def test_export_into_the_project_skips_itself_and_replaces_the_old_archive(self):
        project = self.make_project(files={**self.PROJECT, "exports/old.tpack": b"an earlier export", "big.bin": os.urandom(200_000)})
        archive = os.path.join(project, "exports", "p.tpack")
        self.ok("export", project, archive)
        names = self.assert_written_by_us(archive, project)
        self.assertIn("exports/old.tpack", names)
        self.assertNotIn("exports/p.tpack", names)

        os.remove(os.path.join(project, "big.bin"))
        write_tree(project, {"added.txt": b"new"})
        self.ok("export", project, archive)
        names = self.assert_written_by_us(archive, project)
        self.assertEqual(names[0:3], ["added.txt", "exports/old.tpack", "exports/version.json"])
        self.assertNotIn("big.bin", names)
        self.assertNotIn("exports/p.tpack", names)

    def test_export_passes_over_fifos_and_links_to_its_own_output(self):
        project = self.make_project()
        archive = self.path("out", "p.tpack")
        os.mkfifo(os.path.join(project, "overrides", "pipe"))
        os.symlink(archive, os.path.join(project, "exports", "latest.tpack"))
        os.symlink("overrides", os.path.join(project, "folder-link"))

        def limit_output():
            # Reading its own output would run on until the disk is full: 64 MiB stops it.
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 20, 64 << 20))

        # First with no archive there yet (a dangling link), then replacing one.
        for round in ("new", "replaced"):
            with self.subTest(archive=round):
                run = subprocess.run([TPACK, "export", project, archive], capture_output=True, timeout=60,
                                     preexec_fn=limit_output)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                self.assertEqual(self.assert_written_by_us(archive, project), self.WALK_ORDER)
                test = peer("unzip", "-t", archive)
                self.assertEqual(test.returncode, 0, test.stdout.decode(errors="replace"))
                self.assertEqual(os.listdir(os.path.dirname(archive)), ["p.tpack"])

    def test_export_on_a_full_disk_leaves_no_partial_archive_and_the_old_files_whole(self):
        project = self.make_project(files={**self.PROJECT, "big.bin": os.urandom(300_000)})
        small = self.make_project("small")
        manifest = read(os.path.join(small, "manifest.json"))
        disk, after = self.path("disk"), self.path("after")
        os.mkdir(disk)
        os.mkdir(after)
        # The archive does not fit beside the export it replaces; then the pack
        # itself lies on the full disk, so its manifest cannot be rewritten.
        run = on_small_disk(disk, 256 * 1024, """
            printf 'the earlier export' > "$DISK/p.tpack"
            "$TPACK" export "$PROJECT" "$DISK/p.tpack" 2> "$AFTER/archive.stderr"
            echo $? >> "$AFTER/status"
            cp -a "$SMALL" "$DISK/pack"
            dd if=/dev/zero of="$DISK/filler" bs=4096 2>/dev/null
            "$TPACK" export "$DISK/pack" "$AFTER/q.tpack" 2> "$AFTER/manifest.stderr"
            echo $? >> "$AFTER/status"
            cp -a "$DISK/." "$AFTER/"
        """, env={**os.environ, "TPACK": TPACK, "PROJECT": project, "SMALL": small, "AFTER": after})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(read(os.path.join(after, "status")), b"1\n1\n")
        self.assertEqual(read(os.path.join(after, "archive.stderr")),
                         f"tpack: write {disk}/p.tpack: No space left on device\n".encode())
        self.assertEqual(read(os.path.join(after, "manifest.stderr")),
                         f"tpack: write {disk}/pack/manifest.json: No space left on device\n".encode())
        self.assertEqual(read(os.path.join(after, "p.tpack")), b"the earlier export")
        self.assertEqual(read(os.path.join(after, "pack", "manifest.json")), manifest)
        self.assertEqual(sorted(os.listdir(after)),
                         ["archive.stderr", "filler", "manifest.stderr", "p.tpack", "pack", "status"])
        self.assertEqual(sorted(os.listdir(os.path.join(after, "pack"))), sorted(os.listdir(small)))

    def test_exported_archive_is_read_by_other_tools(self):
        project = self.make_project()
        archive = self.path("demo.tpack")
        self.ok("export", project, archive)

        run = peer("unzip", "-t", archive)
        self.assertEqual(run.returncode, 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace"))
        run = peer("zipinfo", "-1", archive)
        self.assertEqual((run.returncode, run.stdout.decode(errors="replace").splitlines()), (0, self.WALK_ORDER), run.stderr)
        run = peer("bsdtar", "-tf", archive)
        self.assertEqual((run.returncode, run.stdout.decode(errors="replace").splitlines()), (0, self.WALK_ORDER), run.stderr)
        out = self.path("bsdtar-out")
        os.mkdir(out)
        run = peer("bsdtar", "-xf", archive, "-C", out)
        self.assertEqual(run.returncode, 0, run.stderr)
        project_files = read_files(project)
        self.assertEqual(read_files(out), project_files)

        self.ok("extract", archive, self.path("tpack-out"))
        self.assertEqual(read_files(self.path("tpack-out")), project_files)

    def test_mixed_data_is_read_back_bit_for_bit_by_other_tools(self):
        chunk = 1 << 20  # the export cuts files into chunks of this size
        rng = random.Random(16)

        def text(size):
            lines = (f"option{rng.randrange(500)} = {rng.randrange(10**5)}" for _ in iter(int, 1))
            out = bytearray()
            while len(out) < size:
                out += next(lines).encode() + b"\n"
            return bytes(out[:size])

        files = {
            "mods/random.jar": rng.randbytes(3 * chunk + 100),
            "mods/under.jar": rng.randbytes(chunk - 1),
            "mods/over.jar": rng.randbytes(chunk + 1),
            "logs/latest.log": text(2 * chunk + 5),
            "logs/half.log": text(chunk + 300) + rng.randbytes(chunk),
            "overrides/empty.cfg": b"",
            "overrides/small.toml": text(3000),
        }
        project = self.make_project(files=files)
        archive = self.path("mixed.tpack")
        self.ok("export", project, archive)
        expected = read_files(project)

        with zipfile.ZipFile(archive) as zf:
            self.assertEqual({info.filename: zf.read(info) for info in zf.infolist()}, expected)
            entries = {info.filename: info for info in zf.infolist()}
        # Still Deflate entries (checked for every entry below), random data in stored
        # blocks of up to 65,535 bytes of a chunk, with 5 bytes of header each; text shrinks.
        for name in ("mods/random.jar", "mods/under.jar", "mods/over.jar"):
            pieces = [min(chunk, len(files[name]) - at) for at in range(0, len(files[name]), chunk)]
            self.assertEqual(entries[name].compress_size, sum(p + 5 * -(-p // 65535) for p in pieces), name)
        self.assertLess(entries["logs/latest.log"].compress_size, len(files["logs/latest.log"]) // 2)
        self.assertLess(entries["logs/half.log"].compress_size, len(files["logs/half.log"]) * 3 // 4)
        self.assert_written_by_us(archive, project)

        run = peer("zipinfo", "-1", archive)
        self.assertEqual((run.returncode, sorted(run.stdout.decode().splitlines())), (0, sorted(expected)), run.stderr)
        for tool, command in (("unzip", ["unzip", "-q", archive, "-d"]), ("bsdtar", ["bsdtar", "-xf", archive, "-C"])):
            with self.subTest(tool=tool):
                out = self.path(tool + "-out")
                os.mkdir(out)
                run = peer(*command, out)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertTrue(read_files(out) == expected, f"{tool} read back other bytes")

    # --- manifest -----------------------------------------------------------------------

    def test_manifest_takes_the_first_manifest_in_central_directory_order(self):
        chosen = {"format": "", "id": "chosen", "mods": [{"x": 1}]}
        other = json.dumps({"id": "other"})
        for entries in [
            [("config/manifest.json", json.dumps(chosen)), ("manifest.json", other)],
            [("Manifest.json", other), ("xmanifest.json", other), ("manifest.json", json.dumps(chosen))],
            [("pack\\manifest.json", json.dumps(chosen)), ("manifest.json", other)],
            [("readme.txt", "hi"), ("a/b/manifest.json", json.dumps(chosen))],
        ]:
            with self.subTest(names=[name for name, _ in entries]):
                archive = self.zip_of("m.zip", [(n, c, zipfile.ZIP_DEFLATED) for n, c in entries])
                self.assertEqual(self.ok("manifest", archive), self.fmt({**chosen, "format": "tpack"}))

    def test_manifest_fills_only_the_format(self):
        for given, expected in [
            ({"id": "p"}, {"id": "p", "format": "tpack"}),
            ({"format": "zip", "format_version": 3}, {"format": "zip", "format_version": 3}),
        ]:
            with self.subTest(given=given):
                archive = self.zip_of("m.zip", [("manifest.json", json.dumps(given), zipfile.ZIP_STORED)])
                out = self.ok("manifest", archive)
                self.assertEqual(out, self.fmt(expected))
        self.assertIn(b'  "mods": null,\n', out)
        self.assertIn(b'  "default_resource_packs": null,\n', out)
        self.assertFalse(out.endswith(b"\n"))

    def test_manifest_failures(self):
        write_tree(self.dir, {"junk.tpack": b"PK\3\4 but not really a zip" * 10})
        self.zip_of("none.tpack", [("Manifest.json", "{}", zipfile.ZIP_STORED), ("data/", b"", zipfile.ZIP_STORED)])
        corrupt = self.zip_of("bad.tpack", [("manifest.json", '{"id": "MARKER"}', zipfile.ZIP_STORED)])
        corrupt_stored(corrupt, b"MARKER")

        run = tpack("manifest", "none.tpack", cwd=self.dir)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (1, b"", b"tpack: manifest.json no encontrado en none.tpack\n"))
        for name in ("bad.tpack", "junk.tpack", "missing.tpack"):
            with self.subTest(archive=name):
                run = tpack("manifest", self.path(name))
                self.assertEqual((run.returncode, run.stdout), (1, b""))
                self.assertTrue(run.stderr.startswith(b"tpack: ") and run.stderr.endswith(b"\n"), run.stderr)
                if name == "bad.tpack":
                    self.assertIn(b"checksum", run.stderr)

    def test_misuse_prints_usage_and_exits_2(self):
        for args in [("export",), ("export", "p"), ("export", "p", "a", "x"), ("manifest",), ("manifest", "a", "x"), ("extract", "a"), ("extract", "a", "d", "x")]:
            with self.subTest(args=args):
                run = tpack(*args)
                self.assertEqual((run.returncode, run.stdout), (2, b""))
                self.assertTrue(run.stderr.decode().startswith(f"usage: tpack {args[0]} "), run.stderr)

    # --- extract ------------------------------------------------------------------------

    def test_extract_maps_names_and_ignores_stored_modes_and_times(self):
        def entry(name, unix_mode=0, dos_attr=0):
            info = zipfile.ZipInfo(name, date_time=(2001, 2, 3, 4, 5, 6))
            info.create_system = 3
            info.external_attr = unix_mode << 16 | dos_attr
            return info

        absolute = self.path("escaped", "abs.txt")  # where a naive join of "/…" would land
        archive = self.zip_of("x.zip", [
            (entry("bin/run.sh", 0o100755), b"#!/bin/sh\n", zipfile.ZIP_DEFLATED),
            (entry("secret.txt", 0o100600), b"s" * 3000, zipfile.ZIP_STORED),
            (entry("a/../b.txt"), b"b", zipfile.ZIP_DEFLATED),
            (entry(absolute), b"abs", zipfile.ZIP_DEFLATED),
            (entry("a\\b.txt"), b"backslash", zipfile.ZIP_STORED),
            (entry("overrides\\sub\\c.txt"), b"folders", zipfile.ZIP_DEFLATED),
            (entry("empty/", 0o40755, 0x10), b"", zipfile.ZIP_STORED),
            (entry("attrdir", 0o40755, 0x10), b"", zipfile.ZIP_STORED),
            (entry("link", 0o120777), b"../outside.txt", zipfile.ZIP_STORED),
        ])
        out = self.path("deep", "er", "out")
        started = time.time()
        self.assertEqual(self.ok("extract", archive, out), b"")

        self.assertEqual(read_files(out), {
            "bin/run.sh": b"#!/bin/sh\n",
            "secret.txt": b"s" * 3000,
            "b.txt": b"b",
            absolute.lstrip("/"): b"abs",
            "a/b.txt": b"backslash",
            "overrides/sub/c.txt": b"folders",
            "link": b"../outside.txt",
        })
        self.assertFalse(os.path.exists(absolute))
        self.assertTrue(os.path.isdir(os.path.join(out, "empty")))
        self.assertTrue(os.path.isdir(os.path.join(out, "attrdir")))
        for name in ("bin/run.sh", "secret.txt", "b.txt", "link"):
            with self.subTest(file=name):
                st = os.lstat(os.path.join(out, name))
                self.assertTrue(stat.S_ISREG(st.st_mode), "a symlink entry becomes a plain file")
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o644)
                self.assertGreater(st.st_mtime, started - 60, "the stored 2001 time is not applied")

        # A second extraction overwrites, and truncates, what is there.
        write_tree(out, {"secret.txt": b"x" * 9000, "b.txt": b"longer than b"})
        self.ok("extract", archive, out)
        self.assertEqual(read(os.path.join(out, "secret.txt")), b"s" * 3000)
        self.assertEqual(read(os.path.join(out, "b.txt")), b"b")

        # "." is a destination like any other.
        here = self.path("here")
        os.mkdir(here)
        self.ok("extract", archive, ".", cwd=here)
        self.assertEqual(read_files(here), read_files(out))

    def test_extract_stops_at_the_first_entry_that_leaves_the_directory(self):
        for bad in ["../evil.txt", "../imp2/x", "a/../../evil.txt", "..", "a/../../imp2/", "..\\evil.txt", "a\\..\\..\\imp2\\x"]:
            with self.subTest(name=bad), tempfile.TemporaryDirectory(dir=self.dir) as work:
                archive = os.path.join(work, "t.zip")
                with zipfile.ZipFile(archive, "w") as zf:
                    zf.writestr("first.txt", "1")
                    zf.writestr(bad, "evil")
                    zf.writestr("later.txt", "3")
                out = os.path.join(work, "imp")
                run = tpack("extract", archive, out)
                self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (1, b"", f"tpack: path traversal: {bad}\n"))
                self.assertEqual(read_files(out), {"first.txt": b"1"})
                self.assertEqual(sorted(os.listdir(work)), ["imp", "t.zip"], "nothing written beside the target")

    def test_extract_reports_a_checksum_mismatch(self):
        archive = self.zip_of("c.zip", [("ok.txt", "fine", zipfile.ZIP_DEFLATED), ("data.txt", "xxMARKERxx", zipfile.ZIP_STORED)])
        corrupt_stored(archive, b"MARKER")
        run = tpack("extract", archive, self.path("out"))
        self.assertEqual((run.returncode, run.stdout), (1, b""))
        self.assertTrue(run.stderr.startswith(b"tpack: "), run.stderr)
        self.assertIn(b"checksum", run.stderr)

    # --- archives from other writers ----------------------------------------------------

    def test_reads_and_extracts_archives_from_other_writers(self):
        manifest = {"id": "foreign", "display_name": "Foreign", "mods": [{"file": "a.jar"}]}
        src = self.path("src")
        write_tree(src, {
            "manifest.json": json.dumps(manifest, indent=4).encode(),
            "mods/a.jar": b"jar " * 4000,
            "mods/raw.bin": os.urandom(3000),
            "config/x.toml": b"x = 1\n",
            "config/empty": None,
        })
        files = read_files(src)

        def python_zip(archive, fp=None, force_zip64=False):
            with zipfile.ZipFile(fp or archive, "w") as zf:
                zf.writestr("config/empty/", b"")
                for i, (name, content) in enumerate(sorted(files.items())):
                    info = zipfile.ZipInfo(name)
                    info.compress_type = zipfile.ZIP_STORED if i % 2 else zipfile.ZIP_DEFLATED
                    with zf.open(info, "w", force_zip64=force_zip64) as w:
                        w.write(content)

        def unseekable(archive):
            with open(archive, "wb") as f:
                python_zip(archive, fp=Unseekable(f))

        def info_zip(archive):
            self.assertEqual(peer("zip", "-r", "-q", archive, ".", cwd=src).returncode, 0)

        def bsdtar(archive):
            run = peer("bsdtar", "--format", "zip", "-cf", archive, "-C", src, "manifest.json", "mods", "config")
            self.assertEqual(run.returncode, 0, run.stderr)

        for label, build in [
            ("Info-ZIP zip -r", info_zip),
            ("zipfile stored and deflated", python_zip),
            ("zipfile data descriptors", unseekable),
            ("zipfile forced ZIP64", lambda a: python_zip(a, force_zip64=True)),
            ("bsdtar", bsdtar),
        ]:
            with self.subTest(writer=label), tempfile.TemporaryDirectory(dir=self.dir) as work:
                archive = os.path.join(work, "foreign.zip")
                build(archive)
                with zipfile.ZipFile(archive) as zf:
                    self.assertIsNone(zf.testzip())
                    self.assertIn("config/empty/", zf.namelist(), "the fixture carries a directory entry")
                    if label == "zipfile data descriptors":
                        self.assertTrue(all(i.flag_bits & 0x08 for i in zf.infolist() if not i.is_dir()))

                self.assertEqual(self.ok("manifest", archive), self.fmt({**manifest, "format": "tpack"}))
                out = os.path.join(work, "out")
                self.ok("extract", archive, out)
                self.assertEqual(read_files(out), files)
                self.assertTrue(os.path.isdir(os.path.join(out, "config", "empty")))


    # --- hostile archives ---------------------------------------------------------------

    def run_guarded(self, *args):
        """tpack under a hang guard, with its peak RSS in KiB."""
        return run_with_peak_rss([TPACK, *args], timeout=30)

    def assert_refused_flat(self, args, stderr):
        """Refused with exactly `stderr`, in memory that stays small whatever the archive declares."""
        run, peak_kib = self.run_guarded(*args)
        self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (1, b"", stderr))
        self.assertLess(peak_kib, 64 << 10, "peak RSS in KiB")

    def test_extract_refuses_names_too_deep_or_too_long_before_writing(self):
        for name, refusal in [
            ("a/" * 24_000 + "x.txt", "deeper than 256 components"),  # once deep enough to exhaust the stack
            ("a/" * 256 + "x.txt", "deeper than 256 components"),
            ("a\\" * 256 + "x.txt", "deeper than 256 components"),
            (("d" * 240 + "/") * 16 + "d" * 241, "longer than 4096 bytes"),
        ]:
            with self.subTest(name=name[:12], size=len(name)):
                archive = raw_zip.write(self.path("deep.zip"), [raw_zip.Entry.stored("first.txt", b"1"), raw_zip.Entry.stored(name, b"x")])
                out = self.path("deep-out")
                run, _ = self.run_guarded("extract", archive, out)
                stderr = run.stderr.decode()
                self.assertEqual(run.returncode, 1, stderr)
                self.assertTrue(stderr.startswith(f"tpack: zip: entry name {refusal}: {name[:12]}"), stderr)
                self.assertTrue(stderr.endswith(name[-5:] + "\n") and len(stderr) < 200 and stderr.count("\n") == 1, stderr)
                self.assertFalse(os.path.exists(out))

        # At the limit a name is extracted, and a deep tree does not hold a descriptor per folder.
        name = "a/" * 255 + "x.txt"
        archive = raw_zip.write(self.path("deep.zip"), [raw_zip.Entry.stored(name, b"deep")])
        few_descriptors = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))
        run = subprocess.run([TPACK, "extract", archive, self.path("deep-out")], capture_output=True,
                             preexec_fn=few_descriptors, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(read(self.path("deep-out", name)), b"deep")

    def test_extract_refuses_entries_whose_data_overlap_before_writing(self):
        mib = bytes(1 << 20)
        block = raw_zip.Entry("block", raw_zip.deflate_repeated(mib, 16), 8, size=16 << 20, crc=raw_zip.crc_repeated(mib, 16))
        first, a, b = raw_zip.Entry.stored("first.txt", b"1"), raw_zip.Entry.stored("a", b"a" * 10), raw_zip.Entry.stored("b", b"b" * 1000)
        longer_a = dataclasses.replace(a, data=b"a" * 500, plain=None)  # what a record declares: 500 bytes of data
        for label, entries, records, stderr in [
            # One compressed block listed 200 times: 16 KB declaring 3.2 GiB.
            ("shared block", [first, block], [(0, first)] + [(1, dataclasses.replace(block, name=f"f{i:03}")) for i in range(200)],
             "tpack: zip: the data of f000 and f001 overlap\n"),
            ("data over the next header", [first, a, b], [(0, first), (1, longer_a), (2, b)],
             "tpack: zip: the data of a and b overlap\n"),
            ("data into the directory", [first, a], [(0, first), (1, longer_a)],
             "tpack: zip: a: data runs into the central directory\n"),
        ]:
            with self.subTest(label):
                archive = raw_zip.write(self.path("overlap.zip"), entries, records=records)
                if label == "shared block":
                    self.assertNotEqual(peer("unzip", "-tq", archive).returncode, 0, "unzip refuses it too")
                out = self.path("overlap-out")
                self.assert_refused_flat(("extract", archive, out), stderr)
                self.assertFalse(os.path.exists(out))

    def test_manifest_refuses_a_manifest_larger_than_declared_or_than_64_mib(self):
        spaces = b" " * (1 << 20)
        stream = raw_zip.deflate_repeated(spaces, 2048)  # 2 GiB of spaces in 2 MB
        for entry, stderr in [
            (raw_zip.Entry("manifest.json", stream, 8, size=2048 << 20, crc=raw_zip.crc_repeated(spaces, 2048)),
             "tpack: zip: manifest.json: 2147483648 bytes, over the 64 MiB a manifest may hold\n"),
            (raw_zip.Entry("manifest.json", stream, 8, size=1000, crc=zlib.crc32(spaces[:1000])),
             "tpack: zip: manifest.json: data larger than its declared size\n"),
        ]:
            with self.subTest(declared=entry.size):
                archive = raw_zip.write(self.path("bomb.tpack"), [entry])
                self.assert_refused_flat(("manifest", archive), stderr)

    def test_extract_stops_an_entry_that_inflates_past_its_declared_size(self):
        mib = bytes(1 << 20)
        for entry in [
            raw_zip.Entry("data.bin", raw_zip.deflate_repeated(mib, 64), 8, size=1000, crc=zlib.crc32(mib[:1000])),
            raw_zip.Entry.stored("data.bin", b"x" * 5000, size=1000, crc=zlib.crc32(b"x" * 1000)),
        ]:
            with self.subTest(method=entry.method):
                archive = raw_zip.write(self.path("liar.zip"), [entry])
                out = self.path("liar-out")
                self.assert_refused_flat(("extract", archive, out), "tpack: zip: data.bin: data larger than its declared size\n")
                self.assertLessEqual(os.path.getsize(os.path.join(out, "data.bin")), 1000)

    def test_extract_refuses_more_than_the_destination_has_room_for(self):
        # A petabyte declared over a few bytes of data: no overlap, only the free space tells.
        huge = raw_zip.Entry("huge.bin", raw_zip.deflate(bytes(4096)), 8, size=1 << 50, crc=0)
        archive = raw_zip.write(self.path("huge.zip"), [raw_zip.Entry.stored("first.txt", b"1"), huge])
        out = self.path("huge-out")
        run = tpack("extract", archive, out)
        self.assertEqual((run.returncode, run.stdout), (1, b""))
        self.assertRegex(run.stderr.decode(), rf"^tpack: zip: not enough space in {re.escape(out)}: the entries need \d+ bytes, \d+ are free\n$")
        self.assertEqual(os.listdir(out), [])

    def test_extract_refuses_what_it_cannot_read_before_writing(self):
        first = raw_zip.Entry.stored("first.txt", b"1")
        bzip2 = self.path("bzip2.zip")
        with zipfile.ZipFile(bzip2, "w") as zf:
            zf.writestr("first.txt", "1")
            zf.writestr("mods/a.jar", b"jar" * 1000, zipfile.ZIP_BZIP2)
        encrypted = raw_zip.Entry.deflated("secret.txt", b"s" * 100, flags=raw_zip.UTF8 | 1)
        for archive, stderr in [
            (bzip2, "tpack: zip: mods/a.jar: compression method 12 (bzip2) is not supported\n"),
            (raw_zip.write(self.path("encrypted.zip"), [first, encrypted]),
             "tpack: zip: secret.txt: encryption is not supported (compression method 8 (Deflate))\n"),
            (raw_zip.write(self.path("many.zip"), [first], zip64_end=True, count=1_000_001),
             "tpack: zip: 1000001 entries, over the limit of 1000000\n"),
        ]:
            with self.subTest(archive=os.path.basename(archive)):
                out = self.path("refused-out")
                run = tpack("extract", archive, out)
                self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (1, b"", stderr))
                self.assertFalse(os.path.exists(out))

    def test_extract_never_follows_links_already_in_the_destination(self):
        outside = self.path("outside")
        kept = {"target.txt": b"keep", "hard.txt": b"keep"}
        write_tree(outside, kept)
        for names, stderr in [
            (["ok.txt", "sub/x.txt"], "tpack: zip: sub/x.txt: cannot write through the symbolic link {out}/sub\n"),
            (["ok.txt", "sub\\x.txt"], "tpack: zip: sub\\x.txt: cannot write through the symbolic link {out}/sub\n"),
            (["ok.txt", "real/deeper/x.txt"], "tpack: zip: real/deeper/x.txt: cannot write through the symbolic link {out}/real/deeper\n"),
            (["ok.txt", "sub/new/"], None),  # a folder that cannot be made is passed over
            (["ok.txt", "f.txt", "h.txt"], None),  # a link or hard link in the file's own place is replaced
        ]:
            with self.subTest(names=names), tempfile.TemporaryDirectory(dir=self.dir) as work:
                out = os.path.join(work, "out")
                os.makedirs(os.path.join(out, "real"))
                os.symlink(outside, os.path.join(out, "sub"))
                os.symlink(outside, os.path.join(out, "real", "deeper"))
                os.symlink(os.path.join(outside, "target.txt"), os.path.join(out, "f.txt"))
                os.link(os.path.join(outside, "hard.txt"), os.path.join(out, "h.txt"))
                archive = raw_zip.write(os.path.join(work, "l.zip"), [raw_zip.Entry.stored(n, b"new") for n in names])

                run = tpack("extract", archive, out)
                if stderr is None:
                    self.assertEqual(run.returncode, 0, run.stderr)
                else:
                    self.assertEqual((run.returncode, run.stderr.decode()), (1, stderr.format(out=out)))
                self.assertEqual(read_files(outside), kept)
                self.assertEqual(read(os.path.join(out, "ok.txt")), b"new")
                if "f.txt" in names:
                    self.assertFalse(os.path.islink(os.path.join(out, "f.txt")))
                    self.assertEqual((read(os.path.join(out, "f.txt")), read(os.path.join(out, "h.txt"))), (b"new", b"new"))

    def test_reads_archives_in_the_forms_other_tools_read(self):
        manifest = json.dumps({"id": "forms"}).encode()
        files = {"manifest.json": manifest, "overrides/a.txt": b"a"}
        src = self.path("forms-src")
        write_tree(src, files)
        entries = [raw_zip.Entry.deflated("manifest.json", manifest), raw_zip.Entry.stored("overrides/a.txt", b"a")]

        def info_zip_zip64(archive):  # ZIP64 end records and extra fields on a small archive
            self.assertEqual(peer("zip", "-q", "-r", "-fz", archive, ".", cwd=src).returncode, 0)

        def prefixed(archive):  # a self-extractor's stub before the archive
            with open(archive, "wb") as f:
                f.write(b"#!/bin/sh\nexit 0\n" + raw_zip.build(entries))

        for label, build in [
            ("ZIP64 end records, the classic one saturated", lambda a: raw_zip.write(a, entries, zip64_end=True)),
            ("ZIP64 end records, no count for this disk", lambda a: raw_zip.write(a, entries, zip64_end=True, disk_count=0)),
            ("Info-ZIP zip -fz", info_zip_zip64),
            ("bytes before the archive", prefixed),
            ("backslashes", lambda a: raw_zip.write(a, [entries[0], raw_zip.Entry.stored("overrides\\a.txt", b"a")])),
        ]:
            with self.subTest(label), tempfile.TemporaryDirectory(dir=self.dir) as work:
                archive = os.path.join(work, "forms.zip")
                build(archive)
                with zipfile.ZipFile(archive) as zf:
                    self.assertIsNone(zf.testzip())
                self.assertEqual(json.loads(self.ok("manifest", archive))["id"], "forms")
                self.ok("extract", archive, os.path.join(work, "out"))
                self.assertEqual(read_files(os.path.join(work, "out")), files)

    def test_an_empty_archive_has_no_manifest_and_extracts_to_an_empty_folder(self):
        archive = self.path("empty.zip")
        zipfile.ZipFile(archive, "w").close()
        run = tpack("manifest", archive)
        self.assertEqual((run.returncode, run.stderr.decode()), (1, f"tpack: manifest.json no encontrado en {archive}\n"))
        self.ok("extract", archive, self.path("empty-out"))
        self.assertEqual(os.listdir(self.path("empty-out")), [])

if __name__ == "__main__":
    unittest.main()


class LongCommands(unittest.TestCase):
    """export and extract of a pack large enough to watch: the bar on a terminal, Ctrl+C mid-way."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.project = os.path.join(cls.dir, "pack")
        write_tree(cls.project, {"manifest.json": b'{"id": "big"}', "mods/a.jar": os.urandom(96 << 20)})
        cls.archive = os.path.join(cls.dir, "whole.tpack")
        assert tpack("export", cls.project, cls.archive).returncode == 0

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_bar_is_drawn_on_a_terminal_only(self):
        out = os.path.join(self.dir, "tty.tpack")
        # script(1) gives the command a pseudo-terminal for standard error.
        shown = subprocess.run(["script", "-qec", f"'{TPACK}' export '{self.project}' '{out}'", "/dev/null"],
                               capture_output=True, timeout=120)
        self.assertEqual(shown.returncode, 0, shown)
        self.assertRegex(shown.stdout, rb"100%\s+96\.0/96\.0 MiB\s+[\d.]+ MiB/s\s+0:00 left")
        piped = tpack("export", self.project, os.path.join(self.dir, "piped.tpack"))
        self.assertEqual((piped.returncode, piped.stdout, piped.stderr), (0, b"", b""))

    def test_ctrl_c_leaves_no_partial_archive_nor_a_folder_it_made(self):
        cases = [
            ("export", [self.project, os.path.join(self.dir, "out", "stopped.tpack")], os.path.join(self.dir, "out")),
            ("extract", [self.archive, os.path.join(self.dir, "made")], self.dir),
        ]
        for command, args, watched in cases:
            with self.subTest(command):
                before = set(os.listdir(watched)) if os.path.isdir(watched) else set()
                target = args[1] if command == "extract" else watched
                for _ in range(5):
                    proc = subprocess.Popen([TPACK, command, *args], stderr=subprocess.PIPE)
                    # Interrupted once it has begun writing, whatever the machine's speed.
                    deadline = time.monotonic() + 60
                    while not os.path.exists(target) and proc.poll() is None and time.monotonic() < deadline:
                        time.sleep(0.002)
                    proc.send_signal(2)
                    status, err = proc.wait(timeout=30), proc.stderr.read()
                    proc.stderr.close()
                    if status != 0:
                        break
                    # Done before the signal landed (an extraction takes a tenth of a second): again.
                    subprocess.run(["rm", "-rf", args[1]], check=True)
                self.assertEqual(status, 130, err)
                after = set(os.listdir(watched)) if os.path.isdir(watched) else set()
                self.assertEqual(after, before)
