/*
 * Drives MCPBridge through a transport that records what it sends and which connections it closes,
 * feeding request bytes straight into the data callback the bridge's factory hands over. The table
 * test checks which requests are rejected, how ids are echoed, how results, errors and the
 * version_mismatch warning are shaped, and how the caller's cli_build is compared with the
 * reader's own stamp. Other tests cover the 1 MiB reply-line limit, the MCPProtocol helpers used
 * directly, logging a mismatch once per caller build, MCPLineFramer's buffering and overflow, and
 * bridge start, stop and disconnects. Each table case builds its own BridgeFixture, so neither
 * framer state nor logged builds carry from one case to the next.
 */
#include "LirvexCore/collaboration/MCPBridge.h"
#include "LirvexCore/collaboration/MCPProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using json = nlohmann::json;

// A transport that hands every callback to the test directly, on the test's thread.
struct RecordingTransport : MCPTransport {
    // Filled by the fixture's factory; tests call these to play incoming bytes and disconnects for
    // a connection.
    MCPBridge::DataCallback onData;
    MCPBridge::DisconnectCallback onDisconnect;
    std::vector<std::string> sent;
    // Raw ids of closed connections, in the order the bridge closed them.
    std::vector<std::int64_t> closed;
    // Call counts for start and stop, checked by the lifecycle test.
    int starts = 0;
    int stops = 0;

    void start(const std::filesystem::path&) override { ++starts; }
    void stop() override { ++stops; }
    void send(std::string bytes, MCPConnectionID) override { sent.push_back(std::move(bytes)); }
    void close(MCPConnectionID connection) override { closed.push_back(connection.rawValue); }
};

// A bridge over a recording transport, with the reader's stamp set and a few methods.
struct BridgeFixture {
    // The factory returns a shared_ptr to this same object, so the test can keep inspecting it
    // after the bridge owns it.
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::vector<std::string> logLines;
    int factoryCalls = 0;
    std::unique_ptr<MCPBridge> bridge;

    // The factory stores the bridge's callbacks on the recording transport. The methods cover each
    // way a handler can complete: "ok" with a result, "none" with neither result nor error, "both"
    // with both (answered as a failure), "fail" with an error only, "params" echoing its params,
    // and "big" returning params.n copies of 'x'.
    BridgeFixture() {
        bridge = std::make_unique<MCPBridge>(
            "/nowhere/mcp.sock",
            [this](MCPBridge::DataCallback onData, MCPBridge::DisconnectCallback onDisconnect) {
                // Lets the lifecycle test see that starting makes the transport exactly once.
                ++factoryCalls;
                transport->onData = std::move(onData);
                transport->onDisconnect = std::move(onDisconnect);
                return std::shared_ptr<MCPTransport>(transport);
            },
            [this](std::string_view line) { logLines.emplace_back(line); });
        // The stamp is set before start. Requests carrying build "7" with these other fields count
        // as the same build; build "8" draws the warning.
        bridge->setBuildStamp(
            json{{"version", "0.1.4"}, {"build", "7"}, {"bundle_path", "/A/Lirvex.app"}, {"plist_modified", 100}});
        bridge->registerMethod("ok", MCPShortHandler([](const json&, MCPCompletion done) {
                                   done(json{{"done", true}}, std::nullopt);
                               }));
        bridge->registerMethod("none", MCPShortHandler([](const json&, MCPCompletion done) {
                                   done(std::nullopt, std::nullopt);
                               }));
        bridge->registerMethod("both", MCPShortHandler([](const json&, MCPCompletion done) {
                                   done(json{{"done", true}}, "E");
                               }));
        bridge->registerMethod("fail", MCPShortHandler([](const json&, MCPCompletion done) {
                                   done(std::nullopt, "拒绝");
                               }));
        bridge->registerMethod("params", MCPShortHandler([](const json& params, MCPCompletion done) {
                                   done(json{{"params", params}}, std::nullopt);
                               }));
        bridge->registerMethod("big", MCPShortHandler([](const json& params, MCPCompletion done) {
                                   done(json{{"data", std::string(params["n"].get<std::size_t>(), 'x')}},
                                        std::nullopt);
                               }));
        // start() runs the factory, so transport->onData exists only from here on.
        bridge->start();
    }

    // Everything the bridge sends for the bytes of one connection.
    std::vector<std::string> exchange(std::string_view bytes, std::int64_t connection = 1) {
        // Cleared first so the result holds only the replies to this chunk; the replies are
        // expected to be sent before onData returns.
        transport->sent.clear();
        transport->onData(MCPConnectionID(connection), bytes);
        return transport->sent;
    }
};

// nested(2) is "[[]]". Placed as a value inside the request object, which is one level itself,
// nested(511) makes 512 levels and nested(512) makes 513.
std::string nested(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

TEST(MCPProtocolTest, RequestsAndRepliesAtTheEdges) {
    // Every rejected request is answered with a null id, even when it carried an id of 7. Keys in
    // every expected reply appear in sorted order: error, id, ok, result, warnings.
    const std::string rejected = "{\"error\":\"请求不是合法 JSON 或缺 method\",\"id\":null,\"ok\":false}\n";
    const std::string done1 = "{\"id\":1,\"ok\":true,\"result\":{\"done\":true}}\n";
    const std::string otherBuild =
        R"("cli_build":{"build":"8","bundle_path":"/A/Lirvex.app","plist_modified":100,"version":"0.1.4"})";
    const std::string sameBuild =
        R"("cli_build":{"build":"7","bundle_path":"/A/Lirvex.app","plist_modified":100.0,"version":"0.1.4"})";
    // The method limit counts UTF-8 bytes: 256 'a' passes, 257 fails, and 86 three-byte characters
    // are 258 bytes, over the limit at only 86 characters.
    const std::string name256(256, 'a');
    std::string threeByte86;
    for (int i = 0; i < 86; ++i) threeByte86 += "文";

    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> replies;
    };
    // Worth noting in these rows: an id that is a string, fractional or beyond int64 is echoed as
    // is for an unknown method, but comes back as 0 when a handler answers. Params that are not an
    // object reach the handler as {}. A slash in output is written as "\/". A cli_build that is
    // not an object is ignored. The trailing "\r" stays in the line and is still parsed. The
    // warning appears only on success, and 100.0 matches a stamp's 100.
    const std::vector<Case> cases = {
        {"empty line", "\n", {rejected}},
        {"not JSON", "hello\n", {rejected}},
        {"bare string", "\"ok\"\n", {rejected}},
        {"id without method", "{\"id\":7}\n", {rejected}},
        {"explicit null id, method not a string", "{\"id\":null,\"method\":false}\n", {rejected}},
        {"method is a number", "{\"id\":7,\"method\":5}\n", {rejected}},
        {"top-level array", "[{\"id\":7,\"method\":\"ok\"}]\n", {rejected}},
        {"method of 256 bytes passes", "{\"id\":3,\"method\":\"" + name256 + "\"}\n",
         {"{\"error\":\"未知方法：" + name256 + "\",\"id\":3,\"ok\":false}\n"}},
        {"method of 257 bytes", "{\"id\":\"x\",\"method\":\"" + name256 + "a\"}\n",
         {"{\"error\":\"method 过长\",\"id\":\"x\",\"ok\":false}\n"}},
        {"86 three-byte characters", "{\"id\":9,\"method\":\"" + threeByte86 + "\"}\n",
         {"{\"error\":\"method 过长\",\"id\":9,\"ok\":false}\n"}},
        {"params an array", "{\"id\":4,\"method\":\"params\",\"params\":[1,2]}\n",
         {"{\"id\":4,\"ok\":true,\"result\":{\"params\":{}}}\n"}},
        {"params a string", "{\"id\":4,\"method\":\"params\",\"params\":\"p\"}\n",
         {"{\"id\":4,\"ok\":true,\"result\":{\"params\":{}}}\n"}},
        {"params passed on, slash escaped", "{\"id\":4,\"method\":\"params\",\"params\":{\"p\":\"/a\"}}\n",
         {"{\"id\":4,\"ok\":true,\"result\":{\"params\":{\"p\":\"\\/a\"}}}\n"}},
        {"cli_build not an object", "{\"cli_build\":\"x\",\"id\":1,\"method\":\"ok\"}\n", {done1}},
        {"string id to a handler", "{\"id\":\"abc\",\"method\":\"ok\"}\n",
         {"{\"id\":0,\"ok\":true,\"result\":{\"done\":true}}\n"}},
        {"string id to an unknown method", "{\"id\":\"abc\",\"method\":\"nope\"}\n",
         {"{\"error\":\"未知方法：nope\",\"id\":\"abc\",\"ok\":false}\n"}},
        {"fractional id to a handler", "{\"id\":1.5,\"method\":\"ok\"}\n",
         {"{\"id\":0,\"ok\":true,\"result\":{\"done\":true}}\n"}},
        {"id beyond 64 bits to a handler", "{\"id\":9223372036854775808,\"method\":\"ok\"}\n",
         {"{\"id\":0,\"ok\":true,\"result\":{\"done\":true}}\n"}},
        {"largest 64-bit id", "{\"id\":9223372036854775807,\"method\":\"ok\"}\n",
         {"{\"id\":9223372036854775807,\"ok\":true,\"result\":{\"done\":true}}\n"}},
        {"carriage return stays in the frame", "{\"id\":1,\"method\":\"ok\"}\r\n", {done1}},
        {"handler answers nothing", "{\"id\":1,\"method\":\"none\"}\n", {"{\"id\":1,\"ok\":true,\"result\":{}}\n"}},
        {"handler answers result and error", "{\"id\":1,\"method\":\"both\"}\n",
         {"{\"error\":\"E\",\"id\":1,\"ok\":false}\n"}},
        {"other build gets the warning", "{" + otherBuild + ",\"id\":1,\"method\":\"ok\"}\n",
         {"{\"id\":1,\"ok\":true,\"result\":{\"done\":true},\"warnings\":[\"version_mismatch\"]}\n"}},
        {"no warning in a failure", "{" + otherBuild + ",\"id\":1,\"method\":\"fail\"}\n",
         {"{\"error\":\"拒绝\",\"id\":1,\"ok\":false}\n"}},
        {"no warning in an unknown method", "{" + otherBuild + ",\"id\":1,\"method\":\"nope\"}\n",
         {"{\"error\":\"未知方法：nope\",\"id\":1,\"ok\":false}\n"}},
        {"same build, 100.0 for 100", "{" + sameBuild + ",\"id\":1,\"method\":\"ok\"}\n", {done1}},
        {"two requests in one chunk", "{\"id\":1,\"method\":\"ok\"}\n{\"id\":2,\"method\":\"fail\"}\n",
         {done1, "{\"error\":\"拒绝\",\"id\":2,\"ok\":false}\n"}},
        {"512 levels deep", "{\"id\":1,\"method\":\"ok\",\"x\":" + nested(511) + "}\n", {done1}},
        {"513 levels deep", "{\"id\":1,\"method\":\"ok\",\"x\":" + nested(512) + "}\n", {rejected}},
    };
    // A fresh fixture per case keeps the bridge's logged builds and framer buffers from affecting
    // later cases.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BridgeFixture fixture;
        EXPECT_EQ(fixture.exchange(testCase.request), testCase.replies);
        // No request here, however malformed, closes the connection; only line overflow does.
        EXPECT_TRUE(fixture.transport->closed.empty());
    }
}

// The largest reply line, newline included, is 1,048,576 bytes. Anything longer is replaced by the
// too-large error.
TEST(MCPProtocolTest, ReplyLineLimit) {
    // The reply to "big" is this text with n "x" between the quotes of "data".
    const std::string before = R"({"id":1,"ok":true,"result":{"data":")";
    const std::string after = R"("}})";
    // before is 36 bytes and after is 3, so fitting is 1,048,575 − 39 = 1,048,536; with the
    // newline the line is exactly 1,048,576 bytes.
    const std::size_t fitting = 1'048'575 - before.size() - after.size();
    const std::string tooLarge =
        "{\"error\":\"响应超过 1 MiB 传输上限；请缩小文件清单或请求范围后重试。\",\"id\":1,\"ok\":false}\n";

    BridgeFixture fixture;
    auto replies = fixture.exchange("{\"id\":1,\"method\":\"big\",\"params\":{\"n\":" + std::to_string(fitting) + "}}\n");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size(), 1'048'576u);
    EXPECT_EQ(replies[0], before + std::string(fitting, 'x') + after + "\n");

    replies = fixture.exchange("{\"id\":1,\"method\":\"big\",\"params\":{\"n\":" + std::to_string(fitting + 1) + "}}\n");
    EXPECT_EQ(replies, std::vector<std::string>{tooLarge});

    // The replacement keeps the identifier, unless the identifier alone would break the limit.
    EXPECT_EQ(MCPProtocol::encode(MCPProtocol::success("abc", json{{"d", std::string(1'048'576, 'x')}}, {})),
              "{\"error\":\"响应超过 1 MiB 传输上限；请缩小文件清单或请求范围后重试。\",\"id\":\"abc\",\"ok\":false}\n");
    // An id of 1,048,576 bytes could not fit in any reply under the limit, so the replacement
    // carries a null id.
    EXPECT_EQ(MCPProtocol::encode(MCPProtocol::failure(std::string(1'048'576, 'i'), "E")),
              "{\"error\":\"响应超过 1 MiB 传输上限；请缩小文件清单或请求范围后重试。\",\"id\":null,\"ok\":false}\n");

    // What the serializer cannot write is not sent at all.
    EXPECT_EQ(MCPProtocol::encode(MCPProtocol::success(1, json{{"n", std::nan("")}}, {})), std::nullopt);
    // A lone 0xFF byte is not valid UTF-8, so this string cannot be serialized either.
    EXPECT_EQ(MCPProtocol::encode(MCPProtocol::success(1, json{{"s", "\xff"}}, {})), std::nullopt);
}

TEST(MCPProtocolTest, WarningsAreNeverEmptyNorInFailures) {
    // A missing result becomes an empty object, and an empty warnings list leaves the key out
    // entirely.
    EXPECT_EQ(MCPProtocol::success(1, std::nullopt, {}), (json{{"id", 1}, {"ok", true}, {"result", json::object()}}));
    EXPECT_EQ(MCPProtocol::success(1, json{{"a", 1}}, {"w"}),
              (json{{"id", 1}, {"ok", true}, {"result", {{"a", 1}}}, {"warnings", {"w"}}}));
    // A failure carries only id, ok and error, never a warnings key.
    EXPECT_EQ(MCPProtocol::failure(nullptr, "E"), (json{{"id", nullptr}, {"ok", false}, {"error", "E"}}));
}

TEST(MCPProtocolTest, DecodedCallCarriesItsParts) {
    // decode keeps the id as whatever JSON it was (an array here) and drops keys it does not know,
    // such as "other".
    auto decoded = MCPProtocol::decode(
        R"({"id":[1],"method":"m","params":{"a":1},"cli_build":{"build":"1"},"other":true})");
    ASSERT_TRUE(std::holds_alternative<MCPProtocol::Call>(decoded));
    EXPECT_EQ(std::get<MCPProtocol::Call>(decoded),
              (MCPProtocol::Call{json::array({1}), "m", json{{"a", 1}}, json{{"build", "1"}}}));
    // With no id the call carries null; with no params it gets {}; with no cli_build it gets
    // nullopt.
    decoded = MCPProtocol::decode(R"({"method":"m"})");
    EXPECT_EQ(std::get<MCPProtocol::Call>(decoded), (MCPProtocol::Call{nullptr, "m", json::object(), std::nullopt}));
}

// The logged key seems to ignore build and version: builds 8 and 9 with the same bundle_path and
// plist_modified log once, a changed plist_modified logs again, and two stamps missing those
// fields share one key. So five mismatching requests give three log lines, while every reply still
// carries the warning.
TEST(MCPProtocolTest, MismatchIsLoggedOncePerCallerBuild) {
    BridgeFixture fixture;
    auto request = [](const std::string& build) {
        return "{\"cli_build\":" + build + ",\"id\":1,\"method\":\"ok\"}\n";
    };
    const std::string warned = "{\"id\":1,\"ok\":true,\"result\":{\"done\":true},\"warnings\":[\"version_mismatch\"]}\n";
    const std::vector<std::string> builds = {
        R"({"build":"8","bundle_path":"/B/Lirvex.app","plist_modified":5,"version":"0.1.4"})",
        R"({"build":"9","bundle_path":"/B/Lirvex.app","plist_modified":5,"version":"0.1.4"})",  // same key
        R"({"build":"8","bundle_path":"/B/Lirvex.app","plist_modified":6,"version":"0.1.4"})",
        R"({"build":"8"})",
        R"({"build":"9"})",  // same key "?#?"
    };
    for (const auto& build : builds) EXPECT_EQ(fixture.exchange(request(build)), std::vector<std::string>{warned});
    EXPECT_EQ(fixture.logLines, (std::vector<std::string>{
                                    "[Lirvex] MCP 调用方与本进程不是同一份构建：调用方 /B/Lirvex.app，本进程 /A/Lirvex.app",
                                    "[Lirvex] MCP 调用方与本进程不是同一份构建：调用方 /B/Lirvex.app，本进程 /A/Lirvex.app",
                                    "[Lirvex] MCP 调用方与本进程不是同一份构建：调用方 ?，本进程 /A/Lirvex.app",
                                }));

    // Without a stamp of its own the reader warns nobody.
    fixture.bridge->setBuildStamp(std::nullopt);
    // With the reader's stamp cleared, the same mismatching caller gets a plain reply.
    EXPECT_EQ(fixture.exchange(request(builds[0])),
              std::vector<std::string>{"{\"id\":1,\"ok\":true,\"result\":{\"done\":true}}\n"});
}

// A framer limited to 10 bytes. append returns the lines a chunk completes, without their line
// feeds, plus an overflow flag; the unfinished tail stays in buffer.
TEST(MCPProtocolTest, LineFramer) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<MCPLineFramer::Framing> framings;
        std::string heldAfter;
    };
    using F = MCPLineFramer::Framing;
    // Overflow is judged on held bytes plus the whole new chunk: in the "over" row 6 held plus 5
    // new is 11, over 10, even though its first line would be only 7 bytes. An overflow yields no
    // lines and empties the buffer, so the next chunk starts fresh.
    const std::vector<Case> cases = {
        {"two lines in one chunk", {"ab\ncd\n"}, {F{{"ab", "cd"}, false}}, ""},
        {"a line over chunks", {"ab", "c\nd"}, {F{{}, false}, F{{"abc"}, false}}, "d"},
        {"empty line", {"\n"}, {F{{""}, false}}, ""},
        {"carriage return kept", {"a\r\n"}, {F{{"a\r"}, false}}, ""},
        {"exactly the limit held", {"12345", "67890"}, {F{{}, false}, F{{}, false}}, "1234567890"},
        {"exactly the limit, line feed last", {"123456789\n"}, {F{{"123456789"}, false}}, ""},
        {"one byte over", {"12345", "678901"}, {F{{}, false}, F{{}, true}}, ""},
        {"over, though the chunk holds whole lines", {"123456", "a\nb\nc"}, {F{{}, false}, F{{}, true}}, ""},
        {"fresh after an overflow", {"12345678901", "ok\n"}, {F{{}, true}, F{{"ok"}, false}}, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        MCPLineFramer framer(10);
        std::vector<MCPLineFramer::Framing> framings;
        for (const auto& chunk : testCase.chunks) framings.push_back(framer.append(chunk));
        EXPECT_EQ(framings, testCase.framings);
        EXPECT_EQ(framer.buffer, testCase.heldAfter);
    }
}

TEST(MCPProtocolTest, BridgeLifecycleWithoutSockets) {
    // The fixture's constructor already called start().
    BridgeFixture fixture;  // started once
    EXPECT_EQ(fixture.factoryCalls, 1);
    EXPECT_EQ(fixture.transport->starts, 1);

    // Overflow closes the connection without a reply; a fresh framer serves it afterwards.
    EXPECT_TRUE(fixture.exchange(std::string(1'048'577, ' ')).empty());
    // The next bytes on connection 1 start a new frame: no reply, and no second close.
    EXPECT_TRUE(fixture.exchange("x", 1).empty());
    EXPECT_EQ(fixture.transport->closed, std::vector<std::int64_t>{1});

    // A disconnect drops what was held: the rest of the line is a line of its own.
    std::vector<std::int64_t> seen;
    fixture.bridge->observeDisconnects([&](MCPConnectionID id) { seen.push_back(id.rawValue); });
    // Half a request is held for connection 2; the disconnect discards it, so the rest parses
    // alone and is rejected.
    fixture.exchange("{\"id\":1,", 2);
    fixture.transport->onDisconnect(MCPConnectionID(2));
    EXPECT_EQ(seen, std::vector<std::int64_t>{2});
    EXPECT_EQ(fixture.exchange("\"method\":\"ok\"}\n", 2),
              std::vector<std::string>{"{\"error\":\"请求不是合法 JSON 或缺 method\",\"id\":null,\"ok\":false}\n"});

    // stop() on a bridge never started makes the transport and stops it.
    auto transport = std::make_shared<RecordingTransport>();
    int made = 0;
    // Built without a log callback.
    MCPBridge bridge("/nowhere", [&](MCPBridge::DataCallback, MCPBridge::DisconnectCallback) {
        ++made;
        return std::shared_ptr<MCPTransport>(transport);
    });
    // Both stops run on the one transport the first stop made, and start is never called on it.
    bridge.stop();
    bridge.stop();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(transport->stops, 2);
    EXPECT_EQ(transport->starts, 0);
}

}  // namespace
}  // namespace lirvex
