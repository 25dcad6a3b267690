#!/usr/bin/env python3
"""The test run's guard of the person's own folders.

    real_folders.py setup <scratch> <record>   makes the scratch folders afresh and records the real ones
    real_folders.py check <scratch> <record>   fails when a real folder changed since the record

The tests run with HOME, the XDG folders and the temporary folder inside <scratch>; this script runs
with the person's own environment and looks at the places the program keeps its files there: the
data folder's "Lirvex", the configuration folder's "lirvex" and the home folder's ".lirvex".

The person's own Lirvex may be at work while the suite runs (an agent's hook, the reader), so what
it changes by itself in normal use is not counted: the databases' contents and their side files,
sockets, hidden temporary copies, and the hook's per-session markers inside their folders. Anything
else that appears, goes or changes fails the check.
"""

import json
import os
import pwd
import shutil
import stat
import sys

SCRATCH_FOLDERS = ["home", "data", "config", "cache", "state", "tmp"]


def real_folders():
    home = os.environ.get("HOME") or pwd.getpwuid(os.getuid()).pw_dir

    def base(variable, fallback):
        value = os.environ.get(variable, "")
        return value if value.startswith("/") else os.path.join(home, fallback)

    return [
        os.path.join(base("XDG_DATA_HOME", ".local/share"), "Lirvex"),
        os.path.join(base("XDG_CONFIG_HOME", ".config"), "lirvex"),
        os.path.join(home, ".lirvex"),
    ]


def kind(mode):
    if stat.S_ISDIR(mode):
        return "folder"
    if stat.S_ISREG(mode):
        return "file"
    if stat.S_ISLNK(mode):
        return "link"
    if stat.S_ISSOCK(mode):
        return "socket"
    return "other"


def snapshot():
    entries = {}
    for root in real_folders():
        try:
            status = os.lstat(root)
        except FileNotFoundError:
            continue
        entries[root] = describe(root, status)
        if not stat.S_ISDIR(status.st_mode):
            continue
        for folder, folders, files in os.walk(root):
            for name in folders + files:
                path = os.path.join(folder, name)
                try:
                    entries[path] = describe(path, os.lstat(path))
                except FileNotFoundError:
                    pass
    return entries


def describe(path, status):
    entry = {"kind": kind(status.st_mode)}
    if entry["kind"] == "file":
        entry["size"] = status.st_size
        entry["modified"] = status.st_mtime_ns
    elif entry["kind"] == "link":
        entry["target"] = os.readlink(path)
    return entry


def is_live_use(path, entry):
    """What the person's own running Lirvex makes, changes and removes by itself."""
    name = os.path.basename(path)
    if entry["kind"] == "socket":
        return True
    if name.endswith(("-wal", "-shm", "-journal", ".lock")):
        return True
    if name.startswith(".") and (".lirvex-" in name or name.endswith(".tmp")):
        return True
    parts = path.split(os.sep)
    return entry["kind"] == "file" and any(part in ("sessions", "external-change") for part in parts[:-1])


def content_changes_in_use(path):
    name = os.path.basename(path)
    return name.endswith(".sqlite") or (name.startswith("app.lirvex.") and name.endswith(".json"))


def differences(before, after):
    found = []
    for path in sorted(set(before) | set(after)):
        old, new = before.get(path), after.get(path)
        if old == new:
            continue
        if (old is None or is_live_use(path, old)) and (new is None or is_live_use(path, new)):
            continue
        if old is None:
            found.append("appeared: " + path)
        elif new is None:
            found.append("removed: " + path)
        elif old["kind"] == new["kind"] == "file" and content_changes_in_use(path):
            continue
        else:
            found.append("changed: " + path)
    return found


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("setup", "check"):
        sys.exit(__doc__)
    action, scratch, record = sys.argv[1:]
    if action == "setup":
        shutil.rmtree(scratch, ignore_errors=True)
        for name in SCRATCH_FOLDERS:
            os.makedirs(os.path.join(scratch, name))
        os.makedirs(os.path.join(scratch, "runtime"), mode=0o700)
        with open(record, "w", encoding="utf-8") as out:
            json.dump(snapshot(), out)
        return
    with open(record, encoding="utf-8") as source:
        before = json.load(source)
    found = differences(before, snapshot())
    if found:
        print("The test run touched the person's own folders:")
        for line in found:
            print("  " + line)
        sys.exit(1)


if __name__ == "__main__":
    main()
