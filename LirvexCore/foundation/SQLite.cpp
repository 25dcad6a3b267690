#include "LirvexCore/foundation/SQLite.h"

#include "LirvexCore/platform/PrivateFolders.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

namespace lirvex {

namespace {

// Settings SQLite takes only before its first use in the process.
void configureSQLiteOnce() {
    static const bool configured = [] {
        // By default every connection's page cache starts with one block of about twenty pages,
        // all written at once to link them up: memory the short-lived command-line connections,
        // which read a handful of pages, pay for in page faults. Pages are allocated one by one
        // instead. Fails harmlessly when SQLite is already in use.
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        return true;
    }();
    (void)configured;
}

}  // namespace

SQLiteDatabase SQLiteDatabase::open(const std::string& path, OpenMode mode) {
    configureSQLiteOnce();
    // Each connection belongs to one owner that uses it from one thread at a time (a store's
    // serial queue), so SQLite's per-connection mutex would only cost time on every call.
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
        case OpenMode::readWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        case OpenMode::readWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case OpenMode::readOnly: flags |= SQLITE_OPEN_READONLY; break;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite's text says only that the file did not open; the system's reason (a folder or file
        // this user may not read, an I/O error) is what tells the person what to fix.
        if (const int reason = db ? sqlite3_system_errno(db) : 0; reason != 0) {
            message += ": " + std::error_code(reason, std::generic_category()).message();
        }
        sqlite3_close_v2(db);
        throw SQLiteError(rc, message);
    }
    sqlite3_extended_result_codes(db, 0);
    return SQLiteDatabase(db);
}

SQLiteDatabase SQLiteDatabase::openStore(const std::string& path, const SQLiteStoreOptions& options) {
    // A store holds the person's own data: made 0600, so its log and shared memory, which SQLite
    // gives the database's mode, are private too.
    PrivateFolders::createFile(path);
    SQLiteDatabase db = open(path);
    db.setBusyTimeout(options.busyTimeoutMilliseconds);
    if (options.beforeSettings) options.beforeSettings(db);
    auto quietly = [&db](std::string_view sql) {
        try {
            db.exec(sql);
        } catch (const SQLiteError&) {
            // Settings never fail an opening.
        }
    };
    quietly("PRAGMA journal_mode = WAL;");
    if (options.role == SQLiteProcessRole::commandLine) {
        quietly("PRAGMA wal_autocheckpoint = 0;");
        db.setCheckpointOnClose(false);
        db.setWALCheckpointBytes(commandLineWALCheckpointBytes());
        // No memory map: a short-lived process reads a few scattered pages, and each 64 KiB window
        // of a mapping costs a page fault dearer than reading its page.
    }
    if (options.queueWriters) db.writerTurnPath_ = path + "-writer.lock";
    return db;
}

namespace {
std::atomic<std::int64_t> commandLineLogBound{64 * 1024 * 1024};
}  // namespace

std::int64_t SQLiteDatabase::commandLineWALCheckpointBytes() { return commandLineLogBound.load(); }

void SQLiteDatabase::setCommandLineWALCheckpointBytes(std::int64_t bytes) { commandLineLogBound.store(bytes); }

struct SQLiteDatabase::LogBound {
    std::int64_t bytes = 0;
    std::int64_t pageBytes = 4096;
    bool inTransaction = false;  // set while an immediate transaction holds the writers' turn
    bool due = false;

    // SQLite calls this after every commit to the log, with the frames the log now holds.
    static int committed(void* context, sqlite3* db, const char* schema, int frames) {
        auto& bound = *static_cast<LogBound*>(context);
        // A frame is a page and its 24-byte header.
        if (static_cast<std::int64_t>(frames) * (bound.pageBytes + 24) <= bound.bytes) return SQLITE_OK;
        // Within a transaction the checkpoint waits until the writers' turn is passed on, so
        // the next writer does not wait for it.
        if (bound.inTransaction) {
            bound.due = true;
        } else {
            checkpoint(db, schema);
        }
        return SQLITE_OK;
    }
    static void checkpoint(sqlite3* db, const char* schema) {
        // Passive: copies what no reader still needs and leaves the log's file as it is; readers
        // and writers go on meanwhile. What it cannot copy now the next commit past the bound
        // tries again; a failure costs nothing but the log's size.
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
};

void SQLiteDatabase::setWALCheckpointBytes(std::int64_t bytes) {
    if (bytes <= 0) {
        if (logBound_) sqlite3_wal_hook(db_, nullptr, nullptr);
        logBound_.reset();
        return;
    }
    if (!logBound_) logBound_ = std::make_shared<LogBound>();
    logBound_->bytes = bytes;
    try {
        auto size = prepare("PRAGMA page_size;");
        if (size.step() && size.int64(0) > 0) logBound_->pageBytes = size.int64(0);
    } catch (const SQLiteError&) {
    }
    sqlite3_wal_hook(db_, &LogBound::committed, logBound_.get());
}

void SQLiteDatabase::checkpointIfDue() {
    if (!logBound_ || !logBound_->due) return;
    logBound_->due = false;
    LogBound::checkpoint(db_, "main");
}

namespace {
// The process's wait deadline in steady-clock ticks; the largest value stands for none.
constexpr std::chrono::steady_clock::rep noWaitDeadline = std::numeric_limits<std::chrono::steady_clock::rep>::max();
std::atomic<std::chrono::steady_clock::rep> waitDeadlineTicks{noWaitDeadline};
}  // namespace

void SQLiteDatabase::setWaitDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    waitDeadlineTicks.store(deadline ? deadline->time_since_epoch().count() : noWaitDeadline);
}

std::optional<std::chrono::steady_clock::time_point> SQLiteDatabase::waitDeadline() {
    const auto ticks = waitDeadlineTicks.load();
    if (ticks == noWaitDeadline) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

struct SQLiteDatabase::BusyWait {
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point started;
    // Set while a transaction begins after waiting for the writers' turn: the two waits share
    // one limit.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::minstd_rand jitter{std::random_device{}()};

    // SQLite calls this while a lock is held elsewhere: `count` is 0 on the first call of each
    // wait. Non-zero means try again.
    static int retry(void* context, int count) {
        auto& wait = *static_cast<BusyWait*>(context);
        const auto now = std::chrono::steady_clock::now();
        if (count == 0) wait.started = now;
        if (now - wait.started >= wait.limit || (wait.deadline && now >= *wait.deadline)) return 0;
        if (auto processDeadline = waitDeadline(); processDeadline && now >= *processDeadline) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(500 + wait.jitter() % 1000));
        return 1;
    }
};

WriterTurn SQLiteDatabase::takeWriterTurn(std::chrono::steady_clock::time_point& deadline) {
    deadline = std::chrono::steady_clock::now() + (busyWait_ ? busyWait_->limit : std::chrono::steady_clock::duration{});
    if (auto processDeadline = waitDeadline()) deadline = std::min(deadline, *processDeadline);
    if (writerTurnPath_.empty()) return {};
    WriterTurn turn = WriterTurn::take(writerTurnPath_, deadline);
    if (turn.status() == WriterTurn::Status::timedOut) throw SQLiteError(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY));
    return turn;
}

void SQLiteDatabase::setBusyDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (busyWait_) busyWait_->deadline = deadline;
}

SQLiteImmediateTransaction::SQLiteImmediateTransaction(SQLiteDatabase& db) : db_(db) {
    std::chrono::steady_clock::time_point deadline;
    turn_ = db_.takeWriterTurn(deadline);
    if (db_.logBound_) db_.logBound_->inTransaction = true;
    db_.setBusyDeadline(deadline);
    try {
        db_.exec("BEGIN IMMEDIATE;");
    } catch (...) {
        db_.setBusyDeadline(std::nullopt);
        if (db_.logBound_) db_.logBound_->inTransaction = false;
        throw;
    }
    db_.setBusyDeadline(std::nullopt);
}

SQLiteImmediateTransaction::~SQLiteImmediateTransaction() {
    if (!committed_) db_.rollbackQuietly();
    db_.firstWriteStepRan_ = false;
    if (db_.logBound_) db_.logBound_->inTransaction = false;
}

void SQLiteImmediateTransaction::commit() {
    db_.exec("COMMIT;");
    committed_ = true;
    if (db_.firstWriteStepRan_) db_.firstWriteStep_ = nullptr;
    db_.firstWriteStepRan_ = false;
    turn_.release();
    if (db_.logBound_) db_.logBound_->inTransaction = false;
    db_.checkpointIfDue();
}

SQLiteReadTransaction::SQLiteReadTransaction(SQLiteDatabase& db) : db_(db) { db_.exec("BEGIN;"); }

SQLiteReadTransaction::~SQLiteReadTransaction() {
    if (!committed_) db_.rollbackQuietly();
}

void SQLiteReadTransaction::commit() {
    db_.exec("COMMIT;");
    committed_ = true;
}

SQLiteDatabase::~SQLiteDatabase() { close(); }

SQLiteDatabase::SQLiteDatabase(SQLiteDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busyWait_(std::move(other.busyWait_)),
      logBound_(std::move(other.logBound_)),
      firstWriteStep_(std::move(other.firstWriteStep_)),
      writerTurnPath_(std::move(other.writerTurnPath_)) {}

SQLiteDatabase& SQLiteDatabase::operator=(SQLiteDatabase&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        busyWait_ = std::move(other.busyWait_);
        logBound_ = std::move(other.logBound_);
        firstWriteStep_ = std::move(other.firstWriteStep_);
        writerTurnPath_ = std::move(other.writerTurnPath_);
    }
    return *this;
}

void SQLiteDatabase::close() {
    if (db_) {
        int noCheckpoint = 0;
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &noCheckpoint);
        const char* file = sqlite3_db_filename(db_, "main");
        if (noCheckpoint && file && *file) {
            // An empty log holds nothing to checkpoint: SQLite then only removes it and the
            // shared memory, when no other connection has the file open.
            struct stat log {};
            if (::stat(sqlite3_filename_wal(file), &log) == 0 && log.st_size == 0) setCheckpointOnClose(true);
        }
        sqlite3_close_v2(std::exchange(db_, nullptr));
    }
    busyWait_.reset();
    logBound_.reset();
    firstWriteStep_ = nullptr;
    writerTurnPath_.clear();
}

void SQLiteDatabase::setBusyTimeout(int milliseconds) {
    if (milliseconds <= 0) {
        sqlite3_busy_handler(db_, nullptr, nullptr);
        busyWait_.reset();
        return;
    }
    if (!busyWait_) busyWait_ = std::make_shared<BusyWait>();
    busyWait_->limit = std::chrono::milliseconds(milliseconds);
    sqlite3_busy_handler(db_, &BusyWait::retry, busyWait_.get());
}

void SQLiteDatabase::setCheckpointOnClose(bool enabled) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, enabled ? 0 : 1, nullptr);
}

void SQLiteDatabase::setFirstWriteStep(std::function<void(SQLiteDatabase&)> step) {
    firstWriteStep_ = std::move(step);
    firstWriteStepRan_ = false;
}

void SQLiteDatabase::runFirstWriteStep() {
    if (!firstWriteStep_ || firstWriteStepRan_) return;
    firstWriteStepRan_ = true;
    try {
        firstWriteStep_(*this);
    } catch (const SQLiteError&) {
    }
}

void SQLiteDatabase::exec(std::string_view sql) {
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string error = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw SQLiteError(rc, error);
    }
}

SQLiteStatement SQLiteDatabase::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw SQLiteError(rc, sqlite3_errmsg(db_));
    }
    return SQLiteStatement(db_, stmt);
}

std::int64_t SQLiteDatabase::lengthLimit() const { return sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1); }

std::int64_t SQLiteDatabase::defaultLengthLimit() { return open(":memory:").lengthLimit(); }

void SQLiteDatabase::setLengthLimit(std::int64_t bytes) {
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(std::clamp<std::int64_t>(bytes, 0, INT32_MAX)));
}

std::string SQLiteDatabase::errorMessage() const { return db_ ? sqlite3_errmsg(db_) : "database is closed"; }

std::int64_t SQLiteDatabase::changes() const { return sqlite3_changes(db_); }

std::int64_t SQLiteDatabase::lastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

void SQLiteDatabase::rollbackQuietly() {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
}

SQLiteStatement::~SQLiteStatement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

void SQLiteStatement::check(int rc) const {
    if (rc != SQLITE_OK) throw SQLiteError(rc, sqlite3_errmsg(db_));
}

SQLiteStatement& SQLiteStatement::bind(int index, std::string_view text) {
    // An empty view may carry no pointer; SQLite would bind NULL for it, so point at "".
    const char* data = text.data() ? text.data() : "";
    check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SQLiteStatement& SQLiteStatement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

SQLiteStatement& SQLiteStatement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

SQLiteStatement& SQLiteStatement::bind(int index, std::nullptr_t) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

SQLiteStatement& SQLiteStatement::bindBlob(int index, const void* data, std::size_t count) {
    static const char empty = 0;
    check(sqlite3_bind_blob64(stmt_, index, count ? data : &empty, count, SQLITE_TRANSIENT));
    return *this;
}

bool SQLiteStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SQLiteError(rc, sqlite3_errmsg(db_));
}

void SQLiteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int SQLiteStatement::columnCount() const { return sqlite3_column_count(stmt_); }

bool SQLiteStatement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t SQLiteStatement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double SQLiteStatement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string SQLiteStatement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    int count = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(data, static_cast<std::size_t>(count)) : std::string();
}

std::optional<std::string> SQLiteStatement::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> SQLiteStatement::optionalInt64(int column) const {
    if (isNull(column)) return std::nullopt;
    return int64(column);
}

std::optional<double> SQLiteStatement::optionalReal(int column) const {
    if (isNull(column)) return std::nullopt;
    return real(column);
}

std::vector<std::uint8_t> SQLiteStatement::blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int count = sqlite3_column_bytes(stmt_, column);
    return data ? std::vector<std::uint8_t>(data, data + count) : std::vector<std::uint8_t>();
}

}  // namespace lirvex
