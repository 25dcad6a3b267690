#!/usr/bin/env python3
"""scripts/setup cannot sit silent on an archive that accepts the connection and never answers: it
names each archive as it tries it, gives each one a bounded time (shortened here through
LIRVEX_SETUP_ARCHIVE_SECONDS), goes on to the next, and stops with a line naming the archives it
tried. Ctrl-C (SIGINT to its process group) or SIGTERM to the group during the first archive ends it
at once with the status of the signal, without trying the next archive. The setup runs from a copy
of the scripts in a scratch clone, with stand-ins for dpkg-query, node and npm that say everything is
installed, so that only the parser's fetch runs; the archives are local servers that take
connections and say nothing."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

from setup_fetch_support import signal_at_fetch, silent_server

source = pathlib.Path(sys.argv[1])
if shutil.which("apt-get") is None or shutil.which("timeout") is None:
    print("skipped: no apt-get or timeout on this machine")
    sys.exit(0)


def silent_archive():
    address, accepted, _ = silent_server()
    return address + "/debian", accepted


failures = []
seconds = 3
with tempfile.TemporaryDirectory() as scratch:
    root = pathlib.Path(scratch) / "clone"
    (root / "scripts").mkdir(parents=True)
    for name in ("setup", "debian-archive", "cmark-gfm-thread-local-special-chars.patch"):
        shutil.copy2(source / "scripts" / name, root / "scripts" / name)
    stand_ins = pathlib.Path(scratch) / "bin"
    stand_ins.mkdir()
    for name, text in {"dpkg-query": "printf 'install ok installed'", "node": "exit 0", "npm": "exit 0"}.items():
        (stand_ins / name).write_text(f"#!/bin/sh\n{text}\n", encoding="utf-8")
        (stand_ins / name).chmod(0o755)

    first, first_accepted = silent_archive()
    second, second_accepted = silent_archive()
    release = ""
    for line in pathlib.Path("/etc/os-release").read_text(encoding="utf-8").splitlines():
        if line.startswith("VERSION_CODENAME="):
            release = line.split("=", 1)[1].strip().strip('"')
    apt = pathlib.Path(scratch) / "apt"
    (apt / "sources.list.d").mkdir(parents=True)
    (apt / "lists" / "partial").mkdir(parents=True)
    (apt / "sources.list").write_text(f"deb {first} {release} main\ndeb {second} {release} main\n", encoding="utf-8")
    config = apt / "apt.conf"
    config.write_text(f'Dir::Etc::SourceList "{apt}/sources.list";\nDir::Etc::SourceParts "{apt}/sources.list.d";\n'
                      f'Dir::State::Lists "{apt}/lists";\nAcquire::http::Proxy "DIRECT";\n', encoding="utf-8")

    env = {k: v for k, v in os.environ.items() if not k.startswith("LIRVEX_") and k.lower() != "http_proxy"}
    env.update(APT_CONFIG=str(config), LIRVEX_SETUP_ARCHIVE_SECONDS=str(seconds),
               PATH=f"{stand_ins}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    try:
        run = subprocess.run(["bash", str(root / "scripts" / "setup")], capture_output=True, text=True, env=env,
                             timeout=120)
    except subprocess.TimeoutExpired:
        print("the setup was still waiting after 120 s")
        sys.exit(1)

    tarball = "cmark-gfm_0.29.0.gfm.13.orig.tar.gz"
    lines = run.stdout.splitlines()
    expected = [
        "setup: building cmark-gfm 0.29.0.gfm.13",
        f"setup: fetching {tarball} from {first}/",
        f"setup: {first}/ did not answer within {seconds} s",
        f"setup: fetching {tarball} from {second}/",
        f"setup: {second}/ did not answer within {seconds} s",
        f"setup: fetching {tarball} from {first}/ {second}/ failed; the end of {root}/build/setup.log:",
    ]
    if run.returncode != 1:
        failures.append(f"exit status {run.returncode}, expected 1")
    if lines[:len(expected)] != expected:
        failures.append(f"output {lines!r}, expected it to begin with {expected!r}")
    if not (first_accepted.is_set() and second_accepted.is_set()):
        failures.append("not every archive was asked")

    # A signal to the setup's process group while the first archive is being asked: (what, the
    # signal, how the setup is started, its exit status). The archive's time is far longer than the
    # wait for the end, so only the signal can end the setup; it is sent once the setup has named the
    # archive and the archive has been reached. A person's Ctrl-C reaches a setup that takes SIGINT;
    # a script's background command, such as a setup started by a test harness, ignores it.
    cases = [
        ("Ctrl-C", signal.SIGINT, "--default-signal=INT", 130),
        ("Ctrl-C with SIGINT ignored", signal.SIGINT, "--ignore-signal=INT", 130),
        ("SIGTERM", signal.SIGTERM, "--default-signal=INT", 143),
    ]
    env.update(LIRVEX_SETUP_ARCHIVE_SECONDS="600")
    for what, sent, disposition, status in cases:
        first, first_accepted = silent_archive()
        second, second_accepted = silent_archive()
        (apt / "sources.list").write_text(f"deb {first} {release} main\ndeb {second} {release} main\n",
                                          encoding="utf-8")
        lines, returncode, _, reached, hung = signal_at_fetch(root / "scripts" / "setup", disposition, env, None,
                                                              sent, first_accepted)
        if not reached:
            failures.append(f"{what}: the first archive was not asked")
        if hung:
            failures.append(f"{what}: the setup was still running 60 s after the signal")
        expected = ["setup: building cmark-gfm 0.29.0.gfm.13", f"setup: fetching {tarball} from {first}/"]
        # A shell killed by the signal itself says as much as one exiting with its status.
        if returncode not in (status, -sent):
            failures.append(f"{what}: exit status {returncode}, expected {status}")
        if lines != expected:
            failures.append(f"{what}: output {lines!r}, expected {expected!r}")
        if second_accepted.is_set():
            failures.append(f"{what}: the second archive was asked after the signal")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
