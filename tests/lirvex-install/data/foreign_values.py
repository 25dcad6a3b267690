"""Checks edited hook files with the standard library's own parsers.

usage: foreign_values.py json|toml SUFFIX[,SUFFIX…] BEFORE AFTER [BEFORE AFTER …]

Each AFTER must parse; with every owned hook entry taken out of both files, BEFORE and AFTER must
hold equal values. BEFORE may be "-" for a missing or empty file. Prints one line per failure.
"""
import json
import sys
import tomllib


def load(kind, path):
    if path == "-":
        return {}
    with open(path, "rb") as handle:
        data = handle.read()
    if not data:
        return {}
    return json.loads(data) if kind == "json" else tomllib.loads(data.decode("utf-8"))


def owned(hook, suffixes):
    command = hook.get("command")
    return isinstance(command, str) and any(command.endswith(s) for s in suffixes)


def without_owned_json(doc, suffixes):
    hooks = doc.get("hooks")
    if not isinstance(hooks, dict):
        return doc
    for event in list(hooks):
        groups = []
        for group in hooks[event]:
            kept = [h for h in group["hooks"] if not (h.get("type") == "command" and owned(h, suffixes))]
            if kept:
                groups.append(dict(group, hooks=kept))
        if groups:
            hooks[event] = groups
        else:
            del hooks[event]
    if not hooks:
        del doc["hooks"]
    return doc


def without_owned_toml(doc, suffixes):
    hooks = doc.get("hooks")
    if isinstance(hooks, list):
        kept = [h for h in hooks if not owned(h, suffixes)]
        if kept:
            doc["hooks"] = kept
        else:
            del doc["hooks"]
    return doc


def main():
    kind, suffixes, paths = sys.argv[1], sys.argv[2].split(","), sys.argv[3:]
    strip = without_owned_json if kind == "json" else without_owned_toml
    failures = 0
    for before, after in zip(paths[0::2], paths[1::2]):
        try:
            a = strip(load(kind, before), suffixes)
            b = strip(load(kind, after), suffixes)
        except Exception as error:  # a parse failure is what this check is for
            print(f"{after}: {error}")
            failures += 1
            continue
        if a != b:
            print(f"{after}: foreign values differ from {before}: {a!r} != {b!r}")
            failures += 1
    sys.exit(1 if failures else 0)


main()
