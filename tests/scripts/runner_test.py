#!/usr/bin/env python3
"""scripts/lirvex and scripts/lirvex-quicklook build their program in build/release when it is
missing or out of date and then run it, from any working folder, with the caller's arguments and
its exit status. A build says one line "building <program>…" on standard error and keeps its log
in build/release/build.log; only a failed build shows the log's end, with exit status 1. Two runners
started together build once: the second waits for the first and finds the build up to date. A link
to a runner from another folder runs the program named by the first name along the links that the
runner knows, in the clone the runner lies in. The runners are tried on a copy of themselves in a
small project of the same layout, whose programs print their arguments and working folder, so that
no real build is needed; its setup does nothing."""
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time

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


def make_clone(root, configure_step=None):
    """The small project with the runners and a setup that does nothing; configure_step, a shell
    script, runs while CMake configures."""
    scripts = root / "scripts"
    scripts.mkdir(parents=True)
    shutil.copy2(source / "scripts" / "lirvex", scripts / "lirvex")
    os.symlink("lirvex", scripts / "lirvex-quicklook")
    (scripts / "setup").write_text("#!/bin/sh\nexit 0\n", encoding="utf-8")
    (scripts / "setup").chmod(0o755)
    cmake = ["cmake_minimum_required(VERSION 3.20)", "project(runner_check C)"]
    if configure_step:
        cmake.append(f'execute_process(COMMAND sh "{configure_step}" COMMAND_ERROR_IS_FATAL ANY)')
    for name, (folder, status) in programs.items():
        (root / folder).mkdir(exist_ok=True)
        (root / folder / "main.c").write_text(stand_in(folder, name, status), encoding="utf-8")
        cmake.append(f"add_subdirectory({folder})")
        (root / folder / "CMakeLists.txt").write_text(f"add_executable({name} main.c)\n", encoding="utf-8")
    (root / "CMakeLists.txt").write_text("\n".join(cmake) + "\n", encoding="utf-8")
    return scripts


def waiting_on_a_lock_in(folder):
    """Whether some process waits for a lock on a file directly in folder (the kernel's lock table
    names the waiters with "->" and the file by its inode)."""
    inodes = {str(entry.stat().st_ino) for entry in folder.iterdir() if entry.is_file()}
    for line in pathlib.Path("/proc/locks").read_text(encoding="utf-8").splitlines():
        fields = line.split()
        if "->" in fields and fields[fields.index("->") + 5].rsplit(":", 1)[-1] in inodes:
            return True
    return False


with tempfile.TemporaryDirectory() as scratch:
    root = pathlib.Path(scratch) / "clone"
    given = source / "scripts" / "lirvex-quicklook"
    check("scripts/lirvex-quicklook is a link to scripts/lirvex", given.is_symlink() and os.readlink(given), "lirvex")
    scripts = make_clone(root)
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

    # Links in another folder (link: its target), and what is called there (a name found on PATH or
    # a path: the program it runs). A link to a link counts too, and so does a link to the scripts
    # folder; a name the runner does not know all the way along is refused.
    shutil.copy2(scripts / "lirvex", scripts / "runner")
    bin_folder = pathlib.Path(scratch) / "bin"
    links = {
        "lirvex-quicklook": str(scripts / "lirvex-quicklook"),
        "preview": str(scripts / "lirvex-quicklook"),
        "lx": "../clone/scripts/lirvex",
        "ql": "preview",
        "lirvex": "ql",
        "tool": str(scripts / "runner"),
        "clone-scripts": str(scripts),
    }
    called = [
        ("lirvex-quicklook", "lirvex-quicklook"),
        ("preview", "lirvex-quicklook"),
        ("lx", "lirvex"),
        ("ql", "lirvex-quicklook"),
        ("lirvex", "lirvex"),
        ("tool", None),
        (str(bin_folder / "clone-scripts" / "lirvex-quicklook"), "lirvex-quicklook"),
    ]
    bin_folder.mkdir()
    for link, target in links.items():
        os.symlink(target, bin_folder / link)
    for name in programs:
        run(name)
    path = f"{bin_folder}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    for command, name in called:
        linked = subprocess.run([command, "notes.md"], cwd=caller, capture_output=True, text=True,
                                env={**os.environ, "PATH": path})
        if name is None:
            check(f"link {command}: exit status", linked.returncode, 2)
            check(f"link {command}: standard error", linked.stderr,
                  f"{command}: run this script as scripts/lirvex or scripts/lirvex-quicklook\n")
            continue
        check(f"link {command}: exit status", linked.returncode, programs[name][1])
        check(f"link {command}: standard output", linked.stdout, f"{name} in {caller}\n[notes.md]\n")
        check(f"link {command}: standard error", linked.stderr, "")

    # Two runners at once on a fresh build folder. The configuration of the first is held (its step
    # says so on one fifo and waits for the other to close) until the second either waits for the
    # first or configures the same folder itself; then both go on.
    gate = pathlib.Path(scratch) / "gate"
    gate.mkdir()
    os.mkfifo(gate / "reached")
    os.mkfifo(gate / "release")
    step = gate / "step.sh"
    # The step opens the second fifo before it says it is there, so that the closing of the test's
    # end is never missed.
    step.write_text(f'[ -e "{gate}/released" ] && exit 0\nexec 3<"{gate}/release"\n'
                    f'echo reached >"{gate}/reached"\ncat <&3 >/dev/null\n', encoding="utf-8")
    # Opened for reading and writing, neither fifo blocks its opening nor ever reads as ended; the
    # step's reading of the second ends when this end is closed.
    reached = os.open(gate / "reached", os.O_RDWR | os.O_NONBLOCK)
    release = os.open(gate / "release", os.O_RDWR)
    together = pathlib.Path(scratch) / "together"
    together_scripts = make_clone(together, step)

    def start():
        return subprocess.Popen([str(together_scripts / "lirvex"), "notes.md"], cwd=caller, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def arrivals(timeout):
        ready, _, _ = select.select([reached], [], [], timeout)
        return os.read(reached, 4096).decode().count("reached") if ready else 0

    first = start()
    configured = arrivals(120)
    check("together: the first runner configures", configured, 1)
    second = start()
    # The second runner is expected to wait on the first's lock; should it configure instead, its
    # step says so. Either ends this wait, which only checks between polls.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and second.poll() is None:
        arrived = arrivals(0.05)
        configured += arrived
        if arrived or waiting_on_a_lock_in(together / "build" / "release"):
            break
    (gate / "released").touch()
    os.close(release)
    outputs = {}
    for which, runner in (("first", first), ("second", second)):
        try:
            outputs[which] = runner.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            runner.kill()
            outputs[which] = runner.communicate()
        check(f"together, {which}: exit status", runner.returncode, programs["lirvex"][1])
        check(f"together, {which}: standard output", outputs[which][0], f"lirvex in {caller}\n[notes.md]\n")
    configured += arrivals(0)
    os.close(reached)
    check("together: configurations", configured, 1)
    check("together, first: standard error", outputs["first"][1], "building lirvex…\n")
    check("together, second: standard error", outputs["second"][1], "")

    # The README gives the preview's runner.
    readme = (source / "README.md").read_text(encoding="utf-8")
    check("the README names ./scripts/lirvex-quicklook", "./scripts/lirvex-quicklook" in readme, True)

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
