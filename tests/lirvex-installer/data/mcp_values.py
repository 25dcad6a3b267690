"""Checks a configuration file the installer wrote an MCP entry into, with an outside parser.

usage: mcp_values.py json|jsonc|toml|yaml BEFORE AFTER KEY.PATH COMMAND ARG…

AFTER must parse and hold, at KEY.PATH.lirvex, exactly {"command": COMMAND, "args": [ARG…]}; with
that entry taken out (and containers it alone needed), AFTER must hold the values of BEFORE ("-"
for none). Prints the failure and exits 1 otherwise.
"""
import json
import re
import sys
import tomllib

import yaml


def strip_jsonc(text):
    out, i, quoted = [], 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            out.append(c)
            if c == "\\":
                out.append(text[i + 1])
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            out.append(c)
        elif text.startswith("//", i):
            i = text.find("\n", i)
            if i < 0:
                break
            continue
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
            continue
        else:
            out.append(c)
        i += 1
    return re.sub(r",(\s*[}\]])", r"\1", "".join(out))


def load(kind, path):
    if path == "-":
        return {}
    with open(path, "rb") as handle:
        text = handle.read().decode("utf-8")
    if not text.strip():
        return {}
    if kind == "json":
        return json.loads(text)
    if kind == "jsonc":
        return json.loads(strip_jsonc(text))
    if kind == "toml":
        return tomllib.loads(text)
    return yaml.safe_load(text) or {}


def main():
    kind, before_path, after_path, key_path, command, *args = sys.argv[1:]
    keys = key_path.split(".")
    before, after = load(kind, before_path), load(kind, after_path)
    containers = [after]
    for key in keys:
        containers.append(containers[-1][key])
    entry = containers[-1].pop("lirvex")
    if entry != {"command": command, "args": args}:
        print(f"{after_path}: entry {entry!r}")
        sys.exit(1)
    # Containers that exist only for the entry go too, innermost first.
    for depth in range(len(keys), 0, -1):
        probe = before
        for key in keys[:depth]:
            probe = probe.get(key) if isinstance(probe, dict) else None
        if probe is None and not containers[depth]:
            del containers[depth - 1][keys[depth - 1]]
    if before != after:
        print(f"{after_path}: foreign values differ: {before!r} != {after!r}")
        sys.exit(1)


main()
