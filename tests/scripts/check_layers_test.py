#!/usr/bin/env python3
"""scripts/check-layers passes on a copy of the tree and fails on the same copy with an include
planted against the layer order, naming the file, the line and the folder it may not include; an
include of another folder's internal header is refused the same way wherever it stands, while the
folder itself, its tests and a fuzz target linking its library may include it."""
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

    stray.joinpath("Stray.h").unlink()
    stray.rmdir()

    # Each planted file includes an internal header of annotations/; the ones marked refused must be
    # reported with their line, the others must pass.
    coding = '#include "LirvexCore/annotations/internal/AnnotationCoding.h"\n'
    plantings = [
        ("LirvexCore/annotations/PlantedOwn.cpp", coding, False),
        ("tests/annotations/PlantedOwnTest.cpp", coding, False),
        ("fuzz/PlantedOwnFuzz.cpp", "// Links: lirvex_annotations\n" + coding, False),
        ("LirvexCore/collab-store/PlantedInternal.cpp", "#include <string>\n" + coding, True),
        ("lirvex/PlantedInternal.cpp", coding, True),
        ("LirvexQuickLook/PlantedInternal.cpp", coding, True),
        ("bench/PlantedInternalBench.cpp", coding, True),
        ("fuzz/PlantedInternalFuzz.cpp", "// Links: lirvex_collab_store\n" + coding, True),
        ("tests/collab-store/PlantedInternalTest.cpp", coding, True),
        ("tests/support/PlantedInternal.h", coding, True),
    ]
    for relative, text, refused in plantings:
        planted = root / relative
        planted.parent.mkdir(parents=True, exist_ok=True)
        planted.write_text(text, encoding="utf-8")
        result = run(root)
        line = text.count("\n")
        expected = f"{relative}:{line}: only annotations/ and its tests may include annotations/internal/"
        if refused and (result.returncode == 0 or expected not in result.stdout):
            failures.append(f"an internal include is not reported as {expected!r}:\n{result.stdout}{result.stderr}")
        if not refused and result.returncode != 0:
            failures.append(f"{relative} may include its folder's internal header:\n{result.stdout}{result.stderr}")
        planted.unlink()

for failure in failures:
    print(failure)
checks = 3 + len(plantings)
print(f"{checks - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
