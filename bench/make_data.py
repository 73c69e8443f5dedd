#!/usr/bin/env python3
"""Writes the benchmark data sets, the same bytes every run (fixed seeds).

  make_data.py DIR [SCALE]

DIR/pack      a realistic pack: 400 incompressible .jar-like files (about 1 GiB),
              3,000 small text configs under overrides/ (about 30 MB), and a
              manifest listing 400 mods
DIR/configs   the compressible pack: 35,000 small text configs (about 190 MB)
              and 8 large logs (about 110 MB), and a manifest listing 400 mods
DIR/big.bin   one incompressible file of about 1 GiB
DIR/mods.json a manifest of 10,000 mods (about 5 MB of JSON)

SCALE (default 1) shrinks the byte sizes, for a quick try of the suite itself.
"""
import hashlib
import json
import os
import random
import sys


def incompressible(path, size, seed):
    """Deterministic bytes that Deflate cannot shrink: SHA-256 in counter mode."""
    block = hashlib.sha256(seed.encode()).digest()
    with open(path, "wb") as out:
        written, counter = 0, 0
        chunk = bytearray()
        while written < size:
            while len(chunk) < (1 << 20):
                chunk += hashlib.sha256(block + counter.to_bytes(8, "little")).digest()
                counter += 1
            part = bytes(chunk[: size - written])
            out.write(part)
            written += len(part)
            chunk = chunk[len(part):]


# Words for the text data sets: made-up names built from syllables, so the text
# has a vocabulary of realistic size and compresses as real configs and logs do.
SYLLABLES = ["ta", "vro", "mi", "ne", "cra", "ft", "for", "ge", "bi", "ome", "ore", "gen", "ent", "ity", "re",
             "nder", "sto", "ne", "wo", "od", "ir", "on", "gol", "d", "lux", "al", "pha", "ser", "ver", "cli"]


def vocabulary(rng, count):
    return ["".join(rng.choice(SYLLABLES) for _ in range(rng.randrange(2, 5))) for _ in range(count)]


def config_text(rng, words, size):
    """A TOML-like mod config of about `size` bytes: sections, commented options."""
    lines, length = [], 0
    while length < size:
        if rng.random() < 0.08:
            line = f"\n[{rng.choice(words)}.{rng.choice(words)}]"
        elif rng.random() < 0.35:
            line = "\t# " + " ".join(rng.choices(words, k=rng.randrange(4, 14))).capitalize() + "."
        else:
            kind = rng.random()
            value = (rng.choice(["true", "false"]) if kind < 0.3 else str(rng.randrange(10 ** rng.randrange(1, 7)))
                     if kind < 0.7 else f"{rng.random() * 100:.2f}" if kind < 0.8 else f'"{rng.choice(words)}"')
            line = f"\t{rng.choice(words)}{rng.choice(['', 'Enabled', 'Max', 'Min', 'Chance', 'Range'])} = {value}"
        lines.append(line)
        length += len(line) + 1
    return "\n".join(lines) + "\n"


def log_text(out, rng, words, size):
    """A game log of about `size` bytes: timestamped lines from a few threads."""
    words = words[:500]  # a log repeats itself more than configs do
    threads = ["main", "Render thread", "Server thread", "Worker-Main-1", "Worker-Main-2", "IO-Worker-4"]
    levels = ["INFO"] * 12 + ["WARN"] * 3 + ["DEBUG"] * 4 + ["ERROR"]
    templates = ["Loaded {n} {w} for {w}", "Registering {w} {w} with id {w}:{w}",
                 "Could not find {w} {w} in {w}.{w}, using default {n}", "{w} took {n} ms to {w}",
                 "Preparing spawn area: {n}%", "Missing texture {w}:block/{w}_{w}", "Starting {w} on port {n}",
                 "Player{n} joined the game", "Saving chunks for level '{w}'/{w}:{w}"]
    clock, written = 0, 0
    while written < size:
        lines = []
        for _ in range(1000):
            clock += rng.randrange(0, 400)
            seconds, millis = divmod(clock, 1000)
            text = rng.choice(templates)
            while "{" in text:
                text = text.replace("{w}", rng.choice(words), 1).replace("{n}", str(rng.randrange(100000)), 1)
            lines.append(f"[{seconds // 3600 % 24:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}.{millis:03d}] "
                         f"[{rng.choice(threads)}/{rng.choice(levels)}] [{rng.choice(words)}.{rng.choice(words)}/]: {text}\n")
        block = "".join(lines)
        out.write(block)
        written += len(block)


def configs_pack(root, scale, rng):
    """Data set (d): many small configs and a few large logs, all of them text."""
    words = vocabulary(rng, 3000)
    folders = [os.path.join(root, "overrides", "config", word) for word in dict.fromkeys(words[:300])]
    for i in range(max(1, int(35000 * scale))):
        folder = folders[i % len(folders)]
        os.makedirs(folder, exist_ok=True)
        size = min(int(rng.lognormvariate(8.2, 0.9)), 200_000)  # median about 3.6 KB, mean about 6 KB
        with open(os.path.join(folder, f"{rng.choice(words)}-{i}.{rng.choice(['toml', 'cfg', 'properties'])}"),
                  "w") as out:
            out.write(config_text(rng, words, size))
    os.makedirs(os.path.join(root, "logs"), exist_ok=True)
    for i, megabytes in enumerate([30, 24, 18, 14, 10, 7, 5, 3]):
        with open(os.path.join(root, "logs", f"debug-{i}.log"), "w") as out:
            log_text(out, rng, words, int(megabytes * (1 << 20) * scale))
    with open(os.path.join(root, "manifest.json"), "w") as out:
        json.dump(manifest("configs-pack", [mod(i, rng) for i in range(400)]), out, indent=2)


def mod(i, rng):
    name = f"Mod {i} " + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(8))
    mod_id = f"mod-{i:05d}"
    return {
        "displayName": name,
        "id": mod_id,
        "source": {"type": rng.choice(["curseforge", "modrinth", "url"]), "projectId": rng.randrange(10**6)},
        "studio": {"platform": rng.choice(["curseforge", "modrinth"])},
        "compatibility": {"1.21.1": {"neoforge": {"filename": f"{mod_id}-1.{i % 50}.jar", "sha1": f"{i:040x}"}}},
        "required": rng.random() < 0.8,
    }


def manifest(pack_id, mods):
    return {
        "format": "tpack", "format_version": 1, "id": pack_id, "display_name": pack_id.title(),
        "description": "", "author": "bench", "copyright": "", "icon": "icon.png",
        "game_version": "1.21.1", "loader": "neoforge", "pack_version": "1.0.0",
        "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
        "policy": {"is_protected_by_author": True, "allow_mod_auto_updates": False, "block_pack_mod_updates": True,
                   "allow_open_folder": False, "default_resource_packs": [], "default_shader_packs": [],
                   "hide_mods_ui": True},
        "updater": {"url": "https://example.invalid/version.json", "channel": "stable"},
        "mods": mods, "repositories": {},
    }


def main():
    root, scale = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    rng = random.Random(20261214)
    pack = os.path.join(root, "pack")
    if not os.path.exists(os.path.join(root, "done")):
        os.makedirs(os.path.join(pack, "mods"), exist_ok=True)
        jar_total = int((1 << 30) * scale)
        sizes = [rng.randrange(1, 100) for _ in range(400)]
        for i, weight in enumerate(sizes):
            incompressible(os.path.join(pack, "mods", f"mod-{i:05d}.jar"), jar_total * weight // sum(sizes), f"jar{i}")
        for i in range(3000):
            folder = os.path.join(pack, "overrides", "config", f"group{i % 40}")
            os.makedirs(folder, exist_ok=True)
            lines = [f"option{j} = {rng.randrange(10**6)}  # {'x' * rng.randrange(20, 60)}" for j in range(int(130 * scale) + 1)]
            with open(os.path.join(folder, f"cfg{i}.toml"), "w") as out:
                out.write("\n".join(lines))
        with open(os.path.join(pack, "manifest.json"), "w") as out:
            json.dump(manifest("bench-pack", [mod(i, rng) for i in range(400)]), out, indent=2)
        incompressible(os.path.join(root, "big.bin"), int((1 << 30) * scale), "big")
        with open(os.path.join(root, "mods.json"), "w") as out:
            json.dump(manifest("many-mods", [mod(i, rng) for i in range(10000)]), out, indent=2)
        open(os.path.join(root, "done"), "w").close()
    # Added after the others: its own marker, so that data sets made before it stay.
    if not os.path.exists(os.path.join(root, "done-configs")):
        configs_pack(os.path.join(root, "configs"), scale, random.Random(20261215))
        open(os.path.join(root, "done-configs"), "w").close()


if __name__ == "__main__":
    main()
