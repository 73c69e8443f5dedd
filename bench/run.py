#!/usr/bin/env python3
"""Runs the benchmark suite and prints one Markdown table.

  run.py BUILD_DIR WORK_DIR [SCALE]

Whole programs are timed with hyperfine, side by side with the tools a pack
author would otherwise use, on the data sets of make_data.py, and our archives'
sizes are set beside Info-ZIP's of the same folder; the import runs
through tavro-studio-web as the page would call it. Peak memory is GNU time's
maximum resident set (the web host's own high-water mark for the import). The
page, bridge and window measures come from page.mjs, bridge.py and window.py,
one JSON row a line, as do the agent's (agent.py). Nothing here asserts a time:
it reports.
"""
import json
import os
import shutil
import subprocess
import sys

from support import WebHost, peak_rss_mib as process_peak_rss_mib

HERE = os.path.dirname(os.path.abspath(__file__))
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


def helper_rows(command):
    """Rows from one of the suite's own measuring scripts: one JSON object a line."""
    run = subprocess.run(command + [BUILD, WORK], stdout=subprocess.PIPE, text=True)
    if run.returncode != 0:
        print(f"{' '.join(command)} failed ({run.returncode}); its rows are missing", file=sys.stderr)
    return [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]


def show(value, unit):
    if value is None:
        return ""
    if unit == "req/s":
        return f"{value:,.0f} {unit}"
    return f"{value:.3f} {unit}" if unit == "s" else f"{value:.1f} {unit}"


def progress_rows(pack):
    """Export and extract of `pack` with a progress sink against without one."""
    result = os.path.join(OUT, "progress.json")
    subprocess.run([os.path.join(BUILD, "bench", "native", "archive_progress_bench"), "--benchmark_repetitions=5",
                    "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
                    "--benchmark_out_format=json", f"--benchmark_out={result}"],
                   env=dict(os.environ, TAVRO_BENCH_PACK=pack, TAVRO_BENCH_OUT=OUT), check=True,
                   stdout=subprocess.DEVNULL)
    with open(result) as f:
        medians = {b["run_name"]: b["real_time"] for b in json.load(f)["benchmarks"] if b.get("aggregate_name") == "median"}
    return [dict(measure=f"{what} (a) with progress", ours=medians[f"{name}/progress:1/iterations:1/real_time"],
                 unit="s", peer="without progress", theirs=medians[f"{name}/progress:0/iterations:1/real_time"],
                 goal="≤ 1.02 ×", rss_mib=None)
            for what, name in (("export", "Export"), ("extract", "Extract"))]


def main():
    os.makedirs(OUT, exist_ok=True)
    subprocess.run([sys.executable, os.path.join(HERE, "make_data.py"), DATA, SCALE], check=True)
    pack, big, mods = os.path.join(DATA, "pack"), os.path.join(DATA, "big.bin"), os.path.join(DATA, "mods.json")
    configs = os.path.join(DATA, "configs")
    archive, unpacked = os.path.join(OUT, "pack.tpack"), os.path.join(OUT, "unpacked")
    rows = []

    def compare(measure, ours, peers, goal, prepare=None, runs=5, rss_prepare=None):
        """Times our command beside each peer's; one table row per peer. The files the
        last peer writes are left as its last run wrote them."""
        times = hyperfine(measure.split()[0], [ours] + [command for _, command in peers], prepare=prepare, runs=runs)
        rss = peak_rss_mib(ours, prepare=rss_prepare or prepare)
        for (peer, _), theirs in zip(peers, times[1:]):
            rows.append(dict(measure=measure, ours=times[0], unit="s", peer=peer, theirs=theirs,
                             goal=goal.get(peer, ""), rss_mib=rss))

    def compare_sizes(measure, ours, peer, theirs, goal):
        rows.append(dict(measure=measure, ours=os.path.getsize(ours) / 2**20, unit="MiB", peer=peer,
                         theirs=os.path.getsize(theirs) / 2**20, goal=goal))

    # Export: the whole pack into one archive. Info-ZIP runs last, so that its
    # archive is there to compare sizes with.
    zipped = os.path.join(OUT, "peer-a.zip")
    compare("export (a)", f"{TPACK} export {pack} {archive}",
            [("bsdtar --format zip", f"bsdtar --format zip -cf {OUT}/peer-a-bsdtar.zip -C {pack} ."),
             ("Info-ZIP zip -6", f"cd {pack} && zip -r -q -6 {zipped} .")],
            {"Info-ZIP zip -6": "≤ 0.15 ×, < 64 MiB"}, prepare=f"rm -f {archive} {OUT}/peer-a*.zip", runs=3,
            rss_prepare=f"rm -f {archive}")
    compare_sizes("archive size (a)", archive, "Info-ZIP zip -6", zipped, "≤ 1.005 ×")

    # Extract: that archive back into a folder.
    compare("extract (a)", f"{TPACK} extract {archive} {unpacked}",
            [("unzip -q", f"unzip -q -o {archive} -d {unpacked}"), ("bsdtar -xf", f"bsdtar -xf {archive} -C {unpacked}")],
            {"bsdtar -xf": "≤ 1.0 ×, < 64 MiB"}, prepare=f"rm -rf {unpacked}; mkdir -p {unpacked}", runs=3)

    # The compressible pack: export, sizes, extract.
    configs_archive, configs_zipped = os.path.join(OUT, "configs.tpack"), os.path.join(OUT, "peer-d.zip")
    compare("export (d)", f"{TPACK} export {configs} {configs_archive}",
            [("Info-ZIP zip -6", f"cd {configs} && zip -r -q -6 {configs_zipped} .")],
            {"Info-ZIP zip -6": "≤ 0.40 ×, < 64 MiB"}, prepare=f"rm -f {configs_archive} {configs_zipped}", runs=3,
            rss_prepare=f"rm -f {configs_archive}")
    compare_sizes("archive size (d)", configs_archive, "Info-ZIP zip -6", configs_zipped, "≤ 1.01 ×")
    compare("extract (d)", f"{TPACK} extract {configs_archive} {unpacked}",
            [("bsdtar -xf", f"bsdtar -xf {configs_archive} -C {unpacked}")], {},
            prepare=f"rm -rf {unpacked}; mkdir -p {unpacked}", runs=3)

    # Import: the same archive through the studio's own operation, dialog answered
    # by the web host, against extracting it alone. Each run starts without the pack.
    host = WebHost(BUILD, os.path.join(OUT, "import-host"))
    try:
        imported = os.path.join(host.data, "workspace", "bench-pack")
        answer = host.curl("/_shell/dialogs", json.dumps([archive]))
        check = subprocess.run(f"rm -rf {imported}; {answer} > /dev/null && {host.curl('/_shell/call/ImportTPack', '[]')}",
                               shell=True, capture_output=True, text=True)
        if check.returncode != 0 or not json.loads(check.stdout or "{}").get("ok"):
            raise SystemExit(f"import through the web host failed: {check.stdout} {check.stderr}")
        times = hyperfine("import", [host.curl("/_shell/call/ImportTPack", "[]"), f"{TPACK} extract {archive} {unpacked}"],
                          prepare=f"rm -rf {imported} {unpacked}; mkdir -p {unpacked}; {answer} > /dev/null", runs=3)
        rows.append(dict(measure="import (a), web host", ours=times[0], unit="s", peer="tpack extract",
                         theirs=times[1], goal="≤ 1.1 ×", rss_mib=process_peak_rss_mib(host.proc.pid)))
    finally:
        host.stop()

    # Progress: the archive layer's reports cost an export and an extraction of
    # the same pack next to nothing. Google Benchmark, interleaved, medians.
    rows += progress_rows(pack)

    # Digest: one large file.
    compare("digest (c)", f"{TPACK} sha256 {big}",
            [("sha256sum", f"sha256sum {big}"), ("openssl dgst -sha256", f"openssl dgst -sha256 {big}")],
            {"openssl dgst -sha256": "≤ 1.05 × (≥ 0.95 × its throughput)"})

    # Manifest: read 10,000 mods and write them back indented.
    python = (f"{sys.executable} -c \"import json,sys; d=json.load(open(sys.argv[1])); "
              f"sys.stdout.write(json.dumps(d, indent=2))\" {mods}")
    compare("manifest read+write (b)", f"{TPACK} fmt {mods} > /dev/null", [("Python json", python + " > /dev/null")],
            {"Python json": "≤ 0.5 ×"})

    # The MCP agent on the 10,000-mod manifest; the page in Chromium, the agent
    # bridge under wrk, the window under Xvfb.
    rows += helper_rows([sys.executable, os.path.join(HERE, "agent.py"), mods])
    rows += helper_rows(["node", os.path.join(HERE, "page.mjs")])
    rows += helper_rows([sys.executable, os.path.join(HERE, "bridge.py")])
    rows += helper_rows([sys.executable, os.path.join(HERE, "window.py")])

    print("| measure | ours | peer | peer's | ours / peer | goal | our peak RSS (MiB) |")
    print("|---|---:|---|---:|---:|---|---:|")
    for r in rows:
        digits = 3 if r["unit"] == "MiB" else 2  # sizes are held to a few parts in a thousand
        ratio = f"{r['ours'] / r['theirs']:.{digits}f}" if r.get("theirs") else ""
        rss = f"{r['rss_mib']:.0f}" if r.get("rss_mib") is not None else ""
        print(f"| {r['measure']} | {show(r['ours'], r['unit'])} | {r.get('peer') or ''} | "
              f"{show(r.get('theirs'), r['unit'])} | {ratio} | {r.get('goal') or ''} | {rss} |")


if __name__ == "__main__":
    if not shutil.which("hyperfine"):
        sys.exit("hyperfine is missing: scripts/install-deps.sh --bench installs it")
    main()
