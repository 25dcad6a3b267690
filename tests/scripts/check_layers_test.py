#!/usr/bin/env python3
"""scripts/check-layers passes on a copy of the tree and fails on the same copy with an include
planted against the layer order, naming the file, the line and the folder it may not include."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

source = pathlib.Path(sys.argv[1])
check = source / "scripts" / "check-layers"

def run(root):
    return subprocess.run([sys.executable, str(check), str(root)], capture_output=True, text=True)

failures = []
with tempfile.TemporaryDirectory() as folder:
    root = pathlib.Path(folder)
    shutil.copytree(source / "LirvexCore", root / "LirvexCore")
    clean = run(root)
    if clean.returncode != 0:
        failures.append("the tree as it is fails:\n" + clean.stdout + clean.stderr)

    planted = root / "LirvexCore" / "foundation" / "Planted.h"
    planted.write_text('#pragma once\n\n#include "LirvexCore/collab-store/CollabStore.h"\n', encoding="utf-8")
    upward = run(root)
    expected = "LirvexCore/foundation/Planted.h:3: foundation may not include collab-store/"
    if upward.returncode == 0 or expected not in upward.stdout:
        failures.append(f"an upward include is not reported as {expected!r}:\n{upward.stdout}{upward.stderr}")
    planted.unlink()

    stray = root / "LirvexCore" / "nowhere"
    stray.mkdir()
    (stray / "Stray.h").write_text("#pragma once\n", encoding="utf-8")
    unlisted = run(root)
    if unlisted.returncode == 0 or "folder nowhere has no library" not in unlisted.stdout:
        failures.append("a folder without a library is not reported:\n" + unlisted.stdout + unlisted.stderr)

for failure in failures:
    print(failure)
print(f"{3 - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
