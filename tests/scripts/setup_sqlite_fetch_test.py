#!/usr/bin/env python3
"""scripts/setup fetches SQLite's amalgamation with npm and stops with one line, `setup: SQLite
<version> cannot be had: <why>`, and exit status 1 whenever it cannot have the pinned tarball: a
registry that accepts the connection and never answers costs a bounded time (shortened here through
LIRVEX_SETUP_ARCHIVE_SECONDS), a registry without the package is reported in npm's own words, and a
tarball that npm accepts but that is not the pinned one is refused before anything is built from
it, leaving neither the library nor the built marker. Ctrl-C (SIGINT to its process group, also
when the setup was started with SIGINT ignored) or SIGTERM while npm waits ends it at once with the
status of the signal and nothing said after the fetch's line.

The setup runs from a copy of the scripts in a scratch clone whose parser is already built (its
marker is made as the setup names it), with a stand-in for dpkg-query that says every package is
installed, so that only the SQLite step runs. npm is the machine's own, run on the machine's own
node, but pointed at a registry this test serves on 127.0.0.1, with its cache, its configuration
files and HOME inside the scratch folder, so that neither the person's npm cache nor any other
registry is ever used."""
import base64
import hashlib
import http.server
import io
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import urllib.parse

from setup_fetch_support import signal_at_fetch, silent_server

source = pathlib.Path(sys.argv[1])
if shutil.which("npm") is None or shutil.which("node") is None or shutil.which("timeout") is None:
    print("skipped: no npm, node or timeout on this machine")
    sys.exit(0)
try:
    import zlib  # noqa: F401 - the fake package's tarball is gzipped
    hashlib.sha3_256()
except (ImportError, ValueError):
    print("skipped: this python3 has no zlib or SHA3-256")
    sys.exit(0)

version = "3.53.4"
package = "@appthreat/sqlite3"
package_version = "9.0.2"
tarball_name = "appthreat-sqlite3-9.0.2.tgz"
pinned_sha256 = "a52fcf4edad7be543c9b3a212ac77820f7520b379b355a2e68fa22c746780984"
amalgamation = "package/deps/sqlite-amalgamation-3530400"
source_id = "2026-07-24 19:02:57 bf7c7f30031888f4e796e429ab3978879485813aaca6f641c7b33e4e09459bcc"
packument_path = "/" + package
tarball_path = f"/{package}/-/sqlite3-{package_version}.tgz"
building = f"setup: building SQLite {version}"
fetching = f"setup: fetching {package}@{package_version} from the npm registry"
cannot = f"setup: SQLite {version} cannot be had: "


def silent_registry():
    """A registry that takes connections and says nothing."""
    address, accepted, listener = silent_server()
    return address + "/", accepted, listener


def other_tarball():
    """A package tarball laid out as the pinned one, whose amalgamation is not SQLite's: the header
    names the release's source id, so that only the tarball's own hash tells it apart."""
    files = {
        "package/package.json": json.dumps({"name": package, "version": package_version}).encode(),
        f"{amalgamation}/sqlite3.c": b"/* not the released amalgamation */\n",
        f"{amalgamation}/sqlite3.h": f'#define SQLITE_SOURCE_ID      "{source_id}"\n'.encode(),
        f"{amalgamation}/sqlite3ext.h": b"/* not the released header */\n",
    }
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as archive:
        for name, content in files.items():
            member = tarfile.TarInfo(name)
            member.size = len(content)
            member.mode = 0o644
            archive.addfile(member, io.BytesIO(content))
    return data.getvalue()


def answering_registry(tarball, error="Not found"):
    """A registry that answers: 404 with the error text for everything when tarball is None, else
    the package's packument at either spelling of its scoped name and the tarball it names, with the
    integrity npm checks it against. Returns its address and the paths asked, decoded."""
    asked = []

    class Registry(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            asked.append(path)
            status, body, kind = 404, json.dumps({"error": error}).encode(), "application/json"
            if tarball is not None and path == packument_path:
                status, body = 200, json.dumps(packument).encode()
            elif tarball is not None and path == tarball_path:
                status, body, kind = 200, tarball, "application/octet-stream"
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Registry)
    server.daemon_threads = True
    address = f"http://127.0.0.1:{server.server_address[1]}/"
    if tarball is not None:
        integrity = "sha512-" + base64.b64encode(hashlib.sha512(tarball).digest()).decode()
        manifest = {"name": package, "version": package_version,
                    "dist": {"tarball": address + tarball_path.lstrip("/"), "integrity": integrity,
                             "shasum": hashlib.sha1(tarball).hexdigest()}}
        packument = {"name": package, "dist-tags": {"latest": package_version},
                     "versions": {package_version: manifest}}
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return address, asked, server


failures = []
with tempfile.TemporaryDirectory() as scratch:
    scratch = pathlib.Path(scratch)
    root = scratch / "clone"
    (root / "scripts").mkdir(parents=True)
    for name in ("setup", "debian-archive", "cmark-gfm-thread-local-special-chars.patch", "sqlite-options"):
        shutil.copy2(source / "scripts" / name, root / "scripts" / name)

    # The parser's marker as the setup names it: the tarball's pinned hash, the patch's hash and the
    # hash of its compile flags.
    setup_text = (root / "scripts" / "setup").read_text(encoding="utf-8")
    cmark_sha256 = re.search(r"^cmark_sha256=([0-9a-f]{64})$", setup_text, re.M)
    cmark_flags = re.search(r'^cmark_c_flags="([^"]*)"$', setup_text, re.M)
    if not (cmark_sha256 and cmark_flags):
        print("scripts/setup no longer names the parser's hash and flags as this test reads them")
        sys.exit(1)
    patch_sha256 = hashlib.sha256((root / "scripts" / "cmark-gfm-thread-local-special-chars.patch").read_bytes())
    flags_sha256 = hashlib.sha256(cmark_flags.group(1).encode())
    cmark_prefix = root / "build" / "deps" / "cmark-gfm"
    cmark_prefix.mkdir(parents=True)
    (cmark_prefix / f".built-{cmark_sha256.group(1)}-{patch_sha256.hexdigest()}-{flags_sha256.hexdigest()}").touch()

    stand_ins = scratch / "bin"
    stand_ins.mkdir()
    (stand_ins / "dpkg-query").write_text("#!/bin/sh\nprintf 'install ok installed'\n", encoding="utf-8")
    (stand_ins / "dpkg-query").chmod(0o755)
    home = scratch / "home"
    home.mkdir()
    # npm refuses one file as both its user and its global configuration.
    (scratch / "npmrc-user").write_text("", encoding="utf-8")
    (scratch / "npmrc-global").write_text("", encoding="utf-8")

    # Nothing of the person's npm setup reaches the fetch: no npm settings or proxies from the
    # environment, empty user and global configuration files (one could name another registry for
    # the scope), and a cache of its own that starts empty.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("LIRVEX_") and not k.lower().startswith("npm_config_")
           and k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update(HOME=str(home), PATH=f"{stand_ins}:{os.environ.get('PATH', '/usr/bin:/bin')}",
               npm_config_userconfig=str(scratch / "npmrc-user"),
               npm_config_globalconfig=str(scratch / "npmrc-global"),
               npm_config_cache=str(scratch / "npm-cache"), npm_config_update_notifier="false")
    sqlite_prefix = root / "build" / "deps" / "sqlite"

    def pointed_at(registry, bound):
        # The scope's own registry too: npm asks it, when one is set, before the default registry.
        return dict(env, npm_config_registry=registry, LIRVEX_SETUP_ARCHIVE_SECONDS=str(bound),
                    **{"npm_config_@appthreat:registry": registry})

    def left_built(what):
        markers = [p.name for p in sqlite_prefix.glob(".built-*")] if sqlite_prefix.is_dir() else []
        if markers:
            failures.append(f"{what}: the setup left the built marker {markers}")
        if (sqlite_prefix / "lib" / "libsqlite3.a").exists():
            failures.append(f"{what}: the setup left build/deps/sqlite/lib/libsqlite3.a")

    # Registries the tarball cannot be had from: (what, the registry's address, the fetch's bound,
    # whether npm asked it what it should have, the pattern of the setup's last line). The silent
    # registry's bound is far below npm's own limit for a request, so the bound is what ends its
    # fetch; the others' is far above anything a busy machine takes, so only their answer ends it.
    seconds = 3
    answered = 600
    silent, silent_accepted, silent_listener = silent_registry()
    missing, missing_asked, missing_server = answering_registry(None)
    other, other_asked, other_server = answering_registry(other_tarball())
    # npm writes each line of a registry's error as a line of its own: far more than a pipe holds.
    wordy, wordy_asked, wordy_server = answering_registry(None, "\n".join(f"line {n}" for n in range(5000)))
    cases = [
        ("a registry that never answers", silent, seconds, silent_accepted.is_set,
         re.escape(f"{cannot}the npm registry did not answer within {seconds} s")),
        # npm's first words past its code lines: the status the registry gave and what was asked.
        ("a registry without the package", missing, answered, lambda: packument_path in missing_asked,
         re.escape(f"{cannot}npm pack {package}@{package_version} failed: 404 Not Found - GET {missing}")
         + r"@appthreat%2[fF]sqlite3\b.*"),
        ("a registry whose refusal runs long", wordy, answered, lambda: packument_path in wordy_asked,
         re.escape(f"{cannot}npm pack {package}@{package_version} failed: 404 Not Found - GET {wordy}")
         + r"@appthreat%2[fF]sqlite3\b.*"),
        ("a registry with another tarball", other, answered,
         lambda: packument_path in other_asked and tarball_path in other_asked,
         re.escape(f"{cannot}{tarball_name} is not the pinned one (SHA-256 {pinned_sha256})")),
    ]
    for what, registry, bound, reached, last in cases:
        try:
            run = subprocess.run(["bash", str(root / "scripts" / "setup")], capture_output=True, text=True,
                                 cwd=scratch, timeout=300, env=pointed_at(registry, bound))
        except subprocess.TimeoutExpired:
            failures.append(f"{what}: the setup was still running after 300 s")
            continue
        lines = run.stdout.splitlines()
        if run.returncode != 1:
            failures.append(f"{what}: exit status {run.returncode}, expected 1")
        if lines[:2] != [building, fetching] or len(lines) != 3 or not re.fullmatch(last, lines[2]):
            failures.append(f"{what}: output {lines!r}, expected {[building, fetching]!r} and one line matching {last!r}")
        if not reached():
            failures.append(f"{what}: npm did not ask the test's registry")
        left_built(what)

    # A signal to the setup's process group while npm waits on a registry that never answers: (what,
    # the signal, how the setup is started, its exit status). The fetch's bound is far longer than
    # the wait for the end, so only the signal, or npm's own limit, can end the setup, and npm's
    # limit would end it with a line and status 1; the signal is sent once the setup has named the
    # fetch and npm has reached the registry. A person's Ctrl-C reaches a setup that takes SIGINT; a
    # script's background command, such as a setup started by a test harness, ignores it.
    cases = [
        ("Ctrl-C", signal.SIGINT, "--default-signal=INT", 130),
        ("Ctrl-C with SIGINT ignored", signal.SIGINT, "--ignore-signal=INT", 130),
        ("SIGTERM", signal.SIGTERM, "--default-signal=INT", 143),
        ("SIGTERM with SIGINT ignored", signal.SIGTERM, "--ignore-signal=INT", 143),
    ]
    held = [silent_listener]
    for what, sent, disposition, status in cases:
        registry, accepted, listener = silent_registry()
        held.append(listener)
        lines, returncode, named, reached, hung = signal_at_fetch(root / "scripts" / "setup", disposition,
                                                                  pointed_at(registry, 600), scratch, sent, accepted)
        if not reached:
            failures.append(f"{what}: npm did not reach the registry")
        if hung:
            failures.append(f"{what}: the setup was still running 60 s after the signal")
        if not named:
            failures.append(f"{what}: the setup never named the fetch")
        # A shell killed by the signal itself says as much as one exiting with its status.
        if returncode not in (status, -sent):
            failures.append(f"{what}: exit status {returncode}, expected {status}")
        if lines != [building, fetching]:
            failures.append(f"{what}: output {lines!r}, expected {[building, fetching]!r}")
        left_built(what)

    for server in (missing_server, wordy_server, other_server):
        server.shutdown()
        server.server_close()
    for listener in held:
        listener.close()

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
