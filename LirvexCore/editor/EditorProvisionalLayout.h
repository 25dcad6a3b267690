#pragma once

// Line forms while the person types: the names of a line's layout form (signatures), a predictor
// that guesses a line's form from the raw text before a new semantic snapshot exists, and an
// authority that answers the same question from the last installed snapshot's lines. Pure values,
// used on the editor's user-interface thread.

#include "LirvexCore/editor/MarkdownSemanticBlock.h"
#include "LirvexCore/foundation/NSRange.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The layout form of one line; heading and blockQuote carry a count (the level, the markers).
struct EditorProvisionalLineForm {
    enum class Case { heading, blockQuote, body, bulletList, orderedList, fencedCodeOpen };

    Case kind = Case::body;
    std::int64_t count = 0;  // 1 to 6 for a heading, 1 to 3 for a quote, else 0

    static EditorProvisionalLineForm heading(std::int64_t level) { return {Case::heading, level}; }
    static EditorProvisionalLineForm blockQuote(std::int64_t markers) { return {Case::blockQuote, markers}; }
    static EditorProvisionalLineForm of(Case kind) { return {kind, 0}; }

    std::int64_t headingLevel() const { return kind == Case::heading ? count : 0; }

    friend bool operator==(const EditorProvisionalLineForm&, const EditorProvisionalLineForm&) = default;
};

// The texts that name a line's layout form, so the editor can tell whether a line must be laid
// out again.
namespace EditorLayoutSignature {

inline constexpr std::string_view initialBody = "body:0";
inline constexpr std::string_view editableBlank = "editable-blank:v1";

std::string committed(std::int64_t headingLevel);
std::string provisional(std::uint64_t revision, const EditorProvisionalLineForm& form);

}  // namespace EditorLayoutSignature

struct EditorProvisionalLayoutPredictor {
    static constexpr std::int64_t maximumParagraphUTF16Length = 512;

    // What holds at the start of the line, as the last snapshot knew it.
    struct EnteringState {
        std::uint64_t authorityRevision = 0;
        bool isInsideCodeBlock = false;
        std::int64_t headingLevel = 0;  // 0 when the line is no heading

        friend bool operator==(const EnteringState&, const EnteringState&) = default;
    };

    struct Evaluation {
        NSRange paragraphRange;  // the line holding the edit, with its line break
        EditorProvisionalLineForm form;
        EnteringState enteringState;
        std::int64_t inspectedUTF16Count = 0;  // the work the prediction did, in units read

        std::int64_t headingLevel() const { return form.headingLevel(); }
        friend bool operator==(const Evaluation&, const Evaluation&) = default;
    };

    // The form of the edited line, or none when the edit cannot change a line's form (or the line
    // is too long to read cheaply). `permitsContinuation` lets an edit far into the line count.
    static std::optional<Evaluation> evaluate(std::u16string_view text, NSRange editedRange,
                                              const EnteringState& enteringState, bool permitsContinuation);

    // The form of the range's text; adds the units it reads to `inspected`.
    static EditorProvisionalLineForm lineForm(std::u16string_view text, NSRange range, std::int64_t& inspected);
};

class EditorProvisionalLayoutAuthority {
public:
    // The revision and lines of the semantic snapshot the authority describes.
    EditorProvisionalLayoutAuthority(std::uint64_t revision, std::vector<MarkdownSemanticLine> lines);
    // From the semantic snapshot it describes. The snapshot's type belongs to the Markdown layer
    // above this one, so it is taken by what it offers rather than by name.
    template <class Snapshot>
        requires requires(const Snapshot& snapshot) {
            { snapshot.identity().revision } -> std::convertible_to<std::uint64_t>;
            { snapshot.lines() } -> std::convertible_to<std::vector<MarkdownSemanticLine>>;
        }
    explicit EditorProvisionalLayoutAuthority(const Snapshot& snapshot)
        : EditorProvisionalLayoutAuthority(snapshot.identity().revision, snapshot.lines()) {}

    std::uint64_t revision() const { return revision_; }
    const std::vector<MarkdownSemanticLine>& lines() const { return lines_; }

    EditorProvisionalLayoutPredictor::EnteringState enteringState(std::int64_t location) const;
    std::int64_t authoritativeHeadingLevel(NSRange range) const;
    EditorProvisionalLineForm authoritativeLineForm(NSRange range, std::u16string_view text) const;

private:
    // The block kinds of the line holding the location; empty when no line holds it.
    const std::vector<MarkdownSemanticBlockKind>& blockKinds(std::int64_t location) const;

    std::uint64_t revision_ = 0;
    std::vector<MarkdownSemanticLine> lines_;
};

}  // namespace lirvex
