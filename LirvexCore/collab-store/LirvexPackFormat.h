#pragma once

// The files of a ".lirvexpack" folder: their records and their JSON form. A pack comes from
// another machine, so everything decoded here is outside input and must be valid UTF-8; the
// export and import read each file under a byte budget, without following symbolic links.
#include "LirvexCore/collab-store/LirvexPack.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// What went wrong with a pack folder or one of its files. The text names the file inside the pack
// (or the folder) and the reason, in the words shown to the person.
class LirvexPackError : public std::exception {
public:
    enum class Kind {
        invalidName,     // an export name that would leave its destination folder
        unreadable,      // a file that cannot be opened or read (no such file, a link, not a file, …)
        tooLarge,        // a file above its byte budget
        decodingFailed,  // not UTF-8, not JSON, or not the record the file must hold
        encodingFailed,  // a record that has no JSON form (a time that is not a number)
        writeFailed,     // a folder or file of an export that cannot be made
    };

    static LirvexPackError invalidName(const std::string& name);
    static LirvexPackError unreadable(const std::string& file, int errorNumber);
    static LirvexPackError notRegularFile(const std::string& file);
    static LirvexPackError tooLarge(const std::string& file, std::uint64_t budget);
    static LirvexPackError decodingFailed(const std::string& file, const std::string& detail);
    static LirvexPackError encodingFailed(const std::string& detail);
    static LirvexPackError writeFailed(const std::string& file, const std::string& reason);

    Kind kind() const { return kind_; }
    // The system's error number for `unreadable` and `writeFailed` when there was one, else 0.
    int errorNumber() const { return errorNumber_; }
    // The reason alone, without the file's name.
    const std::string& detail() const { return detail_; }
    const std::string& userMessage() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    LirvexPackError(Kind kind, std::string message, std::string detail, int errorNumber = 0)
        : kind_(kind), message_(std::move(message)), detail_(std::move(detail)), errorNumber_(errorNumber) {}

    Kind kind_;
    std::string message_;
    std::string detail_;
    int errorNumber_;
};

namespace LirvexPack {

// The pack format this build writes; a manifest with a greater version is refused.
inline constexpr std::int64_t formatVersion = 1;

inline constexpr std::string_view folderExtension = ".lirvexpack";
inline constexpr std::string_view manifestFileName = "manifest.json";
inline constexpr std::string_view messagesFileName = "messages.jsonl";
inline constexpr std::string_view actionsFileName = "actions.jsonl";
inline constexpr std::string_view docsFileName = "docs.json";
inline constexpr std::string_view blobsFolderName = "blobs/sha256";

struct Manifest {
    std::int64_t version = formatVersion;
    double exportedAt = 0;  // seconds since 1970
    std::string device;
    std::vector<std::string> taskIDs;  // ascending
    std::vector<std::string> docIDs;   // ascending

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One document with its saved generations.
struct DocEntry {
    struct Generation {
        std::int64_t genNo = 0;
        std::string sha256Hex;  // names the blob file that holds the content
        double timestamp = 0;
        std::string source;
        std::optional<std::string> changeID;
        std::int64_t bytes = 0;

        friend bool operator==(const Generation&, const Generation&) = default;
    };

    std::string docID;
    std::string path;
    std::optional<std::string> lastSHA256Hex;
    std::vector<Generation> generations;  // ascending by genNo

    friend bool operator==(const DocEntry&, const DocEntry&) = default;
};

// How many bytes each file of a pack may hold when it is read.
struct Budgets {
    static constexpr std::uint64_t defaultManifestBytes = 8ull << 20;
    static constexpr std::uint64_t defaultRowsFileBytes = 1ull << 30;  // each of the two JSON Lines files
    static constexpr std::uint64_t defaultDocsFileBytes = 64ull << 20;
    static constexpr std::uint64_t defaultBlobFileBytes = 512ull << 20;  // each kept copy

    std::uint64_t manifestBytes = defaultManifestBytes;
    std::uint64_t rowsFileBytes = defaultRowsFileBytes;
    std::uint64_t docsFileBytes = defaultDocsFileBytes;
    std::uint64_t blobFileBytes = defaultBlobFileBytes;
};

// --- JSON form. Encoding gives the compact text with sorted keys, "/" escaped, non-ASCII as
// UTF-8, absent optionals left out, and throws LirvexPackError (encodingFailed) for a time that is
// not a finite number; text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
// Decoding ignores unknown keys, reads a missing or null optional as absent, and throws
// LirvexPackError (decodingFailed, without a file name) for anything else that is not the record.

std::string encode(const MessageRow& row);
std::string encode(const ActionRow& row);
std::string encode(const Manifest& manifest);
std::string encode(const std::vector<DocEntry>& docs);

void to_json(nlohmann::json& json, const MessageRow& row);
void from_json(const nlohmann::json& json, MessageRow& row);
void to_json(nlohmann::json& json, const ActionRow& row);
void from_json(const nlohmann::json& json, ActionRow& row);
void to_json(nlohmann::json& json, const Manifest& manifest);
void from_json(const nlohmann::json& json, Manifest& manifest);
void to_json(nlohmann::json& json, const DocEntry::Generation& generation);
void from_json(const nlohmann::json& json, DocEntry::Generation& generation);
void to_json(nlohmann::json& json, const DocEntry& entry);
void from_json(const nlohmann::json& json, DocEntry& entry);

// Whole files from their bytes. `file` names the file in error messages. A text that is not UTF-8
// is a decoding error.
Manifest decodeManifest(std::string_view bytes, std::string_view file = manifestFileName);
std::vector<DocEntry> decodeDocs(std::string_view bytes, std::string_view file = docsFileName);

// --- JSON Lines: one record per line, lines joined by "\n" with one more "\n" after the last; no
// records give the empty file. Reading splits at every "\n" and skips empty pieces only; the
// error of a line that does not decode names its line number. A check, when given, sees each
// record as it is decoded; the reason it returns refuses the line like a decoding error.
template <class Record>
using RecordCheck = std::function<std::optional<std::string>(const Record&)>;

std::string encodeLines(const std::vector<MessageRow>& rows);
std::string encodeLines(const std::vector<ActionRow>& rows);
std::vector<MessageRow> decodeMessageLines(std::string_view bytes, std::string_view file = messagesFileName,
                                           const RecordCheck<MessageRow>& check = {});
std::vector<ActionRow> decodeActionLines(std::string_view bytes, std::string_view file = actionsFileName,
                                         const RecordCheck<ActionRow>& check = {});

}  // namespace LirvexPack
}  // namespace lirvex
