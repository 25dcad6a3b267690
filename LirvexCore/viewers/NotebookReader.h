#pragma once

// Reads a notebook (JSON, format major version 4) into a read-only value model and prepares the
// display form of its cells. Every size the reading touches is bounded by `NotebookBudgets`.
// Trouble with the file as a whole fails the read; trouble confined to one cell or one output
// becomes a placeholder entry in the model. Only plain text, PNG and JPEG ever reach the view;
// every other representation is withheld and named.

#include "LirvexCore/foundation/CancellationError.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

struct NotebookBudgets {
    std::int64_t maximumFileBytes = 67'108'864;
    std::int64_t maximumJSONDepth = 64;
    std::int64_t maximumCells = 10'000;
    std::int64_t maximumSourceBytesPerCell = 4'194'304;
    std::int64_t maximumTotalSourceBytes = 33'554'432;
    std::int64_t maximumOutputs = 50'000;
    std::int64_t maximumOutputsPerCell = 2'000;
    std::int64_t maximumTextOutputBytes = 8'388'608;
    std::int64_t maximumEncodedImageBytes = 25'165'824;
    std::int64_t maximumDecodedImageBytes = 16'777'216;
    std::int64_t maximumTotalDecodedOutputBytes = 67'108'864;

    friend bool operator==(const NotebookBudgets&, const NotebookBudgets&) = default;
};

class NotebookParserError : public std::runtime_error {
public:
    enum class Kind {
        fileTooLarge,
        excessiveJSONDepth,
        unsupportedVersion,
        tooManyCells,
        sourceTooLarge,
        totalSourceTooLarge,
        tooManyOutputs,
        emptyFile,
        invalidJSON,
        missingCells,
    };

    static NotebookParserError fileTooLarge(std::int64_t limit);
    static NotebookParserError excessiveJSONDepth(std::int64_t limit);
    static NotebookParserError unsupportedVersion(std::optional<std::int64_t> version);
    static NotebookParserError tooManyCells(std::int64_t limit);
    static NotebookParserError sourceTooLarge(std::int64_t cell, std::int64_t limit);
    static NotebookParserError totalSourceTooLarge(std::int64_t limit);
    static NotebookParserError tooManyOutputs(std::int64_t limit);
    static NotebookParserError emptyFile();
    static NotebookParserError invalidJSON();
    static NotebookParserError missingCells();

    Kind kind() const { return kind_; }
    // The budget value passed (`limit`), where the case has one.
    std::optional<std::int64_t> limit() const { return limit_; }
    // The version of `unsupportedVersion`, or the 0-based cell of `sourceTooLarge`.
    std::optional<std::int64_t> detail() const { return detail_; }
    std::string errorDescription() const { return what(); }
    std::string userMessage() const { return what(); }

    friend bool operator==(const NotebookParserError& a, const NotebookParserError& b) {
        return a.kind_ == b.kind_ && a.limit_ == b.limit_ && a.detail_ == b.detail_;
    }

private:
    NotebookParserError(Kind kind, std::optional<std::int64_t> limit, std::optional<std::int64_t> detail,
                        const std::string& message)
        : std::runtime_error(message), kind_(kind), limit_(limit), detail_(detail) {}

    Kind kind_;
    std::optional<std::int64_t> limit_;
    std::optional<std::int64_t> detail_;
};

struct NotebookOutput {
    enum class TextKind { stream, plain };

    struct ImageDisplaySize {
        std::optional<std::int64_t> width;
        std::optional<std::int64_t> height;
        friend bool operator==(const ImageDisplaySize&, const ImageDisplaySize&) = default;
    };

    struct Text {
        TextKind kind = TextKind::plain;
        std::string text;
        std::optional<std::string> streamName;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Image {
        std::string mimeType;
        std::vector<std::uint8_t> data;
        std::optional<ImageDisplaySize> displaySize;
        friend bool operator==(const Image&, const Image&) = default;
    };
    struct Blocked {
        std::string summary;
        friend bool operator==(const Blocked&, const Blocked&) = default;
    };
    struct Failure {
        std::string message;
        friend bool operator==(const Failure&, const Failure&) = default;
    };
    using Content = std::variant<Text, Image, Blocked, Failure>;

    std::string id;
    Content content;

    friend bool operator==(const NotebookOutput&, const NotebookOutput&) = default;
};

std::string_view rawValue(NotebookOutput::TextKind kind);
std::optional<NotebookOutput::TextKind> notebookTextKind(std::string_view raw);

struct NotebookCell {
    enum class Kind { markdown, code, raw, unknown };
    // A number and a text never compare equal.
    using ExecutionCount = std::variant<std::int64_t, std::string>;

    std::string id;
    Kind kind = Kind::unknown;
    std::string source;
    std::optional<ExecutionCount> executionCount;
    std::vector<NotebookOutput> outputs;

    friend bool operator==(const NotebookCell&, const NotebookCell&) = default;
};

std::string_view rawValue(NotebookCell::Kind kind);
std::optional<NotebookCell::Kind> notebookCellKind(std::string_view raw);

struct NotebookDocument {
    struct Metadata {
        std::optional<std::string> kernelName;
        std::optional<std::string> kernelDisplayName;
        std::optional<std::string> languageName;
        friend bool operator==(const Metadata&, const Metadata&) = default;
    };

    std::int64_t formatMajor = 4;
    std::int64_t formatMinor = 0;
    Metadata metadata;
    std::vector<NotebookCell> cells;
    std::int64_t sourceUTF8Bytes = 0;
    std::int64_t decodedOutputBytes = 0;

    friend bool operator==(const NotebookDocument&, const NotebookDocument&) = default;
};

struct PreparedNotebookCell {
    NotebookCell cell;
    std::string displayedSource;

    const std::string& id() const { return cell.id; }
    // The displayed source, then the texts of the cell's text entries in order.
    std::vector<std::string> searchableTexts() const;

    friend bool operator==(const PreparedNotebookCell&, const PreparedNotebookCell&) = default;
};

struct PreparedNotebookDocument {
    NotebookDocument notebook;
    std::vector<PreparedNotebookCell> cells;

    friend bool operator==(const PreparedNotebookDocument&, const PreparedNotebookDocument&) = default;
};

using NotebookCancellation = std::function<bool()>;

namespace NotebookParser {
// Throws `NotebookParserError` or `CancellationError`.
NotebookDocument parse(std::string_view data, const NotebookBudgets& budgets, const NotebookCancellation& isCancelled);
}  // namespace NotebookParser

namespace PreparedNotebookBuilder {
// Markdown cells are shown as their plain text; the rest as they are. Throws only `CancellationError`.
PreparedNotebookDocument prepare(const NotebookDocument& notebook, const NotebookCancellation& isCancelled);
}  // namespace PreparedNotebookBuilder

}  // namespace lirvex
