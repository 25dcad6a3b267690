// The JSON-RPC layer of `lirvex mcp`, fed raw lines in-process: framing, the standard errors,
// notifications, version negotiation, the line bound, and what runs out of memory or threads.
#include "lirvex/mcp/MCPServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace lirvex {
namespace {

using json = nlohmann::json;

// Wraps an `MCPServer` with fixed server info and one listed tool, "t". Every call is answered
// with a fixed prefix followed by the tool's name. Calls can run on threads of their own, so the
// recording happens under `callsMutex_`. Missing arguments are recorded as a null `json`.
class ServerHarness {
public:
    explicit ServerHarness(std::size_t maximumLineBytes = MCPServer::defaultMaximumLineBytes)
        : server_({"lirvex", "0.1.4", "说明"},
                  {[] { return json::array({{{"name", "t"}}}); },
                   [this](const std::string& name, const json* arguments) {
                       std::lock_guard lock(callsMutex_);
                       calls.push_back({name, arguments ? *arguments : json()});
                       return MCPLocalTools::textResult("答：" + name, false);
                   }},
                  output_, maximumLineBytes) {}

    // Every answer line the input produced, parsed.
    std::vector<json> run(const std::string& input) {
        // `serve` reads the stream to its end and returns. The answers are then read from what was
        // captured.
        std::istringstream stream(input);
        server_.serve(stream);
        std::vector<json> answers;
        for (const auto& write : output_.writes) {
            // Each write must be exactly one message: it ends in a line feed and holds no other
            // line feed.
            EXPECT_EQ(write.back(), '\n');
            EXPECT_EQ(write.find('\n'), write.size() - 1) << "one message per line";
            answers.push_back(json::parse(write));
        }
        return answers;
    }

    // Name and arguments of every call, in the order the threads recorded them.
    std::vector<std::pair<std::string, json>> calls;

private:
    std::mutex callsMutex_;
    CapturedChannel output_;
    // Declared last, so the server is built after `output_`, which it is handed, and destroyed
    // before it.
    MCPServer server_;
};

struct LineCase {
    const char* name;
    std::string line;
    // With `nullptr`, the line must produce no answer at all.
    const char* answer;  // nullptr: no answer at all
};

TEST(MCPServerLines, AnswersEachRawLineAsJSONRPCRequires) {
    const std::vector<LineCase> cases{
        {"malformed JSON", R"({"jsonrpc":"2.0","id":1,"method":)",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {"not an object", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {"jsonrpc missing", R"({"id":"a","method":"ping"})",
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid Request"}})"},
        {"method not a text", R"({"jsonrpc":"2.0","id":2,"method":5})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {"id of a wrong kind", R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {"params a text", R"({"jsonrpc":"2.0","id":3,"method":"ping","params":"x"})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {"missing id is a notification", R"({"jsonrpc":"2.0","method":"tools/list"})", nullptr},
        {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})", nullptr},
        {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
        {"cancelled notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})",
         nullptr},
        {"a response from the client", R"({"jsonrpc":"2.0","id":4,"result":{}})", nullptr},
        {"empty line", "", nullptr},
        {"unknown method", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
        {"ping", R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})", R"({"jsonrpc":"2.0","id":"p-1","result":{}})"},
        {"carriage return before the line feed", "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\"}\r",
         R"({"jsonrpc":"2.0","id":6,"result":{}})"},
        {"tools/list", R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":"c"}})",
         R"({"jsonrpc":"2.0","id":8,"result":{"tools":[{"name":"t"}]}})"},
        {"call without params", R"({"jsonrpc":"2.0","id":10,"method":"tools/call"})",
         R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params"}})"},
        {"call without a name", R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"arguments":{}}})",
         R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Invalid params"}})"},
        {"call with a numeric name", R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":3}})",
         R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"Invalid params"}})"},
        {"arguments an array", R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"t","arguments":[1]}})",
         R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"Invalid params"}})"},
        {"arguments a text", R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"t","arguments":"x"}})",
         R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"Invalid params"}})"},
        {"call answered as one text item", R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"t"}})",
         R"({"jsonrpc":"2.0","id":15,"result":{"content":[{"type":"text","text":"答：t"}],"isError":false}})"},
        {"initialize without a version", R"({"jsonrpc":"2.0","id":16,"method":"initialize","params":{}})",
         R"({"jsonrpc":"2.0","id":16,"error":{"code":-32602,"message":"Invalid params"}})"},
    };
    // A new harness for every case, so each line is the server's first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHarness harness;
        auto answers = harness.run(c.line + "\n");
        // The streamed message is built only when the expectation fails. At that point `answers`
        // is not empty, so `front()` has an element.
        if (!c.answer) {
            EXPECT_TRUE(answers.empty()) << answers.front().dump();
            continue;
        }
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.front(), json::parse(c.answer));
    }
}

// For example, 2 gives "[[]]", which is nested 2 deep.
std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The bound covers the whole message. An answer keeps the request's id when the id can be read.
// The id is null when the id itself is too deep, and a notification that is too deep is still
// answered. A line of 100,000 unclosed brackets gets the depth error, not a parse error.
TEST(MCPServerLines, NestingBeyondTheBoundIsRefusedUnderTheRequestsOwnIdentifier) {
    const std::string tooDeep = R"({"code":-32600,"message":"Invalid Request: JSON nested deeper than 512 levels"})";
    struct DeepCase {
        const char* name;
        std::string line;
        std::string answer;
    };
    // The request, its params and its arguments are the first three levels.
    const std::vector<DeepCase> cases{
        {"arguments 512 levels in all",
         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"x":)" + nestedArrays(509) +
             "}}}",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"答：t"}],"isError":false}})"},
        {"arguments 513 levels in all",
         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t","arguments":{"x":)" + nestedArrays(510) +
             "}}}",
         R"({"jsonrpc":"2.0","id":2,"error":)" + tooDeep + "}"},
        {"arguments 200,000 levels",
         R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"t","arguments":{"x":)" +
             nestedArrays(200'000) + "}}}",
         R"({"jsonrpc":"2.0","id":"a","error":)" + tooDeep + "}"},
        {"ping params 200,000 levels",
         R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":)" + nestedArrays(200'000) + "}}",
         R"({"jsonrpc":"2.0","id":3,"error":)" + tooDeep + "}"},
        {"the identifier itself too deep",
         R"({"jsonrpc":"2.0","method":"ping","id":)" + nestedArrays(600) + "}",
         R"({"jsonrpc":"2.0","id":null,"error":)" + tooDeep + "}"},
        {"a notification too deep is still answered",
         R"({"jsonrpc":"2.0","method":"notifications/x","params":{"x":)" + nestedArrays(600) + "}}",
         R"({"jsonrpc":"2.0","id":null,"error":)" + tooDeep + "}"},
        {"too deep and never closed", std::string(100'000, '['), R"({"jsonrpc":"2.0","id":null,"error":)" + tooDeep + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHarness harness;
        auto answers = harness.run(c.line + "\n");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.front(), json::parse(c.answer));
    }
}

// Standard output that takes nothing: a client that went away.
class ClosedChannel final : public OutputChannel {
public:
    // Accepts nothing: `write` drops the bytes, and `tryWrite` reports failure.
    void write(std::string_view) override {}
    bool tryWrite(std::string_view) override { return false; }
};

// `afterDelivery` must run once if the answer was written, and never if the output refused it. The
// inner braces destroy the server before the checks, so any call thread it ran has ended by then.
TEST(MCPServerCalls, WhatAnAnswerHandsOverCountsOnlyOnceTheAnswerWasWritten) {
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "output open" : "output closed");
        std::atomic<int> delivered = 0;
        CapturedChannel captured;
        ClosedChannel closed;
        {
            MCPServer server({"lirvex", "0.1.4", ""},
                             {[] { return json::array(); },
                              [&](const std::string&, const json*) {
                                  auto result = MCPLocalTools::textResult("批注", false);
                                  // Counts each time the server runs the after-delivery hook.
                                  result.afterDelivery = [&] { ++delivered; };
                                  return result;
                              }},
                             open ? static_cast<OutputChannel&>(captured) : closed);
            std::istringstream input(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get"}})" "\n");
            server.serve(input);
        }
        EXPECT_EQ(delivered, open ? 1 : 0);
        EXPECT_EQ(captured.writes.size(), open ? 1u : 0u);
    }
}

// Standard output that lets a test wait for the answers, as a client reads them.
class AwaitedChannel final : public OutputChannel {
public:
    // Appends under the lock and wakes every thread waiting in `answer`.
    void write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(bytes);
        written_.notify_all();
    }
    // The `count`-th answer, once it was written.
    json answer(std::size_t count) {
        std::unique_lock lock(mutex_);
        written_.wait(lock, [&] { return lines_.size() >= count; });
        return json::parse(lines_[count - 1]);
    }

private:
    std::mutex mutex_;
    std::condition_variable written_;
    std::vector<std::string> lines_;
};

// The hook of "get" waits up to one second for the second call. If the server ran "list" before
// that hook ended, "list" would see `recorded` still false and answer with the other text.
// Expecting "已记" therefore proves the second call waits for the first call's after-delivery step.
// Because of that wait, the test takes about a second.
TEST(MCPServerCalls, ACallSentAfterAnAnswerSeesWhatThatAnswerRecorded) {
    AwaitedChannel output;
    std::mutex mutex;
    std::condition_variable changed;
    bool recorded = false, secondCalled = false;
    MCPServer server({"lirvex", "0.1.4", ""},
                     {[] { return json::array(); },
                      [&](const std::string& name, const json*) {
                          // The lock is held for the whole call, so the flags and the notification
                          // never race with the hook.
                          std::unique_lock lock(mutex);
                          if (name == "get") {
                              auto result = MCPLocalTools::textResult("批注", false);
                              result.afterDelivery = [&] {
                                  // The record holds back until the next call ran, or a second
                                  // passed: a call that does not wait for it always runs first.
                                  std::unique_lock recording(mutex);
                                  changed.wait_for(recording, std::chrono::seconds(1), [&] { return secondCalled; });
                                  recorded = true;
                              };
                              return result;
                          }
                          secondCalled = true;
                          changed.notify_all();
                          return MCPLocalTools::textResult(recorded ? "已记" : "未记", false);
                      }},
                     output);
    // `receive` handles a single line without `serve`. Waiting for answer 1 makes the second call
    // come after the first answer, as the test's name requires.
    server.receive(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get"}})");
    EXPECT_EQ(output.answer(1)["id"], 1);
    server.receive(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list"}})");
    EXPECT_EQ(output.answer(2), json::parse(R"({"jsonrpc":"2.0","id":2,"result":{
        "content":[{"type":"text","text":"已记"}],"isError":false}})"));
    // Waits for the call threads before the mutex, flags and channel they use go out of scope.
    server.waitForCalls();
}

// A known version is echoed back. An unknown one, older or newer, is answered with "2025-11-25".
TEST(MCPServerLines, InitializeAgreesOnTheRequestedVersionOrOffersTheNewest) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
        {"2024-11-05", "2024-11-05"}, {"2024-10-07", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
    };
    for (const auto& [requested, agreed] : cases) {
        SCOPED_TRACE(requested);
        ServerHarness harness;
        auto answers = harness.run(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                                   requested + R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})" "\n");
        ASSERT_EQ(answers.size(), 1u);
        json expected = json::parse(R"({"jsonrpc":"2.0","id":0,"result":{
            "protocolVersion":")" + agreed + R"(",
            "capabilities":{"tools":{"listChanged":false}},
            "serverInfo":{"name":"lirvex","version":"0.1.4"},
            "instructions":"说明"}})");
        EXPECT_EQ(answers.front(), expected);
    }
}

TEST(MCPServerLines, AnOverlongLineIsAnsweredWithAParseErrorAndTheNextLineStillCounts) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const json parseError = json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    const json pong = json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    {
        SCOPED_TRACE("a small bound: exactly at the bound passes, one byte more does not");
        // The bound is set to the ping's exact length. The second line is one space longer, so it
        // is one byte over.
        ServerHarness harness(ping.size());
        auto answers = harness.run(ping + "\n" + ping + " \n" + ping + "\n");
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[0], pong);
        EXPECT_EQ(answers[1], parseError);
        EXPECT_EQ(answers[2], pong);
    }
    {
        SCOPED_TRACE("the 8 MiB bound of the program, also for a last line without a line feed");
        ServerHarness harness;
        std::string big = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t","arguments":{"x":")";
        // 8 MiB of letters plus the surrounding JSON exceeds the default bound. The same text
        // closes the input without a line feed.
        big.append(8 * 1024 * 1024, 'a');
        big += "\"}}}";
        auto answers = harness.run(big + "\n" + ping + "\n" + big);
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[0], parseError);
        EXPECT_EQ(answers[1], pong);
        EXPECT_EQ(answers[2], parseError);
        // No tool ran, so an overlong line is refused before any call starts.
        EXPECT_TRUE(harness.calls.empty());
    }
}

// The second line has no line feed, yet it is still a request. `serve` answers both before
// returning, because it waits for the calls it started.
TEST(MCPServerLines, CallsReceiveTheirArgumentsAndEndOfInputWaitsForThem) {
    ServerHarness harness;
    auto answers = harness.run(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","arguments":{"k":[1,"二"]}}})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"b","arguments":null}})");
    ASSERT_EQ(answers.size(), 2u);  // both answered before serve returned
    ASSERT_EQ(harness.calls.size(), 2u);
    // The calls run on their own threads and can record in either order. Sorting by name makes the
    // checks independent of that order.
    std::sort(harness.calls.begin(), harness.calls.end());
    EXPECT_EQ(harness.calls[0], (std::pair<std::string, json>{"a", json::parse(R"({"k":[1,"二"]})")}));
    EXPECT_EQ(harness.calls[1], (std::pair<std::string, json>{"b", json()}));
}

}  // namespace
}  // namespace lirvex

namespace lirvex {
namespace {

// Both calls block on a shared future until `release` is set. Cancelling id 1 drops its answer.
// Cancelling id 3, which is not running, leaves no mark, so the later call with id 3 is still
// answered. The writes end as ping, "b", "c".
TEST(MCPServerCancellation, ACancelledCallIsNotAnsweredAndOthersAre) {
    CapturedChannel output;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    MCPServer server({"lirvex", "0.1.4", ""},
                     {[] { return json::array(); },
                      [released](const std::string& name, const json*) {
                          released.wait();
                          return MCPLocalTools::textResult(name, false);
                      }},
                     output);
    server.receive(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})");
    server.receive(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"b"}})");
    server.receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})");
    // An id that is not running is not remembered for a later call that reuses it.
    server.receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
    server.receive(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    // At this point only the ping has been answered, and both calls are still blocked.
    ASSERT_EQ(output.writes.size(), 1u) << "ping answered while both calls wait";
    release.set_value();
    server.waitForCalls();
    server.receive(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"c"}})");
    server.waitForCalls();

    ASSERT_EQ(output.writes.size(), 3u);
    EXPECT_EQ(json::parse(output.writes[1]),
              json::parse(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"b"}],"isError":false}})"));
    EXPECT_EQ(json::parse(output.writes[2]),
              json::parse(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"c"}],"isError":false}})"));
}

TEST(MCPToolResults, AnAnswerThatCannotBeWrittenIsAnErrorNotAnEmptySuccess) {
    // The keys come out sorted, "a" before "b", and the slash is escaped as `\/`.
    EXPECT_EQ(MCPLocalTools::jsonResult(json{{"b", 1}, {"a", "x/y"}}), MCPLocalTools::textResult(R"({"a":"x\/y","b":1})", false));
    // NaN, an infinity nested inside a list, and bad UTF-8 in a value or in a key. None of these
    // can be written as JSON.
    const std::vector<json> unwritable{
        json{{"n", std::numeric_limits<double>::quiet_NaN()}},
        json{{"deep", {{"list", {1, std::numeric_limits<double>::infinity()}}}}},
        json{{"text", "caf\xe9"}},
        json{{"ke\xffy", 1}},
    };
    for (const auto& value : unwritable) {
        // Each becomes an error result, never an empty success. `jsonText` gives "" for them.
        EXPECT_EQ(MCPLocalTools::jsonResult(value), MCPLocalTools::textResult("结果编码失败", true));
        EXPECT_EQ(MCPLocalTools::jsonText(value), "");
    }
}

}  // namespace
}  // namespace lirvex

namespace lirvex {
namespace {

// Every answer written, parsed, by id; an id answered twice is a fault.
std::map<json, json> answersByID(const std::vector<std::string>& writes) {
    // An answer without an "id" makes `at` throw. An id seen twice makes `emplace` return false,
    // which fails the check.
    std::map<json, json> answers;
    for (const auto& write : writes) {
        json answer = json::parse(write);
        EXPECT_TRUE(answers.emplace(answer.at("id"), answer).second) << write;
    }
    return answers;
}

// The success answer a tool call gets, with one text item.
json toolAnswer(int id, const std::string& text) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", false}}}};
}

// A JSON-RPC internal error, code -32603, under the given id.
json internalError(int id, std::string_view message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32603}, {"message", message}}}};
}

TEST(MCPServerCalls, ACallWhoseThreadCannotBeMadeIsAnsweredUnderItsIDAndTheServerStillEndsWithItsInput) {
    // What `std::thread` throws where a memory limit leaves no room for another stack, or for the
    // thread's own record.
    const std::vector<std::pair<const char*, std::function<void()>>> failures{
        {"no room for the thread", [] { throw std::system_error(EAGAIN, std::generic_category(), "pthread_create"); }},
        {"no room for its record", [] { throw std::bad_alloc(); }},
    };
    // The factory passed to the server counts every call start. Every second start throws, so
    // calls "b" (start 2) and "d" (start 4) cannot start. `initialize` and `ping` do not go
    // through the factory, which gives 5 starts.
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.first);
        const std::function<void()>& fail = failure.second;
        CapturedChannel output;
        int starts = 0;
        {
            MCPServer server({"lirvex", "0.1.4", ""},
                             {[] { return json::array(); },
                              [](const std::string& tool, const json*) { return MCPLocalTools::textResult(tool, false); }},
                             output, MCPServer::defaultMaximumLineBytes,
                             [&starts, &fail](std::function<void()> body) {
                                 // The second and the fourth call find no room.
                                 if (++starts % 2 == 0) fail();
                                 // The starts that do not fail run the call's body on an ordinary
                                 // thread.
                                 return std::thread(std::move(body));
                             });
            std::istringstream input(
                R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})" "\n"
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"b"}})" "\n"
                R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"c"}})" "\n"
                R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"d"}})" "\n"
                R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"e"}})" "\n"
                R"({"jsonrpc":"2.0","id":6,"method":"ping"})" "\n");
            server.serve(input);  // returns once its input ended and every call that started ended
        }
        // One start for each tools/call, including the two that failed.
        EXPECT_EQ(starts, 5);
        auto answers = answersByID(output.writes);
        ASSERT_EQ(answers.size(), 7u);
        EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-06-18");
        EXPECT_EQ(answers[1], toolAnswer(1, "a"));
        EXPECT_EQ(answers[2], internalError(2, "资源不足，无法开始这次调用"));
        EXPECT_EQ(answers[3], toolAnswer(3, "c"));
        EXPECT_EQ(answers[4], internalError(4, "资源不足，无法开始这次调用"));
        EXPECT_EQ(answers[5], toolAnswer(5, "e"));
        EXPECT_EQ(answers[6], json::parse(R"({"jsonrpc":"2.0","id":6,"result":{}})"));
    }
}

// Standard output whose first answer to the call named "大" runs out of memory as it is made, as
// writing a large answer does under a memory limit.
class ShortOfMemoryChannel final : public OutputChannel {
public:
    // Throws `bad_alloc` on the first write that holds the answer to the call named "大". After
    // that it keeps every write.
    void write(std::string_view bytes) override {
        if (!failed_ && bytes.find("答：大") != std::string_view::npos) {
            failed_ = true;
            throw std::bad_alloc();
        }
        writes.emplace_back(bytes);
    }

    std::vector<std::string> writes;

private:
    // Set once the failure has happened, so later writes of the same answer go through.
    bool failed_ = false;
};

TEST(MCPServerMemory, AMessageThatRunsOutOfMemoryIsAnsweredUnderItsIDAndTheNextStillCounts) {
    struct Case {
        const char* name;
        std::string first;
    };
    // In the first case the tool list throws while it is being built on the reading thread. In the
    // second, writing the call's answer throws on the call's thread. Either way the channel
    // records nothing for id 1.
    const Case cases[] = {
        {"a list made on the reading thread", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
        {"an answer written on the call's thread", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"大"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortOfMemoryChannel output;
        {
            // The tool list always throws. Only the `tools/list` case ever asks for it.
            MCPServer server({"lirvex", "0.1.4", ""},
                             {[]() -> json { throw std::bad_alloc(); },
                              [](const std::string& tool, const json*) { return MCPLocalTools::textResult("答：" + tool, false); }},
                             output);
            // Each case is followed by a call and a ping, to show the server keeps going after the
            // failure.
            std::istringstream input(c.first + "\n" +
                                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"小"}})" "\n"
                                     R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n");
            server.serve(input);
        }
        auto answers = answersByID(output.writes);
        ASSERT_EQ(answers.size(), 3u);
        // The message that ran out of memory is answered with an internal error under its own id,
        // 1.
        EXPECT_EQ(answers[1], internalError(1, "内存不足，无法处理这条消息"));
        EXPECT_EQ(answers[2], toolAnswer(2, "答：小"));
        EXPECT_EQ(answers[3], json::parse(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
    }
}

}  // namespace
}  // namespace lirvex
