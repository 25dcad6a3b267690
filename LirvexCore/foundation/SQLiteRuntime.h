#pragma once

#include "LirvexCore/foundation/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace lirvex {

// The outcome of a TRUNCATE checkpoint of a write-ahead log.
struct SQLiteWALCheckpoint {
    bool busy = false;            // another connection held the database
    std::int32_t remainingFrames = 0;
    std::int32_t backfilledFrames = 0;

    friend bool operator==(const SQLiteWALCheckpoint&, const SQLiteWALCheckpoint&) = default;
};

// Facts about the linked SQLite library and the two WAL helpers both databases use.
struct SQLiteRuntime {
    static std::string version();
    static std::int32_t versionNumber();
    static std::string sourceID();
    static constexpr std::string_view headerVersion = "3.53.4";
    static constexpr std::string_view baselineVersion = "3.51.3";
    static constexpr std::int32_t baselineVersionNumber = 3051003;
    static bool meetsBaseline();
    static bool isBundledBuild();

    // "3.51.3" → 3051003; none unless exactly three numbers with the last two in 0…999.
    static std::optional<std::int32_t> versionNumber(std::string_view parsing);
    // Checks a version number against the baseline; what meetsBaseline() asks of the linked one.
    static bool meetsBaseline(std::int32_t versionNumber) { return versionNumber >= baselineVersionNumber; }
    static bool isBundledBuild(std::string_view version) { return version == headerVersion; }

    // A busy database is an outcome, not an error; any other failure carries SQLite's message.
    static Result<SQLiteWALCheckpoint, std::string> checkpointWAL(sqlite3* connection);
    static std::optional<std::int64_t> walAutocheckpointPages(sqlite3* connection);
};

}  // namespace lirvex
