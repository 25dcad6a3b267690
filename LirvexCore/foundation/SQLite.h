#pragma once

#include "LirvexCore/foundation/Result.h"
#include "LirvexCore/platform/WriterTurn.h"

#include <chrono>
#include <cstdint>
#include <functional>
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
class SQLiteDatabase;

// Which kind of process opens a store file. Only the reader application checkpoints the
// write-ahead log; a command-line process never does, neither on commit nor when it closes the
// last connection, and maps the file, as it reads it once from a cold cache.
// One exception: a command-line writer that finds the log past a bound after its commit
// checkpoints it passively (`SQLiteDatabase::setWALCheckpointBytes`), or the log of a machine where
// the reader application never runs would grow for ever.
enum class SQLiteProcessRole { app, commandLine };

struct SQLiteStoreOptions {
    SQLiteProcessRole role = SQLiteProcessRole::app;
    int busyTimeoutMilliseconds = 0;
    // Writers take turns, in the order they asked, through the side file "<file>-writer.lock"
    // around each immediate transaction (a WriterTurn): a waiting writer is woken the moment the
    // turn before it ends, instead of polling the database's own lock, where one that keeps
    // missing its moment can wait for seconds behind others that came later. The wait for the
    // turn and for the database's lock together stay within the busy timeout. Readers never take
    // a turn; when the side file cannot be used the writers go without.
    bool queueWriters = false;
    // Runs on the open connection before anything writes to the file (the journal mode does), so
    // a check that throws leaves a refused file as it was.
    std::function<void(SQLiteDatabase&)> beforeSettings = {};
};

// One connection, owned. Texts are always bound with their byte length so a NUL inside survives.
// The connection is opened without SQLite's own mutex: it must never be used by two threads at
// once, so its owner confines it (a store keeps it on its serial queue).
class SQLiteDatabase {
public:
    enum class OpenMode { readWriteCreate, readWrite, readOnly };

    static SQLiteDatabase open(const std::string& path, OpenMode mode = OpenMode::readWriteCreate);
    // Opens (creating) a store file the way every store does: busy timeout, then the caller's
    // check, then the write-ahead log and the settings of the role. Settings the file refuses
    // never fail the opening. Throws SQLiteError, and whatever the check throws.
    static SQLiteDatabase openStore(const std::string& path, const SQLiteStoreOptions& options);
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
    // A moment by which every wait of this process's connections ends, for another connection's
    // lock and for the writers' turn alike, whatever their busy timeouts: a process that must be
    // done within a limit of its own (a hook answering its client) is not held past it by steps
    // that each wait their full time. None (the default) leaves the busy timeouts alone.
    static void setWaitDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    static std::optional<std::chrono::steady_clock::time_point> waitDeadline();
    // The log size past which a commit of this connection is followed by a passive checkpoint:
    // it copies as much as no reader still needs, never waits for a reader and never truncates
    // the log. A command-line store connection starts with the bound below; 0 turns it off.
    void setWALCheckpointBytes(std::int64_t bytes);
    // The bound a command-line store connection starts with: 64 MiB unless a test lowered it for
    // the connections opened after.
    static std::int64_t commandLineWALCheckpointBytes();
    static void setCommandLineWALCheckpointBytes(std::int64_t bytes);
    // Whether closing the last connection checkpoints the write-ahead log (SQLite's default: yes).
    // Processes that must never checkpoint turn it off; they still let SQLite remove an empty log
    // and its shared memory when they close the last connection, so a process that only read a
    // file leaves no side files behind.
    void setCheckpointOnClose(bool enabled);
    // A step that the writes needing it run once (`runFirstWriteStep`), inside their immediate
    // transaction: what this program adds to a shared file waits for a process that writes what
    // needs it. A transaction that does not commit leaves the step to the next such write. What
    // the step throws as SQLiteError is ignored.
    void setFirstWriteStep(std::function<void(SQLiteDatabase&)> step);
    void runFirstWriteStep();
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

    // Runs the body inside "BEGIN IMMEDIATE;" … "COMMIT;" and answers what it answered. Rolled
    // back when the body throws, and when it answers a failed Result.
    template <class F>
    auto immediateTransaction(F&& body);
    void rollbackQuietly();

    // Calls `bind(statement)` once, then `row(statement)` for every row. A statement that cannot
    // be prepared or bound, and an error while stepping, throw SQLiteError with the database's
    // message: a damaged file is an error, never a shorter list. What `row` throws passes through.
    template <class Bind, class Row>
    void readRows(std::string_view sql, Bind&& bind, Row&& row);

private:
    friend class SQLiteImmediateTransaction;
    struct BusyWait;
    struct LogBound;
    // Runs the passive checkpoint a commit left due, if any.
    void checkpointIfDue();
    explicit SQLiteDatabase(sqlite3* db) : db_(db) {}
    // The writers' turn for one transaction (none when the connection does not queue writers),
    // and the moment its wait and the database's busy wait must both end by.
    WriterTurn takeWriterTurn(std::chrono::steady_clock::time_point& deadline);
    void setBusyDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

    sqlite3* db_ = nullptr;
    std::shared_ptr<BusyWait> busyWait_;  // the handler's state; its address outlives moves
    std::shared_ptr<LogBound> logBound_;  // the log hook's state, likewise
    std::function<void(SQLiteDatabase&)> firstWriteStep_;
    bool firstWriteStepRan_ = false;  // in the transaction now open
    std::string writerTurnPath_;  // empty: writers do not take turns
};

// One "BEGIN IMMEDIATE;" … "COMMIT;": begun by the constructor (after the writers' turn, when the
// connection queues writers), rolled back by the destructor unless `commit` succeeded — also when
// the body between them throws. Both throw SQLiteError: a turn not had within the busy timeout is
// "database is locked" (SQLITE_BUSY), as a busy database is. A commit that fails is rolled back.
class SQLiteImmediateTransaction {
public:
    explicit SQLiteImmediateTransaction(SQLiteDatabase& db);
    ~SQLiteImmediateTransaction();
    SQLiteImmediateTransaction(const SQLiteImmediateTransaction&) = delete;
    SQLiteImmediateTransaction& operator=(const SQLiteImmediateTransaction&) = delete;

    void commit();

private:
    SQLiteDatabase& db_;
    WriterTurn turn_;
    bool committed_ = false;
};

// One deferred "BEGIN;" … "COMMIT;" around reads that must see one snapshot. Rolled back by the
// destructor unless `commit` succeeded, also when the reads between them throw.
class SQLiteReadTransaction {
public:
    explicit SQLiteReadTransaction(SQLiteDatabase& db);
    ~SQLiteReadTransaction();
    SQLiteReadTransaction(const SQLiteReadTransaction&) = delete;
    SQLiteReadTransaction& operator=(const SQLiteReadTransaction&) = delete;

    void commit();

private:
    SQLiteDatabase& db_;
    bool committed_ = false;
};

namespace sqlite_detail {
template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};
}  // namespace sqlite_detail

template <class F>
auto SQLiteDatabase::immediateTransaction(F&& body) {
    SQLiteImmediateTransaction transaction(*this);
    using Answer = decltype(body());
    if constexpr (std::is_void_v<Answer>) {
        body();
        transaction.commit();
    } else {
        Answer answer = body();
        if constexpr (sqlite_detail::IsResult<Answer>::value) {
            if (!answer) return answer;
        }
        transaction.commit();
        return answer;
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

template <class Bind, class Row>
void SQLiteDatabase::readRows(std::string_view sql, Bind&& bind, Row&& row) {
    SQLiteStatement statement = prepare(sql);
    bind(statement);
    while (statement.step()) row(statement);
}

}  // namespace lirvex
