/*
 * Runs the program named by LIRVEX_FAKE_READER as a child process and checks what it replies over
 * a Unix socket. A JSON script tells the child its socket path, its log files and how to answer
 * each method. FakeReader starts the child with its standard output on a pipe and waits for a
 * single "ready" line before any client connects. Its destructor sends SIGTERM and reaps the
 * child, so the child lives only as long as the scope that holds it. The test opens one connection
 * per request and compares each reply line or error code. It reads the event and launch logs only
 * after that scope has ended.
 */
#include "LirvexCore/platform/UnixSocket.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

// posix_spawn takes the environment explicitly; passing environ lets the child inherit the test's
// environment.
extern char** environ;

namespace lirvex {
namespace {

using json = nlohmann::json;

// Each call makes a new deadline, so every wait gets its own full limit instead of sharing one.
UnixSocket::Deadline patience() { return UnixSocket::deadlineAfter(20); }

// The fake reader as a child process, ended when the test ends.
class FakeReader {
public:
    // argv is the reader path, then the extra arguments, then the script path; the launch log
    // check at the end of the test expects this order.
    FakeReader(const std::filesystem::path& script, std::vector<std::string> arguments = {}) {
        int out[2];
        // O_CLOEXEC keeps both pipe ends out of the child. The dup2 copy onto descriptor 1 does
        // not carry the flag, so that copy is the only write end the child gets.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> words = {LIRVEX_FAKE_READER};
        words.insert(words.end(), arguments.begin(), arguments.end());
        words.push_back(script.string());
        std::vector<char*> argv;
        // argv points into the strings held by words, so words must outlive the posix_spawn call.
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ready_ = waitForReady(out[0]);
        ::close(out[0]);
    }
    // Waiting after SIGTERM ensures the child has exited, and stopped writing its logs, before the
    // test reads them.
    ~FakeReader() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool ready() const { return ready_; }

private:
    // "ready" on its standard output; the limit only keeps a broken build from hanging.
    static bool waitForReady(int fd) {
        std::string text;
        auto deadline = patience();
        // The loop stops at the first line feed, at the deadline, or on end of file or a read
        // error. poll's one-second timeout only makes the loop check the deadline again.
        while (text.find('\n') == std::string::npos && UnixSocket::Clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0) continue;
            char buffer[64];
            ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count <= 0) break;
            text.append(buffer, static_cast<std::size_t>(count));
        }
        // Only exactly "ready\n" counts; any extra bytes that arrived in the same read make this
        // false.
        return text == "ready\n";
    }

    pid_t pid_ = -1;
    bool ready_ = false;
};

// Parses the file as one JSON value per line; json::parse throws on a malformed or empty line,
// which fails the test.
std::vector<json> readEvents(const std::filesystem::path& file) {
    std::vector<json> events;
    std::istringstream lines(test::TempDir::read(file));
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    return events;
}

TEST(FakeReaderTest, AnswersFromItsScript) {
    test::TempDir folder;
    const std::string socketPath = (folder / "Lirvex" / "mcp.sock").string();
    // build_stamp is the reader's own build, and a request whose cli_build differs gets a
    // version_mismatch warning. Each method entry picks one behavior: a fixed result or error, a
    // list of answers used in turn, a delay, raw bytes, a close after partial output, an oversized
    // result, or no answer at all.
    json script = {
        {"socket", socketPath},
        {"log", (folder / "events.jsonl").string()},
        {"launch_log", (folder / "launches.txt").string()},
        {"ready_file", (folder / "ready").string()},
        {"build_stamp", {{"version", "0.1.4"}, {"build", "7"}, {"bundle_path", "/A/Lirvex.app"}, {"plist_modified", 1}}},
        {"methods",
         {
             {"fixed", {{"result", {{"a", 1}}}}},
             {"refuse", {{"error", "不行"}}},
             {"turns", json::array({{{"error", "先不"}}, {{"result", {{"turn", 2}}}}})},
             {"slow", {{"delay_ms", 20}, {"result", {{"slow", true}}}}},
             {"junk", {{"raw", "not json\n"}}},
             {"partial", {{"raw", "{\"id\":1,"}, {"close", true}}},
             {"long", {{"raw_repeat", "xy"}, {"raw_count", 524289}}},
             {"big", {{"result_bytes", 1048576}}},
             {"never", {{"never", true}}},
         }},
    };
    auto scriptPath = folder.write("script.json", script.dump());
    {
        FakeReader reader(scriptPath, {"--lirvex-background-service"});
        ASSERT_TRUE(reader.ready());
        EXPECT_EQ(test::TempDir::read(folder / "ready"), "ready\n");

        struct Case {
            const char* name;
            std::string request;
            int error;
            std::string line;
            // Twenty seconds unless a case waits on purpose; the never-answered case uses 0.2 so
            // its ETIMEDOUT comes quickly.
            double seconds = 20;
        };
        const std::string otherBuild =
            R"("cli_build":{"build":"8","bundle_path":"/B/Lirvex.app","plist_modified":1,"version":"0.1.4"})";
        // The order matters. The three "turns" cases expect the two scripted answers in sequence,
        // with the last one repeated once the list runs out, across separate connections. For
        // "long", 524289 repeats of "xy" is 1,048,578 bytes without a line feed, two past the
        // limit given to receiveLine, hence EMSGSIZE.
        const std::vector<Case> cases = {
            {"fixed reply", R"({"id":1,"method":"fixed"})", 0, R"({"id":1,"ok":true,"result":{"a":1}})"},
            {"other build warned", "{\"id\":1,\"method\":\"fixed\"," + otherBuild + "}", 0,
             R"({"id":1,"ok":true,"result":{"a":1},"warnings":["version_mismatch"]})"},
            {"refusal", R"({"id":1,"method":"refuse"})", 0, R"({"error":"不行","id":1,"ok":false})"},
            {"first turn", R"({"id":1,"method":"turns"})", 0, R"({"error":"先不","id":1,"ok":false})"},
            {"second turn", R"({"id":1,"method":"turns"})", 0, R"({"id":1,"ok":true,"result":{"turn":2}})"},
            {"last turn repeats", R"({"id":1,"method":"turns"})", 0, R"({"id":1,"ok":true,"result":{"turn":2}})"},
            {"delayed", R"({"id":1,"method":"slow"})", 0, R"({"id":1,"ok":true,"result":{"slow":true}})"},
            {"not JSON", R"({"id":1,"method":"junk"})", 0, "not json"},
            {"closed mid-line", R"({"id":1,"method":"partial"})", ECONNRESET, ""},
            {"longer than a frame", R"({"id":1,"method":"long"})", EMSGSIZE, ""},
            {"too large for the bridge", R"({"id":1,"method":"big"})", 0,
             R"({"error":"响应超过 1 MiB 传输上限；请缩小文件清单或请求范围后重试。","id":1,"ok":false})"},
            {"unknown method", R"({"id":1,"method":"nope"})", 0, R"({"error":"未知方法：nope","id":1,"ok":false})"},
            {"never answered", R"({"id":1,"method":"never"})", ETIMEDOUT, "", 0.2},
        };
        for (const auto& testCase : cases) {
            SCOPED_TRACE(testCase.name);
            // A fresh connection per case keeps a stream broken by one case, reset or oversized,
            // from affecting the next.
            UnixSocket client;
            ASSERT_EQ(client.connect(socketPath, patience()), 0);
            ASSERT_EQ(client.sendAll(testCase.request + "\n", patience()), 0);
            std::string line;
            std::string pending;
            EXPECT_EQ(client.receiveLine(line, pending, 1'048'576, UnixSocket::deadlineAfter(testCase.seconds)),
                      testCase.error);
            EXPECT_EQ(line, testCase.line);
        }
    }

    // Every request line as it was written, and every connection's end.
    auto events = readEvents(folder / "events.jsonl");
    // Only the first connection's events are checked: its request line exactly as sent, then its
    // disconnect under the same connection value, whatever that value is.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], (json{{"event", "line"}, {"connection", events[0]["connection"]},
                               {"line", R"({"id":1,"method":"fixed"})"}}));
    EXPECT_EQ(events[1], (json{{"event", "disconnect"}, {"connection", events[0]["connection"]}}));
    // One line holding the arguments that followed the program path shows that the child was
    // launched exactly once.
    EXPECT_EQ(test::TempDir::read(folder / "launches.txt"),
              "--lirvex-background-service " + scriptPath.string() + "\n");
}

}  // namespace
}  // namespace lirvex
