#!/usr/bin/env python3
"""Builds the dev server's sample-data folder: small product files made here, sealed into chunk
files and install answers by loomtide-publish, plus the catalogue and the accounts.

    make_sample_data.py --publish path/to/loomtide-publish --out folder [--set sample|road]

The "road" set adds what the whole-launcher run without the install-root override needs: an
application without a layout, one with a per-user layout, and a plug-in with two builds that
change many chunks on every machine-wide target.

Everything is deterministic (fixed keys, build ids and pseudo-random bytes), so a rebuild gives
the same chunks and answers.
"""

import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

PUBLISHER = "Fernhollow Sound Guild"


def pseudo_bytes(seed: str, size: int) -> bytes:
    """Bytes that compress a little but not much, from a seed."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        block = hashlib.sha256(f"{seed}:{counter}".encode()).digest()
        out += bytes(b & 0x7F for b in block)
        counter += 1
    return bytes(out[:size])


def key_for(slug: str) -> str:
    return base64.b64encode(hashlib.sha256(f"sample content key {slug}".encode()).digest()).decode()


def write(root: str, rel: str, data: bytes, executable: bool = False) -> None:
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755 if executable else 0o644)


def app_layout(folder: str, exe: str, name: str, key: str) -> dict:
    return {
        "app_dir": {"base": "ProgramFiles", "folder": folder},
        "instdir": f"Applications/{folder}",
        "launch": exe,
        "shell_context": "all",
        "shortcuts": [
            {"name": name, "target": exe, "location": "StartMenu", "folder": PUBLISHER,
             "default_on": True},
            {"name": name, "target": exe, "location": "Desktop", "default_on": False},
        ],
        "uninstall_entry": {"hive": "HKLM", "key": key, "display_name": name,
                            "publisher": PUBLISHER},
        "preserve": [f"Applications/{folder}/settings/**"],
    }


# Each build: slug, channel, version, build id, the files (build path -> bytes, executable),
# and what the catalogue and install answer say about it.
def sample_app(name: str, version: str) -> bytes:
    """A tiny program standing in for an application: each start appends its version, working
    folder and arguments to "launches.log" in its state folder, so a launch can be seen."""
    return (
        "#!/bin/sh\n"
        f"# {name} {version}, a sample application of the development server.\n"
        f'state="${{XDG_STATE_HOME:-$HOME/.local/state}}/{name}"\n'
        'mkdir -p "$state" || exit 1\n'
        f'printf \'%s\\t%s\\t%s\\n\' "{version}" "$PWD" "$*" >> "$state/launches.log"\n'
    ).encode()


def builds() -> list:
    tidewell_v1 = {
        "Applications/Tidewell/Tidewell.exe": (sample_app("Tidewell", "1.0.0"), True),
        "Applications/Tidewell/resources/ui.pak": (pseudo_bytes("tidewell ui", 5_500_000), False),
        "Applications/Tidewell/settings/defaults.ini": (b"[audio]\nrate=48000\n", False),
        "Support/Tidewell/Presets/Low Tide.tidepreset": (b"tide=low\n", False),
        "Support/Tidewell/Presets/Spring Tide.tidepreset": (b"tide=spring\n", False),
    }
    tidewell_v2 = dict(tidewell_v1)
    tidewell_v2["Applications/Tidewell/Tidewell.exe"] = (sample_app("Tidewell", "1.1.0"), True)
    tidewell_v2["Support/Tidewell/Presets/Neap Tide.tidepreset"] = (b"tide=neap\n", False)
    del tidewell_v2["Support/Tidewell/Presets/Low Tide.tidepreset"]

    brinefold = {
        "VST3/Brinefold.vst3/Contents/x86_64-win/Brinefold.vst3": (pseudo_bytes("brinefold vst3", 400_000), False),
        "VST3/Brinefold.vst3/Contents/Resources/moduleinfo.json": (b'{"Name": "Brinefold"}\n', False),
        "CLAP/Brinefold.clap": (pseudo_bytes("brinefold clap", 380_000), False),
        "Support/Brinefold/Factory.brinepreset": (b"room=hall\n", False),
    }
    kelpline = {
        "VST3/Kelpline.vst3": (pseudo_bytes("kelpline vst3", 200_000), False),
        "CLAP/Kelpline.clap": (pseudo_bytes("kelpline clap", 190_000), False),
        "OBS/kelpline-obs.dll": (pseudo_bytes("kelpline obs", 120_000), False),
    }
    shoalmere = {
        "Applications/Shoalmere/Shoalmere.exe": (pseudo_bytes("shoalmere exe", 250_000), True),
        "Applications/Shoalmere/licenses.txt": (b"Sample licence text.\n", False),
    }
    return [
        {"slug": "tidewell", "name": "Tidewell", "kind": "app", "channel": "stable",
         "version": "1.0.0", "build_id": "01890a5d-ac96-774b-bcce-b302099a8057",
         "files": tidewell_v1, "launch_path": "Applications/Tidewell/Tidewell.exe",
         "required": ["Applications"],
         "windows": app_layout("Tidewell", "Tidewell.exe", "Tidewell", "Fernhollow.Tidewell"),
         "published_at": "2026-01-05T10:00:00Z", "notes": "First release."},
        {"slug": "tidewell", "name": "Tidewell", "kind": "app", "channel": "beta",
         "version": "1.1.0", "build_id": "01890a5d-ac96-774b-bcce-b302099a8058",
         "files": tidewell_v2, "launch_path": "Applications/Tidewell/Tidewell.exe",
         "required": ["Applications"],
         "windows": app_layout("Tidewell", "Tidewell.exe", "Tidewell", "Fernhollow.Tidewell"),
         "published_at": "2026-02-10T10:00:00Z", "notes": "Neap tide preset; faster start."},
        {"slug": "brinefold", "name": "Brinefold", "kind": "plugin", "channel": "stable",
         "version": "2.3.1", "build_id": "01890a5d-ac96-774b-bcce-b302099a8060",
         "files": brinefold, "required": ["Support"],
         "published_at": "2026-01-20T09:30:00Z", "notes": "Quieter tails."},
        {"slug": "kelpline", "name": "Kelpline", "kind": "plugin", "channel": "stable",
         "version": "0.9.0", "build_id": "01890a5d-ac96-774b-bcce-b302099a8070",
         "files": kelpline, "required": [],
         "published_at": "2026-01-28T12:00:00Z", "notes": "First public build."},
        {"slug": "shoalmere", "name": "Shoalmere", "kind": "app", "channel": "stable",
         "version": "3.0.2", "build_id": "01890a5d-ac96-774b-bcce-b302099a8080",
         "files": shoalmere, "launch_path": "Applications/Shoalmere/Shoalmere.exe",
         "required": ["Applications"],
         "windows": app_layout("Shoalmere", "Shoalmere.exe", "Shoalmere", "Fernhollow.Shoalmere"),
         "published_at": "2025-12-01T08:00:00Z", "notes": "Maintenance release."},
    ]


def undertow_files(seed: str) -> dict:
    """A build of the Undertow plug-in: every file of one seed's build differs from another's,
    in chunks of 64 KB."""
    files = {}
    for i in range(6):
        files[f"VST3/Undertow.vst3/Contents/x86_64-win/part{i}.bin"] = (
            pseudo_bytes(f"undertow {seed} vst3 {i}", 256_000), False)
    files["CLAP/Undertow.clap"] = (pseudo_bytes(f"undertow {seed} clap", 256_000), False)
    files["Support/Undertow/Impulses/hall.bin"] = (pseudo_bytes(f"undertow {seed} hall", 256_000), False)
    files["OBS/undertow-obs.dll"] = (pseudo_bytes(f"undertow {seed} obs", 128_000), False)
    return files


def reeds_build(slug: str, plugin: str, own: bytes, common: bytes, build: str,
                channel: str = "stable", version: str = "1.0.0") -> dict:
    """A build of a plug-in that installs the shared support file Reeds.bin with `common`."""
    # One content key for those that share it: the chunk store holds one sealed copy of a chunk.
    return {"slug": slug, "name": slug.capitalize(), "kind": "plugin", "channel": channel,
            "version": version, "build_id": build, "required": [], "key_of": "reeds",
            "files": {plugin: (own, False), "Support/Shared/Reeds.bin": (common, False)},
            "published_at": "2026-01-20T10:00:00Z", "notes": "Shares its reeds."}


def road_builds() -> list:
    """The products only the "road" set has."""
    driftwood = {
        "Applications/Driftwood/Driftwood.exe": (sample_app("Driftwood", "1.0.0"), True),
        "Applications/Driftwood/lib/engine.bin": (pseudo_bytes("driftwood engine", 300_000), False),
        "Support/Driftwood/help.txt": (b"Driftwood help.\n", False),
    }
    saltmarsh = {
        "Applications/Saltmarsh/Saltmarsh.exe": (sample_app("Saltmarsh", "1.0.0"), True),
        "Applications/Saltmarsh/sounds.bin": (pseudo_bytes("saltmarsh sounds", 200_000), False),
        "Applications/Saltmarsh/settings/user.ini": (b"[view]\nzoom=1\n", False),
    }
    saltmarsh_layout = {
        "app_dir": {"base": "LocalAppDataPrograms", "folder": "Saltmarsh"},
        "instdir": "Applications/Saltmarsh",
        "launch": "Saltmarsh.exe",
        "shell_context": "current",
        "shortcuts": [
            {"name": "Saltmarsh", "target": "Saltmarsh.exe", "location": "StartMenu",
             "folder": PUBLISHER, "default_on": True},
            {"name": "Saltmarsh", "target": "Saltmarsh.exe", "location": "Desktop",
             "default_on": True},
        ],
        "uninstall_entry": {"hive": "HKCU", "key": "Fernhollow.Saltmarsh",
                            "display_name": "Saltmarsh", "publisher": PUBLISHER},
        "preserve": ["Applications/Saltmarsh/settings/**"],
    }

    # Three plug-ins that install the same support file: two with the same content, one with
    # other content.
    reeds = pseudo_bytes("shared reeds", 50_000)

    # The maker ships new reeds in both products that share them.
    new_reeds = pseudo_bytes("shared reeds, second take", 50_000)

    return [
        reeds_build("reedbank", "VST3/Reedbank.vst3", pseudo_bytes("reedbank", 30_000), reeds,
                    "01890a5d-ac96-774b-bcce-b302099a80c0"),
        reeds_build("marram", "CLAP/Marram.clap", pseudo_bytes("marram", 30_000), reeds,
                    "01890a5d-ac96-774b-bcce-b302099a80d0"),
        reeds_build("sedge", "VST3/Sedge.vst3", pseudo_bytes("sedge", 30_000),
                    pseudo_bytes("other reeds", 50_000), "01890a5d-ac96-774b-bcce-b302099a80e0"),
        reeds_build("reedbank", "VST3/Reedbank.vst3", pseudo_bytes("reedbank 1.1", 30_000),
                    new_reeds, "01890a5d-ac96-774b-bcce-b302099a80c1", "beta", "1.1.0"),
        reeds_build("marram", "CLAP/Marram.clap", pseudo_bytes("marram 1.1", 30_000), new_reeds,
                    "01890a5d-ac96-774b-bcce-b302099a80d1", "beta", "1.1.0"),
        {"slug": "driftwood", "name": "Driftwood", "kind": "app", "channel": "stable",
         "version": "1.0.0", "build_id": "01890a5d-ac96-774b-bcce-b302099a8090",
         "files": driftwood, "launch_path": "Applications/Driftwood/Driftwood.exe",
         "required": ["Applications"],
         "published_at": "2026-01-12T10:00:00Z", "notes": "First release."},
        {"slug": "saltmarsh", "name": "Saltmarsh", "kind": "app", "channel": "stable",
         "version": "1.0.0", "build_id": "01890a5d-ac96-774b-bcce-b302099a80a0",
         "files": saltmarsh, "launch_path": "Applications/Saltmarsh/Saltmarsh.exe",
         "required": ["Applications"], "windows": saltmarsh_layout,
         "published_at": "2026-01-14T10:00:00Z", "notes": "First release."},
        {"slug": "undertow", "name": "Undertow", "kind": "plugin", "channel": "stable",
         "version": "1.0.0", "build_id": "01890a5d-ac96-774b-bcce-b302099a80b0",
         "files": undertow_files("one"), "required": [], "chunk_size": 65_536,
         "published_at": "2026-01-16T10:00:00Z", "notes": "First release."},
        {"slug": "undertow", "name": "Undertow", "kind": "plugin", "channel": "beta",
         "version": "2.0.0", "build_id": "01890a5d-ac96-774b-bcce-b302099a80b1",
         "files": undertow_files("two"), "required": [], "chunk_size": 65_536,
         "published_at": "2026-02-16T10:00:00Z", "notes": "Every impulse again."},
    ]


TARGET_ORDER = ["Applications", "VST3", "Components", "CLAP", "Support", "OBS"]

PRODUCT_TEXT = {
    "tidewell": ("A small synthesizer for slow tides of sound", "Instruments"),
    "brinefold": ("A reverb that folds the room", "Effects"),
    "kelpline": ("A line delay that sways", "Effects"),
    "shoalmere": ("A practice recorder for shallow sessions", "Utilities"),
    "driftwood": ("A looper that needs no installer", "Utilities"),
    "saltmarsh": ("A field recorder kept in your own folders", "Utilities"),
    "undertow": ("A convolution reverb in every format", "Effects"),
    "reedbank": ("A bank of reed sounds", "Instruments"),
    "marram": ("Grass-soft reeds", "Instruments"),
    "sedge": ("Reeds of another kind", "Instruments"),
}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--set", choices=["sample", "road"], default="sample")
    args = parser.parse_args()
    chosen = builds() + (road_builds() if args.set == "road" else [])

    out = args.out
    staging = out + ".staging"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    products = {}
    with tempfile.TemporaryDirectory() as work:
        for build in chosen:
            folder = os.path.join(work, f"{build['slug']}-{build['version']}")
            for rel, (data, executable) in build["files"].items():
                write(folder, rel, data, executable)
            cmd = [args.publish, "--slug", build["slug"], "--name", build["name"],
                   "--kind", build["kind"], "--channel", build["channel"],
                   "--version", build["version"], "--build-id", build["build_id"],
                   "--key", key_for(build.get("key_of", build["slug"]))]
            if build.get("launch_path"):
                cmd += ["--launch-path", build["launch_path"]]
            if build["required"]:
                cmd += ["--required", ",".join(build["required"])]
            if build.get("chunk_size"):
                cmd += ["--chunk-size", str(build["chunk_size"])]
            if build.get("windows"):
                layout = os.path.join(work, f"{build['slug']}-{build['version']}.windows.json")
                with open(layout, "w") as f:
                    json.dump(build["windows"], f)
                cmd += ["--windows", layout]
            cmd += [folder, staging]
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)

            targets = sorted({rel.split("/")[0] for rel in build["files"]}, key=TARGET_ORDER.index)
            head = {
                "channel": build["channel"], "build_id": build["build_id"],
                "version": build["version"], "notes": build["notes"],
                "total_size": sum(len(d) for d, _ in build["files"].values()),
                "published_at": build["published_at"], "targets": targets, "archs": ["x86_64"],
            }
            tagline, category = PRODUCT_TEXT[build["slug"]]
            product = products.setdefault(build["slug"], {
                "slug": build["slug"], "name": build["name"], "tagline": tagline,
                "description": f"{build['name']} is a sample product of the development server.",
                "category": category, "kind": build["kind"], "free": build["slug"] == "kelpline",
                "store_url": f"https://store.example/{build['slug']}", "channels": [],
                "required_targets": build["required"],
            })
            if build.get("windows"):
                product["windows"] = build["windows"]
            product["channels"].append(head)

    with open(os.path.join(staging, "products.json"), "w") as f:
        json.dump(list(products.values()), f, indent=2)
        f.write("\n")
    accounts = [
        {"id": "u-1001", "email": "ada@example.com", "password": "tidepool", "displayName": "Ada",
         "role": "user", "owns": ["tidewell", "brinefold", "kelpline"]},
        {"id": "u-1002", "email": "staff@example.com", "password": "undertow",
         "displayName": None, "role": "admin", "owns": list(products)},
    ]
    with open(os.path.join(staging, "accounts.json"), "w") as f:
        json.dump(accounts, f, indent=2)
        f.write("\n")

    shutil.rmtree(out, ignore_errors=True)
    os.rename(staging, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
