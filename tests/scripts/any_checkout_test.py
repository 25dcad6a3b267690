#!/usr/bin/env python3
"""Tests that meet other users' folders and Chromium's socket, run from a scratch as a clone far
from home would give them: a scratch folder at a path of 150 characters inside a folder only its
owner can enter, as root and, where the build is open to it, as the user nobody.

    any_checkout_test.py <the build's tests folder> <real_folders.py>

The tests run as CTest would run them (their commands, working folders and time limits from
`ctest --show-only=json-v1` in the tests folder, whose own Testing folder keeps this listing's log
apart from the running suite's; each through the suite's launcher), with LIRVEX_TEST_SCRATCH naming
the long scratch; the fixture's setup and check run around them as CTest's would. Nothing is built.

The tests that act as the user nobody must pass without skipping when root runs them and nobody
can reach /tmp. Of the tests that start Chromium, two stand for all: one whose node driver the
launcher starts, one a test program starts; they must pass, or be skipped for want of Chromium as
the whole suite skips them. Run as nobody, the tests that act as nobody skip, and Chromium's
socket must still find room.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

tests_folder = pathlib.Path(sys.argv[1])
real_folders = pathlib.Path(sys.argv[2])

AS_NOBODY = [
    "MCPBridgeSocketTest.OnlyThisUserGetsIn",
    "WakeProgramTest.ASocketThatRefusesThisUserExitsTwo",
    "UserDefaultsTest.FilesThatCannotBeReadReadAsEmptyAndAreNeverReplaced",
    "FileIOReadTest.EveryKindOfFileGivesItsBytesOrItsOwnError",
    "ConfigFileBufferTest.ReadsRegularFilesWithinTheBudgetAndRefusesTheRest",
    "UserProvidersFileKindsTest.LoadWarnsOnceForEveryFileItCannotRead",
    "LirvexPackFormatTest.ReadingGivesEveryKindOfFileItsOwnAnswer",
]
IN_CHROMIUM = [
    "BrowserPages.SpecimenAndPreviewOpenCleanlyInChromium",
    "markdown_page_digest",
]
SCRATCH_LENGTH = 150
NOBODY = ["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

failures = []
notes = []


def listed_tests():
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=tests_folder, capture_output=True, text=True)
    if shown.returncode != 0:
        sys.exit("ctest --show-only failed: " + shown.stderr)
    tests = {}
    for test in json.loads(shown.stdout)["tests"]:
        properties = {entry["name"]: entry["value"] for entry in test.get("properties", [])}
        tests[test["name"]] = {"command": test.get("command", []), "properties": properties}
    return tests


def test_environment(base, properties):
    """The environment CTest gives a test: its ENVIRONMENT, then its ENVIRONMENT_MODIFICATION."""
    environment = dict(base)
    for assignment in properties.get("ENVIRONMENT", []):
        name, _, value = assignment.partition("=")
        environment[name] = value
    for change in properties.get("ENVIRONMENT_MODIFICATION", []):
        name, _, rest = change.partition("=")
        operation, _, value = rest.partition(":")
        if operation == "set":
            environment[name] = value
        elif operation == "unset":
            environment.pop(name, None)
        elif operation == "reset":
            environment.pop(name, None)
            if name in base:
                environment[name] = base[name]
        elif operation == "string_append":
            environment[name] = environment.get(name, "") + value
        elif operation == "string_prepend":
            environment[name] = value + environment.get(name, "")
        else:
            sys.exit(f"unsupported ENVIRONMENT_MODIFICATION: {change}")
    return environment


def long_scratch(private):
    """A scratch path of SCRATCH_LENGTH characters below the private folder, not made yet."""
    path = str(private / "a-clone-far-from-home")
    while len(path) < SCRATCH_LENGTH:
        path += "/" + "x" * min(20, SCRATCH_LENGTH - len(path) - 1)
    return path[:SCRATCH_LENGTH]


def run_all(tests, scratch, prefix, environment, nobody_acts, working=None):
    """The fixture's setup, every test, then its check; `prefix` starts each as the user, in
    `working` when given instead of the test's working folder."""
    environment = {**environment, "LIRVEX_TEST_SCRATCH": scratch}
    python = shutil.which("python3", path="/usr/bin:/bin") or sys.executable

    def fixture(action):
        done = subprocess.run(prefix + [python, str(real_folders), action, scratch], env=environment,
                              capture_output=True, text=True)
        if done.returncode != 0:
            failures.append(f"{label}: the fixture's {action} failed: {done.stdout}{done.stderr}")
        return done.returncode == 0

    label = "as nobody" if prefix else "as this user"
    if not fixture("setup"):
        return
    if not pathlib.Path(scratch, "home").is_dir():
        failures.append(f"{label}: the setup did not make the scratch it was given: {scratch}")
    for name in AS_NOBODY + IN_CHROMIUM:
        test = tests[name]
        properties = test["properties"]
        try:
            done = subprocess.run(prefix + test["command"],
                                  cwd=working or properties.get("WORKING_DIRECTORY", str(tests_folder)),
                                  env=test_environment(environment, properties), capture_output=True,
                                  text=True, timeout=float(properties.get("TIMEOUT", 1500)))
        except subprocess.TimeoutExpired:
            failures.append(f"{label}: {name} did not end within its time limit")
            continue
        output = done.stdout + done.stderr
        skip_code = properties.get("SKIP_RETURN_CODE")
        if skip_code is not None and done.returncode == int(skip_code):
            notes.append(f"{label}: {name} skipped: {output.strip()}")
        elif done.returncode != 0:
            failures.append(f"{label}: {name} failed (exit {done.returncode}):\n{output[-4000:]}")
        elif name in AS_NOBODY and nobody_acts and "[  SKIPPED ]" in output:
            failures.append(f"{label}: {name} skipped though nobody can reach /tmp:\n{output[-2000:]}")
    fixture("check")


def nobody_passes(path):
    """Whether nobody may use the path: enter a folder, run a program, read any other file."""
    path = pathlib.Path(path)
    usable = "-x" if path.is_dir() or os.stat(path).st_mode & 0o111 else "-r"
    return subprocess.run(NOBODY + ["/usr/bin/test", usable, str(path)], capture_output=True).returncode == 0


tests = listed_tests()
missing = [name for name in AS_NOBODY if name not in tests]
if missing:
    sys.exit("tests not found in the build: " + ", ".join(missing))
# Without node the browser tests are not defined at all (as in the whole suite).
for name in [name for name in IN_CHROMIUM if name not in tests]:
    notes.append(f"{name}: not defined in this build (no node)")
    IN_CHROMIUM.remove(name)
root = os.geteuid() == 0
setpriv = pathlib.Path(NOBODY[0]).exists()

# As this user: the scratch in a folder only this user can enter.
with tempfile.TemporaryDirectory(prefix="any-checkout-") as folder:
    private = pathlib.Path(folder)
    private.chmod(0o700)
    run_all(tests, long_scratch(private), [], dict(os.environ),
            nobody_acts=root and setpriv and nobody_passes("/tmp"))

# As nobody: a folder of nobody's own, under /tmp, the one place it surely reaches.
programs = [pathlib.Path(tests[name]["command"][0]) for name in AS_NOBODY + IN_CHROMIUM]
programs += [pathlib.Path(argument) for name in AS_NOBODY + IN_CHROMIUM for argument in tests[name]["command"][1:]
             if argument.startswith("/") and pathlib.Path(argument).exists()]
if not root or not setpriv:
    notes.append("as nobody: not run (it takes root and /usr/bin/setpriv)")
elif not all(nobody_passes(path) for path in programs):
    closed = next(path for path in programs if not nobody_passes(path))
    notes.append(f"as nobody: not run, the build is closed to nobody ({closed})")
else:
    private = pathlib.Path(tempfile.mkdtemp(prefix="any-checkout-", dir="/tmp"))
    try:
        home, work = private / "home", private / "work"
        scratch = long_scratch(private)
        for path in [home, work]:
            path.mkdir()
        for path in [private, home, work]:
            os.chown(path, 65534, 65534)
        environment = {key: value for key, value in os.environ.items() if key not in ("TMPDIR", "XDG_RUNTIME_DIR")}
        environment["HOME"] = str(home)
        # The build is root's: what a test keeps in its working folder (screenshots) goes to nobody's.
        run_all(tests, scratch, NOBODY, environment, nobody_acts=False, working=work)
    finally:
        shutil.rmtree(private, ignore_errors=True)

for note in notes:
    print(note)
if failures:
    print("\n\n".join(failures))
    sys.exit(1)
