#!/usr/bin/env python3
"""The test run's scratch folders, and its guard of the person's own folders.

    real_folders.py setup <scratch>   makes the scratch folders afresh and records the real ones
    real_folders.py check <scratch>   fails when a real folder changed since the record

<scratch> is LIRVEX_TEST_SCRATCH when that is set. The tests run (through in_scratch.sh) with HOME
and the XDG data, configuration, cache and state folders inside it, and with the temporary and
runtime folders inside the run's short folder: a private folder the setup makes under /tmp, so that
a socket's path stays within its 107 bytes whatever the scratch's length, names in the scratch's
"short-folder", and the check removes. This script runs with the person's own environment and
looks at the places the program keeps its files there: the data folder's "Lirvex", the
configuration folder's "lirvex" and the home folder's ".lirvex".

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
import tempfile

SCRATCH_FOLDERS = ["home", "data", "config", "cache", "state"]
RECORD = "real-folders.json"
SHORT_FOLDER_NAME = "short-folder"
SHORT_FOLDER_PLACE = "/tmp"
SHORT_FOLDER_PREFIX = "lirvex-run-"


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


def remove_tree(path):
    if not os.path.lexists(path):
        return
    shutil.rmtree(path, ignore_errors=True)
    if not os.path.lexists(path):
        return
    # What is left lies in folders a test closed (mode 000): they are opened for their owner first.
    os.chmod(path, 0o700)
    for folder, folders, _ in os.walk(path):
        for name in folders:
            inner = os.path.join(folder, name)
            if not os.path.islink(inner):
                os.chmod(inner, 0o700)
    shutil.rmtree(path)


def remove_short_folder(scratch):
    """Removes the short folder the scratch names, when it is one this user made for a run."""
    named = os.path.join(scratch, SHORT_FOLDER_NAME)
    try:
        with open(named, encoding="utf-8") as source:
            short = source.read().strip()
    except FileNotFoundError:
        return
    parent, name = os.path.split(short)
    try:
        status = os.lstat(short)
    except FileNotFoundError:
        status = None
    if (status is not None and parent == SHORT_FOLDER_PLACE and name.startswith(SHORT_FOLDER_PREFIX)
            and stat.S_ISDIR(status.st_mode) and status.st_uid == os.getuid()):
        remove_tree(short)
    os.remove(named)


def set_up(scratch):
    if not os.path.isabs(scratch):
        sys.exit(f"the test scratch must be an absolute path: {scratch}")
    # A folder named by LIRVEX_TEST_SCRATCH is emptied only when it is empty or a scratch already.
    if (os.environ.get("LIRVEX_TEST_SCRATCH") and os.path.isdir(scratch) and os.listdir(scratch)
            and not os.path.exists(os.path.join(scratch, RECORD))):
        sys.exit(f"LIRVEX_TEST_SCRATCH names a folder that is neither empty nor a test scratch: {scratch}")
    if os.path.isdir(scratch):
        remove_short_folder(scratch)
    remove_tree(scratch)
    for name in SCRATCH_FOLDERS:
        os.makedirs(os.path.join(scratch, name))
    short = tempfile.mkdtemp(prefix=SHORT_FOLDER_PREFIX, dir=SHORT_FOLDER_PLACE)
    os.mkdir(os.path.join(short, "tmp"), mode=0o700)
    os.mkdir(os.path.join(short, "runtime"), mode=0o700)
    with open(os.path.join(scratch, SHORT_FOLDER_NAME), "w", encoding="utf-8") as out:
        out.write(short + "\n")
    with open(os.path.join(scratch, RECORD), "w", encoding="utf-8") as out:
        json.dump(snapshot(), out)


def check(scratch):
    remove_short_folder(scratch)
    with open(os.path.join(scratch, RECORD), encoding="utf-8") as source:
        before = json.load(source)
    found = differences(before, snapshot())
    if found:
        print("The test run touched the person's own folders:")
        for line in found:
            print("  " + line)
        sys.exit(1)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("setup", "check"):
        sys.exit(__doc__)
    scratch = os.environ.get("LIRVEX_TEST_SCRATCH") or sys.argv[2]
    if sys.argv[1] == "setup":
        set_up(scratch)
    else:
        check(scratch)


if __name__ == "__main__":
    main()
