// Listing annotations and outputs tells a database that is not there (nothing to list) from one
// that is there but cannot be read: the second is an error with the system's reason, never an
// empty list.
#include "tests/lirvex-annotations/AnnotationsProgramSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace lirvex::test {
namespace {

namespace fs = std::filesystem;

// A listing command and what it prints when there is no database.
struct Listing {
    std::vector<std::string> arguments;
    std::string nothing;  // standard output without a database
    std::string prefix;   // what its error lines begin with
};

const std::vector<Listing> listings = {
    {{"annotations", "list"}, "没有批注。\n", "lirvex annotations: 批注库打不开（"},
    {{"annotations", "list", "--json"}, "[]\n", "lirvex annotations: 批注库打不开（"},
    {{"annotations", "list", "--unread", "--client", "codex"}, "没有批注。\n", "lirvex annotations: 批注库打不开（"},
    {{"outputs", "list"}, "没有登记过的产出。\n", "lirvex outputs: 批注库打不开："},
    {{"outputs", "list", "--json"}, "[]\n", "lirvex outputs: 批注库打不开："},
};

std::string described(const Listing& listing) {
    std::string text;
    for (const auto& argument : listing.arguments) text += argument + " ";
    return text;
}

// One line on standard error and nothing on standard output.
void expectOneErrorLine(const ProgramRun& run, const Listing& listing, const std::string& reason) {
    EXPECT_EQ(run.exitCode, 1) << described(listing);
    EXPECT_EQ(run.output, "") << described(listing);
    EXPECT_TRUE(run.error.starts_with(listing.prefix)) << described(listing) << run.error;
    EXPECT_NE(run.error.find(reason), std::string::npos) << described(listing) << run.error;
    EXPECT_TRUE(run.error.ends_with("\n") && run.error.find('\n') == run.error.size() - 1) << run.error;
}

class DatabaseAccessTest : public ProgramFixture {
protected:
    ProgramRun lirvexOver(const fs::path& database, const std::vector<std::string>& arguments) const {
        auto values = variables();
        values["LIRVEX_ANNOTATION_DB"] = database.string();
        return runProgram(LIRVEX_PROGRAM, arguments, values, scratch());
    }
};

TEST_F(DatabaseAccessTest, OnlyAMissingFileOrFolderMeansNothingToList) {
    dir.write("folder/placeholder", "");
    dir.write("plain-file", "not a folder");
    dir.write("garbage/annotations.sqlite", std::string(4096, 'x'));
    struct Case {
        std::string name;
        fs::path database;
        std::optional<std::string> reason;  // none: listed as nothing
        std::optional<std::string> exactText;  // the whole store text, where this system words it
    };
    const fs::path throughFile = dir / "plain-file/annotations.sqlite";
    const Case cases[] = {
        {"missing folder", dir / "no-such-folder/deeper/annotations.sqlite", std::nullopt, std::nullopt},
        {"missing file", dir / "folder/annotations.sqlite", std::nullopt, std::nullopt},
        {"a file where a folder should be", throughFile, "Not a directory",
         throughFile.string() + "：Not a directory"},
        {"not a database", dir / "garbage/annotations.sqlite", "file is not a database", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& listing : listings) {
            const auto run = lirvexOver(c.database, listing.arguments);
            if (!c.reason) {
                EXPECT_EQ(run.exitCode, 0) << described(listing) << run.error;
                EXPECT_EQ(run.output, listing.nothing) << described(listing);
                EXPECT_EQ(run.error, "") << described(listing);
                continue;
            }
            expectOneErrorLine(run, listing, *c.reason);
            if (c.exactText) {
                const std::string expected = listing.arguments[0] == "outputs"
                                                 ? listing.prefix + *c.exactText + "\n"
                                                 : listing.prefix + *c.exactText + "）\n";
                EXPECT_EQ(run.error, expected) << described(listing);
            }
        }
    }
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
    EXPECT_FALSE(fs::exists(dir / "folder/annotations.sqlite"));
    EXPECT_EQ(TempDir::read(dir / "garbage/annotations.sqlite"), std::string(4096, 'x'));
}

TEST_F(DatabaseAccessTest, GettingFromADatabaseThatCannotBeLookedAtNamesTheReason) {
    dir.write("plain-file", "not a folder");
    const fs::path database = dir / "plain-file/annotations.sqlite";
    const auto run = lirvexOver(database, {"annotations", "get", "0A1B2C3D-0000-4000-8000-000000000001"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error, "lirvex annotations get: 批注库打不开（" + database.string() + "：Not a directory）\n");
}

// Whether the user nobody may run `test -x` on the path: every folder above it searchable, and the
// path itself searchable or executable.
bool nobodyReaches(const fs::path& path, const fs::path& scratch) {
    const auto run = runProgram("/usr/bin/setpriv",
                                {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/test", "-x",
                                 path.string()},
                                {}, scratch);
    return run.exitCode == 0;
}

// A folder the user nobody can pass through, made for one test and removed after it: below the
// temporary folder when nobody can reach that, else below "/tmp".
class PassableFolder {
public:
    PassableFolder() {
        const auto scratch = probe_.path();
        ::chmod(scratch.c_str(), 0711);
        if (nobodyReaches(scratch, scratch)) {
            path_ = scratch / "passable";
            fs::create_directory(path_);
        } else {
            std::string pattern = "/tmp/lirvex-test-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) return;
            path_ = pattern;
            removeAfter_ = true;
        }
        ::chmod(path_.c_str(), 0711);
    }
    ~PassableFolder() {
        std::error_code ignored;
        if (removeAfter_) fs::remove_all(path_, ignored);
    }
    PassableFolder(const PassableFolder&) = delete;
    PassableFolder& operator=(const PassableFolder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    TempDir probe_;
    fs::path path_;
    bool removeAfter_ = false;
};

// The built program run as the user nobody, against a data folder that root made and closed to
// other users (as one made by a program run with sudo is). Its own home, settings, temporary and
// working folders are nobody's.
class UnreadableDataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "file modes do not bind root; a second user needs a root test run";
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no /usr/bin/setpriv to run as nobody";
        folder_.emplace();
        ASSERT_FALSE(folder_->path().empty()) << "no folder nobody can pass through";
        for (const char* own : {"home", "config", "cache", "state", "runtime", "tmp", "work"}) {
            fs::create_directories(*folder_ / own);
            ASSERT_EQ(::chown((*folder_ / own).c_str(), 65534, 65534), 0);
            ::chmod((*folder_ / own).c_str(), 0700);
        }
        fs::create_directories(lirvexData());
        ::chmod((*folder_ / "data").c_str(), 0755);
        program_ = LIRVEX_PROGRAM;
        if (!nobodyReaches(program_, folder_->path())) {
            // The build lies where nobody cannot go: the program is run from a copy.
            program_ = *folder_ / "lirvex";
            fs::copy_file(LIRVEX_PROGRAM, program_);
            ::chmod(program_.c_str(), 0755);
        }
        ASSERT_TRUE(nobodyReaches(program_, folder_->path()));

        // One delivered annotation in the working folder, and an output beside it.
        AnnotationStore store(database(), AnnotationStoreRole::app);
        auto submitted = awaitCompletion<Result<Annotation, AnnotationStoreError>>([&](auto done) {
            store.submit({{(work() / "a.md").string(), std::nullopt}, AnnotationScope::document(), "看全文",
                          std::nullopt, std::nullopt, {}},
                         1700000000, AnnotationState::delivered, done);
        });
        ASSERT_TRUE(submitted.ok());
        annotationID = UUID::canonical(submitted.value().id).value_or("<no id>");
        ASSERT_TRUE(
            store.registerOutputSync({{(work() / "out.md").string(), std::nullopt}, "codex", "摘要", {}}, 1700000100)
                .ok());
    }

    fs::path work() const { return *folder_ / "work"; }
    fs::path lirvexData() const { return *folder_ / "data/Lirvex"; }
    fs::path database() const { return lirvexData() / "annotations.sqlite"; }

    ProgramRun asNobody(const std::vector<std::string>& arguments, const std::string& input = "") const {
        std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program_.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::map<std::string, std::string> values;
        for (const auto& [name, folder] : std::vector<std::pair<std::string, std::string>>{
                 {"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                 {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "runtime"},
                 {"TMPDIR", "tmp"}}) {
            values[name] = (*folder_ / folder).string();
        }
        if (input.empty()) return runProgram("/usr/bin/setpriv", all, values, work());
        // The hook reads its event from standard input.
        const auto file = output_.write("input.json", input);
        std::string command = "exec \"$0\"";
        for (std::size_t i = 0; i < all.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
        std::vector<std::string> shell = {"-c", command + " < '" + file.string() + "'", "/usr/bin/setpriv"};
        shell.insert(shell.end(), all.begin(), all.end());
        return runProgram("/bin/sh", shell, values, work());
    }

    // The data folder and the database, as root left them.
    struct Closed {
        std::string name;
        mode_t folderMode;
        mode_t fileMode;
    };
    const std::vector<Closed> closings = {{"data folder 0700", 0700, 0600}, {"database 0600", 0755, 0600}};
    void close(const Closed& closed) const {
        ::chmod(lirvexData().c_str(), closed.folderMode);
        ::chmod(database().c_str(), closed.fileMode);
    }

    std::string annotationID;

private:
    std::optional<PassableFolder> folder_;
    TempDir output_;
    fs::path program_;
};

TEST_F(UnreadableDataFolderTest, ListingIsAnErrorWithTheSystemsReason) {
    for (const auto& closed : closings) {
        SCOPED_TRACE(closed.name);
        close(closed);
        for (const auto& listing : listings) {
            expectOneErrorLine(asNobody(listing.arguments), listing, "Permission denied");
        }
        const Listing get{{"annotations", "get", annotationID}, "", "lirvex annotations get: 批注库打不开（"};
        expectOneErrorLine(asNobody(get.arguments), get, "Permission denied");
    }
    close(closings.front());
    EXPECT_EQ(asNobody({"annotations", "list"}).error,
              "lirvex annotations: 批注库打不开（" + database().string() + "：Permission denied）\n");

    // Handed to nobody, the same database lists its annotation: only the modes turned it away.
    for (const auto& entry : fs::recursive_directory_iterator(lirvexData())) {
        ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(lirvexData().c_str(), 65534, 65534), 0);
    const auto readable = asNobody({"annotations", "list"});
    EXPECT_EQ(readable.exitCode, 0) << readable.error;
    EXPECT_NE(readable.output.find("- " + annotationID + "｜"), std::string::npos) << readable.output;
}

TEST_F(UnreadableDataFolderTest, GettingSaysThePickupAStoreOfAnotherUserTurnedAwayWasNotRecorded) {
    // The annotation database is nobody's; the collaboration store beside it is root's alone.
    for (const auto& entry : fs::recursive_directory_iterator(lirvexData())) {
        ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(lirvexData().c_str(), 65534, 65534), 0);
    const fs::path store = lirvexData() / "store";
    fs::create_directories(store);
    ::chmod(store.c_str(), 0700);

    const auto run = asNobody({"annotations", "get", annotationID});
    EXPECT_EQ(run.exitCode, 0) << run.error;
    EXPECT_NE(run.output.find("ID：" + annotationID + "\n"), std::string::npos) << run.output;
    EXPECT_TRUE(run.error.starts_with("lirvex annotations get: 未能记为已取（") &&
                run.error.ends_with("），这条批注仍算未读\n"))
        << run.error;
    EXPECT_EQ(run.error.find('\n'), run.error.size() - 1) << run.error;
    EXPECT_NE(run.error.find("Permission denied"), std::string::npos) << run.error;
    EXPECT_TRUE(fs::is_empty(store));
}

TEST_F(UnreadableDataFolderTest, TheHookStillAnswersNothing) {
    const std::string event =
        nlohmann::json{{"hook_event_name", "UserPromptSubmit"}, {"cwd", work().string()}, {"session_id", "S1"}}.dump();
    for (const auto& closed : closings) {
        SCOPED_TRACE(closed.name);
        close(closed);
        const auto run = asNobody({"hook", "codebuddy"}, event);
        EXPECT_EQ(run.exitCode, 0) << run.error;
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.error, "");
    }
}

}  // namespace
}  // namespace lirvex::test
