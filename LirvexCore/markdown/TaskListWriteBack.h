#pragma once

// Ticking a task box in the reading page rewrites exactly one character of the Markdown file: the
// one between the brackets of that task item, and only while the file is still exactly the
// revision and the text the page was rendered from, so a tick never overwrites an edit made
// meanwhile.

#include "LirvexCore/foundation/FileRevisionIdentity.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lirvex {

namespace TaskListToggle {

// The whole text (UTF-8) with the box of the task item on 1-based `line` set to "x" or " ";
// nothing when the line does not exist or holds no task item. Everything else, line breaks
// included, stays as it was.
std::optional<std::string> toggle(std::string_view markdown, std::int64_t line, bool checked);

}  // namespace TaskListToggle

namespace TaskListWriteBack {

struct Outcome {
    // The file was rewritten and is durable.
    struct Written {
        std::string newContent;
        FileRevisionIdentity fileRevision;
        friend bool operator==(const Written&, const Written&) = default;
    };
    // Reading, decoding, encoding or writing failed, or the write cannot be proven durable.
    struct IoError {
        std::string message;
        friend bool operator==(const IoError&, const IoError&) = default;
    };
    // The file is no longer the revision or the text the caller expected.
    struct Conflict {
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    struct NotATaskLine {
        friend bool operator==(const NotATaskLine&, const NotATaskLine&) = default;
    };

    std::variant<Written, IoError, Conflict, NotATaskLine> value;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Toggles the box on the file, keeping its encoding, byte-order mark and line breaks. Blocking
// file work: call it from a background queue. Never throws.
Outcome toggle(const std::filesystem::path& fileAt, std::string_view expectedContent,
               const FileRevisionIdentity& expectedRevision, std::int64_t line, bool checked);

}  // namespace TaskListWriteBack
}  // namespace lirvex
