/*
 * Tests MCPRegistrationStore, which keeps one server's entry, command then arguments under the
 * server name at a key path, in a client's settings file in JSON, JSONC, TOML or YAML. The
 * parameterized suite runs one life cycle over each format's FormatCase. A missing file is created
 * only by upsert, an up-to-date entry is left byte for byte, an entry with an extra member is read
 * as stale and replaced, and broken text is refused without touching the file. probe answers
 * Missing, Registered with what it read, or Unknown, while status, isInstalled, preview, upsert
 * and remove throw ConfigEditorError on text they cannot read.
 */
#include "tests/providers/ConfigEditorTestSupport.h"

namespace lirvex {
namespace {

using test::TempDir;
using Store = MCPRegistrationStore;
using Probe = MCPRegistrationStore::Probe;

// The server every test registers; the up-to-date fixtures hold exactly this command and these
// arguments.
const Store::Server server{"lirvex", "/usr/local/bin/lirvex", {"mcp", "--provider", "claude"}};

// One format's file shapes, all holding (or failing to hold) the same server.
struct FormatCase {
    ConfigLocation::Format format;
    // Where the servers table sits: mcpServers for the JSON family and YAML, mcp_servers for TOML.
    std::vector<std::string> keyPath;
    std::string upToDate;      // the wanted entry, members in another order, among other content
    std::string extraMember;   // the wanted command and arguments plus a member of the person's own
    std::string broken;        // not readable as the format
    std::string commandNumber; // an entry whose command is not a text
    std::string mixedArgs;     // arguments mixing texts and numbers
};

// Names the case in test listings and failures instead of dumping the struct's bytes.
void PrintTo(const FormatCase& value, std::ostream* out) { *out << rawValue(value.format); }

// Each up-to-date text differs in bytes from what the store would write, through reversed members,
// trailing commas, comments, single quotes in TOML or flow lists in YAML, yet must read as up to
// date. The broken texts are cut short or, for YAML, hold two documents, and the JSONC command
// case has no command at all.
const FormatCase formats[] = {
    {ConfigLocation::Format::json, {"mcpServers"},
     "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"lirvex\": {\"args\": [\"mcp\", \"--provider\", \"claude\"], "
     "\"command\": \"/usr/local/bin/lirvex\"}\n  }\n}\n",
     "{\n  \"mcpServers\": {\n    \"lirvex\": {\"command\": \"/usr/local/bin/lirvex\", \"args\": [\"mcp\", \"--provider\", "
     "\"claude\"], \"env\": {}}\n  }\n}\n",
     "{\n  \"mcpServers\": {\n", "{\"mcpServers\": {\"lirvex\": {\"command\": 5}}}",
     "{\"mcpServers\": {\"lirvex\": {\"command\": \"x\", \"args\": [\"a\", 1, \"b\", null]}}}"},
    {ConfigLocation::Format::jsonc, {"mcpServers"},
     "// mine\n{\n  \"mcpServers\": {\n    /* ours */\n    \"lirvex\": {\"args\": [\"mcp\", \"--provider\", \"claude\",], "
     "\"command\": \"/usr/local/bin/lirvex\"},\n  },\n}\n",
     "{\n  \"mcpServers\": {\n    \"lirvex\": {\"command\": \"/usr/local/bin/lirvex\", \"args\": [\"mcp\", \"--provider\", "
     "\"claude\"], \"env\": {}}, // extra\n  }\n}\n",
     "{ /* open\n", "{\"mcpServers\": {\"lirvex\": {\"args\": []}}}",
     "{\"mcpServers\": {\"lirvex\": {\"command\": \"x\", \"args\": [\"a\", 1, \"b\", null]}}}"},
    {ConfigLocation::Format::toml, {"mcp_servers"},
     "model = \"o3\"\n\n[mcp_servers.lirvex]\nargs = [\"mcp\", \"--provider\", 'claude']  # ours\ncommand = \"/usr/local/bin/lirvex\"\n",
     "[mcp_servers.lirvex]\ncommand = \"/usr/local/bin/lirvex\"\nargs = [\"mcp\", \"--provider\", \"claude\"]\nenv = { A = \"1\" }\n",
     "[mcp_servers.lirvex\n", "[mcp_servers.lirvex]\ncommand = 5\n",
     "[mcp_servers.lirvex]\ncommand = \"x\"\nargs = [\"a\", 1, \"b\", 2.5]\n"},
    {ConfigLocation::Format::yaml, {"mcpServers"},
     "model: big\nmcpServers:\n  lirvex:\n    args: [mcp, \"--provider\", claude]\n    command: /usr/local/bin/lirvex\n",
     "mcpServers:\n  lirvex:\n    command: /usr/local/bin/lirvex\n    args:\n      - mcp\n      - \"--provider\"\n      - claude\n"
     "    env:\n      A: 1\n",
     "a: 1\n---\nb: 2\n", "mcpServers:\n  lirvex:\n    command: 5\n",
     "mcpServers:\n  lirvex:\n    command: x\n    args: [a, 1, b, ~]\n"},
};

class MCPRegistrationStoreTest : public ::testing::TestWithParam<FormatCase> {
protected:
    TempDir dir;
    // One folder down, so the missing-file test can check that the client folder is not created
    // before an upsert.
    std::filesystem::path file = dir / "client/settings";

    // A fresh store per call, with the display path apart from the real file and the key path from
    // the format's case.
    Store store() const { return Store(ConfigLocation{GetParam().format, "~/client/settings", GetParam().keyPath}, file, server); }
    void write(const std::string& text) const { dir.write("client/settings", text); }
};

TEST_P(MCPRegistrationStoreTest, MissingFileIsCreatedOnlyByUpsert) {
    // Before any write the file is missing, remove has nothing to do, and preview computes the new
    // text without creating the client folder.
    const Store registration = store();
    EXPECT_EQ(registration.probe(), Probe(Probe::Missing{}));
    EXPECT_EQ(registration.status(), Store::Status::absent);
    EXPECT_FALSE(registration.isInstalled());
    EXPECT_FALSE(registration.remove());
    EXPECT_FALSE(std::filesystem::exists(dir / "client"));
    const auto preview = registration.preview();
    EXPECT_EQ(preview.before, "");
    EXPECT_TRUE(preview.changed());
    EXPECT_FALSE(std::filesystem::exists(dir / "client"));

    EXPECT_TRUE(registration.upsert());
    // The file written must be exactly the text the earlier preview promised.
    EXPECT_EQ(TempDir::read(file), preview.after);
    EXPECT_EQ(registration.probe(), Probe(Probe::Registered{server.command, server.args}));
    EXPECT_EQ(registration.status(), Store::Status::upToDate);
    EXPECT_TRUE(registration.isInstalled());
    EXPECT_FALSE(registration.preview().changed());

    // Comparing FileStamp before and after shows the unchanged upsert left the file as it was.
    const auto before = test::FileStamp::of(file);
    EXPECT_FALSE(registration.upsert());
    EXPECT_EQ(test::FileStamp::of(file), before);

    EXPECT_TRUE(registration.remove());
    EXPECT_FALSE(registration.remove());
    EXPECT_EQ(registration.status(), Store::Status::absent);
}

TEST_P(MCPRegistrationStoreTest, UpToDateEntryIsNeverRewritten) {
    write(GetParam().upToDate);
    const Store registration = store();
    EXPECT_EQ(registration.status(), Store::Status::upToDate);
    EXPECT_EQ(registration.probe(), Probe(Probe::Registered{server.command, server.args}));
    EXPECT_FALSE(registration.preview().changed());
    const auto before = test::FileStamp::of(file);
    EXPECT_FALSE(registration.upsert());
    EXPECT_EQ(test::FileStamp::of(file), before);
    EXPECT_EQ(TempDir::read(file), GetParam().upToDate);

    // Removal leaves the rest of the file; putting the entry back makes it up to date again.
    EXPECT_TRUE(registration.remove());
    EXPECT_FALSE(registration.isInstalled());
    EXPECT_TRUE(registration.upsert());
    EXPECT_EQ(registration.status(), Store::Status::upToDate);
}

TEST_P(MCPRegistrationStoreTest, ExtraMemberReadsAsStaleAndIsReplaced) {
    write(GetParam().extraMember);
    const Store registration = store();
    // The extra env member makes the entry differ from the wanted value, so status is stale,
    // although probe reads the same command and arguments and isInstalled is true.
    EXPECT_EQ(registration.status(), Store::Status::stale);
    EXPECT_EQ(registration.probe(), Probe(Probe::Registered{server.command, server.args}));
    EXPECT_TRUE(registration.isInstalled());
    const auto preview = registration.preview();
    EXPECT_TRUE(preview.changed());
    EXPECT_EQ(preview.before, GetParam().extraMember);
    EXPECT_EQ(TempDir::read(file), GetParam().extraMember);  // a preview writes nothing
    EXPECT_TRUE(registration.upsert());
    EXPECT_EQ(TempDir::read(file), preview.after);
    EXPECT_EQ(registration.status(), Store::Status::upToDate);
    EXPECT_FALSE(registration.preview().changed());
}

TEST_P(MCPRegistrationStoreTest, BrokenFileReadsAsUnknownAndIsNeverRewritten) {
    write(GetParam().broken);
    const Store registration = store();
    const auto before = test::FileStamp::of(file);
    // probe does not throw on broken text but answers Unknown; every other call throws, and the
    // stamp shows the file untouched.
    EXPECT_EQ(registration.probe(), Probe(Probe::Unknown{}));
    EXPECT_THROW(registration.status(), ConfigEditorError);
    EXPECT_THROW(registration.isInstalled(), ConfigEditorError);
    EXPECT_THROW(registration.preview(), ConfigEditorError);
    EXPECT_THROW(registration.upsert(), ConfigEditorError);
    EXPECT_THROW(registration.remove(), ConfigEditorError);
    EXPECT_EQ(test::FileStamp::of(file), before);
    EXPECT_EQ(TempDir::read(file), GetParam().broken);

    // Bytes that are not UTF-8 draw the same unreadable reason under every format.
    write("\xFF\xFE not text");
    EXPECT_EQ(registration.probe(), Probe(Probe::Unknown{}));
    auto error = test::editorError([&] { registration.upsert(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ConfigEditorError(ConfigEditorError::Kind::unreadable, file.string(), "不是 UTF-8 文本"));
}

TEST_P(MCPRegistrationStoreTest, ProbeReadsOnlyATextCommandAndTextArguments) {
    write(GetParam().commandNumber);
    // A command that is not text, or absent as in the JSONC case, leaves probe unable to read the
    // entry.
    EXPECT_EQ(store().probe(), Probe(Probe::Unknown{}));
    write(GetParam().mixedArgs);
    // Non-text arguments are dropped rather than refused: "a", 1, "b", null read as a and b. The
    // entry still differs from the wanted one, so status is stale.
    EXPECT_EQ(store().probe(), Probe(Probe::Registered{"x", {"a", "b"}}));
    EXPECT_EQ(store().status(), Store::Status::stale);
}

// Each instance is named by the format's raw value, as PrintTo names it in failures.
INSTANTIATE_TEST_SUITE_P(EveryFormat, MCPRegistrationStoreTest, ::testing::ValuesIn(formats),
                         [](const auto& info) { return std::string(rawValue(info.param.format)); });

// Why a file cannot be read, as the person is told: the system's reason when it gives no bytes, the
// format's fault when the bytes are not the format; nothing for a file that reads, whatever entry it
// holds, or for no file.
TEST(MCPRegistrationStoreReasonTest, NamesTheSystemsReasonOrTheFormatsFault) {
    using Format = ConfigLocation::Format;
    TempDir dir;
    const auto file = dir / "client/settings";
    struct Case {
        const char* name;
        Format format;
        std::optional<std::string> text;  // none: a folder at the path
        std::optional<std::string> reason;
    };
    const std::string f = file.string();
    const Case cases[] = {
        {"a folder", Format::jsonc, std::nullopt, "读不了 " + f + "：Is a directory"},
        {"an open JSONC comment", Format::jsonc, "{\"a\": 1 /* open", "读不懂 " + f + "：不是合法 JSONC（字节 8：块注释没有闭合）"},
        {"an open TOML table header", Format::toml, "a = 1\n\n[a", "读不懂 " + f + "：第 3 行表头没有闭合"},
        {"servers that are no object", Format::json, "{\"mcpServers\": 5}", "读不懂 " + f + "：mcpServers 不是对象"},
        {"bytes that are no text", Format::toml, "\xFF\xFE = 1\n", "读不懂 " + f + "：不是 UTF-8 文本"},
        {"readable JSONC", Format::jsonc, "// mine\n{\"mcpServers\": {\"lirvex\": {\"command\": 5},},}\n", std::nullopt},
        {"readable TOML", Format::toml, "[mcp_servers.other]\ncommand = \"x\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each row, so one row's folder or file never stands in for the next.
        std::filesystem::remove_all(dir / "client");
        if (c.text) {
            dir.write("client/settings", *c.text);
        } else {
            // Creating the whole path as directories puts a folder where the settings file would
            // be.
            std::filesystem::create_directories(file);
        }
        const std::vector<std::string> keyPath{c.format == Format::toml ? "mcp_servers" : "mcpServers"};
        const Store registration(ConfigLocation{c.format, "~/client/settings", keyPath}, file, server);
        EXPECT_EQ(registration.unreadableReason(), c.reason);
        if (c.reason) {
            // Whenever a reason is given, the probe must answer Unknown as well.
            EXPECT_EQ(registration.probe(), Probe(Probe::Unknown{}));
        }
    }
    std::filesystem::remove_all(dir / "client");
    // A missing file has no reason, and neither does a path whose parent folder is a regular file.
    const Store missing(ConfigLocation{Format::jsonc, "~/client/settings", {"mcpServers"}}, file, server);
    EXPECT_EQ(missing.unreadableReason(), std::nullopt);
    dir.write("client", "a file where the folder would be");
    EXPECT_EQ(missing.unreadableReason(), std::nullopt);
}

TEST(MCPRegistrationStoreEntryTest, EntryIsCommandThenArgumentsUnderTheServerName) {
    const Store registration(ConfigLocation{ConfigLocation::Format::toml, "~/.codex/config.toml", {"mcp_servers"}},
                             "/tmp/none", server);
    // entry() matches test::serverEntry under the TOML key path, with command as its first member
    // and args as its second.
    EXPECT_EQ(registration.entry(), test::serverEntry({"mcp_servers"}));
    const ConfigEntry entry = registration.entry();
    const auto& members = *entry.value.members();
    EXPECT_EQ(members[0].key, "command");
    EXPECT_EQ(members[1].key, "args");
    // Preview takes the text before and after; changed() is false only for identical bytes, as the
    // next check with two spellings of one letter shows.
    EXPECT_EQ((Store::Preview{"a", "a"}).changed(), false);
    EXPECT_EQ((Store::Preview{"e\xCC\x81", "\xC3\xA9"}).changed(), true);  // bytes differ, text is equal
}

}  // namespace
}  // namespace lirvex
