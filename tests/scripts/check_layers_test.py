#!/usr/bin/env python3
"""scripts/check-layers passes on a copy of the tree and fails on the same copy with an include
planted against the layer order, naming the file, the line and the folder it may not include; an
include of another folder's internal header is refused the same way wherever it stands, while the
folder itself, its tests and a fuzz target linking its library may include it. The program's
folders are held to their order the same way: install/, commands/ and mcp/ stand on shared/ and not
on each other, the entry on all of them; neither their libraries nor their headers may go round in
a circle, and the core never includes the program."""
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
    shutil.copytree(source / "lirvex", root / "lirvex")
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

    # The program's folders: each planted file's last line is its include; the refused ones must be
    # reported with their line and the message given.
    def header(name):
        return f'#pragma once\n\n#include "lirvex/{name}"\n'

    program_plantings = [
        ("lirvex/install/Planted.h", header("commands/HookCommand.h"),
         "lirvex/install/Planted.h:3: install may not include commands/ (it links shared)"),
        ("lirvex/commands/Planted.h", header("install/ProviderInstaller.h"),
         "lirvex/commands/Planted.h:3: commands may not include install/ (it links shared)"),
        ("lirvex/mcp/Planted.h", header("commands/WakeCommand.h"),
         "lirvex/mcp/Planted.h:3: mcp may not include commands/ (it links shared)"),
        ("lirvex/shared/Planted.h", header("mcp/MCPServer.h"),
         "lirvex/shared/Planted.h:3: shared may not include mcp/ (it links nothing)"),
        ("lirvex/install/PlantedEntry.cpp", header("entry/Entry.h"),
         "lirvex/install/PlantedEntry.cpp:3: install may not include entry/ (it links shared)"),
        ("LirvexCore/foundation/PlantedProgram.h", header("shared/CommandEnvironment.h"),
         "LirvexCore/foundation/PlantedProgram.h:3: the core may not include the program (lirvex/)"),
        ("lirvex/nowhere/Stray.h", header("shared/CommandEnvironment.h"),
         "lirvex/nowhere/Stray.h: folder nowhere has no library in lirvex/CMakeLists.txt"),
        ("lirvex/entry/Planted.cpp", header("commands/HookCommand.h") + '#include "lirvex/install/InstallCommand.h"\n'
         '#include "lirvex/mcp/MCPCommand.h"\n', None),
        ("lirvex/commands/PlantedShared.cpp", header("shared/BridgeClient.h"), None),
    ]
    for relative, text, expected in program_plantings:
        planted = root / relative
        planted.parent.mkdir(parents=True, exist_ok=True)
        planted.write_text(text, encoding="utf-8")
        result = run(root)
        if expected and (result.returncode == 0 or expected not in result.stdout):
            failures.append(f"{relative} is not reported as {expected!r}:\n{result.stdout}{result.stderr}")
        if not expected and result.returncode != 0:
            failures.append(f"{relative} may include what it includes:\n{result.stdout}{result.stderr}")
        planted.unlink()
    (root / "lirvex" / "nowhere").rmdir()

    # Two headers of one folder that include each other.
    first, second = root / "lirvex/commands/PlantedA.h", root / "lirvex/commands/PlantedB.h"
    first.write_text(header("commands/PlantedB.h"), encoding="utf-8")
    second.write_text(header("commands/PlantedA.h"), encoding="utf-8")
    circle = run(root)
    if circle.returncode == 0 or "headers include each other in a cycle: lirvex/commands/PlantedA.h -> " \
            "lirvex/commands/PlantedB.h -> lirvex/commands/PlantedA.h" not in circle.stdout:
        failures.append("a circle of headers is not reported:\n" + circle.stdout + circle.stderr)
    first.unlink()
    second.unlink()

    # A library that links back to one that links it: every include would then pass one way or the
    # other, so the cycle itself is refused.
    cmake = root / "lirvex" / "CMakeLists.txt"
    original = cmake.read_text(encoding="utf-8")
    linked = original.replace("lirvex_cli_library(lirvex_cli_shared shared LirvexCore)",
                              "lirvex_cli_library(lirvex_cli_shared shared LirvexCore lirvex_cli_install)")
    if linked == original:
        failures.append("lirvex/CMakeLists.txt no longer declares lirvex_cli_shared as the test expects")
    cmake.write_text(linked, encoding="utf-8")
    looped = run(root)
    if looped.returncode == 0 or "the libraries of lirvex/CMakeLists.txt link in a cycle: shared -> install -> shared" \
            not in looped.stdout:
        failures.append("a cycle of the program's libraries is not reported:\n" + looped.stdout + looped.stderr)
    cmake.write_text(original, encoding="utf-8")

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
checks = 5 + len(plantings) + len(program_plantings)
print(f"{checks - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
