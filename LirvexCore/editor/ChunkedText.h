#pragma once

// The editor's text storage: one document's text as a balanced tree of UTF-16 chunks. Every node
// keeps the lengths, line breaks and digest of its subtree, so an edit rewrites only the chunks it
// touches and the nodes above them, and the digest of the whole text is always current. Nodes are
// never changed once built: a copy or a snapshot keeps the text it saw while the original goes on
// being edited, and snapshots may be read from other threads.

#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/foundation/TextEncodingMetadata.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

namespace detail {
struct ChunkedTextNode;
}

class ChunkedText {
    using NodePointer = std::shared_ptr<const detail::ChunkedTextNode>;

public:
    static constexpr std::int64_t targetChunkUTF16Length = 4096;
    static constexpr std::int64_t maximumChunkUTF16Length = 8192;

    // Why an edit or a read was refused. Carries no message text: the owner decides what to do.
    class EditError : public std::exception {
    public:
        enum class Case { rangeOutOfBounds, splitsSurrogatePair };

        explicit EditError(Case kind) : kind_(kind) {}
        Case kind() const { return kind_; }
        const char* what() const noexcept override;

        friend bool operator==(const EditError& a, const EditError& b) { return a.kind_ == b.kind_; }

    private:
        Case kind_;
    };

    // 1-based line numbers, both ends inclusive.
    struct LineRange {
        std::int64_t lowerBound = 1;
        std::int64_t upperBound = 1;
        friend bool operator==(const LineRange&, const LineRange&) = default;
    };

    // The report of one edit.
    struct Change {
        NSRange oldRange;
        NSRange newRange;
        std::int64_t utf16Delta = 0;
        LineRange affectedLines;
        std::uint64_t oldDigest = 0;
        std::uint64_t newDigest = 0;
        std::uint64_t revision = 0;  // after the edit
        friend bool operator==(const Change&, const Change&) = default;
    };

    // An immutable copy of the text, cheap to take: it shares the chunks with the text it came from.
    class Snapshot {
    public:
        // The chunk texts in order; the views stay valid as long as any copy of this snapshot lives.
        std::vector<std::u16string_view> chunks() const;
        std::u16string text() const;
        std::int64_t utf16Length() const { return utf16Length_; }
        std::int64_t utf8Length() const { return utf8Length_; }
        std::uint64_t revision() const { return revision_; }
        const TextEncodingMetadata& metadata() const { return metadata_; }
        std::uint64_t digest() const { return digestValue_; }

        // Equal when every field is equal, the chunk lists element by element: the same text cut
        // differently gives unequal snapshots.
        friend bool operator==(const Snapshot& a, const Snapshot& b);

    private:
        friend class ChunkedText;
        Snapshot() = default;

        NodePointer root_;
        std::int64_t utf16Length_ = 0;
        std::int64_t utf8Length_ = 0;
        std::uint64_t revision_ = 0;
        TextEncodingMetadata metadata_;
        std::uint64_t digestValue_ = 0;
    };

    ChunkedText();
    explicit ChunkedText(std::u16string_view text, TextEncodingMetadata metadata = {}, std::uint64_t revision = 0);

    const TextEncodingMetadata& metadata() const { return metadata_; }
    std::int64_t utf16Length() const;
    std::int64_t utf8Length() const;
    std::uint64_t revision() const { return revision_; }
    std::int64_t chunkCount() const;
    std::int64_t maximumChunkLength() const;

    Snapshot snapshot() const;

    // Throws EditError for a range outside the text or one that cuts a surrogate pair.
    std::u16string text(NSRange range) const;

    // Replaces the range by the replacement; a transient edit (advancingRevision false) keeps the
    // revision so that a run of provisional edits can later be given one revision. Throws EditError
    // and leaves the text as it was when the range is refused.
    Change replaceCharacters(NSRange range, std::u16string_view replacement, bool advancingRevision);

    // Gives the text a revision after transient edits. The revision never goes down: a lower value
    // than the current one is ignored.
    void commitTransientRevision(std::uint64_t revision);

private:
    void validate(NSRange range) const;

    NodePointer root_;
    std::uint64_t revision_ = 0;
    TextEncodingMetadata metadata_;
};

}  // namespace lirvex

template <>
struct std::hash<lirvex::ChunkedText::EditError> {
    std::size_t operator()(const lirvex::ChunkedText::EditError& e) const {
        return std::hash<int>{}(static_cast<int>(e.kind()));
    }
};
