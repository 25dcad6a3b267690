#!/usr/bin/python3
"""A stand-in for an agent client's own program, known by the name it is run under.

Whatever it is asked, it first appends one JSON line {"program", "args", "kimi_code_home"} to
$LIRVEX_TEST_LOG (argv[0], the other words, $KIMI_CODE_HOME). "doctor" prints $FAKE_DOCTOR_OUTPUT
and exits with $FAKE_DOCTOR_STATUS (0 unless set), under every name: Kimi Code's own program (a
`kimi` in a .kimi-code folder) is asked nothing else. Under a name modelled below, "mcp …" answers
as that client's documentation says its program does, with its words and exit statuses, failures
included: a stand-in that always succeeds would hide what a person meets. What a client does that
is not modelled here (a real subcommand such as Codex's "login", a server reached by URL, a Codex
server written as an inline table) fails with "… not modelled by this stand-in" and exit 1 rather
than pretend. Under any other name, and for anything else, it exits 0. JSON files are written
with two-space indents, other keys and servers kept; the programs built on Node (claude,
codebuddy, qwen) write them as its JSON.stringify does: other characters than ASCII as they are,
and a lone surrogate (a "\ud83d" that JSON.parse read) as that escape again.

claude (Claude Code) and codebuddy (CodeBuddy, whose "mcp" commands follow Claude Code's) differ
only in their name and their file: ~/.claude.json, and ~/.codebuddy.json or $FAKE_CODEBUDDY_JSON
(CodeBuddy keeps there what it would keep in ~/.codebuddy.json, as a program told to keep its
settings elsewhere does). Servers of the user scope are under "mcpServers" in that file, of the
local scope (the default of "mcp add") under "projects" → <working folder> → "mcpServers" there,
of the project scope under "mcpServers" in <working folder>/.mcp.json. "mcp add [-s S] [-t stdio]
[-e K=V] NAME -- COMMAND…" fails for a name its scope holds. "mcp remove NAME" with --scope fails
in that scope's own words for a name the scope does not hold; without one it removes the name
from the one scope that holds it, and fails when none or several do. "mcp get NAME" shows the
first holder among local, project and user, or fails with "No MCP server found with name: NAME";
"mcp list" shows every server, none connected. Other subcommands fail with "error: unknown
command 'X'"; the real ones not modelled here (serve, add-json, …) fail too.

codex (Codex) keeps [mcp_servers.NAME] tables in ~/.codex/config.toml ($CODEX_HOME/config.toml
when set), edited as text so that every other byte of the file stays. "mcp add NAME -- COMMAND…"
replaces any entry of that name; "mcp remove NAME" succeeds whether or not the name is there;
"mcp get NAME [--json]" fails for a name it does not hold; "mcp list [--json]" shows a table or
a JSON array. A file that is not TOML makes every subcommand fail; an unknown subcommand exits 2.

kimi (Kimi CLI) keeps "mcpServers" in ~/.kimi/mcp.json, or in $KIMI_SHARE_DIR/mcp.json when that
is set (the variable moves its runtime data, this file included; its skills stay in ~/.kimi). It
has "mcp add [-t stdio] [-e K=V] NAME -- COMMAND…" (replacing), "mcp remove NAME" (failing for a
name it does not hold) and "mcp list"; it has no "get": that, like any unknown subcommand, is a
usage error with exit 2. A file that is not JSON makes every subcommand exit 2.

qwen (Qwen Code) keeps "mcpServers" in ~/.qwen/settings.json (scope user) and in
<working folder>/.qwen/settings.json (scope project, the default), read with comments and
trailing commas allowed. "mcp add [-s S] NAME [--] COMMAND…" replaces; "mcp remove [-s S] NAME"
succeeds, saying so, for a name the scope does not hold; "mcp list" shows both scopes' servers
merged. Any other subcommand ("get" too) is an unknown argument, exit 1.

What a test changes through the environment, for the program named in each variable:
  FAKE_FAILING_REMOVE    "mcp remove" prints $FAKE_REMOVE_MESSAGE on standard error and exits 1,
                         changing nothing.
  FAKE_HANGING_REMOVE    "mcp remove" never ends.
  FAKE_FLOODING_ADD      "mcp add" first has `yes` write on its standard output for
                         $FAKE_FLOOD_SECONDS seconds (1 unless set), then registers as it would.
  FAKE_GATED_ADD         "mcp add" first writes its process id to the file $FAKE_ADD_STARTED
                         (whole, by a rename), then waits until something opens the named pipe
                         $FAKE_ADD_GATE for writing and closes it; with $FAKE_GATE_AFTER_WRITE set
                         it waits only after it has answered (and written its file), as a program
                         that ends just after registering does.
  FAKE_SILENT_ANSWER     "mcp list" and "mcp get" print nothing and exit 0.
  FAKE_MISSING_RUNTIME   "mcp list" and "mcp get" exit 127 saying the program cannot be executed, as
                         a program whose interpreter is gone does.
  FAKE_FOREIGN_ANSWER    "mcp list" and "mcp get" answer in another language: what the program
                         holds, in other words ("mcp get" of a name it does not hold fails).
  FAKE_FLOODING_ANSWER   "mcp list" and "mcp get" first write 2 MiB of warnings on standard output,
                         then answer as they would.
  FAKE_HANGING_ANSWER    "mcp list" and "mcp get" never end.
  (Each of these five acts only on the subcommands the program has.)
  FAKE_CODEBUDDY_JSON    (a path, not a program name) the file CodeBuddy uses for ~/.codebuddy.json.
"""
import json
import os
import re
import subprocess
import sys
import time
import tomllib


class Failure(Exception):
    """A refusal: its message goes to standard error and the program exits with its status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.message, self.status = message, status


def say(text):
    print(text)


def home(*names):
    return os.path.join(os.environ["HOME"], *names)


# Files --------------------------------------------------------------------------------------------

READ = {}  # each file is read once: a client's file may be tens of megabytes
DOCUMENTS = {}  # and parsed once, though several scopes may live in it


def read_text(path):
    """The file's text, line endings untouched (a file edited as text keeps them), or None."""
    if path not in READ:
        try:
            with open(path, encoding="utf-8", newline="") as handle:
                READ[path] = handle.read()
        except FileNotFoundError:
            READ[path] = None
    return READ[path]


def write_text(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as handle:
        handle.write(text)
    READ[path] = text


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


def read_json(path, complaint, commented=False):
    """The file's document ({} when there is no file); a file that is not JSON raises
    complaint(error), the failure in the client's own words."""
    if path not in DOCUMENTS:
        text = read_text(path)
        try:
            DOCUMENTS[path] = {} if text is None else json.loads(without_comments(text) if commented else text)
        except json.JSONDecodeError as error:
            raise complaint(error) from None
    return DOCUMENTS[path]


LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def write_json(path, document, node=False):
    """With node set, as Node's JSON.stringify(document, null, 2) writes it: characters as they
    are, a lone surrogate (which JSON.parse keeps, as Python's parser does) as its escape."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    if node:
        text = LONE_SURROGATE.sub(lambda lone: "\\u%04x" % ord(lone.group()),
                                  json.dumps(document, indent=2, ensure_ascii=False))
        with open(path, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
        return
    with open(path, "w") as handle:
        json.dump(document, handle, indent=2)


def nested(document, keys, create=False):
    """The object at keys in document: made when create is set, an empty stand-in otherwise, so
    that looking a name up never adds to a file."""
    node = document
    for key in keys:
        if create:
            node = node.setdefault(key, {})
        else:
            node = node.get(key) if isinstance(node, dict) else None
            if not isinstance(node, dict):
                return {}
    return node


def command_line(server):
    """How listings show a server: its command and arguments, or the address it is reached at."""
    if "command" not in server:
        return server.get("url") or server.get("httpUrl") or ""
    return " ".join([server["command"]] + list(server.get("args") or []))


# Command lines ------------------------------------------------------------------------------------

class Words:
    """One subcommand's words, parsed: options by key, plain words, and what follows "--"."""

    def __init__(self):
        self.options, self.positional, self.command = {}, [], None

    def last(self, key, default=None):
        return self.options.get(key, [default])[-1]

    def all(self, key):
        return self.options.get(key, [])

    def name_and_command(self):
        """The server's name and its command: what follows "--", or else the plain words after
        the name (each program here takes both forms)."""
        name = self.positional[0] if self.positional else None
        command = self.command if self.command is not None else self.positional[1:]
        return name, command


class Client:
    """What the modelled programs share: "mcp VERB …" goes to the method mcp_VERB. Each program
    sets its subcommands and its words for the mistakes a person makes on the command line."""

    VERBS = ()
    NOT_MODELLED = ()  # real subcommands this stand-in does not do: they fail rather than pretend
    NO_COMMAND = ("", 1)
    UNKNOWN_COMMAND = ("", 1)  # each template takes the word at fault
    UNKNOWN_OPTION = ("", 1)
    NO_VALUE = ("", 1)
    MISSING = ("", 1)  # takes the name of the missing argument
    NAME = "name"  # how the usage names the server's name
    COMMAND = "command"

    def __init__(self, program):
        self.program = program

    def refuse(self, template, word=""):
        return Failure(template[0].format(word, program=self.program), template[1])

    def run(self, words):
        if not words:
            raise self.refuse(self.NO_COMMAND)
        verb = words[0]
        if verb in self.NOT_MODELLED:
            raise Failure("%s mcp %s: not modelled by this stand-in" % (self.program, verb))
        if verb not in self.VERBS:
            raise self.refuse(self.UNKNOWN_COMMAND, verb)
        return getattr(self, "mcp_" + verb)(words[1:])

    def parse(self, words, valued=None, flags=None):
        """valued and flags map each spelling of an option to its key; "--" ends the options."""
        valued, flags = valued or {}, flags or {}
        parsed = Words()
        i = 0
        while i < len(words):
            word = words[i]
            i += 1
            if word == "--":
                parsed.command = words[i:]
                break
            if not word.startswith("-") or word == "-":
                parsed.positional.append(word)
                continue
            spelling, attached, value = word, False, None
            if word.startswith("--") and "=" in word:
                spelling, value = word.split("=", 1)
                attached = True
            if spelling in valued:
                if not attached:
                    if i == len(words):
                        raise self.refuse(self.NO_VALUE, spelling)
                    value = words[i]
                    i += 1
                parsed.options.setdefault(valued[spelling], []).append(value)
            elif spelling in flags and not attached:
                parsed.options.setdefault(flags[spelling], []).append(True)
            else:
                raise self.refuse(self.UNKNOWN_OPTION, word)
        return parsed

    def one_name(self, parsed):
        if not parsed.positional:
            raise self.refuse(self.MISSING, self.NAME)
        return parsed.positional[0]

    def server_to_add(self, parsed):
        name, command = parsed.name_and_command()
        if name is None:
            raise self.refuse(self.MISSING, self.NAME)
        if not command:
            raise self.refuse(self.MISSING, self.COMMAND)
        return name, command

    def environment(self, parsed, refusal):
        """The -e KEY=VALUE pairs as an object; refusal(text) is the failure for a malformed one."""
        pairs = {}
        for each in parsed.all("env"):
            key, value = each.split("=", 1) if "=" in each else ("", "")
            if not key:
                raise refusal(each)
            pairs[key] = value
        return pairs

    def not_modelled(self, what):
        return Failure("%s: %s is not modelled by this stand-in" % (self.program, what))

    def shown_servers(self):
        """Every server "mcp list" shows, by name, as the program holds it."""
        raise NotImplementedError

    def foreign(self, words):
        """"mcp list" or "mcp get NAME" as a version of the program in another language answers:
        what it holds, in words of its own."""
        servers = self.shown_servers()
        if words[0] == "list":
            if not servers:
                say("尚未配置任何 MCP 服务器。")
                return 0
            say("已配置的 MCP 服务器：")
            for name, server in servers.items():
                say("  %s → %s" % (name, command_line(server)))
            return 0
        names = [word for word in words[1:] if not word.startswith("-")]
        name = names[0] if names else ""
        if name not in servers:
            raise Failure("错误：找不到名为 %s 的 MCP 服务器" % name)
        say("%s\n  命令：%s" % (name, command_line(servers[name])))
        return 0


# Claude Code, and CodeBuddy after it ---------------------------------------------------------------

class ClaudeLike(Client):
    VERBS = ("add", "remove", "get", "list")
    NOT_MODELLED = ("serve", "add-json", "add-from-claude-desktop", "reset-project-choices")
    NO_COMMAND = ("Usage: {program} mcp [options] [command]", 1)
    UNKNOWN_COMMAND = ("error: unknown command '{}'", 1)
    UNKNOWN_OPTION = ("error: unknown option '{}'", 1)
    NO_VALUE = ("error: option '{}' argument missing", 1)
    MISSING = ("error: missing required argument '{}'", 1)
    COMMAND = "commandOrUrl"

    SCOPES = ("local", "project", "user")  # in the order a name is looked for
    LABELS = {
        "local": "Local config (private to you in this project)",
        "project": "Project config (shared via .mcp.json)",
        "user": "User config (available in all your projects)",
    }
    NOT_HELD = {
        "user": "No user-scoped MCP server found with name: {}",
        "local": "No project-local MCP server found with name: {}",
        "project": "No MCP server found with name: {} in .mcp.json",
    }
    SCOPE_OPTION = {"-s": "scope", "--scope": "scope"}
    ADD_OPTIONS = dict(SCOPE_OPTION, **{"-t": "transport", "--transport": "transport", "-e": "env", "--env": "env"})

    def __init__(self, program, title, path):
        super().__init__(program)
        self.title, self.path = title, path

    def location(self, scope):
        """The file of a scope and where its servers are inside it."""
        if scope == "project":
            return os.path.join(os.getcwd(), ".mcp.json"), ("mcpServers",)
        if scope == "user":
            return self.path, ("mcpServers",)
        return self.path, ("projects", os.getcwd(), "mcpServers")

    def servers(self, scope, create=False):
        path, keys = self.location(scope)
        document = read_json(path, lambda error: Failure(
            "%s configuration file at %s is corrupted: %s" % (self.title, path, error)))
        return nested(document, keys, create)

    def save(self, scope):
        path = self.location(scope)[0]
        write_json(path, DOCUMENTS[path], node=True)

    def scope(self, parsed):
        scope = parsed.last("scope")
        if scope is not None and scope not in self.SCOPES:
            raise Failure("Invalid scope: %s. Must be one of: local, user, project" % scope)
        return scope

    def mcp_add(self, words):
        parsed = self.parse(words, self.ADD_OPTIONS)
        scope = self.scope(parsed) or "local"
        transport = parsed.last("transport", "stdio")
        if transport not in ("stdio", "sse", "http"):
            raise Failure("Invalid transport type: %s. Must be one of: stdio, sse, http" % transport)
        if transport != "stdio":
            raise self.not_modelled("a server reached over " + transport)
        name, command = self.server_to_add(parsed)
        if re.search(r"[^A-Za-z0-9_-]", name):
            raise Failure("Invalid name %s. Names can only contain letters, numbers, hyphens, and underscores." % name)
        env = self.environment(parsed, lambda each: Failure(
            "Invalid environment variable format: %s, environment variables should be added as: "
            "-e KEY1=value1 -e KEY2=value2" % each))
        servers = self.servers(scope, create=True)
        if name in servers:
            raise Failure("MCP server %s already exists in %s config" % (name, scope))
        servers[name] = {"type": "stdio", "command": command[0], "args": command[1:], "env": env}
        self.save(scope)
        say("Added stdio MCP server %s with command: %s to %s config" % (name, " ".join(command), scope))
        return 0

    def mcp_remove(self, words):
        parsed = self.parse(words, self.SCOPE_OPTION)
        scope = self.scope(parsed)
        name = self.one_name(parsed)
        if scope is not None:
            if name not in self.servers(scope):
                raise Failure(self.NOT_HELD[scope].format(name))
            del self.servers(scope)[name]
            self.save(scope)
            say("Removed MCP server %s from %s config" % (name, scope))
            return 0
        holding = [each for each in self.SCOPES if name in self.servers(each)]
        if not holding:
            raise Failure('No MCP server found with name: "%s"' % name)
        if len(holding) > 1:
            # The program will not guess which one is meant: it changes nothing and names them.
            raise Failure('MCP server "%s" exists in multiple scopes:\n' % name +
                          "\n".join("  - %s: %s" % (each, self.LABELS[each]) for each in holding))
        del self.servers(holding[0])[name]
        self.save(holding[0])
        say('Removed MCP server "%s" from %s config' % (name, holding[0]))
        return 0

    def mcp_get(self, words):
        name = self.one_name(self.parse(words))
        for scope in self.SCOPES:
            server = self.servers(scope).get(name)
            if server is None:
                continue
            lines = ["%s:" % name, "  Scope: " + self.LABELS[scope], "  Status: ✗ Failed to connect"]
            if "command" in server:
                lines += ["  Type: stdio", "  Command: " + server["command"],
                          "  Args: " + " ".join(server.get("args") or [])]
            else:
                lines += ["  Type: " + server.get("type", "sse"), "  URL: " + command_line(server)]
            lines += ["", 'To remove this server, run: %s mcp remove "%s" -s %s' % (self.program, name, scope)]
            say("\n".join(lines))
            return 0
        raise Failure("No MCP server found with name: %s" % name)

    def shown_servers(self):
        shown = {}  # a name held in several scopes is shown once, as the first scope has it
        for scope in self.SCOPES:
            for name, server in self.servers(scope).items():
                shown.setdefault(name, server)
        return shown

    def mcp_list(self, words):
        self.parse(words)
        shown = self.shown_servers()
        if not shown:
            say("No MCP servers configured. Use `%s mcp add` to add a server." % self.program)
            return 0
        say("Checking MCP server health...\n")
        for name, server in shown.items():
            kind = "" if "command" in server else " (%s)" % server.get("type", "sse").upper()
            say("%s: %s%s - ✗ Failed to connect" % (name, command_line(server), kind))
        return 0


# Codex --------------------------------------------------------------------------------------------

BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
HEADER_KEY = re.compile(r"""[ \t]*(?:([A-Za-z0-9_-]+)|"((?:[^"\\\n]|\\.)*)"|'([^'\n]*)')[ \t]*""")
# What can hide a "[" at the start of a line from being a table header: strings, comments, and
# the brackets of a value that runs over several lines. Everything between is skipped at C speed.
TOML_TOKEN = re.compile(r'''"""(?:[^\\]|\\.)*?"{3,5}|\'\'\'.*?\'{3,5}|"(?:[^"\\\n]|\\.)*"|'[^'\n]*'|#[^\n]*|[\[\]{}]''',
                        re.S)


def toml_string(text):
    """text as a TOML basic string."""
    escapes = {"\\": "\\\\", '"': '\\"', "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    return '"' + "".join(escapes.get(c) or (c if c >= " " and c != "\x7f" else "\\u%04x" % ord(c))
                         for c in text) + '"'


def toml_key(text):
    return text if BARE_KEY.fullmatch(text) else toml_string(text)


def header_keys(line):
    """The key path of a table header line ("[a.b]" or "[[a.b]]", spaces and a comment allowed),
    or None when the line is not one."""
    text = line.strip()
    closing = "]]" if text.startswith("[[") else "]"
    i, keys = len(closing), []
    while True:
        key = HEADER_KEY.match(text, i)
        if not key:
            return None
        bare, basic, literal = key.groups()
        if basic is not None:
            try:
                basic = json.loads('"%s"' % basic)
            except json.JSONDecodeError:  # an escape TOML has and JSON lacks: close enough here
                pass
        keys.append(next(each for each in (bare, basic, literal) if each is not None))
        i = key.end()
        if not text.startswith(".", i):
            break
        i += 1
    rest = text[i + len(closing):].strip() if text.startswith(closing, i) else "?"
    return tuple(keys) if rest == "" or rest.startswith("#") else None


def table_headers(text):
    """Where each table header line of a valid TOML text starts, with its key path (parsed only
    for the headers of MCP servers: the others just end a server's table)."""
    headers, depth, at = [], 0, 0
    while True:
        token = TOML_TOKEN.search(text, at)
        if token is None:
            return headers
        at, mark = token.end(), token.group()
        if mark == "[" and depth == 0:
            line = text.rfind("\n", 0, token.start()) + 1
            if text[line:token.start()].strip(" \t") == "":
                end = text.find("\n", token.start())
                at = len(text) if end < 0 else end + 1
                header = text[line:at]
                headers.append((line, header_keys(header) if "mcp_servers" in header else None))
                continue
        if mark in ("[", "{"):
            depth += 1
        elif mark in ("]", "}"):
            depth -= 1


def without_server(text, headers, name):
    """text without the table [mcp_servers.NAME] and its sub-tables: each from its header line up
    to the next header of some other table. Every other byte stays."""
    kept, start = [], 0
    for (offset, keys), following in zip(headers, headers[1:] + [(len(text), None)]):
        if keys is not None and keys[:2] == ("mcp_servers", name):
            kept.append(text[start:offset])
            start = following[0]
    kept.append(text[start:])
    return "".join(kept)


class Codex(Client):
    VERBS = ("list", "get", "add", "remove")
    NOT_MODELLED = ("login", "logout")
    NO_COMMAND = ("Usage: codex mcp [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.", 2)
    UNKNOWN_COMMAND = ("error: unrecognized subcommand '{}'", 2)
    UNKNOWN_OPTION = ("error: unexpected argument '{}' found", 2)
    NO_VALUE = ("error: a value is required for '{}' but none was supplied", 2)
    MISSING = ("error: the following required arguments were not provided:\n  {}", 2)
    NAME = "<NAME>"
    COMMAND = "<COMMAND>..."
    JSON_FLAG = {"--json": "json"}

    def __init__(self, program):
        super().__init__(program)
        self.home = os.environ.get("CODEX_HOME") or home(".codex")
        self.path = os.path.join(self.home, "config.toml")

    def document(self):
        if self.path not in DOCUMENTS:
            try:
                DOCUMENTS[self.path] = tomllib.loads(read_text(self.path) or "")
            except tomllib.TOMLDecodeError:
                raise Failure("Error: failed to load MCP servers from %s" % self.home) from None
        return DOCUMENTS[self.path]

    def servers(self):
        servers = self.document().get("mcp_servers", {})
        return dict(sorted(servers.items())) if isinstance(servers, dict) else {}

    def shown_servers(self):
        return self.servers()

    def without(self, name):
        """The file's text without server NAME, and its table headers. Lines are edited, so a
        server written other than as its own table (an inline table, dotted keys) cannot be."""
        text = read_text(self.path) or ""
        headers = table_headers(text)
        paths = [keys for _, keys in headers if keys]
        inline_server = name in self.servers() and ("mcp_servers", name) not in paths
        inline_servers = "mcp_servers" in self.document() and not any(keys[0] == "mcp_servers" for keys in paths)
        if inline_server or inline_servers:
            raise self.not_modelled("editing servers written other than as their own tables in " + self.path)
        return without_server(text, headers, name)

    @staticmethod
    def check_name(name):
        if not BARE_KEY.fullmatch(name):
            raise Failure("Error: invalid server name '%s' (use letters, numbers, '-', '_')" % name)

    def mcp_add(self, words):
        parsed = self.parse(words, {"--env": "env", "--url": "url", "--bearer-token-env-var": "token"})
        if parsed.last("url") is not None:
            raise self.not_modelled("a server reached by --url")
        name, command = self.server_to_add(parsed)
        self.check_name(name)
        env = self.environment(parsed, lambda each: Failure(
            "error: invalid value '%s' for '--env <KEY=VALUE>': environment entries must be in KEY=VALUE form" % each, 2))
        text = self.without(name)
        table = ["[mcp_servers.%s]" % name, "command = " + toml_string(command[0]),
                 "args = [" + ", ".join(map(toml_string, command[1:])) + "]"]
        if env:
            table += ["", "[mcp_servers.%s.env]" % name] + ["%s = %s" % (toml_key(k), toml_string(v)) for k, v in env.items()]
        separator = "" if text == "" or text.endswith("\n\n") else "\n" if text.endswith("\n") else "\n\n"
        write_text(self.path, text + separator + "\n".join(table) + "\n")
        say("Added global MCP server '%s'." % name)
        return 0

    def mcp_remove(self, words):
        name = self.one_name(self.parse(words))
        self.check_name(name)
        if name not in self.servers():
            say("No MCP server named '%s' found." % name)  # not a failure to Codex
            return 0
        write_text(self.path, self.without(name))
        say("Removed global MCP server '%s'." % name)
        return 0

    @staticmethod
    def transport(server):
        if "command" not in server:
            return {"type": "streamable_http", "url": server.get("url"),
                    "bearer_token_env_var": server.get("bearer_token_env_var"),
                    "http_headers": server.get("http_headers"), "env_http_headers": server.get("env_http_headers")}
        return {"type": "stdio", "command": server["command"], "args": server.get("args", []),
                "env": server.get("env"), "env_vars": server.get("env_vars", []), "cwd": server.get("cwd")}

    @staticmethod
    def shown(value):
        """A value as the plain listings show it: "-" for none."""
        if isinstance(value, dict):
            value = ", ".join("%s=%s" % pair for pair in sorted(value.items()))
        elif isinstance(value, list):
            value = " ".join(map(str, value))
        return value or "-"

    def mcp_get(self, words):
        parsed = self.parse(words, flags=self.JSON_FLAG)
        name = self.one_name(parsed)
        server = self.servers().get(name)
        if server is None:
            raise Failure("Error: No MCP server named '%s' found." % name)
        enabled = server.get("enabled", True)
        if parsed.last("json"):
            say(json.dumps({"name": name, "enabled": enabled, "transport": self.transport(server),
                            "enabled_tools": server.get("enabled_tools"), "disabled_tools": server.get("disabled_tools"),
                            "startup_timeout_sec": server.get("startup_timeout_sec"),
                            "tool_timeout_sec": server.get("tool_timeout_sec")}, indent=2, ensure_ascii=False))
            return 0
        lines = [name, "  enabled: " + str(enabled).lower()]
        if "command" in server:
            lines += ["  transport: stdio", "  command: " + server["command"],
                      "  args: " + self.shown(server.get("args")), "  cwd: " + self.shown(server.get("cwd")),
                      "  env: " + self.shown(server.get("env"))]
        else:
            lines += ["  transport: streamable_http", "  url: " + self.shown(server.get("url")),
                      "  bearer_token_env_var: " + self.shown(server.get("bearer_token_env_var"))]
        say("\n".join(lines + ["  remove: codex mcp remove " + name]))
        return 0

    @staticmethod
    def table(rows):
        widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
        return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in rows)

    def mcp_list(self, words):
        parsed = self.parse(words, flags=self.JSON_FLAG)
        servers = self.servers()
        if parsed.last("json"):
            say(json.dumps([{"name": name, "enabled": server.get("enabled", True), "disabled_reason": None,
                             "transport": self.transport(server),
                             "startup_timeout_sec": server.get("startup_timeout_sec"),
                             "tool_timeout_sec": server.get("tool_timeout_sec"), "auth_status": "unsupported"}
                            for name, server in servers.items()], indent=2, ensure_ascii=False))
            return 0
        if not servers:
            say("No MCP servers configured yet. Try `codex mcp add my-tool -- my-command`.")
            return 0
        status = {name: "enabled" if server.get("enabled", True) else "disabled" for name, server in servers.items()}
        local = [[name, server["command"], self.shown(server.get("args")), self.shown(server.get("env")),
                  self.shown(server.get("cwd")), status[name], "Unsupported"]
                 for name, server in servers.items() if "command" in server]
        remote = [[name, self.shown(server.get("url")), self.shown(server.get("bearer_token_env_var")),
                   status[name], "Unsupported"]
                  for name, server in servers.items() if "command" not in server]
        tables = []
        if local:
            tables.append(self.table([["Name", "Command", "Args", "Env", "Cwd", "Status", "Auth"]] + local))
        if remote:
            tables.append(self.table([["Name", "Url", "Bearer Token Env Var", "Status", "Auth"]] + remote))
        say("\n\n".join(tables))
        return 0


# Kimi CLI -----------------------------------------------------------------------------------------

class Kimi(Client):
    VERBS = ("add", "list", "remove")
    NOT_MODELLED = ("auth", "reset-auth", "test")
    USAGE = "Usage: kimi mcp [OPTIONS] COMMAND [ARGS]...\nTry 'kimi mcp -h' for help.\n\n"
    NO_COMMAND = (USAGE + "Error: Missing command.", 2)
    UNKNOWN_COMMAND = (USAGE + "Error: No such command '{}'.", 2)
    UNKNOWN_OPTION = ("Error: No such option: {}", 2)
    NO_VALUE = ("Error: Option '{}' requires an argument.", 2)
    MISSING = ("Error: Missing argument '{}'.", 2)
    NAME = "NAME"
    COMMAND = "SERVER_ARGS..."

    def __init__(self, program):
        super().__init__(program)
        share = os.environ.get("KIMI_SHARE_DIR")
        self.path = os.path.abspath(os.path.join(share, "mcp.json") if share else home(".kimi", "mcp.json"))

    def document(self):
        return read_json(self.path, lambda error: Failure(
            "Error: Invalid value: Invalid JSON in MCP config file '%s': %s" % (self.path, error), 2))

    def mcp_add(self, words):
        parsed = self.parse(words, {"-t": "transport", "--transport": "transport", "-e": "env", "--env": "env",
                                    "-H": "header", "--header": "header"})
        document = self.document()
        transport = parsed.last("transport", "stdio")
        if transport not in ("stdio", "http"):
            raise Failure("Error: Invalid value for '--transport' / '-t': '%s' is not one of 'stdio', 'http'." % transport, 2)
        if transport != "stdio":
            raise self.not_modelled("a server reached over http")
        name, command = self.server_to_add(parsed)
        env = self.environment(parsed, lambda each: Failure(
            "Error: Invalid value: Invalid environment variable '%s', expected KEY=VALUE." % each, 2))
        server = {"command": command[0], "args": command[1:]}
        if env:
            server["env"] = env
        nested(document, ("mcpServers",), create=True)[name] = server
        write_json(self.path, document)
        say("Added MCP server '%s' to %s." % (name, self.path))
        return 0

    def mcp_remove(self, words):
        name = self.one_name(self.parse(words))
        document = self.document()
        servers = nested(document, ("mcpServers",))
        if name not in servers:
            raise Failure("MCP server '%s' not found." % name)
        del servers[name]
        write_json(self.path, document)
        say("Removed MCP server '%s' from %s." % (name, self.path))
        return 0

    def shown_servers(self):
        return nested(self.document(), ("mcpServers",))

    def mcp_list(self, words):
        self.parse(words)
        servers = self.shown_servers()
        say("MCP config file: " + self.path)
        if not servers:
            say("No MCP servers configured.")
        for name, server in servers.items():
            kind = "stdio" if "command" in server else server.get("transport", "http")
            say(("  %s (%s): %s" % (name, kind, command_line(server))).rstrip())
        return 0


# Qwen Code ----------------------------------------------------------------------------------------

def invalid_choice(argument, given, choices):
    return Failure('Invalid values:\n  Argument: %s, Given: "%s", Choices: %s'
                   % (argument, given, ", ".join('"%s"' % each for each in choices)))


class Qwen(Client):
    VERBS = ("add", "remove", "list")
    NO_COMMAND = ("You need at least one command before continuing.", 1)
    UNKNOWN_COMMAND = ("Unknown argument: {}", 1)
    UNKNOWN_OPTION = ("Unknown argument: {}", 1)
    NO_VALUE = ("Not enough arguments following: {}", 1)
    SCOPE_OPTION = {"-s": "scope", "--scope": "scope"}
    ADD_OPTIONS = dict(SCOPE_OPTION, **{"-t": "transport", "--transport": "transport", "-e": "env", "--env": "env",
                                        "-H": "header", "--header": "header", "--timeout": "timeout",
                                        "--description": "description", "--include-tools": "include",
                                        "--exclude-tools": "exclude"})

    def refuse(self, template, word=""):
        return super().refuse(template, word.lstrip("-").split("=")[0])  # yargs names options bare

    @staticmethod
    def path(scope):
        return home(".qwen", "settings.json") if scope == "user" else os.path.join(os.getcwd(), ".qwen", "settings.json")

    def document(self, scope):
        path = self.path(scope)
        return read_json(path, lambda error: Failure(
            "Error in %s: %s\nPlease fix %s and try again." % (path, error, path)), commented=True)

    @staticmethod
    def scope(parsed):
        scope = parsed.last("scope", "project")
        if scope not in ("user", "project"):
            raise invalid_choice("scope", scope, ("user", "project"))
        return scope

    @staticmethod
    def enough(got, need):
        if got < need:
            raise Failure("Not enough non-option arguments: got %d, need at least %d" % (got, need))

    def mcp_add(self, words):
        parsed = self.parse(words, self.ADD_OPTIONS, {"--trust": "trust"})
        scope = self.scope(parsed)
        transport = parsed.last("transport", "stdio")
        if transport not in ("stdio", "sse", "http"):
            raise invalid_choice("transport", transport, ("stdio", "sse", "http"))
        name, command = parsed.name_and_command()
        self.enough(len(parsed.positional) + len(parsed.command or []), 2)
        if transport != "stdio":
            raise self.not_modelled("a server reached over " + transport)
        env = self.environment(parsed, lambda each: Failure("Invalid environment variable: %s (expected KEY=VALUE)" % each))
        document = self.document(scope)
        servers = nested(document, ("mcpServers",), create=True)
        replacing = name in servers
        if replacing:
            say('MCP server "%s" is already configured within %s settings.' % (name, scope))
        servers[name] = {"command": command[0], "args": command[1:]}
        if env:
            servers[name]["env"] = env
        write_json(self.path(scope), document, node=True)
        if replacing:
            say('MCP server "%s" updated in %s settings.' % (name, scope))
        else:
            say('MCP server "%s" added to %s settings. (%s)' % (name, scope, transport))
        return 0

    def mcp_remove(self, words):
        parsed = self.parse(words, self.SCOPE_OPTION)
        scope = self.scope(parsed)
        self.enough(len(parsed.positional), 1)
        name = parsed.positional[0]
        document = self.document(scope)
        servers = nested(document, ("mcpServers",))
        if name not in servers:
            say('Server "%s" not found in %s settings.' % (name, scope))  # not a failure to Qwen Code
            return 0
        del servers[name]
        write_json(self.path(scope), document, node=True)
        say('Server "%s" removed from %s settings.' % (name, scope))
        return 0

    def shown_servers(self):
        servers = {}  # the project's settings win over the user's for a name both hold
        for scope in ("user", "project"):
            servers.update(nested(self.document(scope), ("mcpServers",)))
        return servers

    def mcp_list(self, words):
        self.parse(words)
        servers = self.shown_servers()
        if not servers:
            say("No MCP servers configured.")
            return 0
        say("Configured MCP servers:\n")
        for name, server in servers.items():
            kind = "stdio" if "command" in server else "http" if "httpUrl" in server else "sse"
            say("\x1b[31m✗\x1b[0m %s: %s (%s) - Disconnected" % (name, command_line(server), kind))
        return 0


CLIENTS = {
    "claude": lambda: ClaudeLike("claude", "Claude", home(".claude.json")),
    "codebuddy": lambda: ClaudeLike("codebuddy", "CodeBuddy",
                                    os.environ.get("FAKE_CODEBUDDY_JSON") or home(".codebuddy.json")),
    "codex": lambda: Codex("codex"),
    "kimi": lambda: Kimi("kimi"),
    "qwen": lambda: Qwen("qwen"),
}


# The run ------------------------------------------------------------------------------------------

def wait_at_gate():
    started = os.environ["FAKE_ADD_STARTED"]
    with open(started + ".new", "w") as handle:
        handle.write(str(os.getpid()))
    os.rename(started + ".new", started)
    with open(os.environ["FAKE_ADD_GATE"]) as gate:
        gate.read()


def main():
    program = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    with open(os.environ["LIRVEX_TEST_LOG"], "a") as log:
        log.write(json.dumps({"program": sys.argv[0], "args": args,
                              "kimi_code_home": os.environ.get("KIMI_CODE_HOME")}) + "\n")

    if args[:1] == ["doctor"]:
        print(os.environ.get("FAKE_DOCTOR_OUTPUT", ""))
        return int(os.environ.get("FAKE_DOCTOR_STATUS", "0"))

    client = CLIENTS[program]() if program in CLIENTS and args[:1] == ["mcp"] else None
    asking = client is not None and args[1:2] in (["list"], ["get"]) and args[1] in client.VERBS
    if asking:
        def troubled(knob):
            return os.environ.get(knob) == program
        if troubled("FAKE_HANGING_ANSWER"):
            while True:
                time.sleep(3600)
        if troubled("FAKE_SILENT_ANSWER"):
            return 0
        if troubled("FAKE_MISSING_RUNTIME"):
            sys.stderr.write("%s: cannot execute: required file not found\n" % sys.argv[0])
            return 127
        if troubled("FAKE_FLOODING_ANSWER"):
            line = "warning: an extension of %s could not be loaded; its tools are left out\n" % program
            sys.stdout.write(line * (2 * 1024 * 1024 // len(line) + 1))
            sys.stdout.flush()
        if troubled("FAKE_FOREIGN_ANSWER"):
            try:
                return client.foreign(args[1:])
            except Failure as refusal:
                sys.stdout.flush()
                sys.stderr.write(refusal.message + "\n")
                return refusal.status

    removing, adding = args[:2] == ["mcp", "remove"], args[:2] == ["mcp", "add"]
    if removing and os.environ.get("FAKE_FAILING_REMOVE") == program:
        sys.stderr.write(os.environ.get("FAKE_REMOVE_MESSAGE", "") + "\n")
        return 1
    if adding and os.environ.get("FAKE_FLOODING_ADD") == program:
        sys.stdout.flush()
        subprocess.run(["timeout", os.environ.get("FAKE_FLOOD_SECONDS", "1"), "yes"], check=False)
    if removing and os.environ.get("FAKE_HANGING_REMOVE") == program:
        while True:
            time.sleep(3600)

    gated = adding and os.environ.get("FAKE_GATED_ADD") == program
    after_write = bool(os.environ.get("FAKE_GATE_AFTER_WRITE"))
    if gated and not after_write:
        wait_at_gate()

    status = 0
    if client is not None and args[:1] == ["mcp"]:
        try:
            status = client.run(args[1:])
        except Failure as refusal:
            sys.stdout.flush()
            sys.stderr.write(refusal.message + "\n")
            status = refusal.status

    if gated and after_write:
        wait_at_gate()
    return status


sys.exit(main())
