/*
 * Reports which SQLite library is linked, turns dotted version strings into SQLite's numeric form,
 * and wraps the two write-ahead-log calls the stores share. The string overload of versionNumber
 * splits the text on dots and hands each piece to parseInt32. It then combines the three numbers
 * as major × 1,000,000 + minor × 1,000 + patch, the scale that baselineVersionNumber uses.
 */
#include "LirvexCore/foundation/SQLiteRuntime.h"

#include <sqlite3.h>

#include <limits>
#include <vector>

namespace lirvex {

// The build compiles against the release it names, never a header that happens to be on the system.
static_assert(std::string_view(SQLITE_VERSION) == SQLiteRuntime::headerVersion);

std::string SQLiteRuntime::version() { return sqlite3_libversion(); }

std::int32_t SQLiteRuntime::versionNumber() { return sqlite3_libversion_number(); }

std::string SQLiteRuntime::sourceID() { return sqlite3_sourceid(); }

bool SQLiteRuntime::meetsBaseline() { return meetsBaseline(versionNumber()); }

bool SQLiteRuntime::isBundledBuild() { return isBundledBuild(version()); }

namespace {

// Accepts an optional sign followed by at least one digit; anything else, including an empty piece
// or a lone sign, gives none.
std::optional<std::int32_t> parseInt32(std::string_view piece) {
    std::size_t i = 0;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
    if (i == piece.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < piece.size(); ++i) {
        if (piece[i] < '0' || piece[i] > '9') return std::nullopt;
        value = value * 10 + (piece[i] - '0');
        // The magnitude may reach INT32_MAX + 1 so that "-2147483648" still fits once negated;
        // "2147483648" passes here but is refused below.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    value = negative ? -value : value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::int32_t> SQLiteRuntime::versionNumber(std::string_view parsing) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Empty pieces, from doubled, leading or trailing dots, are dropped, so "3..51.3" still gives
    // three pieces.
    while (start <= parsing.size()) {
        std::size_t dot = parsing.find('.', start);
        std::size_t end = dot == std::string_view::npos ? parsing.size() : dot;
        if (end > start) pieces.push_back(parsing.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() != 3) return std::nullopt;
    std::int64_t numbers[3];
    for (int i = 0; i < 3; ++i) {
        auto n = parseInt32(pieces[static_cast<std::size_t>(i)]);
        if (!n) return std::nullopt;
        numbers[i] = *n;
    }
    // For example, "3.51.3" gives 3 × 1,000,000 + 51 × 1,000 + 3 = 3051003.
    if (numbers[1] < 0 || numbers[1] > 999 || numbers[2] < 0 || numbers[2] > 999) return std::nullopt;
    // Values beyond 32 bits wrap as the platform's overflowing arithmetic would; unspecified anyway.
    return static_cast<std::int32_t>(numbers[0] * 1000000 + numbers[1] * 1000 + numbers[2]);
}

Result<SQLiteWALCheckpoint, std::string> SQLiteRuntime::checkpointWAL(sqlite3* connection) {
    int logFrames = 0;
    int checkpointed = 0;
    // TRUNCATE mode; the two counts are the log's frames and how many of them were copied into the
    // database.
    int rc = sqlite3_wal_checkpoint_v2(connection, "main", SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &checkpointed);
    if (rc == SQLITE_OK || rc == SQLITE_BUSY) {
        return SQLiteWALCheckpoint{rc == SQLITE_BUSY, logFrames, checkpointed};
    }
    return failure(std::string(sqlite3_errmsg(connection)));
}

std::optional<std::int64_t> SQLiteRuntime::walAutocheckpointPages(sqlite3* connection) {
    sqlite3_stmt* stmt = nullptr;
    // When preparing fails, any statement is finalized before returning none; a prepared statement
    // that yields no row also gives none.
    if (sqlite3_prepare_v2(connection, "PRAGMA wal_autocheckpoint;", -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::nullopt;
    }
    std::optional<std::int64_t> pages;
    if (sqlite3_step(stmt) == SQLITE_ROW) pages = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return pages;
}

}  // namespace lirvex
