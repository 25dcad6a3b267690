#!/usr/bin/python3
"""A stand-in for an agent client's own program.

Appends one JSON line {"program", "args", "kimi_code_home"} to $LIRVEX_TEST_LOG. "mcp add NAME … --
COMMAND…" and "mcp remove NAME" edit the client's registry file under $HOME as the real client
would (other servers and keys kept); "doctor" exits with $FAKE_DOCTOR_STATUS after printing
$FAKE_DOCTOR_OUTPUT. Which registry file belongs to which program is fixed below.
"""
import json
import os
import sys

REGISTRIES = {"kimi": ".kimi/mcp.json", "qwen": ".qwen/settings.json"}

program = os.path.basename(sys.argv[0])
args = sys.argv[1:]
with open(os.environ["LIRVEX_TEST_LOG"], "a") as log:
    log.write(json.dumps({"program": sys.argv[0], "args": args,
                          "kimi_code_home": os.environ.get("KIMI_CODE_HOME")}) + "\n")

if args[:1] == ["doctor"]:
    print(os.environ.get("FAKE_DOCTOR_OUTPUT", ""))
    sys.exit(int(os.environ.get("FAKE_DOCTOR_STATUS", "0")))

registry = REGISTRIES.get(program)
if registry and args[:2] in (["mcp", "add"], ["mcp", "remove"]):
    path = os.path.join(os.environ["HOME"], registry)
    try:
        with open(path) as handle:
            document = json.load(handle)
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
sys.exit(0)
