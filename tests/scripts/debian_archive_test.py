#!/usr/bin/env python3
"""scripts/debian-archive names the archives the setup fetches the parser's tarball from, as this
machine's apt configuration lists them for the machine's release and the main component: one-line
and deb822 sources alike, a mirror under a path as written, the security and updates archives
passed over wherever they stand, another vendor's archive kept in its place for the setup to try
and refuse on Debian's signature. LIRVEX_DEBIAN_ARCHIVE overrides them and must be one URI; with
neither there is one line saying what to set. Each case is an apt configuration of its own,
reached through APT_CONFIG."""
import os
import pathlib
import subprocess
import sys
import tempfile

source = pathlib.Path(sys.argv[1])
script = source / "scripts" / "debian-archive"


def codename():
    try:
        for line in pathlib.Path("/etc/os-release").read_text(encoding="utf-8").splitlines():
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return ""


release = codename()
if not release:
    print("skipped: this machine names no release in /etc/os-release")
    sys.exit(0)

# Each case: its one-line sources.list, its deb822 files, the environment's override, and what must
# come out: (exit status, standard output lines, a text standard error must hold).
cases = {
    "one-line": (
        f"deb http://archive.test/debian {release} main contrib\n", {}, None,
        (0, ["http://archive.test/debian/"], "")),
    "deb822": (
        "", {"debian.sources": f"Types: deb\nURIs: http://archive.test/debian\nSuites: {release} {release}-updates\n"
                               "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"},
        None, (0, ["http://archive.test/debian/"], "")),
    "a mirror under a path": (
        f"deb [arch=amd64] https://mirror.test/pub/os/linux/debian/ {release} main\n", {}, None,
        (0, ["https://mirror.test/pub/os/linux/debian/"], "")),
    "security and updates listed first": (
        f"deb http://security.test/debian-security {release}-security main\n"
        f"deb http://updates.test/debian {release}-updates main\n"
        f"deb http://archive.test/debian {release} contrib\n"
        f"deb http://archive.test/debian {release} main\n", {}, None,
        (0, ["http://archive.test/debian/"], "")),
    "another release and another vendor": (
        "deb http://old.test/debian oldrelease main\n"
        f"deb http://vendor.test/apt {release} main\n", {
            "debian.sources": f"Types: deb deb-src\nURIs: http://archive.test/debian\nSuites: {release}\nComponents: main\n"},
        None, (0, ["http://vendor.test/apt/", "http://archive.test/debian/"], "")),
    "none at all": ("", {}, None, (1, [], "LIRVEX_DEBIAN_ARCHIVE")),
    "only the security archive": (
        f"deb http://security.test/debian-security {release}-security main\n", {}, None,
        (1, [], "LIRVEX_DEBIAN_ARCHIVE")),
    "the override wins": (
        f"deb http://archive.test/debian {release} main\n", {}, "http://proxy.test:3142/debian",
        (0, ["http://proxy.test:3142/debian"], "")),
    "the override with nothing listed": ("", {}, "file:///srv/debian", (0, ["file:///srv/debian"], "")),
    "an override that adds an option": (
        "", {}, "http://proxy.test/debian [trusted=yes]", (1, [], "is not a URI")),
    "an override with a second word": ("", {}, "http://proxy.test/debian trixie", (1, [], "is not a URI")),
}

failures = []
with tempfile.TemporaryDirectory() as folder:
    for name, (one_line, deb822, override, (status, lines, message)) in cases.items():
        case = pathlib.Path(folder) / name.replace(" ", "-")
        parts = case / "sources.list.d"
        lists = case / "lists"
        (lists / "partial").mkdir(parents=True)
        parts.mkdir()
        (case / "sources.list").write_text(one_line, encoding="utf-8")
        for file, text in deb822.items():
            (parts / file).write_text(text, encoding="utf-8")
        config = case / "apt.conf"
        config.write_text(f'Dir::Etc::SourceList "{case}/sources.list";\nDir::Etc::SourceParts "{parts}";\n'
                          f'Dir::State::Lists "{lists}";\n', encoding="utf-8")
        env = {k: v for k, v in os.environ.items() if not k.startswith("LIRVEX_")}
        env["APT_CONFIG"] = str(config)
        if override is not None:
            env["LIRVEX_DEBIAN_ARCHIVE"] = override
        run = subprocess.run(["bash", str(script)], capture_output=True, text=True, env=env)
        got = (run.returncode, run.stdout.splitlines())
        if got != (status, lines) or message not in run.stderr:
            failures.append(f"{name}: exit {run.returncode}, output {run.stdout!r}, errors {run.stderr!r}; "
                            f"expected exit {status}, output {lines!r}, errors holding {message!r}")
        elif status != 0 and len(run.stderr.splitlines()) != 1:
            failures.append(f"{name}: more than one line of errors: {run.stderr!r}")

# The setup itself takes its archive from here and writes no host of its own.
setup = (source / "scripts" / "setup").read_text(encoding="utf-8")
if "scripts/debian-archive" not in setup:
    failures.append("scripts/setup does not take its archive from scripts/debian-archive")
for host_part in ("debian.org", "://deb.", "://ftp."):
    if host_part in setup:
        failures.append(f"scripts/setup names an archive host ({host_part!r})")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
