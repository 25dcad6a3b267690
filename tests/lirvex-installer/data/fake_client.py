#!/usr/bin/python3
"""A stand-in for an agent client's own program.

Appends one JSON line {"program", "args", "kimi_code_home"} to $LIRVEX_TEST_LOG. "mcp add NAME … --
COMMAND…" and "mcp remove NAME" edit the client's registry file under $HOME as the real client
would (other servers and keys kept; Qwen Code reads its settings with comments and trailing
commas allowed); "doctor" exits with $FAKE_DOCTOR_STATUS after printing $FAKE_DOCTOR_OUTPUT.
Which registry file belongs to which program is fixed below.

For the program named in $FAKE_FAILING_REMOVE, "mcp remove" prints $FAKE_REMOVE_MESSAGE on
standard error and exits 1, changing nothing.

For the program named in $FAKE_GATED_ADD, "mcp add" first writes its process id to the file
$FAKE_ADD_STARTED (whole, by a rename), then waits until something opens the named pipe
$FAKE_ADD_GATE for writing and closes it; with $FAKE_GATE_AFTER_WRITE set it waits only after it
has written the registry, as a program that ends just after registering does.
"""
import json
import os
import sys

REGISTRIES = {"kimi": ".kimi/mcp.json", "qwen": ".qwen/settings.json", "codebuddy": ".codebuddy.json"}
COMMENTED = {"qwen"}


def without_comments(text):
    """JSON text with its comments blanked out and the commas before a closing bracket dropped."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif c in "}]":
            k = len(out) - 1
            while k >= 0 and out[k].strip() == "":
                k -= 1
            if k >= 0 and out[k].endswith(","):
                out[k] = out[k][:-1]
            out.append(c)
            i += 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def wait_at_gate():
    started = os.environ["FAKE_ADD_STARTED"]
    with open(started + ".part", "w") as handle:
        handle.write(str(os.getpid()))
    os.rename(started + ".part", started)
    with open(os.environ["FAKE_ADD_GATE"]) as gate:
        gate.read()


program = os.path.basename(sys.argv[0])
args = sys.argv[1:]
with open(os.environ["LIRVEX_TEST_LOG"], "a") as log:
    log.write(json.dumps({"program": sys.argv[0], "args": args,
                          "kimi_code_home": os.environ.get("KIMI_CODE_HOME")}) + "\n")

if args[:1] == ["doctor"]:
    print(os.environ.get("FAKE_DOCTOR_OUTPUT", ""))
    sys.exit(int(os.environ.get("FAKE_DOCTOR_STATUS", "0")))

if args[:2] == ["mcp", "remove"] and os.environ.get("FAKE_FAILING_REMOVE") == program:
    sys.stderr.write(os.environ.get("FAKE_REMOVE_MESSAGE", "") + "\n")
    sys.exit(1)

gated = args[:2] == ["mcp", "add"] and os.environ.get("FAKE_GATED_ADD") == program
after_write = bool(os.environ.get("FAKE_GATE_AFTER_WRITE"))
if gated and not after_write:
    wait_at_gate()

registry = REGISTRIES.get(program)
if registry and args[:2] in (["mcp", "add"], ["mcp", "remove"]):
    path = os.path.join(os.environ["HOME"], registry)
    try:
        with open(path) as handle:
            text = handle.read()
        document = json.loads(without_comments(text) if program in COMMENTED else text)
    except FileNotFoundError:
        document = {}
    servers = document.setdefault("mcpServers", {})
    if args[1] == "add":
        separator = args.index("--")
        name, command = args[separator - 1], args[separator + 1:]
        servers[name] = {"command": command[0], "args": command[1:]}
    else:
        servers.pop(args[2], None)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as handle:
        json.dump(document, handle, indent=2)

if gated and after_write:
    wait_at_gate()
sys.exit(0)
