/*
 * Builds a throwaway machine for installer tests. The constructor seeds a home folder with the
 * person's own client files, copied to dir/originals, plus provider manifests and fake client
 * programs. `run` starts the built program with variables that point every data, configuration,
 * provider and collaboration folder into the scratch directory. Tests then compare `snapshot`
 * results, read the fake clients' call log through `calls`, and hand files to outside Python
 * checkers, which compare each file with its original.
 */
#include "tests/lirvex-installer/InstallerTestSupport.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/foundation/ISO8601.h"
#include "LirvexCore/platform/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

namespace lirvex::test {
namespace {

// LIRVEX_TEST_DATA_DIR is a build-time macro, so data files resolve without regard to the working
// directory.
std::filesystem::path dataFile(const std::string& name) { return std::filesystem::path(LIRVEX_TEST_DATA_DIR) / name; }

// The person's files before anything of ours: comments, other servers, other hooks.
const std::map<std::string, std::string>& personFiles() {
    // Built once on first call. Keys are paths relative to the home folder. Each file mixes
    // comments, foreign servers and foreign hooks, so a checker can tell whether an installer
    // rewrite kept them.
    static const std::map<std::string, std::string> files{
        {".kimi-code/config.toml",
         "# my kimi settings\n"
         "default_model = \"k2\"  # keep\n"
         "\n"
         "[providers.moonshot]\n"
         "api_base = \"https://api.example.test/v1\"\n"
         "\n"
         "[[hooks]]\n"
         "event = \"Stop\"\n"
         "command = \"notify-send done\"\n"},
        {".workbuddy/settings.json",
         "{\"theme\": \"dark\", \"hooks\": {\"Stop\": [{\"matcher\": \"*\", \"hooks\": "
         "[{\"type\": \"command\", \"command\": \"say done\"}]}]}, \"n\": 1.5}\n"},
        {".jsonc-agent/settings.jsonc",
         "{\n"
         "  // the person's own server\n"
         "  \"mcp\": {\n"
         "    \"other\": {\"command\": \"other-server\", \"args\": []},\n"
         "  },\n"
         "  /* keep me */ \"editor\": \"vim\",\n"
         "}\n"},
        {".jsonc-agent/hooks.json", "{\"hooks\": {\"SessionStart\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"echo hi\"}]}]}}"},
        {".toml-agent/config.toml",
         "# agent settings\n"
         "model = \"m1\"\n"
         "\n"
         "[mcp_servers.other]\n"
         "command = \"other-server\"\n"
         "args = [\"--quiet\"]  # trailing comment\n"},
        {".yaml-agent/config.yaml",
         "# yaml agent\n"
         "name: my agent\n"
         "mcp:\n"
         "  servers:\n"
         "    other:\n"
         "      command: other-server\n"
         "      args: [\"--x\"]\n"
         "tags:\n"
         "  - a\n"
         "  - b\n"},
    };
    return files;
}

// Written under dir/providers, which LIRVEX_PROVIDERS_DIR names. Each manifest targets a different
// file format (JSONC, TOML, YAML) through its own registration key.
const std::map<std::string, std::string>& userManifests() {
    static const std::map<std::string, std::string> manifests{
        {"jsonc-agent.json",
         R"({"id": "jsonc-agent", "displayName": "JSONC Agent", "configDirectories": [".jsonc-agent"],
             "skillRoots": ["~/.jsonc-agent/skills"],
             "mcpRegistration": {"jsoncFile": {"path": "~/.jsonc-agent/settings.jsonc", "keyPath": ["mcp"]}},
             "hookSurface": {"jsonHooksFile": {"path": "~/.jsonc-agent/hooks.json"}},
             "hookEvents": ["SessionStart", "Stop"]})"},
        {"toml-agent.json",
         R"({"id": "toml-agent", "displayName": "TOML Agent", "configDirectories": [".toml-agent"],
             "mcpRegistration": {"tomlFile": {"path": "~/.toml-agent/config.toml", "table": ["mcp_servers"]}}})"},
        {"yaml-agent.json",
         R"({"id": "yaml-agent", "displayName": "Yaml Agent", "configDirectories": [".yaml-agent"],
             "mcpRegistration": {"yamlFile": {"path": "~/.yaml-agent/config.yaml", "keyPath": ["mcp", "servers"]}}})"},
    };
    return manifests;
}

// A root that does not exist adds nothing. Keys are absolute path strings, so entries gathered
// from several roots share one map.
void snapshotInto(const std::filesystem::path& root, std::map<std::string, FileState>& files) {
    if (!std::filesystem::exists(root)) return;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        struct stat info {};
        // lstat does not follow links, so a link is recorded as itself. Entries that vanish
        // mid-walk, and directories, are skipped.
        if (::lstat(item.path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        if (item.path().filename() == "install-report.json") continue;
        FileState state;
        state.inode = info.st_ino;
        // Storing the inode as well makes a file replaced with identical bytes compare unequal to
        // the earlier snapshot.
        state.bytes = S_ISLNK(info.st_mode) ? std::filesystem::read_symlink(item.path()).string() : TempDir::read(item.path());
        files[item.path().string()] = state;
    }
}

}  // namespace

std::vector<std::string> oursLeft(const ScratchMachine& machine) {
    std::vector<std::string> left;
    const std::string shim = machine.shim().string();
    for (const auto& root : {machine.home, machine.dataFolder(), machine.dir / "config"}) {
        if (!std::filesystem::exists(root)) continue;
        for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
            struct stat info {};
            if (::lstat(item.path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
            const auto path = item.path().string();
            // Only the part after the scratch directory is searched. For example,
            // ".../tmpX/home/.lirvex/bin/lirvex" is tested as "/home/.lirvex/bin/lirvex", so the
            // temp folder's own name cannot match. Every root lies under dir, so the substring
            // start is in range.
            if (path.substr(machine.dir.path().string().size()).find("lirvex") != std::string::npos) {
                left.push_back(path);
            } else if (S_ISREG(info.st_mode) && TempDir::read(item.path()).find(shim) != std::string::npos) {
                left.push_back(path);
            }
        }
    }
    return left;
}

std::string pythonFailures(const std::vector<std::string>& arguments) {
    std::vector<std::string> vector{"/usr/bin/python3"};
    vector.insert(vector.end(), arguments.begin(), arguments.end());
    // The interpreter path is fixed rather than looked up on PATH. Output is captured and the run
    // is limited to 60 seconds.
    auto outcome = ChildProcess::run({.arguments = vector, .environmentOverrides = {},
                                      .output = ChildProcess::Output::capture, .timeLimit = std::chrono::seconds(60)});
    if (!outcome.started()) return "python3 did not start";
    // An empty string means the checker passed. On failure its stdout and stderr are returned
    // joined, for the assertion message.
    return outcome.status == 0 ? std::string() : outcome.output + outcome.error;
}

// `home` is initialised from `dir`, which works only because `dir` is declared before `home` in
// the class.
ScratchMachine::ScratchMachine() : home(dir / "home") {
    for (const auto& [name, bytes] : personFiles()) {
        dir.write("home/" + name, bytes);
        // The originals copy is what `original` hands the checkers as the file's state before
        // install.
        dir.write("originals/" + name, bytes);
    }
    for (const auto& [name, bytes] : userManifests()) dir.write("providers/" + name, bytes);
    std::filesystem::create_directories(home / ".dsh");
    std::filesystem::create_directories(bin());
    for (const char* program : {"kimi", "qwen", "codebuddy"}) {
        // All three client names are links to the same script, which logs each call to
        // LIRVEX_TEST_LOG.
        std::filesystem::create_symlink(dataFile("fake_client.py"), bin() / program);
    }
    // This client is told apart by where its program lives, links resolved: a copy, not a link.
    std::filesystem::create_directories(home / ".kimi-code/bin");
    std::filesystem::copy_file(dataFile("fake_client.py"), home / ".kimi-code/bin/kimi");
}

std::map<std::string, std::string> ScratchMachine::variables() const {
    return {
        {"HOME", home.string()},
        {"PATH", "/usr/bin:/bin"},
        {"LIRVEX_AGENT_HOME", home.string()},
        {"LIRVEX_AGENT_PATH", bin().string()},
        {"XDG_DATA_HOME", dataFolder().string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"LIRVEX_PROVIDERS_DIR", (dir / "providers").string()},
        {"LIRVEX_COLLAB_STORE_DIR", (dir / "collab").string()},
        {"LIRVEX_TEST_LOG", log().string()},
    };
}

std::map<std::string, std::string> ScratchMachine::variablesWith(const std::map<std::string, std::string>& extra) const {
    auto all = variables();
    // Extra values replace same-named defaults. For example, {"HOME", "/x"} overrides the scratch
    // home.
    for (const auto& [name, value] : extra) all[name] = value;
    return all;
}

ProgramRun ScratchMachine::run(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& extra) const {
    // The program runs with the scratch directory as its working directory.
    return runProgram(LIRVEX_PROGRAM, arguments, variablesWith(extra), dir.path());
}

std::map<std::string, FileState> ScratchMachine::snapshot() const {
    std::map<std::string, FileState> files;
    // These are the same three roots that `oursLeft` scans.
    for (const auto& root : {home, dataFolder(), dir / "config"}) snapshotInto(root, files);
    return files;
}

std::vector<nlohmann::json> ScratchMachine::calls() const {
    std::vector<nlohmann::json> lines;
    std::ifstream stream(log());
    // A missing log yields no calls. A line that is not valid JSON throws from parse and fails the
    // test.
    for (std::string line; std::getline(stream, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

void ScratchMachine::registerSession(const std::string& sessionID, const std::string& provider, const std::string& cwd) const {
    // The store is opened in the app role with a filter that keeps every row.
    CollabStore store(dir / "collab", CollabStoreRole::app, [](const CollabSessionRow&) { return true; });
    store.registerSession({.sessionID = sessionID, .provider = provider, .cwd = cwd, .at = currentTime()});
}

std::string ScratchMachine::original(const std::string& homeFile) const {
    auto path = dir / "originals" / homeFile;
    // "-" is passed to the checkers when the person had no such file before install.
    return std::filesystem::exists(path) ? path.string() : "-";
}

void ScratchMachine::expectMCPEntry(const std::string& format, const std::string& homeFile, const std::string& keyPath,
                                    const std::string& providerID) const {
    // The checker receives the format, the original, the current file and the key path. The
    // remaining arguments form the command expected in our entry: the shim followed by "mcp
    // --provider <id>".
    EXPECT_EQ(pythonFailures({dataFile("mcp_values.py").string(), format, original(homeFile), (home / homeFile).string(),
                              keyPath, shim().string(), "mcp", "--provider", providerID}),
              "")
        << homeFile;
}

void ScratchMachine::expectForeignHookValues(const std::string& format, const std::string& homeFile,
                                             const std::string& providerID) const {
    auto checker = std::filesystem::path(LIRVEX_SOURCE_DIR) / "tests/lirvex-install/data/foreign_values.py";
    auto file = (home / homeFile).string();
    // The leading space in " hook " joins the suffix onto the shim path inside the checker.
    EXPECT_EQ(pythonFailures({checker.string(), format, " hook " + providerID, original(homeFile), file}), "") << homeFile;
    auto command = shim().string() + " hook " + providerID;
    // The JSON writer escapes every "/".
    if (format == "json") {
        std::string escaped;
        // For example, "/h/.lirvex/bin/lirvex" becomes "\/h\/.lirvex\/bin\/lirvex", matching how
        // the JSON file stores it.
        for (char c : command) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
        command = escaped;
    }
    // This check searches the raw bytes on disk, not a parsed value, so the escaping above has to
    // match exactly.
    EXPECT_THAT(TempDir::read(home / homeFile), ::testing::HasSubstr(command));
}

}  // namespace lirvex::test
