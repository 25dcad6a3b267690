#include "lirvex/shared/HookInstallPath.h"
#include "lirvex/shared/StableEntryPath.h"
#include "tests/lirvex-install/InstallTestSupport.h"
#include "tests/lirvex-support/LirvexTestSupport.h"
#include "tests/support/CurrentFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Contract = HookInstallPath::Contract;

mode_t permissions(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

bool isLink(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

// While it lives, nothing in the folder can be removed (its immutable attribute, set as root does
// with chattr +i). Where the filesystem or the process's capabilities refuse that, `refused` says
// why and nothing changed.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const fs::path& folder)
        : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        int flags = 0;
        if (descriptor_.get() < 0 || ::ioctl(descriptor_.get(), FS_IOC_GETFLAGS, &flags) != 0) {
            refused = std::strerror(errno);
            return;
        }
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(descriptor_.get(), FS_IOC_SETFLAGS, &flags) != 0) {
            refused = std::strerror(errno);
            return;
        }
        set_ = true;
    }
    ~ImmutableFolder() {
        int flags = 0;
        if (!set_ || ::ioctl(descriptor_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(descriptor_.get(), FS_IOC_SETFLAGS, &flags);
    }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;

    std::optional<std::string> refused;

private:
    FileDescriptor descriptor_;
    bool set_ = false;
};

// A scratch home, data folder and no LIRVEX_… variables of the person's.
class InstallLocations : public ::testing::Test {
protected:
    InstallLocations() {
        variables.unsetAllLirvexVariables();
        variables.set("HOME", (root / "home").string());
        variables.set("XDG_DATA_HOME", (root / "data").string());
    }

    fs::path program(const std::string& name, mode_t mode = 0755) const {
        auto file = dir.write(name, "#!/bin/sh\n");
        ::chmod(file.c_str(), mode);
        return file;
    }

    TempDir dir;
    // The scratch folder with its links resolved, as the contract stores paths.
    fs::path root = fs::canonical(dir.path());
    test::ScopedVariables variables;
};

TEST_F(InstallLocations, EnvironmentMovesEachLocation) {
    auto data = root / "data" / "Lirvex";
    EXPECT_EQ(HookInstallPath::contractURL(), data / "hook-contract.json");
    EXPECT_EQ(HookInstallPath::installReportURL(), data / "install-report.json");
    EXPECT_EQ(HookInstallPath::shimDirectoryURL(), root / "home" / ".lirvex" / "bin");
    EXPECT_EQ(HookInstallPath::shimEntryURL(), root / "home" / ".lirvex" / "bin" / "lirvex");

    // The report follows an overridden contract into its folder unless it is moved itself.
    variables.set("LIRVEX_HOOK_CONTRACT", (root / "elsewhere" / "contract.json").string());
    EXPECT_EQ(HookInstallPath::contractURL(), root / "elsewhere" / "contract.json");
    EXPECT_EQ(HookInstallPath::installReportURL(), root / "elsewhere" / "install-report.json");
    variables.set("LIRVEX_INSTALL_REPORT", (root / "reports" / "last.json").string());
    EXPECT_EQ(HookInstallPath::installReportURL(), root / "reports" / "last.json");
    variables.set("LIRVEX_SHIM_DIR", (root / "shims").string());
    EXPECT_EQ(HookInstallPath::shimEntryURL(), root / "shims" / "lirvex");

    // A relative value is taken in the working folder; an empty one names no file.
    test::CurrentFolder inside(root);
    variables.set("LIRVEX_HOOK_CONTRACT", "state/contract.json");
    EXPECT_EQ(HookInstallPath::contractURL(), root / "state" / "contract.json");
    variables.set("LIRVEX_HOOK_CONTRACT", "");
    EXPECT_EQ(HookInstallPath::contractURL(), data / "hook-contract.json");
}

TEST_F(InstallLocations, ContractReading) {
    const std::string stamp = R"({"version":"1.2","build":"7","bundle_path":"\/Applications\/Lirvex.app","plist_modified":1700000000})";
    const BuildStamp expectedStamp{"1.2", "7", "/Applications/Lirvex.app", 1700000000};
    struct Case {
        std::optional<std::string> bytes;  // none: no file
        std::optional<Contract> contract;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {R"({"binary":"\/x\/lirvex"})", Contract{"/x/lirvex", "0", std::nullopt}},
        {R"({"version":"2.0","binary":"/x/lirvex","stamp":)" + stamp + ",\"other\":1}",
         Contract{"/x/lirvex", "2.0", expectedStamp}},
        {R"({"binary":"/x/lirvex","version":3,"stamp":"1.2"})", Contract{"/x/lirvex", "0", std::nullopt}},
        {R"({"binary":"/x/lirvex","version":"2.0","stamp":{"version":"1.2"}})", Contract{"/x/lirvex", "2.0", std::nullopt}},
        {R"({"version":"2.0"})", std::nullopt},
        {R"({"binary":7})", std::nullopt},
        {R"(["/x/lirvex"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    auto file = root / "contract.json";
    variables.set("LIRVEX_HOOK_CONTRACT", file.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.value_or("(no file)"));
        fs::remove(file);
        if (c.bytes) dir.write("contract.json", *c.bytes);
        EXPECT_EQ(HookInstallPath::readContract(), c.contract);
    }
}

TEST_F(InstallLocations, ContractWritingIsCompactSortedAndPrivate) {
    auto lirvex = program("bin/lirvex");
    auto escaped = [](std::string path) {
        std::string out;
        for (char c : path) out += c == '/' ? std::string("\\/") : std::string(1, c);
        return out;
    };
    const BuildStamp stamp{"1.2", "7", "/Applications/Lirvex.app", 1700000000};
    ASSERT_TRUE(HookInstallPath::writeContract(lirvex, "1.2.3", stamp));
    auto file = root / "data" / "Lirvex" / "hook-contract.json";
    EXPECT_EQ(TempDir::read(file),
              R"({"binary":")" + escaped(lirvex.string()) +
                  R"(","stamp":{"build":"7","bundle_path":"\/Applications\/Lirvex.app","plist_modified":1700000000,"version":"1.2"},"version":"1.2.3"})");
    EXPECT_EQ(permissions(file), 0600);
    EXPECT_EQ(permissions(file.parent_path()), 0700);
    EXPECT_EQ(permissions(file.parent_path().parent_path()), 0700);
    EXPECT_EQ(HookInstallPath::readContract(), (Contract{lirvex.string(), "1.2.3", stamp}));

    // Rewritten without a stamp; a link to the program is stored resolved.
    fs::create_symlink(lirvex, root / "link");
    ASSERT_TRUE(HookInstallPath::writeContract(root / "link", "1.2.4", std::nullopt));
    EXPECT_EQ(TempDir::read(file), R"({"binary":")" + escaped(lirvex.string()) + R"(","version":"1.2.4"})");
    EXPECT_EQ(permissions(file), 0600);

    // A folder that already exists keeps its own permissions.
    fs::create_directories(root / "shared");
    ::chmod((root / "shared").c_str(), 0755);
    variables.set("LIRVEX_HOOK_CONTRACT", (root / "shared" / "contract.json").string());
    ASSERT_TRUE(HookInstallPath::writeInstallReport("{\"clients\":[]}"));
    EXPECT_EQ(TempDir::read(root / "shared" / "install-report.json"), "{\"clients\":[]}");
    EXPECT_EQ(permissions(root / "shared" / "install-report.json"), 0600);
    EXPECT_EQ(permissions(root / "shared"), 0755);

    // A path the contract cannot take: false, and nothing half-written.
    dir.write("blocked", "a file where a folder should be");
    variables.set("LIRVEX_HOOK_CONTRACT", (root / "blocked" / "contract.json").string());
    EXPECT_FALSE(HookInstallPath::writeContract(lirvex, "1", std::nullopt));
}

// A link planted in the data folder, at a file the program writes or at the folder itself, is
// refused with a reason naming it; nothing is written where it leads.
TEST_F(InstallLocations, PlantedLinksAreRefusedNotWrittenThrough) {
    auto lirvex = program("bin/lirvex");
    const auto data = root / "data" / "Lirvex";
    const auto victim = dir.write("victim.json", "the person's");
    struct Case {
        fs::path link;
        std::function<bool(std::string*)> write;
        std::string failure;
    };
    const std::vector<Case> cases{
        {data / "hook-contract.json",
         [&](std::string* failure) { return HookInstallPath::writeContract(lirvex, "1", std::nullopt, failure); },
         (data / "hook-contract.json").string() + "：是符号链接，不跟随"},
        {data / "install-report.json",
         [&](std::string* failure) { return HookInstallPath::writeInstallReport("{}", failure); },
         (data / "install-report.json").string() + "：是符号链接，不跟随"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.string());
        fs::create_directories(data);
        fs::create_symlink(victim, c.link);
        std::string failure;
        EXPECT_FALSE(c.write(&failure));
        EXPECT_EQ(failure, c.failure);
        EXPECT_TRUE(isLink(c.link));
        EXPECT_EQ(TempDir::read(victim), "the person's");
        fs::remove(c.link);

        // The data folder itself a link to another folder.
        fs::remove_all(data);
        fs::create_directories(root / "elsewhere");
        fs::create_symlink(root / "elsewhere", data);
        EXPECT_FALSE(c.write(&failure));
        EXPECT_EQ(failure, data.string() + "：是符号链接，不跟随");
        EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
        fs::remove(data);
    }
    // The folders above the data folder may be links: the person keeps it elsewhere.
    fs::remove_all(root / "data");
    fs::create_directories(root / "moved");
    fs::create_symlink(root / "moved", root / "data");
    EXPECT_TRUE(HookInstallPath::writeInstallReport("{}"));
    EXPECT_EQ(TempDir::read(root / "moved" / "Lirvex" / "install-report.json"), "{}");
}

TEST_F(InstallLocations, MismatchNotice) {
    auto lirvex = program("bin/lirvex");
    fs::create_symlink(lirvex, root / "via-link");
    auto other = program("other/lirvex");
    variables.set("LIRVEX_HOOK_CONTRACT", (root / "contract.json").string());
    EXPECT_EQ(HookInstallPath::mismatchNotice(lirvex), std::nullopt) << "no contract, no notice";

    auto notice = [&](const std::string& stored) {
        return "Lirvex：这个 hook 跑的不是当前 Lirvex 带的那个 lirvex（配置里指向 " + other.string() + "）。跑一次 `" +
               stored + " install-claude` 把接入修好，否则注入的内容可能是旧版格式。";
    };
    struct Case {
        std::string storedJSON;  // the "binary" value as written in the file
        fs::path running;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {lirvex.string(), lirvex, std::nullopt},
        {lirvex.string(), root / "via-link", std::nullopt},
        {lirvex.string(), other, notice(lirvex.string())},
        {"/Applications/Lirvex.app/Contents/MacOS/lirvex", other, notice("/Applications/Lirvex.app/Contents/MacOS/lirvex")},
        {"/Users/a b/lirvex", other, notice("'/Users/a b/lirvex'")},
        {"/tmp/it's/lirvex", other, notice("'/tmp/it'\\''s/lirvex'")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storedJSON);
        dir.write("contract.json", "{\"binary\":\"" + c.storedJSON + "\"}");
        EXPECT_EQ(HookInstallPath::mismatchNotice(c.running), c.expected);
    }
}

TEST(HookInstallPath, ShellQuoting) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false},
        {"/Applications/Lirvex.app/Contents/MacOS/lirvex", false},
        {"/opt/lirvex-1.2_b/bin", false},
        {"/a b", true},
        {"/c++/lirvex", true},
        {"/zoë", true},
        {"/x/$HOME", true},
        {"/x/'q'", true},
    };
    for (const auto& [path, needed] : cases) EXPECT_EQ(HookInstallPath::needsShellQuoting(path), needed) << path;
    EXPECT_EQ(HookInstallPath::shellQuoted("/tmp/it's/lirvex"), "'/tmp/it'\\''s/lirvex'");
}

TEST_F(InstallLocations, ShimEntry) {
    variables.set("LIRVEX_SHIM_DIR", (root / "shims").string());
    auto entry = root / "shims" / "lirvex";
    auto lirvex = program("bin/lirvex");
    const std::string fallback = "/usr/local/bin/lirvex";

    // A program that cannot run: refused, and the shim folder is not even made.
    EXPECT_FALSE(StableEntryPath::ensureShim(program("bin/plain", 0644)));
    EXPECT_FALSE(StableEntryPath::ensureShim(root / "bin"));
    EXPECT_FALSE(fs::exists(root / "shims"));
    EXPECT_EQ(StableEntryPath::resolve(fallback), (StableEntryPath{fallback, false}));
    EXPECT_EQ(StableEntryPath::shimTarget(), std::nullopt);

    // Whatever file or link is at the entry becomes the link to the program.
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& entry);
    };
    const std::vector<Case> cases{
        {"nothing there", [](const fs::path&) {}},
        {"an ordinary file", [](const fs::path& e) { std::ofstream(e) << "old"; }},
        {"a dangling link", [](const fs::path& e) { fs::create_symlink("/nowhere/lirvex", e); }},
        {"a link to another program", [](const fs::path& e) { fs::create_symlink("/bin/sh", e); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "shims");
        fs::create_directories(root / "shims");
        c.prepare(entry);
        ASSERT_TRUE(StableEntryPath::ensureShim(root / "bin" / "." / "lirvex"));
        EXPECT_TRUE(isLink(entry));
        EXPECT_EQ(StableEntryPath::shimTarget(), lirvex);
        EXPECT_EQ(StableEntryPath::resolve(fallback), (StableEntryPath{entry.string(), true}));
        EXPECT_EQ(fs::directory_iterator(root / "shims")->path(), entry) << "no temporary link left behind";
    }

    // A dangling shim is no entry to run.
    fs::remove(lirvex);
    EXPECT_EQ(StableEntryPath::resolve(fallback), (StableEntryPath{fallback, false}));
}

// A link planted at the shim folder is not followed: nothing is made or replaced where it leads.
TEST_F(InstallLocations, ALinkAtTheShimFolderIsNotFollowed) {
    variables.set("LIRVEX_SHIM_DIR", (root / "shims").string());
    const auto theirs = dir.write("elsewhere/lirvex", "their own lirvex");
    fs::create_symlink(root / "elsewhere", root / "shims");
    EXPECT_FALSE(StableEntryPath::ensureShim(program("bin/lirvex")));
    EXPECT_FALSE(isLink(theirs));
    EXPECT_EQ(TempDir::read(theirs), "their own lirvex");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "elsewhere"), {}), 1);
}

TEST_F(InstallLocations, FolderAtTheShimEntryIsLeftAlone) {
    variables.set("LIRVEX_SHIM_DIR", (root / "shims").string());
    auto entry = root / "shims" / "lirvex";
    dir.write("shims/lirvex/keep.txt", "mine");
    ::chmod(entry.c_str(), 0755);
    EXPECT_FALSE(StableEntryPath::ensureShim(program("bin/lirvex")));
    EXPECT_EQ(StableEntryPath::resolve("/fallback"), (StableEntryPath{"/fallback", false}));
    EXPECT_EQ(StableEntryPath::removeShim(), std::nullopt) << "a folder at the entry is not the shim";
    EXPECT_EQ(TempDir::read(entry / "keep.txt"), "mine");
}

TEST_F(InstallLocations, RemoveShim) {
    variables.set("LIRVEX_SHIM_DIR", (root / "shims").string());
    variables.set("LIRVEX_HOOK_CONTRACT", (root / "state" / "contract.json").string());
    auto lirvex = program("bin/lirvex");
    struct Case {
        const char* name;
        std::vector<std::string> others;  // other names in the shim folder
        bool folderRemoved;
    };
    const std::vector<Case> cases{
        {"only the entry", {}, true},
        {"only a .DS_Store besides", {".DS_Store"}, true},
        {"another file besides", {"other-tool"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StableEntryPath::ensureShim(lirvex));
        ASSERT_TRUE(HookInstallPath::writeContract(lirvex, "1", std::nullopt));
        for (const auto& name : c.others) dir.write("shims/" + name, "x");
        StableEntryPath::removeShim();
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "shims" / "lirvex")));
        EXPECT_FALSE(fs::exists(root / "state" / "contract.json"));
        EXPECT_EQ(fs::exists(root / "shims"), !c.folderRemoved);
        EXPECT_TRUE(fs::exists(lirvex)) << "the program itself is never touched";
        fs::remove_all(root / "shims");
    }
    EXPECT_EQ(StableEntryPath::removeShim(), std::nullopt) << "nothing there: nothing happens";
    dir.write("shims", "a file where the folder would be");
    EXPECT_EQ(StableEntryPath::removeShim(), std::nullopt);
}

// What the system will not let go is named with its reason and the rest still goes; the next try
// removes it once the system lets it.
TEST_F(InstallLocations, RemoveShimNamesWhatStays) {
    variables.set("LIRVEX_SHIM_DIR", (root / "shims").string());
    variables.set("LIRVEX_HOOK_CONTRACT", (root / "state" / "contract.json").string());
    const auto lirvex = program("bin/lirvex");
    const auto shim = root / "shims" / "lirvex";
    const auto contract = root / "state" / "contract.json";
    struct Case {
        const char* name;
        bool shimHeld;      // the shim folder made immutable
        bool contractHeld;  // the contract's folder made immutable
        std::string stays;
    };
    const std::vector<Case> cases{
        {"the shim folder", true, false, shim.string() + "：Operation not permitted"},
        {"the contract's folder", false, true, contract.string() + "：Operation not permitted"},
        {"both", true, true, shim.string() + "：Operation not permitted；" + contract.string() + "：Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StableEntryPath::ensureShim(lirvex));
        ASSERT_TRUE(HookInstallPath::writeContract(lirvex, "1", std::nullopt));
        {
            std::vector<std::unique_ptr<ImmutableFolder>> held;
            if (c.shimHeld) held.push_back(std::make_unique<ImmutableFolder>(root / "shims"));
            if (c.contractHeld) held.push_back(std::make_unique<ImmutableFolder>(root / "state"));
            for (const auto& folder : held) {
                if (folder->refused) GTEST_SKIP() << "a folder cannot be made immutable here: " << *folder->refused;
            }
            EXPECT_EQ(StableEntryPath::removeShim(), c.stays);
            EXPECT_EQ(isLink(shim), c.shimHeld);
            EXPECT_EQ(fs::exists(contract), c.contractHeld);
        }
        EXPECT_EQ(StableEntryPath::removeShim(), std::nullopt);
        EXPECT_FALSE(fs::exists(fs::symlink_status(shim)));
        EXPECT_FALSE(fs::exists(contract));
    }
}

// A link cannot be locked: whoever makes the entry's temporary link holds the shim folder locked
// meanwhile. A temporary link found while the folder can be locked was left by a maker that was
// killed and goes with the next install or uninstall; one made under a lock held now stays, and so
// does anything of that name that is no link.
TEST_F(InstallLocations, StaleTemporaryLinksOfTheShimGoAndALiveOneStays) {
    variables.set("LIRVEX_SHIM_DIR", (root / "shims").string());
    variables.set("LIRVEX_HOOK_CONTRACT", (root / "state" / "contract.json").string());
    auto lirvex = program("bin/lirvex");
    const auto temporary = root / "shims" / ".lirvex.lirvex-0123456789abcdef";
    const auto notALink = dir.write("shims/.lirvex.lirvex-fedcba9876543210", "a file of that name");
    ASSERT_TRUE(StableEntryPath::ensureShim(lirvex));

    fs::create_symlink(lirvex, temporary);
    {
        // Another maker at work: its lock is on its own open of the folder.
        const FileDescriptor held(::open((root / "shims").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        StableEntryPath::removeStaleTemporaries();
        EXPECT_TRUE(isLink(temporary));
    }
    StableEntryPath::removeStaleTemporaries();
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_EQ(TempDir::read(notALink), "a file of that name");

    fs::create_symlink("/nowhere", temporary);
    ASSERT_TRUE(StableEntryPath::ensureShim(lirvex));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));

    // Left behind, it no longer keeps the emptied folder from going.
    fs::create_symlink(lirvex, temporary);
    fs::remove(notALink);
    StableEntryPath::removeShim();
    EXPECT_FALSE(fs::exists(root / "shims"));
}

}  // namespace
}  // namespace lirvex
