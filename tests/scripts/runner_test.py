#!/usr/bin/env python3
"""scripts/lirvex and scripts/lirvex-quicklook build their program in build/release when it is
missing or out of date and then run it, from any working folder, with the caller's arguments and
its exit status. A build says one line "building <program>…" on standard error and keeps its log
in build/release/build.log; only a failed build shows the log's end, with exit status 1. The
runners are tried on a copy of themselves in a small project of the same layout, whose programs
print their arguments and working folder, so that no real build is needed; its setup does
nothing."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

source = pathlib.Path(sys.argv[1])

# Each program: its folder in the build, and the exit status its stand-in gives.
programs = {"lirvex": ("lirvex", 3), "lirvex-quicklook": ("LirvexQuickLook", 5)}

failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: got {got!r}, expected {expected!r}")


def stand_in(folder, name, status, marker=""):
    return (f'#include <stdio.h>\n#include <unistd.h>\n'
            f'int main(int argc, char** argv) {{\n'
            f'  char here[4096];\n'
            f'  printf("{name}{marker} in %s\\n", getcwd(here, sizeof here));\n'
            f'  for (int i = 1; i < argc; ++i) printf("[%s]\\n", argv[i]);\n'
            f'  return {status};\n}}\n')


with tempfile.TemporaryDirectory() as scratch:
    root = pathlib.Path(scratch) / "clone"
    scripts = root / "scripts"
    scripts.mkdir(parents=True)
    shutil.copy2(source / "scripts" / "lirvex", scripts / "lirvex")
    given = source / "scripts" / "lirvex-quicklook"
    check("scripts/lirvex-quicklook is a link to scripts/lirvex", given.is_symlink() and os.readlink(given), "lirvex")
    os.symlink("lirvex", scripts / "lirvex-quicklook")
    (scripts / "setup").write_text("#!/bin/sh\nexit 0\n", encoding="utf-8")
    (scripts / "setup").chmod(0o755)
    cmake = ["cmake_minimum_required(VERSION 3.20)", "project(runner_check C)"]
    for name, (folder, status) in programs.items():
        (root / folder).mkdir(exist_ok=True)
        (root / folder / "main.c").write_text(stand_in(folder, name, status), encoding="utf-8")
        cmake.append(f"add_subdirectory({folder})")
        (root / folder / "CMakeLists.txt").write_text(f"add_executable({name} main.c)\n", encoding="utf-8")
    (root / "CMakeLists.txt").write_text("\n".join(cmake) + "\n", encoding="utf-8")
    log = root / "build" / "release" / "build.log"

    # The caller's own folder, with a relative argument that only makes sense there.
    caller = pathlib.Path(scratch) / "caller"
    caller.mkdir()

    def run(name):
        return subprocess.run([str(scripts / name), "notes.md", "--out", "page html"], cwd=caller,
                              capture_output=True, text=True)

    for name, (folder, status) in programs.items():
        expected_out = f"{name} in {caller}\n[notes.md]\n[--out]\n[page html]\n"
        first = run(name)
        check(f"{name}, first run: exit status", first.returncode, status)
        check(f"{name}, first run: standard output", first.stdout, expected_out)
        check(f"{name}, first run: standard error", first.stderr, f"building {name}…\n")
        check(f"{name}, first run: the log is kept", log.is_file() and log.stat().st_size > 0, True)

        again = run(name)
        check(f"{name}, up to date: standard error", again.stderr, "")
        check(f"{name}, up to date: standard output", again.stdout, expected_out)
        check(f"{name}, up to date: exit status", again.returncode, status)

        # A changed source is built again before the run.
        main = root / folder / "main.c"
        main.write_text(stand_in(folder, name, status, " (changed)"), encoding="utf-8")
        changed = run(name)
        check(f"{name}, changed: standard error", changed.stderr, f"building {name}…\n")
        check(f"{name}, changed: standard output", changed.stdout.splitlines()[:1], [f"{name} (changed) in {caller}"])

        # A build that fails runs nothing and shows the end of its log.
        main.write_text("this is not C;\n", encoding="utf-8")
        broken = run(name)
        check(f"{name}, broken: exit status", broken.returncode, 1)
        check(f"{name}, broken: standard output", broken.stdout, "")
        check(f"{name}, broken: the first line", broken.stderr.splitlines()[:2],
              [f"building {name}…", f"{name}: the build failed; the end of {log}:"])
        check(f"{name}, broken: the compiler's words are shown", "main.c" in broken.stderr, True)
        main.write_text(stand_in(folder, name, status), encoding="utf-8")

    # The README gives the preview's runner.
    readme = (source / "README.md").read_text(encoding="utf-8")
    check("the README names ./scripts/lirvex-quicklook", "./scripts/lirvex-quicklook" in readme, True)

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
