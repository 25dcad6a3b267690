#!/usr/bin/python3
"""A stand-in for an agent client's own program.

Appends one JSON line {"program", "args", "kimi_code_home"} to $LIRVEX_TEST_LOG. "mcp add NAME … --
COMMAND…" and "mcp remove NAME" edit the client's registry file under $HOME as the real client
would (other servers and keys kept; Qwen Code reads its settings with comments and trailing
commas allowed); "doctor" exits with $FAKE_DOCTOR_STATUS after printing $FAKE_DOCTOR_OUTPUT.
Which registry file belongs to which program is fixed below.

CodeBuddy's program follows the well-known agent program its commands are modelled on: servers
of the user scope under "mcpServers" in ~/.codebuddy.json, of the local scope (the default of
"mcp add") under "projects" → <working folder> → "mcpServers" there, of the project scope in
<working folder>/.mcp.json. "mcp add" fails for a name its scope holds; "mcp remove NAME" without
--scope removes it from the one scope that holds it; the removal of a name it does not hold fails
with "No MCP server found with name: NAME" and exit 1, as "mcp get NAME" does; "mcp list" prints
"No MCP servers configured. …" or one line per server, "name: command args - status".

For the program named in $FAKE_FAILING_REMOVE, "mcp remove" prints $FAKE_REMOVE_MESSAGE on
standard error and exits 1, changing nothing. For the program named in $FAKE_HANGING_REMOVE,
"mcp remove" never ends. With $FAKE_CODEBUDDY_JSON set, CodeBuddy's program keeps in that file what
it would keep in ~/.codebuddy.json, as a program told to keep its settings elsewhere does.

For the program named in $FAKE_GATED_ADD, "mcp add" first writes its process id to the file
$FAKE_ADD_STARTED (whole, by a rename), then waits until something opens the named pipe
$FAKE_ADD_GATE for writing and closes it; with $FAKE_GATE_AFTER_WRITE set it waits only after it
has written the registry, as a program that ends just after registering does.

For the program named in $FAKE_FLOODING_ADD, "mcp add" first has `yes` write on its standard
output for $FAKE_FLOOD_SECONDS seconds (1 unless set), then registers as it otherwise would.
"""
import json
import os
import subprocess
import sys
import time

REGISTRIES = {"kimi": ".kimi/mcp.json", "qwen": ".qwen/settings.json"}
COMMENTED = {"qwen"}
MODELLED = {"codebuddy"}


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

if args[:2] == ["mcp", "add"] and os.environ.get("FAKE_FLOODING_ADD") == program:
    sys.stdout.flush()
    subprocess.run(["timeout", os.environ.get("FAKE_FLOOD_SECONDS", "1"), "yes"], check=False)

if args[:2] == ["mcp", "remove"] and os.environ.get("FAKE_HANGING_REMOVE") == program:
    while True:
        time.sleep(3600)

gated = args[:2] == ["mcp", "add"] and os.environ.get("FAKE_GATED_ADD") == program
after_write = bool(os.environ.get("FAKE_GATE_AFTER_WRITE"))
if gated and not after_write:
    wait_at_gate()


READ = {}  # each file is read once: a client's file may be tens of megabytes


def read_document(path, commented=False):
    if path not in READ:
        try:
            with open(path) as handle:
                READ[path] = handle.read()
        except FileNotFoundError:
            READ[path] = None
    text = READ[path]
    if text is None:
        return {}
    return json.loads(without_comments(text) if commented else text)


def write_document(path, document):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as handle:
        json.dump(document, handle, indent=2)


SCOPES = ("local", "project", "user")  # in the order a name is looked for


def scoped_servers(scope):
    """The file of a scope and the servers object inside its document, created when missing."""
    if scope == "project":
        path = os.path.join(os.getcwd(), ".mcp.json")
        document = read_document(path)
        return path, document, document.setdefault("mcpServers", {})
    path = os.environ.get("FAKE_CODEBUDDY_JSON") or os.path.join(os.environ["HOME"], ".codebuddy.json")
    document = read_document(path)
    if scope == "user":
        return path, document, document.setdefault("mcpServers", {})
    workspace = document.setdefault("projects", {}).setdefault(os.getcwd(), {})
    return path, document, workspace.setdefault("mcpServers", {})


def modelled(words):
    """Runs "mcp add|remove|get|list …" as the model program does; the exit status."""
    options, positional, command = {}, [], []
    i = 1
    while i < len(words):
        word = words[i]
        if word == "--":
            command = words[i + 1:]
            break
        if word in ("-s", "--scope", "-t", "--transport", "-e", "--env"):
            options[word.lstrip("-")[0]] = words[i + 1]
            i += 2
            continue
        positional.append(word)
        i += 1
    verb = words[0]
    scope = options.get("s")
    if scope is not None and scope not in SCOPES:
        sys.stderr.write("Invalid scope: %s. Must be one of: local, user, project\n" % scope)
        return 1
    if verb == "list":
        lines = []
        for each in SCOPES:
            for name, server in scoped_servers(each)[2].items():
                lines.append("%s: %s - ✗ Failed to connect" % (name, " ".join([server["command"]] + server["args"])))
        if not lines:
            print("No MCP servers configured. Use `codebuddy mcp add` to add a server.")
        else:
            print("Checking MCP server health...\n\n" + "\n".join(lines))
        return 0
    name = positional[0]
    holding = [each for each in ([scope] if scope else SCOPES) if name in scoped_servers(each)[2]]
    if verb == "add":
        scope = scope or "local"
        path, document, servers = scoped_servers(scope)
        if name in servers:
            sys.stderr.write("MCP server %s already exists in %s config\n" % (name, scope))
            return 1
        servers[name] = {"type": "stdio", "command": command[0], "args": command[1:], "env": {}}
        write_document(path, document)
        print("Added stdio MCP server %s with command: %s to %s config" % (name, " ".join(command), scope))
        return 0
    if not holding:
        sys.stderr.write("No MCP server found with name: %s\n" % name)
        return 1
    if verb == "get":
        server = scoped_servers(holding[0])[2][name]
        print("%s:\n  Scope: %s config\n  Type: stdio\n  Command: %s\n  Args: %s\n"
              % (name, holding[0], server["command"], " ".join(server["args"])))
        return 0
    if len(holding) > 1:
        sys.stderr.write("MCP server \"%s\" exists in multiple scopes: %s\n" % (name, ", ".join(holding)))
        return 1
    path, document, servers = scoped_servers(holding[0])
    del servers[name]
    write_document(path, document)
    print("Removed MCP server %s from %s config" % (name, holding[0]))
    return 0


if program in MODELLED and args[:1] == ["mcp"] and len(args) > 1:
    status = modelled(args[1:])
    if gated and after_write:
        wait_at_gate()
    sys.exit(status)

registry = REGISTRIES.get(program)
if registry and args[:2] in (["mcp", "add"], ["mcp", "remove"]):
    path = os.path.join(os.environ["HOME"], registry)
    document = read_document(path, program in COMMENTED)
    servers = document.setdefault("mcpServers", {})
    if args[1] == "add":
        separator = args.index("--")
        name, command = args[separator - 1], args[separator + 1:]
        servers[name] = {"command": command[0], "args": command[1:]}
    else:
        servers.pop(args[2], None)
    write_document(path, document)

if gated and after_write:
    wait_at_gate()
sys.exit(0)
