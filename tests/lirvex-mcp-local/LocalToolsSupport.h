#pragma once

#include "lirvex/mcp/MCPLocalTools.h"
#include "lirvex/mcp/MCPSupport.h"
#include "tests/lirvex-annotations/AnnotationsProgramSupport.h"
#include "tests/support/SQLiteShell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

namespace lirvex {

inline void PrintTo(const MCPToolResult& result, std::ostream* out) {
    *out << (result.isError ? "error: " : "success: ") << result.text;
}

namespace test {

// The disabled text every annotation tool answers while AI review is off.
inline const std::string reviewOffText = "AI 审阅已在 Lirvex 中关闭。在 Lirvex 的应用菜单中重新打开「AI 审阅」后重试。";

// What the `sqlite3` shell prints for a query on the database; "" for a database that is not there.
inline std::string sqlite(const std::filesystem::path& database, const std::string& query) {
    if (!std::filesystem::exists(database)) return "";
    return sqliteShellQuery(database, query);
}

// Every table of the database with its row count, as the `sqlite3` shell counts them; "<none>"
// when the file does not exist.
inline std::string rowCounts(const std::filesystem::path& database) {
    if (!std::filesystem::exists(database)) return "<none>";
    std::string query;
    std::istringstream tables(sqlite(database, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"));
    for (std::string table; std::getline(tables, table);) {
        if (!query.empty()) query += " UNION ALL ";
        query += "SELECT '" + table + "', COUNT(*) FROM \\\"" + table + "\\\"";
    }
    return sqlite(database, query + ";");
}

// The local tools called in-process against a temporary annotation database and collaboration
// store, with the process's variables pointing at the same places (the core reads them too).
class LocalToolsTest : public ProgramFixture {
protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        scoped_.unsetAllLirvexVariables();
        for (const auto& [name, value] : variables()) scoped_.set(name, value);
        setRegisteredSession(std::nullopt);
    }
    void TearDown() override { setRegisteredSession(std::nullopt); }

    CommandEnvironment environment() {
        CommandEnvironment environment;
        environment.variables = variables();
        environment.output = &output_;
        environment.error = &error_;
        environment.now = [this] { return now; };
        environment.workingDirectory = scratch();
        return environment;
    }

    // Each answer counts as written whole, as the server lets it count once it wrote it.
    MCPToolResult call(const std::string& name, const nlohmann::json& arguments) {
        return delivered(MCPLocalTools::call(name, &arguments, environment()));
    }
    MCPToolResult callWithoutArguments(const std::string& name) {
        return delivered(MCPLocalTools::call(name, nullptr, environment()));
    }
    static MCPToolResult delivered(MCPToolResult result) {
        if (result.afterDelivery) result.afterDelivery();
        return result;
    }
    // The parsed answer of a call that must succeed.
    nlohmann::json answer(const std::string& name, const nlohmann::json& arguments) {
        auto result = call(name, arguments);
        EXPECT_FALSE(result.isError) << name << ": " << result.text;
        auto parsed = nlohmann::json::parse(result.text, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << result.text;
        return parsed;
    }

    std::filesystem::path storeDatabase() const { return storeDirectory() / "store.sqlite"; }
    std::string declare(const std::string& title = "x") { return answer("declare_task", {{"title", title}})["task_id"]; }

    // 64 hex digits made of one repeated digit.
    static std::string hash(char digit) { return std::string(64, digit); }

    double now = 1.8e9;

private:
    ScopedVariables scoped_;
    CapturedChannel output_;
    CapturedChannel error_;
};

}  // namespace test
}  // namespace lirvex
