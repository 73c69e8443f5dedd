#!/usr/bin/env python3
"""Writes the benchmark data sets, the same bytes every run (fixed seeds).

  make_data.py DIR [SCALE]

DIR/pack      a realistic pack: 400 incompressible .jar-like files (about 1 GiB),
              3,000 small text configs under overrides/ (about 30 MB), and a
              manifest listing 400 mods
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


if __name__ == "__main__":
    main()
