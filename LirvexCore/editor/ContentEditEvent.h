#pragma once

// One change of the editor's text, as the editor reports it after applying it, and the factory
// that derives it from the editor's raw notification.

#include "LirvexCore/foundation/NSRange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lirvex {

// Who made an edit.
enum class EditOrigin { user, autoPair, programmatic };

struct ContentEditEvent {
    NSRange characterEditedRange;  // in the new text: where the new characters now stand
    NSRange replacedRange;         // in the old text
    std::int64_t changeInLength = 0;
    // The window of the new text whose layout and semantics the edit may touch.
    NSRange affectedRange;
    std::optional<NSRange> userEditedRange;  // only for the person's own edits
    std::int64_t userChangeInLength = 0;
    EditOrigin origin = EditOrigin::user;
    std::u16string replacementText;  // empty for a pure deletion
    std::uint64_t revision = 0;      // of the text after the edit
    bool isTransientComposition = false;  // marked text of an input method, not yet committed

    friend bool operator==(const ContentEditEvent&, const ContentEditEvent&) = default;
};

namespace EditEventFactory {

// How far on each side of an edit its layout and semantics may reach.
inline constexpr std::int64_t affectedRangePadding = 4096;

// `newText` is the whole text after the edit, `editedRange` the range the editor reports as edited
// (in the new text) and `changeInLength` its change in length.
ContentEditEvent contentEvent(std::u16string_view newText, NSRange editedRange, std::int64_t changeInLength,
                              EditOrigin origin, std::uint64_t revision, bool isTransientComposition);
// The same from UTF-8: ranges still count UTF-16 units of the text.
ContentEditEvent contentEvent(std::string_view newText, NSRange editedRange, std::int64_t changeInLength,
                              EditOrigin origin, std::uint64_t revision, bool isTransientComposition);

}  // namespace EditEventFactory

}  // namespace lirvex
