#!/usr/bin/env python3
"""The guard of the person's folders (real_folders.py), run against a made-up person: the check
passes when nothing changed and when only what a running Lirvex changes by itself did (a database's
content and side files, a hook marker in its folder), and fails naming each file the run made or
removed in the data, configuration and shim folders."""
import os
import pathlib
import subprocess
import sys
import tempfile

script = pathlib.Path(sys.argv[1])
failures = []

with tempfile.TemporaryDirectory() as folder:
    root = pathlib.Path(folder)
    home = root / "home"
    data = home / ".local/share/Lirvex"
    (data / "sessions/codex").mkdir(parents=True)
    (data / "store.sqlite").write_bytes(b"db")
    (data / "install-report.json").write_text("{}")
    environment = {key: value for key, value in os.environ.items() if not key.startswith("XDG_")}
    environment["HOME"] = str(home)

    def run(action):
        return subprocess.run([sys.executable, str(script), action, str(root / "scratch"), str(root / "record.json")],
                              capture_output=True, text=True, env=environment)

    def check(expected_code, expected_lines, what):
        result = run("check")
        lines = [line.strip() for line in result.stdout.splitlines()[1:]]
        if result.returncode != expected_code or lines != expected_lines:
            failures.append(f"{what}: exit {result.returncode}, {result.stdout}{result.stderr}")

    setup = run("setup")
    if setup.returncode != 0:
        failures.append("setup failed: " + setup.stderr)
    for name in ["home", "data", "config", "cache", "state", "tmp", "runtime"]:
        if not (root / "scratch" / name).is_dir():
            failures.append("no scratch folder " + name)
    if ((root / "scratch/runtime").stat().st_mode & 0o777) != 0o700:
        failures.append("the runtime folder is not private")
    check(0, [], "nothing changed")

    with open(data / "store.sqlite", "ab") as database:
        database.write(b" and more")
    (data / "store.sqlite-wal").write_bytes(b"log")
    (data / "sessions/codex/abc").write_text("2025-01-01T00:00:00Z")
    check(0, [], "only a running Lirvex's own changes")

    (data / "install-created.json").write_text("[]")
    (home / ".config/lirvex").mkdir(parents=True)
    (data / "install-report.json").unlink()
    check(1, [f"appeared: {home}/.config/lirvex", f"appeared: {data}/install-created.json",
              f"removed: {data}/install-report.json"], "the run's own files")

if failures:
    print("\n".join(failures))
    sys.exit(1)
