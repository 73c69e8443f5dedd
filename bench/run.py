#!/usr/bin/env python3
"""Runs the benchmark suite and prints one Markdown table.

  run.py BUILD_DIR WORK_DIR [SCALE]

Whole programs are timed with hyperfine, side by side with the tools a pack
author would otherwise use, on the data sets of make_data.py. Peak memory is
GNU time's maximum resident set. Nothing here asserts a time: it reports.
"""
import json
import os
import shutil
import subprocess
import sys

BUILD, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
SCALE = sys.argv[3] if len(sys.argv) > 3 else "1"
TPACK = os.path.join(BUILD, "cli", "tpack")
DATA = os.path.join(WORK, "data-" + SCALE)  # each scale its own data set
OUT = os.path.join(WORK, "out")


def hyperfine(name, commands, prepare=None, runs=5):
    """Mean seconds of each command, in the order given."""
    result = os.path.join(OUT, name + ".json")
    args = ["hyperfine", "--style", "none", "--warmup", "1", "--runs", str(runs), "--export-json", result]
    if prepare:
        args += ["--prepare", prepare]
    subprocess.run(args + commands, check=True, stdout=subprocess.DEVNULL)
    with open(result) as f:
        return [r["mean"] for r in json.load(f)["results"]]


def peak_rss_mib(command, prepare=None):
    if prepare:
        subprocess.run(prepare, shell=True, check=True)
    run = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command + " > /dev/null"],
                         capture_output=True, text=True, check=True)
    return int(run.stderr.strip().splitlines()[-1]) / 1024


def main():
    os.makedirs(OUT, exist_ok=True)
    subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_data.py"), DATA, SCALE], check=True)
    pack, big, mods = os.path.join(DATA, "pack"), os.path.join(DATA, "big.bin"), os.path.join(DATA, "mods.json")
    archive, unpacked = os.path.join(OUT, "pack.tpack"), os.path.join(OUT, "unpacked")
    rows = []

    def compare(measure, ours, peers, prepare=None, runs=5):
        """Times our command beside each peer's; one table row per peer."""
        times = hyperfine(measure.split()[0], [ours] + [command for _, command in peers], prepare=prepare, runs=runs)
        rss = peak_rss_mib(ours, prepare=prepare)
        rows.extend((measure, times[0], peer, t, rss) for (peer, _), t in zip(peers, times[1:]))

    # Export: the whole pack into one archive, at zlib's default level.
    compare("export (a)", f"{TPACK} export {pack} {archive}",
            [("Info-ZIP zip -6", f"cd {pack} && zip -r -q -6 {OUT}/peer.zip ."),
             ("bsdtar --format zip", f"bsdtar --format zip -cf {OUT}/peer.zip -C {pack} .")],
            prepare=f"rm -f {archive} {OUT}/peer.zip", runs=3)

    # Extract: that archive back into a folder.
    compare("extract (a)", f"{TPACK} extract {archive} {unpacked}",
            [("unzip -q", f"unzip -q -o {archive} -d {unpacked}"), ("bsdtar -xf", f"bsdtar -xf {archive} -C {unpacked}")],
            prepare=f"rm -rf {unpacked}; mkdir -p {unpacked}", runs=3)

    # Digest: one large file.
    compare("digest (c)", f"{TPACK} sha256 {big}",
            [("sha256sum", f"sha256sum {big}"), ("openssl dgst -sha256", f"openssl dgst -sha256 {big}")])

    # Manifest: read 10,000 mods and write them back indented.
    python = (f"{sys.executable} -c \"import json,sys; d=json.load(open(sys.argv[1])); "
              f"sys.stdout.write(json.dumps(d, indent=2))\" {mods}")
    compare("manifest read+write (b)", f"{TPACK} fmt {mods} > /dev/null", [("Python json", python + " > /dev/null")])

    print(f"| measure | ours (s) | peer | peer (s) | ours / peer | our peak RSS (MiB) |")
    print(f"|---|---:|---|---:|---:|---:|")
    for measure, mine, peer, theirs, rss in rows:
        print(f"| {measure} | {mine:.3f} | {peer} | {theirs:.3f} | {mine / theirs:.2f} | {rss:.0f} |")


if __name__ == "__main__":
    if not shutil.which("hyperfine"):
        sys.exit("hyperfine is missing: scripts/install-deps.sh --bench installs it")
    main()
