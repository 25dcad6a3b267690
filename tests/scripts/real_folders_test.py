#!/usr/bin/env python3
"""The scratch and the guard of the person's folders (real_folders.py), run against a made-up person:
the setup makes the scratch folders, there or where LIRVEX_TEST_SCRATCH says, and a private short
folder under /tmp for the temporary and runtime folders, which the check removes; it refuses to
empty a folder LIRVEX_TEST_SCRATCH names that is no scratch. The check passes when nothing changed
and when only what a running Lirvex changes by itself did (a database's content and side files, a
hook marker in its folder), and fails naming each file the run made or removed in the data,
configuration and shim folders."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

script = pathlib.Path(sys.argv[1])
failures = []
cleanup = []

with tempfile.TemporaryDirectory() as folder:
    root = pathlib.Path(folder)
    home = root / "home"
    data = home / ".local/share/Lirvex"
    (data / "sessions/codex").mkdir(parents=True)
    (data / "store.sqlite").write_bytes(b"db")
    (data / "install-report.json").write_text("{}")
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith("XDG_") and key != "LIRVEX_TEST_SCRATCH"}
    environment["HOME"] = str(home)

    def run(action, **variables):
        return subprocess.run([sys.executable, str(script), action, str(root / "scratch")],
                              capture_output=True, text=True, env={**environment, **variables})

    def short_folder(scratch):
        named = scratch / "short-folder"
        return pathlib.Path(named.read_text().strip()) if named.exists() else None

    def check(expected_code, expected_lines, what):
        result = run("check")
        lines = [line.strip() for line in result.stdout.splitlines()[1:]]
        if result.returncode != expected_code or lines != expected_lines:
            failures.append(f"{what}: exit {result.returncode}, {result.stdout}{result.stderr}")

    # Each run gets a fresh short folder; the one a run left behind goes with the next setup.
    (root / "scratch").mkdir()
    (root / "scratch/short-folder").write_text(tempfile.mkdtemp(prefix="lirvex-run-", dir="/tmp") + "\n")
    left = short_folder(root / "scratch")
    cleanup.append(left)
    setup = run("setup")
    if setup.returncode != 0:
        failures.append("setup failed: " + setup.stderr)
    for name in ["home", "data", "config", "cache", "state"]:
        if not (root / "scratch" / name).is_dir():
            failures.append("no scratch folder " + name)
    short = short_folder(root / "scratch")
    if left.exists():
        failures.append("the short folder of the run before is still there")
    if short is None or short.parent != pathlib.Path("/tmp") or short == left:
        failures.append(f"no fresh short folder under /tmp: {short}")
    else:
        for folder in [short, short / "tmp", short / "runtime"]:
            if not folder.is_dir() or (folder.stat().st_mode & 0o777) != 0o700:
                failures.append(f"not a private folder: {folder}")
        # What a test leaves closed does not keep the folder.
        (short / "tmp/closed").mkdir()
        (short / "tmp/closed/file").write_text("x")
        (short / "tmp/closed").chmod(0)
    check(0, [], "nothing changed")
    if short is not None and short.exists():
        failures.append("the check left the short folder " + str(short))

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

    # A scratch of another place, and a folder that is no scratch.
    elsewhere = root / "elsewhere/scratch"
    (root / "scratch/home").mkdir(parents=True, exist_ok=True)
    (root / "scratch/home/mark").write_text("")
    setup = run("setup", LIRVEX_TEST_SCRATCH=str(elsewhere))
    if setup.returncode != 0 or not (elsewhere / "home").is_dir() or not (root / "scratch/home/mark").exists():
        failures.append(f"LIRVEX_TEST_SCRATCH not followed: exit {setup.returncode}, {setup.stderr}")
    short = short_folder(elsewhere)
    if run("check", LIRVEX_TEST_SCRATCH=str(elsewhere)).returncode != 0 or (short and short.exists()):
        failures.append("the check of another place failed or left its short folder")
    (root / "person").mkdir()
    (root / "person/notes.txt").write_text("keep")
    refused = run("setup", LIRVEX_TEST_SCRATCH=str(root / "person"))
    if refused.returncode == 0 or (root / "person/notes.txt").read_text() != "keep":
        failures.append("a folder that is no scratch was emptied")
    elif "neither empty nor a test scratch: " + str(root / "person") not in refused.stderr:
        failures.append("the refusal does not say why: " + refused.stderr)

for folder in cleanup:
    shutil.rmtree(folder, ignore_errors=True)
if failures:
    print("\n".join(failures))
    sys.exit(1)
