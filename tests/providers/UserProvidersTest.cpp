/*
 * Tests user-defined provider manifests end to end: reading a folder of JSON files with one
 * warning per rejected file, merging them into the process-wide ProviderCatalog, writing and
 * removing a manifest file, the identifier rule, the template manifest, resolving the folder from
 * the environment, and concurrent reloads against lookups. The catalog's user cache is shared
 * state across tests, so the fixture's TearDown reloads from a folder that does not exist. That
 * leaves the next test starting from the built-in list alone.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace lirvex {
namespace {

using Strings = std::vector<std::string>;

// Builds one manifest object as JSON text. id and displayName go through nlohmann dump, so they
// arrive quoted and escaped. `more` is raw member text added after a comma: manifestJSON("a", "A",
// R"("regions":["cn"])") gives {"id":"a","displayName":"A","regions":["cn"]}.
std::string manifestJSON(const std::string& id, const std::string& displayName, const std::string& more = "") {
    return R"({"id":)" + nlohmann::json(id).dump() + R"(,"displayName":)" + nlohmann::json(displayName).dump() +
           (more.empty() ? "" : "," + more) + "}";
}

// Keeps manifest order, so comparisons against these lists check ordering as well as membership.
Strings ids(const std::vector<AgentProviderManifest>& manifests) {
    Strings result;
    for (const auto& m : manifests) result.push_back(m.id);
    return result;
}

// directory_iterator gives no fixed order, so the names are sorted before comparison; tests use
// this to prove no stray or temporary file was left.
Strings folderEntries(const std::filesystem::path& folder) {
    Strings names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The user-manifest cache is process-wide; every test leaves it empty again.
class UserProvidersTest : public ::testing::Test {
protected:
    // Reloading from a path that does not exist empties the user cache, as the end of
    // UserManifestsMergeIntoTheCatalog shows.
    void TearDown() override { ProviderCatalog::reloadUserProviders(folder / "missing"); }

    test::TempDir folder;
};

TEST_F(UserProvidersTest, LoadSkipsBadFilesWithOneWarningEachInFileNameOrder) {
    folder.write("a.json", manifestJSON("dup", "First"));
    folder.write("b.json", manifestJSON("dup", "Second"));
    folder.write("c.json", manifestJSON("Upper", "Bad id"));
    folder.write("d.json", manifestJSON("empty-name", ""));
    folder.write("e.json", "not json");
    folder.write("f.JSON", manifestJSON("upper-extension", "Read"));
    // hookSurface is a union that must hold exactly one key; two keys make the whole file
    // unreadable.
    folder.write("g.json", manifestJSON("bad-union", "U", R"("hookSurface":{"jsonSettings":{"path":"a"},"tomlBlock":{"path":"b"}})"));
    folder.write(".hidden.json", manifestJSON("hidden", "Hidden"));
    folder.write("notes.txt", manifestJSON("text", "Text"));
    folder.write("sub/inner.json", manifestJSON("inner", "Inner"));
    std::filesystem::create_directory(folder / "h.json");
    folder.write("0-first.json", manifestJSON("zero", "Zero"));

    auto load = UserProviders::load(folder.path());
    EXPECT_EQ(ids(load.manifests), (Strings{"zero", "dup", "upper-extension"}));
    EXPECT_EQ(load.manifests[1].displayName, "First");
    ASSERT_EQ(load.warnings.size(), 6u);
    EXPECT_EQ(load.warnings[0], "b.json：id 「dup」重复，已跳过");
    EXPECT_EQ(load.warnings[1], "c.json：id 必须为小写字母、数字或连字符，displayName 不能为空，已跳过");
    EXPECT_EQ(load.warnings[2], "d.json：id 必须为小写字母、数字或连字符，displayName 不能为空，已跳过");
    EXPECT_TRUE(load.warnings[3].starts_with("e.json：读不出 manifest（不是合法的 JSON：")) << load.warnings[3];
    EXPECT_TRUE(load.warnings[3].ends_with("），已跳过")) << load.warnings[3];
    EXPECT_EQ(load.warnings[4], "g.json：读不出 manifest（Invalid number of keys found, expected one.（位置：hookSurface）），已跳过");
    EXPECT_EQ(load.warnings[5], "h.json：读不出 manifest（Is a directory），已跳过");

    // A missing folder and a path that is a plain file both give an empty Load with no warnings.
    EXPECT_EQ(UserProviders::load(folder / "missing"), UserProviders::Load{});
    EXPECT_EQ(UserProviders::load(folder / "notes.txt"), UserProviders::Load{});
}

// "codex" replaces the built-in entry at its own position and adds an override warning after the
// skip warning for d.json. The new ids alpha and zeta go after all built-ins.
TEST_F(UserProvidersTest, UserManifestsMergeIntoTheCatalog) {
    folder.write("b.json", manifestJSON("zeta", "Zeta", R"("regions":["global"])"));
    folder.write("a.json", manifestJSON("alpha", "Alpha", R"("regions":["cn"],"skillRoots":["~/.alpha/skills"])"));
    folder.write("c.json", manifestJSON("codex", "My Codex", R"("regions":["cn"])"));
    folder.write("d.json", manifestJSON("Nope", "Invalid"));

    auto warnings = ProviderCatalog::reloadUserProviders(folder.path());
    EXPECT_EQ(warnings, (Strings{"d.json：id 必须为小写字母、数字或连字符，displayName 不能为空，已跳过",
                                 "用户 provider「codex」覆盖了内置同名条目"}));
    EXPECT_EQ(ProviderCatalog::userProviderIDs(), (std::set<std::string>{"alpha", "codex", "zeta"}));

    auto all = ProviderCatalog::all();
    // 19 is the 17 built-in entries plus alpha and zeta; codex takes the built-in slot instead of
    // adding one.
    ASSERT_EQ(all.size(), 19u);
    EXPECT_EQ(all[1].displayName, "My Codex");
    EXPECT_EQ(ids(all), (Strings{"claude-code", "codex", "deepseek-dsh", "kimi-cli", "kimi-code", "codebuddy", "cursor",
                                 "claude-desktop", "cursor-agent", "copilot-vscode", "copilot-cli", "devin", "opencode",
                                 "qwen-code", "qwenwork", "trae-cn", "generic-mcp", "alpha", "zeta"}));
    // The built-in data itself is untouched.
    EXPECT_EQ(ProviderCatalog::builtin()[1], ProviderCatalog::codex());
    EXPECT_EQ(ProviderCatalog::codex().displayName, "Codex");

    // zeta declares only "global", so it is missing from the cn list, while the user's codex and
    // alpha both declare cn.
    EXPECT_EQ(ids(ProviderCatalog::visible(ProviderRegion::cn)),
              (Strings{"codex", "deepseek-dsh", "kimi-cli", "kimi-code", "codebuddy", "qwen-code", "qwenwork", "trae-cn",
                       "generic-mcp", "alpha"}));
    EXPECT_EQ(ids(ProviderCatalog::selectable(ProviderRegion::global)).back(), "zeta");
    // The user's "codex" has nothing to install; "alpha" has a skill root.
    EXPECT_EQ(ids(ProviderCatalog::installable(ProviderRegion::cn)),
              (Strings{"deepseek-dsh", "kimi-cli", "kimi-code", "codebuddy", "qwen-code", "qwenwork", "alpha"}));
    EXPECT_EQ(ids(ProviderCatalog::installable(ProviderRegion::global)).size(), 10u);

    EXPECT_EQ(ProviderCatalog::manifest("codex")->displayName, "My Codex");
    EXPECT_EQ(ProviderCatalog::displayName("alpha", ProviderRegion::cn), "Alpha");
    // Outside its declared regions, alpha's lookup gives a generic label rather than the
    // manifest's own name.
    EXPECT_EQ(ProviderCatalog::displayName("alpha", ProviderRegion::global), "MCP 客户端");
    EXPECT_EQ(ProviderCatalog::displayName("codex", ProviderRegion::cn), "My Codex");

    // A folder that is gone clears what was loaded before.
    EXPECT_TRUE(ProviderCatalog::reloadUserProviders(folder / "missing").empty());
    EXPECT_EQ(ProviderCatalog::all(), ProviderCatalog::builtin());
    EXPECT_TRUE(ProviderCatalog::userProviderIDs().empty());
}

// The written text must equal JSONWriter::pretty: keys sorted, so "appBundles" comes first, and
// "/" escaped as "\/". A new file takes the umask. A rewrite keeps whatever mode the existing file
// has. A failed write leaves no temporary file.
TEST_F(UserProvidersTest, WriteIsPrettySortedAtomicAndKeepsPermissions) {
    auto providers = folder / "nested" / "providers";
    auto manifest = UserProviders::templateManifest("my-agent", "我的 Agent", {ProviderRegion::cn},
                                                    MCPRegistration::JSONFile{"~/.my/mcp.json", {"mcpServers"}},
                                                    {}, std::nullopt);
    // With umask 027 the usual 0666 creation mode becomes 0666 & ~027 = 0640. The old umask is
    // restored at once so later tests are unaffected.
    mode_t previousUmask = ::umask(027);
    auto file = UserProviders::write(manifest, providers);
    ::umask(previousUmask);
    EXPECT_EQ(file, providers / "my-agent.json");
    std::string text = test::TempDir::read(file);
    EXPECT_EQ(text, JSONWriter::pretty(manifest));
    EXPECT_TRUE(text.starts_with("{\n  \"appBundles\" : [],\n  \"armInterruptedByPermissionPrompt\" : false,\n"));
    EXPECT_NE(text.find(R"("path" : "~\/.my\/mcp.json")"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "a new file follows the umask";

    // The mode is changed by hand to 0604 so the rewrite can be seen to keep it instead of going
    // back to 0640.
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    manifest.displayName = "改名";
    UserProviders::write(manifest, providers);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(UserProviders::load(providers).manifests, std::vector{manifest});
    EXPECT_EQ(folderEntries(providers), Strings{"my-agent.json"});

    // A target that cannot be replaced fails without leaving a temporary file behind.
    std::filesystem::create_directory(providers / "blocked.json");
    // A non-empty directory at the target name cannot be replaced, which forces the write to fail
    // after its temporary file was created.
    folder.write("nested/providers/blocked.json/keep", "x");
    manifest.id = "blocked";
    EXPECT_THROW(UserProviders::write(manifest, providers), std::system_error);
    EXPECT_EQ(folderEntries(providers), (Strings{"blocked.json", "my-agent.json"}));
}

// Every id here breaks the identifier rule. write must throw filesystem_error with
// invalid_argument before creating the providers folder, and remove must throw as well.
// "../escape" must not produce a file beside the temporary folder.
TEST_F(UserProvidersTest, InvalidIdentifiersNeverReachTheFileSystem) {
    auto providers = folder / "providers";
    for (std::string id : {"", "../escape", "a/b", "Upper", "-lead", "a_b", "a.b", "a b", "名字"}) {
        auto manifest = UserProviders::templateManifest(id, "X", {}, std::nullopt, {}, std::nullopt);
        try {
            UserProviders::write(manifest, providers);
            ADD_FAILURE() << id;
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::invalid_argument) << id;
        }
        EXPECT_THROW(UserProviders::remove(id, folder.path()), std::filesystem::filesystem_error) << id;
    }
    EXPECT_FALSE(std::filesystem::exists(providers));
    EXPECT_FALSE(std::filesystem::exists(folder.path().parent_path() / "escape.json"));
}

// remove looks only at "<id>.json". "kept" lives in other-name.json, so nothing is removed and
// false is returned. A second remove of "gone" and a remove in a missing folder also return false
// rather than throwing.
TEST_F(UserProvidersTest, RemoveDeletesOnlyTheIdentifiersOwnFile) {
    folder.write("other-name.json", manifestJSON("kept", "Kept"));
    folder.write("gone.json", manifestJSON("gone", "Gone"));
    EXPECT_FALSE(UserProviders::remove("kept", folder.path()));
    EXPECT_TRUE(UserProviders::remove("gone", folder.path()));
    EXPECT_FALSE(std::filesystem::exists(folder / "gone.json"));
    EXPECT_FALSE(UserProviders::remove("gone", folder.path()));
    EXPECT_FALSE(UserProviders::remove("anything", folder / "missing"));
    EXPECT_EQ(folderEntries(folder.path()), Strings{"other-name.json"});
}

// As the cases show, valid ids are lower-case ASCII letters, digits and hyphens that do not start
// with a hyphen. A leading digit, a trailing hyphen and a doubled hyphen are allowed. An empty id
// and any non-ASCII character are not.
TEST(UserProvidersRulesTest, IdentifierRule) {
    struct Case {
        const char* id;
        bool valid;
    };
    const Case cases[] = {
        {"", false},      {"-a", false}, {"a-", true},  {"9lives", true}, {"a_b", false}, {"_a", false},
        {"claude-code", true}, {"A", false}, {"a.b", false}, {"a b", false}, {"é", false}, {"a--b", true},
    };
    for (const auto& c : cases) EXPECT_EQ(UserProviders::isValidID(c.id), c.valid) << c.id;
}

// The template always sets the cli and desktop forms, the generic hook dialect and the fixed
// evidence text. It adds the skill prompt surface only when skill roots are given. Regions,
// registration and hook surface are taken as passed, and hookEvents stays empty.
TEST(UserProvidersRulesTest, TemplateDeclaresOnlyWhatThePersonGave) {
    auto withSkills = UserProviders::templateManifest(
        "mine", "Mine", {ProviderRegion::global}, std::nullopt, {"~/.mine/skills"},
        HookSurface{HookSurface::Kind::jsonSettings, "~/.mine/settings.json"});
    AgentProviderManifest expected{
        .id = "mine",
        .displayName = "Mine",
        .regions = {ProviderRegion::global},
        .forms = {ProviderForm::cli, ProviderForm::desktop},
        .promptSurfaces = {PromptSurface::serverInstructions, PromptSurface::skill},
        .skillRoots = {"~/.mine/skills"},
        .hookSurface = HookSurface{HookSurface::Kind::jsonSettings, "~/.mine/settings.json"},
        .hookDialect = HookDialect::generic,
        .evidence = "用户自定义（#705）：能力只按用户声明，未实测不推断",
    };
    EXPECT_EQ(withSkills, expected);
    EXPECT_TRUE(withSkills.hookEvents.empty());

    auto withoutSkills = UserProviders::templateManifest("m", "M", {}, std::nullopt, {}, std::nullopt);
    EXPECT_EQ(withoutSkills.promptSurfaces, std::set{PromptSurface::serverInstructions});
    EXPECT_TRUE(withoutSkills.regions.empty());
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
public:
    // The previous value is captured before any change so the destructor can restore it; a null
    // value unsets the variable for the scope.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept; the caller's name string must outlive this object, which string
    // literals do.
    const char* name_;
    // Empty when the variable was unset beforehand, so the destructor unsets it instead of setting
    // an empty value.
    std::optional<std::string> old_;
};

// HOME is fixed so each expected path is predictable. An unset or empty variable falls back to
// $HOME/.lirvex/providers. A leading "~" alone or "~/" expands to HOME. An absolute path is used
// as given. "~other/p" is left untouched, not expanded.
TEST(UserProvidersRulesTest, ProviderFolderComesFromTheEnvironment) {
    ScopedEnvironment home("HOME", "/home/person");
    struct Case {
        const char* value;
        const char* folder;
    };
    const Case cases[] = {
        {nullptr, "/home/person/.lirvex/providers"},
        {"", "/home/person/.lirvex/providers"},
        {"~/custom", "/home/person/custom"},
        {"~", "/home/person"},
        {"/srv/providers", "/srv/providers"},
        {"~other/p", "~other/p"},
    };
    for (const auto& c : cases) {
        // Scoped per iteration, so each case starts from the HOME-only environment and the
        // variable is restored after the loop.
        ScopedEnvironment variable("LIRVEX_PROVIDERS_DIR", c.value);
        EXPECT_EQ(UserProviders::directoryURL(), std::filesystem::path(c.folder)) << (c.value ? c.value : "(unset)");
    }
}

// Two threads reload from alternating folders while two others read. Each reader snapshot must
// match one whole state. That is 17 built-ins before any reload lands, or 18 with "alpha" last for
// the first folder, or 18 with "beta" last for the second, where "codex" overrides in place. Any
// other count or last id, or an empty cn list, marks a torn view.
TEST_F(UserProvidersTest, ReloadsAndLookupsRaceSafely) {
    auto first = folder / "first";
    auto second = folder / "second";
    folder.write("first/a.json", manifestJSON("alpha", "Alpha"));
    folder.write("second/a.json", manifestJSON("beta", "Beta"));
    folder.write("second/b.json", manifestJSON("codex", "Other Codex"));

    std::atomic<bool> unexpected{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (t % 2 == 0) {
                    // (i + t) % 4 == 0 picks the first folder on different iterations for thread 0
                    // (i = 0, 4, 8, …) and thread 2 (i = 2, 6, 10, …), so reloads of both folders
                    // interleave.
                    ProviderCatalog::reloadUserProviders((i + t) % 4 == 0 ? first : second);
                } else {
                    auto all = ProviderCatalog::all();
                    auto n = all.size();
                    bool known = n == 17 || (n == 18 && (all.back().id == "alpha" || all.back().id == "beta"));
                    if (!known || ProviderCatalog::visible(ProviderRegion::cn).empty()) unexpected = true;
                    ProviderCatalog::userProviderIDs();
                    ProviderCatalog::manifest("codex");
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(unexpected);
}

}  // namespace
}  // namespace lirvex
