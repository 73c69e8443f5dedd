"""Archives at scale: memory that does not grow with the pack, and ZIP64 entries."""

import os
import struct
import subprocess
import tempfile
import unittest
import zipfile

from process_support import run_with_peak_rss

TPACK = os.environ.get("TPACK_BIN", "build/dev/cli/tpack")


def peak_rss_kib(*args):
    run, peak = run_with_peak_rss(args, timeout=600)
    if run.returncode != 0:
        raise AssertionError(f"{args} failed: {run.stderr}")
    return peak


def make_project(root, name, size):
    project = os.path.join(root, name)
    os.makedirs(os.path.join(project, "mods"))
    with open(os.path.join(project, "manifest.json"), "wb") as f:
        f.write(subprocess.run([TPACK, "new", name, name], capture_output=True, check=True).stdout)
    with open(os.path.join(project, "mods", "big.jar"), "wb") as f:
        f.truncate(size)  # sparse: cheap to make, read back as zeros
    return project


class ArchiveScale(unittest.TestCase):
    def test_memory_does_not_grow_with_the_file(self):
        with tempfile.TemporaryDirectory() as root:
            peaks = {}
            for name, size in (("small", 1 << 20), ("large", 400 << 20)):
                project = make_project(root, name, size)
                archive = os.path.join(root, name + ".tpack")
                exported = peak_rss_kib(TPACK, "export", project, archive)
                extracted = peak_rss_kib(TPACK, "extract", archive, os.path.join(root, name + "-out"))
                peaks[name] = (exported, extracted)
                self.assertEqual(os.path.getsize(os.path.join(root, name + "-out", "mods", "big.jar")), size)
            for step, small, large in zip(("export", "extract"), peaks["small"], peaks["large"]):
                with self.subTest(step=step):
                    self.assertLess(large - small, 16 << 10, f"peak RSS {small} KiB -> {large} KiB")

    @unittest.skipIf(os.environ.get("TAVRO_SKIP_LARGE"), "large archives skipped")
    def test_an_entry_over_4_gib_gets_zip64_records(self):
        with tempfile.TemporaryDirectory() as root:
            project = make_project(root, "huge", 0)
            # Incompressible, so that the entry's data and the offsets after it pass 4 GiB too.
            block, size = os.urandom(1 << 20), 4_400_000_000
            with open(os.path.join(project, "mods", "big.jar"), "wb") as f:
                for _ in range(size >> 20):
                    f.write(block)
                f.write(block[: size % (1 << 20)])
            with open(os.path.join(project, "z.txt"), "w") as f:
                f.write("after the big one")
            archive = os.path.join(root, "huge.tpack")
            run = subprocess.run([TPACK, "export", project, archive], capture_output=True)
            self.assertEqual(run.returncode, 0, run.stderr)

            tested = subprocess.run(["unzip", "-tq", archive], capture_output=True, text=True)
            self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
            with zipfile.ZipFile(archive) as z:
                entries = {i.filename: i for i in z.infolist()}
                big, after = entries["mods/big.jar"], entries["z.txt"]
                self.assertEqual(big.file_size, size)
                self.assertGreater(big.compress_size, 1 << 32)
                self.assertEqual(big.extra, struct.pack("<HHQQ", 1, 16, size, big.compress_size), "ZIP64 sizes")
                # Past 4 GiB into the archive, a small entry has its offset in a ZIP64 field, and no more.
                self.assertGreater(after.header_offset, 1 << 32)
                self.assertEqual(after.extra, struct.pack("<HHQ", 1, 8, after.header_offset))
                self.assertEqual(entries["manifest.json"].extra, b"", "only entries that need ZIP64 have it")
                self.assertEqual(z.read("z.txt"), b"after the big one")

            run = subprocess.run([TPACK, "manifest", archive], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn('"id": "huge"', run.stdout)


if __name__ == "__main__":
    unittest.main()
