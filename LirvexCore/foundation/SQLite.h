#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace lirvex {

// A failed SQLite call, with the connection's message.
class SQLiteError : public std::runtime_error {
public:
    SQLiteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class SQLiteStatement;

// One connection, owned. Texts are always bound with their byte length so a NUL inside survives.
// The connection is opened without SQLite's own mutex: it must never be used by two threads at
// once, so its owner confines it (a store keeps it on its serial queue).
class SQLiteDatabase {
public:
    enum class OpenMode { readWriteCreate, readWrite, readOnly };

    static SQLiteDatabase open(const std::string& path, OpenMode mode = OpenMode::readWriteCreate);
    SQLiteDatabase() = default;
    ~SQLiteDatabase();
    SQLiteDatabase(SQLiteDatabase&& other) noexcept;
    SQLiteDatabase& operator=(SQLiteDatabase&& other) noexcept;
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    sqlite3* handle() const { return db_; }
    bool isOpen() const { return db_ != nullptr; }
    void close();

    // Waits up to this long for another connection's lock, retrying every millisecond or so.
    // SQLite's own waiting backs off to sleeps of up to 100 ms, so under steady contention a
    // writer that happened to sleep long keeps losing the lock to those that sleep short; short,
    // slightly jittered retries give every waiter a fair chance and keep the slowest wait close
    // to the queue ahead of it.
    void setBusyTimeout(int milliseconds);
    // Whether closing the last connection checkpoints the write-ahead log (SQLite's default: yes).
    // Processes that must never checkpoint turn it off.
    void setCheckpointOnClose(bool enabled);
    // Runs statements without parameters; throws SQLiteError.
    void exec(std::string_view sql);
    SQLiteStatement prepare(std::string_view sql);
    // The longest text, blob or row this connection stores, in bytes (SQLite's length limit);
    // a longer value or row fails as "string or blob too big". Setting it only ever applies to
    // this connection, and SQLite keeps it within the maximum its build allows.
    std::int64_t lengthLimit() const;
    // The limit a newly opened connection starts with.
    static std::int64_t defaultLengthLimit();
    void setLengthLimit(std::int64_t bytes);
    std::string errorMessage() const;
    std::int64_t changes() const;
    std::int64_t lastInsertRowID() const;

    // Runs the body inside "BEGIN IMMEDIATE;" … "COMMIT;", rolling back when it throws.
    template <class F>
    auto immediateTransaction(F&& body);
    void rollbackQuietly();

private:
    struct BusyWait;
    explicit SQLiteDatabase(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    std::shared_ptr<BusyWait> busyWait_;  // the handler's state; its address outlives moves
};

// One "BEGIN IMMEDIATE;" … "COMMIT;": begun by the constructor, rolled back by the destructor unless
// `commit` succeeded — also when the body between them throws. Both throw SQLiteError; a commit that
// fails (busy, for one) would leave the transaction open, so it is rolled back first.
class SQLiteImmediateTransaction {
public:
    explicit SQLiteImmediateTransaction(SQLiteDatabase& db) : db_(db) { db_.exec("BEGIN IMMEDIATE;"); }
    ~SQLiteImmediateTransaction() {
        if (!committed_) db_.rollbackQuietly();
    }
    SQLiteImmediateTransaction(const SQLiteImmediateTransaction&) = delete;
    SQLiteImmediateTransaction& operator=(const SQLiteImmediateTransaction&) = delete;

    void commit() {
        db_.exec("COMMIT;");
        committed_ = true;
    }

private:
    SQLiteDatabase& db_;
    bool committed_ = false;
};

template <class F>
auto SQLiteDatabase::immediateTransaction(F&& body) {
    SQLiteImmediateTransaction transaction(*this);
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        transaction.commit();
    } else {
        auto result = body();
        transaction.commit();
        return result;
    }
}

class SQLiteStatement {
public:
    SQLiteStatement() = default;
    ~SQLiteStatement();
    SQLiteStatement(SQLiteStatement&& other) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    sqlite3_stmt* handle() const { return stmt_; }

    // Parameter indexes start at 1, as in the SQL text ("?1").
    SQLiteStatement& bind(int index, std::string_view text);
    SQLiteStatement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    SQLiteStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    SQLiteStatement& bind(int index, std::int64_t value);
    SQLiteStatement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    SQLiteStatement& bind(int index, double value);
    SQLiteStatement& bind(int index, std::nullptr_t);
    SQLiteStatement& bindBlob(int index, const void* data, std::size_t count);
    template <class T>
    SQLiteStatement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, nullptr);
    }

    // True while a row is available; false when done; throws on an error.
    bool step();
    void reset();

    int columnCount() const;
    bool isNull(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::optional<std::int64_t> optionalInt64(int column) const;
    std::optional<double> optionalReal(int column) const;
    std::vector<std::uint8_t> blob(int column) const;

private:
    friend class SQLiteDatabase;
    SQLiteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void check(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace lirvex
