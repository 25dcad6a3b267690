// The structured-text scans against suites and an oracle no one here wrote: JSONTestSuite (every
// y_ valid, every n_ invalid), yaml-test-suite and toml-test where the line scans claim anything
// (valid files raise no error), and `xmllint --noout` on a corpus of XML files. Each test prints
// its agreement table; the disagreements it allows are the ones the scans' own rules decide.
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lirvex {
namespace {

namespace fs = std::filesystem;

fs::path testdata() {
    if (const char* dir = std::getenv("LIRVEX_TESTDATA_DIR")) return dir;
    return fs::path(LIRVEX_SOURCE_DIR) / "../shared/testdata";
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Scanned {
    StructuredTextScanResult result;
    bool decodable = true;
};

// Decoded as the reader gets it: UTF-8, with anything else replaced (the scan only ever sees text).
Scanned scanFile(const fs::path& path, StructuredTextProfile profile) {
    const std::string bytes = readBytes(path);
    const auto text = Unicode::toUTF16(bytes);
    return {StructuredTextScanner::scan(text, StructuredTextLocation::lineStarts(text), profile, nullptr), Unicode::isValidUTF8(bytes)};
}

std::vector<std::string> errorsOf(const StructuredTextScanResult& result) {
    std::vector<std::string> errors;
    for (const auto& d : result.diagnostics) {
        if (d.severity == StructuredTextDiagnosticSeverity::error) errors.push_back(d.message);
    }
    return errors;
}

std::vector<fs::path> filesUnder(const fs::path& root, const std::string& extension) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == extension) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// One line of an agreement table: how many cases agree, and the names of those that do not.
struct Row {
    explicit Row(std::string label, bool listsNames = true) : label(std::move(label)), listsNames(listsNames) {}

    std::string label;
    bool listsNames;
    int agree = 0;
    std::vector<std::string> disagree;

    void add(bool agrees, const std::string& name) {
        if (agrees) {
            ++agree;
        } else {
            disagree.push_back(name);
        }
    }
};

void printTable(const std::string& title, const std::vector<Row>& rows) {
    std::cout << "== " << title << "\n";
    for (const auto& row : rows) {
        std::cout << "  " << row.label << ": " << row.agree << " agree, " << row.disagree.size() << " differ\n";
        if (!row.listsNames) continue;
        for (const auto& name : row.disagree) std::cout << "      " << name << "\n";
    }
}

TEST(StructuredConformance, JSONTestSuite) {
    const auto suite = testdata() / "JSONTestSuite/test_parsing";
    if (!fs::exists(suite)) GTEST_SKIP() << "JSONTestSuite is not in " << suite;
    Row valid{"y_ accepted"}, invalid{"n_ rejected"}, undecodable{"n_ with bytes that are not UTF-8 (the reader decodes before the scan), rejected"};
    int eitherAccepted = 0, eitherRejected = 0;
    for (const auto& path : filesUnder(suite, ".json")) {
        const std::string name = path.filename().string();
        const auto scanned = scanFile(path, StructuredTextProfile::json);
        const bool accepted = scanned.result.diagnostics.empty();
        // At most one diagnostic, always an error, and a document outline never fails to build.
        EXPECT_LE(scanned.result.diagnostics.size(), 1u) << name;
        if (name.starts_with("y_")) {
            valid.add(accepted, name);
        } else if (name.starts_with("n_")) {
            (scanned.decodable ? invalid : undecodable).add(!accepted, name);
        } else {
            (accepted ? eitherAccepted : eitherRejected) += 1;
        }
    }
    printTable("JSONTestSuite", {valid, invalid, undecodable});
    std::cout << "  i_ (either answer is right): " << eitherAccepted << " accepted, " << eitherRejected << " rejected\n";
    EXPECT_GT(valid.agree, 90);
    EXPECT_TRUE(valid.disagree.empty());
    EXPECT_TRUE(invalid.disagree.empty());
}

// A valid YAML file may hold a tab at the start of a line inside a flow collection or a quoted or
// plain scalar spread over lines; the line scan reports every such line, since it does not follow
// those constructs. Block scalars it does follow, a document's own included.
TEST(StructuredConformance, YAMLTestSuiteValidFilesRaiseOnlyTabErrors) {
    const auto suite = testdata() / "yaml-test-suite";
    if (!fs::exists(suite)) GTEST_SKIP() << "yaml-test-suite is not in " << suite;
    Row valid{"valid, no error"}, invalid{"invalid, an error raised (the scan claims no validation)", false};
    for (const auto& path : filesUnder(suite, ".yaml")) {
        if (path.filename() != "in.yaml") continue;
        const auto folder = path.parent_path();
        const std::string name = fs::relative(folder, suite).string();
        const auto errors = errorsOf(scanFile(path, StructuredTextProfile::yaml).result);
        if (fs::exists(folder / "error")) {
            invalid.add(!errors.empty(), name);
            continue;
        }
        valid.add(errors.empty(), name);
        for (const auto& message : errors) {
            EXPECT_EQ(message, "YAML 缩进包含 Tab；仅显示原文，不尝试修复") << name;
        }
    }
    printTable("yaml-test-suite", {valid, invalid});
    EXPECT_GT(valid.agree, 200);
    for (const std::string name : {"M9B4", "MJS9", "T5N4"}) {
        EXPECT_EQ(std::count(valid.disagree.begin(), valid.disagree.end(), name), 0) << name;
    }
}

// A valid TOML file raises no error: a header may be followed by a comment, and a line that
// starts with `[` inside a value spread over lines is no header.
TEST(StructuredConformance, TOMLTestValidFilesRaiseOnlyHeaderErrors) {
    const auto suite = testdata() / "toml-test/tests";
    if (!fs::exists(suite)) GTEST_SKIP() << "toml-test is not in " << suite;
    Row valid{"valid, no error"}, invalid{"invalid, an error raised (the scan claims headers only)", false};
    for (const auto& path : filesUnder(suite / "valid", ".toml")) {
        const std::string name = fs::relative(path, suite).string();
        const auto scanned = scanFile(path, StructuredTextProfile::toml);
        valid.add(errorsOf(scanned.result).empty(), name);
        for (const auto& d : scanned.result.diagnostics) {
            EXPECT_EQ(d.message, "TOML 表头缺少闭合方括号；仅显示原文") << name;
        }
    }
    for (const auto& path : filesUnder(suite / "invalid", ".toml")) {
        invalid.add(!errorsOf(scanFile(path, StructuredTextProfile::toml).result).empty(), fs::relative(path, suite).string());
    }
    printTable("toml-test", {valid, invalid});
    EXPECT_GT(valid.agree, 150);
    EXPECT_TRUE(valid.disagree.empty());
}

// Runs `xmllint --noout --nonet` on the files; its exit status, or nothing when it cannot run.
// Standard error goes to `errors` when given.
std::optional<int> runXmllint(const std::vector<fs::path>& files, const fs::path* errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors ? errors->c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> args{"xmllint", "--noout", "--nonet"};
    for (const auto& file : files) args.push_back(file.string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "xmllint", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
    return WEXITSTATUS(status);
}

// Which files xmllint finds well formed. One run over all of them (a process per file is slow);
// the files its messages name are then judged one by one.
std::optional<std::map<fs::path, bool>> xmllintVerdicts(const std::vector<fs::path>& files) {
    const fs::path errors = fs::temp_directory_path() / ("lirvex-xmllint-" + std::to_string(::getpid()) + ".txt");
    const auto status = runXmllint(files, &errors);
    if (!status) return std::nullopt;
    const std::string messages = readBytes(errors);
    fs::remove(errors);
    std::map<fs::path, bool> verdicts;
    for (const auto& file : files) {
        const bool named = messages.starts_with(file.string() + ":") ||
                           messages.find("\n" + file.string() + ":") != std::string::npos;
        verdicts[file] = named ? runXmllint({file}, nullptr) == 0 : true;
    }
    return verdicts;
}

TEST(StructuredConformance, XMLAgainstXmllint) {
    const fs::path corpus = fs::path(LIRVEX_TEST_DATA_DIR) / "xml";
    if (!runXmllint({corpus / "wf-namespaces.xml"}, nullptr)) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    // Where the scan's rules differ from a full XML processor on purpose: it checks tags and
    // nesting, never text, references, attributes or what lies outside the root; and it refuses
    // declared encodings outside UTF-8/UTF-16. An empty file is the caller's to refuse (XML does
    // not allow empty files).
    const std::map<std::string, std::string> decided = {
        {"wf-latin1-declared.xml", "declared encoding outside the whitelist"},
        {"nwf-bare-ampersand.xml", "text content unexamined"},
        {"nwf-undefined-entity.xml", "references unexpanded"},
        {"nwf-double-hyphen-comment.xml", "comment content unexamined"},
        {"nwf-duplicate-attribute.xml", "attributes unchecked"},
        {"nwf-unquoted-attribute.xml", "attributes unchecked"},
        {"nwf-digit-name.xml", "names are any run of name characters"},
        {"nwf-two-roots.xml", "structure outside the root unchecked"},
        {"nwf-text-before-root.xml", "structure outside the root unchecked"},
        {"nwf-empty.xml", "empty file refused by the caller"},
    };
    // Installed XML files, well formed or not, beside the corpus.
    std::vector<fs::path> installed;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator("/usr/share", fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator() && installed.size() < 120; it.increment(error)) {
        if (!error && it->is_regular_file(error) && it->path().extension() == ".xml" &&
            it->file_size(error) <= 128 * 1024) {
            installed.push_back(it->path());
        }
    }
    auto files = filesUnder(corpus, ".xml");
    files.insert(files.end(), installed.begin(), installed.end());
    const auto verdicts = xmllintVerdicts(files);
    ASSERT_TRUE(verdicts.has_value());

    Row same{"corpus, same verdict"}, listed{"corpus, differing as the scan's rules decide"};
    for (const auto& path : filesUnder(corpus, ".xml")) {
        const std::string name = path.filename().string();
        const bool ours = errorsOf(scanFile(path, StructuredTextProfile::xml).result).empty();
        const bool theirs = verdicts->at(path);
        EXPECT_EQ(theirs, name.starts_with("wf-")) << name << ": the corpus file is misnamed";
        if (ours == theirs) {
            same.add(true, name);
            EXPECT_FALSE(decided.contains(name)) << name << " now agrees";
        } else {
            listed.add(false, name + " (" + (decided.contains(name) ? decided.at(name) : "NOT LISTED") + ")");
            EXPECT_TRUE(decided.contains(name)) << name;
        }
    }

    // Where the scan raises an error on an installed file xmllint accepts, the error is the one the
    // scan's rules decide: a foreign encoding.
    Row system{"installed files, same verdict"};
    for (const auto& path : installed) {
        const auto errors = errorsOf(scanFile(path, StructuredTextProfile::xml).result);
        const bool theirs = verdicts->at(path);
        system.add(errors.empty() == theirs, path.string() + (errors.empty() ? "" : ": " + errors[0]));
        if (!theirs) continue;
        for (const auto& message : errors) {
            EXPECT_TRUE(message.starts_with("XML encoding=\""))
                << path << ": " << message;
        }
    }
    printTable("xmllint --noout", {same, listed, system});
}

}  // namespace
}  // namespace lirvex
